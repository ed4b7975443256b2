// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/extindirectskips.h"

#include <algorithm>
#include <limits>

#include "core/byteorder.h"
#include "disks/disks.h"

namespace vestrel {

namespace {

// Translates offsets in a file carved from an ext volume into disk offsets, going around the
// indirect blocks that lie between its data. FromSuperblock supplies the volume's geometry, and
// the constructor assumes twelve direct blocks in a row from the file's start. From there step
// walks the single, double and triple levels, and mapUpTo drives it only as far as a query needs.
// The result is a growing list of runs, each pairing a file offset with a disk offset relative to
// the file's start, which PieceAt looks up for the public queries.
constexpr int64_t superblockOffset = 1024;
constexpr int64_t directBlocks = 12;
constexpr uint16_t superblockMagic = 0xEF53;

}  // namespace

TExtIndirectSkips::TVolumeGeometry TExtIndirectSkips::FromSuperblock(const uint8_t* superblock, int64_t size,
                                                                     int64_t at)
{
    TVolumeGeometry geometry;
    // The last field read is the 2 bytes at offset 90, hence 92. The superblock lies 1024 bytes
    // into its volume, so a smaller at would give a negative start.
    if (!superblock || size < 92 || at < superblockOffset) return geometry;
    if (LE16(superblock + 56) != superblockMagic) return geometry;
    const uint32_t logBlockSize = LE32(superblock + 24);
    if (logBlockSize > 6) return geometry;
    const int64_t blockSize = int64_t{1024} << logBlockSize;
    const uint32_t blocksPerGroup = LE32(superblock + 32);
    // A backup copy in a later group names its group; the first group's
    // data block is the one that holds the superblock.
    if (LE16(superblock + 90) != 0 || LE32(superblock + 20) != (blockSize == 1024 ? 1u : 0u)) return geometry;
    // A group's block bitmap fills one block with one bit per block, so a group has at most 8 *
    // blockSize blocks: 32768 for blocks of 4096 bytes.
    if (blocksPerGroup == 0 || blocksPerGroup > 8 * blockSize || LE32(superblock + 40) == 0) return geometry;
    geometry.start = at - superblockOffset;
    geometry.end = geometry.start + int64_t{LE32(superblock + 4)} * blockSize;
    geometry.blockSize = blockSize;
    geometry.blocksPerGroup = blocksPerGroup;
    return geometry;
}

TExtIndirectSkips::TExtIndirectSkips(TDisk* disk, const TVolumeGeometry& volume, int64_t fileStart)
{
    if (!disk || !volume.holds(fileStart) || (fileStart - volume.start) % volume.blockSize != 0) return;
    disk_ = disk;
    fileStart_ = fileStart;
    blockSize_ = volume.blockSize;
    blocksPerGroup_ = volume.blocksPerGroup;
    volumeBlocks_ = (volume.end - volume.start) / volume.blockSize;
    firstBlockNumber_ = (fileStart - volume.start) / volume.blockSize;
    runs_.push_back({0, 0});
    mappedBlocks_ = directBlocks;
    // For a file that starts at block 1000 this is 1011, and the first block of numbers is then
    // looked for at 1012.
    lastBlock_ = firstBlockNumber_ + directBlocks - 1;
    step_ = TStep::Indirect;
}

std::vector<uint32_t> TExtIndirectSkips::pointersIn(int64_t block, int level)
{
    // What one number of the level spans: a data block, an indirect block
    // with its data, a double-indirect one with its tree; twice that and a
    // group's metadata is the most that lies between two numbers.
    const int64_t perBlock = blockSize_ / 4;
    int64_t span = 1;
    // With 4096-byte blocks perBlock is 1024, and span becomes 1, 1025 or 1049601 for levels 1 to
    // 3.
    for (int i = 1; i < level; ++i) span = span * perBlock + 1;
    const int64_t widestGap = 2 * span + blocksPerGroup_;
    std::vector<uint32_t> numbers;
    if (block <= firstBlockNumber_ || block >= volumeBlocks_) return numbers;
    std::vector<uint8_t> bytes(static_cast<size_t>(blockSize_));
    const int64_t offset = fileStart_ + (block - firstBlockNumber_) * blockSize_;
    if (!disk_->read(static_cast<uint32_t>(blockSize_), bytes.data(), offset)) return numbers;
    // The numbers rise, the first past the block itself, and lie within the
    // volume; the numbers past the file's end are zeros.
    int64_t previous = block;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        const uint32_t number = LE32(bytes.data() + at);
        // Zeros may only fill the tail: a number behind a zero refuses the whole block. A block of
        // nothing but zeros gives an empty list as well.
        if (number == 0) {
            for (size_t rest = at; rest + 4 <= bytes.size(); rest += 4)
                if (LE32(bytes.data() + rest) != 0) return {};
            break;
        }
        if (number <= previous || number - previous > widestGap || number >= volumeBlocks_) return {};
        numbers.push_back(number);
        previous = number;
    }
    return numbers;
}

