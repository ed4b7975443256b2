// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/recoverydiags.h"

#include <algorithm>
#include <cctype>

#include "core/logging.h"
#include "core/texts.h"
#include "disks/badblocks.h"
#include "disks/blockdevicedisk.h"
#include "disks/disks.h"
#include "engine/powermanagement.h"
#include "engine/recoverymounter.h"
#include "engine/recoverythreads.h"
#include "engine/volumes.h"

namespace vestrel {

namespace {

// Walks a disk from the current block to its end, reads it in bursts and turns each burst into
// runs of equal state. A burst is read first, which may add to the disk's bad-block list;
// reportBurst then splits it by that list, and attributeBlock labels the readable rest from the
// partition tables and the mounted volume. Each run goes through report into the state map and on
// to the callbacks. setDisk comes first, then prepareScan, which is the only place where a logical
// disk gets mounted, then Scan. Pause and Stop just set flags that Scan's loop tests between
// bursts.
constexpr int32_t kBurstSizeChoices = 16;
// A burst is read in pieces of at most this many bytes into one buffer that
// stays in the processor's cache, as dd bs=1M reads: the bytes are not kept,
// and the kernel's copy into a buffer of a whole 8 MiB burst goes out to
// memory and back, which cost the reading thread up to three times dd's
// copying time on reads from the disk.
constexpr uint32_t kReadPieceBytes = 1 << 20;
// Least time between two calls of OnUpdateUI. Pause and Stop act during that callback, so this
// also bounds how soon a request is noticed, apart from the burst being read.
constexpr int64_t kUiIntervalMs = 500;
constexpr int64_t kSpeedIntervalMs = 1000;
// Speed samples between two progress lines: about two minutes.
constexpr int32_t kTicksPerProgressLine = 120;

// A disk's first block on the physical disk that holds it.
bool StartOnPhysicalDisk(TDisk* disk, int64_t& start)
{
    // A partition already gives its start in blocks, while a device gives it in bytes: 1048576
    // bytes with 512-byte blocks become block 2048.
    if (auto* partition = dynamic_cast<TPartition*>(disk)) {
        start = partition->getFirstBlock();
        return true;
    }
    if (auto* device = dynamic_cast<TWinDisk*>(disk)) {
        const uint32_t blockSize = device->getBlockSize();
        start = blockSize ? device->getStartOnDisk() / blockSize : 0;
        return true;
    }
    // Other kinds of disk end here, and so does a null pointer, for which dynamic_cast yields
    // null. Callers must test the result, because 0 is also a valid start.
    start = 0;
    return false;
}

bool HasDriveLetter(const std::string& mountPoint)
{
    // The length is tested first so that both characters exist. isalpha is undefined for negative
    // values, hence the cast for bytes above 127.
    return mountPoint.size() >= 2 && std::isalpha(static_cast<unsigned char>(mountPoint[0])) && mountPoint[1] == ':';
}

std::string BurstSizeText(int64_t size, int64_t blockSize)
{
    // With 512-byte blocks, 8388608 bytes become 8192 kB and 16384 blocks. A block size of 0 gives
    // 0 blocks instead of a division by zero.
    const int64_t blocks = blockSize > 0 ? size / blockSize : 0;
    if (size >= 1024) return Format("%d kB/ %d block(s)", size / 1024, blocks);
    return Format("%d bytes/ %d block(s)", size, blocks);
}

}  // namespace

// ---- TDiagStateMap --------------------------------------------------------------

void TDiagStateMap::assign(int64_t first, int64_t last, int32_t state)
{
    // Runs never overlap and equal neighbours are always joined, so the new range is first cut
    // free and then merged. With one run 0..99 of state 0, assigning 10..19 state 4 leaves 0..9,
    // 10..19 and 20..99. Assigning 10..19 state 0 afterwards brings back the single run 0..99.
    if (last < first) return;
    // Cut the runs that reach into first .. last, keeping their outer parts.
    auto it = runs.upper_bound(first);
    if (it != runs.begin()) {
        auto before = std::prev(it);
        if (before->second.last >= first) {
            // A copy, because the run is shortened next and perhaps erased, while its old end is
            // still needed for the part behind last.
            const TRun tail = before->second;
            before->second.last = first - 1;
            // A run that started exactly at first has no outer part on the left and would now end
            // before it starts.
            if (before->first > before->second.last) runs.erase(before);
            if (tail.last > last) runs[last + 1] = {tail.last, tail.state};
        }
    }
    it = runs.lower_bound(first);
    while (it != runs.end() && it->first <= last) {
        // Of the runs starting inside the range, the final one may reach past it; that rest gets
        // last + 1 as its new key. Inserting into a map leaves the iterator valid, and the new
        // entry ends the loop because it starts after last.
        if (it->second.last > last) runs[last + 1] = it->second;
        it = runs.erase(it);
    }
    // Join equal neighbours, so that a map of a whole disk stays small.
    int64_t newFirst = first;
    int64_t newLast = last;
    // After the cutting, a run that touches the range on the right can only start at last + 1, so
    // an exact lookup is enough.
    auto next = runs.find(last + 1);
    if (next != runs.end() && next->second.state == state) {
        newLast = next->second.last;
        runs.erase(next);
    }
    auto prev = runs.lower_bound(first);
    if (prev != runs.begin()) {
        --prev;
        // The run before counts as a neighbour only if it ends right at first - 1; a gap of
        // unreported blocks must stay a gap.
        if (prev->second.last == first - 1 && prev->second.state == state) {
            newFirst = prev->first;
            runs.erase(prev);
        }
    }
    runs[newFirst] = {newLast, state};
}

int32_t TDiagStateMap::stateAt(int64_t block) const
{
    // The candidate is the run with the greatest start not above block, one step before
    // upper_bound. It may end before block, and then the block lies in a gap and has no state.
    auto it = runs.upper_bound(block);
    if (it == runs.begin()) return -1;
    --it;
    return block <= it->second.last ? it->second.state : -1;
}

int64_t TDiagStateMap::countOf(int32_t state) const
{
    int64_t count = 0;
    // Both ends are inclusive, hence the + 1. The cost grows with the number of runs and not with
    // the size of the disk.
    for (const auto& [first, run] : runs)
        if (run.state == state) count += run.last - first + 1;
    return count;
}

// ---- TRecoveryDiags ---------------------------------------------------------------

TRecoveryDiags::TRecoveryDiags() = default;

// Defined here because the header only declares TVolume, and the unique_ptr needs the complete
// type to delete the volume.
TRecoveryDiags::~TRecoveryDiags()
{
    volume.reset();
}

void TRecoveryDiags::setDisk(TDisk* newDisk)
{
    // The pointer is stored without taking ownership. It must be set before the reset, which looks
    // at it.
    disk = newDisk;
    reset();
}

void TRecoveryDiags::reset()
{
    // Puts the scan back to block 0 and forgets the volume and the reported states. The burst size
    // is a setting and survives.
    if (!disk) return;
    Log(TLogLevel::Info, "Resetting diagnostics scan");
    currentBlock = 0;
    partitionIndex = 0;
    volume.reset();
    mountedDisk = nullptr;
    mountFailed = false;
    paused = false;
    volumeChanged = false;
    blocksPerAllocationBlock = 1;
    lastSampleBlock = -1;
    fsStructures.Clear();
    states.clear();
}

void TRecoveryDiags::setScanBurstSize(int32_t bytes)
{
    scanBurstSize = bytes;
    LogFmt(TLogLevel::Info, "Setting scanBurstSize to %d bytes", bytes);
}

void TRecoveryDiags::fillScanBurstSizes(std::vector<std::string>& texts, int32_t& selectedIndex)
{
    texts.clear();
    burstSizes.clear();
    if (!disk) {
        // Without a disk the block count is worked out for 512-byte blocks. burstSizes stays
        // empty, so choosing this entry later changes nothing.
        texts.push_back(BurstSizeText(scanBurstSize, 512));
        selectedIndex = 0;
        return;
    }
    const int64_t blockSize = disk->getBlockSize();
    for (int32_t i = 0; i < kBurstSizeChoices; ++i) {
        // Each choice doubles the one before: with 512-byte blocks, i = 14 gives 8388608, the
        // default size. The shift is done in 64 bits, since large blocks can pass the 32-bit
        // range.
        const int64_t size = blockSize << i;
        texts.push_back(BurstSizeText(size, blockSize));
        // Sizes beyond 32 bits are capped to fit the setting: 65536 << 15 is 2147483648 and is
        // stored as 2147483647.
        burstSizes.push_back(static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)));
        // When no choice equals the current size, selectedIndex keeps the value the caller passed
        // in.
        if (size == scanBurstSize) selectedIndex = i;
    }
}

