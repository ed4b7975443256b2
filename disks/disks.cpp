// SPDX-License-Identifier: GPL-3.0-or-later
// TDisk: the common read path of every disk kind (range checks, known bad
// blocks, raw optical sectors, block-by-block retry, zero filling and the
// record of what was given up), its properties and its partition list; the
// watch of the unreadable bytes a reader received; the names of disk types,
// partition kinds and disk classes. The partition window is in
// disks/partitiondisk.cpp, the read cache in disks/cacheddisk.cpp.
#include "disks/disks.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>

#include "core/containers.h"
#include "core/format.h"
#include "core/ranges.h"
#include "core/threadowned.h"
#include "disks/badblocks.h"
#include "disks/disksinternal.h"
#include "disks/imagedisk.h"
#include "disks/partitions.h"
#include "disks/raiddisk.h"
#include "disks/raidsim.h"
#include "disks/simulateddisks.h"
#include "disks/splitread.h"

namespace vestrel {

// The innermost living watch of this thread, or nil. Being per thread, it takes no notes from
// reads that other threads make at the same time.
thread_local TUnreadableBytesWatch* disksinternal::activeWatch = nullptr;
using disksinternal::activeWatch;
using disksinternal::InsideRange;

// The numeric type is the index, so the order of the names must follow the values: type 3 gives
// "Fixed". A number past the end falls back to entry 0, "Unknown".
const std::array<const char*, 4> DiskTypeNames = {"Unknown", "Removable", "CD_DVD", "Fixed"};
const std::array<const char*, 14> PartitionKindNames = {
    "Unknown", "Other",        "Linux_Data",   "Linux_Swap",     "Linux_RAID",     "Linux_LVM",    "FAT",
    "NTFS/HPFS/exFAT", "Apple_HFS", "Apple_RAID", "Win_Reserved", "Win_Basic_Data", "Win_LVM_Meta", "Win_LVM_Data"};

const char* DiskTypeName(uint32_t diskType) noexcept
{
    return diskType < DiskTypeNames.size() ? DiskTypeNames[diskType] : DiskTypeNames[0];
}

const char* PartitionKindName(uint32_t kind) noexcept
{
    return kind < PartitionKindNames.size() ? PartitionKindNames[kind] : PartitionKindNames[0];
}

bool SimulateReadErrors = false;
bool SimulateCorruptDisk = false;

namespace {

// Shared by both simulations, as a run of the program simulates one damage.
std::atomic<uint64_t> simulationCounter{0};

// Following a wrapping chain ends even if a chain were ever built as a loop.
constexpr int MaxWrapDepth = 64;

// Block sizes up to this are read through a block on the stack by the byte read.
constexpr uint32_t StackBlockSize = 4096;

// Keys are counted up rather than taken from the disk's address, so a new disk that lands at the
// address of a freed one does not find the old one's runs in a thread's map.
std::atomic<uint64_t> nextReaderKey{1};

// The runs that each disk's last block read on this thread gave up, by the
// disk's reader key. Per thread, because two threads reading one disk must
// each learn of their own read's zeros; only disks whose last read here gave
// something up have an entry, so the map stays small. A thread that never
// gave up a block has none.
using TGivenUpRunsByDisk = std::unordered_map<uint64_t, std::vector<TBlockRun>>;
// The holder is made on first use and deliberately not destroyed at exit, so the destructor of a
// disk that is freed very late can still call clearLastGivenUpRuns.
TThreadOwned<TGivenUpRunsByDisk>& ThreadGivenUpRuns()
{
    static auto* const runs = new TThreadOwned<TGivenUpRunsByDisk>;
    return *runs;
}

std::string UpperCase(std::string text)
{
    // toupper is defined for unsigned char values and EOF only; a negative char, as in a UTF-8
    // argument, has to be converted first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

void ParseDiskSimulationSwitches(int argc, const char* const* argv)
{
    // Starts after the program name. An argument must match as a whole, in any letter case, and a
    // switch can only turn a simulation on; both may be active together.
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        const std::string argument = UpperCase(argv[i]);
        if (argument == "-SIMREADERRORS") SimulateReadErrors = true;
        if (argument == "-SIMCORRUPTDISK") SimulateCorruptDisk = true;
    }
}

// ---- TUnreadableBytesWatch ---------------------------------------------------

TUnreadableBytesWatch::TUnreadableBytesWatch(const void* buffer, size_t size)
    : begin_(static_cast<const uint8_t*>(buffer)), size_(buffer ? size : 0), previous_(activeWatch)
{
    // Watches nest like a stack: each remembers the one it displaces and its destructor puts that
    // one back. They must therefore be destroyed in reverse order on the thread that made them.
    // While an inner watch lives, zeros are noted in it and not in the outer one.
    activeWatch = this;
}

TUnreadableBytesWatch::~TUnreadableBytesWatch()
{
    activeWatch = previous_;
}

void TUnreadableBytesWatch::noteZeros(const void* at, size_t count)
{
    TUnreadableBytesWatch* const watch = activeWatch;
    if (!watch || count == 0 || watch->size_ == 0) return;
    // Compared as addresses: zeros put into any other buffer (a file
    // system's own table, a block on the stack) are not the watched data.
    const auto address = reinterpret_cast<uintptr_t>(at);
    const auto begin = reinterpret_cast<uintptr_t>(watch->begin_);
    if (address >= begin + watch->size_ || address + count <= begin) return;
    // The noted range is cut to the watched buffer and kept as offsets from its start, end
    // excluded. Zeros that begin 100 bytes before a buffer and run for 300 bytes become the run 0
    // to 200.
    size_t from = address > begin ? address - begin : 0;
    size_t to = std::min<size_t>(address + count - begin, watch->size_);
    // Keeps the runs sorted, disjoint and not touching, which blocksWithin relies on. With 0-512
    // and 1024-1536 noted, a new run 512-1024 first joins its predecessor, giving 0-1024, then the
    // loop takes in the run starting at 1024, and one entry 0-1536 is left.
    auto next = watch->zeros_.upper_bound(from);
    if (next != watch->zeros_.begin() && std::prev(next)->second >= from) {
        --next;
        from = next->first;
        to = std::max(to, next->second);
        next = watch->zeros_.erase(next);
    }
    while (next != watch->zeros_.end() && next->first <= to) {
        to = std::max(to, next->second);
        next = watch->zeros_.erase(next);
    }
    watch->zeros_.emplace(from, to);
}

int64_t TUnreadableBytesWatch::blocksWithin(size_t bytes, uint32_t blockSize) const
{
    if (blockSize == 0) return 0;
    bytes = std::min(bytes, size_);
    int64_t blocks = 0;
    // Two runs of zeros in one block count it once.
    int64_t lastCounted = -1;
    // The runs come in ascending order, so remembering the last counted block is enough. With
    // 512-byte blocks, runs 0-100 and 200-300 both lie in block 0: the first counts it, the second
    // then starts at block 1 but ends at block 0 and adds nothing. A run 500-600 alone counts
    // blocks 0 and 1.
    for (const auto& [from, runEnd] : zeros_) {
        if (from >= bytes) break;
        const size_t to = std::min(runEnd, bytes);
        const auto first = std::max<int64_t>(static_cast<int64_t>(from / blockSize), lastCounted + 1);
        const auto last = static_cast<int64_t>((to - 1) / blockSize);
        if (last >= first) blocks += last - first + 1;
        lastCounted = std::max(lastCounted, last);
    }
    return blocks;
}

// ---- TDisk ------------------------------------------------------------------

TDisk::TDisk()
    : badBlocks(std::make_unique<TBadBlockMan>(this)), partitionTableRanges(std::make_unique<TRangeCollection>()),
      readerKey(nextReaderKey.fetch_add(1))
{
    setBlockSize(512);
    partitions.reserve(16);
}

TDisk::~TDisk()
{
    destroying = true;
    // The own list only: clearPartitionList would go to a wrapped disk.
    partitions.clear();
    // Removes the entry of the destroying thread only. Entries of other threads may remain, but
    // their key is not given to another disk.
    clearLastGivenUpRuns();
}

int64_t TDisk::getSize()
{
    return static_cast<int64_t>(getBlockSize()) * getBlockCount();
}

int64_t TDisk::getErrorCounter()
{
    return filteredDisk ? filteredDisk->getErrorCounter() : errorCounter.load();
}

int TDisk::getLastOpenError()
{
    return filteredDisk ? filteredDisk->getLastOpenError() : 0;
}

std::string TDisk::getID()
{
    if (filteredDisk) return filteredDisk->getID();
    // The ID is composed from current properties, so a changed name, path, block count or block
    // size gives the disk another ID. Lists that compare IDs see it as a different disk from then
    // on.
    return Format("Disk_%s_%s_%d_%d_%d", getDevicePath(), getName(), getBlockCount(), getBlockSize(),
                  physicalBlockSize);
}

uint32_t TDisk::getBlockSize()
{
    return filteredDisk ? filteredDisk->getBlockSize() : BlockSize;
}

uint32_t TDisk::getBlockSizeShift()
{
    return filteredDisk ? filteredDisk->getBlockSizeShift() : static_cast<uint32_t>(BlockSizeShift);
}

uint32_t TDisk::getBlockSizeMask()
{
    return filteredDisk ? filteredDisk->getBlockSizeMask() : BlockSizeMask;
}

int64_t TDisk::getBlockCount()
{
    return filteredDisk ? filteredDisk->getBlockCount() : BlockCount;
}

int64_t TDisk::getGivenUpBlockCount()
{
    return givenUpBlocks + (filteredDisk ? filteredDisk->getGivenUpBlockCount() : 0);
}

std::vector<TBlockRun> TDisk::getLastGivenUpRuns()
{
    // find() gives nil for a thread that has no map yet, so asking does not create one. The result
    // is a copy, and the next read on this disk may change the stored runs without affecting it.
    const TGivenUpRunsByDisk* all = ThreadGivenUpRuns().find();
    if (!all) return {};
    const auto own = all->find(readerKey);
    return own == all->end() ? std::vector<TBlockRun>() : own->second;
}

void TDisk::clearLastGivenUpRuns()
{
    TGivenUpRunsByDisk* all = ThreadGivenUpRuns().find();
    if (all && !all->empty()) all->erase(readerKey);
}

void TDisk::noteLastGivenUpZeros(const uint8_t* out, int64_t firstBlock, uint32_t count) const
{
    if (!activeWatch) return;
    const TGivenUpRunsByDisk* all = ThreadGivenUpRuns().find();
    if (!all) return;
    const auto own = all->find(readerKey);
    if (own == all->end()) return;
    const uint64_t blockSize = filteredDisk ? filteredDisk->getBlockSize() : BlockSize;
    // Only the part of each run inside the request is noted. For a run of 4 blocks from block 10
    // and a request of 8 blocks from block 12, that is blocks 12 and 13: with 512-byte blocks,
    // 1024 bytes from the start of the buffer.
    for (const TBlockRun& run : own->second) {
        const int64_t from = std::max(run.first, firstBlock);
        const int64_t to = std::min(run.first + run.count, firstBlock + int64_t{count});
        if (from < to)
            TUnreadableBytesWatch::noteZeros(out + uint64_t(from - firstBlock) * blockSize,
                                             uint64_t(to - from) * blockSize);
    }
}

void TDisk::recordGivenUp(int64_t first, int64_t blocks)
{
    givenUpBlocks += blocks;
    if (blocks <= 0) return;
    std::vector<TBlockRun>& runs = ThreadGivenUpRuns().get()[readerKey];
    // A run that starts right where the last one ended extends it: blocks 10-13 followed by 14-15
    // become one run of 6 from block 10. Only the last entry is compared.
    if (!runs.empty()) {
        TBlockRun& previous = runs.back();
        if (previous.first + previous.count == first) {
            previous.count += blocks;
            return;
        }
    }
    runs.push_back({first, blocks});
}

// True when nothing stands between a request and one device call: no wrapped disk, no sector
// translation, no known bad block, no simulation, and full trust. After a failed read the trust
// restarts at 0, so 100 blocks must be read without failure before this holds again.
bool TDisk::readsInOneCall(uint64_t count, int64_t firstBlock)
{
    const bool translated = physicalBlockSize != 0 &&
                            !(getBlockSize() == static_cast<uint32_t>(physicalBlockSize) && physicalBlockOfs == 0);
    return !filteredDisk && !translated && readTrust == 100 && badBlocks->getCount() == 0 && !SimulateReadErrors &&
           !SimulateCorruptDisk && InsideRange(firstBlock, count, getBlockCount());
}

bool TDisk::readBlocksScattered(std::span<const TBlockTarget>, int64_t)
{
    return false;
}

bool TDisk::readBlocksImplCaller(uint32_t count, void* buffer, int64_t firstBlock)
{
    // The implementation is called with a range inside the disk only, whichever read path the
    // request took.
    if (!InsideRange(firstBlock, count, getBlockCount())) return false;
    bool result = readBlocksImpl(count, buffer, firstBlock);

    if (SimulateCorruptDisk) {
        // A read from block 0 restarts the pattern and is itself left undamaged, so a new pass
        // over the disk starts the counter from the same value.
        if (firstBlock == 0) {
            Log(TLogLevel::Warning, "disk implementation will simulate a corrupt disk!");
            simulationCounter = 0;
        }
        if (result && count > 0 && firstBlock > 0 && physicalBlockSize > 0) {
            const uint64_t span = uint64_t{count} * static_cast<uint64_t>(physicalBlockSize);
            auto* bytes = static_cast<uint8_t*>(buffer);
            // Sets 101 bytes, each 33 further on and wrapped at the size of the read. Starting at
            // counter 0 in a 512-byte read these are offsets 0, 33, 66 and so on; step 16 would be
            // 528 and lands at 16. The counter runs on, so the next read continues the pattern.
            for (int i = 0; i <= 100; ++i) bytes[(simulationCounter++ * 33) % span] = 0xFF;
        }
    }
    if (SimulateReadErrors) {
        if (firstBlock == 0) {
            Log(TLogLevel::Warning, "disk implementation will simulate read errors!");
            simulationCounter = 0;
        }
        if (result && count > 0 && firstBlock > 0 && physicalBlockSize > 0 && simulationCounter % 2 == 0) {
            addErrors(1);
            result = false;
        }
    }
    return result;
}

bool TDisk::readTranslated(uint32_t count, uint8_t* target, int64_t firstBlock, bool& refused)
{
    // Stays true until the device is about to be called. The caller can thus tell a request that
    // could not be carried out from blocks that could not be read.
    refused = true;
    if (count > MaxTranslatedBlocks) {
        Log(TLogLevel::Error, "readBlocks - parameter mismatch!\\n");
        return false;
    }
    const uint32_t logical = getBlockSize();
    // The data must lie inside its sector: 2048 bytes at offset 16 end at 2064 and fit into 2352.
    // This also keeps the copy loop below within the sectors that were read.
    if (physicalBlockSize <= 0 || static_cast<uint64_t>(physicalBlockOfs) + logical > uint64_t(physicalBlockSize)) {
        LogFmt(TLogLevel::Error, "readBlocks - %d logical bytes do not fit at offset %d of a %d-byte sector",
               logical, physicalBlockOfs, physicalBlockSize);
        return false;
    }
    // The buffer is made on the first translated read and then reused. A failed allocation is
    // remembered, so later reads are refused at once instead of trying it again.
    if (!translationBuffer && !translationBufferFailed) {
        translationBuffer = TPageBuffer(TranslationBufferSize);
        translationBufferFailed = !translationBuffer;
    }
    if (!translationBuffer) return false;

    // With an offset one sector more than asked for is read, except where the disk ends. On a disk
    // of 100 blocks, 4 blocks from block 10 read 5 sectors, and 4 blocks from block 96 read 4. In
    // the second case the sum 101 reaches the block count, so the number is taken from the blocks
    // that are left.
    int64_t physicalCount = physicalBlockOfs == 0 ? count : int64_t{count} + 1;
    if (firstBlock + count + 1 >= getBlockCount()) physicalCount = getBlockCount() - firstBlock;
    if (static_cast<uint64_t>(physicalCount) * static_cast<uint64_t>(physicalBlockSize) > translationBuffer.size()) {
        LogFmt(TLogLevel::Error,
               "readBlocks - physicalBlockSize=%d * RangeCount=%d > FAlignedTranslationBufSize=%d. Use smaller "
               "block sizes.",
               physicalBlockSize, count, translationBuffer.size());
        return false;
    }
    refused = false;
    bool ok = false;
    try {
        ok = readBlocksImplCaller(static_cast<uint32_t>(physicalCount), translationBuffer.data(), firstBlock);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "Exception in readBlocksImplCaller blk size translation: %s", e.what());
        return false;
    }
    if (!ok) return false;
    // Packs the data parts together. With 2048 bytes at offset 16 of 2352-byte sectors, block 2 is
    // copied from byte 4720 of the buffer to byte 4096 of the target.
    for (uint32_t i = 0; i < count; ++i)
        std::memcpy(target + uint64_t{i} * logical,
                    translationBuffer.data() + physicalBlockOfs + uint64_t{i} * static_cast<uint64_t>(physicalBlockSize),
                    logical);
    return true;
}

bool TDisk::readChunk(uint32_t count, uint8_t* target, int64_t firstBlock)
{
    // Callers learn of refusals through readTranslated's flag; here a chunk
    // either arrived or failed.
    if (filteredDisk) {
        // The wrapped disk does its own retries and zero filling. Its runs are copied into this
        // disk's record, since a reader asks the disk it called, not the one below.
        try {
            const bool ok = filteredDisk->readBlocks(count, target, firstBlock);
            // The wrapped disk numbers its blocks as this one does.
            for (const TBlockRun& run : filteredDisk->getLastGivenUpRuns()) recordGivenUp(run.first, run.count);
            return ok;
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "Exception in filteredDisk.readBlocks: %s", e.what());
            return false;
        }
    }
    try {
        return readBlocksImplCaller(count, target, firstBlock);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "Exception in readBlocksImplCaller: %s", e.what());
        return false;
    }
}

