// SPDX-License-Identifier: GPL-3.0-or-later
// FAT12, FAT16 and FAT32: the volume with its boot-sector geometry, the file
// allocation table and the walkers that turn a first cluster and a byte range
// into disk reads, the 32-byte directory entries and the directory parser,
// and the items of files and folders with their save hooks and wipe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/baseobject.h"
#include "core/byteorder.h"
#include "core/containers.h"
#include "core/ranges.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"

namespace vestrel {

class TFATVolume;
class TFATVolumeItem;

enum class TFatType : uint32_t { FATnone = 0, FAT12 = 1, FAT16 = 2, FAT32 = 3 };


// "FAT n/a", "FAT12", "FAT16", "FAT32".
const char* FatTypeName(TFatType type) noexcept;

// What a FAT entry value (or a cluster number) stands for; one bit each.
enum TFATEntryState : uint32_t { fesUsed = 1, fesFree = 2, fesBad = 4, fesEOF = 8 };

TFATEntryState classifyFATEntry(TFatType fatType, int64_t value) noexcept;
// "used", "free", "bad", "eof"; "" for anything else.
const char* FATEntryStateName(uint32_t state) noexcept;

// Cluster ranges of existing files with the creation time of the file that
// owns each range. Reads of deleted and lost files step over the ranges of
// files that are older than themselves. The times are copied, so the table
// stays sound when the items that filled it are freed again.
class TFATReverseLookupTable {
public:
    void add(int64_t firstCluster, int64_t lastCluster, uint32_t ownerCreated);
    // True when a range holds the cluster; gives its last cluster and owner time.
    bool find(int64_t cluster, int64_t& lastCluster, uint32_t& ownerCreated) const;
    int64_t rangeCount() const noexcept { return ranges_.Count(); }

private:
    TRangeCollection ranges_;
    std::deque<uint32_t> ownerTimes_;
};

class TFAT : public TBaseObject {
    VESTREL_CLASS(TFAT)
public:
    TFAT(TFATVolume* volume, TFatType fatType, int64_t fatOfs, int64_t fatSize, uint32_t fatCount);

    // The entry value of a cluster; 0 after a failed read and for entries
    // beyond the table. With useFat 0 every cluster is followed by the next.
    int64_t getFATEntry(int64_t cluster);
    // Byte offset of a cluster's entry inside one copy of the table; -1 for
    // no FAT type.
    int64_t entryOffset(int64_t cluster) const noexcept;
    // The cluster that holds byte offset of the data that starts at
    // startCluster; false when the chain ends before it. owners, when given,
    // holds the ranges of existing files that a deleted or lost file's data
    // steps over.
    bool getClusterAtOffset(int64_t& cluster, uint32_t ownerStamp, uint32_t itemFlags, int64_t offset,
                            int64_t startCluster, const TFATReverseLookupTable* owners = nullptr);
    // runLength: the physically consecutive clusters of the data from
    // startCluster (1 .. maxRun). Answers the cluster at which a walk goes on:
    // the run's own last cluster when it reached maxRun, the first cluster
    // after a jump, the end-of-chain value at a chain's end, or the cluster
    // after an older file's range that ended the run.
    int64_t countContiguousClusters(int64_t& runLength, uint32_t ownerStamp, uint32_t itemFlags, int64_t maxRun,
                                    int64_t startCluster, const TFATReverseLookupTable* owners = nullptr);
    // The clusters of the chain from startCluster before it comes back to
    // one it has passed, when that happens within its first maxClusters;
    // -1 when the chain ends, leaves the data area or reaches maxClusters
    // first. Chains that run into one another (damaged tables cross-link
    // thousands of files into one chain) cost one walk of their clusters in
    // all, not one per file: each cluster is walked once, and a walk that
    // meets a walked cluster goes on at most kShapeSpacing steps.
    int64_t clustersBeforeLoop(int64_t startCluster, int64_t maxClusters);
    // getFATEntry for a caller that holds the volume's access lock, so that
    // a walk of many entries takes the lock once.
    int64_t entryWhileLocked(int64_t cluster);
    void dump();

    // Copy of the table that is read, 1-based; 0: no table.
    uint32_t useFat = 1;
    TFatType fatType;
    int64_t fatOfs;   // byte offset of the first copy inside the volume
    int64_t fatSize;  // bytes of one copy, 0 when unknown
    uint32_t fatCount;

private:
    // Whether a walk follows the FAT: the start is a used cluster and the
    // item is neither deleted nor lost. Other bits (ticked, shown) never
    // change how the data is read.
    bool startsInChainMode(int64_t startValue, uint32_t itemFlags) const noexcept;
    // True when the cluster lies in the range of an existing file older
    // than ownerStamp; gives that range's last cluster.
    bool ownedByOlderFile(const TFATReverseLookupTable* owners, int64_t cluster, int64_t entryValue,
                          uint32_t ownerStamp, int64_t& lastOwned) const;
    int64_t readEntry(int64_t cluster);
    // The entry of cluster whose bytes start at p (the table's type says how many).
    int64_t decodeEntry(const uint8_t* p, int64_t cluster) const noexcept;
    // Loads the table's blocks from sector on into the window; false when
    // not even that sector can be read.
    bool loadWindow(int64_t sector);
    // The next entry of a chain walk (bad entries step to the next
    // cluster); -1 where the chain ends or leaves the data area.
    int64_t nextInChain(int64_t cluster);

