// SPDX-License-Identifier: GPL-3.0-or-later
// HFS Plus and HFSX, also inside an HFS wrapper, and plain HFS as far as its
// allocation blocks: fork data mapped through its extents, the catalog and
// extents-overflow B-trees with their nodes, keyed records and comparators,
// the volume mounted from its header, the items of catalog records with both
// forks (hard links read through their inode file, compressed files through
// their decmpfs data), and the analyser that finds lost volumes and rebuilds
// lost files from catalog leaf nodes.
//
// Every on-disk value is big-endian, but for the decmpfs headers and block
// tables, which are little-endian.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/baseobject.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"

namespace vestrel {

class THFSVolume;
class THFSVolumeItem;

constexpr uint16_t HFSSignature = 0x4244;      // "BD", the master directory block of HFS
constexpr uint16_t HFSPlusSignature = 0x482B;  // "H+"
constexpr uint16_t HFSXSignature = 0x4858;     // "HX"

// Catalog node IDs with a fixed meaning.
constexpr uint64_t HFSRootParentID = 1;
constexpr uint64_t HFSRootFolderID = 2;
constexpr uint64_t HFSExtentsFileID = 3;
constexpr uint64_t HFSCatalogFileID = 4;
constexpr uint64_t HFSAllocationFileID = 6;
constexpr uint64_t HFSAttributesFileID = 8;

constexpr uint8_t HFSDataFork = 0x00;
constexpr uint8_t HFSResourceFork = 0xFF;

constexpr uint32_t HFSForkDataSize = 80;
constexpr uint32_t HFSVolumeHeaderSize = 512;
constexpr uint32_t HFSNodeDescriptorSize = 14;
constexpr uint32_t HFSHeaderRecordSize = 106;

// Catalog record types and the bytes a folder or file record needs.
constexpr uint16_t HFSFolderRecord = 1;
constexpr uint16_t HFSFileRecord = 2;
constexpr uint16_t HFSFolderThreadRecord = 3;
constexpr uint16_t HFSFileThreadRecord = 4;
constexpr uint32_t HFSFolderRecordSize = 88;
constexpr uint32_t HFSFileRecordSize = 248;

bool isValidNodeSize(uint32_t size) noexcept;

// The name of an HFSUniStr255 (2-byte count, then big-endian UTF-16) as
// UTF-8, reading no byte beyond byteLimit from name; cut at a zero character.
std::string HFSUniStrToText(const uint8_t* name, size_t byteLimit);

struct THFSPlusExtentDescriptor {
    uint32_t startBlock = 0;
    uint32_t blockCount = 0;
};

// The size of a fork and the extents that hold it.
class THFSForkData : public TBaseObject {
    VESTREL_CLASS(THFSForkData)
public:
    explicit THFSForkData(THFSVolume* volume);
    // Parses an 80-byte fork-data record.
    THFSForkData(THFSVolume* volume, const uint8_t* record);

    void parse(THFSVolume* volume, const uint8_t* record);
    // Replaces the content by n 8-byte descriptors (an overflow record).
    void setExtents(THFSVolume* volume, const uint8_t* descriptors, uint32_t n);
    void dump();
    // The volume offset of a byte of the fork and the bytes that follow it
    // contiguously in its extent.
    bool getVolumeOfs(uint64_t fileOffset, uint64_t& volumeOffset, uint64_t& length);

    THFSVolume* volume = nullptr;  // not owned
    std::vector<THFSPlusExtentDescriptor> extents;
    uint64_t logicalSize = 0;
    uint64_t clumpSize = 0;
    uint64_t totalBlocks = 0;
};

// The header record of a B-tree, in host order.
struct THFSBTreeHeaderRec {
    uint16_t treeDepth = 0;
    uint32_t rootNode = 0;
    uint32_t leafRecords = 0;
    uint32_t firstLeafNode = 0;
    uint32_t lastLeafNode = 0;
    uint16_t nodeSize = 0;
    uint16_t maxKeyLength = 0;
    uint32_t totalNodes = 0;
    uint32_t freeNodes = 0;
    uint16_t reserved1 = 0;
    uint32_t clumpSize = 0;
    uint8_t btreeType = 0;
    uint8_t keyCompareType = 0;
    uint32_t attributes = 0;
};

// The catalog or the extents-overflow file.
class THFSBTree : public TBaseObject {
    VESTREL_CLASS(THFSBTree)
public:
    // Index keys of their own length (attribute bit 2).
    static constexpr uint32_t VariableIndexKeys = 0x4;

