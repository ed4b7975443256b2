// SPDX-License-Identifier: GPL-3.0-or-later
// The read of one block request of a disk that may fail part by part, the
// way a careful rescuer reads a dying disk. A chunk that fails is not read
// again block by block: its left half is read, and only the half that fails
// is split further, down to the single block that fails, so k bad blocks in
// a request of n cost about k * (2 + log2 n) device calls. The block after a
// bad one is read alone; when it fails too the two start a run, whose far
// edge is found by single reads that double their stride and then halve
// back, and the inside of the run is listed as bad untried.
#pragma once

#include <cstdint>

namespace vestrel {

class TBadBlockMan;

// A fault that repeats block after block is logged once for its area, not
// once for every request or cache line that meets it: faults that lie in or
// near the area logged last (within its own length, or the slack given, as
// reads ahead meet it out of order) only widen it, and the area is logged
// again each time its count of faults has doubled, so a disk that fails
// everywhere logs a few dozen lines whatever its size.
class TFaultRunLog {
public:
    explicit TFaultRunLog(int64_t slack) noexcept : slack_(slack) {}
    // Whether the fault over first..last is to be logged now.
    bool takes(int64_t first, int64_t last) noexcept;
    // The area the last fault belongs to, and the faults counted in it.
    int64_t areaFirst() const noexcept { return first_; }
    int64_t areaLast() const noexcept { return last_; }
    int64_t faults() const noexcept { return faults_; }
    // The last fault widened an area logged before.
    bool continued() const noexcept { return continued_; }

private:
    const int64_t slack_;
    int64_t first_ = 0;
    int64_t last_ = -1;
    int64_t faults_ = 0;
    int64_t nextLogged_ = 0;
    bool continued_ = false;
};

enum class TChunkRead {
    Read,
    Failed,
    // Nothing more of the request can be read (the device went away, or the
    // chunk cannot be asked of it at all): the rest is given up untried.
    Stopped,
};

// What the split read asks of the disk it reads.
class TSplitReadDevice {
public:
    virtual ~TSplitReadDevice() = default;
    // One device call for count blocks from first into target.
    virtual TChunkRead readChunk(int64_t first, int64_t count, uint8_t* target) = 0;
    // The blocks from first are zeros in the caller's buffer, not read.
    virtual void noteGivenUp(int64_t first, int64_t count) = 0;
};

struct TSplitReadOptions {
    // Blocks that fail are added to the bad-block list.
    bool listFailed = true;
    // Blocks on the list are zeros, never read.
    bool skipListed = true;
    // A run's far edge is the first readable block its doubling probes
    // meet, without halving back: fewer reads, up to a stride of readable
    // blocks before the edge given up.
    bool fastSkipping = false;
};

struct TSplitReadResult {
    // Device calls that failed.
    uint32_t failedReads = 0;
    // Blocks this request found unreadable (given up as bad, run insides
    // included); listed blocks skipped are not among them.
    int64_t failedBlocks = 0;
    // The request ended early: the rest is zeros, untried.
    bool stopped = false;
};

class TSplitRead {
public:
    TSplitRead(TSplitReadDevice& device, TBadBlockMan& badBlocks, const TSplitReadOptions& options,
               uint32_t blockSize, TFaultRunLog& runLog) noexcept
        : device(device), badBlocks(badBlocks), options(options), blockSize(blockSize), runLog(runLog)
    {
    }

    // Reads count blocks from firstBlock into out (count blocks large);
    // every block not read from the device is zero afterwards. With
    // probeFirst (the disk failed lately) the first block is read alone, so
    // a request that starts inside a bad run costs one failing call.
    TSplitReadResult read(int64_t firstBlock, int64_t count, uint8_t* out, bool probeFirst);

private:
    uint8_t* at(int64_t block) const noexcept { return out + uint64_t(block - first) * blockSize; }
    TChunkRead readOne(int64_t from, int64_t count);
    void giveUp(int64_t from, int64_t count);
    void listBad(int64_t from, int64_t to);
    // Block b failed when read alone: list it, or find the run it belongs to.
    // Returns the block to go on from, or last + 1.
    int64_t settleBadBlock(int64_t b);
    // b and the block before it are bad: finds the first readable block
    // after b (at most last + 1), reading probes, and lists the blocks between.
    int64_t skipRun(int64_t b);
    bool isListed(int64_t block) const;

    TSplitReadDevice& device;
    TBadBlockMan& badBlocks;
    const TSplitReadOptions options;
    const uint32_t blockSize;
    TFaultRunLog& runLog;

    int64_t first = 0;
    int64_t last = -1;
    uint8_t* out = nullptr;
    // The last block found unreadable in this request, or first - 2.
    int64_t lastFailed = 0;
    // The next chunk is one block: the block after a failing one.
    bool readAlone = false;
    TSplitReadResult result;
};

}  // namespace vestrel
