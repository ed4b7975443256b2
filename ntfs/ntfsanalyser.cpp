// SPDX-License-Identifier: GPL-3.0-or-later
#include "ntfs/ntfsanalyser.h"

#include <algorithm>
#include <chrono>

#include "core/exceptions.h"
#include "core/format.h"
#include "core/logging.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "ntfs/mftslice.h"
#include "ntfs/ntfsrecords.h"
#include "ntfs/ntfsvolume.h"

namespace vestrel {

namespace {

// System records below this number are never results nor their parents.
constexpr int64_t FirstUserRecord = 16;

// Record 5, the root directory, is exempt: files that name it as parent belong below the scan's
// own root, which is registered under that number.
bool IsSystemParent(int64_t mftNo)
{
    return mftNo < FirstUserRecord && mftNo != 5;
}

}  // namespace

TNTFSAnalyser::TNTFSAnalyser(TRecovery* owner) : TAbstractAnalyser(owner)
{
    Log(TLogLevel::Debug, "Create");
    Log(TLogLevel::Debug, "Create: done");
}

TNTFSAnalyser::~TNTFSAnalyser()
{
    Log(TLogLevel::Debug, "Destroy: done");
}

// Answers nullptr both without an owner and when the volume under analysis has another file
// system, so callers use it as the test for an NTFS volume.
TNTFSVolume* TNTFSAnalyser::analysedVolume() const
{
    return owner ? dynamic_cast<TNTFSVolume*>(owner->AnalyseVolume.get()) : nullptr;
}

uint32_t TNTFSAnalyser::getPreferredAnalyseSize()
{
    TNTFSVolume* volume = analysedVolume();
    const int32_t cluster = volume ? volume->getAllocationBlockSize() : 0;
    // Twice the cluster size, but not below 8192 bytes: no volume or a 4096-byte cluster gives
    // 8192, a 65536-byte cluster gives 131072.
    return 2 * static_cast<uint32_t>(std::max(4096, cluster));
}

bool TNTFSAnalyser::skipAllocationBlock(bool used, int64_t)
{
    if (AnalyserHasFinished) return true;
    if (skipUsedBlocks && analysedVolume()) return used;
    return false;
}

void TNTFSAnalyser::ScanBegin()
{
    Log(TLogLevel::Debug, "ScanBegin");
    scanInternCanceled = false;
    AnalyserHasFinished = false;
    // The searches of lost volumes and files look inside the engine block
    // only, for signatures a block of zeros does not hold.
    ignoresZeroBlocks = owner && (owner->scanType == TScanType::scanLostVolumes ||
                                  owner->scanType == TScanType::scanLostFiles);
    // The table and found_ hold plain pointers to items that unattached_ may own, so the three are
    // emptied together and no pointer from an earlier scan is left behind.
    DeletedItemsTable.clear();
    unattached_.clear();
    found_.clear();
    NTFSRootDeleted = nullptr;
    nextMFTNo_ = 0;
    deletedVolume_ = nullptr;
    partitionVolumes_.clear();
    try {
        if (owner->scanType == TScanType::scanDeletedFiles) {
            if (analysedVolume()) {
                FindDeletedBegin(analysedVolume(), owner->getRootItem());
            } else if (mountPartitionVolumes(); !partitionVolumes_.empty()) {
                // Their walks need no scan data and run when the scan ends.
                AnalyserHasFinished = true;
            } else {
                Log(TLogLevel::Error,
                    "ScanBegin: Analysevolume must be TNTFSVolume.; NTFS deleted scan internally canceled.");
                scanInternCanceled = true;
            }
        } else {
            place_ = TScanPlace::Of(owner->getDisk());
            if (owner->scanType == TScanType::scanLostVolumes)
                skipUsedBlocks = false;
            else if (owner->scanType == TScanType::scanLostFiles)
                FindLostFilesBegin();
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "ScanBegin: EXCEPTION occured: %s at address: %p; NTFS internal canceling of the scan",
               e.what(), static_cast<const void*>(this));
        // A failed start is turned into a cancelled scan: scan() and ScanEnd() both return at once
        // while this flag is set.
        scanInternCanceled = true;
    }
    // Also true when partition volumes were mounted. scanInternCanceled stays false in that case,
    // so ScanEnd still does their walks.
    finished = scanInternCanceled || AnalyserHasFinished;
    LogFmt(TLogLevel::Debug, "ScanBegin: done, scanInternCanceled=%d", scanInternCanceled ? 1 : 0);
}

void TNTFSAnalyser::scan()
{
    if (scanInternCanceled) return;
    // The searches of lost volumes and files look inside the engine block
    // only, for signatures a block of zeros does not hold.
    const bool searches = owner->scanType == TScanType::scanLostVolumes || owner->scanType == TScanType::scanLostFiles;
    if (searches && owner->scanBlockIsZero()) return;
    if (owner->scanType == TScanType::scanLostVolumes) {
        FindLostVolumesScan(owner->FDataBlock.data(), owner->FDataBlock.getSize(), owner->scanEngineBlockSize,
                            place_.baseOffset + static_cast<int64_t>(owner->scanDiskOfs));
        return;
    }
    if (owner->scanType == TScanType::scanLostFiles) {
        FindLostFilesScan();
        return;
    }
    if (owner->scanType != TScanType::scanDeletedFiles) return;
    TNTFSVolume* volume = analysedVolume();
    if (!volume) return;
    // The walk keeps its own place in $MFT: the engine's steps only pace it.
    const uint32_t perStep =
        std::max<uint32_t>(1, owner->scanEngineBlockSize / volume->ntfsparams->BytesPerFileRecord);
    // An engine block of 8192 bytes and 1024-byte records give 8 records a step. False means that
    // $MFT is walked to its end or that there is nothing to walk.
    if (!FindDeletedScan(perStep)) {
        AnalyserHasFinished = true;
        finished = true;
    }
}

void TNTFSAnalyser::ScanEnd()
{
    if (scanInternCanceled) return;
    Log(TLogLevel::Debug, "ScanEnd");
    if (owner->scanType == TScanType::scanDeletedFiles) {
        if (partitionVolumes_.empty())
            FindDeletedEnd();
        else
            FindDeletedInPartitionVolumes();
    } else if (owner->scanType == TScanType::scanLostFiles) {
        FindLostFilesEnd();
    }
    Log(TLogLevel::Debug, "ScanEnd: done");
}

void TNTFSAnalyser::mountPartitionVolumes()
{
    for (int64_t offset : owner->partitionOffsetsOfUnmountedDisk()) {
        auto volume = std::make_unique<TNTFSVolume>(owner->getDisk(), owner->FScanParams.get());
        volume->setDiskOffset(offset);
        // The offset is read back because the volume may not have taken it as given. A volume that
        // fails either test is freed at the end of this turn.
        if (volume->diskOffset != offset || !volume->mount(false)) continue;
        LogFmt(TLogLevel::Info, "ScanBegin: the NTFS partition at ofs %d is walked for deleted files", offset);
        partitionVolumes_.push_back(std::move(volume));
    }
}

void TNTFSAnalyser::FindDeletedInPartitionVolumes()
{
    // Ownership moves to the local list, so volumes not reached after a cancel are freed on
    // return. The clear() is needed because a moved-from vector has no promised content.
    std::vector<std::unique_ptr<TNTFSVolume>> volumes = std::move(partitionVolumes_);
    partitionVolumes_.clear();
    for (auto& created : volumes) {
        if (owner->cancelled) break;
        created->createRootItem(created->name);
        // From here the owner holds the volume, and the walk goes on with the pointer it answers;
        // a null answer skips this partition.
        auto* volume = static_cast<TNTFSVolume*>(owner->addVolume(TFileSystemType::NTFS, std::move(created)));
        if (!volume) continue;
        // Both flags may be left set by the partition before: a bitmap that failed to load sets
        // the first, a completed walk the second. Without the reset, one bad partition would keep
        // the next from being walked.
        scanInternCanceled = false;
        AnalyserHasFinished = false;
        FindDeletedBegin(volume, volume->rootItem);
        // No engine step has walked this volume, so the loop at the start of FindDeletedEnd does
        // the whole walk.
        if (!scanInternCanceled) FindDeletedEnd();
        owner->fireItemChanged(owner->getRootItem());
    }
    deletedVolume_ = nullptr;
}

void TNTFSAnalyser::FindDeletedBegin(TNTFSVolume* volume, TVolumeItem* resultRoot)
{
    deletedVolume_ = volume;
    NTFSRootDeleted = nullptr;
    nextMFTNo_ = 0;
    try {
        // The $MFT bitmap is what tells deleted records from live ones, so there is no scan
        // without it.
        if (!volume->LoadMFTBitmap()) {
            Log(TLogLevel::Error, "FindDeletedBegin: Error loading MFT bitmap. Scan internal canceled.");
            scanInternCanceled = true;
            return;
        }
        if (volume->MFTEntriesCount <= 17) {
            LogFmt(TLogLevel::Error, "FindDeletedBegin: $MFT data attr. has less than 17 entries. MFTEntriesCount=%d",
                   volume->MFTEntriesCount);
            scanInternCanceled = true;
            return;
        }
        int64_t unused = 0;
        for (int64_t m = 0; m < volume->MFTEntriesCount; ++m) unused += volume->isMFTRecordUsed(m) ? 0 : 1;
        LogFmt(TLogLevel::Info, "FindDeletedBegin: MFT entries not used (=deleted files entries): %d", unused);
        // Before any deleted file is measured: each measures once.
        if (volume->clusBitmap.empty()) rebuildClusBitmapFromMFT(*volume);
        if (!resultRoot) {
            scanInternCanceled = true;
            return;
        }
        // The virtual root carries number 5, like the volume's real root directory. Once it is in
        // the table, FindParent(5) finds it and files deleted from the top folder land directly
        // below it.
        auto root = TNTFSVolumeItem::CreateVirtual(volume, 5, 0, true, "NTFS deleted");
        root->setFlag(TVolumeItem::DELETED | TVolumeItem::ADDEDTOGUI | TVolumeItem::PROCESSED |
                          TVolumeItem::NOADDCHILDREN | TVolumeItem::IS_FS_ROOT,
                      true);
        NTFSRootDeleted = root.get();
        // The tree takes the item over only when addChild succeeds. On failure the unique_ptr
        // still owns it and frees it on return, so the member must not keep pointing at it; on
        // success release() prevents a second delete.
        if (!resultRoot->addChild(root.get())) {
            NTFSRootDeleted = nullptr;
            scanInternCanceled = true;
            return;
        }
        root.release();
        DeletedItemsTable.emplace(5, NTFSRootDeleted);
        nextMFTNo_ = FirstUserRecord;
        // skipAllocationBlock would otherwise pass over used blocks. The engine's blocks pace the
        // $MFT walk here, so a skipped block would be a lost step.
        skipUsedBlocks = false;
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "FindDeletedBegin: EXCEPTION occured: %s at address: %p", e.what(),
               static_cast<const void*>(this));
        scanInternCanceled = true;
    }
}

