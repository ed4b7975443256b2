// SPDX-License-Identifier: GPL-3.0-or-later
// The disk-surface scan: reads a whole disk, partition or volume in bursts
// and reports the state of every block for the disk map (bad, partition
// table, file-system area, used or free allocation block). On a whole disk
// it mounts, one after the other, the file system of the partition under the
// current block to tell used from free. Failed reads go into the disk's
// bad-block list through the disk's own read path. Runs on the main thread;
// the update callback pumps the window, during which Pause and Stop act.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ranges.h"
#include "core/timers.h"

namespace vestrel {

class TDisk;
class TVolume;

enum TDiagBlockState : int32_t {
    dbsRead = 0,            // read, no mounted file system covers it
    dbsUsed = 1,            // allocation block in use
    dbsFileSystemArea = 2,  // before the first allocation block, or a file-system structure
    dbsFree = 3,            // free allocation block
    dbsBad = 4,             // in the disk's bad-block list
    dbsPartitionTable = 5,  // a block of a partition table
};

// The last state reported for each block, kept as ranges of equal state.
class TDiagStateMap {
public:
    struct TRun {
        int64_t last;
        int32_t state;
    };

    // Blocks first .. last (inclusive) take the state.
    void assign(int64_t first, int64_t last, int32_t state);
    // -1 for a block that has no state yet.
    int32_t stateAt(int64_t block) const;
    int64_t countOf(int32_t state) const;
    void clear() { runs.clear(); }
    // Keyed by the first block of each run.
    const std::map<int64_t, TRun>& getRuns() const noexcept { return runs; }

private:
    std::map<int64_t, TRun> runs;
};

class TRecoveryDiags {
public:
    static constexpr int32_t DefaultScanBurstSize = 8388608;

    using TBlockStateEvent = std::function<void(int32_t state, int64_t block)>;
    // The same for a run of count blocks of one state.
    using TBlockRunEvent = std::function<void(int32_t state, int64_t firstBlock, int64_t count)>;
    using TNotifyEvent = std::function<void(TRecoveryDiags* sender)>;
    using TSpeedEvent = std::function<void(int32_t speedMiB, int64_t blockCount)>;

    TRecoveryDiags();
    ~TRecoveryDiags();
    TRecoveryDiags(const TRecoveryDiags&) = delete;
    TRecoveryDiags& operator=(const TRecoveryDiags&) = delete;

    void setDisk(TDisk* disk);
    TDisk* getDisk() const noexcept { return disk; }
    void reset();
    void setScanBurstSize(int32_t bytes);
    int32_t getScanBurstSize() const noexcept { return scanBurstSize; }
    // The 16 burst sizes offered for the disk (block size times 1 .. 32768),
    // as texts; selectedIndex names the current one.
    void fillScanBurstSizes(std::vector<std::string>& texts, int32_t& selectedIndex);
    void SetSelectedIdxScanBurstSize(int32_t index);

    void showBadBlocks();
    void prepareScan();
    // Scans from the current block to the end, or until Pause or Stop.
    void Scan();
    void Pause();
    void Stop();

    bool isRunning() const noexcept { return running; }
    bool isPaused() const noexcept { return paused; }
    bool isFinished() const noexcept { return finished; }
    int64_t getCurrentBlock() const noexcept { return currentBlock; }
    const TDiagStateMap& getStates() const noexcept { return states; }
    TVolume* getVolume() const noexcept { return volume.get(); }
    TDisk* getMountedDisk() const noexcept { return mountedDisk; }

    TBlockStateEvent OnBlockState;
    TBlockRunEvent OnBlockRun;
    TNotifyEvent OnScanStart;
    TNotifyEvent OnScanPause;
    TNotifyEvent OnScanStop;
    TNotifyEvent OnScanFinished;
    TNotifyEvent OnUpdateUI;
    TSpeedEvent OnSpeed;

private:
    void report(int32_t state, int64_t first, int64_t count);
    // Reads the burst piece by piece into the scan buffer; false when a
    // piece failed.
    bool readBurst(int64_t first, uint32_t count);
    void reportBurst(int64_t first, int64_t count, bool readOk);
    // The state of the unlisted block b and the last block of its run (at
    // most last).
    int32_t attributeBlock(int64_t b, int64_t last, int64_t& runLast);
    int64_t blocksToNextPartitionEdge();
    bool findPartitionAtBlock(TDisk* partition);
    void mountPartitionAtBlock();
    void unmount();

    TDisk* disk = nullptr;
    TDisk* mountedDisk = nullptr;
    bool volumeChanged = false;
    std::unique_ptr<TVolume> volume;
    int32_t partitionIndex = 0;
    bool mountFailed = false;
    bool running = false;
    bool paused = false;
    bool finished = false;
    bool stopRequested = false;
    int64_t relativeBlock = 0;
    TStopWatch speedWatch;
    TStopWatch uiWatch;
    int64_t currentBlock = 0;
    int64_t lastSampleBlock = -1;
    int32_t speed = 0;
    std::vector<uint8_t> scanBuffer;
    int32_t blocksPerAllocationBlock = 1;
    int32_t scanBurstSize = DefaultScanBurstSize;
    int32_t burstBlocks = 0;
    // Blocks of one read, what the scan buffer holds.
    int32_t pieceBlocks = 1;
    std::vector<int32_t> burstSizes;
    int64_t partitionFirstBlock = 0;
    // Blocks of the mounted volume's own structures, on the scanned disk.
    TRangeCollection fsStructures;
    // The block of the scanned disk where allocation block 0 of the mounted
    // volume starts.
    int64_t allocationBase = 0;
    TDiagStateMap states;
};

}  // namespace vestrel
