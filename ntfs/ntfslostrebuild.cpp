// SPDX-License-Identifier: GPL-3.0-or-later
// The end of the lost-file scan: volumes are derived from the first index
// blocks of folders (the block lies at the first cluster of its folder's
// index allocation, so block offset - cluster number x cluster size is the
// volume's start), every intact volume gets a sibling that takes the carved
// records its $MFT does not hold, and the pooled records are hung into the
// volumes: folders whose index reads with a volume's geometry with their
// trees, the rest under a substitute parent "MFT n" in the nearest volume.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/format.h"
#include "core/logging.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "ntfs/ntfsanalyser.h"
#include "ntfs/ntfsrecords.h"
#include "ntfs/ntfsvolume.h"

namespace vestrel {

namespace {

// Cluster sizes tried, in order, for a folder whose index root gives none.
constexpr uint32_t FallbackClusterSizes[] = {65536, 32768, 16384, 8192, 512};
constexpr uint64_t flag_holdsResults = TNTFSVolume::flag_holdsResults;
// Set as one whenever a record is tagged into a volume. handOverVolumes passes on a volume that
// has both flag_holdsResults and flag_addToGUI, so a volume that no record was tagged into is
// dropped there unless something else set them.
constexpr uint64_t AssignedFlags = flag_holdsResults | TNTFSVolume::flag_fromCarvedRecords | TVolume::flag_addToGUI;
constexpr size_t BlocksPerProgress = 128;
constexpr size_t RecordsPerProgress = 1024;
constexpr int64_t ProgressLogSeconds = 10;

// The steady clock is not moved by changes of the system time, so the interval between two log
// lines cannot jump or turn negative.
int64_t SteadySeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The geometry a trial changes, to put back when it fails.
struct TGeometry {
    uint32_t bytesPerIndexBlock;
    uint32_t bytesPerClus;
    int64_t totalBytes;
    // Kept beside the cluster size because a trial overwrites both, and the value before the trial
    // need not equal the cluster size.
    int32_t allocationBlockSize;

    static TGeometry Of(TNTFSVolume& volume)
    {
        const TNTFSParams& p = *volume.ntfsparams;
        return {p.BytesPerIndexBlock, p.BytesPerClus, p.TotalBytes, volume.getAllocationBlockSize()};
    }
    void restore(TNTFSVolume& volume) const
    {
        // PrepareParams takes the three sizes together, so they go back in one call, and the
        // allocation block size follows separately as in SetGeometry. The qualified call picks
        // TVolume's own setter.
        volume.ntfsparams->PrepareParams(bytesPerIndexBlock, bytesPerClus, totalBytes);
        volume.TVolume::setAllocationBlockSize(allocationBlockSize);
    }
};

// Changes the volume in place and makes its allocation block one cluster. A caller that only tries
// a geometry must take a TGeometry first if it wants to go back.
void SetGeometry(TNTFSVolume& volume, uint32_t bytesPerIndexBlock, uint32_t bytesPerClus, int64_t totalBytes)
{
    volume.ntfsparams->PrepareParams(bytesPerIndexBlock, bytesPerClus, totalBytes);
    volume.TVolume::setAllocationBlockSize(static_cast<int32_t>(bytesPerClus));
}

}  // namespace

// Maps done/count onto the part of the progress bar that starts at base and is band wide: 512 of
// 1024 with base 30 and band 20 gives 30 + 10 = 40. The text is a format that must take two
// numbers, done and count. The log is throttled by time, while the progress event fires on every
// call.
void TNTFSAnalyser::reportEndProgress(const char* text, size_t done, size_t count, double base, double band)
{
    // Also keeps the division below from dividing by zero.
    if (count == 0) return;
    const int64_t now = SteadySeconds();
    if (now - lastProgressLog_ >= ProgressLogSeconds) {
        lastProgressLog_ = now;
        LogFmt(TLogLevel::Info, text, done, count);
    }
    owner->fireProgress(base + std::round(band * static_cast<double>(done) / static_cast<double>(count)));
}

// Runs the closing steps in a fixed order and then frees the scan's state. An exception derived
// from std::exception is logged and the freeing still takes place, so the steps may leave early
// without cleaning up themselves.
void TNTFSAnalyser::FindLostFilesEnd()
{
    // Called before and after the volumes are rebuilt, and also when there are no pools, hence the
    // zero counts for a null pools_.
    const auto logCounts = [this] {
        LogFmt(TLogLevel::Info,
               "FindLostFilesEnd: reconstructedVolumes.size=%d; indexPoolMFTNo.count=%d, recordPoolPMFTNo.count=%d, "
               "recordPoolSMFTNo.count=%d",
               reconstructedVolumes.size(), indexPoolMFTNo.size(), pools_ ? pools_->recordPoolPMFTNo.size() : 0,
               pools_ ? pools_->recordPoolSMFTNo.size() : 0);
    };
    try {
        logCounts();
        if (pools_) pools_->freeze();
        if (!pools_ || pools_->recordPoolPMFTNo.empty()) {
            Log(TLogLevel::Info,
                "FindLostFilesEnd: recordPoolPMFTNo.Count=0. There are no NTFS structures to reconstruct!");
        } else {
            // Starting the interval now puts the first progress line at least ten seconds after
            // this point.
            lastProgressLog_ = SteadySeconds();
            ReconstructVolumes();
            logCounts();
            // The index blocks serve only to derive volumes, so their memory goes before the
            // record assignment begins.
            FreeIndexPool();
            // The order matters from here on. Assignment needs the siblings and volume ends made
            // by PrepareVolumes, the two bitmap steps need the flags that assignment sets, and
            // handOverVolumes comes last because it moves volumes out of heldVolumes_ or destroys
            // them.
            PrepareVolumes();
            AssignItemsToReconstructedVolumes();
            readFoundClusterBitmaps();
            markLiveRecordClusters();
            handOverVolumes();
        }
        // Stands outside the branch above, so mounted volumes get their deleted files listed even
        // when no record was carved.
        listDeletedOfMountedVolumes();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "FindLostFilesEnd: EXCEPTION  occured: %s at address: %p", e.what(),
               static_cast<const void*>(this));
    }
    Log(TLogLevel::Debug, "FindLostFilesEnd: freeing memory");
    FreeIndexPool();
    visitedDirs.clear();
    indexTrials_.clear();
    // Volumes handed over earlier share the record pools, which can therefore outlive this
    // analyser's reference. The pools are told which volumes go while those still exist, and only
    // then are the volumes destroyed.
    std::set<const TNTFSVolume*> freed;
    for (const auto& volume : heldVolumes_) {
        LogFmt(TLogLevel::Info, "FindLostFilesEnd: freeing volume \"%s\"", volume->name);
        freed.insert(volume.get());
    }
    if (pools_) pools_->dropVolumes(freed);
    heldVolumes_.clear();
    FreeRecordPool();
    // Holds plain pointers, some of them to volumes destroyed just above, so nothing may read the
    // list between the two steps.
    reconstructedVolumes.clear();
    probe_.reset();
    parseVolume.reset();
    knownMFTRanges.Clear();
    systemRun_ = {};
    bitmapRecordOfs_.clear();
}

