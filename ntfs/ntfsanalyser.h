// SPDX-License-Identifier: GPL-3.0-or-later
// The NTFS analyser of the engine's scans. The deleted-file scan walks the
// records that the MFT bitmap marks free and hangs each one that still
// holds a named file under its folder, or under "MFT n", below
// "NTFS deleted". The lost-volume scan adds a lost partition per NTFS boot
// sector whose volume mounts; the lost-file scan mounts the volumes that
// boot sectors and runs of system records describe, pools every other
// carved MFT record and index block, and at its end rebuilds volumes from
// the index blocks and hangs the pooled records into them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/ranges.h"
#include "engine/recoverymounter.h"
#include "ntfs/ntfsrecordpool.h"
#include "ntfs/ntfsrecords.h"
#include "ntfs/ntfsscanplace.h"

namespace vestrel {

class TDisk;
class TFileRecord;
class TMFTSlice;
class TNTFSVolume;
class TNTFSVolumeItem;
class TVolumeItem;

class TNTFSAnalyser : public TAbstractAnalyser {
    VESTREL_CLASS(TNTFSAnalyser)
public:
    // Deepest chain of missing ancestors that is followed.
    static constexpr int32_t MaxParentDepth = 99;

    explicit TNTFSAnalyser(TRecovery* owner);
    ~TNTFSAnalyser() override;

    void ScanBegin() override;
    void scan() override;
    void ScanEnd() override;
    uint32_t getPreferredAnalyseSize() override;
    bool skipAllocationBlock(bool used, int64_t allocationBlock) override;

    bool skipUsedBlocks = false;
    bool scanInternCanceled = false;
    bool AnalyserHasFinished = false;
    TNTFSVolumeItem* NTFSRootDeleted = nullptr;  // in the result tree

    // The detectors of one step of the scanned disk: data holds size bytes
    // read at byte stepOffset of the whole disk, of which the first step
    // bytes are this step's own. The data is only read.
    void FindLostVolumesScan(const uint8_t* data, int64_t size, int64_t step, int64_t stepOffset);
    void DetectAndSaveBootSectors(const uint8_t* data, int64_t size, int64_t step, int64_t stepOffset);
    bool DetectAndSaveFileRecords(const uint8_t* data, int64_t size, int64_t step, int64_t stepOffset);
    bool DetectAndSaveIndexBlocks(const uint8_t* data, int64_t size, int64_t step, int64_t stepOffset);
    // The first volume found that lies where volume lies with its geometry.
    TNTFSVolume* findSameVolume(const TNTFSVolume& volume) const;
    // Volumes found by the lost-file scan so far, in the order found.
    const std::vector<TNTFSVolume*>& foundVolumes() const noexcept { return reconstructedVolumes; }
    // The first index blocks the lost-file scan has pooled so far.
    const TIndexPool& indexPool() const noexcept { return indexPoolMFTNo; }

    // Deepest parent chain and folder tree that the assignment walks.
    static constexpr int32_t MaxChainDepth = 32;
    static constexpr int32_t MaxTreeDepth = 64;

private:
    // The system records of a volume, as the lost-file scan meets them in a
    // row: $MFT and $MFTMirr give the volume's place, "." its cluster size.
    struct TSystemRun {
        int32_t sysFileIndex = 0;
        int64_t mftRecordOfs = 0;
        int64_t mftLcn = 0;
        int64_t mftMirrLcn = 0;
        uint32_t recordSize = 0;
        // Where the next record of the row must lie.
        int64_t nextOfs = 0;
    };