    static constexpr int64_t kWindowBlocks = 64;

    // What the chain from a cluster holds: its distinct clusters, and
    // whether it comes back to one of them.
    struct TChainShape {
        int64_t clusters = 0;
        bool loops = false;
    };
    // The shape of the chain from a data cluster, walking only the clusters
    // no earlier walk passed.
    TChainShape chainShape(int64_t startCluster);
    // The shape from a cluster that an earlier walk passed: the steps to
    // the nearest cluster whose shape was kept, and that shape.
    TChainShape shapeOfWalked(int64_t cluster);
    // A walked cluster keeps its shape at least every this many clusters
    // of a walk, and at the walk's last cluster and a loop's first.
    static constexpr int64_t kShapeSpacing = 64;

    TFATVolume* volume_;  // not owned
    // A window of the table's blocks from cachedSector_ on, with one block
    // more so that a FAT12 entry across a block boundary is whole; walks
    // and passes over the table read it in few requests.
    int64_t cachedSector_ = -1;
    int64_t windowSectors_ = 0;
    int64_t windowBlockSize_ = 0;  // the disk's block size when the window was loaded
    int64_t failedSector_ = -1;
    // Below this sector the window failed to load: single sectors are read
    // there, so that one bad block does not fail every window around it.
    int64_t singleSectorsUntil_ = -1;
    std::vector<uint8_t> sectorBuffer_;

    // Where the last offset walk stopped, so that reading a file front to
    // back walks its chain once instead of once per piece.
    struct TWalkState {
        bool valid = false;
        int64_t startCluster = 0;
        uint32_t ownerStamp = 0;
        bool chainModeAtStart = false;
        const TFATReverseLookupTable* ownerTable = nullptr;
        int64_t position = 0;
        int64_t cluster = 0;
        bool chainMode = false;
    };
    TWalkState walk_;

    // The clusters passed by chain walks and the ones that lie on a loop,
    // one bit each for every cluster of the volume, made at the first walk
    // and made again when another copy of the table is read; the shapes
    // kept at some of them.
    std::vector<bool> walked_;
    std::vector<bool> onLoop_;
    std::unordered_map<int64_t, TChainShape> shapes_;
    uint32_t shapesOfCopy_ = 0;
};

// Boot-sector fields and tests shared by the volume and its tests.
namespace fatboot {
constexpr uint32_t BootSectorSize = 512;
// The media byte and the 0x55 0xAA mark of a FAT boot sector.
bool hasBootSignature(const uint8_t* sector) noexcept;
// The volume's sectors: the 16-bit count, else the 32-bit one, else on
// FAT32 the 64-bit one at 0x52; 0 when none holds a count.
int64_t totalSectors(const uint8_t* sector) noexcept;
}  // namespace fatboot

class TFATVolume : public TVolume {
    VESTREL_CLASS(TFATVolume)
public:
    // The most data clusters FAT32 numbers (clusters 2 .. 0x0FFFFFF6).
    static constexpr int64_t MaxClusterCount = 0x0FFFFFF5;

    TFATVolume(TDisk* disk, TScanParams* scanParams);
    ~TFATVolume() override;

    bool isAllocationBlockUsed(int64_t cluster) override;
    // Clusters count from 2; without a table nothing is known of them.
    int64_t getAllocationBlockEnd() override;
    bool mount(bool addRootItem) override;
    int64_t getTotalClusterCount() override;
    bool mapFSStructuresToCollection(TRangeCollection& ranges) override;
    // The root folder's label entry, else the boot sector's label; mkfs's
    // "NO NAME" stands for none.
    std::string getLabel() override { return label_; }
    std::string getFileSystemName() override;
    bool mountedFromCopy() override { return bootSectorOfs != 0; }
    // From the boot sector's sector count.
    int64_t getDeclaredSize() override { return declaredBytes; }