void TRecoveryDiags::SetSelectedIdxScanBurstSize(int32_t index)
{
    // The index refers to the list built by the last fillScanBurstSizes, so that call must come
    // first.
    if (index >= 0 && static_cast<size_t>(index) < burstSizes.size())
        setScanBurstSize(burstSizes[static_cast<size_t>(index)]);
    else
        LogFmt(TLogLevel::Error, "TRecoveryDiags.SetSelectedIdxScanBurstSize: wrong idx=%d", index);
}

void TRecoveryDiags::report(int32_t state, int64_t first, int64_t count)
{
    if (count <= 0) return;
    // The map is updated before the callbacks run, so a handler that reads getStates already finds
    // the new state.
    states.assign(first, first + count - 1, state);
    if (OnBlockRun) OnBlockRun(state, first, count);
    // This handler is called once per block, thousands of times for a large burst; OnBlockRun gets
    // the same run in one call.
    if (OnBlockState)
        for (int64_t b = first; b < first + count; ++b) OnBlockState(state, b);
}

void TRecoveryDiags::showBadBlocks()
{
    if (!disk) return;
    TBadBlockMan& bad = disk->getBadBlocks();
    for (int32_t i = 0; i < bad.getCount(); ++i) {
        const TBadBlockEntry* entry = bad.getEntry(i);
        report(dbsBad, entry->fromBlock, entry->toBlock - entry->fromBlock + 1);
    }
}

