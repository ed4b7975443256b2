// SPDX-License-Identifier: GPL-3.0-or-later
// TRecovery, the recovery engine: the selected disk behind a read-only block
// cache, the volume mounted on it, the result tree of found volumes and items,
// the option bits, the parameter objects of the operations and the one worker
// thread. It reaches the window only through IRecoveryEventListener; calls
// from a worker reach the main thread through an IMainThreadDispatcher.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/baseobject.h"
#include "core/containers.h"
#include "core/datablock.h"
#include "core/timers.h"
#include "engine/listedblocks.h"
#include "engine/params.h"
#include "engine/recoverymounter.h"
#include "engine/recoverythreads.h"
#include "engine/recoveryutils.h"
#include "engine/volumes.h"

namespace vestrel {

class TDisk;
class TCachedDisk;
class TTreeModelInterface;
class TTextReaderWriter;
class IMainThreadDispatcher;

// Answers of RecoveryQuestion and RecoveryDiskFull.
namespace answer {
constexpr int32_t yes = 1;
constexpr int32_t no = 2;
constexpr int32_t cancel = 3;
constexpr int32_t yesToAll = 4;
constexpr int32_t noToAll = 5;
constexpr int32_t diskFullGoOn = 0;
constexpr int32_t diskFullStop = 1;
}  // namespace answer

// The window's side of the engine. Every method but RecoveryTranslate runs on
// the main thread; RecoveryTranslate runs on the thread that needs the text.
class IRecoveryEventListener {
public:
    virtual ~IRecoveryEventListener() = default;

    // percent 0..100, or -1 when none is known; false once the user cancelled.
    virtual bool RecoveryProgress(double percent) = 0;
    virtual void RecoveryMessage(TLogLevel level, const std::string& text) = 0;
    virtual void RecoveryThreadFinished(TRecoveryThread* thread) = 0;
    virtual void RecoveryStatusText(const std::string& text) = 0;
    // An existing destination file: one of the answer codes 1 to 5.
    virtual int32_t RecoveryQuestion(const std::string& text) = 0;
    virtual void diskListChanged() = 0;
    virtual void RecoveryItemChanged(TVolumeItem* item) = 0;
    // The window looks the key up with the prefix "core_".
    virtual void RecoveryTranslate(const std::string& key, std::string& text) = 0;
    virtual void RecoveryInfoMsg(const std::string& text, int32_t number) = 0;
    // The destination is full: 0 go on (ignored, or another SavePath chosen), 1 stop.
    virtual int32_t RecoveryDiskFull(const std::string& text, uint64_t neededSize) = 0;
    virtual void RecoveryStatistic(const TRecoveryStatistic& statistic) = 0;
};

// Block-cache sizes of one disk type, in bytes.
struct TDiskCacheSizes {
    uint32_t cacheSize = 0;
    uint32_t readAheadSize = 0;
};

class TRecovery final : public TBaseObject {
    VESTREL_FINAL_CLASS(TRecovery)
public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint32_t FWorkBufferSize = 0x400000;
    // Non-forced progress events reach the window at most this often.
    static constexpr std::chrono::seconds progressInterval{2};

    TRecovery();
    ~TRecovery() override;
    TRecovery(const TRecovery&) = delete;
    TRecovery& operator=(const TRecovery&) = delete;

    // The window; not owned. Set before any operation starts.
    void setListener(IRecoveryEventListener* listener) noexcept { listener_.store(listener); }
    IRecoveryEventListener* getListener() const noexcept { return listener_.load(); }
    // Not owned. Without one, every event is called on the thread that raises it.
    void setDispatcher(IMainThreadDispatcher* dispatcher) noexcept { dispatcher_.store(dispatcher); }
    IMainThreadDispatcher* getDispatcher() const noexcept { return dispatcher_.load(); }
    // The time source of the progress throttle.
    void setProgressClock(std::function<Clock::time_point()> clock);

    void incFatalErrorCounter() noexcept { ++FatalErrorCounter; }
    void resetFatalErrorCounter();
    int64_t getFatalErrorCounter() const noexcept { return FatalErrorCounter.load(); }

    void setOption(bool on, uint64_t bits) noexcept { options = on ? (options | bits) : (options & ~bits); }
    bool hasOption(uint64_t bits) const noexcept { return (options & bits) != 0; }

    // ---- Disk and volume ----------------------------------------------------