    // force substitutes a default for each failed plausibility check;
    // withoutBootSector takes the geometry from the disk and from DataOfs,
    // the allocation block size and the FAT that the caller has set.
    bool mount(bool addRootItem, bool force, bool withoutBootSector);
    bool read(uint32_t count, void* buffer, int64_t offset) override;
    // Reads count bytes at offset of the data that starts at startCluster.
    // useOwners: a deleted or lost file's data steps over the clusters of
    // older existing files (the reverse-lookup table, built on first use).
    bool readFileAt(void* buffer, bool useFAT, int64_t startCluster, int64_t offset, int64_t count,
                    uint32_t ownerStamp, uint32_t itemFlags, bool useOwners = false);
    // The same read, answering how many bytes from the start of the request
    // were read before the chain ended or the disk failed: a file whose
    // chain is shorter than its size still gives all that it holds.
    int64_t readFileBytes(void* buffer, bool useFAT, int64_t startCluster, int64_t offset, int64_t count,
                          uint32_t ownerStamp, uint32_t itemFlags, bool useOwners = false);
    // Whether a directory starts at the cluster: its "." entry names it.
    // parentCluster gets the cluster of its ".." entry.
    bool isDirAtClus(int64_t cluster, int64_t& parentCluster);
    // Builds the table once, unless the scan options switch it off; nil then.
    const TFATReverseLookupTable* CreateReverseLookupTable();
    // Whether the scan options let the table be built.
    bool reverseLookupEnabled() const noexcept;
    const TFATReverseLookupTable* reverseLookupTable() const noexcept { return reverseLookup_.get(); }
    // Every read of the volume and its table holds this lock, so that
    // threads that browse one volume share its caches safely.
    std::recursive_mutex& accessLock() noexcept { return accessLock_; }
    TFatType fatType() const noexcept { return fat ? fat->fatType : TFatType::FATnone; }
    int64_t clusterSize() const noexcept { return allocationBlockSize; }
    // Byte offset inside the volume of a cluster's first byte.
    int64_t clusterOffset(int64_t cluster) const noexcept { return DataOfs + (cluster - 2) * clusterSize(); }
    // True for a cluster number that lies in the data area.
    bool isDataCluster(int64_t cluster) const noexcept;
    // No file holds more clusters than the volume (or, before its count is
    // known, than its disk): the bound of every walk of a file's chain.
    int64_t maxClustersOfFile() const noexcept;
    void dump();

    uint32_t RootDirCluster = 0;
    uint32_t RootDirSize = 0;
    int64_t RootDirOfs = 0;
    int64_t DataOfs = 0;
    std::unique_ptr<TFAT> fat;
    int64_t BlockCount = 0;
    // Sectors times their size as the boot sector gives them; 0 without it.
    int64_t declaredBytes = 0;
    uint32_t ClusterCount = 0;
    bool parseDeleted = true;
    int64_t volStartBlock = -1;
    int64_t BootBCopyLoc = -1;
    // Where inside the volume the boot sector is read: 0, or the place of a
    // FAT32 backup boot sector when the primary is gone.
    int64_t bootSectorOfs = 0;
    // Free clusters in which a scan found directory entries without a "."
    // entry (later clusters of folders whose chain is gone), each with the
    // first cluster of the folder that took it as its own, 0 while none has.
    std::map<int64_t, int64_t> foundDirClusters;
    // Of those, the ones a folder's found clusters place, as a lost-file
    // scan places them: each continues the nearest folder cluster in front
    // of it that no end mark ended and no other continuation took. Only
    // that folder reads on there.
    std::unordered_map<int64_t, int64_t> placedDirClusters;
    // Whether the cluster may continue the folder whose first cluster is
    // given: it is placed with no other folder.
    bool mayContinueFolder(int64_t cluster, int64_t folderCluster) const
    {
        const auto placed = placedDirClusters.find(cluster);
        return placed == placedDirClusters.end() || placed->second == folderCluster;
    }
    // A volume rebuilt from found folders over a volume that mounts from
    // its boot sector (one formatted anew, or one whose partition was lost)
    // holds that volume's live files beside the old ones: the clusters
    // owned by that volume's live tree, walked from its root through its
    // table, one bit each from cluster 0. Where set, its files are held
    // against them instead of the table.
    std::vector<bool> liveTreeClusters;

private:
    bool mountGeometry(bool force, bool withoutBootSector);
    // A FAT32 backup boot sector at sector 6 that names itself as the backup;
    // its offset inside the volume, or -1.
    int64_t findBackupBootSector(uint8_t* boot);
    // Reads at a volume offset in pieces the disk takes.
    bool readBytes(void* buffer, int64_t count, int64_t offset);
    // Reads whole clusters; byte reads where the clusters are not block-aligned.
    bool readClusters(void* buffer, int64_t firstCluster, int64_t clusters);
    // Reads bytes from the first byte of consecutive clusters, the last of
    // which may be read in part; answers how many bytes from the start were
    // read.
    int64_t readClusterBytes(void* buffer, int64_t firstCluster, int64_t bytes);

