// SPDX-License-Identifier: GPL-3.0-or-later
// The NTFS volume: its boot-sector geometry (TNTFSParams), the $MFT record
// through which every other record is read, and the cluster read that all
// attribute data goes through.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/baseobject.h"
#include "engine/volumes.h"
#include "ntfs/fuzzysearch.h"

namespace vestrel {

class TDisk;
class TFileRecord;
class TIdxDirEntry;
class TIdxDirEntryTable;
class TRangeCollection;
class TRecordParents;
class TRecordPools;
struct TClusterRun;
struct TPooledRecord;

// (a + b - 1) div b; b is never 0.
uint64_t DivRoundUp(uint64_t a, uint64_t b);

class TNTFSParams final : public TBaseObject {
    VESTREL_FINAL_CLASS(TNTFSParams)
public:
    // Largest cluster a boot sector may give (mkntfs writes up to 2 MiB).
    static constexpr uint32_t MaxClusterSize = 2 * 1024 * 1024;
    // Largest MFT record and index block that is read.
    static constexpr uint32_t MaxRecordSize = 65536;

    explicit TNTFSParams(TDisk* disk);

    // Derives every field from BootSector; answers BootSecValid.
    bool CalcParamsFromBootB();
    // The geometry of a volume without a usable boot sector.
    void PrepareParams(uint32_t bytesPerIndexBlock, uint32_t bytesPerClus, int64_t totalBytes);
    void OutputValuesToLog();

    std::array<uint8_t, NTFSBootSectorSize> BootSector{};
    TDisk* disk;  // not owned
    uint32_t BytesPerFileRecord = 1024;
    uint32_t ClusPerFileRecordMinOneClus = 1;
    uint32_t BytesPerIndexBlock = 4096;
    uint32_t BytesPerClus = 4096;
    uint16_t BytesPerSectorBPB = 512;
    int64_t TotalBytes = 0;
    int64_t CountOfClusters = 0;
    int64_t MetaMftStartLcn = 0;
    int64_t MetaMftMirrorStartLcn = 0;
    bool BootSecValid = false;
    int64_t BootSectorOfs = -1;
    int64_t BackupBootSectorOfs = -1;

private:
    bool calculate();
};

class TNTFSVolume : public TVolume {
    VESTREL_CLASS(TNTFSVolume)
public:
    TNTFSVolume(TDisk* disk, TScanParams* scanParams);
    ~TNTFSVolume() override;

    // Volume flag of a volume that holds results of a lost-file scan.
    static constexpr uint64_t flag_holdsResults = 0x20000;
    // Volume flag of a volume rebuilt from carved records: its items come
    // from its record pools.
    static constexpr uint64_t flag_fromCarvedRecords = 0x40000;
    // Largest cluster bitmap that is read.
    static constexpr int64_t MaxClusBitmapSize = 268435456;

    void setAllocationBlockSize(int32_t size) override;
    // Bit (block and 7) of byte (block shr 3) of the cluster bitmap copy;
    // false before a successful mount has read it.
    bool isAllocationBlockUsed(int64_t block) override;
    bool mount(bool addRootItem) override;
    int64_t getTotalClusterCount() override;
    // The clusters $Bitmap covers, or the bitmap rebuilt from the live
    // records where $Bitmap is lost; 0 without either.
    int64_t getAllocationBlockEnd() override;
    // The boot sector, its backup and the runs of $MFT; answers false, as
    // the base does.
    bool mapFSStructuresToCollection(TRangeCollection& ranges) override;
    // The name that $Volume keeps.
    std::string getLabel() override { return label_; }
    std::string getFileSystemName() override { return "NTFS"; }