    // Discards the results and wraps the disk (not owned) in a new read-only
    // cache; false when the cache cannot open it (it stays selected).
    bool setDisk(TDisk* disk);
    bool setDestDisk(TDisk* disk);
    TCachedDisk* getDisk() const noexcept { return FDisk.get(); }
    TDisk* getDestDisk() const noexcept { return FDestDisk; }
    // Mounts the selected disk by trying every known file system; without one
    // an unmounted HFS volume stands in, so that a scan always has a volume.
    void openDiskAsVolume(bool addRootItem);
    void openDiskAsOSVolume(bool unused);
    // The disk offsets at which the partitions of the selected disk start,
    // those of tables inside partitions included, when no file system
    // mounts at the disk's start; empty when one does. A deleted-file scan
    // of such a disk lists each partition that mounts.
    std::vector<int64_t> partitionOffsetsOfUnmountedDisk();
    // Hangs a found volume (created from fsType when none is given) into the
    // result tree and keeps it; nil without a result root or volume class.
    TVolume* addVolume(TFileSystemType fsType, std::unique_ptr<TVolume> volume = nullptr);
    uint32_t getVolumeCount() const noexcept { return FVolumes.Count(); }
    TVolume* getVolume(uint32_t index) const { return FVolumes.Get(index); }

    // ---- Result tree ---------------------------------------------------------

    // Readers on other threads hold the tree between true and false.
    void lockRootItem(bool lock);
    // Waits until no reader holds the tree, then replaces the root; the
    // previous root is not freed.
    void setRootItem(TVolumeItem* item);
    // Frees the result tree, the items wiped out of it and every found volume.
    void deleteRootItem();
    TVolumeItem* getRootItem();
    // Takes a wiped item out of its folder. It is kept until the result tree
    // is freed: the views and the last operation's parameters may still hold
    // it. False when it has no folder.
    bool detachWipedItem(TVolumeItem* item);

    // ---- Worker threads --------------------------------------------------------

    TRecoveryThread* getActiveRecoveryThread();
    // Main thread: waits, running the worker's hand-overs, until the worker
    // has finished and the window has handled its end, then frees it.
    void waitForActiveRecoveryThread();
    // Every start method: waits for the previous worker, then creates the
    // worker with the engine as owner and the arguments, stores and starts it.
    template <typename Worker, typename... Args>
    Worker* startThread(Args&&... args)
    {
        waitForActiveRecoveryThread();
        std::lock_guard guard(FThreadLock);
        auto worker = std::make_unique<Worker>(this, std::forward<Args>(args)...);
        Worker* started = worker.get();
        FActiveThread = std::move(worker);
        started->start();
        return started;
    }
    TRecoveryThread* startScan();
    // The list holds references into the result tree; it is copied.
    TRecoveryThread* startSave(const TVolumeItemList& items);
    // False when writing below the path could overwrite the selected disk:
    // the path lies on it, on one of its partitions, on the disk that holds
    // it, or on a device stacked on any of these.
    bool isSavingPathSafe(const std::string& path);

    // ---- Disk tools -------------------------------------------------------------
    // Each start method runs its tool on a worker that keeps the tool's result.
    // A tool answers true only when every block was moved, nothing was
    // refused and the user did not cancel.

    TRecoveryThread* startCreateImageFile(TDisk* disk, const std::string& fileName);
    TRecoveryThread* startRestoreImageFile(TDisk* disk, const std::string& fileName);
    TRecoveryThread* startCopyDisk(TDisk* source, TDisk* destination);
    TRecoveryThread* startRefreshDisk(TDisk* disk);
    TRecoveryThread* startCleanupDisk(TDisk* disk);
    TRecoveryThread* startWipeDisk(TDisk* disk);
    // The disk's raw blocks into a file, zeros where a block could not be read.
    bool doCreateImageFile(TDisk* disk, const std::string& fileName);
    bool doRestoreImageFile(TDisk* disk, const std::string& fileName);
    // Block sizes may differ; the destination must be at least as large.
    bool doCopyDisk(TDisk* source, TDisk* destination);
    // Reads every block and writes back the ones that could be read.
    bool doRefreshDisk(TDisk* disk);
    // The wipe method's bytes (FWipeParams) over every block.
    bool doWipeDisk(TDisk* disk);
    // The report of a disk wipe, when the options ask for one: the disk, the
    // date, the method and how far the wipe came.
    void writeDiskWipeReport(TDisk& disk, int32_t method, int64_t wipedBlocks, int64_t blockCount, bool complete);
    // Fills the free space of the mounted volume with the wipe method's
    // bytes, then frees it.
    bool doCleanupDisk(TDisk* disk);
    // The write call of the clean-up files; ::write unless set.
    std::function<ssize_t(int fd, const void* buffer, size_t count)> cleanupWrite;
    // The time source of the progress throttle, for the disk tools' own throttle.
    Clock::time_point progressNow() const { return progressClock_(); }

    // ---- Operations (run by the workers) ----------------------------------------