// For each pooled first index block, looks up the folder records with the same number and lets
// volumeFromIndexBlock test whether block and record agree on a volume start. A start that is not
// known yet becomes a new volume. Covers the progress range from 30 to 50.
void TNTFSAnalyser::ReconstructVolumes()
{
    LogFmt(TLogLevel::Info, "FindLostFilesEnd.ReconstructVolumes: processing %d indexBlocks from indexpool.",
           indexPoolMFTNo.size());
    int32_t added = 0;
    size_t done = 0;
    const size_t count = indexPoolMFTNo.size();
    try {
        for (const auto& entry : indexPoolMFTNo.blocks()) {
            const int64_t folder = entry.first;
            const TPooledIndexBlock& block = entry.second;
            if (owner->cancelled) break;
            if (++done % BlocksPerProgress == 0)
                reportEndProgress("TNTFSAnalyser.ReconstructVolumes: %d/%d", done, count, 30, 20);
            // Only the block with VCN 0 lies at the first cluster of the index allocation. A later
            // block would give a start that is too high by its distance from the first one.
            if (block.VCN != 0 || folder == 0) continue;
            // The folder's records of every volume share its number: the one
            // nearest before the block is tried first.
            std::vector<TPooledRecord*> candidates;
            // A usable candidate needs an index outside the record and a known first cluster,
            // since the volume start is computed from that cluster. Substitute parents were never
            // read from the disk and have neither.
            pools_->recordPoolSMFTNo.forEach(folder, [&](TPooledRecord* record) {
                if (record->isLargeIndex() && record->indexFirstLcn >= 0 && !record->has(TPooledRecord::stSyntheticParent))
                    candidates.push_back(record);
                return true;
            });
            // The distance counts on both sides of the block, and records at equal distance keep
            // their pool order.
            std::stable_sort(candidates.begin(), candidates.end(), [&](const TPooledRecord* a, const TPooledRecord* b) {
                return std::llabs(a->Ofs - block.diskOffset) < std::llabs(b->Ofs - block.diskOffset);
            });
            for (TPooledRecord* record : candidates) {
                std::unique_ptr<TNTFSVolume> test = volumeFromIndexBlock(block, *record);
                if (!test) {
                    LogFmt(TLogLevel::Debug, "no valid bytesPerClus combination found. File record at ofs=%d does not exist.",
                           record->Ofs);
                    continue;
                }
                // A trial volume that matches a known one is not stored and is destroyed at the
                // end of this pass.
                if (!findSameVolume(*test)) {
                    Log(TLogLevel::Info, "FindLostFilesEnd.ReconstructVolumes: new volume will be added to reconstructedList");
                    test->ntfsparams->OutputValuesToLog();
                    test->setFlag(TVolume::flag_fsreconstructed, true);
                    // The plain pointer is stored and announced before ownership moves to
                    // heldVolumes_; after the move, test is null.
                    reconstructedVolumes.push_back(test.get());
                    fireObjectFound(test.get());
                    heldVolumes_.push_back(std::move(test));
                    ++added;
                }
                // Reached for a known volume as well as for a new one: the block is explained by
                // this record, and the other candidates are not tried.
                break;
            }
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "ReconstructVolumes: EXCEPTION occured: %s at address: %p", e.what(),
               static_cast<const void*>(this));
    }
    LogFmt(TLogLevel::Info, "ReconstructVolumes: %d volumes reconstructed by indexblocks/records", added);
}

