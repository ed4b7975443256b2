// SPDX-License-Identifier: GPL-3.0-or-later
// ext2 and ext3: the volume with its superblock geometry and block groups,
// the inodes that map file offsets through direct and indirect block
// pointers, the items of files and folders, and the analyser that finds lost
// volumes by their superblocks and lost or deleted files by walking the inode
// tables. Extents and the journal are not read: an ext4 layout is refused at
// mount, an extent-mapped inode gives a failed read.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/baseobject.h"
#include "core/containers.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"

namespace vestrel {

class TEXT2Volume;
class TEXT2VolumeItem;

namespace ext2 {
constexpr uint32_t SuperblockOffset = 1024;
constexpr uint32_t SuperblockSize = 1024;
constexpr uint16_t Magic = 0xEF53;
constexpr uint32_t GroupDescriptorSize = 32;
// The part of an on-disk inode that is read, whatever the inode size.
constexpr uint32_t InodeBytes = 128;
constexpr uint32_t DirectPointers = 12;
constexpr uint32_t BlockPointers = 15;
constexpr uint32_t RootInode = 2;
constexpr uint32_t MaxPerGroup = 524288;
constexpr uint32_t MaxBitmapBytes = 100000;
// Largest descriptor table read: that of 2^32 blocks of 1 KiB in groups of 8192.
constexpr uint64_t MaxDescriptorTableBytes = 16u << 20;

constexpr uint16_t ModeTypeMask = 0xF000;
constexpr uint16_t ModeSocket = 0xC000;
constexpr uint16_t ModeSymlink = 0xA000;
constexpr uint16_t ModeRegular = 0x8000;
constexpr uint16_t ModeBlockDevice = 0x6000;
constexpr uint16_t ModeDirectory = 0x4000;
constexpr uint16_t ModeCharDevice = 0x2000;
constexpr uint16_t ModeFifo = 0x1000;

constexpr uint32_t InodeFlagHashedIndex = 0x1000;
constexpr uint32_t InodeFlagExtents = 0x80000;
constexpr uint32_t InodeFlagInlineData = 0x10000000;

constexpr uint32_t IncompatCompression = 0x1;
constexpr uint32_t IncompatFileType = 0x2;
constexpr uint32_t IncompatMetaBG = 0x10;
constexpr uint32_t IncompatExtents = 0x40;
constexpr uint32_t Incompat64Bit = 0x80;
constexpr uint32_t IncompatInlineData = 0x8000;
constexpr uint32_t RoCompatSparseSuper = 0x1;
constexpr uint32_t CompatHasJournal = 0x4;
// s_volume_name: up to 16 bytes, zero-padded.
constexpr uint32_t VolumeNameOffset = 120;
constexpr uint32_t VolumeNameSize = 16;
constexpr uint32_t FeatureCompatOffset = 92;

// Directory entry file types: not known (or not kept), a folder.
constexpr uint8_t DirEntryUnknown = 0;
constexpr uint8_t DirEntryDirectory = 2;

inline bool isDirectoryMode(uint16_t mode) noexcept
{
    return (mode & ModeTypeMask) == ModeDirectory;
}
}  // namespace ext2

// A bitmap of a block group: bit i is bit (i mod 8) of byte i div 8.
class TEXT2Bitmap : public TBaseObject {
    VESTREL_CLASS(TEXT2Bitmap)
public:
    // At most ext2::MaxBitmapBytes bytes, zeroed.
    explicit TEXT2Bitmap(uint32_t byteCount);

    // False for a bit beyond the buffer.
    bool test(uint64_t index) const noexcept;
    uint8_t* data() noexcept { return bytes_.data(); }
    uint32_t size() const noexcept { return static_cast<uint32_t>(bytes_.size()); }

private:
    std::vector<uint8_t> bytes_;
};

struct TEXT2GroupDescriptor {
    uint32_t blockBitmap = 0;
    uint32_t inodeBitmap = 0;
    uint32_t inodeTable = 0;
    uint16_t freeBlocks = 0;
    uint16_t freeInodes = 0;
    uint16_t usedDirs = 0;
};

// One block group with its bitmaps. Groups are shared: whoever holds one
// keeps it alive while the volume's small cache drops and reloads others.
class TEXT2BlockGroup : public TBaseObject {
    VESTREL_CLASS(TEXT2BlockGroup)
public:
    // Raises EFatalError when the group's descriptor cannot be had.
    TEXT2BlockGroup(TEXT2Volume& volume, uint32_t number);