    // Reads the boot sector at the volume's disk offset and derives the
    // geometry; true when the sector was read and is valid. The boot-sector
    // offsets and the allocation block size follow.
    bool ReadBootSector();
    // Loads $MFT and logs the label, version and dirty flag of $Volume.
    bool CreateMFTandVolumeInfo();
    // What clusters hold, for the disk's cache: records are read through its
    // lines, which bring their neighbours along; a file's data and a
    // folder's index allocation (read whole in one request) are read once,
    // straight, so that saving many small files or listing many folders
    // neither loads the clusters around each one nor pushes the records out.
    enum class TClusterUse { Metadata, FileData };
    // count clusters from lcn into buffer (bufSize bytes); false for a range
    // outside the volume or a failed disk read.
    bool ReadClusters(uint32_t count, void* buffer, int64_t lcn, uint32_t bufSize,
                      TClusterUse use = TClusterUse::Metadata);
    void ReadClusBitmap();
    // The cluster bitmap from the data of a $Bitmap record (record 6),
    // bounded by the clusters the volume and its disk hold. One that cannot
    // be read whole, or that gives the boot sector's cluster or $MFT's
    // first cluster as free (a bitmap zeroed or overwritten), is not kept:
    // the volume is left without one.
    void ReadClusBitmapOf(TFileRecord& bitmapRecord);
    // For a volume without a cluster bitmap: an empty one, one bit per
    // cluster that both the volume and its disk hold, to be filled from the
    // live records (markClustersOf); false where the volume has one already
    // or none can be made.
    bool startRebuiltClusBitmap();
    // Marks in use the clusters of every non-resident attribute that the
    // record holds itself (every stream, index allocation, bitmap, log, and
    // a non-resident attribute list); an extension record's attributes are
    // marked when it is passed. A damaged run list marks no more clusters
    // than the volume has. The number newly marked.
    int64_t markClustersOf(const TFileRecord& record);
    // The same for runs a record pool kept of a record.
    int64_t markClusterRuns(const std::vector<TClusterRun>& runs);
    // Sets the bits of clusters first .. last - 1 that bitmap holds (bit
    // (c and 7) of byte (c shr 3)); the number that were clear.
    static int64_t markClusterRange(std::vector<uint8_t>& bitmap, int64_t first, int64_t last);
    void ReadBadClus();
    // Frees what mount loaded and a root item that no tree took.
    void unmount();
    void FreeClusBitmap();
    void FreeClusBitmapAndBadClusRecord();
    bool MapMFTToCollection(TRangeCollection& ranges);
    // $MFT's $BITMAP, read once: bit k set means record k is in use. One
    // that is missing, cannot be read or gives $MFT's own record as free is
    // made from the records' headers instead.
    bool LoadMFTBitmap();
    // The bytes of the volume that its disk holds: its stated size, cut at
    // the disk's end. A size that its records state past this is damage,
    // never a buffer: none of it could be read.
    int64_t bytesOnDisk() const;
    // True when bit mftNo of the MFT bitmap is set.
    bool isMFTRecordUsed(int64_t mftNo) const;
    // The record lies in the volume's extent (or nowhere on the disk).
    bool isRecordInVolume(const TFileRecord& record) const;
    bool isRecordInVolume(const TPooledRecord& record) const;
    // The disk byte offset of byte inCluster of cluster lcn; -1 for a
    // negative cluster or one whose offset no disk has (damaged runs and
    // boot sectors name any cluster).
    int64_t clusterDiskOffset(int64_t lcn, int64_t inCluster = 0) const;
    // The disk offset of a volume whose cluster lcn lies at byteOffset, for
    // clusters of bpc bytes; -1 when it lies before the disk or carved
    // numbers put it past any offset.
    static int64_t volumeOffsetOfCluster(int64_t byteOffset, int64_t lcn, uint32_t bpc);
    // The extension record that an attribute list of record baseMFTNo names
    // by reference: read through $MFT, or, for a volume rebuilt from carved
    // records (no $MFT to read by number), from its pool of extension
    // records at the carved copy's place. A record not found is invalid.
    std::unique_ptr<TFileRecord> loadExtensionRecord(int64_t baseMFTNo, uint64_t reference, uint32_t options);
    // Which folder each record in use names as its parent, walked over
    // $MFT at first need; nullptr for a volume without $MFT (one rebuilt
    // from carved records lists its folders from its pools).
    const TRecordParents* recordParents();
    static bool isSameRecord(const TFileRecord& a, const TFileRecord& b);
    // A record read back through the volume holds the pooled file.
    static bool isSameRecord(const TFileRecord& read, const TPooledRecord& pooled);