// Computes a volume start for one cluster size after another and accepts the first with which the
// folder's record and its whole index read correctly. Returns null when no size fits. With a block
// at 5242880, first cluster 1024 and 4096 bytes per cluster the start is 5242880 - 4194304 =
// 1048576, which is block 2048 on a disk with 512-byte blocks.
std::unique_ptr<TNTFSVolume> TNTFSAnalyser::volumeFromIndexBlock(const TPooledIndexBlock& block, TPooledRecord& folder)
{
    TDisk* disk = volumeDisk();
    if (!disk || disk->getBlockSize() == 0) return nullptr;
    const int64_t blockSize = disk->getBlockSize();
    const int64_t diskSize = disk->getSize();
    // The record's own statement comes first: 4096 bytes per index block over 1 cluster gives
    // 4096. Zero clusters would divide by zero and counts as no statement.
    uint32_t bpc = folder.clustersPerIndexBlock ? folder.bytesPerIndexBlock / folder.clustersPerIndexBlock : 0;
    bool guessing = !IsRebuildClusterSize(bpc);
    // Guessing starts at the largest size and halves: 65536, 32768 and so on down to 512. The next
    // half, 256, ends the loop.
    if (guessing) bpc = 65536;
    do {
        const int64_t diskOffset = TNTFSVolume::volumeOffsetOfCluster(block.diskOffset, folder.indexFirstLcn, bpc);
        LogFmt(TLogLevel::Debug,
               "FindLostFilesEnd.ReconstructVolumes: probing diskoffset=%d, idxBlk.Ofs=%d, lcn=%d, bytesPerClus=%d.",
               diskOffset, block.diskOffset, folder.indexFirstLcn, bpc);
        // Cheap tests before anything is read: the start must lie on the disk, on a block boundary
        // and not behind the folder's record, because a record cannot precede the volume that
        // holds it.
        if (diskOffset >= 0 && diskOffset < diskSize && diskOffset <= folder.Ofs && diskOffset % blockSize == 0) {
            auto test = std::make_unique<TNTFSVolume>(disk, owner->FScanParams.get());
            test->name = Format("NTFS FS rebuilt at block %d", diskOffset / blockSize);
            LogFmt(TLogLevel::Debug,
                   "FindLostFilesEnd.ReconstructVolumes: diskOffset %d is valid. Preparing testvolume \"%s\" and "
                   "reading test-record.",
                   diskOffset, test->name);
            // The record size is the carved record's own; a guess from the
            // cluster size misses 4 KiB records on 512-byte sectors.
            test->ntfsparams->BytesPerFileRecord = folder.recordSize;
            // The end of the volume is not known yet, so the rest of the disk is allowed for by
            // giving the disk's size. PrepareVolumes cuts it down later.
            SetGeometry(*test, 4096, bpc, diskSize);
            test->setDiskOffset(diskOffset);
            bool read = false;
            // Compared after setting, so that nothing is read if the volume did not take the
            // offset exactly as given.
            if (test->diskOffset == diskOffset) {
                // Folder records lie far apart in $MFT: each is read alone,
                // not with the cache line around it. Every block of its index
                // is read and its entries checked, and none is kept: the
                // trial volume goes when it is one found before.
                auto record = TFileRecord::CreateFromDiskOfs(test.get(), folder.Ofs,
                                                             15 | TFileRecord::loCheckIndexOnly, 0, true);
                const TAttributeIndexRoot* root = record->indexRootAttr;
                // An index without a single checked entry proves nothing about the cluster size,
                // so at least one is required besides an index free of errors. The comparison with
                // the pooled record makes sure the same folder was read.
                read = TNTFSVolume::isSameRecord(*record, folder) && root && root->isLargeIndex() && root->isUsable() &&
                       !(root->flags & TAttributeIndexRoot::flagIndexError) && root->checkedEntries > 0;
            }
            if (read) {
                LogFmt(TLogLevel::Debug,
                       "FindLostFilesEnd.ReconstructVolumes: testrecord at ofs=%d with bytesPerClus=%d successfully "
                       "read.",
                       folder.Ofs, bpc);
                return test;
            }
            // The record's stated size had a plausible start but did not read. 131072 is halved
            // below, so the next trial is 65536 and the full descending list follows.
            if (!guessing) bpc = 131072;
            LogFmt(TLogLevel::Debug,
                   "FindLostFilesEnd.ReconstructVolumes: error: testrecord at ofs=%d with bytesPerClus=%d could not be "
                   "read.",
                   folder.Ofs, bpc);
        }
        guessing = true;
        bpc /= 2;
    } while (bpc > 256);
    return nullptr;
}