void TNTFSAnalyser::rebuildClusBitmapFromMFT(TNTFSVolume& v)
{
    // When the volume declines to start a rebuilt bitmap, there is nothing to fill and its state
    // is left alone.
    if (!v.startRebuiltClusBitmap()) return;
    // $MFT's own record is the one the volume holds; slices start after it.
    int64_t marked = v.MFT ? v.markClustersOf(*v.MFT) : 0, records = 1, unread = 0;
    const int64_t count = v.MFTEntriesCount;
    const int64_t window = std::max<int64_t>(TMFTSlice::MaxRecords(v), 1);
    // A volume of millions of records takes minutes: the window hears of
    // it, and a cancel stops it, every few records read.
    constexpr int64_t RecordsPerReport = 64;
    // Reports progress and answers whether to continue. A refused progress event becomes the
    // owner's cancelled flag, which later calls and the other loops see as well.
    const auto goOn = [&] {
        if (!owner->cancelled && !owner->fireProgressEvent(false, -1)) owner->cancelled = true;
        return !owner->cancelled;
    };
    int64_t walked = 1;
    // With 10000 records and a window of 4096, the slices start at 1, 4097 and 8193, and the last
    // holds 1807 records.
    for (int64_t first = 1; first < count && goOn(); first += window) {
        const int64_t end = std::min(count, first + window);
        const TMFTSlice slice(v, first, end - first);
        // walked follows m to the next record to look at, also past skipped ones, so the message
        // after a cancel names the place where the walk stopped.
        for (int64_t m = first; m < end; walked = ++m) {
            if (!v.isMFTRecordUsed(m)) continue;
            // Only records in use are counted, readable or not, since the free ones cost no
            // parsing. The break leaves the inner loop alone; the outer one then ends because
            // goOn() answers false.
            if ((records + unread) % RecordsPerReport == 0 && !goOn()) break;
            const std::unique_ptr<TFileRecord> record = slice.record(m, TFileRecord::loParseAttributes);
            // An unreadable record does not stop the rebuild, but its clusters stay unmarked and
            // will look free. The count feeds the warning at the end.
            if (!record || !record->isValid()) {
                ++unread;
                continue;
            }
            marked += v.markClustersOf(*record);
            ++records;
        }
    }
    if (owner->cancelled) {
        // Half an allocation would pass clusters of live files for free.
        LogFmt(TLogLevel::Info,
               "FindDeletedBegin: volume \"%s\": rebuilding its cluster bitmap was cancelled at record %d of %d",
               v.name, walked, count);
        v.FreeClusBitmap();
        return;
    }
    // One bitmap byte stands for 8 clusters, hence the factor in the total.
    LogFmt(TLogLevel::Info,
           "FindDeletedBegin: volume \"%s\": its $Bitmap cannot be read; its %d live records read hold %d of its %d "
           "clusters",
           v.name, records, marked, int64_t{8} * v.clusbitmapsize);
    if (unread > 0)
        LogFmt(TLogLevel::Warning,
               "Volume \"%s\": its cluster bitmap is lost and %d records in use cannot be read: a deleted file over "
               "their clusters is not marked damaged",
               v.name, unread);
}

