// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/recovery.h"

#include <cstdlib>
#include <thread>

#include "core/dispatcher.h"
#include "core/filetimes.h"
#include "core/programenvironment.h"
#include "core/textreader.h"
#include "disks/disks.h"
#include "engine/itemsearch.h"
#include "engine/models.h"
#include "engine/recoverythreads.h"
#include "engine/reporttext.h"
#include "engine/savingpath.h"

namespace vestrel {

namespace {

constexpr TFileSystemSet OpticalFileSystems = FileSystemBit(TFileSystemType::ISO) | FileSystemBit(TFileSystemType::Raw);
constexpr TFileSystemSet DefaultFileSystems =
    FileSystemBit(TFileSystemType::FAT) | FileSystemBit(TFileSystemType::HFS) | FileSystemBit(TFileSystemType::NTFS) |
    FileSystemBit(TFileSystemType::EXT2) | FileSystemBit(TFileSystemType::Raw) | FileSystemBit(TFileSystemType::ExFAT);

// The enumerator's value is the position of the bit, so a type with value 3 gives 8. Values have
// to stay below 32, the width of the shifted number.
constexpr uint32_t ScanTypeBit(TScanType type) { return uint32_t{1} << static_cast<uint32_t>(type); }

// The stand-in volume of a disk without a known file system when no HFS
// volume class is registered: allocation blocks are disk blocks and none is
// in use, so a scan looks at everything.
class TUnmountedDiskVolume final : public TVolume {
    VESTREL_FINAL_CLASS(TUnmountedDiskVolume)
public:
    TUnmountedDiskVolume(TDisk* disk, TScanParams* scanParams) : TVolume(disk, scanParams)
    {
        if (disk) setAllocationBlockSize(static_cast<int32_t>(disk->getBlockSize()));
    }
    bool isAllocationBlockUsed(int64_t) override { return false; }
};

}  // namespace

// Log lines of threads other than the main one, kept in order until the main
// thread delivers them in one go. The main thread's tasks keep it alive, so
// a task that runs after the engine has gone finds no listener and does nothing.
struct TRecovery::TMessageQueue {
    std::mutex lock;
    std::vector<std::pair<TLogLevel, std::string>> lines;
    bool drainPosted = false;
    IRecoveryEventListener* listener = nullptr;

