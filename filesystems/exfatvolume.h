// SPDX-License-Identifier: GPL-3.0-or-later
// exFAT: the directory-entry walker that mounting, folder listing and the
// lost-file scan share, the volume with its bitmap and FAT, the items of
// entry sets (contiguous files as one run, the others along their chains),
// and the analyser that finds lost exFAT volumes and rebuilds lost ones from
// the FATs, bitmaps, up-case tables and entry runs it sees in a scan.
//
// Nothing here keeps a read position in the volume: every read names its
// disk offset and takes the volume's read lock, so several threads may
// browse one volume.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/baseobject.h"
#include "core/containers.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "filesystems/fattypes.h"

namespace vestrel {

class TExFATVolume;
class TExFATVolumeItem;
class TexFATAnalyser;

// A folder whose entry set lies in a run: its first cluster, the disk
// offset of its file entry, and what tells its clusters.
struct TContainerInfo {
    uint32_t firstCluster = 0;
    int64_t entryOfs = 0;
    uint64_t dataLength = 0;
    bool contiguous = false;
};

// A run of directory entries found by the lost-file scan.
struct TDirEntriesSeq {
    static constexpr uint32_t flagRoot = 1;
    static constexpr uint32_t flagFolderContent = 4;
    static constexpr uint32_t flagListed = 8;

    int64_t startOfs = 0;  // disk offset of the first entry
    // Disk offset of the file entry of the first set the walk reported: the
    // slots in front of it may be a file's bytes that pass for free entries.
    int64_t firstSetOfs = -1;
    int64_t endOfs = 0;    // disk offset after the last entry walked
    uint32_t entryCount = 0;
    uint32_t setCount = 0;
    uint32_t flags = 0;
    std::vector<TContainerInfo> containers;
};

class TExFATDirectoryParser;

// The characters of a volume label entry, made into text only when asked:
// the lost-file scan meets label types in random data far more often than
// it uses a label.
struct TExFATLabel {
    std::array<uint8_t, 22> chars{};
    std::string text() const;
};

// What a walk reports; the visitor reads the set's fields from the parser.
class TExFATDirectoryVisitor {
public:
    explicit TExFATDirectoryVisitor(TExFATDirectoryParser* parser) : parser(parser) {}
    virtual ~TExFATDirectoryVisitor() = default;

    virtual void visitLabel(const TExFATLabel& label) = 0;
    virtual void visitBitmap() = 0;
    virtual void visitUpcaseTable(uint32_t checksum) = 0;
    virtual void visitFileEntrySet() = 0;

    TExFATDirectoryParser* parser;      // not owned
    TDirEntriesSeq* sequence = nullptr;  // not owned; the lost-file scan's run
};

// Walks 32-byte entries either cluster by cluster through a volume (along
// the FAT or over consecutive clusters) or as a run of bytes at a disk
// offset, assembling file entry sets.
class TExFATDirectoryParser {
public:
    static constexpr uint32_t EntrySize = 32;
    static constexpr uint32_t MaxRejected = 8;
    static constexpr uint32_t rootBitmap = 1;
    static constexpr uint32_t rootLabel = 2;
    static constexpr uint32_t rootUpcase = 4;

    static std::unique_ptr<TExFATDirectoryParser> CreateForCluster(TExFATVolume* volume, bool contiguous,
                                                                   uint64_t startCluster);
    static std::unique_ptr<TExFATDirectoryParser> CreateForOffset(TExFATVolume* volume, bool contiguous,
                                                                  int64_t diskOffset);
    // The buffer (not copied) holds the disk's bytes from diskOffset on; the
    // walk goes on at the disk past its end.
    static std::unique_ptr<TExFATDirectoryParser> CreateForBuffer(TExFATVolume* volume, int64_t diskOffset,
                                                                  const uint8_t* buffer, int64_t size);
    // Makes this parser what CreateForBuffer would make, keeping the memory
    // of its last walk: the lost-file scan starts a walk at every slot that
    // may begin a run.
    void restartForBuffer(TExFATVolume* volume, int64_t diskOffset, const uint8_t* buffer, int64_t size);