bool TDisk::isRemoved() const
{
    return removed || (filteredDisk && filteredDisk->isRemoved());
}

void TDisk::noteRemoved(const std::string& why)
{
    // exchange returns the old value, so the message is logged for the first report only, even
    // when several threads notice the removal together.
    if (!removed.exchange(true)) LogFmt(TLogLevel::Error, "the disk was removed: %s", why);
}

// The chunks of a split read, as this disk's device calls.
class TDisk::TChunkReader final : public TSplitReadDevice {
public:
    explicit TChunkReader(TDisk& disk) : disk(disk) {}

    TChunkRead readChunk(int64_t first, int64_t count, uint8_t* target) override
    {
        bool ok = false;
        try {
            // A refusal was decided before the device was called and says nothing about the
            // blocks. It is therefore reported as Stopped, not as Failed, and the blocks are not
            // treated as unreadable.
            if (disk.readsTranslated()) {
                bool refused = false;
                ok = disk.readTranslated(static_cast<uint32_t>(count), target, first, refused);
                if (refused) return TChunkRead::Stopped;
            } else {
                ok = disk.readChunk(static_cast<uint32_t>(count), target, first);
            }
        } catch (const std::exception& e) {
            vestrel::LogFmt(TLogLevel::Error, "Exception in readBlocks: %s", e.what());
            ok = false;
        }
        if (ok) return TChunkRead::Read;
        // A disk that is gone is not unreadable: nothing of it is listed as
        // bad, and the rest of the request is not tried.
        return disk.isRemoved() ? TChunkRead::Stopped : TChunkRead::Failed;
    }