    // Takes the whole batch under the lock and delivers it after the lock is given back, so a
    // listener that logs from RecoveryMessage does not deadlock and a worker can go on adding
    // lines. Without a listener the batch is dropped.
    void drain()
    {
        std::vector<std::pair<TLogLevel, std::string>> batch;
        IRecoveryEventListener* target;
        {
            std::lock_guard guard(lock);
            batch.swap(lines);
            // Cleared in the same locked step as the swap: a line added afterwards finds the flag
            // false and posts a new drain, so it is not left waiting in the queue.
            drainPosted = false;
            target = listener;
        }
        if (!target) return;
        for (const auto& [level, text] : batch) target->RecoveryMessage(level, text);
    }
};

TRecovery::TRecovery()
    : FStatistic(nullptr),
      progressClock_([] { return Clock::now(); }),
      messages_(std::make_shared<TMessageQueue>())
{
    FScanStopWatch.Start();
    // Sizes by disk type, which setDisk turns into the cache and the read-ahead: 0x400000 is 4 MiB
    // and 0x40000 is 256 KiB. Fixed disks get twice as much of both.
    cacheSizes[dtUnknown] = {0x400000, 0x40000};
    cacheSizes[dtRemovable] = {0x400000, 0x40000};
    cacheSizes[dtCD_DVD] = {0x400000, 0x40000};
    cacheSizes[dtFixed] = {0x800000, 0x80000};

    rawAnalyser = createRawAnalyserInstance(this);
    if (rawAnalyser) setOption(rawAnalyser->useSigMatcher, opt::UseSigMatcherInRawAnalyser);

    // One buffer serves both the save and the wipe parameters, so the two operations must not run
    // at the same time.
    FWorkBuffer = std::malloc(FWorkBufferSize);
    if (!FWorkBuffer) RaiseException(EFatalError(Format("Error allocating %d bytes for workingBuf", FWorkBufferSize)));

    TempPath = GetAllowedDataWritePath(dwptTempData);
    SavePath = GetAllowedDataWritePath(dwptSave);

    const auto bufferSize = static_cast<int32_t>(FWorkBufferSize);
    const auto optionBits = static_cast<int64_t>(options);
    FWipeParams = std::make_unique<TWipeParams>(FWorkBuffer, bufferSize, optionBits);
    FWipeParams->reset();
    // The events capture this. A parameter object must therefore not fire once the engine is gone,
    // which is one reason why the destructor waits for the worker.
    FWipeParams->OnProgress = [this](TBaseObject* s, TGeneralParams& p) { onParamsProgress(s, p); };
    FWipeParams->OnCheckCancel = [this](TBaseObject* s, TGeneralParams& p) { return onParamsCheckCancel(s, p); };
    FWipeParams->OnItemStatus = [this](TBaseObject* s, TGeneralParams& p) { onParamsItemStatus(s, p); };

    FCalcOverAllSizeParams = std::make_unique<TCalcOverAllSizeParams>(optionBits);
    FCalcOverAllSizeParams->reset();
    FCalcOverAllSizeParams->OnProgress = [this](TBaseObject* s, TGeneralParams& p) { onParamsProgress(s, p); };
    FCalcOverAllSizeParams->OnCheckCancel = [this](TBaseObject* s, TGeneralParams& p) {
        return onParamsCheckCancel(s, p);
    };

    FSaveParams = std::make_unique<TSaveParams>(FWorkBuffer, bufferSize, optionBits);
    FSaveParams->reset();
    FSaveParams->OnProgress = [this](TBaseObject* s, TGeneralParams& p) { onParamsProgress(s, p); };
    FSaveParams->OnCheckCancel = [this](TBaseObject* s, TGeneralParams& p) { return onParamsCheckCancel(s, p); };
    FSaveParams->OnDiskFull = [this](TBaseObject* s, TGeneralParams& p) { return onParamsDiskFull(s, p); };
    FSaveParams->OnQuestion = [this](TBaseObject* s, TGeneralParams& p) { return onParamsQuestion(s, p); };

    FScanParams = std::make_unique<TScanParams>(optionBits);
    FScanParams->reset();
    FScanParams->OnProgress = [this](TBaseObject* s, TGeneralParams& p) { onParamsProgress(s, p); };
    FScanParams->OnCheckCancel = [this](TBaseObject* s, TGeneralParams& p) { return onParamsCheckCancel(s, p); };
    FScanParams->OnItemDone = [this](TBaseObject* s, TGeneralParams& p) { onParamsItemDone(s, p); };

    FStatistic = std::make_unique<TRecoveryStatistic>();
    // The mounter is handed the scan parameters, so they have to be created before it.
    FMounter = std::make_unique<TRecoveryMounter>(FScanParams.get());
}

// The order matters. The worker ends first, because it may still use the disk, the tree and the
// buffer; setDisk(nullptr) then takes down the tree and the volumes and closes the disk. The work
// buffer is freed last, since the save and wipe parameters only point to it.
TRecovery::~TRecovery()
{
    Log(TLogLevel::Info, "destroy");
    waitForActiveRecoveryThread();
    setDisk(nullptr);
    {
        std::lock_guard guard(messages_->lock);
        // Drain tasks that are still posted share the queue, not the engine. With the listener
        // cleared under the lock they drop their lines instead of calling it.
        messages_->listener = nullptr;
    }
    rawAnalyser.reset();
    std::free(FWorkBuffer);
}

void TRecovery::setProgressClock(std::function<Clock::time_point()> clock)
{
    progressClock_ = std::move(clock);
    // Time points of the old clock cannot be compared with those of the new one, so the last
    // delivery is forgotten and the next report goes through whatever the interval.
    lastProgressDelivery_.reset();
}

void TRecovery::resetFatalErrorCounter()
{
    Log(TLogLevel::Info, "resetFatalErrorCounter");
    FatalErrorCounter = 0;
}

// ---- Disk and volume -------------------------------------------------------------

bool TRecovery::setDisk(TDisk* disk)
{
    if (!FDisk && !disk) return true;
    LogFmt(TLogLevel::Info, "setDisk=%s", AddressText(disk));
    if (disk)
        LogFmt(TLogLevel::Info, "%s (%s), disktype=%d, devicePath=%s, mountpoint=%s", disk->getName(),
               GetDiskClassName(disk), disk->getDiskType(), disk->getDevicePath(), disk->getMountPoint());
    // Tree and volume go before the disk is closed: releaseAnalyseVolume gives back the volume's
    // open count through FDisk, which must still exist then.
    deleteRootItem();
    releaseAnalyseVolume();
    if (FDisk) {
        LogFmt(TLogLevel::Info, "closing disk (%s)", FDisk->getName());
        FDisk->close();
        FDisk.reset();
    }
    if (!disk) return true;

    disk->AutoAddBadBlocks = hasOption(opt::autoAddBadBlocks);
    disk->AutoSkipBadBlocks = hasOption(opt::autoSkipBadBlocks);
    disk->FastBadBlockSkipping = hasOption(opt::fastSkipBadBlocks);

    const uint32_t diskType = disk->getDiskType();
    // A disk type beyond the end of the table uses the entry for unknown disks instead of reading
    // past it.
    const TDiskCacheSizes& sizes = cacheSizes[diskType < cacheSizes.size() ? diskType : dtUnknown];
    // Clearing the low 12 bits rounds down to a multiple of 4096: 0x40FFF becomes 0x40000, and
    // anything below 4096 becomes 0.
    const uint32_t cacheSize = sizes.cacheSize & ~uint32_t{4095};
    const uint32_t readAheadSize = sizes.readAheadSize & ~uint32_t{4095};
    LogFmt(TLogLevel::Info, "setDisk: %s, cacheSize=%d, ReadAheadSize=%d", disk->getName(), cacheSize, readAheadSize);

    auto cached = std::make_unique<TCachedDisk>(disk, cacheSize, readAheadSize);
    const bool opened = cached->open(false);
    if (!opened) LogFmt(TLogLevel::Error, "Error opening cached disk for %s.", disk->getName());
    // The disk is kept even when opening failed. The engine then has a selected disk although the
    // method returns false, so the return value is the caller's only direct sign of the failure.
    FDisk = std::move(cached);
    FScanParams->setScanRangePercent(*FDisk, 0, 100);

    fileSystems = diskType == dtCD_DVD ? OpticalFileSystems : DefaultFileSystems;
    // The offered scans are built up from these four. A whole fixed disk adds lost volumes but
    // neither browsing nor, even when mounted, wiping; a partition adds browsing, and wiping too
    // if it has a mount point. An optical disk can browse even when it is a whole physical disk.
    offeredScanTypes = ScanTypeBit(TScanType::scanDeletedFiles) | ScanTypeBit(TScanType::scanLostFiles) |
                       ScanTypeBit(TScanType::scanDiskDiags) | ScanTypeBit(TScanType::scanDiskTools);
    if (!disk->isWholePhysicalDisk() || diskType == dtCD_DVD) {
        offeredScanTypes |= ScanTypeBit(TScanType::scanBrowse);
        if (!disk->getMountPoint().empty()) offeredScanTypes |= ScanTypeBit(TScanType::scanWipe);
    }
    if (disk->isWholePhysicalDisk()) offeredScanTypes |= ScanTypeBit(TScanType::scanLostVolumes);
    return opened;
}

bool TRecovery::setDestDisk(TDisk* disk)
{
    if (disk != FDestDisk) {
        LogFmt(TLogLevel::Info, "setDestDisk=%s", AddressText(disk));
        if (disk)
            LogFmt(TLogLevel::Info, "%s (%s), disktype=%d, devicePath=%s, mountpoint=%s", disk->getName(),
                   GetDiskClassName(disk), disk->getDiskType(), disk->getDevicePath(), disk->getMountPoint());
        FDestDisk = disk;
    }
    return true;
}

// Must run while FDisk still exists. Clearing the flag keeps a second call from closing the disk
// twice, so calling this without a volume is harmless.
void TRecovery::releaseAnalyseVolume()
{
    // A mounted volume keeps one open count of the disk; it goes with the volume.
    if (AnalyseVolume && analyseVolumeHoldsDisk_ && FDisk) FDisk->close();
    analyseVolumeHoldsDisk_ = false;
    AnalyseVolume.reset();
    AnalyseFSType = TFileSystemType::None;
}

// Leaves AnalyseVolume set whether or not the mount works, so that a scan of an unreadable disk
// still has a volume to go by. Only a mounted volume marks the disk as held and supplies a root
// item; after a failed mount the root is null and AnalyseFSType stays None.
void TRecovery::openDiskAsVolume(bool addRootItem)
{
    Log(TLogLevel::Debug, "openDiskAsVolume");
    if (!FDisk) {
        Log(TLogLevel::Error, "error: no disk selected");
        return;
    }
    FDisk->invalidate();
    deleteRootItem();
    releaseAnalyseVolume();

    TFileSystemType fsType = TFileSystemType::None;
    std::unique_ptr<TVolume> volume;
    const bool mounted = FMounter->automount(FDisk.get(), addRootItem, fsType, volume);
    if (mounted) {
        AnalyseFSType = fsType;
        AnalyseVolume = std::move(volume);
        analyseVolumeHoldsDisk_ = true;
    } else {
        AnalyseVolume = createVolumeInstance(TFileSystemType::HFS, FDisk.get(), FScanParams.get());
        if (!AnalyseVolume) AnalyseVolume = std::make_unique<TUnmountedDiskVolume>(FDisk.get(), FScanParams.get());
    }
    setRootItem(mounted ? AnalyseVolume->rootItem : nullptr);
    LogFmt(TLogLevel::Info, "openDiskAsVolume: automount result=%d", mounted ? 1 : 0);
}

namespace {

// Partition tables inside partitions are followed this deep.
constexpr int kMaxPartitionDepth = 8;

// Adds the byte offset of each partition, counted from the start of the outermost disk, and puts a
// partition before those nested in it. With 512-byte blocks, a partition at block 2048 gives
// 1048576, and one at block 63 inside it gives 1048576 + 32256 = 1080832.
void CollectPartitionOffsets(TDisk* disk, int64_t diskOffset, int depth, std::vector<int64_t>& offsets)
{
    // Depth starts at 0 and 8 is still allowed, so up to nine levels are collected. The bound also
    // ends the recursion when a table leads back to itself.
    if (!disk || depth > kMaxPartitionDepth) return;
    const uint32_t count = disk->getPartitionCount();
    for (uint32_t i = 0; i < count; ++i) {
        auto* partition = dynamic_cast<TPartition*>(disk->getPartition(i));
        if (!partition) continue;
        const int64_t offset = diskOffset + partition->getFirstBlock() * int64_t{disk->getBlockSize()};
        offsets.push_back(offset);
        CollectPartitionOffsets(partition, offset, depth + 1, offsets);
    }
}

}  // namespace

std::vector<int64_t> TRecovery::partitionOffsetsOfUnmountedDisk()
{
    std::vector<int64_t> offsets;
    // The result is empty without a disk and also when the volume has mounted, so an empty list
    // alone does not say that the disk has no partitions.
    if (!FDisk || (AnalyseVolume && AnalyseVolume->hasFlag(TVolume::flag_mountSuccess))) return offsets;
    CollectPartitionOffsets(FDisk->getUnfilteredDisk(), 0, 0, offsets);
    return offsets;
}

void TRecovery::openDiskAsOSVolume(bool)
{
    Log(TLogLevel::Debug, "openDiskAsOSVolume");
    if (!FDisk) {
        Log(TLogLevel::Error, "error: no disk selected");
        return;
    }
    deleteRootItem();
    FDisk->invalidate();
    // releaseAnalyseVolume resets the type to None, so the type found earlier is saved here and
    // put back. A volume mounted through the operating system does not replace what is known about
    // the file system.
    const TFileSystemType previousType = AnalyseFSType;
    releaseAnalyseVolume();
    AnalyseFSType = previousType;
    std::unique_ptr<TVolume> volume;
    const bool mounted = FMounter->mountAs(FDisk.get(), true, TFileSystemType::OS, volume);
    if (mounted) {
        AnalyseVolume = std::move(volume);
        analyseVolumeHoldsDisk_ = true;
        setRootItem(AnalyseVolume->rootItem);
    }
    LogFmt(TLogLevel::Info, "openDiskAsOSVolume: mount result=%d", mounted ? 1 : 0);
}

// Hangs a further volume into the result tree and needs a root item for that. Without one it
// returns null, and a volume that was passed in is destroyed with the parameter.
TVolume* TRecovery::addVolume(TFileSystemType fsType, std::unique_ptr<TVolume> volume)
{
    TVolumeItem* root = getRootItem();
    if (!root) {
        Log(TLogLevel::Error, "engine error: FRootItem=nil");
        return nullptr;
    }
    if (!volume) volume = createVolumeInstance(fsType, FDisk.get(), FScanParams.get());
    if (!volume) return nullptr;
    // Read before the list grows, so the first volume without a root item of its own is named
    // "Volume 1".
    const uint32_t before = FVolumes.Count();
    TVolume* added = volume.release();
    FVolumes.PushBack(added);
    if (!added->rootItem) added->createRootItem("Volume " + std::to_string(before + 1));
    if (!root->addChild(added->rootItem))
        LogFmt(TLogLevel::Error, "addVolume: the root of %s cannot join the result tree", added->name);
    LogFmt(TLogLevel::Info, "addVolume (#%d): %s (%s)", FVolumes.Count(), added->name, AddressText(added));
    return added;
}

// ---- Result tree ---------------------------------------------------------------------

void TRecovery::lockRootItem(bool lock)
{
    {
        // The users are counted, so each lock needs its own unlock. A surplus unlock is ignored
        // rather than taking the count below zero, which would block setRootItem.
        std::lock_guard guard(FRootItemLock);
        if (lock)
            ++FRootItemUsers;
        else if (FRootItemUsers > 0)
            --FRootItemUsers;
    }
    FRootItemFree.notify_all();
}

// Waits until no user of the tree is left before it swaps the pointer. A thread that holds a lock
// through lockRootItem must give it back before coming here, or it waits for itself for ever.
void TRecovery::setRootItem(TVolumeItem* item)
{
    LogFmt(TLogLevel::Info, "setRootItem (%s)", AddressText(item));
    std::unique_lock guard(FRootItemLock);
    FRootItemFree.wait(guard, [&] { return FRootItemUsers == 0; });
    FRootItem = item;
}

// Fetching the pointer does not count as a use of the tree. A caller that works with it while
// another thread may replace the tree has to be inside lockRootItem.
TVolumeItem* TRecovery::getRootItem()
{
    std::lock_guard guard(FRootItemLock);
    return FRootItem;
}

void TRecovery::deleteRootItem()
{
    TVolumeItem* root = getRootItem();
    LogFmt(TLogLevel::Info, "deleteRootItem (%s)", AddressText(root));
    // The search results link to items of the tree, so they are cleared while those items still
    // exist.
    clearSearchResults();
    if (root) {
        LogFmt(TLogLevel::Info, "freeing %s (%s, %s)", root->name, root->className(), AddressText(root));
        // Unhooked before the delete: setRootItem waits for the last user, and whoever asks
        // afterwards gets null instead of a dying item.
        setRootItem(nullptr);
        delete root;
    }
    FDetachedItems.Clear();
    FSearchResultsFolder = nullptr;
    // The volumes go after the tree, so the items are destroyed while the volumes they came from
    // are still there.
    freeVolumes();
}

// Takes a wiped item out of the tree without destroying it, so pointers to it that are still in
// use stay good; deleteRootItem empties the list later. A null item or one without a parent, such
// as the root, is refused.
bool TRecovery::detachWipedItem(TVolumeItem* item)
{
    TVolumeItem* folder = item ? item->parent : nullptr;
    if (!folder || !folder->detachChild(item)) return false;
    LogFmt(TLogLevel::Info, "detachWipedItem: %s (%s)", item->name, AddressText(item));
    FDetachedItems.PushBack(item);
    return true;
}

void TRecovery::freeVolumes()
{
    while (!FVolumes.IsEmpty()) {
        TVolume* volume = FVolumes.Get(FVolumes.Count() - 1);
        LogFmt(TLogLevel::Info, "-------------freeing volume %s (%s, %s)---------------", volume->name,
               volume->className(), AddressText(volume));
        FVolumes.DeleteLast();
    }
}

// ---- Worker threads ----------------------------------------------------------------------

TRecoveryThread* TRecovery::getActiveRecoveryThread()
{
    std::lock_guard guard(FThreadLock);
    return FActiveThread.get();
}

// Does not cancel anything: a paused worker is set going again and runs to its own end, however
// long that takes.
void TRecovery::waitForActiveRecoveryThread()
{
    Log(TLogLevel::Info, "waitForActiveRecoveryThread");
    TRecoveryThread* worker = getActiveRecoveryThread();
    if (!worker) return;
    Log(TLogLevel::Info, "Waiting for active recovery thread to finish");
    worker->continueOperation();
    IMainThreadDispatcher* dispatcher = getDispatcher();
    // The worker may be blocked in runOnMainThread, waiting for this very thread. On the main
    // thread the loop therefore has to process pending tasks; merely sleeping would leave both
    // waiting for each other.
    const bool pump = dispatcher && dispatcher->isMainThread();
    while (!worker->finished()) {
        if (pump)
            dispatcher->processPending(std::chrono::milliseconds(10));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Log(TLogLevel::Info, "active recovery thread finished");
    std::unique_ptr<TRecoveryThread> finished;
    {
        std::lock_guard guard(FThreadLock);
        // Moved out under the lock, so getActiveRecoveryThread returns null from here on, while
        // the object lives until it has been joined.
        finished = std::move(FActiveThread);
    }
    // Joined outside the lock: the worker's last log line may still ask for
    // the active worker while its thread ends.
    finished->join();
    finished.reset();
}

TRecoveryThread* TRecovery::startScan() { return startThread<TScanRecoveryThread>(); }

TRecoveryThread* TRecovery::startSave(const TVolumeItemList& items) { return startThread<TSaveRecoveryThread>(items); }

TRecoveryThread* TRecovery::startCreateImageFile(TDisk* disk, const std::string& fileName)
{
    // The lambda copies the file name but holds only a pointer to the disk, so the caller must
    // keep the disk alive until the worker has ended. The same goes for the other operations that
    // are given a disk.
    return startThread<TCreateImageRecoveryThread>(
        [disk, fileName](TRecovery& engine) { return engine.doCreateImageFile(disk, fileName); });
}

TRecoveryThread* TRecovery::startRestoreImageFile(TDisk* disk, const std::string& fileName)
{
    return startThread<TRestoreImageRecoveryThread>(
        [disk, fileName](TRecovery& engine) { return engine.doRestoreImageFile(disk, fileName); });
}

TRecoveryThread* TRecovery::startCopyDisk(TDisk* source, TDisk* destination)
{
    return startThread<TCopyDiskRecoveryThread>(
        [source, destination](TRecovery& engine) { return engine.doCopyDisk(source, destination); });
}

TRecoveryThread* TRecovery::startRefreshDisk(TDisk* disk)
{
    return startThread<TRefreshDiskRecoveryThread>([disk](TRecovery& engine) { return engine.doRefreshDisk(disk); });
}

TRecoveryThread* TRecovery::startCleanupDisk(TDisk* disk)
{
    return startThread<TCleanupDiskRecoveryThread>([disk](TRecovery& engine) { return engine.doCleanupDisk(disk); });
}

TRecoveryThread* TRecovery::startWipeDisk(TDisk* disk)
{
    return startThread<TWipeDiskRecoveryThread>([disk](TRecovery& engine) { return engine.doWipeDisk(disk); });
}

bool TRecovery::isSavingPathSafe(const std::string& path)
{
    LogFmt(TLogLevel::Info, "isSavingPathSafe: %s", path);
    bool safe = true;
    if (FDisk) {
        LogFmt(TLogLevel::Info, "disk mountpoint: %s", FDisk->getMountPoint());
        LogFmt(TLogLevel::Info, "destpath: %s", path);
        std::string reason;
        if (PathLiesOnDisk(path, FDisk.get(), reason)) {
            safe = false;
            LogFmt(TLogLevel::Warning, "isSavingPathSafe: %s", reason);
        }
    }
    LogFmt(TLogLevel::Info, "safe=%d", safe ? 1 : 0);
    return safe;
}

// ---- Events -------------------------------------------------------------------------------

void TRecovery::runOnMainThread(const std::function<void()>& task)
{
    // The tasks passed in capture local variables by reference and often write a result that is
    // read right after the call. They must have finished when this returns, so a plain post would
    // not do.
    IMainThreadDispatcher* dispatcher = getDispatcher();
    if (!dispatcher || dispatcher->isMainThread())
        task();
    else
        dispatcher->runBlocking(task);
}

// Returns false when the operation should stop, either because the waiting worker was cancelled or
// because the listener refused. A report held back by the interval, or one without a listener,
// counts as "go on". force skips the interval but not the pause.
bool TRecovery::fireProgressEvent(bool force, double percent)
{
    // The pause and the cancel of the window hold the worker here, whether
    // or not this report is let through to the window.
    if (TRecoveryThread* worker = getActiveRecoveryThread(); worker && worker->isCurrentThread()) {
        if (!worker->waitAtProgressReport()) return false;
    }
    if (!force && lastProgressDelivery_ &&
        std::chrono::duration_cast<std::chrono::seconds>(progressClock_() - *lastProgressDelivery_) < progressInterval)
        return true;
    IRecoveryEventListener* listener = getListener();
    if (!listener) return true;
    bool result = true;
    runOnMainThread([&] { result = listener->RecoveryProgress(percent); });
    // Stamped after the listener has returned, so time spent in a slow window does not use up the
    // interval before the next report.
    lastProgressDelivery_ = progressClock_();
    return result;
}

void TRecovery::fireRecoveryMsg(TLogLevel level, const std::string& text)
{
    IRecoveryEventListener* listener = getListener();
    if (!listener) return;
    IMainThreadDispatcher* dispatcher = getDispatcher();
    if (!dispatcher || dispatcher->isMainThread()) {
        {
            std::lock_guard guard(messages_->lock);
            messages_->listener = listener;
        }
        // Lines that workers queued earlier are delivered first, so the main thread's own line
        // does not overtake them.
        messages_->drain();
        listener->RecoveryMessage(level, text);
        return;
    }
    bool post = false;
    {
        std::lock_guard guard(messages_->lock);
        messages_->listener = listener;
        messages_->lines.emplace_back(level, text);
        // exchange returns the old flag, so only the first line after a drain posts a task: of 500
        // lines queued before the main thread gets round to them, one posts and 499 just join the
        // batch.
        post = !std::exchange(messages_->drainPosted, true);
    }
    if (post) dispatcher->post([queue = messages_] { queue->drain(); });
}

void TRecovery::fireItemChanged(TVolumeItem* item)
{
    if (IRecoveryEventListener* listener = getListener())
        runOnMainThread([&] { listener->RecoveryItemChanged(item); });
}

// Without a listener the answer is yes. The call in which the user picks yesToAll or noToAll
// returns that value itself, and later calls turn it into plain yes or no, so callers have to
// handle all of them.
int32_t TRecovery::fireQuestion(const std::string& text)
{
    if (hasOption(opt::silentOverwrite)) return answer::yes;
    if (FRememberedAnswer == answer::yesToAll) return answer::yes;
    if (FRememberedAnswer == answer::noToAll) return answer::no;
    int32_t result = answer::yes;
    if (IRecoveryEventListener* listener = getListener())
        runOnMainThread([&] { result = listener->RecoveryQuestion(text); });
    // Each answer is stored, but only the two "to all" answers are looked at above; after a plain
    // yes or no the next question is asked again.
    FRememberedAnswer = result;
    return result;
}

void TRecovery::fireStatusText(const std::string& text)
{
    if (IRecoveryEventListener* listener = getListener())
        runOnMainThread([&] { listener->RecoveryStatusText(text); });
}

void TRecovery::fireDiskListChanged()
{
    if (IRecoveryEventListener* listener = getListener()) runOnMainThread([&] { listener->diskListChanged(); });
}

void TRecovery::fireRecoveryThreadFinishedEvent(TRecoveryThread* thread)
{
    IRecoveryEventListener* listener = getListener();
    // Nothing is reported once waitForActiveRecoveryThread has taken the worker out.
    if (!listener || !getActiveRecoveryThread()) return;
    Log(TLogLevel::Info, "fireRecoveryThreadFinishedEvent");
    runOnMainThread([&] { listener->RecoveryThreadFinished(thread); });
}

void TRecovery::fireRecoveryInfoMsg(const std::string& text, int32_t number)
{
    Log(TLogLevel::Info, "fireRecoveryInfoMsg");
    if (IRecoveryEventListener* listener = getListener())
        runOnMainThread([&] { listener->RecoveryInfoMsg(text, number); });
}

int32_t TRecovery::fireRecoveryDiskFull(const std::string& text, uint64_t neededSize)
{
    Log(TLogLevel::Info, "fireRecoveryDiskFull");
    // Stop is the default, so a save with no listener to ask ends at a full destination instead of
    // trying again.
    int32_t result = answer::diskFullStop;
    if (IRecoveryEventListener* listener = getListener())
        runOnMainThread([&] { result = listener->RecoveryDiskFull(text, neededSize); });
    return result;
}

void TRecovery::fireStatisticChanged(const TRecoveryStatistic& statistic)
{
    if (IRecoveryEventListener* listener = getListener())
        runOnMainThread([&] { listener->RecoveryStatistic(statistic); });
}

void TRecovery::translate(const std::string& key, std::string& text)
{
    // The key is filled in first, so a listener that does not know it leaves the key as the text;
    // translateNumbered detects a missing translation by this. The listener is called on the
    // caller's own thread here, not on the main thread.
    text = key;
    if (IRecoveryEventListener* listener = getListener()) listener->RecoveryTranslate(key, text);
}

std::string TRecovery::translate(const std::string& key)
{
    std::string text;
    translate(key, text);
    return text;
}

// Falls back to the untranslated pattern when the key has no translation or when its text cannot
// be formatted with a number. A faulty translation thus costs a warning, not the operation.
std::string TRecovery::translateNumbered(const std::string& key, const char* untranslated, int64_t number)
{
    const std::string pattern = translate(key);
    if (pattern != key) {
        try {
            return Format(pattern, number);
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Warning, "translateNumbered: the text of %s takes no number (%s)", key,
                   std::string(e.what()));
        }
    }
    return Format(untranslated, number);
}

// The mark is empty for folders and undamaged files. Otherwise the overwritten share decides: 100
// gives the "whole" text, 40 without a translation gives "40% overwritten", and 0 gives the plain
// "damaged", for damage that does not come from overwriting.
std::string TRecovery::damagedMark(TVolumeItem& item)
{
    if (item.isContainer() || !item.isDataDamaged()) return {};
    const int32_t percent = item.getOverwrittenPercent();
    if (percent >= 100) return translate("overwrittenWhole");
    if (percent > 0) return translateNumbered("overwrittenShare", "%d%% overwritten", percent);
    return translate("damaged");
}

void TRecovery::skipScanToOfs(uint64_t ofs)
{
    const uint64_t from = scanDiskOfs;
    const uint64_t blockSize = FDisk ? FDisk->getBlockSize() : 0;
    const uint64_t engineBlockBytes = blockSize * diskBlocksPerScanEngineBlock;
    // An earlier offset would make the scan visit the same blocks for ever.
    if (engineBlockBytes == 0 || ofs <= from) {
        LogFmt(TLogLevel::Debug, "skipScanToOfs from=%d to=%d: not forward, ignored", from, ofs);
        return;
    }
    // The division rounds down, so the scan goes on at or before the wanted offset and skips
    // nothing beyond it. With engine blocks of 4096 bytes, from 8192 to 20000 is a distance of
    // 11808, which gives 2 blocks and an offset of 16384. A distance below one block adds nothing.
    FScanEngineBlock += (ofs - from) / engineBlockBytes;
    scanDiskBlock = FScanEngineBlock * diskBlocksPerScanEngineBlock + ScanEngineFirstDiskBlock;
    scanDiskOfs = scanDiskBlock * blockSize;
    LogFmt(TLogLevel::Debug, "skipScanToOfs from=%d to=%d", from, scanDiskOfs);
}

// ---- Parameter callbacks ---------------------------------------------------------------------

void TRecovery::onParamsProgress(TBaseObject*, TGeneralParams& params)
{
    // -1 stands for an unknown share and remains for a scan, a size calculation, or totals that
    // are still 0. Bytes are preferred: 100 of 400 give 25.0. Items are counted only when the
    // total size is 0, as with nothing but empty files.
    double percent = -1.0;
    if (dynamic_cast<TSaveParams*>(&params) || dynamic_cast<TWipeParams*>(&params)) {
        const TCalcOverAllSizeParams& totals = *FCalcOverAllSizeParams;
        if (totals.overallSize > 0)
            percent = static_cast<double>(params.processedBytes) * 100.0 / static_cast<double>(totals.overallSize);
        else if (totals.overAllCount > 0)
            percent = static_cast<double>(params.processedItems) * 100.0 / static_cast<double>(totals.overAllCount);
    }
    // A stop asked for anywhere (a question answered Cancel, the disk-full
    // question answered Stop) holds until the operation ends.
    if (!fireProgress(percent)) {
        cancelled = true;
        params.cancelOperation = true;
    }
}

bool TRecovery::onParamsCheckCancel(TBaseObject*, TGeneralParams& params)
{
    bool stop;
    // With a progress event set, the flag raised by onParamsProgress is enough and the check does
    // not go to the window. Without one nobody else would ask, so the check sends a forced report
    // itself.
    if (params.OnProgress) {
        stop = params.cancelOperation;
    } else {
        stop = !fireProgressEvent(true, -1.0);
        cancelled = stop;
        params.cancelOperation = stop;
    }
    if (stop) Log(TLogLevel::Info, "----!!!! User canceled operation !!!!!----");
    return stop;
}

void TRecovery::onParamsItemStatus(TBaseObject*, TGeneralParams& params) { fireStatusText(params.currentItemName); }

void TRecovery::onParamsItemDone(TBaseObject*, TGeneralParams& params)
{
    fireStatusText(params.currentItemName);
    auto* wipe = dynamic_cast<TWipeParams*>(&params);
    // Without a report writer the method ends after the status text, so the counters below move
    // only when a report is written.
    if (!wipe || !wipe->reportWriter || !wipe->currentItem) return;
    TVolumeItem& item = *wipe->currentItem;
    const bool wiped = wipe->lastResult == 0;
    const std::string status = translate(wiped ? "wiped" : "wipeerror");
    const uint32_t modified = item.getDateModified();
    const std::string date = modified != 0 ? UnixTimeToText(modified) : translate("notAvailable");
    std::string line;
    try {
        if (item.isContainer()) {
            line = Format(translate("wipe_folderentry"), ReportSafeText(item.name), date, status);
            // Raised after the line has been formatted. If Format throws because the translated
            // text does not fit its arguments, the item is neither counted nor written, and the
            // wipe goes on.
            ++(wiped ? wipe->foldersWiped : wipe->foldersFailed);
        } else {
            line = Format(translate("wipe_fileentry"), ReportSafeText(item.name), item.getSize(), date, status);
            ++(wiped ? wipe->filesWiped : wipe->filesFailed);
        }
    } catch (const EConvertError&) {
        LogFmt(TLogLevel::Warning, "onParamsItemDone: the wipe report line of %s does not fit its text", item.name);
        return;
    }
    wipe->reportWriter->WriteLn(line);
}

int32_t TRecovery::onParamsQuestion(TBaseObject*, TGeneralParams& params)
{
    return fireQuestion(params.currentItemName);
}

int32_t TRecovery::onParamsDiskFull(TBaseObject*, TGeneralParams& params)
{
    // The needed size is 0 when there is no current item.
    const uint64_t needed = params.currentItem ? static_cast<uint64_t>(params.currentItem->getSize()) : 0;
    const int32_t result = fireRecoveryDiskFull(params.currentItemName, needed);
    // Copied after the question has been answered, so that a SavePath changed while it was open
    // reaches the running save.
    if (auto* save = dynamic_cast<TSaveParams*>(&params)) save->destinationFolder = SavePath;
    return result;
}

void TRecovery::countFoundObject(TAbstractAnalyser*, TBaseObject* found) { FStatistic->countFoundObject(found); }

// ---- Diagnostics ---------------------------------------------------------------------------------

namespace {
// Prints the node and then its children, two spaces further in per level. The path lists child
// indexes from 0: "0.2.1" is the second child of the root's third child. With maxDepth 0 only the
// root is printed, and no children are asked for.
void dumpTreeNode(TTreeModelInterface& model, TBaseObject* node, const std::string& path, int32_t depth,
                  int32_t maxDepth, TLogLevel level)
{
    std::string text;
    model.getText(node, text);
    LogFmt(level, "%s+-[%s]- %s", std::string(static_cast<size_t>(depth) * 2, ' '), path, text);
    if (depth >= maxDepth) return;
    const int32_t count = model.getChildCount(node);
    for (int32_t i = 0; i < count; ++i) {
        if (TBaseObject* child = model.getChild(node, i))
            dumpTreeNode(model, child, path + "." + std::to_string(i), depth + 1, maxDepth, level);
    }
}
}  // namespace

void dumpTreeModel(TTreeModelInterface& model, int32_t maxDepth, TLogLevel level)
{
    // Walking the model loads the items it lists: not for a log that drops the lines.
    if (!LogPasses(level)) return;
    TBaseObject* root = model.getRoot();
    if (!root) return;
    LogFmt(level, "%s", "-----------tree model dump-----------");
    dumpTreeNode(model, root, "0", 0, maxDepth, level);
    LogFmt(level, "%s", "-------------------------------------");
}

}  // namespace vestrel
