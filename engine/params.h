// SPDX-License-Identifier: GPL-3.0-or-later
// The parameter objects of the engine's long operations: settings, running
// counters and the events through which an operation reports back (progress,
// cancel check, item status, item done, and for saves the question and the
// disk-full events). Also the found-item statistic of a scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/baseobject.h"

namespace vestrel {

class TDisk;
class TStream;
class TTextReaderWriter;
class TVolumeItem;
class TGeneralParams;

// Event signatures: sender is the object that fires the event, params the
// parameter object itself. An unset event is skipped by every caller.
using TParamsEvent = std::function<void(TBaseObject* sender, TGeneralParams& params)>;
using TParamsQuery = std::function<bool(TBaseObject* sender, TGeneralParams& params)>;
using TParamsAnswer = std::function<int32_t(TBaseObject* sender, TGeneralParams& params)>;

class TGeneralParams : public TBaseObject {
    VESTREL_CLASS(TGeneralParams)
public:
    explicit TGeneralParams(int64_t options) : options(options) {}

    // Clears the cancel flag, the current item and the running totals;
    // settings, buffers and events survive.
    virtual void reset();

    // Fires the event when it is set.
    void fireProgress(TBaseObject* sender) { if (OnProgress) OnProgress(sender, *this); }
    void fireItemStatus(TBaseObject* sender) { if (OnItemStatus) OnItemStatus(sender, *this); }
    void fireItemDone(TBaseObject* sender) { if (OnItemDone) OnItemDone(sender, *this); }
    // The cancel check's answer; false (go on) when no check is set.
    bool checkCancel(TBaseObject* sender) { return OnCheckCancel ? OnCheckCancel(sender, *this) : false; }

    bool cancelOperation = false;
    TParamsEvent OnProgress;
    TParamsQuery OnCheckCancel;
    TParamsEvent OnItemStatus;
    TParamsEvent OnItemDone;
    int64_t options = 0;
    TVolumeItem* currentItem = nullptr;  // not owned
    std::string currentItemName;
    uint64_t processedBytes = 0;
    uint64_t processedItems = 0;
};

class TCalcOverAllSizeParams : public TGeneralParams {
    VESTREL_CLASS(TCalcOverAllSizeParams)
public:
    explicit TCalcOverAllSizeParams(int64_t options) : TGeneralParams(options) {}
    void reset() override;

    bool recursive = true;
    uint64_t overallSize = 0;
    uint64_t overAllCount = 0;
    int64_t overAllFolderCount = 0;
};

class TSaveParams : public TGeneralParams {
    VESTREL_CLASS(TSaveParams)
public:
    TSaveParams(void* buffer, int32_t bufferSize, int64_t options)
        : TGeneralParams(options), buffer(buffer), bufferSize(bufferSize)
    {
    }
    void reset() override;

    std::string destinationFolder;
    void* buffer = nullptr;  // the engine's working buffer, not owned
    int32_t bufferSize = 0;
    int32_t errorCount = 0;
    // Saved files that hold zeros where their blocks could not be read.
    std::vector<std::string> damagedFiles;
    // Files written whole (damaged ones among them), and files cut short by
    // a stop or a full destination that were removed again.
    uint64_t savedFiles = 0;
    int32_t removedFiles = 0;
    TParamsAnswer OnDiskFull;
    TParamsAnswer OnQuestion;
};

class TWipeParams : public TGeneralParams {
    VESTREL_CLASS(TWipeParams)
public:
    static constexpr int32_t defaultScratchBlockSize = 262140;
    static constexpr int32_t defaultBurstSize = 0x100000;
    static constexpr int32_t wipeZeros = 0;
    static constexpr int32_t wipeRandom = 1;
    static constexpr int32_t wipePattern = 2;
    static constexpr uint8_t patternByte = 0xAA;

    TWipeParams(void* buffer, int32_t bufferSize, int64_t options);
    ~TWipeParams() override;
    TWipeParams(const TWipeParams&) = delete;
    TWipeParams& operator=(const TWipeParams&) = delete;
    void reset() override;

    // Fills the buffer with the wipe method's bytes; nothing without a buffer.
    void fillWipeBuffer();
    // The same fill for a buffer of a tool's own, so that every wipe writes
    // what the options page promises. Random bytes are new at every fill:
    // a tool fills its buffer again for each write.
    static void fillWipeBytes(uint8_t* bytes, size_t size, int32_t method);
    // A method outside the table becomes the pattern; the method then used.
    int32_t settleWipeMethod();
    // Translation key of the method's name.
    static const char* wipeMethodKey(int32_t method);