void TRecoveryDiags::prepareScan()
{
    if (!disk) return;
    // Known bad blocks and tables are reported ahead of the reading. The map keeps the last
    // report, so a block in both lists shows as a table until the scan reaches it.
    showBadBlocks();
    const TRangeCollection& tables = disk->getPartitionTableRanges();
    for (int64_t i = 0; i < tables.Count(); ++i)
        report(dbsPartitionTable, tables.Get(i).first, tables.Get(i).last - tables.Get(i).first + 1);
    // Scan mounts only on whole physical disks, so the volume of a logical disk has to be mounted
    // here. Without it every readable block outside a partition table would be reported as just
    // read.
    if (!disk->isWholePhysicalDisk()) {
        LogFmt(TLogLevel::Info, "automounting logical disk %s", disk->getName());
        mountPartitionAtBlock();
    }
}

int32_t TRecoveryDiags::attributeBlock(int64_t b, int64_t last, int64_t& runLast)
{
    runLast = last;
    int64_t remaining = 0;
    // A partition table outside every volume stays a table block.
    if (disk->getPartitionTableRanges().Find(b, remaining) >= 0) {
        // Find leaves in remaining how many blocks of the range follow b: for a range 0..33 and b
        // = 0 that is 33, and the run ends at 33.
        runLast = std::min(last, b + remaining);
        return dbsPartitionTable;
    }
    if (!volume || !mountedDisk) return dbsRead;
    // Everything here is in blocks of the scanned disk, so the mounted disk's own count is shifted
    // by where it starts.
    const int64_t mountedLast = partitionFirstBlock + mountedDisk->getBlockCount() - 1;
    if (b < partitionFirstBlock) {
        runLast = std::min(last, partitionFirstBlock - 1);
        return dbsRead;
    }
    if (b > mountedLast) return dbsRead;
    runLast = std::min(last, mountedLast);
    // Structures are tested before the allocation state, since they may lie among the allocation
    // blocks and would otherwise show as used or free.
    if (fsStructures.Find(b, remaining) >= 0) {
        runLast = std::min(runLast, b + remaining);
        return dbsFileSystemArea;
    }
    const int64_t d = b - allocationBase;
    if (d < 0) {
        runLast = std::min(runLast, allocationBase - 1);
        return dbsFileSystemArea;
    }
    // Every allocation block is asked for itself: a state carried over from
    // an earlier block would be stale after a bad block or a structure.
    const int64_t allocationBlock = d / blocksPerAllocationBlock;
    runLast = std::min(runLast, allocationBase + (allocationBlock + 1) * blocksPerAllocationBlock - 1);
    // A structure range inside the allocation block ends the run before it.
    for (int64_t probe = b + 1; probe <= runLast; ++probe) {
        if (fsStructures.Find(probe, remaining) >= 0) {
            runLast = probe - 1;
            break;
        }
    }
    return volume->isAllocationBlockUsed(allocationBlock) ? dbsUsed : dbsFree;
}