    void noteGivenUp(int64_t first, int64_t count) override { disk.recordGivenUp(first, count); }

private:
    TDisk& disk;
};

bool TDisk::readsTranslated()
{
    // False when sector and block are the same size and the data starts at offset 0, or when no
    // physical size is set. Sectors of 2352 bytes with blocks of 2048 need the translation.
    return !filteredDisk && physicalBlockSize != 0 &&
           !(static_cast<int64_t>(getBlockSize()) == physicalBlockSize && physicalBlockOfs == 0);
}

bool TDisk::readBlocks(uint32_t count, void* buffer, int64_t firstBlock)
{
    // Cleared before the checks, so that a refused request does not leave the runs of an earlier
    // read behind: read() looks at them right after each call.
    clearLastGivenUpRuns();
    if (!buffer || !InsideRange(firstBlock, count, getBlockCount())) return false;
    if (count == 0) return true;
    const std::lock_guard guard(readLock);
    // Lives until the function returns, so it covers the early return for a removed disk as well
    // as the split read. Being declared after the guard, it is destroyed while the lock is still
    // held.
    const TGivenUpZerosNote note(*this, static_cast<const uint8_t*>(buffer), firstBlock, count);
    if (isRemoved()) {
        // A caller that ignores the result finds zeros, not old memory, and the blocks are
        // recorded as given up like any others that were not read.
        std::memset(buffer, 0, uint64_t{count} * getBlockSize());
        recordGivenUp(firstBlock, count);
        return false;
    }
    TChunkReader device(*this);
    TSplitRead split(device, *badBlocks, {AutoAddBadBlocks, AutoSkipBadBlocks, FastBadBlockSkipping}, getBlockSize(),
                     badRunLog);
    // Right after a failure the disk may still be inside a bad area: the
    // request's first block is read alone.
    const TSplitReadResult read = split.read(firstBlock, count, static_cast<uint8_t*>(buffer), readTrust == 0);
    // Trust grows by the number of blocks read and stops at 100; one failed device read sets it
    // back to 0. From 0, a read of 64 blocks gives 64 and a second one gives 100, not 128.
    readTrust = read.failedReads == 0 ? static_cast<int32_t>(std::min<int64_t>(int64_t{readTrust} + count, 100)) : 0;
    // Mostly unreadable: the caller learns so, though every block that could
    // be read is in the buffer.
    return !read.stopped && read.failedBlocks * 2 < int64_t{count};
}