// A record qualifies when the bitmap calls it free and no item is registered under its number yet.
// deletedVolume_ must be set and its bitmap loaded.
bool TNTFSAnalyser::isDeletedCandidate(int64_t mftNo) const
{
    return !deletedVolume_->isMFTRecordUsed(mftNo) && !DeletedItemsTable.count(mftNo);
}

bool TNTFSAnalyser::FindDeletedScan(uint32_t records)
{
    TNTFSVolume* volume = deletedVolume_;
    if (!volume || !NTFSRootDeleted) return false;
    const int64_t count = volume->MFTEntriesCount;
    const int64_t first = nextMFTNo_;
    // The step is held to MaxRecords because a slice cuts its count to that as well. A larger
    // window would advance nextMFTNo_ past records that the slice answers with nullptr, and they
    // would be missed.
    const int64_t end = std::min<int64_t>(count, first + std::min(records, TMFTSlice::MaxRecords(*volume)));
    nextMFTNo_ = std::max(first, end);
    // One read covers the stretch from the first to the last free record
    // of the window; records in use are not read at all.
    int64_t low = first, high = end;
    while (low < high && !isDeletedCandidate(low)) ++low;
    while (high > low && !isDeletedCandidate(high - 1)) --high;
    // If only 18 and 21 are free in the window 16 to 23, low ends at 18 and high at 22, and four
    // records are read. The loop tests again because 19 and 20 are in use.
    if (low < high) {
        const TMFTSlice slice(*volume, low, high - low);
        for (int64_t m = low; m < high; ++m)
            if (isDeletedCandidate(m)) examineDeletedRecord(slice, m);
    }
    if (nextMFTNo_ < count) return true;
    // FindDeletedEnd calls this method again after the walk is complete, so the flag keeps the
    // list from being sealed and reported twice. Clusters are listed for the analysed volume only,
    // never for mounted partitions.
    if (volume == analysedVolume() && !AnalyserHasFinished) {
        owner->listedAllocationBlocks.seal();
        LogFmt(TLogLevel::Info, "FindDeletedScan: the deleted files found hold %d free clusters of their own",
               owner->listedAllocationBlocks.blockCount());
    }
    if (!AnalyserHasFinished)
        LogFmt(TLogLevel::Info,
               "FindDeletedScan: Analyzer has completed the MFT scan. %d items are valid. AnalyserHasFinished flag "
               "set.",
               DeletedItemsTable.size());
    AnalyserHasFinished = true;
    return false;
}