// Gives the volumes their pools and roots, makes the sibling for each intact volume, and then sets
// the size of the rebuilt ones. The sizes come last, in a second loop, because each depends on
// where the other volumes begin.
void TNTFSAnalyser::PrepareVolumes()
{
    Log(TLogLevel::Info, "---- PrepareVolumes ----");
    LogFmt(TLogLevel::Info, "Preparing %d volume(s)", reconstructedVolumes.size());
    TDisk* disk = volumeDisk();
    const int64_t blockSize = disk && disk->getBlockSize() ? disk->getBlockSize() : 512;
    int32_t copies = 0;
    // Counts by index because the body appends to the same vector, which would invalidate
    // iterators. The appended siblings are reached by this loop too and get their pools and root
    // on their own turn.
    for (size_t i = 0; i < reconstructedVolumes.size(); ++i) {
        TNTFSVolume* v = reconstructedVolumes[i];
        // The pools are shared, not copied. Intact volumes take no carved records; their sibling
        // does.
        if (!v->hasFlag(TVolume::flag_fsoriginal)) v->recordPools = pools_;
        if (!v->rootItem) {
            const std::string name = v->name.empty() ? Format("NTFS at block %d", v->diskOffset / blockSize) : v->name;
            // 5 is the record number of the root directory in NTFS. The virtual root lets records
            // hang below it even when the real root record was not found.
            auto root = TNTFSVolumeItem::CreateVirtual(v, 5, 0, true, name);
            root->setFlag(TVolumeItem::LOST, true);
            v->setRootItem(root.release());
        }
        if (!v->hasFlag(TVolume::flag_fsoriginal)) continue;
        const TNTFSParams& p = *v->ntfsparams;
        auto copy = std::make_unique<TNTFSVolume>(v->disk, v->scanParams);
        copy->setDiskOffset(v->diskOffset);
        copy->name = Format("NTFS lost at block %d", v->diskOffset / blockSize);
        // SetGeometry covers neither the record size nor the sector size, so both are copied
        // separately.
        copy->ntfsparams->BytesPerFileRecord = p.BytesPerFileRecord;
        copy->ntfsparams->BytesPerSectorBPB = p.BytesPerSectorBPB;
        SetGeometry(*copy, p.BytesPerIndexBlock, p.BytesPerClus, p.TotalBytes);
        // Its records lie in the clusters of the mounted volume, whose
        // allocation says which of them live files hold now: rebuilt first
        // where its $Bitmap is lost.
        if (v->clusBitmap.empty() && v->LoadMFTBitmap()) rebuildClusBitmapFromMFT(*v);
        copy->clusBitmap = v->clusBitmap;
        copy->clusbitmapsize = v->clusbitmapsize;
        // Its records lie outside the mounted volume's $MFT, so none of its
        // files is a live file of that allocation: the files it lost are
        // measured against it as well as the deleted ones.
        copy->allocationOfAnother = !copy->clusBitmap.empty();
        reconstructedVolumes.push_back(copy.get());
        heldVolumes_.push_back(std::move(copy));
        ++copies;
    }
    // A volume found from an index block knows its start, not its end: it
    // ends where the next volume that mounted or was rebuilt begins, or with
    // the disk (a stray boot sector that mounts nothing does not cut it).
    const int64_t diskSize = disk ? disk->getSize() : 0;
    for (TNTFSVolume* v : reconstructedVolumes) {
        if (!v->hasFlag(TVolume::flag_fsreconstructed)) continue;
        int64_t end = diskSize;
        // Only volumes with a strictly greater offset count, so neither the volume itself nor
        // another at the same start can cut it to zero. A volume rebuilt at 1 MiB with the next
        // one mounted at 100 MiB gets 99 MiB.
        for (const TNTFSVolume* other : reconstructedVolumes)
            if (other->diskOffset > v->diskOffset &&
                other->hasFlag(TVolume::flag_mountSuccess | TVolume::flag_fsreconstructed))
                end = std::min(end, other->diskOffset);
        const TNTFSParams& p = *v->ntfsparams;
        SetGeometry(*v, p.BytesPerIndexBlock, p.BytesPerClus, end - v->diskOffset);
    }
    LogFmt(TLogLevel::Info, "---- PrepareVolumes done. %d volume copy/ies created ----", copies);
}

// Works in two passes over the same records. The first places folders with large indexes, each
// bringing its parents and its tree along, and the second puts whatever is still untagged into the
// nearest fitting volume. The passes fill the progress from 40 to 70 and from 70 to 100.
void TNTFSAnalyser::AssignItemsToReconstructedVolumes()
{
    Log(TLogLevel::Info, "---- AssignItemsToReconstructedVolumes ----");
    TRecordIndex& byParent = pools_->recordPoolPMFTNo;
    const size_t count = byParent.size();
    LogFmt(TLogLevel::Info, "Assigning %d items to volumes", count);
    size_t done = 0;
    byParent.forAll([&](TPooledRecord* record) {
        if (++done % RecordsPerProgress == 0) reportEndProgress("TNTFSAnalyser.AssignItems: %d/%d", done, count, 40, 30);
        // A folder already tagged came in with an earlier folder's chain or tree, so its index is
        // not tried again.
        if (!record->isTagged() && record->isLargeIndex()) assignFolder(*record);
        return !owner->cancelled;
    });

    Log(TLogLevel::Info, "Assigning remaining orphaned items to volumes");
    // Intact volumes are left out here as in assignFolder, so carved records go to their siblings.
    // nearestVolumeFor relies on this list being sorted by offset.
    std::vector<TNTFSVolume*> byOffset;
    for (TNTFSVolume* v : reconstructedVolumes)
        if (!v->hasFlag(TVolume::flag_fsoriginal)) byOffset.push_back(v);
    std::stable_sort(byOffset.begin(), byOffset.end(),
                     [](const TNTFSVolume* a, const TNTFSVolume* b) { return a->diskOffset < b->diskOffset; });
    size_t remaining = 0;
    done = 0;
    byParent.forAll([&](TPooledRecord* record) {
        if (++done % RecordsPerProgress == 0) reportEndProgress("TNTFSAnalyser.AssignItems: %d/%d", done, count, 70, 30);
        if (record->isTagged()) return true;
        ++remaining;
        if (TNTFSVolume* v = nearestVolumeFor(*record, byOffset)) attachToSubstituteParent(*record, *v);
        return !owner->cancelled;
    });
    LogFmt(TLogLevel::Info, "%d remaining orphaned items added.", remaining);
    Log(TLogLevel::Info, "---- AssignItemsToReconstructedVolumes done----");
}