    std::unique_ptr<TFATReverseLookupTable> reverseLookup_;
    std::recursive_mutex accessLock_;
    std::string label_;
};

// ---- Directory entries ------------------------------------------------------

constexpr uint32_t FATDirEntrySize = 32;
constexpr uint8_t FATAttrReadOnly = 0x01;
constexpr uint8_t FATAttrHidden = 0x02;
constexpr uint8_t FATAttrSystem = 0x04;
constexpr uint8_t FATAttrVolume = 0x08;
constexpr uint8_t FATAttrDirectory = 0x10;
constexpr uint8_t FATAttrArchive = 0x20;
constexpr uint8_t FATAttrLongName = 0x0F;
// A directory holds at most this many entries.
constexpr uint32_t FATMaxDirEntries = 65536;
// The first byte of a deleted entry.
constexpr uint8_t FATDeletedMark = 0xE5;
// 20 parts of 13 units hold the longest long name (255 units).
constexpr uint32_t FATMaxLongNameParts = 20;

bool isValidShortName(const uint8_t* entry, uint32_t& blankCount) noexcept;
// 0 when every date and time present is plausible, else the first failing code.
int32_t checkEntryDateTime(const uint8_t* entry) noexcept;
bool hasNoReservedAttrBits(const uint8_t* entry) noexcept;
bool isClusterInRange(const uint8_t* entry, int64_t bound) noexcept;
bool isLongNameEntry(const uint8_t* entry) noexcept;
bool isDeletedEntry(const uint8_t* entry) noexcept;
// High word x 65536 + low word.
uint32_t entryFirstCluster(const uint8_t* entry) noexcept;
// The 11 name bytes as 8-bit text (blanks and zeros dropped, "." before the
// extension when withDot, bytes below 0x20 as "_", a deletion mark as "_").
std::string shortNameToText(const uint8_t* nameBytes, bool withDot);
// Byte 12 of a short entry: the name or the extension is shown in lower case.
constexpr uint8_t FATCaseLowerBase = 0x08;
constexpr uint8_t FATCaseLowerExt = 0x10;
// The 8-bit text in the short-name code page as UTF-8, made a valid file
// name; caseFlags is byte 12 of the entry (0 for labels).
std::string shortNameToName(const uint8_t* nameBytes, bool withDot, uint8_t caseFlags = 0);
// An 11-byte volume label as the formatting tools show it: inner blanks
// kept, trailing blanks and zeros dropped, from the FAT code page to UTF-8.
std::string labelBytesToText(const uint8_t* labelBytes);
// The 13 code units of a long-name entry, each group cut at 0x0000 or 0xFFFF.
std::u16string longNamePartToText(const uint8_t* entry);
bool isPlausibleLongNameEntry(const uint8_t* entry) noexcept;
uint8_t shortNameChecksum(const uint8_t* nameBytes) noexcept;
bool startsWithDotEntries(const uint8_t* buffer) noexcept;
bool getDotEntryClusters(const uint8_t* buffer, int64_t& dotCluster, int64_t& dotDotCluster) noexcept;
// Whether a whole entry set (long-name parts with one checksum, then a
// valid short entry) starts at the entry index, read as a deleted set
// whose first bytes may be zero: what a driver leaves that ends a folder
// by zeroing the first bytes of the last set it removed.
bool startsZeroMarkedEntrySet(const uint8_t* buffer, uint32_t bufferSize, uint32_t index, int64_t bound) noexcept;
// 0 when the buffer looks like directory entries, else index x 256 + reason.
int32_t testDirCluster(const uint8_t* buffer, uint32_t bufferSize, int64_t bound) noexcept;
// Whether testDirCluster rejects the buffer at its first entry by that
// entry's fixed fields alone: no "." entries lead, no end mark, and a
// reserved attribute bit, a long-name part with a cluster, or a short
// name that cannot begin so or holds a control character. The scan asks
// it of every block, where a folder is rare: inline, it costs the scan a
// few instructions a block.
// Whether a short entry's name holds a byte below 0x20 after its first,
// which no valid short name does. Records of other file systems start
// with a short word of text and then binary fields: eight of the bytes are
// tested at once in a word, as the bytes below a value are found.
inline bool shortNameHoldsControlByte(const uint8_t* entry) noexcept
{
    constexpr uint64_t ones = 0x0101010101010101;
    const uint64_t next = LE64(entry + 1);
    return ((next - ones * 0x20) & ~next & ones * 0x80) != 0 || entry[9] < 0x20 || entry[10] < 0x20;
}
inline bool firstEntryRejectsFolder(const uint8_t* buffer) noexcept
{
    const uint8_t first = buffer[0];
    if (first == 0 || first == '.') return false;
    const uint8_t attributes = buffer[11];
    if ((attributes & 0xC0) != 0) return true;  // a reserved attribute bit
    if ((attributes & 0x3F) == FATAttrLongName) return LE16(buffer + 26) != 0;
    return first == ' ' || (first < 0x20 && first != 0x05) || shortNameHoldsControlByte(buffer);
}
// Whether an entry before the end mark is more than a name: a long-name
// part, or a short entry with a first cluster, a size or a date. The tail
// of a file's data (a few bytes, then zeros) can pass testDirCluster as one
// bare short entry; a folder's cluster holds entries that say something.
bool holdsEntryOfSubstance(const uint8_t* buffer, uint32_t bufferSize) noexcept;

// The code page of short names: "CP437" unless section "fat", key
// "codePage" of the configuration names another that iconv knows.
std::string FATShortNameCodePage();

class TFATDirRecord : public TBaseObject {
    VESTREL_CLASS(TFATDirRecord)
public:
    uint32_t index = 0;
    TFATVolumeItem* item = nullptr;  // not owned
    uint8_t entry[FATDirEntrySize] = {};
};

// The long names a folder's cluster cuts at its edges, where the folder's
// next cluster lies elsewhere: a long name whose short entry the parse did
// not reach, with the checksum it names, how many parts it has and the
// ordinal of its part marked last (the number of parts the whole name
// has); and the short entry a parse of such a next cluster meets before
// any other entry, with the checksum of its name and the long-name parts
// in front of it (the set's last parts, when its first ones lie behind).
struct TLongNamesAtClusterEdges {
    std::u16string trailingLongName;
    uint8_t trailingLongNameChecksum = 0;
    size_t trailingLongNameParts = 0;
    size_t trailingLongNameOrdinal = 0;
    bool leadsWithShortEntry = false;
    uint8_t leadingShortNameChecksum = 0;
    std::u16string leadingLongNameParts;
    size_t leadingLongNamePartCount = 0;
};

class TFATDirParser : public TBaseObject {
    VESTREL_CLASS(TFATDirParser)
public:
    // Reads the first buffer (at offset with cluster 0, else from the
    // cluster) and parses at once. checkSizedFolders: a folder entry with a
    // size is kept only when its cluster starts a folder; without it (the
    // volume's geometry is not known yet) such entries are kept as they are
    // and the caller confirms them once it knows the volume. folder, when
    // given, is the folder being listed: a deleted or lost one, whose chain
    // the FAT no longer holds, is read on through the free clusters that
    // follow its first one as long as they hold directory entries.
    TFATDirParser(TVolume* volume, bool wholeDirectory, bool parseDeleted, int64_t offset, int64_t startCluster,
                  uint32_t bufferSize, bool checkSizedFolders = true, const TFATVolumeItem* folder = nullptr);
    ~TFATDirParser() override;

