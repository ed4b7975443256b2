// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/params.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/lang.h"
#include "disks/disks.h"
#include "engine/volumes.h"

namespace vestrel {

// Holds the state of scan, save and wipe operations: it clears their counts, fills wipe buffers,
// limits the scan range and turns the results into text. Each derived reset calls the one of
// TGeneralParams first and then clears its own counts, while settings such as the wipe method
// stay. TRecoveryStatistic gets its numbers in two ways: countFoundObject and notePassedOver add
// single finds, and countResultTree counts the tree afresh through ForEachListedItem. The text
// functions only read these totals, so the counting must come before them.
void TGeneralParams::reset()
{
    cancelOperation = false;
    currentItem = nullptr;
    currentItemName.clear();
    processedBytes = 0;
    processedItems = 0;
}

void TCalcOverAllSizeParams::reset()
{
    TGeneralParams::reset();
    overallSize = 0;
    overAllCount = 0;
    overAllFolderCount = 0;
}

void TSaveParams::reset()
{
    TGeneralParams::reset();
    errorCount = 0;
    damagedFiles.clear();
    savedFiles = 0;
    removedFiles = 0;
}

TWipeParams::TWipeParams(void* buffer, int32_t bufferSize, int64_t options)
    : TGeneralParams(options), buffer(buffer), bufferSize(bufferSize)
{
    scratchBlock = static_cast<uint8_t*>(AllocateMemory(scratchBlockSize));
}

// Frees the scratch block alone, which the constructor allocated; buffer was handed in and is not
// freed here.
TWipeParams::~TWipeParams()
{
    std::free(scratchBlock);
}

void TWipeParams::reset()
{
    TGeneralParams::reset();
    reportTimeStamp.clear();
    foldersFailed = 0;
    foldersWiped = 0;
    filesFailed = 0;
    filesWiped = 0;
}

void TWipeParams::fillWipeBuffer()
{
    // A negative size must not reach the cast below, which would turn it into a huge length.
    if (!buffer || bufferSize <= 0) return;
    fillWipeBytes(static_cast<uint8_t*>(buffer), static_cast<size_t>(bufferSize), wipeMethod);
}

namespace {

// Random bytes at the pace of memory (xoshiro256**), seeded from the
// kernel's generator once per thread: each fill gives bytes never written
// before, so that no two steps of a wipe repeat each other.
class TWipeRandom {
public:
    TWipeRandom()
    {
        size_t got = 0;
        auto* seed = reinterpret_cast<uint8_t*>(state_);
        while (got < sizeof state_) {
            const ssize_t n = ::getrandom(seed + got, sizeof state_ - got, 0);
            // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the
            // loop goes on until the state is full. Another error leaves it to the fallback.
            if (n > 0) got += static_cast<size_t>(n);
            else if (errno != EINTR) break;
        }
        // Without the kernel's generator the clock and this thread's place
        // in memory seed it, spread over the whole state.
        if (got < sizeof state_) {
            uint64_t mixed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                             reinterpret_cast<uintptr_t>(this);
            // SplitMix moves mixed on at each call, so the four words differ. Words the kernel had
            // already filled are replaced too.
            for (uint64_t& word : state_) word = SplitMix(mixed);
        }
        // From a state of all zeros this generator would give nothing but zeros.
        if ((state_[0] | state_[1] | state_[2] | state_[3]) == 0) state_[0] = 1;
    }

