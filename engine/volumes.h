// SPDX-License-Identifier: GPL-3.0-or-later
// The volume and item model that every file system implements: TVolume (a
// file system on a disk at a byte offset) and TVolumeItem (a file or folder of
// it, with lazily filled children), the folder item that the engine invents,
// and the list of selected items on which size totals and wipes run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/baseobject.h"
#include "core/containers.h"
#include "engine/overwrittendata.h"
#include "engine/recoveryutils.h"

namespace vestrel {

class TDisk;
class TRangeCollection;
class TScanParams;
class TWipeParams;
class TCalcOverAllSizeParams;
class TSaveParams;
class TVolumeItem;

// A bitmap of bytes: bit n is bit (n mod 8) of byte (n div 8).
struct TByteBitmap {
    std::vector<uint8_t> data;
};

// Sets bit n when its byte lies inside the bitmap; nothing happens otherwise.
// The value is not looked at: the bit is always set.
void setBit(TByteBitmap& bitmap, bool value, int64_t bit);

class TVolume : public TBaseObject {
    VESTREL_CLASS(TVolume)
public:
    static constexpr uint64_t flag_bsrebuilt = 0x1;
    static constexpr uint64_t flag_mountSuccess = 0x2;
    static constexpr uint64_t flag_bsondisk = 0x4;
    static constexpr uint64_t flag_notyetmounted = 0x8;
    static constexpr uint64_t flag_rootEmpty = 0x10;
    static constexpr uint64_t flag_fsoriginal = 0x20;
    static constexpr uint64_t flag_addToGUI = 0x40;
    static constexpr uint64_t flag_addedToGUI = 0x80;
    static constexpr uint64_t flag_fsreconstructed = 0x100;
    static constexpr uint64_t flag_bsvalid = 0x200;
    static constexpr uint64_t flag_bsInvalid = 0x400;
    static constexpr uint32_t flagCount = 11;

    TVolume(TDisk* disk, TScanParams* scanParams);
    ~TVolume() override;
    TVolume(const TVolume&) = delete;
    TVolume& operator=(const TVolume&) = delete;

    virtual void setAllocationBlockSize(int32_t size);
    virtual int32_t getAllocationBlockSize();
    // Reads count bytes at a byte offset within the volume; false for a range
    // outside the disk, without touching the disk.
    virtual bool read(uint32_t count, void* buffer, int64_t offset);
    virtual bool isAllocationBlockUsed(int64_t allocationBlock) = 0;
    // One past the last allocation block that isAllocationBlockUsed answers
    // for; 0 where the volume keeps no allocation that can be believed.
    virtual int64_t getAllocationBlockEnd() { return getTotalClusterCount(); }
    // The allocation that a deleted file's blocks are held against, made at
    // the first call from isAllocationBlockUsed; nullptr where the volume
    // keeps none.
    TAllocationSnapshot* allocationSnapshot();
    // True where that allocation is another volume's, one whose own records
    // cannot hold this volume's files (the old files of a volume formatted
    // anew, held against the new one): its lost files are measured like its
    // deleted ones. A volume held against its own allocation would find its
    // own live files overwritten by themselves.
    bool allocationOfAnother = false;
    virtual bool mount(bool addRootItem);
    // "(flags), words": the flag bits, then each set flag in words.
    virtual std::string getStatusText();
    // The words alone, without the flags the program keeps for its own
    // bookkeeping (what the window has shown): what a user is told.
    std::string getStatusWords();
    // The label the file system keeps on disk for itself, as its own tools
    // show it; empty where it has none. Known after a successful mount.
    virtual std::string getLabel() { return {}; }
    // The file system as users know it ("FAT32", "ext3", "HFS+"); known
    // after a successful mount.
    virtual std::string getFileSystemName() { return {}; }
    // True when the mount had to read the backup copy of the volume's boot
    // sector or superblock: the primary one is damaged.
    virtual bool mountedFromCopy() { return false; }
    // The bytes the file system says it spans from its start; 0 where it
    // tells none. Known after a successful mount.
    virtual int64_t getDeclaredSize() { return 0; }
    virtual int64_t getTotalClusterCount();
    // Adds the disk block ranges of the file system's own structures.
    virtual bool mapFSStructuresToCollection(TRangeCollection& ranges);