    uint32_t number;
    uint32_t inodeCount = 0;
    TEXT2GroupDescriptor descriptor;
    std::unique_ptr<TEXT2Bitmap> blockBitmap;
    std::unique_ptr<TEXT2Bitmap> inodeBitmap;
};

// One record of directory data. A deleted one is a name left in the slack
// of the record before it, or one whose inode number was cleared.
struct TEXT2DirEntry {
    uint32_t inode = 0;
    uint8_t fileType = 0;
    std::string name;
    bool deleted = false;
};

class TEXT2Inode : public TBaseObject {
    VESTREL_CLASS(TEXT2Inode)
public:
    enum class TMapping { mapped, hole, failed };

    // bytes: the first ext2::InodeBytes bytes of the on-disk inode.
    TEXT2Inode(TEXT2Volume* volume, const uint8_t* bytes, uint32_t number);

    uint16_t mode() const noexcept;
    uint16_t uid() const noexcept;
    uint16_t gid() const noexcept;
    uint32_t sizeLow() const noexcept;
    // Low and high words; the high word is a directory's ACL word under a
    // hashed index.
    uint64_t size() const noexcept;
    uint32_t accessTime() const noexcept;
    uint32_t changeTime() const noexcept;
    uint32_t modificationTime() const noexcept;
    uint32_t flags() const noexcept;
    uint32_t blockPointer(uint32_t index) const noexcept;
    uint32_t fileACL() const noexcept;
    uint32_t sizeHighOrDirACL() const noexcept;
    uint32_t deletionTime() const noexcept;
    uint16_t linksCount() const noexcept;
    // Nothing names the inode any more: its data is that of a deleted file.
    bool isFree() const noexcept { return linksCount() == 0 || deletionTime() != 0; }
    bool isDirectory() const noexcept { return ext2::isDirectoryMode(mode()); }
    // A link whose target lies in the block pointers instead of a data block.
    bool isFastSymlink() const noexcept;
    // The data is not mapped by block pointers (extents, inline data).
    bool hasForeignMapping() const noexcept;

    // The allocation block of a file block; a zero pointer is a hole, a
    // pointer beyond the volume or an unreadable indirect block a failure.
    TMapping mapFileBlock(uint64_t fileBlock, uint32_t& block);
    // True when the byte offset lies in a mapped block.
    bool getBlockByOfs(uint64_t offset, uint32_t& block);
    // Calls visit(fileBlock, block) for each mapped block below blockLimit,
    // in file order; a zero pointer skips its whole tree, so the walk costs
    // the blocks mapped, not the size. Ends where a pointer cannot be
    // followed (what came before is visited) and after as many mapped or
    // indirect blocks as the volume has.
    void forEachMappedBlock(uint64_t blockLimit, const std::function<void(uint64_t, uint32_t)>& visit);
    // Reads up to count bytes at offset, cut at the file size; holes read
    // as zeros. Answers the bytes read, -1 when the data is not block-mapped.
    int64_t read(void* buffer, int64_t count, int64_t offset);
    // The named entries of a folder without "." and "..", the deleted names
    // in their slack among them; ends at the first malformed record.
    void readDirectory(std::vector<TEXT2DirEntry>& entries);

