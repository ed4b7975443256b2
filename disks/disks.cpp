#include "disks/disks.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>

#include "core/containers.h"
#include "core/datablock.h"
#include "core/format.h"
#include "core/programenvironment.h"
#include "core/ranges.h"
#include "disks/badblocks.h"
#include "disks/imagedisk.h"
#include "disks/linereadahead.h"
#include "disks/partitions.h"
#include "disks/raiddisk.h"
#include "disks/raidsim.h"
#include "disks/simulateddisks.h"

namespace vestrel {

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

std::atomic<uint64_t> nextReaderKey{1};

// The runs that each disk's last block read on this thread gave up, by the
// disk's reader key. Per thread, because two threads reading one disk must
// each learn of their own read's zeros; only disks whose last read here gave
// something up have an entry, so the map stays small.
std::unordered_map<uint64_t, std::vector<TBlockRun>>& ThreadGivenUpRuns()
{
    thread_local std::unordered_map<uint64_t, std::vector<TBlockRun>> runs;
    return runs;
}

// The watch of the save or reader running on this thread, if any.
thread_local TUnreadableBytesWatch* activeWatch = nullptr;

std::string UpperCase(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A request of count items from first inside [0, total).
bool InsideRange(int64_t first, uint64_t count, int64_t total)
{
    return first >= 0 && first <= total && count <= static_cast<uint64_t>(total - first);
}

}  // namespace

void ParseDiskSimulationSwitches(int argc, const char* const* argv)
{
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
    size_t from = address > begin ? address - begin : 0;
    size_t to = std::min<size_t>(address + count - begin, watch->size_);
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
    const auto& all = ThreadGivenUpRuns();
    const auto own = all.find(readerKey);
    return own == all.end() ? std::vector<TBlockRun>() : own->second;
}

void TDisk::clearLastGivenUpRuns()
{
    auto& all = ThreadGivenUpRuns();
    if (!all.empty()) all.erase(readerKey);
}

void TDisk::noteLastGivenUpZeros(const uint8_t* out, int64_t firstBlock, uint32_t count) const
{
    if (!activeWatch) return;
    const auto& all = ThreadGivenUpRuns();
    const auto own = all.find(readerKey);
    if (own == all.end()) return;
    const uint64_t blockSize = filteredDisk ? filteredDisk->getBlockSize() : BlockSize;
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
    std::vector<TBlockRun>& runs = ThreadGivenUpRuns()[readerKey];
    if (!runs.empty()) {
        TBlockRun& previous = runs.back();
        if (previous.first + previous.count == first) {
            previous.count += blocks;
            return;
        }
    }
    runs.push_back({first, blocks});
}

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
    if (!InsideRange(firstBlock, count, getBlockCount())) return false;
    bool result = readBlocksImpl(count, buffer, firstBlock);