    void parse(TExFATDirectoryVisitor* visitor, bool readMore);
    // The entries a buffer walk from data on a volume of the given clusters
    // would process when it ends having reported nothing: no
    // set, and no root entries in a row that make the root. -1 when it may
    // report something, or reads past the buffer: then only the walk can
    // tell. The lost-file scan starts walks at many slots of data that
    // holds no folder, and this answers for most of them by the entries'
    // types and the fields that reject them, without a walk.
    static int64_t EntriesOfAWalkThatFindsNothing(const uint8_t* data, int64_t size, uint64_t clusters) noexcept;
    // A walk's part from the file entry at pos of data whose next entry is
    // in its set: the entries it processes before it goes on outside a set
    // (the one that cuts the set short is not among them), and the rejected
    // entries counted by then, starting from rejected. entries is -1 when
    // the set may be reported or the walk reads past the buffer.
    struct TSetWalk {
        int64_t entries;
        uint32_t rejected;
    };
    // The set checksum with one more entry summed in (the primary's own
    // checksum field left out).
    static uint16_t ChecksumWith(uint16_t checksum, const uint8_t* entry, bool primary) noexcept;
    // Whether a set's first cluster and data length lie in a volume of
    // that many clusters (an empty file has no cluster).
    static bool DataFitsVolume(uint32_t firstCluster, uint64_t dataLength, uint64_t clusters) noexcept;
    static bool StreamEntryRejected(const uint8_t* entry, uint64_t clusters) noexcept;
    static TSetWalk WalkOfASetThatIsNotReported(const uint8_t* data, int64_t size, int64_t pos, uint64_t clusters,
                                                uint32_t rejected) noexcept;
    void resetEntry();

    TExFATVolume* volume = nullptr;  // not owned
    TExFATDirectoryVisitor* visitor = nullptr;
    bool offsetMode = false;
    bool contiguous = false;
    uint64_t currentCluster = 0;
    int64_t baseOfs = 0;
    int64_t currParserOfs = 0;
    int64_t nextEntryOfs = 0;
    uint32_t rejectedCount = 0;
    uint32_t entriesProcessed = 0;
    int64_t maxEntries = -1;
    // Bytes a cluster-mode walk reads at most (a folder's data length); -1: the heap.
    int64_t maxBytes = -1;
    uint32_t rootEntryMask = 0;
    int64_t RootHeapFirstEntryOfs = 0;
    int64_t setsReported = 0;
    int64_t firstReportedSetOfs = -1;  // entryOfs of the first set reported

    int64_t entryOfs = 0;
    int32_t remaining = -1;
    bool deletedSet = false;
    uint32_t firstCluster = 0;
    uint32_t nameLength = 0;
    std::string name;
    // The file entry's times in Unix time, 0 before a file entry.
    uint32_t timeCreated() const;
    uint32_t timeModified() const;
    uint32_t timeAccessed() const;
    uint8_t attributes = 0;
    uint8_t secondaryFlags = 0;
    uint64_t validDataLength = 0;
    uint64_t dataLength = 0;
    bool entryRejected = false;

private:
    explicit TExFATDirectoryParser(TExFATVolume* volume);
    // Makes at least one whole entry available; false ends the walk.
    bool fill();
    bool nextCluster();
    void handleLabel(const uint8_t* entry);
    // Whether the entry is rejected: the tests of its handler, shared with
    // entriesOfAWalkThatFindsNothing.
    static bool FileEntryRejected(const uint8_t* entry) noexcept;
    static bool BitmapEntryRejected(const uint8_t* entry, uint64_t clusters) noexcept;
    static bool UpcaseEntryRejected(const uint8_t* entry, uint64_t clusters) noexcept;
    void handleBitmap(const uint8_t* entry);
    void handleUpcase(const uint8_t* entry);
    void handleFile(const uint8_t* entry);
    void handleStream(const uint8_t* entry);
    void handleName(const uint8_t* entry);
    // Builds the name of the set just ended and tells whether it is reported.
    bool setIsComplete();
    void addToChecksum(const uint8_t* entry, bool primary) noexcept;

    // The file entry's timestamps and their UTC offsets as stored: they are
    // converted only for the sets that are reported, not for every file
    // type met in random data.
    std::array<uint32_t, 3> stamps_{};  // created, modified, accessed
    std::array<uint8_t, 3> utcOffsets_{};
    bool hasStamps_ = false;
    uint32_t stampTime(size_t which) const;

    std::vector<uint16_t> nameUnits_;  // the set's name as stored, up to nameLength units
    bool streamSeen_ = false;
    uint16_t checksum_ = 0;        // of the set's entries so far
    uint16_t storedChecksum_ = 0;  // the file entry's
    std::vector<uint8_t> own_;         // a cluster or a chunk read from the disk
    const uint8_t* data_ = nullptr;    // the entries at hand
    int64_t size_ = 0;
    int64_t pos_ = 0;
    uint64_t clustersRead_ = 0;
    int64_t bytesRead_ = 0;
};

// 0 when the three FAT date-times are plausible, else the number of the
// first field that is not (1 to 16).
uint32_t checkEntryTimestamps(uint32_t accessed, uint32_t modified, uint32_t created);

// A window of FAT entries of one volume, for the walks of one reader.
class TExFATFatWindow {
public:
    static constexpr uint32_t Entries = 1024;