// Tries the folder's index against each volume that could hold it and stops at the first that
// reads it. On success the folder's parents are tagged first, then its contents; otherwise the
// volume's geometry and the folder's volume are put back.
void TNTFSAnalyser::assignFolder(TPooledRecord& folder)
{
    TNTFSVolume* saved = folder.volume;
    for (TNTFSVolume* v : reconstructedVolumes) {
        if (v->hasFlag(TVolume::flag_fsoriginal) || !v->isRecordInVolume(folder)) continue;
        const TGeometry before = TGeometry::Of(*v);
        folder.volume = v;
        const uint32_t ibs = folder.bytesPerIndexBlock;
        const uint32_t cpi = folder.clustersPerIndexBlock;
        // One cluster per 4096-byte index block gives 4096, which is tried alone. Zero, 8 or an
        // implausible quotient leaves bpc at 0, which stands for no stated size and leads to the
        // fallback list.
        uint32_t bpc = cpi != 0 && cpi != 8 && IsRebuildClusterSize(ibs / cpi) ? ibs / cpi : 0;
        size_t fallbacks = 0;
        bool assigned = false;
        for (;;) {
            const bool fallback = bpc == 0;
            if (fallback) {
                if (fallbacks == std::size(FallbackClusterSizes)) break;
                bpc = FallbackClusterSizes[fallbacks++];
            }
            // Must precede the trial, because the index is read through the volume's current
            // geometry.
            SetGeometry(*v, ibs, bpc, v->ntfsparams->TotalBytes);
            if (indexReadsWith(folder, *v, bpc)) {
                assigned = true;
                // Both belong to the walk from one folder. A depth limit hit under an earlier
                // folder must not stop this one, and folder numbers seen in another volume must
                // not hide folders here.
                chainWalkOK = true;
                visitedDirs.clear();
                tagRecordChain(folder, *v, folder.MFTNo == 5, 0);
                v->setFlag(TVolume::flag_bsvalid, true);
                tagFolderTree(folder, *v, 0);
                break;
            }
            // A stated size gets a single trial. Only the fallback sizes go on, by way of bpc = 0,
            // until the list is used up.
            if (!fallback) break;
            bpc = 0;
        }
        // A volume keeps the geometry its folders read with, and only that.
        if (!assigned) before.restore(*v);
        if (assigned) return;
        folder.volume = saved;
    }
}

// Tells whether the folder's index can be read with the geometry the volume has now; the caller
// must already have set bpc there. Results are kept, so repeated trials of the same folder, start
// and cluster size cost no disk access.
bool TNTFSAnalyser::indexReadsWith(TPooledRecord& folder, TNTFSVolume& volume, uint32_t bpc)
{
    // The index block size needs no place in the key since it comes from the folder itself. The
    // record's address is part of it, so the trials are cleared before the pools are released.
    const auto key = std::make_tuple(static_cast<const TPooledRecord*>(&folder), volume.diskOffset, bpc);
    if (auto known = indexTrials_.find(key); known != indexTrials_.end()) return known->second;
    bool reads = false;
    // Records of another size are not this volume's.
    if (folder.recordSize == volume.ntfsparams->BytesPerFileRecord) {
        // The record alone, as above; the preview reads only the first
        // blocks of the index.
        auto record = TFileRecord::CreateFromDiskOfs(
            &volume, folder.Ofs, TFileRecord::loParseAttributes | TFileRecord::loParseIndexRoot, 0, true);
        record->ReInitAllNonResidentAttr(0);
        const TAttributeIndexRoot* root = record->indexRootAttr;
        // An empty index would read with almost any cluster size, so it does not count as
        // evidence.
        reads = TNTFSVolume::isSameRecord(*record, folder) && root && root->isUsable() &&
                !(root->flags & TAttributeIndexRoot::flagIndexError) && !root->entries.empty();
    }
    indexTrials_.emplace(key, reads);
    return reads;
}

