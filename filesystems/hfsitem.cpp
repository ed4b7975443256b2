// SPDX-License-Identifier: GPL-3.0-or-later
// The items of HFS Plus catalog records: folders listed from the catalog by
// their parent ID, files read through their data fork (a hard link through
// that of the inode file it names, a compressed file through its decmpfs
// data), the resource fork saved beside the file.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/byteorder.h"
#include "core/files.h"
#include "core/filetimes.h"
#include "core/format.h"
#include "filesystems/hfsvolume.h"

namespace vestrel {

namespace {

// Turns catalog records into tree items and serves the bytes behind them. FromCatalogRecord fills
// an item in a fixed order: dates and flags, forks, then resolveData, which may replace both with
// those of a hard link's inode file and attach decmpfs data. Later reads and attribute lookups go
// by forkFileID, which for a resolved link differs from CNID. readfileAt prefers compressed data
// over the data fork, and that data comes back through readResourceForkAt for its blocks.
// addChildren walks the catalog under its own CNID and builds a child from each folder or file
// record that passes its checks.
constexpr uint32_t kResourceChunk = 2048;
// Fields of a file record that Mac OS uses for hard links and compression:
// the BSD owner flags, the BSD special word (the inode number a hard link
// names) and the Finder type and creator.
constexpr uint32_t kOwnerFlagsOffset = 41;
constexpr uint32_t kSpecialOffset = 44;
constexpr uint32_t kFileTypeOffset = 48;
constexpr uint8_t kOwnerFlagCompressed = 0x20;
constexpr uint32_t kHardLinkType = 0x686C6E6B;     // "hlnk"
constexpr uint32_t kHardLinkCreator = 0x6866732B;  // "hfs+"
const char* const kDecmpfsAttribute = "com.apple.decmpfs";

// Writes all of data; false on a write error.
bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    // A write may take part of the bytes: if 1500 of 2048 are written, the next round starts 1500
    // bytes further with 548 left.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        // An interrupted call has written nothing, so the same range is tried again.
        if (written < 0 && errno == EINTR) continue;
        // Zero counts as a failure too; going on without progress could loop forever.
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

THFSVolumeItem::THFSVolumeItem(const std::string& name, TVolume* volume, bool isContainer, uint64_t cnid)
    : TVolumeItem(name, volume, isContainer), CNID(cnid)
{
    kindCode = kind::HFS;
}

// The root comes from no catalog record: it gets the fixed root folder ID, and no forks, dates or
// flags are read for it here.
THFSVolumeItem::THFSVolumeItem(const std::string& name, TVolume* volume)
    : THFSVolumeItem(name, volume, true, HFSRootFolderID)
{
}

// Reads up to byte 28 of the record, at offsets that folder and file records share; the caller
// must have checked the size. Dates stay in HFS time and are converted by the getters.
void THFSVolumeItem::takeDatesAndFlags(const uint8_t* data)
{
    catalogFlags = BE16(data + 2);
    createDate = BE32(data + 12);
    contentModDate = BE32(data + 16);
    attributeModDate = BE32(data + 20);
    accessDate = BE32(data + 24);
}

std::unique_ptr<THFSVolumeItem> THFSVolumeItem::FromCatalogRecord(const std::string& name, THFSVolume* volume,
                                                                  const uint8_t* data, uint32_t dataSize)
{
    // Two bytes are enough for the record type; the full size is tested for each type before
    // another field is read.
    if (!data || dataSize < 2) return nullptr;
    const uint16_t type = BE16(data);
    // A folder or file record that is too short falls through to nullptr, as does a record of
    // another type.
    if (type == HFSFolderRecord && dataSize >= HFSFolderRecordSize) {
        auto item = std::make_unique<THFSVolumeItem>(name, volume, true, BE32(data + 8));
        item->takeDatesAndFlags(data);
        return item;
    }
    if (type == HFSFileRecord && dataSize >= HFSFileRecordSize) {
        auto item = std::make_unique<THFSVolumeItem>(name, volume, false, BE32(data + 8));
        item->takeDatesAndFlags(data);
        item->takeForks(volume, data);
        // Must come after takeForks: the attribute lookup needs forkFileID, and a hard link
        // overwrites the forks taken from the link file.
        item->resolveData(volume, data);
        return item;
    }
    return nullptr;
}

// Needs a full file record. The data fork's description takes the 80 bytes from 88 to 167, the
// resource fork's starts at 168.
void THFSVolumeItem::takeForks(THFSVolume* hfs, const uint8_t* record)
{
    forkFileID = BE32(record + 8);
    dataFork = std::make_unique<THFSForkData>(hfs, record + 88);
    // Most files have no resource fork: an empty one (no bytes, no blocks)
    // reads as none, and a volume of millions of files would hold it for
    // each of them.
    const uint8_t* resource = record + 168;
    // The reset in the other branch counts when a hard link calls this a second time: a fork of
    // the link file must not stay when the inode file has none.
    if (BE64(resource) != 0 || BE32(resource + 12) != 0)
        resourceFork = std::make_unique<THFSForkData>(hfs, resource);
    else
        resourceFork.reset();
}

// Finds out where the file's data really is. If it cannot be found, the item is kept and still
// listed, with dataUnreadable set.
void THFSVolumeItem::resolveData(THFSVolume* hfs, const uint8_t* record)
{
    // Points at the record whose flags decide about compression. For a hard link it moves to
    // target, which therefore has to live until the end of the method.
    const uint8_t* file = record;
    std::vector<uint8_t> target;
    if (BE32(record + kFileTypeOffset) == kHardLinkType && BE32(record + kFileTypeOffset + 4) == kHardLinkCreator) {
        // The link file holds no data: the inode file it names in the
        // private folder does, with the dates and flags of the file.
        const uint32_t inodeNumber = BE32(record + kSpecialOffset);
        // The answer is a copy, empty when the inode is unknown. No volume leaves target empty as
        // well, so the size test below covers both cases.
        if (hfs) target = hfs->findLinkTarget(inodeNumber);
        if (target.size() < HFSFileRecordSize) {
            LogFmt(TLogLevel::Warning, "hard link %s names inode %d, which is not found: its data is missing", name,
                   inodeNumber);
            dataUnreadable = true;
            return;
        }
        file = target.data();
        // CNID stays that of the link; takeForks then sets forkFileID to the inode file's, under
        // which overflow extents and attributes are recorded.
        takeDatesAndFlags(file);
        takeForks(hfs, file);
        LogFmt(TLogLevel::Debug, "hard link %s reads the data of inode file %d", name, forkFileID);
    }
    if (!(file[kOwnerFlagsOffset] & kOwnerFlagCompressed)) return;
    std::vector<uint8_t> attribute;
    // Parse returns null for a short header or a wrong magic, which then counts like a missing
    // attribute.
    if (hfs && hfs->readInlineAttribute(forkFileID, kDecmpfsAttribute, attribute))
        compressed = THFSCompressedData::Parse(attribute);
    if (!compressed) {
        LogFmt(TLogLevel::Warning, "compressed file %s (CNID %d) has no readable %s attribute", name, forkFileID,
               kDecmpfsAttribute);
        dataUnreadable = true;
        return;
    }
    // An unknown method keeps its compressed object, so calcSize can still give the uncompressed
    // size from the header while readfileAt refuses to read.
    dataUnreadable = !compressed->readable();
    LogFmt(TLogLevel::Debug, "%s is compressed with method %d, %d bytes", name, compressed->method, compressed->size);
}

// Each fork has its own volume pointer, apart from the item's. Null is allowed: fork reads then
// return 0.
void THFSVolumeItem::setForksVolume(THFSVolume* hfs)
{
    if (dataFork) dataFork->volume = hfs;
    if (resourceFork) resourceFork->volume = hfs;
}

// Gives the date of the last change to the attributes; the date of the last change to the content
// is in getDateLastWrite.
uint32_t THFSVolumeItem::getDateModified()
{
    return HFSTimeToUnixTime(attributeModDate);
}

uint32_t THFSVolumeItem::getDateCreated()
{
    return HFSTimeToUnixTime(createDate);
}

uint32_t THFSVolumeItem::getDateLastWrite()
{
    return HFSTimeToUnixTime(contentModDate);
}

uint32_t THFSVolumeItem::getDateLastAccess()
{
    return HFSTimeToUnixTime(accessDate);
}

std::string THFSVolumeItem::getAttributesText()
{
    static const std::pair<uint16_t, const char*> texts[] = {
        {FlagLocked, "file is locked and cannot be written to"},
        {FlagThreadExists, "a file thread record exists"},
        {FlagHasAttributes, "object has extended attributes"},
        {FlagHasSecurity, "object has security data (ACLs)"}};
    std::string text;
    // Texts follow the order of the table: FlagLocked and FlagHasAttributes together give "file is
    // locked and cannot be written to, object has extended attributes".
    for (const auto& [bit, words] : texts) {
        if (!(catalogFlags & bit)) continue;
        if (!text.empty()) text += ", ";
        text += words;
    }
    return text;
}

std::string THFSVolumeItem::getForkADSInfo()
{
    std::string text;
    if (dataFork && dataFork->logicalSize != 0) text = Format("Data fork (%d bytes)", dataFork->logicalSize);
    // The size comes from getResourceForkSize and not from the fork, so a compressed file lists no
    // resource fork.
    if (const int64_t resourceSize = getResourceForkSize(); resourceSize != 0) {
        if (!text.empty()) text += ", ";
        text += Format("Resource fork (%d bytes)", resourceSize);
    }
    return text;
}

int64_t THFSVolumeItem::calcSize()
{
    if (isContainer()) return 0;
    // The data fork's length says nothing about the size of a compressed file, so the header's
    // comes first. Sizes above INT64_MAX are cut to it, as the cast would make them negative.
    if (compressed) return static_cast<int64_t>(std::min<uint64_t>(compressed->size, INT64_MAX));
    if (!dataFork) return 0;
    return static_cast<int64_t>(std::min<uint64_t>(dataFork->logicalSize, INT64_MAX));
}

int64_t THFSVolumeItem::getResourceForkSize()
{
    // The resource fork of a compressed file holds its compressed data,
    // which Mac OS shows as no fork.
    if (isContainer() || !resourceFork || compressed) return 0;
    return static_cast<int64_t>(std::min<uint64_t>(resourceFork->logicalSize, INT64_MAX));
}

// A plain fork gives count or 0, never a part, and count is not cut here at the logical size.
// Compressed data is cut at its end and may return fewer bytes.
int32_t THFSVolumeItem::readfileAt(void* buffer, int32_t count, int64_t offset)
{
    if (compressed) {
        if (!compressed->readable()) {
            LogFmt(TLogLevel::Error, "%s is compressed with method %d, which is not read: its data cannot be saved",
                   name, compressed->method);
            return 0;
        }
        const int32_t read = compressed->read(*this, static_cast<uint8_t*>(buffer), count, offset);
        // Zero at or past the end is a normal end of file; zero for a start inside the file means
        // damaged or unreadable data.
        if (read == 0 && count > 0 && offset >= 0 && static_cast<uint64_t>(offset) < compressed->size) {
            LogFmt(TLogLevel::Error, "compressed data of %s cannot be read at %d", name, offset);
            dataUnreadable = true;
        }
        return read;
    }
    if (!dataFork) {
        Log(TLogLevel::Warning, "hfs read error: no dataFork!");
        return 0;
    }
    if (!dataFork->volume) {
        Log(TLogLevel::Warning, "hfs read error: no dataFork.vol!");
        return 0;
    }
    if (!buffer || count <= 0 || offset < 0) return 0;
    if (dataFork->volume->readFileAt(*dataFork, HFSDataFork, buffer, static_cast<uint64_t>(count),
                                     static_cast<uint64_t>(offset), forkFileID))
        return count;
    LogFmt(TLogLevel::Error,
           "readfileAt error, FileID=%x, ofs=%d, count=%d, DataFork.TotalBlocks=%d, DataFork.LogicalSize=%d", CNID,
           offset, count, dataFork->totalBlocks, dataFork->logicalSize);
    return 0;
}

// Does not test compressed, unlike getResourceForkSize: the compressed data reads its block table
// and blocks through this method.
int32_t THFSVolumeItem::readResourceForkAt(void* buffer, int32_t count, int64_t offset)
{
    if (!resourceFork || !resourceFork->volume || !buffer || count <= 0 || offset < 0) return 0;
    return resourceFork->volume->readFileAt(*resourceFork, HFSResourceFork, buffer, static_cast<uint64_t>(count),
                                            static_cast<uint64_t>(offset), forkFileID)
               ? count
               : 0;
}

bool THFSVolumeItem::addChildren(TBaseObject*)
{
    return addChildren(0);
}

// depth counts the levels opened below the children: 0 lists this folder, 1 also lists the folders
// in it. False means the folder could not be opened, true also covers an empty one.
bool THFSVolumeItem::addChildren(int32_t depth)
{
    if (!isContainer()) return false;
    // Keeps a second call from adding the same children twice.
    if (getChildCount(true) > 0) return true;
    LogFmt(TLogLevel::Debug, "================== addChildren: %s (fileID=%d) =========================", name, CNID);
    auto* hfs = dynamic_cast<THFSVolume*>(volume);
    if (!hfs || !hfs->catalogFile || hasFlag(NOADDCHILDREN)) return false;

    // The CNIDs of this folder and the folders above it: a record that names
    // one of them as a child would make the folder hold itself.
    std::unordered_set<uint64_t> ancestors;
    int32_t folderDepth = 0;
    // The folder itself counts: with two items above it folderDepth ends at 3. The bound also ends
    // the walk on a very long parent chain.
    for (TVolumeItem* item = this; item && folderDepth <= MaxFolderDepth; item = item->parent, ++folderDepth)
        if (auto* hfsItem = dynamic_cast<THFSVolumeItem*>(item)) ancestors.insert(hfsItem->CNID);
    if (folderDepth > MaxFolderDepth) {
        LogFmt(TLogLevel::Warning, "folder %s lies deeper than %d folders; it is not opened", name, MaxFolderDepth);
        return false;
    }

    THFSBTreeNode node(hfs->catalogFile.get(), hfs->catalogFile->header.rootNode);
    TCatalogFileComparator comparator;
    comparator.setParentID(CNID);
    const TKeyedRecord* record = nullptr;
    // record is handed back to each call, so the loop steps through the records whose parent is
    // this CNID.
    while (findLeafRecord(node, comparator, record)) {
        const std::string childName = CatalogKeyName(*record);
        // Thread records have an empty name in their key, so the folder's own one, filed under its
        // CNID, drops out here.
        if (childName.empty()) continue;
        const uint16_t type = RecordType(*record);
        switch (type) {
        case HFSFolderRecord: Log(TLogLevel::Debug, "folder"); break;
        case HFSFileRecord: Log(TLogLevel::Debug, "file"); break;
        case HFSFolderThreadRecord: Log(TLogLevel::Debug, "folder thread"); continue;
        case HFSFileThreadRecord: Log(TLogLevel::Debug, "file thread"); continue;
        default: LogFmt(TLogLevel::Debug, "unknown (%d)", type); continue;
        }
        std::unique_ptr<THFSVolumeItem> child = FromCatalogRecord(childName, hfs, record->data, record->dataSize);
        if (!child) {
            LogFmt(TLogLevel::Warning, "catalog record of %s does not fit its node; skipped", childName);
            continue;
        }
        if (child->dataFork) child->dataFork->dump();
        if (child->isContainer() && ancestors.count(child->CNID)) {
            LogFmt(TLogLevel::Warning, "folder %s (CNID %d) lies inside itself; it is not opened", childName,
                   child->CNID);
            // The folder stays visible but will not open. If folder 20 lies in folder 18 and lists
            // 18 as a child, 18 is among the ancestors and gets the flag.
            child->setFlag(NOADDCHILDREN, true);
        }
        LogFmt(TLogLevel::Debug, "adding child...%s , id=%d ", child->name, child->CNID);
        THFSVolumeItem* added = child.get();
        // Ownership passes to the tree when addChild accepts the item; if it refuses, child still
        // owns the item and deletes it.
        if (!addChild(added)) continue;
        child.release();
        if (depth > 0) added->addChildren(depth - 1);
    }
    Log(TLogLevel::Debug, "================== THFSVolumeItem.addChildren done =========================");
    return true;
}

void THFSVolumeItem::PostSave(const std::string& savedPath)
{
    const int64_t size = getResourceForkSize();
    if (size == 0) return;
    LogFmt(TLogLevel::Debug, "resource fork size: %lld", size);
    // Beside the saved file: a file cannot hold a folder "rsrc". An existing
    // file or link of that name is left alone.
    const std::string target = savedPath + ".rsrc";
    const int fd = FileCreateNewUNC(target);
    if (fd < 0) {
        LogFmt(TLogLevel::Error, "error writing resource file %s", savedPath);
        return;
    }
    std::vector<uint8_t> chunk(kResourceChunk);
    int64_t done = 0;
    bool failed = false;
    while (done < size) {
        // A fork of 5000 bytes goes in pieces of 2048, 2048 and 904. The last is cut because a
        // resource fork read gives all of its range or nothing.
        const auto want = static_cast<int32_t>(std::min<int64_t>(kResourceChunk, size - done));
        const int32_t got = readResourceForkAt(chunk.data(), want, done);
        if (got <= 0 || !WriteAll(fd, chunk.data(), static_cast<size_t>(got))) {
            failed = true;
            break;
        }
        done += got;
    }
    // Closing can report a write error that came late, so its result counts as well.
    if (::close(fd) != 0) failed = true;
    if (failed) LogFmt(TLogLevel::Error, "error writing resource file %s", savedPath);
}

}  // namespace vestrel