bool TDisk::readBlocksNoRetry(uint32_t count, void* buffer, int64_t firstBlock)
{
    // The wrapped disk takes the request, its lock and its checks; only the record of blocks given
    // up is repeated here for readers who ask this disk.
    if (filteredDisk) {
        clearLastGivenUpRuns();
        const bool ok = filteredDisk->readBlocksNoRetry(count, buffer, firstBlock);
        for (const TBlockRun& run : filteredDisk->getLastGivenUpRuns()) recordGivenUp(run.first, run.count);
        return ok;
    }
    clearLastGivenUpRuns();
    if (!buffer || !InsideRange(firstBlock, count, getBlockCount())) return false;
    if (count == 0) return true;
    const std::lock_guard guard(readLock);
    const TGivenUpZerosNote note(*this, static_cast<const uint8_t*>(buffer), firstBlock, count);
    if (isRemoved()) return false;
    TChunkReader device(*this);
    auto* const out = static_cast<uint8_t*>(buffer);
    const uint64_t blockSize = getBlockSize();
    const int64_t last = firstBlock + count - 1;
    // Each pass handles the stretch from cur to end, which clipRange may have shortened. Known bad
    // blocks are filled with zeros without a device call and do not make the result false. The
    // first stretch that fails ends the call, and the buffer behind it is left as it was.
    for (int64_t cur = firstBlock; cur <= last;) {
        int64_t end = last;
        uint8_t* const position = out + uint64_t(cur - firstBlock) * blockSize;
        if (AutoSkipBadBlocks && badBlocks->getCount() > 0 && !badBlocks->clipRange(cur, end, last)) {
            std::memset(position, 0, uint64_t(end - cur + 1) * blockSize);
            recordGivenUp(cur, end - cur + 1);
        } else if (device.readChunk(cur, end - cur + 1, position) != TChunkRead::Read) {
            return false;
        }
        cur = end + 1;
    }
    return true;
}

