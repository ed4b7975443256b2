// SPDX-License-Identifier: GPL-3.0-or-later
// A file carved from an ext2/3 volume whose inodes are lost: the volume lays
// a file's blocks out in a row, but puts a block of block numbers (the
// indirect block) after its twelfth data block, and a double-indirect block
// with its first indirect block, then one indirect block per run of data
// blocks, further on. The file system reads around them; so does a carved
// file, through this map of the blocks it leaves out. Each such block is
// known by its place and its content (a run of increasing 32-bit block
// numbers that goes on with the file's own blocks), and is decided only
// when a read of the file reaches it.
#pragma once

#include <cstdint>
#include <vector>

namespace vestrel {

class TDisk;

class TExtIndirectSkips final {
public:
    // Where the scan saw an ext2/3 superblock of the first group: the
    // volume's start and block size, or none.
    struct TVolumeGeometry {
        int64_t start = -1;
        int64_t end = -1;  // past the volume's last block
        int64_t blockSize = 0;
        bool known() const noexcept { return blockSize > 0; }
        bool holds(int64_t offset) const noexcept { return known() && offset >= start && offset < end; }
    };
    // The geometry of the superblock (1024 bytes at 1024 from the volume's
    // start) that begins at superblock, which lies at byte offset at; none
    // when it is no first-group superblock.
    static TVolumeGeometry FromSuperblock(const uint8_t* superblock, int64_t size, int64_t at);

    // For a file that starts at the disk offset fileStart on the volume, or
    // nothing (a file that starts on no block of the volume).
    TExtIndirectSkips(TDisk* disk, const TVolumeGeometry& volume, int64_t fileStart);
    bool applies() const noexcept { return blockSize_ > 0; }

    // The disk offset of the file's byte at fileOffset, the blocks of block
    // numbers before it left out.
    int64_t diskOffset(int64_t fileOffset);
    // Reads count bytes of the file from fileOffset on, around those blocks.
    bool read(void* buffer, uint32_t count, int64_t fileOffset);
    // The offsets from the file's start of the blocks left out up to the
    // file's byte at fileOffset, in order.
    std::vector<int64_t> skippedUpTo(int64_t fileOffset);

    // How many of the first diskBytes bytes from the file's start are the
    // file's own.
    int64_t fileBytesWithin(int64_t diskBytes);
    int64_t fileStart() const noexcept { return fileStart_; }
    int64_t blockSize() const noexcept { return blockSize_; }

    // The same map for fixed skips, as a saved item holds them: where the
    // file's byte at fileOffset lies (from the file's start) and how many
    // bytes of the file follow there without a break.
    struct TPiece {
        int64_t offset = 0;
        int64_t length = 0;
    };
    static TPiece PieceAt(const std::vector<int64_t>& skipped, int64_t blockSize, int64_t fileOffset) noexcept;

private:
    // Decides every block of block numbers that may lie at or before the
    // disk offset (from the file's start).
    void decideUpTo(int64_t relativeOffset);
    bool holdsBlockNumbersFrom(int64_t relativeBlock);

    TDisk* disk_ = nullptr;
    int64_t fileStart_ = 0;
    int64_t blockSize_ = 0;
    int64_t firstBlockNumber_ = 0;  // the file's first block, by the volume's numbering
    std::vector<int64_t> skipped_;  // offsets from the file's start
    // The file's block (from its start) where the next block of block
    // numbers would lie, and what it follows; -1 once one was not there.
    int64_t nextCandidate_ = -1;
    int32_t candidatesSeen_ = 0;
};

}  // namespace vestrel