    // Reads one buffer. Disk blocks of it that cannot be read are zeros and
    // noted, so that the parse steps over their entries instead of taking
    // the zeros for the end of the folder. False when nothing was read
    // (with a cluster: when the read could not be made at all).
    bool readDir(int64_t offset, int64_t cluster);
    void getRecords();

    // The items that nobody took are freed with the parser.
    TManagedVector<TFATDirRecord> records{16};
    uint32_t currentDirCluster = 0;
    uint32_t parentDirCluster = 0;
    // The label entry's name as file names are made (blanks dropped), and
    // as the label is shown.
    std::string volumeLabel;
    std::string volumeLabelText;
    int64_t endOffset = 0;
    // Whether the parse ended at an entry that marks the folder's end; a
    // folder read up to its last buffer without one goes on elsewhere.
    bool endMarkReached = false;
    // The long names a cluster's edges cut, as the parse met them.
    TLongNamesAtClusterEdges edges;

private:
    // Frees the items of the records that nobody took, then the records.
    void clearRecords();
    // The byte offset on the volume's disk of the buffer's first byte; -1
    // when it cannot be told.
    int64_t bufferDiskOffset() const;
    int64_t clusterBound() const;
    // Reads count bytes at position of the current buffer from its cluster
    // or offset; false when the read failed or a block of it was given up.
    bool readPiece(uint32_t position, uint32_t count);
    bool isUnreadable(uint32_t position) const noexcept;
    // The cluster after the current one of a deleted folder whose chain is
    // gone: the next one as a deleted file's data is found, when it is free;
    // -1 otherwise.
    int64_t nextFreeCluster();
    // Whether the buffer just read is more of the folder: entries, and not
    // the start of another folder.
    bool continuesFolder() const;
    // Whether a whole entry set starts at the readable entry whose first
    // byte is the end mark.
    bool holdsEntrySetAfterEnd(uint32_t index) const;
    // The nearest of the volume's found free directory clusters after the
    // current one that continues the folder and no other folder took; -1
    // for none.
    int64_t takeFoundContinuation();
    // False when a subfolder held in the buffer names another folder as its
    // parent in its ".." entry.
    bool subfoldersNameThisParent() const;