bool TDisk::readBlocksOnce(uint32_t count, void* buffer, int64_t firstBlock)
{
    return readBlocks(count, buffer, firstBlock);
}

bool TDisk::read(uint32_t count, void* buffer, int64_t byteOffset)
{
    if (!buffer) {
        Log(TLogLevel::Error, "read parameter mismatch");
        return false;
    }
    if (count > MaxByteTransfer || !InsideRange(byteOffset, count, getSize())) {
        LogFmt(TLogLevel::Error, "incorrect parameters (ofs=%d, size=%d)", byteOffset, count);
        return false;
    }
    const uint32_t blockSize = getBlockSize();
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t remaining = count;
    // Example with 512-byte blocks, 1500 bytes at offset 700: the start is block 1, byte 188. A
    // partial read takes 324 bytes, blocks 2 and 3 are read whole, and a last partial read takes
    // 152 bytes from block 4.
    int64_t block = byteOffset / blockSize;
    uint32_t inBlock = static_cast<uint32_t>(byteOffset % blockSize);

    // A partial block goes through a block of this call, so that readers in
    // several threads never share one; whole blocks are read straight into
    // the caller's buffer.
    std::array<uint8_t, StackBlockSize> stackBlock;
    std::vector<uint8_t> largeBlock;
    const auto readPartial = [&](uint32_t take) {
        uint8_t* partial = stackBlock.data();
        // The vector is needed for blocks that do not fit on the stack; for the usual sizes no
        // memory is allocated.
        if (blockSize > StackBlockSize) {
            largeBlock.resize(blockSize);
            partial = largeBlock.data();
        }
        const bool read = readBlocks(1, partial, block);
        // A block given up is zeros in the partial block as well.
        std::memcpy(out, partial + inBlock, take);
        // readBlocks filled the partial block, whose address lies outside any buffer the caller
        // watches. The zeros have to be noted again for the place they were copied to.
        if (!getLastGivenUpRuns().empty()) TUnreadableBytesWatch::noteZeros(out, take);
        out += take;
        remaining -= take;
        inBlock = 0;
        ++block;
        return read;
    };

    // Each part is read whatever the one before gave: a failed part holds
    // zeros where its blocks could not be read, and what could be read
    // stays, so no readable byte of the request is lost.
    bool read = true;
    // The second condition covers a request that starts on a block boundary but is shorter than a
    // block, such as 100 bytes at offset 0. It is finished here, and both steps below are skipped.
    if (remaining > 0 && (inBlock != 0 || remaining < blockSize))
        read = readPartial(std::min(remaining, blockSize - inBlock));
    const uint32_t whole = remaining / blockSize;
    if (whole > 0) {
        // The read stands before the && on purpose: written the other way round, it would be
        // skipped once an earlier part had failed.
        read = readBlocks(whole, out, block) && read;
        out += uint64_t{whole} * blockSize;
        remaining -= whole * blockSize;
        block += whole;
    }
    if (remaining > 0) read = readPartial(remaining) && read;
    return read;
}