    if (SimulateCorruptDisk) {
        if (firstBlock == 0) {
            Log(TLogLevel::Warning, "disk implementation will simulate a corrupt disk!");
            simulationCounter = 0;
        }
        if (result && count > 0 && firstBlock > 0 && physicalBlockSize > 0) {
            const uint64_t span = uint64_t{count} * static_cast<uint64_t>(physicalBlockSize);
            auto* bytes = static_cast<uint8_t*>(buffer);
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
    refused = true;
    if (count > MaxTranslatedBlocks) {
        Log(TLogLevel::Error, "readBlocks - parameter mismatch!\\n");
        return false;
    }
    const uint32_t logical = getBlockSize();
    if (physicalBlockSize <= 0 || static_cast<uint64_t>(physicalBlockOfs) + logical > uint64_t(physicalBlockSize)) {
        LogFmt(TLogLevel::Error, "readBlocks - %d logical bytes do not fit at offset %d of a %d-byte sector",
               logical, physicalBlockOfs, physicalBlockSize);
        return false;
    }
    if (!translationBuffer && !translationBufferFailed) {
        translationBuffer = TPageBuffer(TranslationBufferSize);
        translationBufferFailed = !translationBuffer;
    }
    if (!translationBuffer) return false;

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
    if (!removed.exchange(true)) LogFmt(TLogLevel::Error, "the disk was removed: %s", why);
}

bool TDisk::readBlocks(uint32_t count, void* buffer, int64_t firstBlock)
{
    clearLastGivenUpRuns();
    if (!buffer || !InsideRange(firstBlock, count, getBlockCount())) return false;
    if (count == 0) return true;
    const std::lock_guard guard(readLock);
    const TGivenUpZerosNote note(*this, static_cast<const uint8_t*>(buffer), firstBlock, count);
    if (isRemoved()) {
        std::memset(buffer, 0, uint64_t{count} * getBlockSize());
        recordGivenUp(firstBlock, count);
        return false;
    }

    const uint64_t blockSize = getBlockSize();
    auto* const out = static_cast<uint8_t*>(buffer);
    const int64_t last = firstBlock + count - 1;
    const bool translated = !filteredDisk && physicalBlockSize != 0 &&
                            !(static_cast<int64_t>(blockSize) == physicalBlockSize && physicalBlockOfs == 0);
    int64_t cur = firstBlock;
    int64_t curEnd = last;
    uint32_t failures = 0;
    // Single blocks that failed, the retry of a failed chunk's blocks included.
    uint32_t failedBlocks = 0;
    int64_t step = 0;
    const uint32_t giveUpAfter = std::max(count / 2, MinFailedBlocksBeforeGivingUp);

    // Everything from cur to the end of the request becomes zeros.
    const auto giveUpRest = [&]() {
        const int64_t unread = last - cur + 1;
        std::memset(out + uint64_t(cur - firstBlock) * blockSize, 0, uint64_t(unread) * blockSize);
        recordGivenUp(cur, unread);
    };

    while (cur <= last) {
        uint8_t* const position = out + uint64_t(cur - firstBlock) * blockSize;
        bool ok = false;
        int64_t n = 0;
        try {
            if (AutoSkipBadBlocks && badBlocks->getCount() > 0 && !badBlocks->clipRange(cur, curEnd, last)) {
                n = curEnd - cur + 1;
                std::memset(position, 0, uint64_t(n) * blockSize);
                recordGivenUp(cur, n);
                ok = true;
            } else {
                if (readTrust == 0) curEnd = cur;
                n = curEnd - cur + 1;
                if (translated) {
                    bool refused = false;
                    ok = readTranslated(static_cast<uint32_t>(n), position, cur, refused);
                    if (refused) {
                        giveUpRest();
                        return false;
                    }
                } else {
                    ok = readChunk(static_cast<uint32_t>(n), position, cur);
                }
            }
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "Exception in readBlocks: %s", e.what());
            ok = false;
            if (n == 0) n = 1;
        }

        if (ok) {
            cur += n;
            curEnd = readTrust == 100 ? last : cur;
            continue;
        }

        // A disk that is gone is not unreadable: nothing of it is listed as
        // bad, and the rest of the request is not tried block by block.
        if (isRemoved()) {
            giveUpRest();
            return false;
        }
        ++failures;
        if (n > 1) {
            // A failed chunk gives nothing up: it is read again one block at
            // a time, so that no readable block is lost.
            readTrust = 0;
            step = 0;
        } else {
            readTrust = 0;
            ++failedBlocks;
            if (failedBlocks >= giveUpAfter) {
                // Mostly unreadable: what was read stays, the untried rest
                // is listed as bad and handed back as zeros.
                if (AutoAddBadBlocks) badBlocks->add(cur, last);
                LogFmt(TLogLevel::Error, ">=%d bad blks between blk %d and %d. Area marked as bad.", failedBlocks,
                       cur, last);
                giveUpRest();
                return false;
            }
            step = FastBadBlockSkipping ? std::max<int64_t>(2 * step, 1) : 1;
        }
        if (step > 0) {
            step = std::min(step, last - cur + 1);
            if (AutoAddBadBlocks) badBlocks->add(cur, cur + step - 1);
            std::memset(position, 0, uint64_t(step) * blockSize);
            recordGivenUp(cur, step);
            cur += step;
        }
        curEnd = cur;
    }
    if (failures == 0) readTrust = static_cast<int32_t>(std::min<int64_t>(int64_t{readTrust} + count, 100));
    // Mostly unreadable: the caller learns so, though every block that could
    // be read is in the buffer.
    return uint64_t{failedBlocks} * 2 < count;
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
    int64_t block = byteOffset / blockSize;
    uint32_t inBlock = static_cast<uint32_t>(byteOffset % blockSize);

    // A partial block goes through a block of this call, so that readers in
    // several threads never share one; whole blocks are read straight into
    // the caller's buffer.
    std::array<uint8_t, StackBlockSize> stackBlock;
    std::vector<uint8_t> largeBlock;
    const auto readPartial = [&](uint32_t take) {
        uint8_t* partial = stackBlock.data();
        if (blockSize > StackBlockSize) {
            largeBlock.resize(blockSize);
            partial = largeBlock.data();
        }
        const bool read = readBlocks(1, partial, block);
        // A block given up is zeros in the partial block as well.
        std::memcpy(out, partial + inBlock, take);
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
    if (remaining > 0 && (inBlock != 0 || remaining < blockSize))
        read = readPartial(std::min(remaining, blockSize - inBlock));
    const uint32_t whole = remaining / blockSize;
    if (whole > 0) {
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
    if (physicalBlockSize != 0 && static_cast<uint32_t>(physicalBlockSize) != BlockSize) {
        Log(TLogLevel::Error, "writeBlocks - feature not yet supported!");
        return false;
    }
    if (!openedForWriting) {
        // The write open replaces the caller's read open instead of adding
        // one, and a refused write open leaves the read opens in place.
        const bool wasOpen = FLockCount > 0;
        if (!open(true)) return false;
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
            TDisk& disk;
            ~TClose() { disk.close(); }
        } closing{*this};
        const int64_t lastBlock = getBlockCount() - 1;
        LogFmt(TLogLevel::Info, "Performing test read an re-write operation on disk \"%s\" at block %d", getName(),
               lastBlock);
        // A block answered with zeros must not be written back over data
        // that the device may still hold.
        const int64_t givenUpBefore = getGivenUpBlockCount();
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
    if (FLockCount > 0 && (openedForWriting == writable || openedForWriting)) {
        ++FLockCount;
        return true;
    }
    const uint32_t oldCount = FLockCount;
    const bool oldWritable = openedForWriting;
    while (FLockCount > 0) close();
    auto tryOpen = [this](bool forWriting) {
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
    BlockSizeShift = static_cast<int32_t>(std::lround(std::log2(static_cast<double>(size))));
    BlockSizeMask = size - 1;
}

void TDisk::setPhysicalBlockSize(uint32_t size)
{
    physicalBlockSize = static_cast<int32_t>(size);
    physicalBlockOfs = 0;
    uint32_t logical = size;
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
    if (findPartitionByID(id)) {
        LogFmt(TLogLevel::Warning, "addPartition - partition already in list ID=%s", id);
        return false;
    }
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
                         if (pa && pb) return pa->getFirstBlock() < pb->getFirstBlock();
                         return pa != nullptr && pb == nullptr;
                     });
}

// ---- TPartition -------------------------------------------------------------

TPartition::TPartition(const std::string& partitionName, TDisk* parent, int64_t first, int64_t last)
    : firstBlock(first), lastBlock(last), parentDisk(parent)
{
    LogFmt(TLogLevel::Debug, "Create firstBlock=%d, lastBlock=%d; parentDisk.name: %s", first, last,
           parent ? parent->getName() : std::string());
    if (parent) setBlockSize(parent->getBlockSize());
    ParentBaseBlock = first;
    name = partitionName;
}

TPartition::~TPartition()
{
    // An open partition holds exactly one open of its parent; a closed one
    // holds none and must not take away an open that someone else made.
    if (FLockCount > 0 && parentDisk && parentDisk != this && !parentDisk->destroying) parentDisk->close();
    FLockCount = 0;
}

int TPartition::getLastOpenError()
{
    return parentDisk && parentDisk != this ? parentDisk->getLastOpenError() : 0;
}

int64_t TPartition::getErrorCounter()
{
    return parentDisk && parentDisk != this ? parentDisk->getErrorCounter() : errorCounter.load();
}

std::string TPartition::getID()
{
    const std::string parentID = parentDisk && parentDisk != this ? parentDisk->getID() : std::string();
    return parentID + "_Partition_" + getName() + "_" + Format("%d_%d_%d", firstBlock, lastBlock, getBlockSize());
}

int64_t TPartition::getBlockCount()
{
    return std::max<int64_t>(lastBlock - firstBlock + 1, 0);
}

int64_t TPartition::getGivenUpBlockCount()
{
    return parentDisk && parentDisk != this ? parentDisk->getGivenUpBlockCount() : 0;
}

std::vector<TBlockRun> TPartition::getLastGivenUpRuns()
{
    std::vector<TBlockRun> runs;
    if (!parentDisk || parentDisk == this) return runs;
    // The parent's last read is this window's last read, shifted.
    for (const TBlockRun& run : parentDisk->getLastGivenUpRuns()) {
        const int64_t first = std::max(run.first, firstBlock);
        const int64_t end = std::min(run.first + run.count, lastBlock + 1);
        if (first < end) runs.push_back({first - firstBlock, end - first});
    }
    return runs;
}

bool TPartition::insideWindow(uint32_t count, int64_t block)
{
    return parentDisk && parentDisk != this && InsideRange(block, count, getBlockCount());
}

bool TPartition::isRemoved() const
{
    return TDisk::isRemoved() || (parentDisk && parentDisk->isRemoved());
}

bool TPartition::readBlocks(uint32_t count, void* buffer, int64_t block)
{
    if (!insideWindow(count, block)) return false;
    return parentDisk->readBlocks(count, buffer, firstBlock + block);
}

bool TPartition::readBlocksScattered(std::span<const TBlockTarget> targets, int64_t block)
{
    uint64_t count = 0;
    for (const TBlockTarget& part : targets) count += part.count;
    if (!parentDisk || parentDisk == this || !InsideRange(block, count, getBlockCount())) return false;
    return parentDisk->readBlocksScattered(targets, firstBlock + block);
}

bool TPartition::writeBlocks(uint32_t count, const void* buffer, int64_t block)
{
    if (!insideWindow(count, block)) return false;
    return parentDisk->writeBlocks(count, buffer, firstBlock + block);
}

void TPartition::finishWriteOperationImpl()
{
    if (parentDisk && parentDisk != this) parentDisk->finishWriteOperation();
}

bool TPartition::openImpl(bool writable)
{
    if (!parentDisk || parentDisk == this) return false;
    return parentDisk->open(writable);
}

void TPartition::closeImpl()
{
    if (parentDisk && parentDisk != this) parentDisk->close();
}

bool TPartition::readBlocksImpl(uint32_t count, void* buffer, int64_t block)
{
    return readBlocks(count, buffer, block);
}

bool TPartition::writeBlocksImpl(uint32_t count, const void* buffer, int64_t block)
{
    return writeBlocks(count, buffer, block);
}

// ---- TCachedDisk ------------------------------------------------------------

TCachedDisk::TCachedDisk(TDisk* disk, uint32_t cacheSize, uint32_t readAheadSize, uint32_t threads)
    : readAheadThreads(threads)
{
    if (!disk) RaiseException(EFatalError("TCachedDisk needs a disk to wrap"));
    filteredDisk = disk;
    lockedLine = -1;
    // The own fields keep the wrapped disk's geometry as it was now.
    BlockSize = disk->getBlockSize();
    BlockSizeShift = static_cast<int32_t>(disk->getBlockSizeShift());
    BlockSizeMask = disk->getBlockSizeMask();
    BlockCount = disk->getBlockCount();
    blocksPerRead = std::max<uint32_t>(readAheadSize / BlockSize, 1);
    const uint64_t lineBytes = uint64_t{BlockSize} * blocksPerRead;
    // Two lines at least: one may be locked by getOfsData while another is read.
    cacheLines = static_cast<uint32_t>(std::max<uint64_t>(cacheSize / lineBytes, 2));
    LogFmt(TLogLevel::Info, "created - cacheSize=%d, readAheadSize=%d => cacheLines=%d, blocksPerRead=%d", cacheSize,
           readAheadSize, cacheLines, blocksPerRead);
}

TCachedDisk::~TCachedDisk()
{
    Log(TLogLevel::Info, "freeing cache");
    readAhead.reset();
    lineMap.clear();
    lruLines.clear();
    spareBuffers.clear();
    Log(TLogLevel::Info, "Destroy done");
}

void TCachedDisk::invalidate()
{
    Log(TLogLevel::Info, "invalidate");
    const std::lock_guard guard(readLock);
    // The reader of the forward span keeps the bytes it was given: its first
    // line's buffer, and the ring under it, which is not asked for while
    // the span is held.
    if (auto held = lineMap.find(spanFirst); held != lineMap.end() && !held->second.inRing())
        droppedSpanBuffer = std::move(held->second.buffer);
    spanFirst = -1;
    spanLast = -1;
    forwardFirst = -1;
    forwardLast = -1;
    countedEnd = -1;
    // A line read ahead may hold what was there before a write.
    if (readAhead) {
        readAhead->dropUnstarted();
        while (readAhead->waiting() > 0) readAhead->takeFirst();
    }
    lineMap.clear();
    lruLines.clear();
    spareBuffers.clear();
    for (TRingRun& run : ringRuns) run = TRingRun{};
    failedAhead.clear();
    lastLineBuffer = nullptr;
    lastLine = nullptr;
    lockedLine = -1;
}

int64_t TCachedDisk::getGivenUpBlockCount()
{
    return servedGivenUpBlocks;
}

void TCachedDisk::noteServed(int64_t block, uint64_t count)
{
    if (!lastLine || lastLine->givenUp.empty()) return;
    const auto first = static_cast<size_t>(block % blocksPerRead);
    const size_t end = std::min<size_t>(first + count, lastLine->givenUp.size());
    for (size_t i = first; i < end; ++i)
        if (lastLine->givenUp[i]) ++servedGivenUpBlocks;
}

void TCachedDisk::noteServedZeros(const uint8_t* out, int64_t block, uint64_t inBlock, uint64_t bytes) const
{
    if (!activeWatch || !lastLine || lastLine->givenUp.empty()) return;
    // The bytes copied from the line lie from inBlock of block on.
    const uint64_t start = uint64_t(block % blocksPerRead) * BlockSize + inBlock;
    for (uint64_t at = start; at < start + bytes;) {
        const uint64_t blockEnd = (at / BlockSize + 1) * BlockSize;
        const uint64_t end = std::min(blockEnd, start + bytes);
        const auto index = static_cast<size_t>(at / BlockSize);
        if (index < lastLine->givenUp.size() && lastLine->givenUp[index])
            TUnreadableBytesWatch::noteZeros(out + (at - start), end - at);
        at = end;
    }
}

int64_t TCachedDisk::givenUpBlocksIn(int64_t firstBlock, int64_t count) const
{
    const std::lock_guard guard(readLock);
    int64_t found = 0;
    const int64_t end = std::min(firstBlock + std::max<int64_t>(count, 0), BlockCount);
    for (int64_t block = std::max<int64_t>(firstBlock, 0); block < end;) {
        const int64_t line = block / blocksPerRead;
        const int64_t lineEnd = std::min(end, (line + 1) * int64_t{blocksPerRead});
        if (auto hit = lineMap.find(line); hit != lineMap.end() && !hit->second.givenUp.empty())
            for (int64_t b = block; b < lineEnd; ++b)
                if (hit->second.givenUp[static_cast<size_t>(b % blocksPerRead)]) ++found;
        block = lineEnd;
    }
    return found;
}

TPageBuffer TCachedDisk::takeLineBuffer(int64_t line)
{
    TPageBuffer buffer;
    if (lruLines.size() < cacheLines) {
        if (!spareBuffers.empty()) {
            buffer = std::move(spareBuffers.back());
            spareBuffers.pop_back();
        } else {
            LogFmt(TLogLevel::Info, "cache not full - filling cache (cacheLine=%d, cacheMapSize=%d)", line,
                   lineMap.size());
            buffer = TPageBuffer(size_t{BlockSize} * blocksPerRead);
            if (!buffer) Log(TLogLevel::Error, "error: memory allocation error (getmempagealigned)!");
        }
        return buffer;
    }
    auto victim = std::find_if(lruLines.begin(), lruLines.end(),
                               [this](int64_t held) { return held != lockedLine && !underSpan(held); });
    if (victim == lruLines.end()) {
        // Both lines of a two-line cache are in use: one more for a while.
        buffer = TPageBuffer(size_t{BlockSize} * blocksPerRead);
        if (!buffer) Log(TLogLevel::Error, "error: memory allocation error (getmempagealigned)!");
        return buffer;
    }
    auto entry = lineMap.find(*victim);
    buffer = std::move(entry->second.buffer);
    if (*victim == lastLineNumber) {
        lastLineBuffer = nullptr;
        lastLine = nullptr;
    }
    lineMap.erase(entry);
    lruLines.erase(victim);
    return buffer;
}

void TCachedDisk::keepDamagedLines(const uint8_t* data, int64_t firstBlock, uint32_t count,
                                   const std::vector<TBlockRun>& givenUp)
{
    for (const TBlockRun& run : givenUp) {
        for (int64_t line = std::max(run.first, firstBlock) / blocksPerRead;
             line * blocksPerRead < std::min(run.first + run.count, firstBlock + int64_t{count}); ++line) {
            const int64_t first = line * blocksPerRead;
            // Only lines the read holds whole can be kept.
            if (lineMap.count(line) || first < firstBlock || first + lineBlockCount(line) > firstBlock + int64_t{count})
                continue;
            TPageBuffer buffer = takeLineBuffer(line);
            if (!buffer) return;
            std::memcpy(buffer.data(), data + uint64_t(first - firstBlock) * BlockSize,
                        uint64_t{lineBlockCount(line)} * BlockSize);
            std::vector<bool> flags(blocksPerRead, false);
            for (const TBlockRun& other : givenUp)
                for (int64_t b = std::max(other.first, first); b < std::min(other.first + other.count, first + blocksPerRead);
                     ++b)
                    flags[static_cast<size_t>(b - first)] = true;
            lruLines.push_back(line);
            Line kept;
            kept.data = buffer.data();
            kept.buffer = std::move(buffer);
            kept.lruPosition = std::prev(lruLines.end());
            kept.givenUp = std::move(flags);
            lineMap.emplace(line, std::move(kept));
        }
    }
}

const uint8_t* TCachedDisk::getCacheLine(int64_t block)
{
    if (block < 0 || block >= BlockCount) return nullptr;
    const int64_t line = block / blocksPerRead;
    const uint64_t offsetInLine = uint64_t(block % blocksPerRead) * BlockSize;
    if (lastLineBuffer && line == lastLineNumber) return lastLineBuffer + offsetInLine;

    if (auto hit = lineMap.find(line); hit != lineMap.end()) {
        if (!hit->second.inRing()) lruLines.splice(lruLines.end(), lruLines, hit->second.lruPosition);
        lastLineNumber = line;
        lastLineBuffer = hit->second.data;
        lastLine = &hit->second;
        return lastLineBuffer + offsetInLine;
    }

    if (!failedAhead.empty() && failedAhead.erase(line) != 0) return nullptr;
    // The line on its way from the read ahead is not read a second time.
    if (readAhead && readAhead->holds(line)) {
        const Line* stored = keepReadAheadLines(line);
        return stored ? stored->data + offsetInLine : nullptr;
    }

    TPageBuffer buffer = takeLineBuffer(line);
    if (!buffer) return nullptr;
    const uint32_t count = lineBlockCount(line);
    if (count < blocksPerRead) Log(TLogLevel::Warning, "limiting cache reading by disk size");
    const bool read = filteredDisk->readBlocks(count, buffer.data(), line * blocksPerRead);
    const Line* stored = storeLine(line, std::move(buffer), nullptr, read, filteredDisk->getLastGivenUpRuns());
    return stored ? stored->data + offsetInLine : nullptr;
}

uint32_t TCachedDisk::lineBlockCount(int64_t line) const
{
    const int64_t first = line * blocksPerRead;
    return static_cast<uint32_t>(std::clamp<int64_t>(BlockCount - first, 0, blocksPerRead));
}

const TCachedDisk::Line* TCachedDisk::storeLine(int64_t line, TPageBuffer buffer, uint8_t* data, bool read,
                                                const std::vector<TBlockRun>& givenUpRuns, uint64_t zeroChunks)
{
    const int64_t first = line * blocksPerRead;
    const int64_t count = lineBlockCount(line);
    if (!read) {
        // Mostly unreadable: the line is not kept, so its zeros are never
        // served as if they had been read.
        LogFmt(TLogLevel::Error, "cache line %d (blocks %d to %d) could not be read", line, first, first + count - 1);
        if (buffer)
            spareBuffers.push_back(std::move(buffer));
        else
            forgetAsked(data);
        return nullptr;
    }
    Line stored;
    stored.zeroChunks = zeroChunks;
    for (const TBlockRun& run : givenUpRuns) {
        const int64_t from = std::max(run.first, first);
        const int64_t to = std::min(run.first + run.count, first + count);
        if (from >= to) continue;
        stored.givenUp.resize(blocksPerRead, false);
        for (int64_t b = from; b < to; ++b) stored.givenUp[static_cast<size_t>(b - first)] = true;
    }
    if (buffer) {
        stored.data = buffer.data();
        stored.buffer = std::move(buffer);
        lruLines.push_back(line);
        stored.lruPosition = std::prev(lruLines.end());
    } else {
        stored.data = data;
        if (TRingRun* run = ringRunOf(data)) {
            if (run->asked > 0) --run->asked;
            ++run->held;
        }
    }
    auto kept = lineMap.emplace(line, std::move(stored)).first;
    lastLineNumber = line;
    lastLineBuffer = kept->second.data;
    lastLine = &kept->second;
    return lastLine;
}

void TCachedDisk::dropLine(std::unordered_map<int64_t, Line>::iterator held)
{
    if (held->second.inRing()) {
        if (TRingRun* run = ringRunOf(held->second.data); run && run->held > 0) --run->held;
    } else {
        lruLines.erase(held->second.lruPosition);
    }
    if (lastLine == &held->second) {
        lastLine = nullptr;
        lastLineBuffer = nullptr;
    }
    lineMap.erase(held);
}

const TCachedDisk::Line* TCachedDisk::keepReadAheadLines(int64_t upTo, bool waitForUpTo)
{
    const Line* wanted = nullptr;
    while (readAhead->waiting() > 0) {
        if (!waitForUpTo && !readAhead->firstIsRead()) break;
        TLineReadAhead::TReadLine done = readAhead->takeFirst();
        const bool last = done.number == upTo;
        if (lineMap.count(done.number) != 0) {
            // Read meanwhile by another way: the copy in the cache stands.
            forgetAsked(done.data);
        } else {
            const Line* stored =
                storeLine(done.number, TPageBuffer{}, done.data, done.read, done.givenUp, done.zeroChunks);
            if (last) wanted = stored;
            // Only the line waited for fails for its caller here.
            if (!stored && upTo >= 0 && !(last && waitForUpTo)) failedAhead.insert(done.number);
        }
        if (last) break;
    }
    return wanted;
}

void TCachedDisk::forgetAsked(const uint8_t* data)
{
    if (TRingRun* run = ringRunOf(data); run && run->asked > 0) --run->asked;
}

void TCachedDisk::settleReadAhead()
{
    if (!readAhead) return;
    for (const TLineReadAhead::TReadLine& dropped : readAhead->dropUnstarted()) forgetAsked(dropped.data);
    keepReadAheadLines(-1);
}

TCachedDisk::TRingRun* TCachedDisk::ringRunOf(const uint8_t* data)
{
    if (!ring || !data || data < ring.data() || data >= ring.data() + ring.size()) return nullptr;
    const size_t runBytes = size_t{runLines} * blocksPerRead * BlockSize;
    return &ringRuns[static_cast<size_t>(data - ring.data()) / runBytes];
}

uint8_t* TCachedDisk::ringRunData(const TRingRun& run) const
{
    const size_t runBytes = size_t{runLines} * blocksPerRead * BlockSize;
    return ring.data() + static_cast<size_t>(&run - ringRuns.data()) * runBytes;
}

bool TCachedDisk::startReadAhead()
{
    if (readAhead) return true;
    if (ringFailed) return false;
    if (!ring) {
        // As much memory as the cache, in runs of an eighth of it: the
        // thread reads a run or two in one call, and the ring is small
        // enough to stay in the processor's cache while the reader goes
        // through it (larger rings measured slower).
        runLines = std::max<uint32_t>(cacheLines / 8, 1);
        try {
            ring = TPageBuffer(size_t{RingRuns} * runLines * blocksPerRead * BlockSize);
        } catch (const EOutOfMemory& e) {
            // Without the ring the reader reads each line itself.
            LogFmt(TLogLevel::Warning, "no read ahead: %s", e.what());
            ringFailed = true;
            return false;
        }
        ringRuns.assign(RingRuns, TRingRun{});
        lastRingRun = RingRuns - 1;
    }
    // One thread for each processor left beside the reader's, up to three:
    // from memory a thread reads only about as fast as the scan looks at
    // zeros, so the scan outruns one or two on a disk of mostly free space
    // (a fourth measured no faster); on fewer processors the threads would
    // take turns with the scan.
    if (readAheadThreads == 0)
        readAheadThreads = std::clamp<uint32_t>(UsableProcessorCount(), 2, MaxReadAheadThreads + 1) - 1;
    readAhead = std::make_unique<TLineReadAhead>(*filteredDisk, size_t{RingRuns} * runLines, runLines, readAheadThreads,
                                                 ZeroChunkBytes(uint64_t{blocksPerRead} * BlockSize));
    return true;
}

bool TCachedDisk::ringRunCanGo(const TRingRun& run, int64_t readerLine, int64_t next) const
{
    if (run.asked > 0) return false;
    const uint8_t* data = ringRunData(run);
    const uint8_t* end = data + size_t{runLines} * blocksPerRead * BlockSize;
    if (spanData && spanData < end && spanEnd > data) return false;
    if (run.held == 0) return true;
    // Its lines go unless the reader is in them or about to be, or one is locked.
    const int64_t last = run.firstLine + run.used - 1;
    if (last >= readerLine && run.firstLine < next) return false;
    return lockedLine < run.firstLine || lockedLine > last;
}

TCachedDisk::TRingRun* TCachedDisk::ringRunFor(int64_t readerLine, int64_t next)
{
    // The run after the last one asked comes first: the lines then follow
    // the ones before them in memory.
    for (size_t step = 1; step <= ringRuns.size(); ++step) {
        const size_t index = (lastRingRun + step) % ringRuns.size();
        TRingRun& run = ringRuns[index];
        if (!ringRunCanGo(run, readerLine, next)) continue;
        for (int64_t line = run.firstLine; run.held > 0 && line < run.firstLine + run.used; ++line)
            if (auto hit = lineMap.find(line); hit != lineMap.end() && ringRunOf(hit->second.data) == &run)
                dropLine(hit);
        run = TRingRun{};
        lastRingRun = index;
        return &run;
    }
    return nullptr;
}

void TCachedDisk::readAheadAfter(int64_t line)
{
    if (!startReadAhead()) return;
    // A reader that left the lines read for it has them kept like any
    // other line.
    if (readAhead->waiting() > 0 && !readAhead->holds(line + 1) && lineMap.count(line + 1) == 0) settleReadAhead();
    const int64_t lineCount = (BlockCount + blocksPerRead - 1) / blocksPerRead;
    const size_t lineBytes = size_t{blocksPerRead} * BlockSize;
    const int64_t aheadEnd = line + 1 + int64_t{ReadAheadRunsPerThread} * readAheadThreads * runLines;
    // Whole runs are asked at a time, so that the thread reads each in one call.
    int64_t next = std::max(readAhead->lastAsked(), line) + 1;
    while (next < aheadEnd && next < lineCount) {
        if (lineMap.count(next) != 0) {
            ++next;
            continue;
        }
        TRingRun* run = ringRunFor(line, next);
        if (!run) return;
        uint8_t* data = ringRunData(*run);
        run->firstLine = next;
        for (; run->used < runLines && next < lineCount && lineMap.count(next) == 0; ++next) {
            if (!readAhead->ask(next, next * blocksPerRead, lineBlockCount(next), data + size_t{run->used} * lineBytes))
                return;
            ++run->used;
            ++run->asked;
        }
    }
}

const TCachedDisk::Line* TCachedDisk::heldOrReadAhead(int64_t line)
{
    if (auto hit = lineMap.find(line); hit != lineMap.end()) return &hit->second;
    if (readAhead && readAhead->holds(line)) return keepReadAheadLines(line);
    return nullptr;
}

int64_t TCachedDisk::givenUpFrom(const Line& held, int64_t line, int64_t fromBlock) const
{
    if (held.givenUp.empty()) return 0;
    int64_t found = 0;
    const int64_t first = std::max<int64_t>(fromBlock - line * blocksPerRead, 0);
    for (int64_t b = first; b < int64_t{lineBlockCount(line)}; ++b)
        if (held.givenUp[static_cast<size_t>(b)]) ++found;
    return found;
}

bool TCachedDisk::validByteRange(uint32_t count, int64_t byteOffset) const
{
    return count <= MaxByteTransfer && InsideRange(byteOffset, count, BlockCount * int64_t{BlockSize});
}

bool TCachedDisk::readBlocks(uint32_t count, void* buffer, int64_t firstBlock)
{
    clearLastGivenUpRuns();
    if (!buffer || !InsideRange(firstBlock, count, BlockCount)) return false;
    const std::lock_guard guard(readLock);
    auto* out = static_cast<uint8_t*>(buffer);
    const TGivenUpZerosNote note(*this, out, firstBlock, count);
    uint32_t available = blocksPerRead - static_cast<uint32_t>(firstBlock % blocksPerRead);
    while (count > 0) {
        // Whole lines and long runs that the cache does not hold go from the
        // wrapped disk straight into the buffer: a sequential read is copied once.
        if (const uint32_t straight = straightBlocks(firstBlock, count); straight > 0) {
            if (!readStraight(straight, out, firstBlock, true)) {
                std::memset(out, 0, uint64_t{count} * BlockSize);
                TUnreadableBytesWatch::noteZeros(out, uint64_t{count} * BlockSize);
                return false;
            }
            out += uint64_t{straight} * BlockSize;
            firstBlock += straight;
            count -= straight;
            available = blocksPerRead - static_cast<uint32_t>(firstBlock % blocksPerRead);
            continue;
        }
        const uint8_t* line = getCacheLine(firstBlock);
        if (!line) {
            std::memset(out, 0, uint64_t{count} * BlockSize);
            servedGivenUpBlocks += count;
            recordGivenUp(firstBlock, count);
            return false;
        }
        const uint32_t n = std::min(count, available);
        std::memcpy(out, line, uint64_t{n} * BlockSize);
        noteServed(firstBlock, n);
        // Callers of a block read learn which of its blocks are zeros, as
        // from the disk itself.
        if (!lastLine->givenUp.empty())
            for (uint32_t i = 0; i < n; ++i)
                if (lastLine->givenUp[static_cast<size_t>((firstBlock + i) % blocksPerRead)])
                    recordGivenUp(firstBlock + i, 1);
        out += uint64_t{n} * BlockSize;
        firstBlock += n;
        count -= n;
        available = blocksPerRead;
    }
    return true;
}

bool TCachedDisk::readBlocksOnce(uint32_t count, void* buffer, int64_t firstBlock)
{
    clearLastGivenUpRuns();
    if (!buffer || !InsideRange(firstBlock, count, BlockCount)) return false;
    const TGivenUpZerosNote note(*this, static_cast<const uint8_t*>(buffer), firstBlock, count);
    return readStraight(count, static_cast<uint8_t*>(buffer), firstBlock, false);
}

bool TCachedDisk::readStraight(uint32_t count, uint8_t* buffer, int64_t firstBlock, bool keepDamaged)
{
    const bool read = filteredDisk->readBlocks(count, buffer, firstBlock);
    const std::vector<TBlockRun> givenUp = filteredDisk->getLastGivenUpRuns();
    // Lines of whole blocks with blocks the disk gave up on are kept, so
    // that reading them again does not ask a failing device again.
    if (read && keepDamaged && !givenUp.empty()) keepDamagedLines(buffer, firstBlock, count, givenUp);
    if (!read && givenUp.empty()) {
        // Refused without naming what it left: nothing of it is taken as read.
        std::memset(buffer, 0, uint64_t{count} * BlockSize);
        servedGivenUpBlocks += count;
        recordGivenUp(firstBlock, count);
        return false;
    }
    for (const TBlockRun& run : givenUp) {
        const int64_t from = std::max(run.first, firstBlock);
        const int64_t to = std::min(run.first + run.count, firstBlock + int64_t{count});
        if (from >= to) continue;
        servedGivenUpBlocks += to - from;
        recordGivenUp(from, to - from);
    }
    return read;
}

uint32_t TCachedDisk::straightBlocks(int64_t firstBlock, uint64_t count) const
{
    // The run from firstBlock through lines the cache neither holds nor has
    // on their way from the read ahead.
    uint64_t run = 0;
    while (run < count && run < MaxStraightBlocks) {
        const int64_t line = (firstBlock + static_cast<int64_t>(run)) / blocksPerRead;
        if (lineMap.count(line) != 0 || (readAhead && readAhead->holds(line))) break;
        run = std::min<uint64_t>((line + 1) * int64_t{blocksPerRead} - firstBlock, count);
    }
    run = std::min(run, MaxStraightBlocks);
    // A large run goes into the caller's buffer in one device call, also
    // where it covers only part of a line: through the line it would be
    // copied twice, from the device into the line and from there to the
    // caller, which costs more than the call saves.
    if (run * BlockSize >= MinStraightBytes) return static_cast<uint32_t>(run);
    if (firstBlock % blocksPerRead != 0) return 0;
    return static_cast<uint32_t>(run / blocksPerRead * blocksPerRead);
}

bool TCachedDisk::read(uint32_t count, void* buffer, int64_t byteOffset)
{
    if (!buffer) {
        Log(TLogLevel::Error, "CachedDisk::read parameter mismatch");
        return false;
    }
    if (!validByteRange(count, byteOffset)) return false;
    const std::lock_guard guard(readLock);
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t block = byteOffset / BlockSize;
    uint64_t inBlock = static_cast<uint64_t>(byteOffset % BlockSize);
    uint32_t remaining = count;
    while (remaining > 0) {
        const uint32_t straight = inBlock == 0 ? straightBlocks(block, remaining / BlockSize) : 0;
        if (straight > 0) {
            if (!readStraight(straight, out, block, true)) {
                std::memset(out, 0, remaining);
                TUnreadableBytesWatch::noteZeros(out, remaining);
                return false;
            }
            out += uint64_t{straight} * BlockSize;
            remaining -= straight * BlockSize;
            block += straight;
            continue;
        }
        const uint8_t* data = getCacheLine(block);
        if (!data) {
            std::memset(out, 0, remaining);
            TUnreadableBytesWatch::noteZeros(out, remaining);
            servedGivenUpBlocks += (inBlock + remaining + BlockSize - 1) / BlockSize;
            return false;
        }
        const uint32_t blocksLeftInLine = blocksPerRead - static_cast<uint32_t>(block % blocksPerRead);
        const uint64_t take = std::min<uint64_t>(remaining, uint64_t{blocksLeftInLine} * BlockSize - inBlock);
        std::memcpy(out, data + inBlock, take);
        noteServed(block, (inBlock + take + BlockSize - 1) / BlockSize);
        noteServedZeros(out, block, inBlock, take);
        out += take;
        remaining -= static_cast<uint32_t>(take);
        block += blocksLeftInLine;
        inBlock = 0;
    }
    return true;
}

bool TCachedDisk::getOfsData(uint32_t count, TDataBlock& data, int64_t byteOffset)
{
    if (!validByteRange(count, byteOffset)) {
        LogFmt(TLogLevel::Error, "getOfsData: incorrect parameters (ofs=%d, cnt=%d)", byteOffset, count);
        return false;
    }
    const std::lock_guard guard(readLock);
    int64_t block = byteOffset / BlockSize;
    uint64_t inBlock = static_cast<uint64_t>(byteOffset % BlockSize);
    uint32_t rest = blocksPerRead - static_cast<uint32_t>(block % blocksPerRead);

    if (inBlock + count <= uint64_t{rest} * BlockSize) {
        const uint8_t* line = getCacheLine(block);
        if (!line) return false;
        noteServed(block, (inBlock + count + BlockSize - 1) / BlockSize);
        data.setPtr(const_cast<uint8_t*>(line + inBlock), 1, static_cast<int32_t>(count));
        lockedLine = block / blocksPerRead;
        return true;
    }

    if (data.getSize() != count || !data.owns()) {
        if (!data.realloc(1, static_cast<int32_t>(count))) return false;
    }
    lockedLine = -1;
    uint8_t* target = data.data();
    uint32_t remaining = count;
    while (remaining > 0) {
        const uint8_t* line = getCacheLine(block);
        if (!line) {
            std::memset(target, 0, remaining);
            servedGivenUpBlocks += (inBlock + remaining + BlockSize - 1) / BlockSize;
            return false;
        }
        const uint64_t take = std::min<uint64_t>(remaining, uint64_t{rest} * BlockSize - inBlock);
        std::memcpy(target, line + inBlock, take);
        noteServed(block, (inBlock + take + BlockSize - 1) / BlockSize);
        target += take;
        remaining -= static_cast<uint32_t>(take);
        block += rest;
        rest = blocksPerRead;
        inBlock = 0;
    }
    return true;
}

bool TCachedDisk::getForwardSpan(uint32_t count, int64_t byteOffset, TForwardSpan& span)
{
    span = TForwardSpan{};
    if (!validByteRange(count, byteOffset)) {
        LogFmt(TLogLevel::Error, "getForwardSpan: incorrect parameters (ofs=%d, cnt=%d)", byteOffset, count);
        return false;
    }
    const std::lock_guard guard(readLock);
    droppedSpanBuffer = TPageBuffer{};
    spanFirst = -1;
    spanLast = -1;
    spanData = nullptr;
    spanEnd = nullptr;
    const int64_t block = byteOffset / BlockSize;
    const int64_t line = block / blocksPerRead;
    if (!getCacheLine(block)) return false;
    const Line* first = lastLine;
    // A reader that goes on from its last span has the lines after it read
    // while it works through this one.
    const bool goesOn = line == forwardLast + 1 || (line > forwardFirst && line <= forwardLast);
    if (goesOn) readAheadAfter(line);

    // The lines the bytes run into must follow in memory and hold no given-up
    // block; after them the span takes the clean lines read already, up to a run.
    const int64_t lineCount = (BlockCount + blocksPerRead - 1) / blocksPerRead;
    const size_t lineBytes = size_t{blocksPerRead} * BlockSize;
    const auto lineEnd = [&](int64_t l) { return std::min((l + 1) * int64_t{blocksPerRead}, BlockCount) * BlockSize; };
    const int64_t needed = byteOffset + int64_t{count};
    int64_t last = line;
    int64_t end = lineEnd(line);
    const Line* previous = first;
    spanZeroChunks.assign(1, first->zeroChunks);
    while (last + 1 < lineCount && (end < needed || last - line + 1 < int64_t{runLines})) {
        const int64_t next = last + 1;
        const Line* following = nullptr;
        if (end < needed)
            following = heldOrReadAhead(next);
        else if (auto hit = lineMap.find(next); hit != lineMap.end())
            following = &hit->second;
        else if (readAhead && readAhead->firstIsRead() && readAhead->holds(next))
            following = keepReadAheadLines(next, false);
        if (!following || !previous->inRing() || !following->inRing() || following->data != previous->data + lineBytes ||
            !following->givenUp.empty())
            break;
        previous = following;
        spanZeroChunks.push_back(following->zeroChunks);
        last = next;
        end = lineEnd(next);
    }
    if (end < needed) return false;

    // Given-up blocks are counted once while the reader goes on.
    const bool continues = forwardFirst >= 0 && line >= forwardFirst && line <= forwardLast && countedEnd > block;
    servedGivenUpBlocks += givenUpFrom(*first, line, continues ? countedEnd : block);
    countedEnd = end / BlockSize;
    const uint64_t inLine = static_cast<uint64_t>(byteOffset - line * int64_t{blocksPerRead} * BlockSize);
    span = TForwardSpan{first->data + inLine, byteOffset, static_cast<uint32_t>(end - byteOffset),
                        !first->givenUp.empty(),
                        TZeroChunkMap{spanZeroChunks.data(), static_cast<uint32_t>(spanZeroChunks.size()),
                                      line * int64_t{blocksPerRead} * BlockSize, static_cast<uint32_t>(lineBytes),
                                      ZeroChunkBytes(lineBytes)}};
    spanFirst = line;
    spanLast = last;
    spanData = span.data;
    spanEnd = span.data + span.size;
    forwardFirst = line;
    forwardLast = last;
    return true;
}

void TCachedDisk::releaseForwardSpan()
{
    const std::lock_guard guard(readLock);
    settleReadAhead();
    failedAhead.clear();
    forwardFirst = -1;
    forwardLast = -1;
    countedEnd = -1;
    spanFirst = -1;
    spanLast = -1;
    spanData = nullptr;
    spanEnd = nullptr;
    droppedSpanBuffer = TPageBuffer{};
}

bool TCachedDisk::writeBlocks(uint32_t count, const void* buffer, int64_t firstBlock)
{
    if (!buffer || !InsideRange(firstBlock, count, BlockCount)) return false;
    invalidate();
    return filteredDisk->writeBlocks(count, buffer, firstBlock);
}

bool TCachedDisk::openImpl(bool)
{
    return false;
}

void TCachedDisk::closeImpl()
{
    readAhead.reset();
    // What was asked and not taken is gone with the thread.
    for (TRingRun& run : ringRuns) run.asked = 0;
}

bool TCachedDisk::readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock)
{
    return readBlocks(count, buffer, firstBlock);
}

bool TCachedDisk::writeBlocksImpl(uint32_t count, const void* buffer, int64_t firstBlock)
{
    return writeBlocks(count, buffer, firstBlock);
}

// ---- Class names ------------------------------------------------------------

std::string GetDiskClassName(TDisk* disk)
{
    if (!disk) return "Unknown type";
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