    // The state is worked on in locals: the bytes written could alias it,
    // which would make every step load and store it again.
    void fill(uint8_t* bytes, size_t size)
    {
        uint64_t s0 = state_[0], s1 = state_[1], s2 = state_[2], s3 = state_[3];
        const auto next = [&] {
            const uint64_t result = Rotate(s1 * 5, 7) * 9;
            const uint64_t t = s1 << 17;
            s2 ^= s0;
            s3 ^= s1;
            s1 ^= s2;
            s0 ^= s3;
            s2 ^= t;
            s3 = Rotate(s3, 45);
            return result;
        };
        size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            const uint64_t value = next();
            std::memcpy(bytes + i, &value, 8);
        }
        // The last value is handed out byte by byte, lowest first: 20 bytes take two whole values
        // and 4 bytes of a third. If nothing is left over, that value is dropped.
        for (uint64_t value = next(); i < size; ++i, value >>= 8) bytes[i] = static_cast<uint8_t>(value);
        // Without storing the state back, the next fill would repeat the same bytes.
        state_[0] = s0;
        state_[1] = s1;
        state_[2] = s2;
        state_[3] = s3;
    }

private:
    // k must lie between 1 and 63, as a shift by 64 bits is undefined.
    static uint64_t Rotate(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    static uint64_t SplitMix(uint64_t& x)
    {
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    uint64_t state_[4] = {};
};

}  // namespace

void TWipeParams::fillWipeBytes(uint8_t* bytes, size_t size, int32_t method)
{
    if (!bytes) return;
    switch (method) {
    case wipeZeros:
        std::memset(bytes, 0, size);
        break;
    case wipeRandom: {
        // One generator per thread: it is seeded at the thread's first random fill and needs no
        // lock.
        thread_local TWipeRandom random;
        random.fill(bytes, size);
        break;
    }
    // Takes wipePattern and any unknown method alike, in line with settleWipeMethod and
    // wipeMethodKey.
    default:
        std::memset(bytes, patternByte, size);
        break;
    }
}

// Stores the settled value back, so that later fills and the method's key go by the same method.
int32_t TWipeParams::settleWipeMethod()
{
    if (wipeMethod != wipeZeros && wipeMethod != wipeRandom && wipeMethod != wipePattern) wipeMethod = wipePattern;
    return wipeMethod;
}

const char* TWipeParams::wipeMethodKey(int32_t method)
{
    switch (method) {
    case wipeZeros: return "wipe_methodzerowrite";
    case wipeRandom: return "wipe_methodrandomnumbers";
    default: return "wipe_methodtogglebits";
    }
}

void TScanParams::setScanRangePercent(TDisk& disk, uint8_t startPercent, uint8_t endPercent)
{
    LogFmt(TLogLevel::Debug, "setScanRangePercent %d-%d%%", startPercent, endPercent);
    const int64_t size = disk.getSize();
    // size * percent / 100 without overflowing for sizes near 2^63.
    auto part = [size](int64_t percent) { return (size / 100) * percent + (size % 100) * percent / 100; };
    // For a size of 1050 and 33 percent, part gives 10 * 33 + 50 * 33 / 100 = 346. At 100 percent
    // it gives exactly the size, so the last bytes are not lost to rounding.
    setScanRangeOfs(disk, part(startPercent), part(endPercent));
}

void TScanParams::setScanRangeOfs(TDisk& disk, int64_t fromOffset, int64_t toOffset)
{
    LogFmt(TLogLevel::Debug, "setScanRangeOfs %d-%d%%", fromOffset, toOffset);
    // Compared as unsigned, a negative start counts as huge: -1 to 100 is refused here, while 0 to
    // -1 passes and is refused by the next test. A refused range leaves the earlier one in place.
    if (static_cast<uint64_t>(fromOffset) >= static_cast<uint64_t>(toOffset)) return;
    // A negative end would make a range that ends before the disk starts.
    if (toOffset < 0) return;
    const int64_t size = disk.getSize();
    // A start beyond the disk is cut to its size: 2000 to 3000 on a disk of 1000 bytes becomes the
    // empty range 1000 to 1000.
    scanRangeFrom = std::min(std::max<int64_t>(fromOffset, 0), size);
    scanRangeTo = std::min(toOffset, size);
}

void TRecoveryStatistic::reset()
{
    TotalFilesFound = 0;
    TotalDamagedFilesFound = 0;
    TotalDeletedFound = 0;
    TotalFoldersFound = 0;
    TotalVolumesFound = 0;
    TotalDisksFound = 0;
    TotalBytesFound = 0;
    BytesPerSecond = 0;
    lostPartitionsFound_ = 0;
    passedOver_.clear();
}

void TRecoveryStatistic::notePassedOver(const std::string& kind, int64_t diskOffset)
{
    // The set keeps each pair of kind and offset once, so a volume met again is neither counted
    // nor logged a second time.
    if (passedOver_.insert({kind, diskOffset}).second)
        LogFmt(TLogLevel::Info, "a volume of the kind %s at byte %d is passed over: it is not read", kind, diskOffset);
}

std::map<std::string, int64_t> TRecoveryStatistic::passedOverByKind() const
{
    std::map<std::string, int64_t> counts;
    for (const auto& [kind, offset] : passedOver_) ++counts[kind];
    return counts;
}

void TRecoveryStatistic::dump()
{
    LogFmt(TLogLevel::Info, "TotalFilesFound=%d", TotalFilesFound);
    LogFmt(TLogLevel::Info, "TotalDamagedFilesFound=%d", TotalDamagedFilesFound);
    LogFmt(TLogLevel::Info, "TotalDeletedFound=%d", TotalDeletedFound);
    LogFmt(TLogLevel::Info, "TotalFoldersFound=%d", TotalFoldersFound);
    LogFmt(TLogLevel::Info, "TotalVolumesFound=%d", TotalVolumesFound);
    LogFmt(TLogLevel::Info, "TotalDisksFound=%d", TotalDisksFound);
    LogFmt(TLogLevel::Info, "TotalBytesFound=%d", TotalBytesFound);
}

void TRecoveryStatistic::countFoundObject(TBaseObject* found)
{
    if (dynamic_cast<TDisk*>(found)) {
        // Kept apart from TotalVolumesFound because countResultTree sets that total anew and
        // starts it from this count.
        ++lostPartitionsFound_;
        ++TotalVolumesFound;
        TotalDisksFound = 1;
    }
}

// Starts from zero, so it can be called again without counting anything twice. With one lost
// partition and two file-system roots in the tree it gives three volumes.
void TRecoveryStatistic::countResultTree(TVolumeItem* root, const TVolumeItem* skipped)
{
    TotalFilesFound = 0;
    TotalDamagedFilesFound = 0;
    TotalDeletedFound = 0;
    TotalBytesFound = 0;
    TotalFoldersFound = 0;
    TotalVolumesFound = lostPartitionsFound_;
    ForEachListedItem(root, skipped, [this](TVolumeItem* item) {
        if (!item->isContainer()) {
            ++TotalFilesFound;
            if (item->isDataDamaged()) ++TotalDamagedFilesFound;
            if (item->isDeleted()) ++TotalDeletedFound;
            // A negative size adds nothing, so it cannot lower the total.
            TotalBytesFound += std::max<int64_t>(item->getSize(), 0);
        } else if (item->hasFlag(TVolumeItem::IS_FS_ROOT)) {
            // A file system's root stands for its volume and is not counted as a folder as well.
            ++TotalVolumesFound;
        } else {
            ++TotalFoldersFound;
        }
    });
    // A scan reads one disk.
    TotalDisksFound = TotalVolumesFound > 0 ? 1 : 0;
}

namespace {

// The notes in brackets behind the files' count, each a count of some of
// them; a note of none is left out.
std::string FilesNotesText(const TRecoveryStatistic& found)
{
    const std::pair<const char*, int64_t> notes[] = {{"count_deleted", found.TotalDeletedFound}};
    std::string text;
    for (const auto& [key, count] : notes) {
        if (count <= 0) continue;
        if (!text.empty()) text += ", ";
        text += trCount(key, count);
    }
    // Without any note the text stays empty, so no empty brackets follow the files' count.
    return text.empty() ? text : " (" + text + ")";
}

}  // namespace

std::string FoundFilesText(const TRecoveryStatistic& found)
{
    return trFmt("count_filesinfolders", trCount("count_files", found.TotalFilesFound) + FilesNotesText(found),
                 trCount("count_infolders", found.TotalFoldersFound));
}

std::string FoundVolumesText(const TRecoveryStatistic& found)
{
    return trFmt("count_volumesondisks", trCount("count_volumes", found.TotalVolumesFound),
                 trCount("count_ondisks", found.TotalDisksFound));
}

std::string FoundCountsText(const TRecoveryStatistic& found)
{
    std::string text =
        trFmt("other_scan_foundcounts", trCount("count_files", found.TotalFilesFound) + FilesNotesText(found),
              trCount("count_infolders", found.TotalFoldersFound), trCount("count_volumes", found.TotalVolumesFound));
    // Volumes passed over are not part of TotalVolumesFound, so they are named separately, a
    // phrase per kind in the order of the kinds' names.
    for (const auto& [kind, count] : found.passedOverByKind())
        text += " " + trFmt("count_passedover", trCount("count_volumes", count), kind);
    return text;
}

// Walks with a stack of its own instead of recursion. An item is visited before what lies below
// it, siblings from last to first, and root itself is not visited. The stack holds plain pointers,
// so visit must not free items that are still waiting.
void ForEachListedItem(TVolumeItem* root, const TVolumeItem* skipped, const std::function<void(TVolumeItem*)>& visit)
{
    if (!root) return;
    std::vector<std::pair<TVolumeItem*, int32_t>> pending;
    const auto pushChildren = [&](TVolumeItem* folder, int32_t depth) {
        // The tree refuses a folder inside itself; the depth bound keeps the
        // walk finite all the same.
        if (depth > TVolumeItem::walkMaxDepth) return;
        // A folder without children is asked to load them, and they stay loaded after the walk.
        if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
        const uint32_t count = folder->getChildCount(true);
        for (uint32_t i = 0; i < count; ++i) pending.push_back({folder->getChild(i, true), depth});
    };
    pushChildren(root, 1);
    while (!pending.empty()) {
        // Copied out before the pop, because pushChildren may move the vector's elements.
        auto [item, depth] = pending.back();
        pending.pop_back();
        // Dropping skipped here also leaves out everything below it, as its children are never
        // pushed.
        if (!item || item == skipped) continue;
        visit(item);
        if (item->isContainer()) pushChildren(item, depth + 1);
    }
}

}  // namespace vestrel