void TRecoveryDiags::reportBurst(int64_t first, int64_t count, bool readOk)
{
    TBadBlockMan& bad = disk->getBadBlocks();
    const int64_t last = first + count - 1;
    int64_t b = first;
    while (b <= last) {
        // One bad-list query per stretch: clipRange gives the readable or
        // listed stretch that holds b.
        int64_t cur = b;
        int64_t stretchEnd = last;
        const bool readable = bad.getCount() == 0 || bad.clipRange(cur, stretchEnd, last);
        // Keeps the end inside b..last, so every pass reports at least one block and the loop
        // always moves on.
        stretchEnd = std::clamp(stretchEnd, b, last);
        if (!readable) {
            report(dbsBad, b, stretchEnd - b + 1);
            b = stretchEnd + 1;
            continue;
        }
        // After a failed burst the unlisted blocks are reported as just read; the volume is not
        // asked about them.
        if (!readOk) {
            report(dbsRead, b, stretchEnd - b + 1);
            b = stretchEnd + 1;
            continue;
        }
        // A readable stretch can cross tables, structures and allocation blocks, so it is cut into
        // runs, each ending where the state may change.
        while (b <= stretchEnd) {
            int64_t runLast = stretchEnd;
            const int32_t state = attributeBlock(b, stretchEnd, runLast);
            runLast = std::clamp(runLast, b, stretchEnd);
            report(state, b, runLast - b + 1);
            b = runLast + 1;
        }
    }
}

bool TRecoveryDiags::readBurst(int64_t first, uint32_t count)
{
    bool ok = true;
    for (uint32_t done = 0; done < count;) {
        // pieceBlocks is at least 1, so the loop always advances. A burst of 16384 blocks with
        // pieces of 2048 takes eight reads, each overwriting the one before.
        const uint32_t n = std::min<uint32_t>(count - done, static_cast<uint32_t>(pieceBlocks));
        // Every piece is read, also after a failed one: the disk lists the
        // bad blocks of each.
        ok = disk->readBlocks(n, scanBuffer.data(), first + done) && ok;
        done += n;
    }
    return ok;
}