    explicit TExFATFatWindow(TExFATVolume* volume) : volume_(volume) {}
    // The FAT entry of a cluster; 0 when it cannot be read.
    uint32_t entry(uint64_t cluster);

private:
    TExFATVolume* volume_;
    std::vector<uint32_t> entries_;
    uint64_t first_ = 0;
};

// The cluster after current on a chain whose FAT entry is value; end when
// the chain stops there. Free, bad and reserved values mean the next one.
uint64_t NextChainCluster(uint32_t value, uint64_t current, bool& end) noexcept;

class TExFATVolume : public TVolume {
    VESTREL_CLASS(TExFATVolume)
public:
    // The bitmap is kept in memory up to this size.
    static constexpr int64_t MaxBitmapSize = int64_t{1} << 28;

    TExFATVolume(TDisk* disk, TScanParams* scanParams);
    ~TExFATVolume() override;

    bool mount(bool addRootItem) override;
    bool isAllocationBlockUsed(int64_t block) override;
    int64_t getTotalClusterCount() override { return static_cast<int64_t>(superBlock.clustercount); }
    // Blocks are the bitmap's bits, cluster 2 its first; 0 without a bitmap.
    int64_t getAllocationBlockEnd() override;
    // The root folder's label entry.
    std::string getLabel() override { return label; }
    std::string getFileSystemName() override { return "exFAT"; }
    bool mountedFromCopy() override { return fromBackup_; }
    void readBitmap();
    // A volume the lost-file scan rebuilt reads the bitmap its root's entry
    // names (bitmapEntryClus, bitmapSize) once its geometry is set.
    void readBitmapOfEntry();
    // Every read of the volume goes through here: the disks keep a scratch
    // block for reads that are not block-aligned, so readers take turns.
    bool readDisk(uint32_t count, void* buffer, int64_t diskOfs);
    // Reads one cluster into the buffer (resized to the cluster size).
    bool readCluster(std::vector<uint8_t>& buffer, uint64_t cluster);
    // The FAT entry of a cluster; 0 when there is no FAT or it cannot be read.
    uint32_t getNextFatCluster(uint64_t cluster);
    // count FAT entries from first; false when they lie outside the FAT or the disk.
    bool readFatEntries(uint64_t first, uint32_t count, uint32_t* entries);

    int64_t clusterDiskOfs(uint64_t cluster) const noexcept { return diskOffset + superBlock.clusterStart(cluster); }
    bool inHeap(uint64_t cluster) const noexcept { return cluster >= 2 && cluster < superBlock.clusterEnd(); }

    // Takes a run found by the lost-file scan, under its start offset.
    void addSequence(std::unique_ptr<TDirEntriesSeq> sequence);
    TDirEntriesSeq* findSequence(int64_t startOfs) const;

    TExFATSuperBlock superBlock;
    uint32_t upcaseClus = 0;
    int64_t upcaseOfs = 0;
    uint32_t bitmapClus = 0;
    int64_t bitmapOfs = 0;
    int64_t bitmapSize = 0;
    // The first cluster a found root's bitmap entry names; the scan may not
    // have seen the bitmap itself (bitmapClus), a short one looks like data.
    uint32_t bitmapEntryClus = 0;
    std::vector<uint8_t> bitmap;
    int64_t labelOfs = 0;
    std::string label;
    int64_t rootOfs = -1;
    int64_t endOfs = 0;
    std::vector<std::unique_ptr<TDirEntriesSeq>> entrySequences;
    TExFATVolumeItem* orphanedFolder = nullptr;  // in the root's children
    // While set, every folder cluster that a walk reads is added to it.
    std::vector<uint64_t>* folderClusters = nullptr;

private:
    std::unordered_map<int64_t, TDirEntriesSeq*> sequenceByStart_;
    std::mutex readLock_;
    bool fromBackup_ = false;
};

class TExFATVolumeItem : public TVolumeItem {
    VESTREL_CLASS(TExFATVolumeItem)
public:
    TExFATVolumeItem(const std::string& name, TVolume* volume, uint64_t firstCluster, int64_t size,
                     bool isContainer);