    bool checkSizedFolders_;
    bool parseDeleted_;
    bool wholeDirectory_;
    int64_t chainPosition_ = 0;
    TVolume* volume_;  // not owned
    int64_t bufferCluster_ = 0;
    uint32_t bufferSize_;
    int64_t bufferOffset_ = 0;
    std::vector<uint8_t> buffer_;
    int64_t startOffset_;
    // End of the fixed root directory when the parse reads it; 0 otherwise.
    int64_t fixedRootEnd_ = 0;
    // Byte ranges [first, second) of the buffer that could not be read.
    std::vector<std::pair<uint32_t, uint32_t>> unreadable_;
    // A deleted or lost folder read on over free clusters: its creation time
    // and flags decide the clusters as for its files' data.
    bool followFreeClusters_ = false;
    uint32_t ownerStamp_ = 0;
    uint32_t ownerFlags_ = 0;
    int64_t startCluster_;
};

// ---- Items ------------------------------------------------------------------

class TFATVolumeItem : public TVolumeItem {
    VESTREL_CLASS(TFATVolumeItem)
public:
    TFATVolumeItem(const std::string& name, TVolume* volume, bool isContainer);
    ~TFATVolumeItem() override;

    int64_t getID() override { return dataCluster; }
    int64_t getParentID() override { return parentCluster; }
    int64_t getFSRefOffset() override;
    int64_t getFSChainStart() override;
    int64_t getFirstDataBlock() override;
    int64_t getFirstDataCluster() override { return dataCluster; }
    uint32_t getDateModified() override { return modifiedTime; }
    uint32_t getDateCreated() override { return createdTime; }
    uint32_t getDateLastAccess() override { return accessTime; }
    // A directory entry holds the access date without a time.
    bool hasLastAccessTimeOfDay() override { return false; }
    std::string getAttributesText() override;
    int64_t calcSize() override { return size; }
    int64_t getRecordedSize() override { return chainLoops ? recordedSize : getSize(); }
    bool isDataDamaged() override { return chainLoops || TVolumeItem::isDataDamaged(); }
    // The clusters a read takes, the volume's allocation blocks.
    bool listDataBlocks(TBlockStretches& stretches) override;
    int32_t readfileAt(void* buffer, int32_t count, int64_t offset) override;
    bool addChildren(TBaseObject* context) override;
    void PostSave(const std::string& savedPath) override;
    int32_t wipe(TWipeParams& params) override;

    // Fills a folder's children and, with depth above 0, theirs.
    bool addChildren(int32_t depth);
    void setDataCluster(int64_t value) { dataCluster = static_cast<uint32_t>(value); }
    // A live file whose chain comes back to a cluster it has passed before
    // its size is reached ends there: its size becomes the clusters up to
    // the loop and it counts as damaged.
    void endAtChainLoop();
    // Gives a deleted FAT32 entry back the high half of its first cluster.
    void reconstructHighCluster();
    // A folder entry that carries a size: true (and the size cleared) when
    // its first cluster starts with the "." and ".." entries of a folder.
    bool confirmSizedFolder();
    TFATVolume* fatVolume() const;