    // Held by every record load and data read: the windows browse while a
    // worker saves, and lazily loaded extension records and the scratch
    // buffers are shared by all readers of the volume.
    std::recursive_mutex& lock() noexcept { return lock_; }

    // A cluster-sized buffer for partial-cluster reads, returned when the
    // holder goes. Reads nest (a data read may load an extension record),
    // so each holder gets its own.
    class TScratch {
    public:
        explicit TScratch(TNTFSVolume& volume);
        ~TScratch();
        TScratch(const TScratch&) = delete;
        TScratch& operator=(const TScratch&) = delete;
        uint8_t* data() noexcept { return buffer_.data(); }
        uint32_t size() const noexcept { return static_cast<uint32_t>(buffer_.size()); }

    private:
        TNTFSVolume& volume_;
        std::lock_guard<std::recursive_mutex> guard_;
        std::vector<uint8_t> buffer_;
    };

    std::unique_ptr<TNTFSParams> ntfsparams;
    std::unique_ptr<TFileRecord> MFT;
    std::unique_ptr<TFileRecord> FbadClusRecord;
    std::vector<uint8_t> clusBitmap;
    uint32_t clusbitmapsize = 0;
    bool SkipBadMarkedClus = false;
    std::vector<uint8_t> MFTBitmap;
    uint32_t MFTBitmapSz = 0;
    uint32_t MFTbitmapszAlloc = 0;
    int64_t MFTEntriesCount = 0;
    // The carved records of the lost-file scan that this volume was rebuilt
    // from; shared by every volume of the scan, freed with the last one.
    std::shared_ptr<TRecordPools> recordPools;

private:
    bool isOffsetInVolume(int64_t ofs) const;
    bool readClustersFromDisk(uint32_t count, uint8_t* buffer, int64_t lcn, TClusterUse use);
    bool readSkippingBadClusters(uint32_t count, uint8_t* buffer, int64_t lcn, TClusterUse use);

    bool mountFromParameters(bool addRootItem);
    // Where $MFT's bitmap is lost or not to be believed: which records are
    // in use, from the flags of each record's own header, read a slice of
    // $MFT at a time.
    bool readRecordUseFromHeaders();

    std::recursive_mutex lock_;
    std::vector<std::vector<uint8_t>> spareScratch_;
    std::unique_ptr<TRecordParents> recordParents_;
    bool recordParentsWalked_ = false;
    std::string label_;
};

// The record of a folder that exists on no disk as such: the root of the
// deleted-file results, a parent named after a missing MFT number, the root
// of a lost volume.
struct TVirtualRec {
    int64_t MFTNo = 0;
    int64_t ParentMFTNo = 0;
};

class TNTFSVolumeItem : public TVolumeItem {
    VESTREL_CLASS(TNTFSVolumeItem)
public:
    // Windows attribute bits with their texts, in the order they are shown.
    static const std::vector<std::pair<uint32_t, const char*>>& AttributeTexts();

    static std::unique_ptr<TNTFSVolumeItem> CreateVirtual(TNTFSVolume* volume, int64_t mftNo, int64_t parentMFTNo,
                                                          bool isContainer, const std::string& name);
    // record: owned by the item unless it belongs to a volume's pool.
    static std::unique_ptr<TNTFSVolumeItem> CreateFromRecord(std::unique_ptr<TFileRecord> record,
                                                             TNTFSVolume* volume);
    static std::unique_ptr<TNTFSVolumeItem> CreateFromMFTNo(TNTFSVolume* volume, int64_t mftNo, uint32_t loadOptions);
    // The item keeps a copy of the entry.
    static std::unique_ptr<TNTFSVolumeItem> CreateFromDirEntry(const TIdxDirEntry& entry, TNTFSVolume* volume);
    // A file or folder of a volume rebuilt from carved records; a substitute
    // parent becomes the folder "MFT n".
    static std::unique_ptr<TNTFSVolumeItem> CreateFromPooled(const TPooledRecord& record, TNTFSVolume* volume);
    ~TNTFSVolumeItem() override;