bool TDisk::writeBlocks(uint32_t count, const void* buffer, int64_t firstBlock)
{
    if (filteredDisk) return filteredDisk->writeBlocks(count, buffer, firstBlock);
    if (!buffer || !InsideRange(firstBlock, count, getBlockCount())) return false;
    // Writing has no counterpart to readTranslated, so a disk whose sectors differ in size from
    // its blocks is refused before anything is opened or written.
    if (physicalBlockSize != 0 && static_cast<uint32_t>(physicalBlockSize) != BlockSize) {
        Log(TLogLevel::Error, "writeBlocks - feature not yet supported!");
        return false;
    }
    if (!openedForWriting) {
        // The write open replaces the caller's read open instead of adding
        // one, and a refused write open leaves the read opens in place.
        const bool wasOpen = FLockCount > 0;
        if (!open(true)) return false;
        // open(true) counts one more than before: a disk opened twice for reading stands at 3
        // afterwards. Taking one off restores 2, so the callers' own close calls still match.
        if (wasOpen) --FLockCount;
    }
    try {
        return writeBlocksImpl(count, buffer, firstBlock);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "Exception in writeBlocks: %s", e.what());
        return false;
    }
}

bool TDisk::write(uint32_t, const void*, int64_t)
{
    return false;
}

void TDisk::finishWriteOperation()
{
    if (filteredDisk)
        filteredDisk->finishWriteOperation();
    else
        finishWriteOperationImpl();
}

void TDisk::scanPartitionTable()
{
    if (filteredDisk) {
        filteredDisk->scanPartitionTable();
        return;
    }
    Log(TLogLevel::Info, "TDisk.scanPartitionTable - entered");
    TPartitionTableParser parser;
    parser.parsePartitionTable(this);
    partitionTableRanges->Assign(parser.getTableRanges());
    for (auto& partition : parser.takePartitions()) {
        // The partitions take over the lost mark of their disk. It is set before the move below,
        // which leaves partition empty. One that addPartition refuses as a duplicate stays in disk
        // and is freed at the end of the pass.
        partition->setLost(lost);
        std::unique_ptr<TDisk> disk(std::move(partition));
        addPartition(disk);
    }
    Log(TLogLevel::Info, "TDisk.scanPartitionTable - done");
}

void TDisk::dump()
{
    LogFmt(TLogLevel::Info, "dump: ID=%s", getID());
}

bool TDisk::PerformTestWrite()
{
    try {
        std::vector<uint8_t> block(getBlockSize());
        if (!open(true)) {
            LogFmt(TLogLevel::Error,
                   "Error opening disk \"%s (%s)\". Check that you have administrator privileges for writing to "
                   "destination disk.",
                   getName(), SizeToText(static_cast<uint64_t>(std::max<int64_t>(getSize(), 0))));
            return false;
        }
        // The test's own open ends with it: a device left open for writing
        // would stay locked against mounts and other writers.
        struct TClose {
            // Declared after the successful open, so close() runs on each return below and also
            // when an exception leaves the block, but not when the open was refused.
            TDisk& disk;
            ~TClose() { disk.close(); }
        } closing{*this};
        // The last block is read and the same bytes are written back, so the content is meant to
        // stay the same.
        const int64_t lastBlock = getBlockCount() - 1;
        LogFmt(TLogLevel::Info, "Performing test read an re-write operation on disk \"%s\" at block %d", getName(),
               lastBlock);
        // A block answered with zeros must not be written back over data
        // that the device may still hold.
        const int64_t givenUpBefore = getGivenUpBlockCount();
        // The count is compared as well because a known bad block can be answered with zeros. The
        // result alone is not relied on to show that the data came from the device.
        if (!readBlocks(1, block.data(), lastBlock) || getGivenUpBlockCount() != givenUpBefore) {
            LogFmt(TLogLevel::Error, "Reading block %d failed", lastBlock);
            return false;
        }
        if (!writeBlocks(1, block.data(), lastBlock)) {
            LogFmt(TLogLevel::Error, "Writing block %d failed", lastBlock);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "Exception in TDisk.PerformTestWrite: %s", e.what());
        return false;
    }
}

bool TDisk::open(bool writable)
{
    if (filteredDisk) return filteredDisk->open(writable);
    LogFmt(TLogLevel::Info, "TDisk.open (%s) - FLockCount %d", name, FLockCount);
    // An open for writing also serves readers, so only a write request on a disk opened for
    // reading goes on to reopen the device.
    if (FLockCount > 0 && (openedForWriting == writable || openedForWriting)) {
        ++FLockCount;
        return true;
    }
    // Saved before the loop, as close() counts down to 0 and resets the write flag. Example: two
    // read opens and a write request close the device, reopen it for writing and set the count to
    // 3. If that is refused, the read open is restored with a count of 2 and the result is false.
    const uint32_t oldCount = FLockCount;
    const bool oldWritable = openedForWriting;
    while (FLockCount > 0) close();
    auto tryOpen = [this](bool forWriting) {
        // An exception is turned into false, so that a device that throws still reaches the
        // attempt to restore the earlier open below.
        try {
            return openImpl(forWriting);
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "Exception in TDisk.open: %s", e.what());
            return false;
        }
    };
    if (tryOpen(writable)) {
        FLockCount = oldCount + 1;
        openedForWriting = writable;
        return true;
    }
    // A refused upgrade must not take the disk away from those who had it
    // open already.
    if (oldCount > 0 && tryOpen(oldWritable)) {
        FLockCount = oldCount;
        openedForWriting = oldWritable;
    }
    return false;
}