    int64_t getID() override { return static_cast<int64_t>(firstCluster); }
    int64_t getFirstDataCluster() override { return static_cast<int64_t>(firstCluster); }
    int64_t getFSRefOffset() override { return fsRefOffset; }
    int64_t getFSChainStart() override;
    int64_t getFirstDataBlock() override;
    uint32_t getDateModified() override { return timeModified; }
    uint32_t getDateCreated() override { return timeCreated; }
    uint32_t getDateLastAccess() override { return timeAccessed; }
    int64_t calcSize() override { return size; }
    int32_t readfileAt(void* buffer, int32_t count, int64_t offset) override;
    // The clusters a read takes, as bits of the allocation bitmap.
    bool listDataBlocks(TBlockStretches& stretches) override;
    bool addChildren(TBaseObject*) override { return addChildren(0); }
    bool addChildren(int32_t depth);
    void addChildrenFromSequence(const TDirEntriesSeq& sequence, uint64_t extraFlags);

    int64_t fsRefOffset = 0;
    uint64_t firstCluster = 0;
    uint32_t timeModified = 0;
    uint32_t timeCreated = 0;
    uint32_t timeAccessed = 0;
    int64_t size = 0;

private:
    TExFATVolume* exfatVolume() const;
    int32_t readChained(TExFATVolume& v, uint8_t* buffer, int32_t count, int64_t offset);
    // True when a folder of this first cluster is this item or lies above it.
    bool clusterInParentChain(uint64_t cluster) const;

    // Where the last chained read ended: the index of a cluster in the file
    // and its number, so that reading on does not walk the chain anew.
    std::mutex cursorLock_;
    uint64_t cursorIndex_ = 0;
    uint64_t cursorCluster_ = 0;
};

// Fills a folder item with the sets of a walk.
class TExFATVolumeItemVisitor : public TExFATDirectoryVisitor {
public:
    TExFATVolumeItemVisitor(TExFATDirectoryParser* parser, TExFATVolumeItem* item, uint64_t extraFlags)
        : TExFATDirectoryVisitor(parser), item(item), extraFlags(extraFlags)
    {
    }
    void visitLabel(const TExFATLabel&) override {}
    void visitBitmap() override {}
    void visitUpcaseTable(uint32_t) override {}
    void visitFileEntrySet() override;

    TExFATVolumeItem* item;
    uint64_t extraFlags;
};

// Takes the label, bitmap and up-case table from the root directory.
class TExFATGetRootInfoVisitor : public TExFATDirectoryVisitor {
public:
    TExFATGetRootInfoVisitor(TExFATDirectoryParser* parser, TExFATVolume* volume)
        : TExFATDirectoryVisitor(parser), volume(volume)
    {
    }
    void visitLabel(const TExFATLabel& label) override;
    void visitBitmap() override;
    void visitUpcaseTable(uint32_t checksum) override;
    void visitFileEntrySet() override {}

    TExFATVolume* volume;
};

// Block tests of the analyser on a scan buffer.
namespace exfatscan {
bool isExFATBootSector(const uint8_t* data, int64_t size);
// Entry 0 the media mark, 1 an end mark, 2 to 4 end marks or chained, and
// the entries after them like a FAT.
bool isFATStart(const uint8_t* data, int64_t size);
uint32_t bitmapBytesAtStart(const uint8_t* data, int64_t size);
bool isUpcaseTableStart(const uint8_t* data, int64_t size);
// Of the slots from `from` to `slots` - 1 of data, the first that starts
// what a walk needs to report anything (a file entry whose next entry is
// in its set, or root entries in a row), else slots.
int64_t firstPairSlot(const uint8_t* data, int64_t from, int64_t slots) noexcept;
// Where no such pair lies from `from` to `until` - 1: the slot after the
// last from which every walk that starts there or before ends before
// `until`; `from` when there is none.
int64_t walksEndBefore(const uint8_t* data, int64_t from, int64_t until) noexcept;
}  // namespace exfatscan

class TExFATLostFileScanVisitor : public TExFATDirectoryVisitor {
public:
    TExFATLostFileScanVisitor(TExFATDirectoryParser* parser, TexFATAnalyser* analyser)
        : TExFATDirectoryVisitor(parser), analyser(analyser)
    {
    }
    void visitLabel(const TExFATLabel& entry) override;
    void visitBitmap() override;
    void visitUpcaseTable(uint32_t checksum) override;
    void visitFileEntrySet() override;
    void RootHeapFound();

    TexFATAnalyser* analyser;
    TExFATLabel label;
    int64_t labelOfs = -1;
    uint32_t bitmapClus = 0;
    int64_t bitmapSize = 0;
    uint32_t upcaseClus = 0;
};

class TexFATAnalyser final : public TAbstractAnalyser {
    VESTREL_FINAL_CLASS(TexFATAnalyser)
public:
    explicit TexFATAnalyser(TRecovery* owner);
    ~TexFATAnalyser() override;