void TRecoveryDiags::Scan()
{
    // Also stops re-entry: the callbacks run inside the loop and may lead to another call of Scan.
    // running therefore stays true until the last callback has returned.
    if (running || !disk) return;
    Log(TLogLevel::Info, "Stopping powerManagement shutdown, stopping OS update services");
    powerManagement().StartActivity();
    stopOSUpdater();
    running = true;
    paused = false;
    // Cleared only here, so a request from an earlier scan cannot end this one at once.
    stopRequested = false;
    const uint32_t blockSize = disk->getBlockSize();
    // A burst is at least one block, whatever the setting says.
    burstBlocks = std::max<int32_t>(1, blockSize ? scanBurstSize / static_cast<int32_t>(blockSize) : 1);
    // Must follow burstBlocks, which is the upper limit here and has to be at least 1 for clamp to
    // be defined. 1048576 / 512 gives pieces of 2048 blocks; a burst of 8 blocks is read in one
    // piece of 8.
    pieceBlocks = std::clamp<int32_t>(blockSize ? static_cast<int32_t>(kReadPieceBytes / blockSize) : 1, 1, burstBlocks);
    LogFmt(TLogLevel::Debug, "Allocating scan buffer (%d bytes)", int64_t{pieceBlocks} * blockSize);
    scanBuffer.assign(static_cast<size_t>(pieceBlocks) * blockSize, 0);

    // The caller's setting is put back after the loop. During the scan failed reads must enter the
    // bad-block list, because reportBurst finds bad blocks only there.
    const bool autoAdd = disk->AutoAddBadBlocks;
    disk->AutoAddBadBlocks = true;
    disk->getBadBlocks().setModified(false);
    if (disk->isWholePhysicalDisk())
        LogFmt(TLogLevel::Info, "starting diagnostics scan on physical disk %s", disk->getName());
    else
        LogFmt(TLogLevel::Info, "Starting diagnostics scan on logical disk %s", disk->getName());
    if (OnScanStart) OnScanStart(this);
    const int64_t blockCount = disk->getBlockCount();
    LogFmt(TLogLevel::Info, "Disk size=%s", SizeToText(static_cast<uint64_t>(disk->getSize())));
    LogFmt(TLogLevel::Info, "Current scanblock is %d of %d", currentBlock, blockCount);
    speedWatch.Start();
    uiWatch.Start();
    int32_t tick = 0;

    while (currentBlock < blockCount && !stopRequested) {
        // Comes before the burst is cut and read, so the volume that covers currentBlock is known
        // when its blocks are labelled.
        if (disk->isWholePhysicalDisk()) mountPartitionAtBlock();
        auto n = static_cast<uint32_t>(std::min<int64_t>(burstBlocks, blockCount - currentBlock));
        if (disk->isWholePhysicalDisk()) n = static_cast<uint32_t>(std::min<int64_t>(n, blocksToNextPartitionEdge()));
        // The argument is evaluated first, so the read has finished and the bad-block list is up
        // to date before reportBurst consults it.
        reportBurst(currentBlock, n, readBurst(currentBlock, n));
        disk->getBadBlocks().setModified(false);
        uiWatch.Stop();
        if (uiWatch.ElapsedMilliSeconds() >= kUiIntervalMs) {
            if (OnUpdateUI) OnUpdateUI(this);
            uiWatch.Start();
        }
        speedWatch.Stop();
        if (speedWatch.ElapsedMilliSeconds() >= kSpeedIntervalMs) {
            // Blocks since the last sample, in MiB: 204800 blocks of 512 bytes give 100. The
            // interval counts as one second, though a slow burst can make it longer. The first
            // sample has nothing to compare with and gives 0.
            speed = lastSampleBlock == -1
                        ? 0
                        : static_cast<int32_t>((std::abs(currentBlock - lastSampleBlock) * int64_t{blockSize}) >> 20);
            lastSampleBlock = currentBlock;
            // The sleep inhibitor stays held for the whole scan, so the
            // progress line is all that is due here.
            if (++tick >= kTicksPerProgressLine) {
                LogFmt(TLogLevel::Info, "Scan progress %d/%d (%d percent)", currentBlock, blockCount,
                       blockCount ? currentBlock * 100 / blockCount : 0);
                tick = 0;
            }
            // OnUpdateUI may have asked for a stop in this same pass, and then no further speed is
            // sent.
            if (OnSpeed && !stopRequested) OnSpeed(speed, blockCount);
            speedWatch.Start();
        }
        // Runs also after a stop request, since this burst is already reported; the next Scan
        // continues with the block behind it.
        currentBlock += n;
    }

    speedWatch.Stop();
    powerManagement().StopActivity();
    disk->AutoAddBadBlocks = autoAdd;
    Log(TLogLevel::Debug, "Freeing scan buffer");
    scanBuffer.clear();
    scanBuffer.shrink_to_fit();
    if (OnScanStop) OnScanStop(this);
    LogFmt(TLogLevel::Info, "Scan engine stopped at block %d/%d (%d percent)", currentBlock, blockCount,
           blockCount ? currentBlock * 100 / blockCount : 100);
    // Finished only once the last block was read; a disk of no blocks has
    // nothing left to read.
    finished = currentBlock >= blockCount;
    // A pause requested during the final burst has nothing left to resume, so the scan counts as
    // finished and OnScanPause is not called.
    if (finished) paused = false;
    if (paused && !finished) {
        Log(TLogLevel::Info, "Status: pause");
        if (OnScanPause) OnScanPause(this);
    }
    if (finished) {
        Log(TLogLevel::Info, "Status: scan finished");
        if (OnScanFinished) OnScanFinished(this);
    }
    running = false;
}