    // Takes the fork over and reads the header record from it.
    THFSBTree(std::unique_ptr<THFSForkData> fork, const std::string& name, uint64_t fileID);

    uint64_t nodeOffset(uint64_t nodeNo) const noexcept { return nodeNo * header.nodeSize; }

    std::unique_ptr<THFSForkData> forkData;
    uint64_t fileID = 0;
    std::string name;
    THFSBTreeHeaderRec header;
};

// A record of a node: the key length field at record, the key after it and
// the data after the key (one pad byte after a key of odd length). dataSize
// counts the node's bytes from data to the node's end.
struct TKeyedRecord {
    uint32_t recNo = 0;
    uint16_t keyLength = 0;
    const uint8_t* record = nullptr;
    const uint8_t* key = nullptr;
    const uint8_t* data = nullptr;
    uint32_t dataSize = 0;
};

// Why a record of a node cannot be read.
enum class TRecordFault { None, Offset, KeyLength };

// Record index of a node of nodeSize bytes holding count records. The key
// length is read from the record, or is fixedKeyLength when that is not
// negative. A record must start after the descriptor and before the offset
// table, and its key must end before the node's end.
TRecordFault KeyedRecordAt(const uint8_t* node, uint32_t nodeSize, uint16_t count, uint32_t index,
                           int32_t fixedKeyLength, TKeyedRecord& record);

// One node buffer moved from node to node of a tree. The records and their
// pointers hold until the next read. It remembers every node it has read, so
// that a walk led back to one of them by a damaged link ends.
class THFSBTreeNode : public TBaseObject {
    VESTREL_CLASS(THFSBTreeNode)
public:
    static constexpr int8_t KindLeaf = -1;
    static constexpr int8_t KindIndex = 0;
    static constexpr int8_t KindHeader = 1;
    static constexpr int8_t KindMap = 2;

    // Reads the node; lookupDepth counts the overflow lookups that the reads
    // of this node object run inside.
    THFSBTreeNode(THFSBTree* tree, uint64_t nodeNo, uint32_t lookupDepth = 0);

    bool read(uint64_t nodeNo);
    void getRecords();
    bool hasDescriptor() const noexcept { return descriptorValid; }
    bool wasVisited(uint64_t nodeNo) const { return visited.count(nodeNo) != 0; }

    THFSBTree* tree = nullptr;  // not owned
    uint64_t nodeNo = 0;
    std::vector<uint8_t> buffer;
    bool descriptorValid = false;
    uint32_t forwardLink = 0;
    uint32_t backwardLink = 0;
    int8_t kind = 0;
    uint8_t height = 0;
    uint16_t recordCount = 0;
    std::vector<TKeyedRecord> records;
    uint32_t lookupDepth = 0;

private:
    std::unordered_set<uint64_t> visited;
};

class TKeyedRecordComparator : public TBaseObject {
    VESTREL_CLASS(TKeyedRecordComparator)
public:
    // Negative, zero or positive as the search key is below, equal to or
    // above the record's key.
    virtual int32_t compare(const TKeyedRecord& record) = 0;
    virtual void dump() = 0;

    bool returnHighestFound = false;
};

class TCatalogFileComparator : public TKeyedRecordComparator {
    VESTREL_CLASS(TCatalogFileComparator)
public:
    int32_t compare(const TKeyedRecord& record) override;
    void dump() override;
    void setParentID(uint64_t id) noexcept { parentID = id; }
    void setName(const std::string& text) { nodeName = text; }