void TNTFSAnalyser::examineDeletedRecord(const TMFTSlice& slice, int64_t m)
{
    TNTFSVolume* volume = deletedVolume_;
    try {
        std::unique_ptr<TFileRecord> record = slice.record(m, TFileRecord::loParseAttributes);
        // A record with baseRecordCont set continues another record and is no file of its own; one
        // without a file name gives nothing to show.
        if (!record || !record->isValid() || record->baseRecordCont || !record->fileNameAttr) return;
        LogFmt(TLogLevel::Debug, "FindDeletedScan: MFTNo %d of %d is a valid, deleted file record.", m,
               volume->MFTEntriesCount - 1);
        // Classification comes before listDataClusters, which relies on the record's status, and
        // both come before the record is moved into its item.
        record->classifyDataClusters();
        if (volume == analysedVolume()) listDataClusters(*record);
        auto item = TNTFSVolumeItem::CreateFromRecord(std::move(record), volume);
        item->setFlag(TVolumeItem::DELETED | TVolumeItem::NOADDCHILDREN, true);
        TNTFSVolumeItem* kept = remember(m, std::move(item));
        found_.push_back(kept);
        fireObjectFound(kept);
    } catch (const std::exception& e) {
        // Lack of memory would hit the following records too and is passed on. Other exceptions
        // cost just this record, and the walk continues.
        if (IsOutOfMemory(e)) throw;
        LogFmt(TLogLevel::Error, "FindDeletedScan: EXCEPTION occured: %s at address: %p (in main loop)", e.what(),
               static_cast<const void*>(this));
    }
}

