// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/simulateddisks.h"

#include <algorithm>
#include <cstring>

namespace vestrel {

// Provides two disks with made-up content: one that reads as zeros throughout, and one that places
// an image file inside a larger, otherwise zero-filled disk. The first calls openImpl while being
// constructed, so its size is known before anyone opens it. The second keeps the image's place as
// a range of blocks and lays the file's data over a zeroed buffer.
TFileSystemSimDisk::TFileSystemSimDisk()
{
    setDiskType(dtUnknown);
    setWholePhysicalDisk(false);
    openImpl(false);
    setName("FSSIM");
}

bool TFileSystemSimDisk::openImpl(bool)
{
    setPhysicalBlockSize(512);
    BlockCount = SimulatedBytes / BlockSize;
    return true;
}

bool TFileSystemSimDisk::readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock)
{
    if (firstBlock < 0 || (firstBlock + int64_t{count}) * physicalBlockSize > SimulatedBytes) return false;
    std::memset(buffer, 0, uint64_t{count} * BlockSize);
    return true;
}

TSparseDisk::TSparseDisk(const std::string& fileName) : TImageDisk(fileName)
{
    setName("Sparse image (" + baseName() + ")");
    // The image's own size has to be saved before BlockCount is replaced, since virtualBlockCount
    // builds on it.
    imageSize = BlockCount * BlockSize;
    BlockCount = virtualBlockCount();
    setImagePosition(DefaultImagePosition / BlockSize);
}

int64_t TSparseDisk::virtualBlockCount() const
{
    return (DefaultImagePosition + imageSize + TrailingSpace) / BlockSize;
}

std::string TSparseDisk::getID()
{
    return "SparseDisk_" + baseName();
}

void TSparseDisk::setImagePosition(int64_t block)
{
    // A position where the image would not fit is ignored and the former one stays.
    if (block >= 0 && block * BlockSize + imageSize <= getSize()) imageFirstBlock = block;
    imageBlockCount = imageSize / BlockSize;
    // The last block is inclusive: 10 blocks placed at 100 end at 109.
    imageLastBlock = imageFirstBlock + imageBlockCount - 1;
}

bool TSparseDisk::openImpl(bool writable)
{
    const bool opened = TImageDisk::openImpl(writable);
    // Set again so that the count includes the padding, whatever the base class's open left in it.
    BlockCount = virtualBlockCount();
    return opened;
}

bool TSparseDisk::readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock)
{
    if (!fileIsOpen()) return false;
    // Comparing with the remaining blocks avoids a sum that could overflow.
    if (firstBlock < 0 || firstBlock > BlockCount || count > BlockCount - firstBlock) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, uint64_t{count} * BlockSize);
    // The part of the request that the image covers, wherever it starts.
    const int64_t from = std::max(firstBlock, imageFirstBlock);
    const int64_t to = std::min(firstBlock + int64_t{count} - 1, imageLastBlock);
    if (from > to) return true;
    const uint64_t bytes = uint64_t(to - from + 1) * BlockSize;
    // With the image at blocks 100 to 109, reading 4 blocks from 98 gives from = 100 and to = 101:
    // two blocks from file offset 0 go two blocks into the buffer. A short read counts as an
    // error.
    if (readFile(out + uint64_t(from - firstBlock) * BlockSize, bytes, (from - imageFirstBlock) * BlockSize) != bytes) {
        addErrors(1);
        return false;
    }
    return true;
}

}  // namespace vestrel