// Climbs from the record towards the root and tags on the way back, so a record is tagged once its
// parent is. Where the climb finds no usable parent, the record goes below a substitute. Returns
// the record itself or that substitute.
TPooledRecord* TNTFSAnalyser::tagRecordChain(TPooledRecord& record, TNTFSVolume& volume, bool isRoot, int32_t depth)
{
    record.volume = &volume;
    if (record.isTagged()) return &record;
    if (record.MFTNo == 5 || isRoot) {
        record.set(TPooledRecord::stTagged);
        volume.setFlag(AssignedFlags, true);
        return &record;
    }
    // Also ends chains whose records name each other as parents, since nothing is tagged on the
    // way up. The record stays untagged, and the cleared chainWalkOK keeps tagFolderTree from
    // descending afterwards.
    if (depth >= MaxChainDepth) {
        chainWalkOK = false;
        return &record;
    }
    const bool parentIsRoot = record.ParentMFTNo == 5;
    TPooledRecord* parent = nullptr;
    if (record.ParentMFTNo != 0) {
        pools_->recordPoolSMFTNo.forEach(record.ParentMFTNo, [&](TPooledRecord* q) {
            // Returning true continues the search and false ends it, so the first fitting record
            // is taken. The record itself is passed over because a root directory names itself as
            // its parent.
            if (q == &record || q->has(TPooledRecord::stSyntheticParent) || !volume.isRecordInVolume(*q)) return true;
            parent = q;
            return false;
        });
        if (parent && chainWalkOK) {
            parent->volume = &volume;
            if (!parent->isTagged()) tagRecordChain(*parent, volume, parentIsRoot, depth + 1);
        }
    }
    // A parent number of 5 is enough without a root record, as the volume has its virtual root
    // from PrepareVolumes.
    if ((parent && parent->isTagged() && parent->volume == &volume) || parentIsRoot) {
        record.set(TPooledRecord::stTagged);
        volume.setFlag(AssignedFlags, true);
        return &record;
    }
    return attachToSubstituteParent(record, volume);
}

// Descends from the folder and tags the records that name it as parent, going into subfolders.
// When the depth limit clears chainWalkOK, the loops of all levels above stop at their next child.
void TNTFSAnalyser::tagFolderTree(TPooledRecord& folder, TNTFSVolume& volume, int32_t depth)
{
    if (!folder.hasIndexRoot()) return;
    folder.set(TPooledRecord::stTagged);
    folder.volume = &volume;
    volume.setFlag(AssignedFlags, true);
    // Entered before the children are visited. If 40 contains 41 and a record of 40 names 41 as
    // its parent, the descent stops there instead of circling.
    visitedDirs.insert(folder.MFTNo);
    if (depth >= MaxTreeDepth) {
        chainWalkOK = false;
        return;
    }
    if (folder.MFTNo == 0) return;
    pools_->recordPoolPMFTNo.forEach(folder.MFTNo, [&](TPooledRecord* child) {
        if (!chainWalkOK) return false;
        // The pool holds records of all volumes under the same parent number, so children outside
        // this volume are left for another.
        if (!volume.isRecordInVolume(*child)) return true;
        child->volume = &volume;
        child->set(TPooledRecord::stTagged);
        if (child->MFTNo != folder.MFTNo && child->isDirectory() && !visitedDirs.count(child->MFTNo))
            tagFolderTree(*child, volume, depth + 1);
        return true;
    });
}

// Hangs the record below a parent with its parent number in this volume, creating that parent if
// there is none. Returns the parent, not the record.
TPooledRecord* TNTFSAnalyser::attachToSubstituteParent(TPooledRecord& record, TNTFSVolume& volume)
{
    record.volume = &volume;
    const int64_t number = record.ParentMFTNo;
    TPooledRecord* parent = nullptr;
    // Earlier substitutes are accepted here, so two orphans naming parent 1234 in one volume share
    // a single substitute. The volume must match, because another volume's 1234 is a different
    // folder.
    pools_->recordPoolSMFTNo.forEach(number, [&](TPooledRecord* q) {
        if (q == &record || q->volume != &volume) return true;
        parent = q;
        return false;
    });
    if (!parent) {
        TPooledRecord substitute;
        substitute.MFTNo = number;
        substitute.ParentMFTNo = 5;
        substitute.fStatus = TPooledRecord::stSubstitute;
        substitute.fileAttributes = NTFSFileAttrDirectory;
        substitute.volume = &volume;
        // The indexes store the pointer that add returns, not the address of the local variable,
        // which ends with this block.
        parent = pools_->add(substitute);
        pools_->recordPoolSMFTNo.add(number, parent);
        // A substitute for number 5 is not listed under 5, as it would then be its own child.
        if (number != 5) pools_->recordPoolPMFTNo.add(5, parent);
    }
    record.set(TPooledRecord::stTagged | TPooledRecord::stOrphan);
    volume.setFlag(AssignedFlags, true);
    return parent;
}

// Needs byOffset sorted by disk offset; nearness alone does not decide, as the volume must also
// accept the record. With volumes at 100, 500 and 900 and a record at 600, the order of trial is
// 500, 900, 100. Returns null when none accepts it.
TNTFSVolume* TNTFSAnalyser::nearestVolumeFor(const TPooledRecord& record,
                                             const std::vector<TNTFSVolume*>& byOffset) const
{
    // From the first volume at or after the record outwards, the nearer
    // side first.
    const auto split = std::lower_bound(byOffset.begin(), byOffset.end(), record.Ofs,
                                        [](const TNTFSVolume* v, int64_t ofs) { return v->diskOffset < ofs; });
    auto after = split;
    auto before = split;
    while (after != byOffset.end() || before != byOffset.begin()) {
        // The tests for the ends come first, so neither iterator is read out of range. At equal
        // distance the volume before the record wins.
        const bool takeAfter =
            before == byOffset.begin() ||
            (after != byOffset.end() &&
             (*after)->diskOffset - record.Ofs < record.Ofs - (*std::prev(before))->diskOffset);
        TNTFSVolume* v = takeAfter ? *after++ : *--before;
        if (v->isRecordInVolume(record)) return v;
    }
    return nullptr;
}