    // Refuses a negative offset and, with a disk, one not below its size.
    void setDiskOffset(int64_t offset);
    void setFlag(uint64_t mask, bool on);
    bool hasFlag(uint64_t mask) const noexcept { return (flags & mask) != 0; }
    // Assigns the root once and marks it IS_FS_ROOT; a second call is refused.
    void setRootItem(TVolumeItem* item);
    // A new folder root named name replaces (and detaches) the current one.
    // The caller owns it and hangs it into the result tree.
    TVolumeItem* createRootItem(const std::string& name);

    int64_t recordID = 0;
    uint32_t kindCode = kind::Base;
    TVolumeItem* rootItem = nullptr;  // not owned
    int32_t sortColumn = 1;
    int32_t sortOrder = 0;
    int64_t diskOffset = 0;
    TDisk* disk = nullptr;  // not owned
    std::string name = "Unknown";
    bool markReads = false;
    std::unique_ptr<TByteBitmap> readMap;
    int64_t firstAllocBlockOfs = 0;
    int32_t allocationBlockSize = 0;
    uint64_t flags = flag_notyetmounted;
    TScanParams* scanParams = nullptr;  // not owned

private:
    std::once_flag snapshotMade_;
    std::unique_ptr<TAllocationSnapshot> snapshot_;
};

// The callback of forEachChild: stop ends the walk, keep keeps a child that
// the walk filled in for itself.
using TForEachChildCallback = std::function<void(TVolumeItem* child, bool& stop, bool& keep)>;

class TVolumeItem : public TBaseObject {
    VESTREL_CLASS(TVolumeItem)
public:
    static constexpr uint64_t DELETED = 0x1;
    static constexpr uint64_t LOST = 0x2;
    static constexpr uint64_t KEEPENCRYPTED = 0x4;
    static constexpr uint64_t ISENCRYPTED = 0x8;
    static constexpr uint64_t CONTAINER = 0x10;
    static constexpr uint64_t ADDEDTOGUI = 0x20;
    static constexpr uint64_t PROCESSED = 0x40;
    static constexpr uint64_t NOADDCHILDREN = 0x80;
    static constexpr uint64_t SKIPFOREACH = 0x100;
    static constexpr uint64_t WIPED = 0x200;
    static constexpr uint64_t IS_FS_ROOT = 0x400;
    static constexpr uint64_t CHECKED = 0x800;
    static constexpr uint64_t CHECKEDMIXED = 0x1000;
    static constexpr uint64_t FAT_HIGHCLUSRECONSTRUCTED = 0x2000;
    static constexpr uint64_t EXFAT_CONTIGUOUS = 0x4000;
    static constexpr uint32_t flagCount = 15;

    // Depth at which forEachChild stops; removeEmptyFolders stops above its own.
    static constexpr int32_t forEachMaxDepth = 33;
    static constexpr int32_t removeEmptyMaxDepth = 50;
    // Bound of the walks that have no depth of their own (size totals, unique
    // names), so that a corrupt folder that contains itself ends.
    static constexpr int32_t walkMaxDepth = 256;

    TVolumeItem(const std::string& name, TVolume* volume, bool isContainer);
    ~TVolumeItem() override;
    TVolumeItem(const TVolumeItem&) = delete;
    TVolumeItem& operator=(const TVolumeItem&) = delete;