void TNTFSAnalyser::listDataClusters(const TFileRecord& record)
{
    const TAttribute* data = record.dataObj;
    // Resident data lies inside the record itself and occupies no clusters, so only non-resident
    // data with the free status is listed.
    if (!(record.fStatus & TFileRecord::stDataFree) || !data || data->isResident()) return;
    const int64_t clusterBytes = deletedVolume_->getAllocationBlockSize();
    if (clusterBytes <= 0) return;
    // The clusters past the data's end may have been allocated ahead and
    // never written: only the ones that hold the file's bytes are listed.
    const int64_t dataClusters = data->getDataSize() / clusterBytes + (data->getDataSize() % clusterBytes ? 1 : 0);
    for (const TRun& run : data->getRuns()) {
        // Leaving the loop here relies on runs being in vcn order. For 10000 bytes in 4096-byte
        // clusters dataClusters is 3, so a first run of 8 clusters adds 3 and the next run ends
        // the loop.
        if (run.vcn >= dataClusters) break;
        if (run.lcn < 0) continue;
        owner->listedAllocationBlocks.add(run.lcn, std::min<int64_t>(run.length, dataClusters - run.vcn));
    }
}

// Registers the item under its number while unattached_ keeps ownership. The pointer it returns
// stays valid until the item's tree or unattached_ frees it.
TNTFSVolumeItem* TNTFSAnalyser::remember(int64_t mftNo, std::unique_ptr<TNTFSVolumeItem> item)
{
    TNTFSVolumeItem* kept = item.get();
    unattached_.emplace(kept, std::move(item));
    DeletedItemsTable.emplace(mftNo, kept);
    return kept;
}