    uint64_t parentID = 0;
    std::string nodeName;
};

// The records of one file in the attributes B-tree (key: pad, fileID at 2,
// startBlock at 6, then the attribute name); every record of the file
// compares equal.
class TAttributesFileComparator : public TKeyedRecordComparator {
    VESTREL_CLASS(TAttributesFileComparator)
public:
    int32_t compare(const TKeyedRecord& record) override;
    void dump() override;
    uint64_t fileID = 0;
};

class TExtentsFileComparator : public TKeyedRecordComparator {
    VESTREL_CLASS(TExtentsFileComparator)
public:
    int32_t compare(const TKeyedRecord& record) override;
    void dump() override;
    void setKey(uint8_t type, uint64_t id, uint64_t block) noexcept
    {
        forkType = type;
        fileID = id;
        startBlock = block;
    }

    uint64_t fileID = 0;
    uint8_t forkType = 0;
    uint64_t startBlock = 0;
};

// Searches from the node object's node for the next leaf record equal to the
// comparator's key: from the start of the node, or after record when it is
// given (the node object still holds that record's node). record points into
// the node object on success.
bool findLeafRecord(THFSBTreeNode& node, TKeyedRecordComparator& comparator, const TKeyedRecord*& record);

// The catalog name of a record's key (parentID at 2, name at 6), kept inside
// the key.
std::string CatalogKeyName(const TKeyedRecord& record);
uint32_t CatalogKeyParentID(const TKeyedRecord& record);

class THFSVolume : public TVolume {
    VESTREL_CLASS(THFSVolume)
public:
    // Nested overflow lookups of one read at most.
    static constexpr uint32_t MaxRFARecursion = 21;
    // Bitmaps of more bits than this must fit the disk's block count.
    static constexpr uint64_t LargeBitmapBits = 327680;

    THFSVolume(TDisk* disk, TScanParams* scanParams);
    ~THFSVolume() override;

    bool mount(bool addRootItem) override;
    bool isAllocationBlockUsed(int64_t allocationBlock) override;
    // The disk's read shares one scratch block: readers of this volume in
    // several threads take turns.
    bool read(uint32_t count, void* buffer, int64_t offset) override;
    // The name of the catalog's root folder, as the system shows the volume.
    std::string getLabel() override { return label_; }
    // "HFS+", or "HFS" for a volume without an embedded HFS Plus one.
    std::string getFileSystemName() override { return plainHFS_ ? "HFS" : "HFS+"; }

    // Reads count bytes of a fork at offset; extents past the fork's own
    // come from the extents-overflow file.
    bool readFileAt(THFSForkData& fork, uint8_t forkType, void* buffer, uint64_t count, uint64_t offset,
                    uint64_t fileID, uint32_t rfaRecursiveCounter = 0);
    static bool isValidAllocBlockSize(uint32_t size, TDisk* disk);
    // The catalog record of the inode file "iNode<number>" in the private
    // folder, which holds the data of the hard links of that number; empty
    // when there is none.
    std::vector<uint8_t> findLinkTarget(uint32_t inodeNumber);
    // The value of a file's attribute when it is stored in its record;
    // false when the file has no such attribute there.
    bool readInlineAttribute(uint64_t fileID, const std::string& attributeName, std::vector<uint8_t>& value);

    // The mount found an allocation bitmap to load (it is read on first use).
    bool hasAllocationBitmap() const noexcept { return bitmapLength_ != 0; }

    bool VolumeNameFound = false;
    uint64_t AllocBlockCount = 0;
    uint32_t RecCatFileNodeSize = 0;
    std::unique_ptr<THFSBTree> catalogFile;
    std::unique_ptr<THFSBTree> extentsFile;
    std::unique_ptr<THFSBTree> attributesFile;
    std::unique_ptr<THFSForkData> allocationFile;
    uint64_t VolumeHeaderOfs = 1024;
    uint64_t AllocFileContentsSize = 0;

private:
    bool mountHFSPlus(const uint8_t* header);
    void mountPlainHFS(const uint8_t* mdb);
    void findVolumeName();
    void loadBitmap();
    void loadLinkTargets();