    virtual void setParent(TVolumeItem* item);
    virtual int64_t getID();
    virtual int64_t getParentID();
    virtual int64_t getFSRefOffset();
    virtual int64_t getFSChainStart();
    virtual int64_t getFirstDataBlock();
    virtual int64_t getFirstDataCluster();
    // Unix seconds in UTC, 0 for none.
    virtual uint32_t getDateModified();
    virtual uint32_t getDateCreated();
    virtual uint32_t getDateLastWrite();
    virtual uint32_t getDateLastAccess();
    // False where the file system keeps only the day of the last access.
    virtual bool hasLastAccessTimeOfDay() { return true; }
    virtual std::string getStatusText();
    virtual std::string getForkADSInfo();
    virtual std::string getAttributesText();
    // The cached result of calcSize.
    virtual int64_t getSize();
    // The size the file system's record gives; it differs from getSize only
    // where the listed size had to be cut short of it (a damaged record).
    virtual int64_t getRecordedSize() { return getSize(); }
    virtual int64_t calcSize() = 0;
    // True when the volume's own structures cut the item's data short (a
    // chain that loops, say): a save of it is incomplete however well the
    // disk reads.
    // A deleted file whose blocks its volume now gives to other files
    // counts as damaged too (getOverwrittenPercent).
    virtual bool isDataDamaged() { return getOverwrittenPercent() > 0; }
    // Appends the allocation blocks of a file's data, as a read of it takes
    // them up to its size; false where the file system cannot tell them.
    virtual bool listDataBlocks(TBlockStretches& /*stretches*/) { return false; }
    // For a deleted file, and a lost one of a volume held against another's
    // allocation: the share of its data, in percent rounded up, whose
    // blocks that allocation now gives to other files, so that a save holds
    // their bytes there; 100 where none of its data survives. 0 for other
    // items and where the blocks are not known.
    // Measured at the first call.
    int32_t getOverwrittenPercent();
    // True for a file found by its contents alone, which no file system lists.
    virtual bool isCarved() const { return false; }
    // Reads count bytes of the item's data at a byte offset of the file;
    // answers the number of bytes read.
    virtual int32_t readfileAt(void* buffer, int32_t count, int64_t offset) = 0;
    // Fills children from the file system; every caller passes no context.
    virtual bool addChildren(TBaseObject* context) = 0;
    // 1: the save may write the main data.
    virtual uint8_t PreSave(const std::string& targetPath);
    virtual void PostSave(const std::string& targetPath);
    virtual int32_t wipe(TWipeParams& params);

    bool isContainer() const noexcept { return (flags & CONTAINER) != 0; }
    bool isDeleted() const noexcept { return (flags & DELETED) != 0; }
    bool isLost() const noexcept { return (flags & LOST) != 0; }
    bool isChecked() const noexcept { return (flags & CHECKED) != 0; }
    bool isCheckedMixed() const noexcept { return (flags & CHECKEDMIXED) != 0; }
    bool hasFlag(uint64_t mask) const noexcept { return (flags & mask) != 0; }
    void setFlag(uint64_t mask, bool on) noexcept { flags = on ? (flags | mask) : (flags & ~mask); }
    void setContainer(bool on);
    void setChecked(bool on) noexcept { setFlag(CHECKED, on); }
    void setCheckedMixed(bool on) noexcept { setFlag(CHECKEDMIXED, on); }
    void setVolume(TVolume* volume);

    // all: every child; otherwise the folder children only.
    uint32_t getChildCount(bool all);
    // The index-th child (all) or the index-th folder child; nil beyond them.
    TVolumeItem* getChild(uint32_t index, bool all);
    // Takes the child over; false (and the caller keeps it) for nil or for
    // this item or one of its ancestors.
    bool addChild(TVolumeItem* child);
    // The first child named exactly name, else a new folder of that name.
    TVolumeItem* getOrAddFolder(const std::string& name);
    // Frees the child; false when it is not a child.
    bool removeChild(TVolumeItem* child);
    // Takes the child out of the children without freeing it; the caller
    // owns it then. False when it is not a child.
    bool detachChild(TVolumeItem* child);
    void setOwnsChildren(bool on) noexcept { children.ownsObjects = on; }
    void clearChildren();
    bool isInParentChain(const TVolumeItem* item) const;
    std::string getFullPath();

