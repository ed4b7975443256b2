// SPDX-License-Identifier: GPL-3.0-or-later
// A file carved from an ext2/3 volume whose inodes are lost: the volume lays
// a file's blocks out in a row, but puts a block of block numbers (the
// indirect block) after its twelfth data block, then the double-indirect
// block with its first indirect block, one indirect block per run of data
// blocks after it, and past those the triple-indirect block with its first
// double-indirect and indirect blocks. Data that meets the start of a block
// group goes on past the group's own metadata (superblock copy, group
// descriptors, bitmaps, inode table). Each block of block numbers is known by
// its place (right after the data before it, or where the block above it
// names it) and by its content (block numbers that rise within the volume,
// the first past the block itself, zeros after the last); the file is read
// where they say, and each one is decided only when a read of the file
// reaches it. Where one does not hold, the rest of the file is taken to lie
// in a row from there.
#pragma once

#include <cstdint>
#include <vector>

namespace vestrel {

class TDisk;

class TExtIndirectSkips final {
public:
    // Where the scan saw an ext2/3 superblock of the first group: the
    // volume's start, end, block size and blocks per group, or none.
    struct TVolumeGeometry {
        int64_t start = -1;
        int64_t end = -1;  // past the volume's last block
        int64_t blockSize = 0;
        int64_t blocksPerGroup = 0;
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

    // The disk offset of the file's byte at fileOffset.
    int64_t diskOffset(int64_t fileOffset);
    // Reads count bytes of the file from fileOffset on, where they lie.
    bool read(void* buffer, uint32_t count, int64_t fileOffset);

    // A stretch of the file: from its byte at fileOffset on, the file lies at
    // diskOffset (both counted from the file's first byte on the disk), up
    // to the next run's fileOffset; the last run goes on.
    struct TRun {
        int64_t fileOffset = 0;
        int64_t diskOffset = 0;
    };
    // The runs of the file up to its byte at fileOffset, in order.
    std::vector<TRun> runsUpTo(int64_t fileOffset);

    // How many bytes of the file, from its start, lie in a row of runs
    // before the disk offset fileStart + diskBytes.
    int64_t fileBytesWithin(int64_t diskBytes);
    int64_t fileStart() const noexcept { return fileStart_; }

    // Where the file's byte at fileOffset lies (from the file's start) and
    // how many bytes of the file follow there without a break, by runs as a
    // saved item holds them.
    struct TPiece {
        int64_t offset = 0;
        int64_t length = 0;
    };
    static TPiece PieceAt(const std::vector<TRun>& runs, int64_t fileOffset) noexcept;

private:
    // Where the walk of the blocks of block numbers stands.
    enum class TStep { Indirect, Double, InDouble, Triple, InTriple, Done };

    // Maps the file's blocks up to the block that holds fileOffset, or to the
    // walk's end.
    void mapUpTo(int64_t fileOffset);
    // Reads the next block of block numbers and maps what it names.
    void step();
    // The numbers the block holds, or none when it holds no block numbers
    // of the level (1: data blocks, 2: indirect, 3: double-indirect ones).
    std::vector<uint32_t> pointersIn(int64_t block, int level);
    void addData(const std::vector<uint32_t>& numbers);
    // The rest of the file lies in a row from the block on.
    void restFrom(int64_t block);
    int64_t mappedBytes() const noexcept { return mappedBlocks_ * blockSize_; }

    TDisk* disk_ = nullptr;
    int64_t fileStart_ = 0;
    int64_t blockSize_ = 0;
    int64_t blocksPerGroup_ = 0;
    int64_t volumeBlocks_ = 0;
    int64_t firstBlockNumber_ = 0;  // the file's first block, by the volume's numbering
    std::vector<TRun> runs_;
    int64_t mappedBlocks_ = 0;  // the file's blocks the runs hold for sure
    int64_t lastBlock_ = 0;     // the volume's number of the last one
    TStep step_ = TStep::Done;
    std::vector<uint32_t> doubleList_;  // the indirect blocks a double-indirect one names
    size_t doubleNext_ = 0;
    bool doubleInTriple_ = false;
    std::vector<uint32_t> tripleList_;  // the double-indirect blocks the triple-indirect one names
    size_t tripleNext_ = 0;
};

}  // namespace vestrel