    bool createWipeReport = false;
    TStream* reportStream = nullptr;  // owned by the window that starts the wipe
    std::string reportTimeStamp;
    TTextReaderWriter* reportWriter = nullptr;  // not owned
    std::string reportHeader;
    std::string reportFooter;
    int32_t wipeMethod = wipePattern;
    int64_t foldersFailed = 0;
    int64_t foldersWiped = 0;
    int64_t filesFailed = 0;
    int64_t filesWiped = 0;
    void* buffer = nullptr;  // the engine's working buffer, not owned
    int32_t bufferSize = 0;
    int32_t lastResult = 0;
    uint8_t* scratchBlock = nullptr;  // owned
    int32_t scratchBlockSize = defaultScratchBlockSize;
    int32_t burstSize = defaultBurstSize;
};

class TScanParams : public TGeneralParams {
    VESTREL_CLASS(TScanParams)
public:
    static constexpr int32_t skipYes = 0;
    static constexpr int32_t skipNo = 1;
    static constexpr int32_t skipAuto = 2;

    explicit TScanParams(int64_t options) : TGeneralParams(options) {}

    // Percentages of the disk's size.
    void setScanRangePercent(TDisk& disk, uint8_t startPercent, uint8_t endPercent);
    // Byte offsets, clamped to the disk; an empty or reversed range leaves
    // the previous one.
    void setScanRangeOfs(TDisk& disk, int64_t fromOffset, int64_t toOffset);

    int32_t skipUsedAllocBlocks = skipNo;
    int64_t MaxLostFileSize = 0x7FFFFFFF;
    int64_t MinLostFileSize = 0;
    int64_t scanRangeFrom = 0;
    int64_t scanRangeTo = 0;  // 0 with scanRangeFrom 0: the whole disk
    int32_t ScanBurstSize = 0x800000;
};

// Visits every item below root as the views list it when every folder is
// opened: a folder whose entries are not read yet is read, and keeps what it
// read, as when a view opens it (a file system may list a folder's entries
// only once). skipped and what lies below it are not visited; the walk ends
// at the tree's depth bound.
void ForEachListedItem(TVolumeItem* root, const TVolumeItem* skipped, const std::function<void(TVolumeItem*)>& visit);

// The disk a scan read, as its report names it: kept with the counts, so
// that a report never names a disk chosen after the scan.
struct TScannedDisk {
    std::string name;
    std::string devicePath;
    std::string imageFile;  // "" for a disk that is no image file
    int64_t size = 0;
};

// What a scan has found, for the progress dialog and the log: what the
// result tree holds and the lost partitions added to the disk list, so that
// the dialog never counts other than the views list.
class TRecoveryStatistic : public TBaseObject {
    VESTREL_CLASS(TRecoveryStatistic)
public:
    void reset();
    void dump();
    // An analyser's report of an object it made: a disk it reports is a lost
    // partition, which the disk list holds and the result tree does not.
    void countFoundObject(TBaseObject* found);
    // The counters from the whole tree below root, as the views list it when
    // every folder is opened: files, folders, volumes (the roots of the
    // volumes in it, and the lost partitions), and the scanned disk once
    // anything was found. skipped (the search results, which only link items
    // of the tree) and what lies below it are not counted.
    void countResultTree(TVolumeItem* root, const TVolumeItem* skipped);
    // A volume of a kind this program does not read, found at the offset;
    // each volume counts once however often it is met.
    void notePassedOver(const std::string& kind, int64_t diskOffset);
    // The volumes passed over, by kind.
    std::map<std::string, int64_t> passedOverByKind() const;

    int64_t TotalFilesFound = 0;
    // Of the files, those their file system marks deleted and those found
    // by their contents.
    int64_t TotalDeletedFound = 0;
    // Of the files, those the window marks damaged: deleted files whose
    // blocks other files hold now among them.
    int64_t TotalDamagedFilesFound = 0;
    int64_t TotalFoldersFound = 0;
    int64_t TotalVolumesFound = 0;
    int64_t TotalDisksFound = 0;
    int64_t TotalBytesFound = 0;
    // The scan's mean speed so far, in bytes per second; 0 while unknown.
    double BytesPerSecond = 0;
    TScannedDisk scannedDisk;

private:
    int64_t lostPartitionsFound_ = 0;
    std::set<std::pair<std::string, int64_t>> passedOver_;
};

// The counts in the user's words, for every window that shows them: the
// files (and of them the deleted ones) in their folders
// ("24 files (6 deleted) in 3 folders"), and the volumes on their disks
// ("1 volume on 1 disk").
std::string FoundFilesText(const TRecoveryStatistic& found);
std::string FoundVolumesText(const TRecoveryStatistic& found);
// The counts that a scan's end message gives: files, folders and volumes,
// and of the files those deleted.
std::string FoundCountsText(const TRecoveryStatistic& found);

}  // namespace vestrel
