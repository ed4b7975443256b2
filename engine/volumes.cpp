// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/volumes.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/files.h"
#include "core/lang.h"
#include "disks/disks.h"
#include "engine/params.h"
#include "engine/recoverymounter.h"

namespace vestrel {

// Keeps the tree of found items below a volume and does the work on it: filling, counting,
// sorting, walking, renaming, sizing and wiping. A volume reads its disk relative to diskOffset
// and points to a root item; whichever of the two goes first clears the other's pointer to it.
// Items are linked both ways, through the children list and through parent, so addChild and
// detachChild change both sides. Children are often read late, through addChildren, and the index
// of folders among them is rebuilt on demand. This counter is raised by the item destructor and
// shared by all volumes.
std::atomic<int64_t> volumeItemFrees{0};

namespace {

// Indexed by bit number in getStatusText, so the order must follow the flag bits; an entry left
// out would be a null pointer.
constexpr const char* kItemFlagNames[TVolumeItem::flagCount] = {"DELETED",
                                                                "LOST",
                                                                "KEEPENCRYPTED",
                                                                "ISENCRYPTED",
                                                                "CONTAINER",
                                                                "ADDEDTOGUI",
                                                                "PROCESSED",
                                                                "NOADDCHILDREN",
                                                                "SKIPFOREACH",
                                                                "WIPED",
                                                                "IS_FS_ROOT",
                                                                "CHECKED",
                                                                "CHECKEDMIXED",
                                                                "FAT_HIGHCLUSRECONSTRUCTED",
                                                                "EXFAT_CONTIGUOUS"};

// Translation keys by bit number for both status texts; a new flag needs its key at the same
// position.
constexpr const char* kVolumeFlagKeys[TVolume::flagCount] = {
    "flag_bsrebuilt",  "flag_mountSuccess", "flag_bsondisk",        "flag_notyetmounted",
    "flag_rootEmpty",  "flag_fsoriginal",   "flag_addToGUI",        "flag_addedToGUI",
    "flag_fsreconstructed", "flag_bsvalid", "flag_bsInvalid"};

// Parent chains are acyclic as long as addChild builds them; the bound
// keeps a chain that a file system linked by hand from looping forever.
constexpr int kMaxParentSteps = 1 << 16;

constexpr char kPathDelimiter = '/';

// Reduces a difference to its sign, so that a weight in compareItems counts once, however large
// the difference is.
int32_t Sign(int64_t value)
{
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

// Compares instead of subtracting, so unsigned values cannot wrap: 1 against 2 gives -1, where an
// unsigned 1 - 2 would be a huge positive number.
template <typename T>
int32_t CompareValues(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Byte order in which only a..z fold to A..Z; a shorter name sorts first at
// an equal prefix.
int32_t CompareNames(const std::string& a, const std::string& b)
{
    // Subtracting 32 turns 'a' (97) into 'A' (65). Bytes above 127, such as the parts of UTF-8
    // letters, stay as they are and compare as unsigned.
    auto fold = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; };
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const unsigned char ca = fold(static_cast<unsigned char>(a[i]));
        const unsigned char cb = fold(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return CompareValues(a.size(), b.size());
}

void EnsureTrailingDelimiter(std::string& path)
{
    // An empty path gets the delimiter too, so below a root without a mount point the item "name"
    // becomes "/name".
    if (path.empty() || path.back() != kPathDelimiter) path += kPathDelimiter;
}

// A name that stays exactly one component of a host path.
bool IsSafePathComponent(const std::string& name)
{
    // A zero byte is refused because it would end the path early once it is passed on as a C
    // string.
    return !name.empty() && name != "." && name != ".." && name.find(kPathDelimiter) == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

// Bits count from the lowest of each byte: bit 10 is bit 2 of byte 1. Numbers outside the bitmap
// are ignored; it does not grow here.
void setBit(TByteBitmap& bitmap, bool, int64_t bit)
{
    if (bit < 0) return;
    const auto byte = static_cast<uint64_t>(bit) / 8;
    if (byte >= bitmap.data.size()) return;
    bitmap.data[byte] |= static_cast<uint8_t>(1u << (bit % 8));
}

// ---- TVolume ----------------------------------------------------------------

TVolume::TVolume(TDisk* disk, TScanParams* scanParams) : disk(disk), scanParams(scanParams)
{
    LogFmt(TLogLevel::Debug, "Create %x", reinterpret_cast<uintptr_t>(this));
    // Starts as the disk's block size; without a disk it stays 0 until setAllocationBlockSize is
    // called.
    allocationBlockSize = disk ? static_cast<int32_t>(disk->getBlockSize()) : 0;
}

TVolume::~TVolume()
{
    // The level is asked first: the address would be formatted for every
    // volume and item even where the line is dropped.
    if (LogPasses(TLogLevel::Debug)) LogFmt(TLogLevel::Debug, "Destroy %s (%s)", name, AddressText(this));
    // The root item is not freed here. Only its link back is cut, because its destructor looks at
    // volume->rootItem and would otherwise reach into the freed volume.
    if (rootItem) {
        rootItem->volume = nullptr;
        rootItem = nullptr;
    }
}

// Builds the snapshot at the first call and returns the same one from then on; threads that arrive
// meanwhile wait in call_once. A volume whose allocation end is not positive at that first call
// stays without a snapshot, and callers get null. The volume keeps ownership.
TAllocationSnapshot* TVolume::allocationSnapshot()
{
    std::call_once(snapshotMade_, [this] {
        const int64_t end = getAllocationBlockEnd();
        if (end <= 0) return;
        // The lambda captures this, so the snapshot must not be used after the volume is gone.
        snapshot_ = std::make_unique<TAllocationSnapshot>(
            [this](int64_t block) { return isAllocationBlockUsed(block); }, end);
        LogFmt(TLogLevel::Info, "the deleted files of %s are held against its allocation of %d blocks", name, end);
    });
    return snapshot_.get();
}

void TVolume::setAllocationBlockSize(int32_t size)
{
    allocationBlockSize = size;
}

int32_t TVolume::getAllocationBlockSize()
{
    return allocationBlockSize;
}

// Reads count bytes at an offset from the volume's start. A range that leaves the disk is refused
// as a whole, before the disk is touched.
bool TVolume::read(uint32_t count, void* buffer, int64_t offset)
{
    if (!disk) {
        Log(TLogLevel::Error, "read - error: no disk assigned!");
        return false;
    }
    // Tested before the addition, which could overflow: with diskOffset 1000, any offset above the
    // 64-bit maximum less 1000 is refused.
    if (offset < 0 || offset > std::numeric_limits<int64_t>::max() - diskOffset) return false;
    const int64_t position = diskOffset + offset;
    // The count is taken off the disk size instead of added to the position, so no sum can
    // overflow. On a disk of 4096 bytes, 512 bytes fit at 3584 but not at 3585.
    if (position > disk->getSize() - static_cast<int64_t>(count)) return false;
    if (!disk->read(count, buffer, position)) return false;
    // Marked only after the disk delivered the data, so a failed read leaves no trace. The bit is
    // that of the disk block in which the read begins.
    if (readMap && markReads) setBit(*readMap, true, position / disk->getBlockSize());
    return true;
}

// This version mounts nothing: it clears the success flag and answers false, whatever addRootItem
// says.
bool TVolume::mount(bool addRootItem)
{
    LogFmt(TLogLevel::Info, "TVolume::mount: addRootItem=%d", addRootItem ? 1 : 0);
    setFlag(flag_mountSuccess, false);
    return false;
}

std::string TVolume::getStatusText()
{
    std::string text = Format("(%u), ", static_cast<uint32_t>(flags));
    for (uint32_t bit = 0; bit < flagCount; ++bit)
        if (flags & (uint64_t{1} << bit)) text += tr(kVolumeFlagKeys[bit]) + ", ";
    // Cuts the last ", ", which follows the number itself when no flag is set, so that flags of 0
    // give "(0)".
    if (text.size() > 2) text.resize(text.size() - 2);
    return text;
}

std::string TVolume::getStatusWords()
{
    // These two flags are left out of the words, so a volume that carries only them gives an empty
    // text.
    constexpr uint64_t bookkeeping = flag_addToGUI | flag_addedToGUI;
    std::string text;
    for (uint32_t bit = 0; bit < flagCount; ++bit) {
        const uint64_t flag = uint64_t{1} << bit;
        if (!(flags & flag) || (flag & bookkeeping)) continue;
        if (!text.empty()) text += ", ";
        text += tr(kVolumeFlagKeys[bit]);
    }
    return text;
}

int64_t TVolume::getTotalClusterCount()
{
    return 0;
}

bool TVolume::mapFSStructuresToCollection(TRangeCollection&)
{
    return false;
}

// An offset accepted here is never negative, which read relies on when it takes it off the 64-bit
// maximum. A refused offset is logged and the old one stays. Without a disk only the sign is
// checked.
void TVolume::setDiskOffset(int64_t offset)
{
    if (offset < 0 || (disk && offset >= disk->getSize())) {
        LogFmt(TLogLevel::Error, "setDiskOffset - offset out of disk range! (%lld)", offset);
        return;
    }
    diskOffset = offset;
}

void TVolume::setFlag(uint64_t mask, bool on)
{
    flags = on ? (flags | mask) : (flags & ~mask);
}

// Accepts a root only while there is none; a second one is logged and left to the caller. The
// item's own volume pointer is not set here.
void TVolume::setRootItem(TVolumeItem* item)
{
    if (rootItem) {
        LogFmt(TLogLevel::Error, "rootitem is already assigned! (volume name: %s)", name);
        return;
    }
    rootItem = item;
    if (item) item->setFlag(TVolumeItem::IS_FS_ROOT, true);
}

// Unlike setRootItem, this replaces an existing root. The old one loses its link to the volume but
// is not freed, and the volume's destructor does not free the new one either.
TVolumeItem* TVolume::createRootItem(const std::string& rootName)
{
    if (rootItem) rootItem->volume = nullptr;
    auto* item = new TDummyVolumeItem(rootName, this, true);
    item->setFlag(TVolumeItem::IS_FS_ROOT, true);
    rootItem = item;
    LogFmt(TLogLevel::Info, "createRootItem: %s (%s, %s)", item->name, item->className(), AddressText(item));
    return item;
}

// ---- TVolumeItem --------------------------------------------------------------

TVolumeItem::TVolumeItem(const std::string& name, TVolume* volume, bool isContainer) : volume(volume), name(name)
{
    setContainer(isContainer);
}

TVolumeItem::~TVolumeItem()
{
    if (LogPasses(TLogLevel::Debug)) LogFmt(TLogLevel::Debug, "destroy volumeitem (%s, %s)", name, AddressText(this));
    // Once this returns, an owning list is empty, so Clear has work left only in a list that does
    // not own its items.
    freeOwnedDescendants();
    children.Clear();
    // Without this, ~TVolume would follow rootItem into freed memory.
    if (volume && volume->rootItem == this) {
        if (LogPasses(TLogLevel::Debug))
            LogFmt(TLogLevel::Debug, "Destroy rootitem (%s, %s, volumeItemFrees=%d)", name, AddressText(this),
                   volumeItemFrees.load());
        volume->rootItem = nullptr;
    }
    ++volumeItemFrees;
}

// With B and C below this item and D below C, the order is D, C, B: down to a last item, free it,
// back to its holder. This item itself is left to its destructor, and a list that does not own its
// items is not entered.
void TVolumeItem::freeOwnedDescendants()
{
    if (!children.ownsObjects) return;
    // Items are freed leaves first, walking down through each list's last
    // item and back up through its parent, which is set on the way down to
    // the list holding it. So no destructor frees another one, a chain of
    // any depth needs no stack, and nothing is allocated: this runs also
    // when an operation ends for lack of memory.
    TVolumeItem* current = this;
    while (true) {
        if (current->children.ownsObjects && !current->children.IsEmpty()) {
            TVolumeItem* last = current->children.Get(current->children.Count() - 1);
            // An empty slot has nothing to walk into and is simply dropped.
            if (!last) {
                current->children.PopBack();
                continue;
            }
            last->parent = current;
            current = last;
            continue;
        }
        if (current == this) return;
        TVolumeItem* holder = current->parent;
        // Taken out of the list before the delete, so the holder never lists a freed item. What
        // the item owned is gone by now, so its destructor does not descend again.
        holder->children.PopBack();
        delete current;
        current = holder;
    }
}

// Changes the child's side only; the parent's list is the business of addChild and detachChild. A
// null parent is logged only when the volume has some other root, since a root rightly has none.
void TVolumeItem::setParent(TVolumeItem* item)
{
    if (!item && volume && volume->rootItem && volume->rootItem != this)
        Log(TLogLevel::Error, "setParent - parent=NULL!");
    parent = item;
    parentRecordID = item ? item->recordID : 0;
}

int64_t TVolumeItem::getID()
{
    return 0;
}

int64_t TVolumeItem::getParentID()
{
    return parent ? parent->getID() : 0;
}

int64_t TVolumeItem::getFSRefOffset()
{
    return 0;
}

int64_t TVolumeItem::getFSChainStart()
{
    return 0;
}

int64_t TVolumeItem::getFirstDataBlock()
{
    return 0;
}

int64_t TVolumeItem::getFirstDataCluster()
{
    return 0;
}

uint32_t TVolumeItem::getDateModified()
{
    return 0;
}

uint32_t TVolumeItem::getDateCreated()
{
    return 0;
}

uint32_t TVolumeItem::getDateLastWrite()
{
    return 0;
}

uint32_t TVolumeItem::getDateLastAccess()
{
    return 0;
}

std::string TVolumeItem::getStatusText()
{
    std::string text;
    for (uint32_t bit = 0; bit < flagCount; ++bit) {
        if (!(flags & (uint64_t{1} << bit))) continue;
        if (!text.empty()) text += ", ";
        text += kItemFlagNames[bit];
    }
    return text;
}

std::string TVolumeItem::getForkADSInfo()
{
    return {};
}

std::string TVolumeItem::getAttributesText()
{
    return {};
}

// Answers which share of a deleted or lost file's blocks now belongs to other files, in percent,
// and stores it for later calls. Folders, live files and volumes without an allocation give 0,
// which is stored as well, so deleted and lost flags should be set before the first call.
int32_t TVolumeItem::getOverwrittenPercent()
{
    // Negative means not measured yet. Relaxed order is enough, since no other data depends on
    // this number; two threads arriving together may both measure.
    const int8_t known = overwrittenPercent_.load(std::memory_order_relaxed);
    if (known >= 0) return known;
    int32_t percent = 0;
    // A live file's blocks are its own; only a deleted file's were given up,
    // and a lost one's where the allocation is not its own volume's.
    const bool givenUp = isDeleted() || (isLost() && volume && volume->allocationOfAnother);
    if (givenUp && !isContainer() && volume) {
        TBlockStretches stretches;
        // Both are needed, the volume's used blocks and the item's own list of blocks; without
        // either the answer stays 0.
        if (TAllocationSnapshot* allocation = volume->allocationSnapshot(); allocation && listDataBlocks(stretches)) {
            const TOverwrittenShare share = MeasureOverwritten(*allocation, stretches);
            percent = share.percent();
            if (percent > 0)
                LogFmt(TLogLevel::Info, "%s file %s: %d of its %d blocks now belong to other files",
                       isDeleted() ? "deleted" : "lost", name, share.overwritten, share.blocks);
        }
    }
    overwrittenPercent_.store(static_cast<int8_t>(percent), std::memory_order_relaxed);
    return percent;
}

// A negative cache means not calculated yet. A calcSize that itself answers negative is therefore
// asked again each time, and callers must expect a negative size.
int64_t TVolumeItem::getSize()
{
    if (sizeCache < 0) sizeCache = calcSize();
    return sizeCache;
}

uint8_t TVolumeItem::PreSave(const std::string&)
{
    return 1;
}

void TVolumeItem::PostSave(const std::string&) {}

void TVolumeItem::setContainer(bool on)
{
    setFlag(CONTAINER, on);
    // -1 makes the next folder count or folder lookup rebuild the index.
    folderCountCache = -1;
    // The parent's count of folder children changes with this item's kind.
    if (parent) parent->folderCountCache = -1;
}

// Changes this item only; children already below it keep the volume they have.
void TVolumeItem::setVolume(TVolume* newVolume)
{
    volume = newVolume;
    volumeRecordID = newVolume ? newVolume->recordID : 0;
}

// Notes where the folders stand in the full list: for file, folder, file, folder it holds 1 and 3,
// so folder number 1 is child 3. These are positions, not pointers, so whatever moves children
// must set modified or reset the count before the next lookup.
void TVolumeItem::refreshFolderIndex()
{
    folderIndex_.clear();
    for (uint32_t i = 0; i < children.Count(); ++i) {
        TVolumeItem* child = children.Get(i);
        if (child && child->isContainer()) folderIndex_.push_back(i);
    }
    folderCountCache = static_cast<int32_t>(folderIndex_.size());
    children.modified = false;
}

uint32_t TVolumeItem::getChildCount(bool all)
{
    if (all) return children.Count();
    if (folderCountCache < 0 || children.modified) refreshFolderIndex();
    return static_cast<uint32_t>(folderCountCache);
}

// With all, index is a position in the full list; without it, index counts folders only. An index
// past the end gives null in both cases.
TVolumeItem* TVolumeItem::getChild(uint32_t index, bool all)
{
    if (all) return index < children.Count() ? children.Get(index) : nullptr;
    if (folderCountCache < 0 || children.modified) refreshFolderIndex();
    return index < folderIndex_.size() ? children.Get(folderIndex_[index]) : nullptr;
}

// Refuses an item that is this one or stands above it, as that would close a loop in the parent
// chain. On false the child stays with the caller. A child listed under another parent has to be
// detached there first, since that list is not touched here.
bool TVolumeItem::addChild(TVolumeItem* child)
{
    if (!child) {
        Log(TLogLevel::Error, "addChild child=NULL!");
        return false;
    }
    if (isInParentChain(child)) {
        Log(TLogLevel::Error, "addChild isInParentChain!");
        return false;
    }
    // Listed first: a list that finds no memory to grow leaves the child
    // with no parent, so that whoever owned it still frees it.
    const auto index = static_cast<int32_t>(children.PushBack(child));
    child->setParent(this);
    child->indexInParent = index;
    // 0 is none of the sortable columns 1 to 4, so under one of these the next sortChildren sorts
    // again.
    lastSortColumn = 0;
    return true;
}

// Looks only at children already in the list and compares names byte for byte, unlike the sort, so
// "Docs" and "docs" are two entries.
TVolumeItem* TVolumeItem::getOrAddFolder(const std::string& folderName)
{
    for (uint32_t i = 0; i < children.Count(); ++i) {
        TVolumeItem* child = children.Get(i);
        if (child && child->name == folderName) return child;
    }
    auto* folder = new TDummyVolumeItem(folderName, volume, true);
    addChild(folder);
    return folder;
}

// In a list that owns its items this frees the child, so the pointer is dead after true;
// detachChild is the way to keep it.
bool TVolumeItem::removeChild(TVolumeItem* child)
{
    uint32_t index = 0;
    if (!child || !children.IndexOf(child, index)) return false;
    children.FreeAndShift(index);
    return true;
}

// After true the child belongs to the caller. Its link upwards is cleared too, so that it can be
// added elsewhere.
bool TVolumeItem::detachChild(TVolumeItem* child)
{
    uint32_t index = 0;
    if (!child || !children.IndexOf(child, index)) return false;
    children.TakeAndShift(index);
    child->parent = nullptr;
    child->indexInParent = -1;
    return true;
}

void TVolumeItem::clearChildren()
{
    children.Clear();
    lastSortColumn = 0;
}

// An item counts as part of its own chain, which is what keeps addChild from making it its own
// child.
bool TVolumeItem::isInParentChain(const TVolumeItem* item) const
{
    const TVolumeItem* current = this;
    for (int steps = 0; current && steps < kMaxParentSteps; ++steps) {
        if (current == item) return true;
        current = current->parent;
    }
    return false;
}

// For a file a.txt in Docs on a volume mounted at /mnt/disk this gives /mnt/disk/Docs/a.txt. The
// chain is collected upwards and then joined from the top down.
std::string TVolumeItem::getFullPath()
{
    // The chain from this item up to the nearest file-system root.
    std::vector<TVolumeItem*> chain;
    for (TVolumeItem* item = this; item && chain.size() < kMaxParentSteps; item = item->parent) {
        chain.push_back(item);
        if (item->hasFlag(IS_FS_ROOT)) break;
    }
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        TVolumeItem* item = *it;
        if (it != chain.rbegin()) EnsureTrailingDelimiter(path);
        // The volume's own root contributes the mount point and not its name. Another item flagged
        // as file-system root starts the path with its name.
        if (item->volume && item->volume->rootItem == item)
            path += item->volume->disk ? item->volume->disk->getMountPoint() : std::string();
        else
            path += item->name;
    }
    return path;
}

// Adds up weighted signs instead of nesting comparisons. With sort column 2, a larger file with
// the earlier name gives 10000 - 1000 = 9000, so size decides and the larger one sorts later. The
// folder weight of 100000 exceeds all other terms together, which reach at most 11110. A null item
// compares as equal.
int32_t compareItems(TVolumeItem* a, TVolumeItem* b, bool byDate, bool bySize, bool byID)
{
    if (!a || !b) return 0;
    // A weight of 0 leaves an optional key out. The steps of ten keep the ranks apart: date, ID
    // and size together reach 111 and cannot outweigh the name's 1000.
    int64_t dateWeight = byDate ? 1 : 0;
    int64_t idWeight = byID ? 10 : 0;
    int64_t sizeWeight = bySize ? 100 : 0;
    int64_t nameWeight = 1000;
    const int64_t folderWeight = 100000;
    switch (a->volume ? a->volume->sortColumn : 0) {
    case 1: nameWeight = 10000; break;
    case 2: sizeWeight = 10000; break;
    case 3: dateWeight = 10000; break;
    case 4: idWeight = 10000; break;
    default: break;
    }
    int64_t sum = 0;
    if (dateWeight) sum += dateWeight * CompareValues(a->getDateModified(), b->getDateModified());
    if (idWeight) sum += idWeight * CompareValues(a->getID(), b->getID());
    // Sizes count only between two files, so folders fall through to their names.
    if (sizeWeight && !a->isContainer() && !b->isContainer()) sum += sizeWeight * Sign(a->getSize() - b->getSize());
    sum += nameWeight * CompareNames(a->name, b->name);
    if (b->isContainer() && !a->isContainer()) sum += folderWeight;
    if (a->isContainer() && !b->isContainer()) sum -= folderWeight;
    return Sign(sum);
}

namespace {

// One child as the sort sees it: the fields compareItems weighs, read once
// per child instead of once per comparison (a million children take twenty
// million comparisons, each of which called the item's virtual getters and
// folded both names from their first letter).
struct TChildSortKey {
    // The first eight bytes of the name, folded as CompareNames folds them,
    // in big-endian order and padded with zeros: a difference here orders
    // two names as CompareNames does, equal prefixes leave it to the names.
    uint64_t namePrefix;
    // Size, date or ID, depending on the sort column. It is 0 when sorting by name and for folders
    // when sorting by size, which leaves the decision to the name.
    int64_t column;
    TVolumeItem* item;
    bool folder;
};

// "ab" gives 0x4142000000000000 and "abc" gives 0x4142430000000000, so the shorter name is the
// smaller number, as CompareNames has it.
uint64_t FoldedNamePrefix(const std::string& name)
{
    uint64_t prefix = 0;
    for (size_t i = 0; i < sizeof(prefix); ++i) {
        unsigned char c = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
        prefix = (prefix << 8) | c;
    }
    return prefix;
}

// compareItems without the optional keys: folders first, then the column's
// key (size only between two files), then the name. The weights there make
// the same lexicographic order, since no lower term outweighs a higher one.
int32_t CompareSortKeys(const TChildSortKey& a, const TChildSortKey& b)
{
    if (a.folder != b.folder) return a.folder ? -1 : 1;
    if (a.column != b.column) return a.column < b.column ? -1 : 1;
    if (a.namePrefix != b.namePrefix) return a.namePrefix < b.namePrefix ? -1 : 1;
    return CompareNames(a.item->name, b.item->name);
}

}  // namespace

// Builds one key for each child, sorts the keys and refills the list from them. It does nothing
// without a volume, or when the list was last sorted by the same column and order.
void TVolumeItem::sortChildren()
{
    if (!volume) return;
    if (lastSortColumn == volume->sortColumn && lastSortOrder == volume->sortOrder) return;
    lastSortColumn = volume->sortColumn;
    lastSortOrder = volume->sortOrder;
    // 0 is ascending and 1 descending. Any other order leaves the children as they stand, and this
    // too is remembered as done.
    if (volume->sortOrder != 0 && volume->sortOrder != 1) return;
    const bool logIt = children.Count() > 10000;
    if (logIt) LogFmt(TLogLevel::Info, "sortChildren (%d)", children.Count());
    const int32_t column = volume->sortColumn;
    std::vector<TChildSortKey> keys;
    keys.reserve(children.Count());
    // Empty slots have no key; they are counted and put back at the end, so the list keeps its
    // length.
    uint32_t emptySlots = 0;
    for (TVolumeItem* child : children) {
        if (!child) {
            ++emptySlots;
            continue;
        }
        int64_t value = 0;
        if (column == 2 && !child->isContainer()) value = child->getSize();
        if (column == 3) value = child->getDateModified();
        if (column == 4) value = child->getID();
        keys.push_back({FoldedNamePrefix(child->name), value, child, child->isContainer()});
    }
    // Stable, so that equal items keep their order; descending reverses the
    // whole order, folders included, as compareItems > 0 does.
    if (volume->sortOrder == 0)
        std::stable_sort(keys.begin(), keys.end(),
                         [](const TChildSortKey& a, const TChildSortKey& b) { return CompareSortKeys(a, b) < 0; });
    else
        std::stable_sort(keys.begin(), keys.end(),
                         [](const TChildSortKey& a, const TChildSortKey& b) { return CompareSortKeys(a, b) > 0; });
    // The objects are taken out without being freed and put back in order.
    while (!children.IsEmpty()) children.PopBack();
    for (const TChildSortKey& key : keys) children.PushBack(key.item);
    for (; emptySlots > 0; --emptySlots) children.PushBack(nullptr);
    // The children moved: the positions of the folders among them are read anew.
    children.modified = true;
    if (logIt) Log(TLogLevel::Info, "sortChildren done");
}

// Hands children to the callback, an item before its own children. The callback sets stop to end
// the whole walk and keep to hold an item in memory; anyKept passes that up, so the folders above
// a kept item stay too. False means that the walk was stopped or hit the depth limit; a folder
// left out by skipMarked counts as done.
bool TVolumeItem::forEachChild(const TForEachChildCallback& callback, bool skipMarked, bool recursive,
                               int32_t depth, bool& anyKept)
{
    anyKept = false;
    if (!isContainer() || (skipMarked && hasFlag(SKIPFOREACH))) return true;
    if (depth >= forEachMaxDepth) {
        LogFmt(TLogLevel::Warning, "forEachChild: depth limit %d reached at %s; walk stopped", depth, name);
        return false;
    }
    bool filledHere = false;
    // Only a list filled by this call is thinned out again; children that were there before stay,
    // whatever keep says.
    if (children.Count() == 0) {
        addChildren(nullptr);
        filledHere = true;
    }
    bool stopped = false;
    // Freeing a child moves the next one into its place, so i advances only past children that
    // stay.
    uint32_t i = 0;
    // The loop goes on after a stop, without further callbacks, because children filled here must
    // still be freed.
    while (i < children.Count()) {
        TVolumeItem* child = children.Get(i);
        bool keep = false;
        if (child && !stopped && !(skipMarked && child->hasFlag(SKIPFOREACH))) {
            bool stop = false;
            callback(child, stop, keep);
            if (stop) {
                stopped = true;
            } else if (recursive) {
                bool childKept = false;
                if (!child->forEachChild(callback, skipMarked, recursive, depth + 1, childKept)) stopped = true;
                // A kept grandchild keeps its folder, since freeing the folder would free what it
                // owns.
                keep = keep || childKept;
            }
        }
        anyKept = anyKept || keep;
        // Children filled for this walk alone go again, so a walk over a
        // large tree does not keep every entry in memory.
        if (filledHere && !keep)
            children.FreeAndShift(i);
        else
            ++i;
    }
    return !stopped;
}

// Without a volume or scan parameters there is nobody to ask, and the answer is false.
bool TVolumeItem::cancelRequested()
{
    return volume && volume->scanParams && volume->scanParams->checkCancel(this);
}

// Cleans a folder before judging it, so with recursive set a chain without files goes whole: for
// a/b/c, c goes first, then b, then a. Only folders below this item are removed, never the item
// itself. A cancel ends the walk and leaves removed what is already gone.
void TVolumeItem::removeEmptyFolders(bool recursive, int32_t depth, bool fillChildren)
{
    if (!isContainer()) return;
    if (depth > removeEmptyMaxDepth) {
        LogFmt(TLogLevel::Warning, "removeEmptyFolders: depth limit %d reached at %s", depth, name);
        return;
    }
    // The option can forbid the cleaning only where there are scan parameters; without them it
    // goes ahead.
    if (volume && volume->scanParams && !(volume->scanParams->options & opt::autoRemoveEmptyFolders)) return;
    uint32_t i = 0;
    while (i < children.Count()) {
        TVolumeItem* child = children.Get(i);
        if (!child) {
            ++i;
            continue;
        }
        if (cancelRequested()) return;
        if (child->isContainer() && child != this) {
            // A folder that was not read yet has no children either and would be taken for empty.
            // Callers that pass fillChildren as false must have filled the tree before.
            if (fillChildren && child->getChildCount(true) == 0) child->addChildren(nullptr);
            if (recursive) child->removeEmptyFolders(true, depth + 1, fillChildren);
            if (child->getChildCount(true) == 0) {
                children.FreeAndShift(i);
                continue;
            }
        }
        ++i;
    }
}

void TVolumeItem::makeChildNamesUnique(bool recursive, bool fillChildren)
{
    makeChildNamesUnique(recursive, fillChildren, 0);
}

void TVolumeItem::makeChildNamesUnique(bool recursive, bool fillChildren, int32_t depth)
{
    if (depth > walkMaxDepth) {
        LogFmt(TLogLevel::Warning, "makeChildNamesUnique: depth limit %d reached at %s", depth, name);
        return;
    }
    if (fillChildren && getChildCount(true) == 0) addChildren(nullptr);
    if (volume) {
        // The column stays on name afterwards, so later sorts of other folders in this volume go
        // by name as well.
        volume->sortColumn = 1;
        sortChildren();
    }
    if (children.Count() > 1) {
        int32_t n = 1;
        for (uint32_t j = 0; j + 1 < children.Count(); ++j) {
            if (cancelRequested()) return;
            TVolumeItem* a = children.Get(j);
            TVolumeItem* b = children.Get(j + 1);
            // Equal means the same after folding a..z to A..Z, and the same kind: a file and a
            // folder of one name both keep it. The numbering starts again at 1 with the next run.
            if (!a || !b || compareItems(a, b, false, false, false) != 0) {
                n = 1;
                continue;
            }
            // The last of a run of equal names keeps its own.
            const std::string suffix = Format("_%04d", n);
            // The number goes before the last dot, so the extension survives; ".profile" becomes
            // "_0001.profile".
            const size_t dot = a->name.rfind('.');
            if (dot == std::string::npos)
                a->name += suffix;
            else
                a->name.insert(dot, suffix);
            ++n;
        }
    }
    if (!recursive) return;
    for (uint32_t i = 0; i < children.Count(); ++i) {
        TVolumeItem* child = children.Get(i);
        if (child && child->isContainer()) child->makeChildNamesUnique(true, fillChildren, depth + 1);
    }
}

void TVolumeItem::calcOverAllSize(TCalcOverAllSizeParams& params)
{
    calcOverAllSize(params, 0);
}

// A file adds itself. A folder adds its children but does not count itself; the folder holding it
// does that before descending. The totals go on from whatever params already contains.
void TVolumeItem::calcOverAllSize(TCalcOverAllSizeParams& params, int32_t depth)
{
    if (depth > walkMaxDepth) {
        LogFmt(TLogLevel::Warning, "calcOverAllSize: depth limit %d reached at %s", depth, name);
        return;
    }
    params.currentItem = this;
    params.currentItemName = name;
    // A size the file system could not tell (negative) adds nothing.
    auto sizeOf = [](TVolumeItem* item) { return static_cast<uint64_t>(std::max<int64_t>(item->getSize(), 0)); };
    if (!isContainer()) {
        params.fireItemStatus(this);
        params.overallSize += sizeOf(this);
        ++params.overAllCount;
        params.fireProgress(this);
        params.fireItemDone(this);
        return;
    }
    // Unlike in forEachChild, children filled here stay in memory after the count.
    if (getChildCount(true) == 0) addChildren(nullptr);
    for (uint32_t i = 0; i < children.Count(); ++i) {
        TVolumeItem* child = children.Get(i);
        if (!child) continue;
        params.fireItemStatus(this);
        if (params.recursive && child->isContainer()) {
            ++params.overAllFolderCount;
            child->calcOverAllSize(params, depth + 1);
        } else {
            params.overallSize += sizeOf(child);
            ++params.overAllCount;
        }
        if (params.OnCheckCancel) {
            params.cancelOperation = params.OnCheckCancel(this, params);
            if (params.cancelOperation) break;
        }
        params.fireProgress(this);
        params.fireItemDone(this);
    }
}

// Wipes an item that the system can reach by a path: it builds an OS item for that path and leaves
// the work to that item's wipe. Whatever ends before that point, a refusal or a file that is not
// found, leaves the result at 20.
int32_t TVolumeItem::wipe(TWipeParams& params)
{
    params.lastResult = 20;
    if (params.cancelOperation) return params.lastResult;
    const std::string fullPath = getFullPath();
    LogFmt(TLogLevel::Info, "wiping item with OS methods: %s (class=%s; isContainer=%d; fStatus=%d)", fullPath,
           className(), isContainer() ? 1 : 0, static_cast<uint32_t>(flags));

    // The operating system reaches the item only on a volume that it has
    // mounted, and only when every name on the way stays one component of
    // the host path: otherwise the path would name some other file.
    auto reachableThroughOS = [this]() {
        if (!volume || !volume->disk || !volume->rootItem) return false;
        const std::string mountPoint = volume->disk->getMountPoint();
        if (mountPoint.empty() || mountPoint.front() != kPathDelimiter) return false;
        const TVolumeItem* item = this;
        for (int steps = 0; item && steps < kMaxParentSteps; ++steps, item = item->parent) {
            // Asked before the name check, because the root's part of the path is the mount point
            // and not its name. A chain that ends without meeting this root is refused.
            if (item == volume->rootItem) return true;
            if (!IsSafePathComponent(item->name) || item->hasFlag(IS_FS_ROOT)) return false;
        }
        return false;
    };

    if (volume && volume->hasFlag(TVolume::flag_fsreconstructed)) {
        Log(TLogLevel::Error, "Cannot wipe files from reconstructed volumes with OS methods.");
    } else if (flags & (DELETED | LOST)) {
        // The path of a deleted item may by now lead to a live file of the same name, which must
        // not be touched.
        Log(TLogLevel::Error, "Cannot wipe deleted or lost item with OS methods.");
    } else if (volume && this == volume->rootItem) {
        // The root stands for the whole mounted volume, not for one file:
        // its path would name the mount point's neighbour of the root's name.
        LogFmt(TLogLevel::Error, "Cannot wipe %s with OS methods: it is the root of the volume.", fullPath);
    } else if (!reachableThroughOS()) {
        LogFmt(TLogLevel::Error, "Cannot wipe %s with OS methods: not on a volume mounted by the system.", fullPath);
    } else {
        const int64_t size = isContainer() ? 0 : FileSizeUNC(fullPath);
        const uint32_t lastWrite = FileAgeUNC(fullPath);
        // A time of 0 counts as nothing found at that path, so no OS item is made.
        if (lastWrite != 0) {
            // Cut just after the last delimiter: /mnt/disk/a.txt gives /mnt/disk/.
            const std::string folder = fullPath.substr(0, fullPath.rfind(kPathDelimiter) + 1);
            std::unique_ptr<TVolumeItem> osItem =
                createOSVolumeItemInstance(name, folder, volume, isContainer(), size, lastWrite);
            if (osItem) {
                params.lastResult = osItem->wipe(params);
                // The OS item ends with this block, so its mark is carried over to the item that
                // stays in the tree.
                if (osItem->hasFlag(WIPED)) setFlag(WIPED, true);
            }
        }
    }
    // The nested wipe may have left this pointing at the OS item, which is gone by now.
    params.currentItem = this;
    return params.lastResult;
}

// The frame around a file system's own wipe of a deleted or lost item: report the start, wipe the
// children, then let wipeOwn handle the item, and report the end. A folder's own turn comes only
// when no child is left; if one of three fails, two leave the tree, wipeOwn does not run and the
// code stays 20. A cancel that was already set answers 21 and reports nothing.
int32_t TVolumeItem::wipeDeletedItem(TWipeParams& params, const char* fileSystemName,
                                     const std::function<int32_t(TWipeParams&)>& wipeOwn)
{
    if (params.cancelOperation) return 21;
    int32_t code = 20;
    params.currentItem = this;
    params.currentItemName = getFullPath();
    params.fireItemStatus(this);
    // Shared by the normal end and the catch block, so the result and the closing events reach
    // params even when a wipe throws.
    auto finish = [&]() {
        params.lastResult = code;
        params.currentItem = this;
        // Once set, a cancel stays set; a later check that answers no cannot undo it.
        params.cancelOperation = params.cancelOperation || params.checkCancel(this);
        params.fireProgress(this);
        params.fireItemDone(this);
    };
    try {
        if (isContainer()) {
            LogFmt(TLogLevel::Info, "Wipe: wiping deleted or lost %s folder: %s", fileSystemName,
                   params.currentItemName);
            if (getChildCount(true) == 0) addChildren(nullptr);
            for (uint32_t i = 0; i < children.Count(); ++i) {
                TVolumeItem* child = children.Get(i);
                if (!child) continue;
                if (child->wipe(params) == 0) {
                    // Moved off the child before its slot is cleared, so that params does not go
                    // on naming an item that has left the list.
                    params.currentItem = this;
                    // Only cleared here, so that i stays valid while the loop runs; Pack closes
                    // the gaps afterwards. Children whose wipe did not answer 0 remain.
                    children.Set(i, nullptr);
                }
                params.cancelOperation = params.cancelOperation || params.checkCancel(this);
                if (params.cancelOperation) break;
            }
            children.Pack();
            // Packing moves children, and the folder index holds positions.
            children.modified = true;
            if (!params.cancelOperation && children.Count() == 0) code = wipeOwn(params);
        } else {
            code = wipeOwn(params);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return code;
}

// ---- TDummyVolumeItem ---------------------------------------------------------

TDummyVolumeItem::TDummyVolumeItem(const std::string& name, TVolume* volume, bool isContainer)
    : TVolumeItem(name, volume, isContainer)
{
    kindCode = kind::Dummy;
}

// ---- TVolumeItemList ----------------------------------------------------------

TVolumeItem* TVolumeItemList::getFSRootItem()
{
    // The first item speaks for the whole list; an empty list or an empty first slot gives null.
    if (IsEmpty()) return nullptr;
    TVolumeItem* item = Get(0);
    for (int steps = 0; item && steps < kMaxParentSteps; ++steps) {
        // The top of a chain counts as root even without the flag, so an item that hangs in no
        // tree answers itself.
        if (item->hasFlag(TVolumeItem::IS_FS_ROOT) || !item->parent) return item;
        item = item->parent;
    }
    return item;
}

void TVolumeItemList::calcOverAllSize(TCalcOverAllSizeParams& params)
{
    for (TVolumeItem* item : *this) {
        if (params.cancelOperation) break;
        if (!item) continue;
        // An exception ends only the item that raised it. What it had added so far stays in the
        // totals, and the next item follows.
        try {
            if (params.recursive) {
                item->calcOverAllSize(params);
            } else {
                params.overallSize += static_cast<uint64_t>(std::max<int64_t>(item->getSize(), 0));
                if (item->isContainer())
                    ++params.overAllFolderCount;
                else
                    ++params.overAllCount;
            }
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "calcOverAllSize: %s caught for %s: %s", ExceptionClassName(e), item->name,
                   std::string(e.what()));
        }
    }
}

void TVolumeItemList::dropItemsBelowOtherItems()
{
    // Taken before anything is removed, so each item is judged against the full selection: of a,
    // a/b and a/b/c only a stays, although a/b goes as well.
    const std::unordered_set<const TVolumeItem*> listed(begin(), end());
    // Runs backwards, so that a removal does not shift the entries still to be visited.
    for (uint32_t i = Count(); i-- > 0;) {
        const TVolumeItem* item = Get(i);
        bool below = false;
        int32_t steps = 0;
        for (const TVolumeItem* above = item ? item->parent : nullptr;
             above && !below && steps < TVolumeItem::walkMaxDepth; above = above->parent, ++steps)
            below = listed.count(above) > 0;
        if (below) DeleteAt(i);
    }
}

void TVolumeItemList::wipeItems(TWipeParams& params)
{
    // Has to come first: wiping a folder can take the items below it out of the tree, and the loop
    // would then meet pointers to items that are gone.
    dropItemsBelowOtherItems();
    for (TVolumeItem* item : *this) {
        if (params.cancelOperation) break;
        if (!item) continue;
        // A failure is logged and the next item still gets its turn; only a cancel ends the loop
        // early.
        try {
            item->wipe(params);
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "wipeItems: %s caught for %s: %s", ExceptionClassName(e), item->name,
                   std::string(e.what()));
        }
    }
}

}  // namespace vestrel