    void doScan();
    // Finds the byte offset at which the data of each block starts.
    void blockOffsetDetection(TCachedDisk* disk);
    // The gaps between the partitions of scanDisk that a quick scan visits.
    void createQuickScanList(TDisk* scanDisk, TScanRangeVector& list);
    void doSave(TVolumeItemList& list);

    // ---- Item wipe, folder report and item search ----------------------------------
    // (wipeitems.cpp, folderreport.cpp, itemsearch.cpp)

    // The lists hold references into the result tree; they are copied. The
    // report writer belongs to the caller and must outlive the worker.
    TRecoveryThread* startWipe(const TVolumeItemList& items);
    TRecoveryThread* startCreateFolderReport(const TVolumeItemList& items, TTextReaderWriter* writer,
                                             const std::string& title, const std::string& footer, bool asHTML);
    TRecoveryThread* startSearchItems(const std::string& searchText);
    void doWipe(TVolumeItemList& list);
    void doCreateFolderReport(TVolumeItemList& list, TTextReaderWriter* writer, const std::string& title,
                              const std::string& footer, bool asHTML);
    // Appends the item's rows (a folder's with everything below it) to text;
    // while a report runs, every row goes on to its writer at once, so text
    // holds one row at most. False when cancelled or failed.
    bool writeFolderReportEntries(TVolumeItem* item, std::string& text, bool asHTML);
    void doSearchItems(const std::string& searchText);
    // The callback of the search walk: links a matching item into the results.
    void matchSearchItem(TVolumeItem* item, bool& stop, bool& keep);
    // Drops every link of the search results; nothing is freed.
    void clearSearchResults();
    // The local wall-clock time of the wipe report's dates, in Unix seconds.
    void setReportClock(std::function<int64_t()> clock) { reportClock_ = std::move(clock); }

    // ---- Events --------------------------------------------------------------------

    bool fireProgressEvent(bool force, double percent);
    bool fireProgress(double percent) { return fireProgressEvent(false, percent); }
    // Any thread; lines from other threads than the main one reach the window
    // in order, batched, without waiting for it.
    void fireRecoveryMsg(TLogLevel level, const std::string& text);
    void fireItemChanged(TVolumeItem* item);
    int32_t fireQuestion(const std::string& text);
    void fireStatusText(const std::string& text);
    void fireDiskListChanged();
    void fireRecoveryThreadFinishedEvent(TRecoveryThread* thread);
    void fireRecoveryInfoMsg(const std::string& text, int32_t number);
    // Without a listener the answer is stop: nothing can make room.
    int32_t fireRecoveryDiskFull(const std::string& text, uint64_t neededSize);
    void fireStatisticChanged(const TRecoveryStatistic& statistic);

    // The window's text of the key, asked on the calling thread; the key
    // itself without a listener.
    void translate(const std::string& key, std::string& text);
    std::string translate(const std::string& key);
    // The window's text of the key with the number put in its "%d"
    // ("Lost folder at cluster 3"); without a listener, or when the
    // window's text takes no number, the untranslated pattern ("Cluster %d").
    std::string translateNumbered(const std::string& key, const char* untranslated, int64_t number);
    // The window's mark of a damaged file: "Damaged", and for a deleted file
    // that others have written over, the share they took, first, so that a
    // narrow column still shows it ("40% overwritten", "Overwritten whole");
    // empty for a sound one.
    std::string damagedMark(TVolumeItem& item);

    // Runs the task on the main thread and waits for it (at once without a
    // dispatcher or on the main thread).
    void runOnMainThread(const std::function<void()>& task);

    // Makes the engine block that holds ofs the current one; never backwards.
    void skipScanToOfs(uint64_t ofs);

    // ---- Parameter callbacks ------------------------------------------------------

    void onParamsProgress(TBaseObject* sender, TGeneralParams& params);
    bool onParamsCheckCancel(TBaseObject* sender, TGeneralParams& params);
    void onParamsItemStatus(TBaseObject* sender, TGeneralParams& params);
    void onParamsItemDone(TBaseObject* sender, TGeneralParams& params);
    int32_t onParamsQuestion(TBaseObject* sender, TGeneralParams& params);
    int32_t onParamsDiskFull(TBaseObject* sender, TGeneralParams& params);
    void countFoundObject(TAbstractAnalyser* sender, TBaseObject* found);

    // ---- State ------------------------------------------------------------------------

    std::atomic<int64_t> FatalErrorCounter{0};
    int64_t FProcessedBytes = 0;
    int64_t FProcessedItems = 0;
    std::unique_ptr<TRecoveryStatistic> FStatistic;
    std::unique_ptr<TRecoveryMounter> FMounter;
    TStopWatch FScanStopWatch;
    TScanType scanType = TScanType::scanDeletedFiles;