// Moves volumes with results to the owner and destroys the empty ones it still holds. Intact
// volumes are left for listDeletedOfMountedVolumes.
void TNTFSAnalyser::handOverVolumes()
{
    std::set<const TNTFSVolume*> freed;
    // Taken by reference so that entries of volumes no longer available can be set to null.
    // Erasing them inside the loop would upset the iteration, so they are removed together at the
    // end.
    for (TNTFSVolume*& v : reconstructedVolumes) {
        LogFmt(TLogLevel::Info, "FindLostFilesEnd: volume \"%s\", diskOffset=%d, condition=0x%x, BytesPerClus=%d",
               v->name, v->diskOffset, v->flags, v->ntfsparams->BytesPerClus);
        if (v->hasFlag(TVolume::flag_fsoriginal) || v->hasFlag(TVolume::flag_addedToGUI)) continue;
        if (auto* root = dynamic_cast<TNTFSVolumeItem*>(v->rootItem)) {
            // The children may not have been built yet, so a count of zero is believed only after
            // addChildren has run.
            if (root->getChildCount(true) == 0) root->addChildren(0);
            if (root->getChildCount(true) == 0) {
                LogFmt(TLogLevel::Info, "FindLostFilesEnd: volume \"%s\" at diskofs=%d is empty", v->name, v->diskOffset);
                v->setFlag(flag_holdsResults, false);
            }
        }
        const auto held = std::find_if(heldVolumes_.begin(), heldVolumes_.end(),
                                       [v](const auto& owned) { return owned.get() == v; });
        if (held == heldVolumes_.end()) continue;
        if (v->hasFlag(flag_holdsResults) && v->hasFlag(TVolume::flag_addToGUI)) {
            LogFmt(TLogLevel::Info, "FindLostFilesEnd: adding volume \"%s\" to GUI", v->name);
            std::unique_ptr<TNTFSVolume> owned = std::move(*held);
            heldVolumes_.erase(held);
            // Set before the move, since the volume belongs to the owner afterwards and owned is
            // null.
            owned->setFlag(TVolume::flag_addedToGUI, true);
            // An accepted volume keeps its entry in reconstructedVolumes; a refused one falls
            // through and its entry is cleared.
            if (owner->addVolume(TFileSystemType::NTFS, std::move(owned))) continue;
        } else {
            LogFmt(TLogLevel::Info, "FindLostFilesEnd: freeing volume \"%s\"", v->name);
            freed.insert(v);
            heldVolumes_.erase(held);
        }
        v = nullptr;
    }
    pools_->dropVolumes(freed);
    std::erase(reconstructedVolumes, nullptr);
    owner->fireItemChanged(owner->getRootItem());
}

// Gives a rebuilt volume the cluster bitmap from the first carved $Bitmap record within its
// bounds. It needs the end set by PrepareVolumes and runs before markLiveRecordClusters, which
// builds a substitute from the live records.
void TNTFSAnalyser::readFoundClusterBitmaps()
{
    // The binary search below needs sorted offsets.
    std::sort(bitmapRecordOfs_.begin(), bitmapRecordOfs_.end());
    for (TNTFSVolume* v : reconstructedVolumes) {
        if (!v->hasFlag(TVolume::flag_fsreconstructed) || !v->hasFlag(flag_holdsResults) || !v->clusBitmap.empty())
            continue;
        const int64_t end = v->diskOffset + v->ntfsparams->TotalBytes;
        const auto first = std::lower_bound(bitmapRecordOfs_.begin(), bitmapRecordOfs_.end(), v->diskOffset);
        if (first == bitmapRecordOfs_.end() || *first >= end) continue;
        // 6 is the record number of $Bitmap in NTFS. The name is checked as well before the
        // contents are used.
        auto record = TFileRecord::CreateFromDiskOfs(v, *first, TFileRecord::loParseAttributes, 6, true);
        if (!record->isValid() || record->getFileName() != "$Bitmap") continue;
        v->ReadClusBitmapOf(*record);
        LogFmt(TLogLevel::Info, "FindLostFilesEnd: volume \"%s\" takes the cluster bitmap of the $Bitmap record at %d "
                                "(%d bytes)",
               v->name, *first, v->clusbitmapsize);
    }
}