void TRecoveryDiags::Pause()
{
    if (!running) return;
    Log(TLogLevel::Info, "Pausing scan...");
    // The burst in progress is still completed. Scan then cleans up and calls OnScanStop and,
    // unless the end was reached, OnScanPause.
    stopRequested = true;
    paused = true;
}

void TRecoveryDiags::Stop()
{
    if (!running) return;
    Log(TLogLevel::Info, "Stopping scan...");
    // Leaves paused alone, so a plain stop is announced by OnScanStop without OnScanPause. The
    // position is kept until reset.
    stopRequested = true;
}

int64_t TRecoveryDiags::blocksToNextPartitionEdge()
{
    // A burst ends where a partition starts or ends, so that the partition's
    // volume is mounted before its first block is attributed.
    int64_t edge = INT64_MAX;
    for (uint32_t i = 0; i < disk->getPartitionCount(); ++i) {
        TDisk* partition = disk->getPartition(i);
        int64_t start = 0;
        if (!StartOnPhysicalDisk(partition, start)) continue;
        // One past the last block. From block 0, a partition at 2048 with 1000 blocks first allows
        // 2048 blocks, and from there 1000 more.
        const int64_t end = start + partition->getBlockCount();
        if (start > currentBlock) edge = std::min(edge, start);
        if (end > currentBlock) edge = std::min(edge, end);
    }
    // Only edges beyond currentBlock were taken, so the result is at least 1. Without any it is
    // huge, and the burst size decides.
    return edge - currentBlock;
}

bool TRecoveryDiags::findPartitionAtBlock(TDisk* partition)
{
    if (!partition) return false;
    // Partitions with a drive letter are passed over, so no volume is mounted for them and their
    // blocks stay just read.
    if (HasDriveLetter(partition->getMountPoint())) return false;
    int64_t start = 0;
    if (auto* window = dynamic_cast<TPartition*>(partition)) {
        if (window->getFirstBlock() > currentBlock || currentBlock > window->getLastBlock()) return false;
        // A match also stores where the partition starts, which mountPartitionAtBlock uses to
        // place the volume on the scanned disk.
        partitionFirstBlock = window->getFirstBlock();
        return true;
    }
    // A whole disk starts at 0, which unmount has already stored in partitionFirstBlock.
    if (!StartOnPhysicalDisk(partition, start) && partition->isWholePhysicalDisk())
        return currentBlock < partition->getBlockCount();
    if (start > currentBlock || currentBlock >= start + partition->getBlockCount()) return false;
    partitionFirstBlock = start;
    return true;
}