// A run is added only where the numbers break off. With 4096-byte blocks, a file from block 1000
// and its indirect block at 1012, the first data number 1013 differs from 1011 + 1 and adds the
// run {49152, 53248}; 1014 then continues it.
void TExtIndirectSkips::addData(const std::vector<uint32_t>& numbers)
{
    for (const uint32_t number : numbers) {
        if (number != lastBlock_ + 1) runs_.push_back({mappedBytes(), (number - firstBlockNumber_) * blockSize_});
        lastBlock_ = number;
        ++mappedBlocks_;
    }
}

// A block that holds no valid numbers is taken as file data, with the rest of the file following
// it in a row. When it lies right behind the last block, the current run simply goes on.
void TExtIndirectSkips::restFrom(int64_t block)
{
    if (block != lastBlock_ + 1) runs_.push_back({mappedBytes(), (block - firstBlockNumber_) * blockSize_});
    step_ = TStep::Done;
}

void TExtIndirectSkips::step()
{
    const auto perBlock = static_cast<size_t>(blockSize_ / 4);
    // A block of block numbers that is not full ends the file.
    const auto mapBlock = [&](int64_t block) {
        const std::vector<uint32_t> data = pointersIn(block, 1);
        if (data.empty()) {
            restFrom(block);
            return false;
        }
        addData(data);
        if (data.size() < perBlock) step_ = TStep::Done;
        return step_ != TStep::Done;
    };
    switch (step_) {
    case TStep::Indirect:
        // lastBlock_ still names the last direct block while the numbers are added, so the data
        // behind the indirect block starts a new run.
        if (mapBlock(lastBlock_ + 1)) step_ = TStep::Double;
        return;
    case TStep::Double:
    case TStep::Triple: {
        const int64_t at = lastBlock_ + 1;
        std::vector<uint32_t> list = pointersIn(at, step_ == TStep::Double ? 2 : 3);
        if (list.empty()) return restFrom(at);
        // The first block it names lies right behind it.
        lastBlock_ = at;
        if (step_ == TStep::Double) {
            doubleList_ = std::move(list);
            doubleNext_ = 0;
            doubleInTriple_ = false;
            step_ = TStep::InDouble;
        } else {
            tripleList_ = std::move(list);
            tripleNext_ = 0;
            step_ = TStep::InTriple;
        }
        return;
    }
    case TStep::InDouble:
        if (doubleNext_ < doubleList_.size()) {
            const int64_t block = doubleList_[doubleNext_++];
            if (!mapBlock(block)) return;
            lastBlock_ = std::max(lastBlock_, block);
            return;
        }
        // A full list leads on, back to the triple list it came from or to the first look for a
        // triple-indirect block; a shorter one ends the file.
        if (doubleList_.size() < perBlock)
            step_ = TStep::Done;
        else
            step_ = doubleInTriple_ ? TStep::InTriple : TStep::Triple;
        return;
    case TStep::InTriple:
        if (tripleNext_ < tripleList_.size()) {
            const int64_t block = tripleList_[tripleNext_++];
            std::vector<uint32_t> list = pointersIn(block, 2);
            if (list.empty()) return restFrom(block);
            doubleList_ = std::move(list);
            doubleNext_ = 0;
            doubleInTriple_ = true;
            step_ = TStep::InDouble;
            return;
        }
        step_ = TStep::Done;
        return;
    case TStep::Done:
        return;
    }
}