    std::unique_ptr<TCachedDisk> FDisk;
    TDisk* FDestDisk = nullptr;  // not owned
    TVolumeItem* FSearchResultsFolder = nullptr;  // inside the result tree
    std::string mimeFilter;
    std::string signatureFilePath;
    // The text analyser's keyword filter keeps only texts holding one of these.
    std::vector<std::string> searchKeywords;
    std::string FSearchText;
    TDataBlock FDataBlock;
    // Whether the engine block in FDataBlock (its first scanEngineBlockSize
    // bytes) is all zeros. Free space mostly is, and several analysers turn
    // such a block down: the first that asks pays for the test.
    bool scanBlockIsZero()
    {
        if (scanBlockZero < 0) testScanBlockForZeros();
        return scanBlockZero == 1;
    }
    std::unique_ptr<TVolume> AnalyseVolume;
    TFileSystemType AnalyseFSType = TFileSystemType::None;
    // The deleted files' data that a walk of AnalyseVolume listed during a
    // deleted-files scan; the used-block test passes it as a live file's.
    TListedAllocationBlocks listedAllocationBlocks;

    // Scan state: written on the worker by the scan driver and skipScanToOfs.
    uint64_t scanDiskOfs = 0;
    uint64_t FScanBytesDone = 0;
    uint64_t scanDiskBlock = 0;
    uint32_t diskBlocksPerScanEngineBlock = 1;
    uint32_t scanEngineBlockSize = 0;
    uint64_t FScanEngineBlockCount = 0;
    uint64_t FScanEngineBlock = 0;
    uint64_t ScanEngineFirstDiskBlock = 0;
    // scanBlockIsZero's answer for the block read last: -1 until asked.
    int8_t scanBlockZero = -1;
    // How many bytes from FDataBlock.data() on lie in memory as the disk
    // holds them, the block's own and, where the cache's lines follow in
    // memory, those past it, which an analyser may read in place until the
    // next block. 0 where the block may hold blocks the disk gave up on,
    // whose every read through the cache is counted.
    uint32_t scanBytesInPlace = 0;
    void testScanBlockForZeros();

    TFileSystemSet fileSystems = 0;
    uint32_t offeredScanTypes = 0;
    std::array<TDiskCacheSizes, 4> cacheSizes;
    uint64_t options = opt::defaults;
    std::atomic<bool> cancelled{false};
    std::unique_ptr<TAbstractRawAnalyser> rawAnalyser;
    int32_t FRememberedAnswer = 0;
    std::string SavePath;
    std::string TempPath;
    void* FWorkBuffer = nullptr;  // owned, FWorkBufferSize bytes
    std::unique_ptr<TWipeParams> FWipeParams;
    std::unique_ptr<TCalcOverAllSizeParams> FCalcOverAllSizeParams;
    std::unique_ptr<TSaveParams> FSaveParams;
    std::unique_ptr<TScanParams> FScanParams;
    int64_t FReportTopCount = 0;

private:
    struct TMessageQueue;

    // A disk tool's target other than the selected disk itself that shares
    // storage with it, or, for a tool that writes files below folder, whose
    // folder lies on it: the refusal is logged under the tool's name.
    bool refuseTargetOfSource(const char* tool, TDisk* target, const std::string& folder = {});

    void freeVolumes();
    void releaseAnalyseVolume();

    std::atomic<IRecoveryEventListener*> listener_{nullptr};
    std::atomic<IMainThreadDispatcher*> dispatcher_{nullptr};

    std::mutex FRootItemLock;
    std::condition_variable FRootItemFree;
    int32_t FRootItemUsers = 0;
    TVolumeItem* FRootItem = nullptr;  // owned, with the whole tree

    std::recursive_mutex FThreadLock;
    std::unique_ptr<TRecoveryThread> FActiveThread;

    TManagedVector<TVolume> FVolumes{16};
    // Wiped items taken out of the result tree; freed with it, before the
    // volumes they belong to.
    TManagedVector<TVolumeItem> FDetachedItems{16};

    std::function<Clock::time_point()> progressClock_;
    std::optional<Clock::time_point> lastProgressDelivery_;

    std::shared_ptr<TMessageQueue> messages_;
    std::function<int64_t()> reportClock_;
    // The writer of the folder report that runs, nil between reports.
    TTextReaderWriter* reportWriter_ = nullptr;
    bool analyseVolumeHoldsDisk_ = false;
};

// Logs a tree model as indented lines, one per node, children of a node
// only while its depth is below maxDepth.
void dumpTreeModel(TTreeModelInterface& model, int32_t maxDepth, TLogLevel level);

}  // namespace vestrel
