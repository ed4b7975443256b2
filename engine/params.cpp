// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/params.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "core/lang.h"
#include "disks/disks.h"
#include "engine/volumes.h"

namespace vestrel {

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
    if (!buffer || bufferSize <= 0) return;
    fillWipeBytes(static_cast<uint8_t*>(buffer), static_cast<size_t>(bufferSize), wipeMethod);
}

void TWipeParams::fillWipeBytes(uint8_t* bytes, size_t size, int32_t method)
{
    if (!bytes) return;
    switch (method) {
    case wipeZeros:
        std::memset(bytes, 0, size);
        break;
    case wipeRandom: {
        std::mt19937_64 random(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
        size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            const uint64_t value = random();
            std::memcpy(bytes + i, &value, 8);
        }
        for (uint64_t value = random(); i < size; ++i, value >>= 8) bytes[i] = static_cast<uint8_t>(value);
        break;
    }
    default:
        std::memset(bytes, patternByte, size);
        break;
    }
}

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
    setScanRangeOfs(disk, part(startPercent), part(endPercent));
}

void TScanParams::setScanRangeOfs(TDisk& disk, int64_t fromOffset, int64_t toOffset)
{
    LogFmt(TLogLevel::Debug, "setScanRangeOfs %d-%d%%", fromOffset, toOffset);
    if (static_cast<uint64_t>(fromOffset) >= static_cast<uint64_t>(toOffset)) return;
    // A negative end would make a range that ends before the disk starts.
    if (toOffset < 0) return;
    const int64_t size = disk.getSize();
    scanRangeFrom = std::min(std::max<int64_t>(fromOffset, 0), size);
    scanRangeTo = std::min(toOffset, size);
}

void TRecoveryStatistic::reset()
{
    TotalFilesFound = 0;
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
    LogFmt(TLogLevel::Info, "TotalDeletedFound=%d", TotalDeletedFound);
    LogFmt(TLogLevel::Info, "TotalFoldersFound=%d", TotalFoldersFound);
    LogFmt(TLogLevel::Info, "TotalVolumesFound=%d", TotalVolumesFound);
    LogFmt(TLogLevel::Info, "TotalDisksFound=%d", TotalDisksFound);
    LogFmt(TLogLevel::Info, "TotalBytesFound=%d", TotalBytesFound);
}

void TRecoveryStatistic::countFoundObject(TBaseObject* found)
{
    if (dynamic_cast<TDisk*>(found)) {
        ++lostPartitionsFound_;
        ++TotalVolumesFound;
        TotalDisksFound = 1;
    }
}

void TRecoveryStatistic::countResultTree(TVolumeItem* root, const TVolumeItem* skipped)
{
    TotalFilesFound = 0;
    TotalDeletedFound = 0;
    TotalBytesFound = 0;
    TotalFoldersFound = 0;
    TotalVolumesFound = lostPartitionsFound_;
    ForEachListedItem(root, skipped, [this](TVolumeItem* item) {
        if (!item->isContainer()) {
            ++TotalFilesFound;
            if (item->isDeleted()) ++TotalDeletedFound;
            TotalBytesFound += std::max<int64_t>(item->getSize(), 0);
        } else if (item->hasFlag(TVolumeItem::IS_FS_ROOT))
            ++TotalVolumesFound;
        else
            ++TotalFoldersFound;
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
    for (const auto& [kind, count] : found.passedOverByKind())
        text += " " + trFmt("count_passedover", trCount("count_volumes", count), kind);
    return text;
}

void ForEachListedItem(TVolumeItem* root, const TVolumeItem* skipped, const std::function<void(TVolumeItem*)>& visit)
{
    if (!root) return;
    std::vector<std::pair<TVolumeItem*, int32_t>> pending;
    const auto pushChildren = [&](TVolumeItem* folder, int32_t depth) {
        // The tree refuses a folder inside itself; the depth bound keeps the
        // walk finite all the same.
        if (depth > TVolumeItem::walkMaxDepth) return;
        if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
        const uint32_t count = folder->getChildCount(true);
        for (uint32_t i = 0; i < count; ++i) pending.push_back({folder->getChild(i, true), depth});
    };
    pushChildren(root, 1);
    while (!pending.empty()) {
        auto [item, depth] = pending.back();
        pending.pop_back();
        if (!item || item == skipped) continue;
        visit(item);
        if (item->isContainer()) pushChildren(item, depth + 1);
    }
}

}  // namespace vestrel