    // The bitmap: its place (a volume offset for plain HFS, the allocation
    // fork for HFS Plus) and size are fixed by the mount, the bytes are read
    // once on first use.
    bool bitmapInFork_ = false;
    uint64_t bitmapVolumeOfs_ = 0;
    uint64_t bitmapLength_ = 0;
    std::once_flag bitmapLoaded_;
    std::vector<uint8_t> bitmap_;
    std::mutex readLock_;
    // The inode files of the private folder by their number, read once.
    std::once_flag linkTargetsLoaded_;
    std::map<uint32_t, std::vector<uint8_t>> linkTargets_;
    std::string label_;
    bool plainHFS_ = false;
};

// The data of a file that Mac OS keeps compressed (decmpfs): the header of
// its "com.apple.decmpfs" attribute, the data in that attribute or in the
// file's resource fork. Methods 1 (stored), 3 (zlib in the attribute) and 4
// (zlib in the resource fork) are read; the others are not.
class THFSCompressedData {
public:
    static constexpr uint32_t HeaderSize = 16;
    static constexpr uint32_t BlockSize = 65536;
    // Nil when the attribute is no decmpfs header.
    static std::unique_ptr<THFSCompressedData> Parse(const std::vector<uint8_t>& attribute);
    bool readable() const noexcept;
    // Reads count bytes of the uncompressed data at offset; the resource
    // fork comes from item. Answers the bytes read, 0 when they cannot be.
    int32_t read(THFSVolumeItem& item, uint8_t* buffer, int32_t count, int64_t offset);

    uint32_t method = 0;
    uint64_t size = 0;

private:
    bool inflateInline();
    bool loadBlockTable(THFSVolumeItem& item);
    bool loadBlock(THFSVolumeItem& item, uint64_t index);

    std::mutex lock_;
    std::vector<uint8_t> payload_;  // the attribute's bytes after the header
    std::vector<uint8_t> inflated_;
    bool inflatedTried_ = false;
    // The resource fork's blocks: fork offset and length of each.
    std::vector<std::pair<uint64_t, uint32_t>> blocks_;
    bool tableTried_ = false;
    std::vector<uint8_t> block_;
    uint64_t blockIndex_ = UINT64_MAX;
};

class THFSVolumeItem : public TVolumeItem {
    VESTREL_CLASS(THFSVolumeItem)
public:
    static constexpr uint16_t FlagLocked = 0x1;
    static constexpr uint16_t FlagThreadExists = 0x2;
    static constexpr uint16_t FlagHasAttributes = 0x4;
    static constexpr uint16_t FlagHasSecurity = 0x8;
    // Folders below the root are opened down to this depth at most.
    static constexpr int32_t MaxFolderDepth = 255;

    THFSVolumeItem(const std::string& name, TVolume* volume, bool isContainer, uint64_t cnid);
    // The root folder (CNID 2).
    THFSVolumeItem(const std::string& name, TVolume* volume);

    // An item of a folder or file record (data of dataSize bytes); nil for
    // other record types and for records too short for their type.
    static std::unique_ptr<THFSVolumeItem> FromCatalogRecord(const std::string& name, THFSVolume* volume,
                                                             const uint8_t* data, uint32_t dataSize);
    static uint16_t RecordType(const TKeyedRecord& record)
    {
        return record.dataSize >= 2 ? static_cast<uint16_t>(record.data[0] << 8 | record.data[1]) : 0;
    }

    int64_t getID() override { return static_cast<int64_t>(CNID); }
    uint32_t getDateModified() override;
    uint32_t getDateCreated() override;
    uint32_t getDateLastWrite() override;
    uint32_t getDateLastAccess() override;
    std::string getForkADSInfo() override;
    std::string getAttributesText() override;
    int64_t calcSize() override;
    // A hard link without its inode file, a compressed file whose data
    // cannot be read.
    bool isDataDamaged() override { return dataUnreadable || TVolumeItem::isDataDamaged(); }
    int32_t readfileAt(void* buffer, int32_t count, int64_t offset) override;
    bool addChildren(TBaseObject* context) override;
    bool addChildren(int32_t depth);
    // Writes the resource fork to "<saved path>.rsrc" beside the file.
    void PostSave(const std::string& savedPath) override;