    uint32_t dataCluster = 0;
    int64_t dataOfs = 0;
    uint32_t holdingDirCluster = 0;
    uint32_t modifiedTime = 0;
    uint32_t createdTime = 0;
    uint32_t accessTime = 0;
    int64_t size = 0;
    uint32_t parentCluster = 0;
    uint8_t attributes = 0;
    uint32_t entryOffset = 0;
    // Disk byte offsets of the short entry and of the long-name entries that
    // made its name, taken when the directory was parsed; -1 when unknown.
    int64_t entryDiskOffset = -1;
    std::vector<int64_t> longNameDiskOffsets;
    bool chainLoops = false;
    // The directory entry's size, kept where a chain loop cut the listed one.
    int64_t recordedSize = 0;

private:
    // Overwrites the entries of a deleted or lost item on the disk and its
    // free data clusters; the result code.
    int32_t wipeOwnEntries(TWipeParams& params);
    // The clusters of the data in the order a read of the item takes them;
    // a folder's is its first cluster.
    void forEachDataCluster(const std::function<void(int64_t)>& visit);
    // The data clusters of the item that the FAT marks free.
    std::vector<int64_t> freeDataClusters();
    bool overwriteClusters(const std::vector<int64_t>& clusters, TWipeParams& params);
    int64_t bytesInClusters(const std::vector<int64_t>& clusters);
};

// ---- Analyser -----------------------------------------------------------------

// Block tests of the scan. Each reads only the bytes it is given and
// allocates nothing; the cheapest checks come first.
namespace fatscan {
// The boot-sector fields that a mountable FAT boot sector must have.
bool hasPlausibleBootFields(const uint8_t* buffer, uint32_t size) noexcept;
// Entry index of a FAT held in the buffer; 0 when it does not lie wholly
// inside or the type is FATnone.
uint32_t getFATEntryFromBuffer(const uint8_t* buffer, uint32_t size, TFatType fatType, uint32_t index) noexcept;
// The first sector of a FAT of that type: the media byte and the reserved
// entries. Entry 1's clean-shutdown and error bits are not looked at.
bool isFATStart(const uint8_t* buffer, uint32_t size, TFatType fatType) noexcept;
bool looksLikeFATStart(const uint8_t* buffer, uint32_t size) noexcept;
// Whether the buffer holds a FAT of some type (more than 32 links to the
// next cluster, no cluster linked twice); scratch is reused between calls.
bool detectFATType(const uint8_t* buffer, uint32_t size, bool& isStart, TFatType& fatType, uint32_t& maxValue,
                   std::vector<uint32_t>& scratch);
}  // namespace fatscan

class TRecovery;

// A directory that the scan found: its own and its parent's cluster from
// the "." and ".." entries (0 without them), the disk block where it lies
// and its items, which it does not own.
class TFATDir : public TBaseObject {
    VESTREL_CLASS(TFATDir)
public:
    TFATDir(const TFATDirParser& parser, int64_t block);
    TFATDir(uint32_t cluster, uint32_t parentCluster, int64_t block);
    ~TFATDir() override;

    uint32_t cluster = 0;
    uint32_t parentCluster = 0;
    int64_t block = 0;
    // No entry marked the folder's end: a later found directory without a
    // "." entry may continue it.
    bool endsOpen = false;
    std::vector<TFATVolumeItem*> items;
    // The long name cut at the directory's end (where no end mark ended it),
    // and the short entry that leads it, as the parser found them.
    TLongNamesAtClusterEdges edges;

    // When this directory continues folder: its leading entry takes the
    // long name that folder's last cluster began, if the checksums agree.
    void takeLongNameCutAt(const TFATDir& folder);
};

// Where a FAT volume that mounts from its boot sector keeps its clusters:
// the disk byte offset of cluster 2, the cluster size and count.
struct TFATGeometry {
    int64_t dataStart = 0;
    int64_t clusterBytes = 0;
    int64_t clusterCount = 0;
    // Disk byte offset of the root folder (FAT32: of its first cluster), and
    // the table the boot sector names; FATnone when it names none.
    int64_t rootStart = -1;
    TFatType fatType = TFatType::FATnone;
    int64_t fatStart = 0;
    // Disk offset of the volume and of its boot sector inside it, for
    // mounting it again; -1 where no boot sector gave the geometry.
    int64_t volumeOffset = -1;
    int64_t bootOffset = 0;
};

// A FAT start found by the scan: the type its links show and its disk offset.
struct TFATStart {
    TFatType fatType = TFatType::FATnone;
    int64_t diskOffset = 0;
};

class TFATAnalyser : public TAbstractAnalyser {
    VESTREL_CLASS(TFATAnalyser)
public:
    explicit TFATAnalyser(TRecovery* owner);
    ~TFATAnalyser() override;

    void ScanBegin() override;
    void scan() override;
    void ScanEnd() override;
    uint32_t getPreferredAnalyseSize() override;
    bool skipAllocationBlock(bool used, int64_t) override { return used; }

    // True when a FAT volume mounts from a boot sector at that disk offset.
    // volumeOffset gets where the volume starts: the offset itself, or, for
    // a FAT32 backup boot sector whose primary is gone, the primary's place.
    bool testBootSector(const uint8_t* buffer, uint32_t size, int64_t diskOffset, int64_t& volumeOffset);
    // Builds the volumes from the directories and FAT starts found.
    void rebuildVolumes();
    // A deleted-file scan of volumes that mount from their boot sector (the
    // analysed volume, or each partition of a scanned disk that mounts):
    // each is listed from its own root folder down, deleted entries and
    // deleted folders included; the directories found in its free clusters
    // that no listed folder holds go below "OrphanedFolders". The found
    // directories it takes leave dirList; the others are left to the
    // rebuild, as are volumes that do not mount.
    void listMountedVolumes();