void TDisk::close()
{
    if (filteredDisk) {
        filteredDisk->close();
        return;
    }
    LogFmt(TLogLevel::Info, "TDisk.close (%s) - FLockCount %d", name, FLockCount);
    // A close without a matching open is ignored; without this test the count would drop below
    // zero.
    if (FLockCount == 0) return;
    --FLockCount;
    if (FLockCount == 0) {
        closeImpl();
        FLockCount = 0;
        openedForWriting = false;
    }
}

std::string TDisk::getName()
{
    return filteredDisk ? filteredDisk->getName() : name;
}

void TDisk::setName(const std::string& text)
{
    if (filteredDisk)
        filteredDisk->setName(text);
    else
        name = text;
}

std::string TDisk::getDevicePath()
{
    return filteredDisk ? filteredDisk->getDevicePath() : devicePath;
}

void TDisk::setDevicePath(const std::string& path)
{
    if (filteredDisk)
        filteredDisk->setDevicePath(path);
    else
        devicePath = path;
}

std::string TDisk::getMountPoint()
{
    return filteredDisk ? filteredDisk->getMountPoint() : mountPoint;
}

void TDisk::setMountPoint(const std::string& path)
{
    if (filteredDisk)
        filteredDisk->setMountPoint(path);
    else
        mountPoint = path;
}

uint32_t TDisk::getDiskType()
{
    return filteredDisk ? filteredDisk->getDiskType() : diskType;
}

void TDisk::setDiskType(uint32_t type)
{
    if (filteredDisk)
        filteredDisk->setDiskType(type);
    else
        diskType = type;
}

bool TDisk::isLost()
{
    return filteredDisk ? filteredDisk->isLost() : lost;
}

void TDisk::setLost(bool value)
{
    if (filteredDisk)
        filteredDisk->setLost(value);
    else
        lost = value;
}

bool TDisk::isWholePhysicalDisk()
{
    return filteredDisk ? filteredDisk->isWholePhysicalDisk() : wholePhysicalDisk;
}

void TDisk::setWholePhysicalDisk(bool whole)
{
    if (filteredDisk)
        filteredDisk->setWholePhysicalDisk(whole);
    else
        wholePhysicalDisk = whole;
}

void TDisk::setBlockSize(uint32_t size)
{
    if (size == 0) {
        Log(TLogLevel::Error, "setBlockSize - a block size of 0 is refused");
        return;
    }
    BlockSize = size;
    // For 512 the shift is 9 and the mask 511. Size, shift and mask are set together, so code that
    // uses one of them agrees with the others.
    BlockSizeShift = static_cast<int32_t>(std::lround(std::log2(static_cast<double>(size))));
    BlockSizeMask = size - 1;
}

void TDisk::setPhysicalBlockSize(uint32_t size)
{
    physicalBlockSize = static_cast<int32_t>(size);
    physicalBlockOfs = 0;
    uint32_t logical = size;
    // Such a sector carries 2048 bytes of data that start at offset 16. The size and offset that
    // differ from the blocks make readsTranslated() true; for any other size both are equal, and
    // blocks are read directly.
    if (size == 2352) {
        physicalBlockOfs = 16;
        logical = 2048;
    }
    setBlockSize(logical);
}

void TDisk::setBlockCount(int64_t count)
{
    if (filteredDisk)
        filteredDisk->setBlockCount(count);
    else
        BlockCount = count;
}

int64_t TDisk::getFileSystemOffset()
{
    return filteredDisk ? filteredDisk->getFileSystemOffset() : fileSystemOffset;
}

void TDisk::setFileSystemOffset(int64_t offset)
{
    if (filteredDisk)
        filteredDisk->setFileSystemOffset(offset);
    else
        fileSystemOffset = offset;
}

void TDisk::addErrors(int64_t n)
{
    if (filteredDisk)
        filteredDisk->addErrors(n);
    else
        errorCounter += n;
}

TDisk* TDisk::getUnfilteredDisk()
{
    TDisk* disk = this;
    // The bound ends the walk on a chain that loops; in that case the disk reached after 64 steps
    // is returned.
    for (int depth = 0; disk->filteredDisk && depth < MaxWrapDepth; ++depth) disk = disk->filteredDisk;
    return disk;
}

uint32_t TDisk::getPartitionCount()
{
    return filteredDisk ? filteredDisk->getPartitionCount() : static_cast<uint32_t>(partitions.size());
}

TDisk* TDisk::getPartition(uint32_t index)
{
    if (filteredDisk) return filteredDisk->getPartition(index);
    if (index >= partitions.size()) throw EBadIndex("Bad index passed to vector get!");
    return partitions[index].get();
}

TDisk* TDisk::findPartitionByID(const std::string& id)
{
    if (filteredDisk) return filteredDisk->findPartitionByID(id);
    // Compares the direct partitions only; what lies below them is not searched.
    for (const auto& partition : partitions)
        if (partition->getID() == id) return partition.get();
    return nullptr;
}