// Must follow a successful addChild: the tree owns the item then, and leaving it here as well
// would delete it twice. An item not held here is left as it is.
void TNTFSAnalyser::handOver(TVolumeItem* item)
{
    if (auto it = unattached_.find(item); it != unattached_.end()) {
        it->second.release();
        unattached_.erase(it);
    }
}

void TNTFSAnalyser::FindDeletedEnd()
{
    // What the steps left (a short or skipping scan) is walked now, unless
    // the user stopped the scan.
    if (TNTFSVolume* volume = deletedVolume_)
        while (!owner->cancelled && FindDeletedScan(TMFTSlice::MaxRecords(*volume))) {
        }
    // A record in use is a live file, whatever became of the index that
    // should list it: its folder lists it from the record itself (the
    // volume's own tree), never the results of deleted files.
    LogFmt(TLogLevel::Info, "FindDeletedEnd: Connecting %d deleted items.", DeletedItemsTable.size());
    try {
        auto lastReport = std::chrono::steady_clock::now();
        size_t running = 0;
        // The loop runs over found_ and not over the table, because CreateNewParent adds folders
        // to the table while the loop is running.
        for (TNTFSVolumeItem* item : found_) {
            ++running;
            if (std::chrono::steady_clock::now() - lastReport >= std::chrono::seconds(10)) {
                lastReport = std::chrono::steady_clock::now();
                LogFmt(TLogLevel::Info, "TNTFSVolume.FindDeletedEnd: DeletedItemsTable: processing item %d/%d",
                       running, found_.size());
            }
            if (item->hasFlag(TVolumeItem::PROCESSED)) continue;
            item->setFlag(TVolumeItem::PROCESSED, true);
            const int64_t p = item->getParentID();
            // No parent number: the item stays in unattached_ and is freed below.
            if (p == 0) continue;
            TNTFSVolumeItem* parent = FindParent(p);
            // The search has just failed, so CreateNewParent is told not to repeat it.
            if (!parent) parent = CreateNewParent(0, false, p);
            if (parent && !item->parent) AttachDeleted(parent, item);
        }
        Log(TLogLevel::Info, "FindDeletedEnd: fireItemChangedEvent executed for NTFSRootDeleted.");
        if (NTFSRootDeleted) owner->fireItemChanged(NTFSRootDeleted);
        Log(TLogLevel::Info, "FindDeletedEnd: done. ");
    } catch (const std::exception& e) {
        if (IsOutOfMemory(e)) throw;
        LogFmt(TLogLevel::Error, "FindDeletedEnd: EXCEPTION occured: %s at address: %p", e.what(),
               static_cast<const void*>(this));
    }
    // Items that no folder took (no parent, a system parent, a chain too
    // deep) are freed.
    unattached_.clear();
    DeletedItemsTable.clear();
    found_.clear();
    // The $MFT bitmap serves the walk alone and is dropped with it; FindDeletedBegin loads it
    // again for a new scan.
    if (TNTFSVolume* volume = deletedVolume_) {
        volume->MFTBitmap.clear();
        volume->MFTBitmapSz = volume->MFTbitmapszAlloc = 0;
    }
    Log(TLogLevel::Debug, "FindDeletedEnd: done.");
}

bool TNTFSAnalyser::AttachDeleted(TVolumeItem* parent, TVolumeItem* item)
{
    // Damaged records may name each other (or themselves) as parents: the
    // item that would close the ring hangs below the scan's root instead,
    // so that the ring's files are listed and the tree stays a tree.
    if (parent == item || !parent->addChild(item)) {
        // On false the item has no place in the tree and unattached_ still owns it.
        if (!NTFSRootDeleted || item == NTFSRootDeleted || !NTFSRootDeleted->addChild(item)) return false;
        parent = NTFSRootDeleted;
    }
    handOver(item);
    parent->setFlag(TVolumeItem::ADDEDTOGUI, true);
    item->setFlag(TVolumeItem::ADDEDTOGUI, true);
    return true;
}