// The offset must lie strictly below the mapped bytes. With 4096-byte blocks the direct ones cover
// 49152 bytes, so asking for offset 49152 already takes a step. A step that only loads a list maps
// nothing, hence the loop.
void TExtIndirectSkips::mapUpTo(int64_t fileOffset)
{
    // Each step reads one block of block numbers, or ends the walk.
    while (step_ != TStep::Done && fileOffset >= mappedBytes()) step();
}

TExtIndirectSkips::TPiece TExtIndirectSkips::PieceAt(const std::vector<TRun>& runs, int64_t fileOffset) noexcept
{
    TPiece piece{fileOffset, std::numeric_limits<int64_t>::max()};
    // This finds the first run that starts past the offset, so the one before it covers the
    // offset. The last run has no known end, and its piece keeps the maximum length.
    const auto next = std::upper_bound(runs.begin(), runs.end(), fileOffset,
                                       [](int64_t offset, const TRun& run) { return offset < run.fileOffset; });
    if (next == runs.begin()) return piece;
    const TRun& run = *(next - 1);
    piece.offset = run.diskOffset + (fileOffset - run.fileOffset);
    if (next != runs.end()) piece.length = next->fileOffset - fileOffset;
    return piece;
}

int64_t TExtIndirectSkips::diskOffset(int64_t fileOffset)
{
    if (!applies()) return fileOffset;
    mapUpTo(fileOffset);
    return fileStart_ + PieceAt(runs_, fileOffset).offset;
}

int64_t TExtIndirectSkips::fileBytesWithin(int64_t diskBytes)
{
    if (!applies() || diskBytes <= 0) return std::max<int64_t>(diskBytes, 0);
    // Each round takes at least one byte, or ends at the first run that
    // reaches the stretch's end or lies past it.
    int64_t own = 0;
    for (;;) {
        mapUpTo(own);
        const TPiece piece = PieceAt(runs_, own);
        if (piece.offset >= diskBytes) return own;
        const int64_t before = diskBytes - piece.offset;
        // Until the walk is done, the last run counts only as far as it is mapped. With 4096-byte
        // blocks and the indirect block at block 12, 57344 disk bytes give 49152 in the first
        // round and 57344 - 53248 = 4096 in the second, 53248 in all.
        const int64_t sure = step_ == TStep::Done ? piece.length : std::min(piece.length, mappedBytes() - own);
        own += std::min(before, sure);
        if (sure >= before) return own;
    }
}

bool TExtIndirectSkips::read(void* buffer, uint32_t count, int64_t fileOffset)
{
    if (!applies()) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        mapUpTo(fileOffset);
        const TPiece at = PieceAt(runs_, fileOffset);
        // A read stops at the end of what is mapped for sure.
        const int64_t mapped = step_ == TStep::Done ? std::numeric_limits<int64_t>::max() : mappedBytes() - fileOffset;
        const auto piece = static_cast<uint32_t>(std::min<int64_t>({count, at.length, mapped}));
        // A failure here ends the read with the earlier pieces already in the buffer, so its
        // content counts only when true is returned.
        if (!disk_->read(piece, out, fileStart_ + at.offset)) return false;
        out += piece;
        count -= piece;
        fileOffset += piece;
    }
    return true;
}

std::vector<TExtIndirectSkips::TRun> TExtIndirectSkips::runsUpTo(int64_t fileOffset)
{
    mapUpTo(fileOffset);
    // One step can map well past the offset asked for, so later runs are dropped from this copy
    // while runs_ keeps them.
    std::vector<TRun> upTo = runs_;
    const auto past = [fileOffset](const TRun& run) { return run.fileOffset > fileOffset; };
    upTo.erase(std::remove_if(upTo.begin(), upTo.end(), past), upTo.end());
    return upTo;
}

}  // namespace vestrel