bool TDisk::addPartition(std::unique_ptr<TDisk>& partition)
{
    if (filteredDisk) return filteredDisk->addPartition(partition);
    if (!partition) return false;
    partition->setWholePhysicalDisk(false);
    const std::string id = partition->getID();
    LogFmt(TLogLevel::Info, "addPartition ID=%s", id);
    // A duplicate is refused before the parent is set and before the move, so the caller still
    // owns the partition. Its whole-disk flag has been cleared by then in either case.
    if (findPartitionByID(id)) {
        LogFmt(TLogLevel::Warning, "addPartition - partition already in list ID=%s", id);
        return false;
    }
    // A partition window reads through its parent, so it is tied to the disk that takes it over.
    // With a wrapped disk the call was passed on above, and the parent is the wrapped disk.
    if (auto* window = dynamic_cast<TPartition*>(partition.get())) window->parentDisk = this;
    partitions.push_back(std::move(partition));
    return true;
}

void TDisk::adoptLostPartitions(TDisk& previous)
{
    if (filteredDisk) {
        filteredDisk->adoptLostPartitions(previous);
        return;
    }
    if (&previous == this) return;
    for (auto& child : previous.partitions) {
        if (!child) continue;
        auto* window = dynamic_cast<TPartition*>(child.get());
        if (!child->isLost()) {
            // A partition that is not lost exists again on the new disk if the scan found it. It
            // is not moved itself; the lost partitions below it go to its successor of the same
            // ID.
            if (TDisk* again = findPartitionByID(child->getID())) again->adoptLostPartitions(*child);
            continue;
        }
        // Only a closed window of previous itself can read through this disk
        // instead; an open one holds an open of previous.
        if (!window || window->parentDisk != &previous || window->FLockCount > 0) continue;
        const std::string id = child->getID();
        if (findPartitionByID(id)) continue;
        LogFmt(TLogLevel::Info, "adoptLostPartitions: %s kept below %s", child->getName(), getName());
        window->parentDisk = this;
        // Moving leaves a null entry in the list being walked. These entries are removed after the
        // loop, since erasing here would invalidate the iteration.
        partitions.push_back(std::move(child));
    }
    std::erase(previous.partitions, nullptr);
}

void TDisk::dropLostPartitions()
{
    if (filteredDisk) {
        filteredDisk->dropLostPartitions();
        return;
    }
    // Lost partitions go first, together with everything below them, so the second loop only
    // visits those that stay.
    std::erase_if(partitions, [](const std::unique_ptr<TDisk>& child) { return child && child->isLost(); });
    for (auto& child : partitions)
        if (child) child->dropLostPartitions();
}

void TDisk::clearPartitionList()
{
    if (filteredDisk) {
        filteredDisk->clearPartitionList();
        return;
    }
    Log(TLogLevel::Info, "TDisk.clearPartitionList");
    partitions.clear();
}

void TDisk::sortPartitionList()
{
    if (filteredDisk) {
        filteredDisk->sortPartitionList();
        return;
    }
    Log(TLogLevel::Info, "TDisk.sortPartitionList");
    // Partitions by their first block; other entries (volumes) after them in
    // their own order, so that the ordering stays a strict weak one.
    std::stable_sort(partitions.begin(), partitions.end(),
                     [](const std::unique_ptr<TDisk>& a, const std::unique_ptr<TDisk>& b) {
                         auto* pa = dynamic_cast<TPartition*>(a.get());
                         auto* pb = dynamic_cast<TPartition*>(b.get());
                         // Two windows compare by first block. A window comes before any other
                         // entry, and two other entries are equal, which lets the stable sort
                         // leave them in their order.
                         if (pa && pb) return pa->getFirstBlock() < pb->getFirstBlock();
                         return pa != nullptr && pb == nullptr;
                     });
}

// ---- Class names ------------------------------------------------------------

int64_t ByteOffsetOnDevice(TDisk& disk, int64_t offset)
{
    // Partitions nest a few deep at most; the bound ends a chain that loops.
    constexpr int MaxLevels = 64;
    TDisk* level = &disk;
    for (int depth = 0; level && depth < MaxLevels; ++depth) {
        // Each partition on the way down adds its start, counted in blocks of its parent. Offset
        // 1000 in a partition at block 63 of a disk with 512-byte blocks is 63 * 512 + 1000 =
        // 33256. Wrapping disks add nothing, as they number blocks like the disk below; a disk
        // that is neither ends the walk.
        if (auto* partition = dynamic_cast<TPartition*>(level)) {
            TDisk* parent = partition->getParentDisk();
            const int64_t blockSize = parent ? parent->getBlockSize() : partition->getBlockSize();
            offset += partition->getFirstBlock() * blockSize;
            level = parent;
        } else {
            level = level->getFilteredDisk();
        }
    }
    return offset;
}

std::string GetDiskClassName(TDisk* disk)
{
    if (!disk) return "Unknown type";
    // The tests are not exclusive: each match overwrites the one before, so the last matching line
    // wins. A test for a derived class has to stand after the test for its base, or the base's
    // name would be returned.
    std::string result = "TDisk";
    if (dynamic_cast<TCachedDisk*>(disk)) result = "TCachedDisk";
    if (dynamic_cast<TImageDisk*>(disk)) result = "TImageDisk";
    if (dynamic_cast<TFileSystemSimDisk*>(disk)) result = "TFileSystemSimDisk";
    if (dynamic_cast<TSparseDisk*>(disk)) result = "TSparseDisk";
    if (dynamic_cast<TRAIDDisk*>(disk)) result = "TRaidDisk";
    if (dynamic_cast<TRAIDSimulatorDisk*>(disk)) result = "TRAIDSimulatorDisk";
    return result;
}

}  // namespace vestrel