TNTFSVolumeItem* TNTFSAnalyser::FindParent(int64_t mftNo) const
{
    if (IsSystemParent(mftNo)) return nullptr;
    // More than one item may share a number, and a match must be a folder: a deleted file whose
    // number equals the parent's cannot hold children. Items without a record, such as the virtual
    // folders, are accepted as they are.
    auto [first, last] = DeletedItemsTable.equal_range(mftNo);
    for (auto it = first; it != last; ++it) {
        TNTFSVolumeItem* item = it->second;
        if (!item->isContainer() || item->getID() != mftNo) continue;
        if (!item->getRecord() || item->getRecord()->isValid()) return item;
    }
    return nullptr;
}

TNTFSVolumeItem* TNTFSAnalyser::CreateNewParent(int32_t depth, bool searchFirst, int64_t mftNo)
{
    // The depth limit bounds the recursion on long or damaged parent chains. The caller then gets
    // no grandparent, so its folder stays unattached and is freed at the end with what hangs below
    // it.
    if (IsSystemParent(mftNo) || depth > MaxParentDepth) return nullptr;
    if (mftNo == 5) return NTFSRootDeleted;
    try {
        TNTFSVolume* volume = deletedVolume_;
        TNTFSVolumeItem* candidate = searchFirst ? FindParent(mftNo) : nullptr;
        if (!candidate) {
            // The walk examines free records only, so a parent folder still in use is not in the
            // table and is loaded here by its number.
            auto loaded = TNTFSVolumeItem::CreateFromMFTNo(volume, mftNo, TFileRecord::loParseAttributes);
            if (loaded->getRecord() && loaded->getRecord()->isValid() && loaded->isContainer())
                candidate = remember(mftNo, std::move(loaded));
        }
        if (candidate) {
            // The candidate is already registered, which ends the recursion on rings. Say folders
            // 40 and 41 name each other: loading 40 leads to 41, whose parent 40 is now found, so
            // 41 hangs below 40. When 40 is then refused below 41, AttachDeleted puts it below the
            // scan's root.
            const int64_t g = candidate->getParentID();
            if (g != 0) {
                TNTFSVolumeItem* grandparent = FindParent(g);
                if (!grandparent) grandparent = CreateNewParent(depth + 1, true, g);
                if (grandparent && !candidate->parent && AttachDeleted(grandparent, candidate))
                    candidate->setFlag(TVolumeItem::PROCESSED, true);
                return candidate;
            }
        }
        // Reached when the record is unreadable, is no folder or names no parent. A placeholder
        // such as "MFT 1234" directly below the scan's root then gathers the files that name this
        // number, and the table lets later ones find it.
        auto folder = TNTFSVolumeItem::CreateVirtual(volume, mftNo, NTFSRootDeleted->getID(), true,
                                                     Format("MFT %d", mftNo));
        folder->setFlag(TVolumeItem::DELETED | TVolumeItem::ADDEDTOGUI | TVolumeItem::PROCESSED |
                            TVolumeItem::NOADDCHILDREN,
                        true);
        TNTFSVolumeItem* made = remember(mftNo, std::move(folder));
        // If the root refuses the folder, unattached_ keeps it and frees it at the end of the
        // scan.
        if (NTFSRootDeleted->addChild(made)) handOver(made);
        fireObjectFound(made);
        return made;
    } catch (const std::exception& e) {
        if (IsOutOfMemory(e)) throw;
        LogFmt(TLogLevel::Error, "FindDeletedEnd - CreateNewParent: EXCEPTION occured: %s at address: %p", e.what(),
               static_cast<const void*>(this));
        return nullptr;
    }
}

}  // namespace vestrel