    void sortChildren();
    // False when the walk was stopped (by the callback or at the depth limit).
    bool forEachChild(const TForEachChildCallback& callback, bool skipMarked, bool recursive, int32_t depth,
                      bool& anyKept);
    void removeEmptyFolders(bool recursive, int32_t depth, bool fillChildren);
    void makeChildNamesUnique(bool recursive, bool fillChildren);
    void calcOverAllSize(TCalcOverAllSizeParams& params);
    // Saves the file, or the folder with everything below it, under the save
    // folder of params; false when it failed or the save was cancelled.
    bool saveItem(TSaveParams& params, const std::string& relativeFolder);

    int64_t recordID = 0;
    int64_t parentRecordID = 0;
    int64_t volumeRecordID = 0;
    TVolume* volume = nullptr;  // not owned
    std::string name;
    int64_t sizeCache = -1;
    int32_t folderCountCache = -1;
    int32_t lastSortColumn = 0;
    int32_t lastSortOrder = 0;
    // Beside the other 32-bit fields: every found file holds an item.
    uint32_t kindCode = kind::Base;
    uint64_t flags = 0;
    // No slots until the first child: most items are files, which have none.
    TManagedVector<TVolumeItem> children{0};
    TVolumeItem* parent = nullptr;  // not owned
    std::string mimeType;
    int32_t indexInParent = -1;

protected:
    // The wipe of a deleted or lost item through its file system's own
    // structures: a folder wipes its children first and then, when every one
    // went and the wipe was not cancelled, its own entries by wipeOwn; a file
    // goes straight to wipeOwn. Children that were wiped leave the tree.
    // Reports status, progress and the result as every wipe does.
    int32_t wipeDeletedItem(TWipeParams& params, const char* fileSystemName,
                            const std::function<int32_t(TWipeParams&)>& wipeOwn);

private:
    void makeChildNamesUnique(bool recursive, bool fillChildren, int32_t depth);
    void calcOverAllSize(TCalcOverAllSizeParams& params, int32_t depth);
    bool cancelRequested();
    void refreshFolderIndex();
    // Frees the children and everything below them without recursion.
    void freeOwnedDescendants();

    // getOverwrittenPercent's answer; -1 until it is measured. In the room
    // the alignment leaves after indexInParent.
    std::atomic<int8_t> overwrittenPercent_{-1};
    // Positions of the folder children, rebuilt with folderCountCache.
    std::vector<uint32_t> folderIndex_;
};

// Counts one failure in the save that runs on this thread: what an item's
// PreSave or PostSave could not write beside the main data (streams, raw
// exports). Nothing outside a save.
void CountSaveFailure();

// -1, 0 or 1: folders first, then the volume's sort column, then the name,
// then size, ID and date where switched on.
int32_t compareItems(TVolumeItem* a, TVolumeItem* b, bool byDate, bool bySize, bool byID);

// Items destroyed since start.
extern std::atomic<int64_t> volumeItemFrees;

// The folder item that the engine and the analysers invent: it holds only
// the children added to it.
class TDummyVolumeItem : public TVolumeItem {
    VESTREL_CLASS(TDummyVolumeItem)
public:
    TDummyVolumeItem(const std::string& name, TVolume* volume, bool isContainer);

    int64_t getID() override { return 0; }
    uint32_t getDateModified() override { return 0; }
    int64_t calcSize() override { return 0; }
    int32_t readfileAt(void*, int32_t, int64_t) override { return 0; }
    bool addChildren(TBaseObject*) override { return false; }
};

// References to items that the tree owns; freeing the list frees no item.
class TVolumeItemList : public TVector<TVolumeItem*> {
public:
    using TVector<TVolumeItem*>::TVector;

    // From the first item up: the first file-system root, else the topmost.
    TVolumeItem* getFSRootItem();
    void calcOverAllSize(TCalcOverAllSizeParams& params);
    void saveItems(TSaveParams& params);
    // Drops every item that lies below another listed item. A folder's
    // wipe frees the children it filled for the walk: listed as well, such a
    // child would be reached again after it was freed.
    void dropItemsBelowOtherItems();
    // Wipes the items in order, each once: items below another listed item
    // go with that item's wipe and leave the list.
    void wipeItems(TWipeParams& params);
};

}  // namespace vestrel