    int64_t getResourceForkSize();
    int32_t readResourceForkAt(void* buffer, int32_t count, int64_t offset);
    // Gives both forks the volume (the analyser's items get theirs late).
    void setForksVolume(THFSVolume* hfs);

    uint64_t CNID = 0;
    uint16_t catalogFlags = 0;
    uint32_t attributeModDate = 0;
    uint32_t createDate = 0;
    uint32_t contentModDate = 0;
    uint32_t accessDate = 0;
    std::unique_ptr<THFSForkData> dataFork;
    std::unique_ptr<THFSForkData> resourceFork;
    // The file whose forks hold the data: the item's own, or the inode file
    // that a hard link names.
    uint64_t forkFileID = 0;
    std::unique_ptr<THFSCompressedData> compressed;
    // Set by reads too, which run on several threads.
    std::atomic<bool> dataUnreadable = false;

private:
    void takeDatesAndFlags(const uint8_t* data);
    // Follows a hard link to its inode file and reads the decmpfs header of
    // a compressed file; record is the file's catalog record.
    void resolveData(THFSVolume* volume, const uint8_t* record);
    void takeForks(THFSVolume* volume, const uint8_t* record);
};

class THFSAnalyser final : public TAbstractAnalyser {
    VESTREL_FINAL_CLASS(THFSAnalyser)
public:
    explicit THFSAnalyser(TRecovery* owner);
    ~THFSAnalyser() override;

    void ScanBegin() override;
    void scan() override;
    void ScanEnd() override;
    uint32_t getPreferredAnalyseSize() override;
    bool skipAllocationBlock(bool used, int64_t) override { return used; }

    // Whether data (at disk offset diskOfs) holds a volume header of a volume
    // that mounts; volOfs gets the volume's disk offset, volHdrOfs the
    // header's offset inside it.
    bool isVolumeHeader(const uint8_t* data, uint32_t size, uint64_t diskOfs, uint64_t& volOfs,
                        uint64_t& volHdrOfs);
    // Whether data starts with a catalog leaf node; nodeUnits gets its size
    // in 512-byte units.
    static bool isCatalogLeafNode(const uint8_t* data, uint32_t size, uint32_t& nodeUnits);
    // The records of a found node of nodeSize bytes; false for a node with a
    // bad offset or key length.
    static bool splitNode(const uint8_t* node, uint32_t nodeSize, std::vector<TKeyedRecord>& records);
    // Hangs the collected items into the current volume, or frees them.
    void assignItems();

    THFSVolume* currVolume = nullptr;  // owned by the engine
    uint32_t lastNodeSize = 0;

private:
    void scanLostVolume(const uint8_t* data, uint32_t size);
    void scanLostFiles(const uint8_t* data, uint32_t size);
    void makeCurrentVolume(uint64_t volOfs, uint64_t volHdrOfs);
    bool itemsFromNode(const uint8_t* node, uint32_t nodeSize);
    // A test volume at a disk offset, mounted without a root item; nil when
    // the mount fails or finds no catalog or bitmap.
    std::unique_ptr<THFSVolume> trialMount(uint64_t diskOfs, uint64_t headerOfs);
    // isVolumeHeader past the tests of a place: the header at headerDiskOfs
    // has a signature and a block size; whether its volume mounts.
    bool volumeOfHeader(const uint8_t* header, uint64_t headerDiskOfs, uint32_t diskBlock, uint64_t& volOfs,
                        uint64_t& volHdrOfs);

    std::map<uint64_t, THFSVolumeItem*> foldersByCNID;
    std::map<uint64_t, THFSVolumeItem*> filesByKey;
    // Items found and not yet in a tree (owned), with the parent ID of their
    // record.
    std::vector<std::pair<std::unique_ptr<THFSVolumeItem>, uint64_t>> collected;
};

}  // namespace vestrel