    TEXT2Volume* volume;  // not owned
    uint32_t number;
    uint8_t bytes[ext2::InodeBytes] = {};
    uint32_t pointersPerBlock;

private:
    // Reads of data up to limit bytes (the size of a file, the low word of a
    // folder's size).
    int64_t readData(uint8_t* buffer, int64_t count, int64_t offset, uint64_t limit);
    TMapping resolve(uint32_t pointer) const noexcept;
    bool readIndirect(uint32_t block, std::vector<uint32_t>& entries);
    struct TTreeWalk;
    // The tree below an indirect block of the given depth (1: its entries
    // are data blocks); false ends the whole walk.
    bool walkTree(TTreeWalk& walk, uint32_t pointer, uint32_t depth, uint64_t firstFileBlock);
    // The deleted entries in the bytes of a record after its own name.
    void readSlack(const uint8_t* slack, uint32_t length, std::vector<TEXT2DirEntry>& entries);

    // The last leaf indirect block (its entries are data blocks) and the
    // first file block it maps.
    std::vector<uint32_t> leaf_;
    uint64_t leafFirst_ = 0;
    bool leafValid_ = false;
    std::vector<uint32_t> scratch_;
};

class TEXT2Volume : public TVolume {
    VESTREL_CLASS(TEXT2Volume)
public:
    // Block groups with their bitmaps kept in memory at most.
    static constexpr size_t CachedGroups = 8;

    TEXT2Volume(TDisk* disk, TScanParams* scanParams);
    ~TEXT2Volume() override;

    bool mount(bool addRootItem) override;
    bool isAllocationBlockUsed(int64_t block) override;
    int64_t getTotalClusterCount() override { return blockcount; }
    // The superblock's volume name.
    std::string getLabel() override;
    // "ext3" with a journal, else "ext2".
    std::string getFileSystemName() override;
    bool mountedFromCopy() override { return superblockofs != ext2::SuperblockOffset; }

    // Checks a superblock and takes its geometry.
    bool checkSuperblock(const uint8_t* buffer, uint32_t length);
    // Reads and checks the superblock at superblockofs and the descriptor
    // table of group useBlockGroupNoForDescriptors.
    bool readSuperblock();
    bool groupHasSuperblockCopy(uint32_t group) const noexcept;
    // Byte offset inside the volume where a group starts.
    int64_t groupOffset(uint32_t group) const noexcept;
    // Nil for a number beyond the groups or a group that cannot be read.
    std::shared_ptr<const TEXT2BlockGroup> getBlockGroup(uint32_t group);
    bool getGroupDescriptor(uint32_t index, TEXT2GroupDescriptor& descriptor) const;
    // Nil for 0, a number above the inode count or an unreadable inode.
    std::unique_ptr<TEXT2Inode> getInode(uint32_t number);
    uint32_t groupOfInode(uint32_t number) const noexcept;
    uint32_t inodesInGroup(uint32_t group) const noexcept;
    // Calls visit with every inode number and its first ext2::InodeBytes
    // bytes in order, reading the inode tables in chunks; ends when visit
    // answers false. Unreadable chunks are logged and skipped.
    void forEachInode(const std::function<bool(uint32_t number, const uint8_t* bytes)>& visit);
    uint32_t blockSize() const noexcept { return static_cast<uint32_t>(allocationBlockSize); }
    // Folder entries carry the file type (else their name length has 16 bits).
    bool dirEntriesHaveTypes() const noexcept { return (featureIncompat & ext2::IncompatFileType) != 0; }

    uint8_t superblock[ext2::SuperblockSize] = {};
    uint64_t superblockofs = ext2::SuperblockOffset;
    uint32_t useBlockGroupNoForDescriptors = 0;
    uint32_t RevMajor = 0;
    uint32_t RevMinor = 0;
    uint32_t BlocksPerGroup = 0;
    uint32_t INodesPerGroup = 0;
    uint32_t INodeSize = 0;
    uint32_t BlockGroups = 0;
    uint32_t blockcount = 0;
    uint32_t InodesCount = 0;
    uint32_t firstDataBlock = 0;
    uint16_t blockgroupno = 0;
    uint32_t featureIncompat = 0;
    uint32_t featureRoCompat = 0;
    bool SparseSuper = false;
    // The ext4 feature that made the last superblock check fail, or nil.
    const char* ext4Feature = nullptr;

private:
    bool readDescriptorTable();
    void logDescriptors() const;