    TNTFSVolume* analysedVolume() const;
    // The disk lost volumes are mounted over: the engine's cache when the
    // scan reads the whole disk, else the whole disk itself.
    TDisk* volumeDisk() const;
    void FindLostFilesBegin();
    void FindLostFilesScan();
    // How many whole steps after this one, of the size bytes read with it,
    // start no sector the lost-file detectors take up.
    uint64_t quietStepsAfter(const uint8_t* data, int64_t size) const;
    void FindLostFilesEnd();
    // One carved record at disk byte ofs, fixed up.
    void examineRecord(const uint8_t* record, uint32_t size, int64_t ofs);
    void poolRecord(TFileRecord& record, const uint8_t* bytes, uint32_t size, int64_t ofs);
    void examineIndexBlock(const uint8_t* block, uint32_t size, int64_t ofs);
    // Steps of FindLostFilesEnd.
    void ReconstructVolumes();
    // The volume that block places with a cluster size through which
    // folder's own record and index read back; nullptr when none does.
    std::unique_ptr<TNTFSVolume> volumeFromIndexBlock(const TPooledIndexBlock& block, TPooledRecord& folder);
    void PrepareVolumes();
    void AssignItemsToReconstructedVolumes();
    void assignFolder(TPooledRecord& folder);
    TPooledRecord* tagRecordChain(TPooledRecord& record, TNTFSVolume& volume, bool isRoot, int32_t depth);
    void tagFolderTree(TPooledRecord& folder, TNTFSVolume& volume, int32_t depth);
    TPooledRecord* attachToSubstituteParent(TPooledRecord& record, TNTFSVolume& volume);
    // True when folder's index reads through volume with clusters of bpc
    // bytes; each record, place and cluster size is tried once.
    bool indexReadsWith(TPooledRecord& folder, TNTFSVolume& volume, uint32_t bpc);
    // The volume that takes an orphan: the one nearest to it of those that
    // hold its place.
    TNTFSVolume* nearestVolumeFor(const TPooledRecord& record, const std::vector<TNTFSVolume*>& byOffset) const;
    // The volumes that received records go to the engine; those without
    // results are freed.
    void handOverVolumes();
    // A volume that mounted in the lost-file scan lists its own tree, and
    // its $MFT is not carved again: its free records are walked as the
    // deleted-file scan walks them. One whose root lists nothing goes to
    // the engine only when the walk finds a deleted file.
    void listDeletedOfMountedVolumes();
    // A volume rebuilt from index blocks and records takes the cluster
    // bitmap of the first $Bitmap record found inside it, read with its
    // geometry, so that its deleted files are held against it.
    void readFoundClusterBitmaps();
    // A rebuilt volume in which no $Bitmap record was found takes a cluster
    // bitmap made from the non-resident attributes of its live records:
    // each is read again once, in number order, so that the clusters its
    // files, streams and folders hold now are known and its deleted files
    // are held against them. Clusters of records not found stay free.
    void markLiveRecordClusters();
    // The same for a volume whose $MFT reads but whose $Bitmap is lost or
    // not to be believed: every record its $MFT marks in use is read once,
    // a slice of the $MFT at a time, before its free records are walked or
    // a sibling rebuilt from its old records takes a copy. Records in use
    // that cannot be read are counted and said.
    void rebuildClusBitmapFromMFT(TNTFSVolume& v);
    void FreeRecordPool();
    void FreeIndexPool();
    // Progress of the end steps, 0..100, at most every 10 seconds a line.
    void reportEndProgress(const char* text, size_t done, size_t count, double base, double band);
    void rebuildFromSystemRun(const TFileRecord& root, int64_t rootOfs);
    // Keeps a volume of the lost-file scan; a mounted one's $MFT goes to
    // knownMFTRanges, one whose root lists files to the engine at once.
    void keepFoundVolume(std::unique_ptr<TNTFSVolume> volume);
    bool recordIsInKnownMFT(int64_t ofs) const;
    // Opens the walk of the volume's free records, its results below the
    // folder "NTFS deleted" under target.
    void FindDeletedBegin(TNTFSVolume* volume, TVolumeItem* target);
    // A disk with partitions: the partitions that mount as NTFS, each walked
    // whole at the end of the scan into a volume of its own in the results.
    void mountPartitionVolumes();
    void FindDeletedInPartitionVolumes();
    // Examines the next records of the walk; false once it is complete.
    bool FindDeletedScan(uint32_t records);
    bool isDeletedCandidate(int64_t mftNo) const;
    // Record m of the slice becomes a found item when it still holds a
    // named base record.
    void examineDeletedRecord(const TMFTSlice& slice, int64_t m);
    // A deleted file whose data clusters are all free still holds its
    // bytes there: the scan need not carve them again.
    void listDataClusters(const TFileRecord& record);
    void FindDeletedEnd();
    // Hangs a deleted item below its parent, or below the scan's root when
    // the parent lies below the item; false when neither takes it.
    bool AttachDeleted(TVolumeItem* parent, TVolumeItem* item);
    TNTFSVolumeItem* FindParent(int64_t mftNo) const;
    TNTFSVolumeItem* CreateNewParent(int32_t depth, bool searchFirst, int64_t mftNo);
    // Keeps an item of this scan; the table only refers to it.
    TNTFSVolumeItem* remember(int64_t mftNo, std::unique_ptr<TNTFSVolumeItem> item);

    // The folder that took an item owns it from then on.
    void handOver(TVolumeItem* item);

    // Every item of the scan by MFT number; the scan owns those that no
    // folder took (they are freed at its end). An item is in unattached_
    // until the moment a folder lists it, so that it has one owner also
    // when the scan ends half-way by an exception.
    std::unordered_multimap<int64_t, TNTFSVolumeItem*> DeletedItemsTable;
    std::unordered_map<TVolumeItem*, std::unique_ptr<TNTFSVolumeItem>> unattached_;
    std::vector<TNTFSVolumeItem*> found_;
    int64_t nextMFTNo_ = 0;
    // The volume whose free records the deleted-file walk reads.
    TNTFSVolume* deletedVolume_ = nullptr;
    std::vector<std::unique_ptr<TNTFSVolume>> partitionVolumes_;

    TScanPlace place_;
    std::vector<TNTFSVolume*> reconstructedVolumes;
    // The volumes of reconstructedVolumes that the engine did not take.
    std::vector<std::unique_ptr<TNTFSVolume>> heldVolumes_;
    std::unique_ptr<TNTFSVolume> parseVolume;
    TRangeCollection knownMFTRanges;
    TSystemRun systemRun_;
    // Where $Bitmap records (record 6) were found outside a known $MFT.
    std::vector<int64_t> bitmapRecordOfs_;
    std::shared_ptr<TRecordPools> pools_;
    TIndexPool indexPoolMFTNo;
    std::set<int64_t> visitedDirs;
    bool chainWalkOK = true;
    // Index trials by record, volume place and cluster size.
    std::map<std::tuple<const TPooledRecord*, int64_t, uint32_t>, bool> indexTrials_;
    int64_t lastProgressLog_ = 0;
    // Carved records are fixed up here, never in the scan buffer.
    std::vector<uint8_t> recordCopy_;
    // Every carved record is parsed into the one probe record, whose
    // attribute objects are taken again from record to record.
    TAttributeSpares probeSpares_;
    std::unique_ptr<TFileRecord> probe_;
};

}  // namespace vestrel
