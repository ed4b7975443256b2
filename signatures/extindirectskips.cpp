// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/extindirectskips.h"

#include <algorithm>
#include <limits>

#include "core/byteorder.h"
#include "disks/disks.h"

namespace vestrel {

namespace {

constexpr int64_t superblockOffset = 1024;
constexpr int64_t directBlocks = 12;
constexpr uint16_t superblockMagic = 0xEF53;

}  // namespace

TExtIndirectSkips::TVolumeGeometry TExtIndirectSkips::FromSuperblock(const uint8_t* superblock, int64_t size,
                                                                     int64_t at)
{
    TVolumeGeometry geometry;
    if (!superblock || size < 92 || at < superblockOffset) return geometry;
    if (LE16(superblock + 56) != superblockMagic) return geometry;
    const uint32_t logBlockSize = LE32(superblock + 24);
    if (logBlockSize > 6) return geometry;
    const int64_t blockSize = int64_t{1024} << logBlockSize;
    const uint32_t blocksPerGroup = LE32(superblock + 32);
    // A backup copy in a later group names its group; the first group's
    // data block is the one that holds the superblock.
    if (LE16(superblock + 90) != 0 || LE32(superblock + 20) != (blockSize == 1024 ? 1u : 0u)) return geometry;
    if (blocksPerGroup == 0 || blocksPerGroup > 8 * blockSize || LE32(superblock + 40) == 0) return geometry;
    geometry.start = at - superblockOffset;
    geometry.end = geometry.start + int64_t{LE32(superblock + 4)} * blockSize;
    geometry.blockSize = blockSize;
    return geometry;
}

TExtIndirectSkips::TExtIndirectSkips(TDisk* disk, const TVolumeGeometry& volume, int64_t fileStart)
{
    if (!disk || !volume.holds(fileStart) || (fileStart - volume.start) % volume.blockSize != 0) return;
    disk_ = disk;
    fileStart_ = fileStart;
    blockSize_ = volume.blockSize;
    firstBlockNumber_ = (fileStart - volume.start) / volume.blockSize;
    nextCandidate_ = directBlocks;
}

bool TExtIndirectSkips::holdsBlockNumbersFrom(int64_t relativeBlock)
{
    std::vector<uint8_t> block(static_cast<size_t>(blockSize_));
    if (!disk_->read(static_cast<uint32_t>(blockSize_), block.data(), fileStart_ + relativeBlock * blockSize_))
        return false;
    // The first number is the block right after, the others rise; the
    // numbers past the file's end are zeros.
    int64_t previous = firstBlockNumber_ + relativeBlock;
    bool ended = false;
    for (size_t at = 0; at + 4 <= block.size(); at += 4) {
        const uint32_t number = LE32(block.data() + at);
        if (ended || number == 0) {
            if (number != 0 || at == 0) return false;
            ended = true;
            continue;
        }
        if (at == 0 ? number != previous + 1 : number <= previous) return false;
        previous = number;
    }
    return true;
}

void TExtIndirectSkips::decideUpTo(int64_t relativeOffset)
{
    const int64_t perBlock = blockSize_ / 4;
    while (nextCandidate_ >= 0 && relativeOffset >= nextCandidate_ * blockSize_) {
        if (!holdsBlockNumbersFrom(nextCandidate_)) {
            nextCandidate_ = -1;
            return;
        }
        skipped_.push_back(nextCandidate_ * blockSize_);
        relativeOffset += blockSize_;
        // The indirect block, then the double-indirect one with its first
        // indirect block right behind it, then one indirect block after each
        // run of data blocks it names. Files that reach the triple-indirect
        // block are longer than carving follows.
        const int32_t seen = ++candidatesSeen_;
        if (seen == 1)
            nextCandidate_ += 1 + perBlock;
        else if (seen == 2)
            nextCandidate_ += 1;
        else if (seen < perBlock + 2)
            nextCandidate_ += 1 + perBlock;
        else
            nextCandidate_ = -1;
    }
}

TExtIndirectSkips::TPiece TExtIndirectSkips::PieceAt(const std::vector<int64_t>& skipped, int64_t blockSize,
                                                     int64_t fileOffset) noexcept
{
    TPiece piece{fileOffset, std::numeric_limits<int64_t>::max()};
    for (const int64_t at : skipped) {
        if (piece.offset < at) {
            piece.length = at - piece.offset;
            break;
        }
        piece.offset += blockSize;
    }
    return piece;
}

int64_t TExtIndirectSkips::diskOffset(int64_t fileOffset)
{
    if (!applies()) return fileOffset;
    decideUpTo(PieceAt(skipped_, blockSize_, fileOffset).offset);
    return fileStart_ + PieceAt(skipped_, blockSize_, fileOffset).offset;
}

int64_t TExtIndirectSkips::fileBytesWithin(int64_t diskBytes)
{
    if (!applies() || diskBytes <= 0) return std::max<int64_t>(diskBytes, 0);
    decideUpTo(diskBytes - 1);
    int64_t own = diskBytes;
    for (const int64_t at : skipped_)
        if (at < diskBytes) own -= std::min(blockSize_, diskBytes - at);
    return own;
}

bool TExtIndirectSkips::read(void* buffer, uint32_t count, int64_t fileOffset)
{
    if (!applies()) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const int64_t at = diskOffset(fileOffset);
        // A read stops before the next block that is still to be decided.
        const int64_t limit = nextCandidate_ >= 0 ? fileStart_ + nextCandidate_ * blockSize_
                                                  : std::numeric_limits<int64_t>::max();
        const auto piece = static_cast<uint32_t>(std::min<int64_t>(count, limit - at));
        if (!disk_->read(piece, out, at)) return false;
        out += piece;
        count -= piece;
        fileOffset += piece;
    }
    return true;
}

std::vector<int64_t> TExtIndirectSkips::skippedUpTo(int64_t fileOffset)
{
    diskOffset(fileOffset);
    std::vector<int64_t> upTo = skipped_;
    const int64_t end = PieceAt(skipped_, blockSize_, fileOffset).offset;
    upTo.erase(std::remove_if(upTo.begin(), upTo.end(), [end](int64_t at) { return at > end; }), upTo.end());
    return upTo;
}

}  // namespace vestrel