    std::vector<uint8_t> descriptors_;
    std::mutex groupLock_;
    // Most recently used first.
    std::list<std::shared_ptr<const TEXT2BlockGroup>> groups_;
};

class TEXT2VolumeItem : public TVolumeItem {
    VESTREL_CLASS(TEXT2VolumeItem)
public:
    TEXT2VolumeItem(const std::string& name, uint32_t inode, bool isContainer, TVolume* volume);
    ~TEXT2VolumeItem() override;

    int64_t getID() override { return inodeNumber; }
    int64_t getFirstDataBlock() override;
    uint32_t getDateModified() override { return modificationTime; }
    uint32_t getDateCreated() override { return changeTime; }
    uint32_t getDateLastAccess() override { return accessTime; }
    std::string getAttributesText() override;
    int64_t calcSize() override { return isContainer() ? 0 : static_cast<int64_t>(size); }
    int32_t readfileAt(void* buffer, int32_t count, int64_t offset) override;
    // The blocks the inode's pointers map up to its size; holes take none.
    bool listDataBlocks(TBlockStretches& stretches) override;
    bool addChildren(TBaseObject* context) override;
    void PostSave(const std::string& savedPath) override;

    // Fills a folder's children and, with depth above 0, theirs.
    bool addChildren(int32_t depth);
    TEXT2Volume* ext2Volume() const;

    uint32_t inodeNumber = 0;
    uint16_t uid = 0;
    uint16_t gid = 0;
    uint16_t mode = 0;
    uint32_t acl = 0;
    uint64_t size = 0;
    uint32_t modificationTime = 0;
    uint32_t accessTime = 0;
    uint32_t changeTime = 0;

private:
    // The inode of a running read, so that its indirect block serves the
    // next piece; dropped when a read reaches the end of the file.
    std::mutex readLock_;
    std::unique_ptr<TEXT2Inode> readInode_;
};

// The items of a folder's records, in order.
void ReadEXT2Directory(TEXT2Inode& inode, std::vector<std::unique_ptr<TEXT2VolumeItem>>& items);

class TEXT2Analyser : public TAbstractAnalyser {
    VESTREL_CLASS(TEXT2Analyser)
public:
    explicit TEXT2Analyser(TRecovery* owner);
    ~TEXT2Analyser() override;

    void ScanBegin() override;
    void scan() override;
    void ScanEnd() override;
    uint32_t getPreferredAnalyseSize() override;
    bool skipAllocationBlock(bool used, int64_t) override { return used; }
    // The deleted-files walk runs at the first block; after it the blocks
    // have nothing to give.
    int64_t zeroBytesToPassBlock() override { return deletedWalkDone ? 0 : -1; }

    // Rebuilds the folders of a volume from its inode tables below target.
    void recoverTree(TEXT2Volume& volume, TVolumeItem* target);
    // Lists the inodes whose first block is free again below target, each
    // with the name and folder that a folder's block still holds for it
    // (else named by its inode, at the top).
    void recoverDeleted(TEXT2Volume& volume, TVolumeItem* target);

    uint32_t lastBlockCount = 0;
    uint32_t lastGroupNo = 0;
    bool deletedWalkDone = false;

private:
    struct TFoundSuperblock {
        int64_t volumeOffset = 0;
        int64_t superblockOffset = 0;  // inside the volume
        uint32_t blockCount = 0;
        uint32_t blockSize = 0;
        uint32_t blocksPerGroup = 0;
        uint32_t group = 0;
    };
    bool testSuperblock(const uint8_t* buffer, uint32_t length, int64_t bufferOffset, TFoundSuperblock& found);
    void addLostPartition(const TFoundSuperblock& found);
    void addLostVolume(const TFoundSuperblock& found);
    // Gives a found volume its root, named by the volume's label.
    void nameRoot(TEXT2Volume& volume);
    // Progress without a percentage; false when the user cancelled.
    bool keepWalking();

    std::vector<TEXT2Volume*> foundVolumes_;  // owned by the engine
};

}  // namespace vestrel