    TFileRecord* getRecord() const noexcept { return fileRecord_.get(); }
    // Loads the record once; a record that is no longer this entry's file
    // is dropped, and the item then reads nothing.
    TFileRecord* loadRecord();
    const TIdxDirEntry* getDirEntry() const noexcept { return dirEntry_.get(); }
    const TVirtualRec* getVirtualRec() const noexcept { return virtualRec_.get(); }
    const TPooledRecord* getPooledRecord() const noexcept { return pooled_; }
    TNTFSVolume* ntfsVolume() const;
    uint32_t getFileAttributeFlags();

    int64_t getID() override;
    int64_t getParentID() override;
    int64_t getFSRefOffset() override;
    int64_t getFSChainStart() override;
    int64_t getFirstDataBlock() override;
    uint32_t getDateModified() override;
    uint32_t getDateCreated() override;
    uint32_t getDateLastWrite() override;
    uint32_t getDateLastAccess() override;
    std::string getForkADSInfo() override;
    std::string getAttributesText() override;
    int64_t calcSize() override;
    // The clusters of the unnamed data stream up to its size.
    bool listDataBlocks(TBlockStretches& stretches) override;
    int32_t readfileAt(void* buffer, int32_t count, int64_t offset) override;
    bool addChildren(TBaseObject* context) override;
    // Fills children down depth more levels.
    bool addChildren(int32_t depth);
    uint8_t PreSave(const std::string& targetPath) override;
    void PostSave(const std::string& targetPath) override;
    int32_t wipe(TWipeParams& params) override;

private:
    TNTFSVolumeItem(const std::string& name, TNTFSVolume* volume, bool isContainer);
    // The record still holds the file the entry names.
    bool recordMatchesEntry(const TFileRecord& record) const;
    void writeStreams(TFileRecord& record, const std::string& targetPath);
    int32_t wipeOwnRecord(TWipeParams& params);
    // The item's record on a volume rebuilt from carved records: found in
    // the pools, read again from the disk at its place.
    TFileRecord* loadPooledRecord(TNTFSVolume& volume);
    const TPooledRecord* findPooledRecord(TNTFSVolume& volume);
    // The pooled record found becomes the item's; nullptr when none is
    // found or none can be read (a substitute parent, another size).
    const TPooledRecord* takePooledRecord(TNTFSVolume& volume);
    // The pooled records that name this folder; beside an index only
    // those it does not list.
    void addChildrenFromPool(TNTFSVolume& volume, int32_t depth, const TIdxDirEntryTable* indexed = nullptr);
    void addChildrenFromIndex(TNTFSVolume& volume, const TIdxDirEntryTable& entries, int32_t depth);
    // The records in use that name this folder as their parent and that
    // indexed does not hold; below the root, a folder "MFT n" for each
    // missing parent n that records name. True when a child was added.
    bool addUnindexedChildren(TNTFSVolume& volume, const TIdxDirEntryTable* indexed, int32_t depth);
    // The MFT numbers of this folder and the folders above it.
    std::unordered_set<int64_t> numbersAbove();
    // Adds a child made here; false when the folder refused it.
    bool adoptChild(std::unique_ptr<TNTFSVolumeItem> child, int32_t depth);

    std::unique_ptr<TFileRecord> fileRecord_;
    std::unique_ptr<TIdxDirEntry> dirEntry_;
    std::unique_ptr<TVirtualRec> virtualRec_;
    const TPooledRecord* pooled_ = nullptr;  // owned by the volume's pools
    bool recordTried_ = false;
    bool childrenAdded_ = false;
    // A folder "MFT n" that holds the records whose parent n is gone.
    bool orphanFolder_ = false;
};

// Raw EFS backups through the system's EFS functions, which this platform
// does not have: both answer 0 and say so once in the log.
int64_t ExportEFSToRaw(const std::string& source, const std::string& destination);
int64_t ImportRawToEFS(const std::string& source, const std::string& destination);

}  // namespace vestrel