// Builds a cluster bitmap for rebuilt volumes from the clusters that their live records hold. Runs
// before handOverVolumes, while the volumes are still all in place.
void TNTFSAnalyser::markLiveRecordClusters()
{
    std::vector<TNTFSVolume*> unmapped;
    // startRebuiltClusBitmap comes last in the condition, so it runs only for volumes that qualify
    // by their flags.
    for (TNTFSVolume* v : reconstructedVolumes)
        if (v->hasFlag(TVolume::flag_fsreconstructed) && v->hasFlag(flag_holdsResults) &&
            !v->hasFlag(TVolume::flag_fsoriginal) && v->startRebuiltClusBitmap())
            unmapped.push_back(v);
    if (unmapped.empty() || !pools_) return;
    // The three counters run parallel to unmapped and share its index.
    std::vector<int64_t> marked(unmapped.size(), 0), records(unmapped.size(), 0), reread(unmapped.size(), 0);
    std::vector<TClusterRun> runs;
    pools_->recordPoolSMFTNo.forAll([&](TPooledRecord* pooled) {
        if (owner->cancelled) return false;
        const auto v = std::find(unmapped.begin(), unmapped.end(), pooled->volume);
        // Clusters of deleted files may be free or reused and must not count as held. Substitutes
        // and records without a disk position have nothing to mark.
        if (v == unmapped.end() || pooled->isDeleted() || pooled->has(TPooledRecord::stSyntheticParent) ||
            pooled->Ofs < 0)
            return true;
        const auto i = static_cast<size_t>(v - unmapped.begin());
        // The runs the scan kept as it found the record; read again only
        // where it kept none.
        if (pools_->runsOf(*pooled, runs)) {
            marked[i] += (*v)->markClusterRuns(runs);
        } else {
            auto record =
                TFileRecord::CreateFromDiskOfs(*v, pooled->Ofs, TFileRecord::loParseAttributes, pooled->MFTNo);
            marked[i] += (*v)->markClustersOf(*record);
            ++reread[i];
        }
        ++records[i];
        return true;
    });
    for (size_t i = 0; i < unmapped.size(); ++i) {
        const TNTFSVolume& v = *unmapped[i];
        // One bitmap byte covers eight clusters, so 1000 bytes stand for 8000 clusters.
        LogFmt(TLogLevel::Info,
               "FindLostFilesEnd: volume \"%s\" has no $Bitmap record; its %d live records (%d read again) hold %d "
               "of its %d clusters",
               v.name, records[i], reread[i], marked[i], int64_t{8} * v.clusbitmapsize);
        // Records not carved hold clusters nobody can name.
        LogFmt(TLogLevel::Warning,
               "Volume \"%s\" was rebuilt without its cluster bitmap: a deleted file over clusters of a live file "
               "whose record was not found is not marked damaged",
               v.name);
    }
}

// Runs the scan for deleted files on each mounted intact volume, one after the other, because the
// scan keeps its state in members of this object. Works on volumes the owner already has and on
// those still held here.
void TNTFSAnalyser::listDeletedOfMountedVolumes()
{
    std::vector<TNTFSVolume*> mounted;
    for (TNTFSVolume* v : reconstructedVolumes)
        if (v && v->hasFlag(TVolume::flag_fsoriginal) && v->hasFlag(TVolume::flag_mountSuccess)) mounted.push_back(v);
    for (TNTFSVolume* v : mounted) {
        if (owner->cancelled) break;
        if (!v->rootItem) continue;
        const auto held = std::find_if(heldVolumes_.begin(), heldVolumes_.end(),
                                       [v](const auto& owned) { return owned.get() == v; });
        // Reset for each volume, so a scan that was cancelled for one does not end the next.
        scanInternCanceled = false;
        AnalyserHasFinished = false;
        FindDeletedBegin(v, v->rootItem);
        if (scanInternCanceled) continue;
        FindDeletedEnd();
        const bool listed = NTFSRootDeleted && NTFSRootDeleted->getChildCount(true) > 0;
        LogFmt(TLogLevel::Info, "FindLostFilesEnd: the free records of volume \"%s\" give %d deleted items", v->name,
               NTFSRootDeleted ? NTFSRootDeleted->getChildCount(true) : 0);
        // A volume not held here needs no handing over, only a refresh of the display.
        if (held == heldVolumes_.end()) {
            owner->fireItemChanged(owner->getRootItem());
            continue;
        }
        // Without deleted items the volume stays in heldVolumes_ and is freed at the end of
        // FindLostFilesEnd.
        if (!listed) continue;
        std::unique_ptr<TNTFSVolume> owned = std::move(*held);
        heldVolumes_.erase(held);
        owned->setFlag(flag_holdsResults | TVolume::flag_addedToGUI, true);
        if (owner->addVolume(TFileSystemType::NTFS, std::move(owned))) owner->fireItemChanged(owner->getRootItem());
    }
    // Both may refer to a volume that FindLostFilesEnd is about to free, so they must not outlast
    // this method.
    NTFSRootDeleted = nullptr;
    deletedVolume_ = nullptr;
    scanInternCanceled = false;
}

void TNTFSAnalyser::FreeRecordPool()
{
    if (!pools_) return;
    Log(TLogLevel::Info, "FreeRecordPool");
    // The volumes that took the pools keep them; the last one frees them.
    pools_.reset();
    Log(TLogLevel::Info, "FreeRecordPool: done");
}

// Called twice in a normal run, early to save memory and again in the cleanup; the second call
// finds the pool empty and logs nothing.
void TNTFSAnalyser::FreeIndexPool()
{
    if (indexPoolMFTNo.empty()) return;
    Log(TLogLevel::Info, "FreeIndexPool");
    indexPoolMFTNo.clear();
    Log(TLogLevel::Info, "FreeIndexPool: done");
}

}  // namespace vestrel