    void ScanBegin() override;
    void scan() override;
    void ScanEnd() override;
    uint32_t getPreferredAnalyseSize() override;
    bool skipAllocationBlock(bool used, int64_t) override { return used; }
    // A block of zeros only ends a bitmap run.
    int64_t zeroBytesToPassBlock() override { return 0; }
    void passZeroBlocks(uint64_t count) override;

    void CloseCurrVol();
    void finishFoundVolumes();
    bool adaptVolumeToClusterSize(TExFATVolume& v, int64_t diskOfsOrig, int64_t clusterSize);
    int64_t CalcClusterSize(TExFATVolume& v);
    bool detectAndSaveItemEntries(const uint8_t* data, int64_t size);
    // Opens the reconstructed volume of a root directory found by visitor.
    void openRebuiltVolume(TExFATLostFileScanVisitor& visitor, bool bitmapOK);

    TExFATVolume* currVol = nullptr;  // owned by currVolOwned_ until handed to the engine
    std::vector<TExFATVolume*> foundVolumes;  // owned by the engine
    int64_t lastFoundFATOfs = 0;
    int64_t skipUntilOfs = 0;
    int64_t upcaseOfs = 0;
    int64_t bitmapOfs = 0;
    int64_t bitmapRunStart = 0;
    uint32_t bitmapRunBytes = 0;
    int64_t lastSeqStartOfs = 0;
    uint32_t minDiff = 0;
    uint32_t minCount = 0;
    uint32_t maxDiff = 0;
    uint32_t maxCount = 0;

private:
    void scanForBootSector(const uint8_t* data, int64_t size);
    void scanForStructures(const uint8_t* data, int64_t size);
    // Walks the run that may start slotOfs bytes into data (size bytes) and
    // stores what it found; answers the slots it walked and sets stored when
    // it kept a run.
    int64_t walkRunAt(const uint8_t* data, int64_t size, int64_t slotOfs, bool& stored);
    // Calls walk with the offset of each slot of the block (bytes long, at
    // diskOfs) whose type may start a run and that no walk before covered
    // nor a listed folder holds; walk answers the slots it covered, 0 to
    // stop, which makes the answer false.
    template <typename Walk>
    bool forEachRunStart(const uint8_t* block, int64_t bytes, int64_t diskOfs, Walk&& walk) const;
    // How many of the engine blocks after the scan position, judged from
    // the size bytes read from it on, scanForStructures would find nothing
    // in; what they end (a bitmap run) ends here.
    uint64_t quietBlocksAfterBlock(const uint8_t* data, int64_t size);
    void finishVolume(TExFATVolume& v);
    // Marks the runs that lie in the clusters of the folders found in v's
    // runs: those folders list them.
    void markFolderContents(TExFATVolume& v);
    // The disk byte ranges of the clusters of v's root folder, as its chain
    // in the FAT leads to its end mark; none where the FAT holds no such
    // chain (none, zeroed, or one of another volume).
    static std::vector<std::pair<int64_t, int64_t>> rootChainRanges(TExFATVolume& v);
    // The part of v's run in front of the disk offset end, as a run of its
    // own; none when it holds no set.
    static std::unique_ptr<TDirEntriesSeq> runFront(TExFATVolume& v, const TDirEntriesSeq& sequence, int64_t end);
    // A deleted-file scan of volumes that mount lists each from its root
    // folder down, deleted folders included, before the scan starts: the
    // folders met there are not taken again from the scan's runs.
    void listScannedVolumes();
    void listVolume(std::unique_ptr<TExFATVolume> volume);
    bool inListedFolder(int64_t diskOfs) const;
    void handOverListedVolumes();

    std::unique_ptr<TExFATVolume> currVolOwned_;
    // Volumes closed while a walk still reads through them; freed after it.
    std::vector<std::unique_ptr<TExFATVolume>> retired_;
    // The walk of the slot being tested and the run it fills, made once and
    // reused for every slot that comes to nothing.
    std::unique_ptr<TExFATDirectoryParser> runParser_;
    std::unique_ptr<TDirEntriesSeq> runSequence_;
    uint32_t diskBlockSize_ = 0;
    std::vector<std::unique_ptr<TExFATVolume>> listedVolumes_;
    // The disk byte ranges of the listed volumes' folders, sorted, apart.
    std::vector<std::pair<int64_t, int64_t>> listedFolders_;
};

}  // namespace vestrel