    bool DefaultParseDeleted = false;
    uint32_t MaxClusterCount = 0;
    int64_t nextOffset = 0;
    std::vector<std::unique_ptr<TFATDir>> dirList;
    std::vector<TFATStart> fatStarts;

private:
    // What scan() does with a block that is not all zeros.
    enum class TBlockUse { none, bootSector, fatStart, folder };
    TBlockUse useOfBlock(const uint8_t* block, uint32_t bytes, int64_t diskOffset) const;
    // How many of the engine blocks after the one at diskOffset, judged
    // from the size bytes read from it on, scan() would turn away.
    uint64_t quietBlocksAfterBlock(const uint8_t* buffer, int64_t size, int64_t diskOffset) const;
    // Whether scanForDirectory would do nothing with the block.
    bool folderTestTurnsAway(const uint8_t* block, int64_t diskOffset) const;
    bool mayEndFolderAfterZeroedSet(const uint8_t* block, uint32_t bytes, int64_t diskOffset) const;
    void scanForBootSector(const uint8_t* buffer, uint32_t size, int64_t diskOffset);
    // Keeps the table a block that looks like a FAT's start begins, if it is one.
    void noteFATStart(const uint8_t* buffer, uint32_t size, int64_t diskOffset, int64_t diskBlock);
    void scanForDirectory(int64_t diskOffset, int64_t diskBlock, uint32_t allocationBlockSize);
    // Keeps what the parser found as a directory at the disk block.
    void collectDirectory(TFATDirParser& parser, int64_t diskBlock);
    // Mounts the volumes that listMountedVolumes lists: the analysed volume
    // when it is a FAT volume that mounts from its boot sector, else each
    // partition of the scanned disk that mounts as one.
    void mountScannedVolumes();
    // The mounted volume whose cluster the found directory is; nil for one
    // that lies in none of them where its "." entry says.
    TFATVolume* mountedVolumeOf(const TFATDir& dir) const;
    // Whether the found directory has no "." entry and lies in a free
    // cluster of a mounted volume, where a folder of it may take it.
    bool continuesMountedFolder(const TFATDir& dir) const;
    // Lists one mounted volume into the result with the found directories
    // of its free clusters; their indexes are marked taken.
    void listMountedVolume(std::unique_ptr<TFATVolume> volume, std::vector<bool>& taken);
    // A mounted trial volume at the disk offset, its boot sector read at
    // bootOffset inside it; nil when it does not mount.
    std::unique_ptr<TFATVolume> mountTrialVolume(int64_t volumeOffset, int64_t bootOffset, bool withRoot);
    bool fatStartAt(int64_t diskOffset);
    // The geometries of the FAT volumes on the scanned disk that mount from
    // their boot sectors: the analysed volume, else each partition that does
    // and each boot sector the scan met (or the primary its backup stands
    // for), wherever it lies.
    std::vector<TFATGeometry> bootSectorGeometries();
    // Holds a rebuilt volume whose data lies where the geometry of a boot
    // sector puts it against the live tree of the volume that boot sector
    // mounts: the files of its found folders (dirs) that no live folder
    // holds are lost, and where live files took their clusters, overwritten.
    void holdAgainstLiveTree(TFATVolume& volume, const TFATGeometry& geometry, const std::vector<size_t>& dirs);

    // Found directory clusters without a "." entry are noted up to this
    // many; each costs a few bytes while the scan runs.
    static constexpr size_t kMaxContinuations = size_t{1} << 22;

    std::vector<uint32_t> scratch_;
    std::vector<std::unique_ptr<TFATVolume>> mountedVolumes_;
    // Disk offsets of the blocks that hold directory entries but no "."
    // entry, in disk order.
    std::vector<int64_t> continuationOffsets_;
    // Disk offsets of the blocks with the fields of a boot sector that a
    // lost-file scan met, up to kMaxBootSectors.
    static constexpr size_t kMaxBootSectors = 4096;
    std::vector<int64_t> bootSectorOffsets_;
    // The bytes the directory test looks at in each block: the analysed
    // volume's allocation block, else the engine's block, fixed for a scan.
    int64_t allocationBlockSize_ = 0;
};

// Hangs the items of a rebuilt volume into its tree: under the folder of
// their parent cluster, under the volume's root for cluster 0 (the root
// folder), else below "OrphanedFolders" in a folder "Cluster <n>".
using TFATFolderMap = std::map<uint32_t, TVolumeItem*>;
using TFATParentList = std::vector<std::pair<TFATVolumeItem*, uint32_t>>;
void linkItems(TRecovery& engine, TFATVolume& volume, TFATParentList& parentList, TFATFolderMap& folderMap);
void dumpFolderMap(const TFATParentList& parentList, const TFATFolderMap& folderMap);

// Hangs the items of the found directories (indexes into dirList) into the
// volume's tree by their clusters; folderMap holds the folders known so far.
void linkDirectories(TRecovery& engine, TFATVolume& volume, const std::vector<std::unique_ptr<TFATDir>>& dirList,
                     const std::vector<size_t>& dirs, TFATFolderMap folderMap);

}  // namespace vestrel