void TRecoveryDiags::unmount()
{
    if (volume) {
        // The name belongs to the volume, so it is logged before the volume is freed.
        LogFmt(TLogLevel::Info, "Unmounting diagnostics volume \"%s\", partition nr. %d", volume->name, partitionIndex);
        volume.reset();
        mountedDisk = nullptr;
        volumeChanged = true;
    }
    // The allocation values can stay as they are, because attributeBlock does not use them without
    // a volume.
    fsStructures.Clear();
    partitionFirstBlock = 0;
}

void TRecoveryDiags::mountPartitionAtBlock()
{
    // Called before every burst on a whole disk, so the usual case, a block still inside the
    // mounted partition, returns at once.
    if (mountedDisk) {
        relativeBlock = currentBlock - partitionFirstBlock;
        if (relativeBlock >= 0 && relativeBlock < mountedDisk->getBlockCount()) return;
    }
    unmount();
    TDisk* target = nullptr;
    if (disk->isWholePhysicalDisk()) {
        const auto count = static_cast<int32_t>(disk->getPartitionCount());
        // Starts at the last partition chosen, because currentBlock only grows during a scan;
        // reset returns the index to 0.
        for (int32_t i = std::max(partitionIndex, 0); i < count; ++i) {
            TDisk* partition = disk->getPartition(static_cast<uint32_t>(i));
            if (findPartitionAtBlock(partition)) {
                // Still inside the partition whose mount failed: without this return, each burst
                // in it would try every file system again.
                if (partition == mountedDisk || mountFailed) return;
                target = partition;
                partitionIndex = i;
                break;
            }
            // A partition that does not match has been left or is not reached yet, so the failure
            // no longer applies and the next match may be tried.
            mountFailed = false;
        }
    } else if (!volume && !mountFailed) {
        target = disk;
        partitionFirstBlock = 0;
    }
    if (!target) return;

    LogFmt(TLogLevel::Info, "Trying to mount disk \"%s\" (partition nr. %d) at physical block %d", target->getName(),
           partitionIndex, currentBlock);
    TRecoveryMounter mounter(nullptr);
    TFileSystemType fsType = TFileSystemType::None;
    bool mounted = false;
    try {
        mounted = mounter.automount(target, false, fsType, volume);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "Mount exception on %s: %s", target->getName(), std::string(e.what()));
        volume.reset();
    }
    if (mounted && volume) {
        mountFailed = false;
        mountedDisk = target;
        volumeChanged = true;
        const int64_t blockSize = std::max<int64_t>(target->getBlockSize(), 1);
        // At least one disk block per allocation block, so every division
        // below is defined.
        blocksPerAllocationBlock =
            static_cast<int32_t>(std::max<int64_t>(1, volume->getAllocationBlockSize() / blockSize));
        // The volume's offset is in bytes. With a partition at block 2048 and an offset of 65536,
        // 512-byte blocks give 2048 + 128 = 2176.
        allocationBase = partitionFirstBlock + volume->firstAllocBlockOfs / blockSize;
        TRangeCollection structures;
        volume->mapFSStructuresToCollection(structures);
        fsStructures.Clear();
        for (int64_t i = 0; i < structures.Count(); ++i) {
            const TRange& range = structures.Get(i);
            // The volume counts its structures from its own first block, while the scan looks them
            // up by block of the scanned disk.
            fsStructures.Add(nullptr, partitionFirstBlock + range.first, partitionFirstBlock + range.last);
            report(dbsFileSystemArea, partitionFirstBlock + range.first, range.last - range.first + 1);
        }
        LogFmt(TLogLevel::Info, "Mount success: disk blocks per allocation block=%d; BlockCount=%d",
               blocksPerAllocationBlock, target->getBlockCount());
    } else {
        volume.reset();
        mountedDisk = nullptr;
        // partitionIndex keeps pointing at this partition, so the next search meets it first and
        // sees the failure.
        mountFailed = true;
        volumeChanged = false;
        partitionFirstBlock = 0;
        blocksPerAllocationBlock = 1;
        LogFmt(TLogLevel::Error, "Mount error on %s", target->getName());
    }
}

}  // namespace vestrel
