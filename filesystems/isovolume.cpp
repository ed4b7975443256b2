// SPDX-License-Identifier: GPL-3.0-or-later
#include "filesystems/isovolume.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "core/byteorder.h"
#include "core/filetimes.h"
#include "core/format.h"
#include "core/ranges.h"
#include "core/texts.h"
#include "disks/disks.h"
#include "engine/params.h"
#include "engine/recovery.h"

namespace vestrel {

namespace {

// Mounts ISO 9660 volumes, with or without Joliet names, and recovers them from a scan. A mount
// walks the descriptor set and keeps the root extent of the last primary or supplementary
// descriptor it met; folder items then list themselves through the analyser's parseDir, which
// works on plain disk offsets and so serves mounted volumes and scans alike. A scan for lost
// volumes trial-mounts a block that looks like a descriptor and adds a partition for it. A scan
// for lost files collects the items of directory sectors while their computed volume origin stays
// the same, and merge() hangs them into that volume's tree when the origin changes or the scan
// ends. Items belong to a unique_ptr until a parent's addChild accepts them.
constexpr uint8_t kPrimaryDescriptor = 1;
constexpr uint8_t kSupplementaryDescriptor = 2;
constexpr uint8_t kSetTerminator = 255;
constexpr size_t kRootRecordOffset = 156;
constexpr size_t kRootRecordSize = 34;

bool HasStandardId(const uint8_t* descriptor) noexcept
{
    return std::memcmp(descriptor + 1, "CD001", 5) == 0;
}

// The extent and data length of a directory record, each stored in both byte
// orders; a record whose halves differ is damaged.
bool HalvesAgree(const uint8_t* record) noexcept
{
    // Extent 20 is stored as 14 00 00 00 and then 00 00 00 14, so both reads must give 20. Random
    // data seldom passes this, which also makes it a good test when looking for directories in a
    // scan.
    return LE32(record + 2) == BE32(record + 6) && LE32(record + 10) == BE32(record + 14);
}

// The "." record names the directory with the byte 0, the ".." record with
// the byte 1 (some writers give two bytes, 0 then the mark).
bool IsDotRecordName(const uint8_t* record, uint8_t mark) noexcept
{
    // Byte 32 holds the name length and the name starts at byte 33, so the two-byte form has its
    // mark at byte 34.
    const uint8_t nameLength = record[32];
    if (nameLength == 1) return record[33] == mark;
    return nameLength == 2 && record[33] == 0 && record[34] == mark;
}

// The record at pos of a buffer of size bytes, when its fixed part, its
// name and its length all lie inside the buffer.
const uint8_t* RecordAt(const uint8_t* data, uint32_t size, uint32_t pos) noexcept
{
    // The test of pos comes first because size - pos would wrap around for a position beyond the
    // end. One byte more than the fixed part is asked for, as a name has at least one byte.
    if (pos >= size || size - pos < ISODirRecordHeaderSize + 1) return nullptr;
    const uint8_t* record = data + pos;
    const uint32_t length = record[0];
    if (length < ISODirRecordHeaderSize + 1 || length > size - pos) return nullptr;
    // Keeps the name inside its own record: with a record length of 34 the name may have one byte,
    // and a length byte of 200 is refused. RecordName relies on this and checks nothing itself.
    if (record[32] > length - ISODirRecordHeaderSize) return nullptr;
    return record;
}

// Joliet levels by the escape sequence of a supplementary descriptor.
uint32_t JolietLevel(const uint8_t* escapes) noexcept
{
    // The sequences "%/@", "%/C" and "%/E" stand for UCS-2 levels 1 to 3. 0 means that the
    // descriptor is not a Joliet one, and mount() then leaves the encoding to be guessed for each
    // name.
    if (escapes[0] != '%' || escapes[1] != '/') return 0;
    switch (escapes[2]) {
    case '@': return 1;
    case 'C': return 2;
    case 'E': return 3;
    default: return 0;
    }
}

std::string Latin1ToText(const uint8_t* bytes, size_t count)
{
    // Latin-1 codes equal the first 256 Unicode code points, so widening each byte to one UTF-16
    // unit is the whole conversion.
    std::u16string wide(bytes, bytes + count);
    return WideStringToText(wide, false);
}

// The name of a directory record without its ";1" version suffix. An
// ISO 9660 file name always carries the dot between name and extension,
// "COPYING.;1" for a name without extension: that dot is no part of the
// name. A Joliet name is stored as it was given, its dots included.
std::string RecordName(const uint8_t* record, TISONameEncoding encoding)
{
    const uint8_t* name = record + ISODirRecordHeaderSize;
    const size_t length = record[32];
    // Without a known encoding, a leading zero byte marks big-endian UCS-2: "A" is stored as 00 41
    // there and as 41 in a plain name. A single byte cannot hold a UCS-2 unit and is read as
    // Latin-1.
    const bool ucs2 = length > 1 && (encoding == TISONameEncoding::UCS2 || name[0] == 0);
    std::string text = ucs2 ? UTF16BufferToText(reinterpret_cast<const uint16_t*>(name), length / 2, length, true)
                            : Latin1ToText(name, length);
    const size_t semicolon = text.find(';');
    if (semicolon != std::string::npos) text.resize(semicolon);
    // "COPYING.;1" has become "COPYING." at the semicolon and loses its dot here, while
    // "README.TXT" stays as it is. The size test keeps a name that is nothing but a dot from
    // becoming empty.
    if (!ucs2 && text.size() > 1 && text.back() == '.') text.pop_back();
    return text;
}

// Unix seconds less the offset from GMT in 15-minute units; 0 for no time
// and for results outside the 32-bit range.
uint32_t ShiftedByGMTOffset(uint32_t local, uint8_t offsetByte)
{
    if (local == 0) return 0;
    // The offset byte is signed: 4 means one hour east, so 1000000 becomes 996400, and 0xFC is -4
    // and gives 1003600. The 64-bit arithmetic lets the range test below see results under zero or
    // above 32 bits.
    const int64_t value = int64_t{local} - 900 * int64_t{static_cast<int8_t>(offsetByte)};
    if (value <= 0 || value > std::numeric_limits<uint32_t>::max()) return 0;
    return static_cast<uint32_t>(value);
}

}  // namespace

// Reads the 7-byte date of a directory record: years since 1900, month, day, hour, minute, second
// and the GMT offset. A first byte of 124 is the year 2024. Seven zero bytes mean that no date was
// recorded and give 0 without a conversion.
uint32_t ISODirDateToUnix(const uint8_t* d)
{
    if (std::all_of(d, d + 7, [](uint8_t b) { return b == 0; })) return 0;
    const uint32_t local = DateTimePartsToUnixTime(d[2], d[1], static_cast<uint16_t>(1900 + d[0]), d[5], d[4], d[3]);
    return ShiftedByGMTOffset(local, d[6]);
}

// Reads the 17-byte date of descriptors: 16 digits as YYYYMMDDHHMMSS and hundredths, then the
// binary GMT offset in byte 16. The hundredths are ignored. The caller must provide all 17 bytes,
// as the offset is read even when the text ends early.
uint32_t ISODateTimeToUnix(const uint8_t* d)
{
    const size_t textLength = strnlen(reinterpret_cast<const char*>(d), 16);
    // A field with a character that is no digit, or cut by the text's end, is 0.
    auto field = [&](size_t pos, size_t width) -> uint16_t {
        if (pos + width > textLength) return 0;
        uint16_t value = 0;
        for (size_t i = pos; i < pos + width; ++i) {
            if (d[i] < '0' || d[i] > '9') return 0;
            value = static_cast<uint16_t>(value * 10 + (d[i] - '0'));
        }
        return value;
    };
    // An unset date is written as sixteen '0' characters, so a year of 0 also stands for no date.
    const uint16_t year = field(0, 4);
    if (year == 0) return 0;
    const uint32_t local = DateTimePartsToUnixTime(field(6, 2), field(4, 2), year, field(12, 2), field(10, 2),
                                                   field(8, 2));
    return ShiftedByGMTOffset(local, d[16]);
}

// ---- TISOVolume ---------------------------------------------------------------------

TISOVolume::TISOVolume(TDisk* disk, TScanParams* scanParams) : TVolume(disk, scanParams)
{
    kindCode = kind::ISO;
}

TISOVolume::~TISOVolume()
{
    // A root that hangs in a result tree belongs to that tree.
    if (rootItem && !rootItem->parent) delete rootItem;
}

void TISOVolume::logDescriptor(const uint8_t* d) const
{
    // Leaves before any dump is prepared when debug messages are off, since mount() calls this for
    // each primary or supplementary descriptor it meets.
    if (!LogPasses(TLogLevel::Debug)) return;
    Log(TLogLevel::Debug, "-------------prim/suppl descriptor data-----------------------------------");
    globalLogger->LogHexDump("system id", d + 8, 32);
    globalLogger->LogHexDump("volume id", d + 40, 32);
    LogFmt(TLogLevel::Debug, "volume space size (blocks): %d", LE32(d + 80));
    LogFmt(TLogLevel::Debug, "volume set size (count): %d", LE16(d + 120));
    LogFmt(TLogLevel::Debug, "volume sequence number (index): %d", LE16(d + 124));
    LogFmt(TLogLevel::Debug, "logical block size (bytes): %d", LE16(d + 128));
    LogFmt(TLogLevel::Debug, "path table size (bytes): %d", LE32(d + 132));
    LogFmt(TLogLevel::Debug, "location of occurrence of type L path table (block): %d", LE32(d + 140));
    LogFmt(TLogLevel::Debug, "location of optional occurrence of type L path table (block): %d", LE32(d + 144));
    // The type M path tables have their locations stored big-endian, unlike the type L ones above;
    // fields kept in both byte orders are read from their little-endian half.
    LogFmt(TLogLevel::Debug, "location of occurrence of type M path table (block): %d", BE32(d + 148));
    LogFmt(TLogLevel::Debug, "location of optional occurrence of type M path table (block): %d", BE32(d + 152));
    globalLogger->LogHexDump("root directory record", d + kRootRecordOffset, kRootRecordSize);
    LogFmt(TLogLevel::Debug, "file structure version: %d", d[881]);
}

// Walks the descriptors from the first descriptor block on. A read error or a block without the
// standard identifier fails the mount, a terminator or a supplementary descriptor ends the walk,
// and other types are passed over. Success needs a primary descriptor met before the walk ended.
// With addRootItem false no root item is made, which is how the trial mounts and the lost-file
// scan use it.
bool TISOVolume::mount(bool addRootItem)
{
    TVolume::mount(addRootItem);
    Log(TLogLevel::Debug, "mount");
    if (!disk) return false;
    // What an earlier mount found is reset first, so that a repeated mount cannot mix its offsets,
    // Joliet level or label with those of the new walk.
    primaryOfs = -1;
    supplementaryOfs = -1;
    jolietLevel = 0;
    label_.clear();
    bool found = false;
    // The descriptor set may lie elsewhere than at the origin the extents count from, as in a
    // later session of a disc. Only the descriptor reads add this offset; extents are used without
    // it.
    const int64_t setStart = disk->getFileSystemOffset();
    std::array<uint8_t, ISOLogicalBlockSize> descriptor{};
    for (int64_t block = ISOFirstDescriptorBlock; block <= ISOLastDescriptorBlock; ++block) {
        const int64_t ofs = setStart + logicalBlockOffset(block);
        if (!read(ISOLogicalBlockSize, descriptor.data(), ofs)) {
            Log(TLogLevel::Error, "error reading ISO volume descriptor");
            return false;
        }
        if (!HasStandardId(descriptor.data())) {
            if (LogPasses(TLogLevel::Debug)) globalLogger->LogHexDump("standard id", descriptor.data() + 1, 5);
            LogFmt(TLogLevel::Debug, "block %d: not an ISO volume!", block);
            return false;
        }
        const uint8_t type = descriptor[0];
        LogFmt(TLogLevel::Debug, "ISO volume descriptor at block %d - type=%d, version=%d", block, type,
               descriptor[6]);
        if (type == kSetTerminator) break;
        if (type != kPrimaryDescriptor && type != kSupplementaryDescriptor) continue;

        logDescriptor(descriptor.data());
        const uint8_t* root = descriptor.data() + kRootRecordOffset;
        // These values are overwritten by each primary or supplementary descriptor, so the
        // supplementary one, which ends the walk, decides which directory tree is shown.
        volumeBlockCount = LE32(descriptor.data() + 80);
        rootExtent = LE32(root + 2);
        rootSize = LE32(root + 10);
        LogFmt(TLogLevel::Debug, "root block: %d", rootExtent);
        LogFmt(TLogLevel::Debug, "root size:  %d", rootSize);
        // Keeps the whole descriptor for mapFSStructuresToCollection, which reads the path table
        // places from it later.
        VolumeDescriptor = descriptor;
        if (type == kPrimaryDescriptor) {
            primaryOfs = ofs;
            Log(TLogLevel::Debug, "this is a primary volume desriptor");
            // Drops trailing blanks, control characters and zero bytes from the 32-byte
            // identifier: "DATA" followed by 28 blanks ends with a length of 4, and a blank field
            // gives an empty name.
            size_t length = 32;
            while (length > 0 && descriptor[40 + length - 1] < 33) --length;
            name = Latin1ToText(descriptor.data() + 40, length);
            label_ = name;
            found = true;
            Log(TLogLevel::Debug, "----------------------------------------------------------------------------");
            continue;
        }
        supplementaryOfs = ofs;
        Log(TLogLevel::Debug, "this is a supplementary volume desriptor");
        if (LogPasses(TLogLevel::Debug)) globalLogger->LogHexDump("escape sequences", descriptor.data() + 88, 32);
        jolietLevel = JolietLevel(descriptor.data() + 88);
        if (jolietLevel > 0) {
            LogFmt(TLogLevel::Debug, "UCS-2, Level: %d", jolietLevel);
            // The same 32 bytes hold 16 big-endian UCS-2 units here, half as many characters as in
            // the primary descriptor.
            name = UTF16BufferToText(reinterpret_cast<const uint16_t*>(descriptor.data() + 40), 16, 32, true);
            // Writers pad the identifier with blanks, as in the primary.
            while (!name.empty() && name.back() == ' ') name.pop_back();
            // A blank Joliet identifier leaves the primary's text in label_.
            if (!name.empty()) label_ = name;
        }
        // The supplementary descriptor ends the walk, Joliet or not.
        break;
    }
    if (!found) {
        Log(TLogLevel::Error, "no primary descriptor found");
        return false;
    }
    LogFmt(TLogLevel::Debug, "volume name: %s", name);
    setAllocationBlockSize(ISOLogicalBlockSize);
    // Must match the tree chosen above: UCS2 has each name of more than one byte decoded as 16-bit
    // units, while Guess decides by the first byte of each name.
    nameEncoding = jolietLevel > 0 ? TISONameEncoding::UCS2 : TISONameEncoding::Guess;
    // A root item from an earlier mount is kept, so that a second mount does not replace a tree
    // already in use.
    if (addRootItem && !rootItem) setRootItem(TISOVolumeItem::CreateRoot(this, rootExtent, rootSize));
    setFlag(flag_mountSuccess, true);
    return true;
}

// Adds the disk blocks taken by the descriptors, the path tables and the root directory. It
// depends on what mount() stored; offsets of -1 mark descriptors that were not found.
bool TISOVolume::mapFSStructuresToCollection(TRangeCollection& ranges)
{
    if (!disk || disk->getBlockSize() == 0) return false;
    const int64_t blockSize = disk->getBlockSize();
    // The disk blocks that bytes at a volume offset cover.
    auto addBytes = [&](int64_t ofs, int64_t length) {
        // With 512-byte disk blocks and a diskOffset of 0, a descriptor at offset 32768 of 2048
        // bytes covers blocks 64 to 67. A length of 0 is counted as one byte, so the range never
        // ends before its start.
        const int64_t first = (diskOffset + ofs) / blockSize;
        const int64_t last = (diskOffset + ofs + std::max<int64_t>(length, 1) - 1) / blockSize;
        ranges.Add(this, first, last);
    };
    if (primaryOfs != -1) {
        addBytes(primaryOfs, ISOLogicalBlockSize);
        // This is the last descriptor the mount kept, so on a volume with a supplementary one the
        // path tables and the root added here are those of that tree.
        const uint8_t* d = VolumeDescriptor.data();
        const int64_t pathTableSize = LE32(d + 132);
        // The optional copies have location 0 when they do not exist, so zero locations are left
        // out. One size serves all four tables, as they hold the same records.
        for (const int64_t block : {int64_t{LE32(d + 140)}, int64_t{LE32(d + 144)}, int64_t{BE32(d + 148)},
                                    int64_t{BE32(d + 152)}})
            if (block != 0) addBytes(logicalBlockOffset(block), pathTableSize);
        if (rootExtent != 0) addBytes(logicalBlockOffset(rootExtent), rootSize);
    }
    if (supplementaryOfs != -1) addBytes(supplementaryOfs, ISOLogicalBlockSize);
    return false;
}

// ---- TISOVolumeItem ---------------------------------------------------------------

TISOVolumeItem::TISOVolumeItem(const std::string& name, TVolume* volume, int64_t extent, int64_t size,
                               bool isContainer)
    : TVolumeItem(name, volume, isContainer), extent(extent), size(size)
{
    kindCode = kind::ISO;
}

// The caller takes over the new item; mount() hands it on to setRootItem.
TISOVolumeItem* TISOVolumeItem::CreateRoot(TISOVolume* volume, int64_t extent, int64_t size)
{
    return new TISOVolumeItem(volume->name, volume, extent, size, true);
}

TISOVolume* TISOVolumeItem::isoVolume() const
{
    return dynamic_cast<TISOVolume*>(volume);
}

// Adds a further extent of a file stored in several. The list stays empty for a file of one
// extent, so the first call stores the item's own extent as section 0, and it must do so before
// size grows: 4096 bytes plus a section of 1000 gives sections of 4096 and 1000 and a size of
// 5096.
void TISOVolumeItem::appendSection(int64_t sectionExtent, int64_t sectionSize)
{
    if (sections.empty()) sections.push_back({extent, size});
    sections.push_back({sectionExtent, sectionSize});
    size += sectionSize;
}

// Answers either count or 0, never a shorter read; after a failure in a later section the buffer
// may already be partly filled. The request is not cut at the file's size.
int32_t TISOVolumeItem::readfileAt(void* buffer, int32_t count, int64_t offset)
{
    TISOVolume* iv = isoVolume();
    if (!iv || !buffer || count <= 0 || offset < 0) return 0;
    if (sections.empty())
        return iv->read(static_cast<uint32_t>(count), buffer, TISOVolume::logicalBlockOffset(extent) + offset) ? count
                                                                                                               : 0;
    // Each piece from the section that holds it; bytes past the end come
    // from the last section on, as a file of one extent reads past its size.
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t position = offset;
    int64_t remaining = count;
    int64_t sectionStart = 0;
    for (size_t i = 0; i < sections.size() && remaining > 0; ++i) {
        const TSection& section = sections[i];
        const bool last = i + 1 == sections.size();
        const int64_t sectionEnd = sectionStart + section.size;
        if (position < sectionEnd || last) {
            // With sections of 4096 and 1000 bytes, 200 bytes at offset 4000 are read as 96 bytes
            // from the first section at 4000 and 104 bytes from the second at 0. The last section
            // takes whatever remains.
            const int64_t piece = last ? remaining : std::min(remaining, sectionEnd - position);
            if (!iv->read(static_cast<uint32_t>(piece), out,
                          TISOVolume::logicalBlockOffset(section.extent) + (position - sectionStart)))
                return 0;
            out += piece;
            position += piece;
            remaining -= piece;
        }
        sectionStart = sectionEnd;
    }
    return count;
}

bool TISOVolumeItem::addChildren(TBaseObject*)
{
    return addChildren(0);
}

// Lists this folder, and with a depth above 0 also its child folders, one level less each time. It
// answers false when the item cannot be opened or its first sector cannot be read.
bool TISOVolumeItem::addChildren(int32_t depth)
{
    TISOVolume* iv = isoVolume();
    if (!isContainer() || !iv || !iv->disk || hasFlag(NOADDCHILDREN)) return false;

    // The extents of this folder and of those above it: a child folder that
    // names one of them would hold itself.
    std::unordered_set<int64_t> ancestorExtents;
    int32_t folderDepth = 0;
    // The walk stops at the file system's root or after MaxFolderDepth + 1 items, so folderDepth
    // exceeds the limit only for a folder that lies too deep.
    for (TVolumeItem* item = this; item && folderDepth <= MaxFolderDepth; item = item->parent, ++folderDepth) {
        if (auto* isoItem = dynamic_cast<TISOVolumeItem*>(item)) ancestorExtents.insert(isoItem->extent);
        if (item->hasFlag(IS_FS_ROOT)) break;
    }
    if (folderDepth > MaxFolderDepth) {
        LogFmt(TLogLevel::Warning, "folder %s lies deeper than %d folders; it is not opened", name, MaxFolderDepth);
        return false;
    }

    std::vector<std::unique_ptr<TISOVolumeItem>> items;
    // parseDir reads from the disk and not through the volume, so the volume's own disk offset has
    // to be added here.
    if (!TISOAnalyser::parseDir(iv->disk, items, size, iv->diskOffset + TISOVolume::logicalBlockOffset(extent),
                                iv->nameEncoding))
        return false;
    for (auto& owned : items) {
        TISOVolumeItem* child = owned.get();
        // parseDir creates its items without a volume; they need it before they are added and
        // opened.
        child->setVolume(iv);
        // Such a folder is still listed but never opened, otherwise a damaged record pointing back
        // to an ancestor would make the recursion go round in circles.
        if (child->isContainer() && ancestorExtents.count(child->extent)) {
            LogFmt(TLogLevel::Warning, "folder %s at block %d lies inside itself; it is not opened", child->name,
                   child->extent);
            child->setFlag(NOADDCHILDREN, true);
        }
        // A refused child stays with its unique_ptr and is freed with the vector; only after
        // acceptance does the tree own it, hence the release afterwards.
        if (!addChild(child)) continue;
        owned.release();
        if (depth > 0) child->addChildren(depth - 1);
    }
    return true;
}

// ---- TISOAnalyser: directories --------------------------------------------------------

bool TISOAnalyser::isDirectoryBlock(const uint8_t* data, uint32_t size, int64_t& ownExtent, int64_t& parentExtent)
{
    // A directory starts with its "." record, directly followed by "..", and both must be flagged
    // as directories with agreeing halves. The two extents are written only on success, so callers
    // must not use them after false.
    if (!data) return false;
    const uint8_t* dot = RecordAt(data, size, 0);
    if (!dot || dot[0] >= size || !HalvesAgree(dot) || !(dot[25] & ISODirFlagDirectory) || !IsDotRecordName(dot, 0))
        return false;
    const uint8_t* dotDot = RecordAt(data, size, dot[0]);
    if (!dotDot || !HalvesAgree(dotDot) || !(dotDot[25] & ISODirFlagDirectory) || !IsDotRecordName(dotDot, 1))
        return false;
    ownExtent = LE32(dot + 2);
    parentExtent = LE32(dotDot + 2);
    return true;
}

// Appends the directory's entries to items, without "." and "..". Only an unreadable first sector
// answers false; a later read error or a damaged record ends the listing but keeps the items
// gathered so far. The offset counts from the start of the disk.
bool TISOAnalyser::parseDir(TDisk* disk, std::vector<std::unique_ptr<TISOVolumeItem>>& items, int64_t size,
                            int64_t offset, TISONameEncoding encoding)
{
    if (!disk) return false;
    std::vector<uint8_t> sector(ISOLogicalBlockSize);
    if (!disk->read(ISOLogicalBlockSize, sector.data(), offset)) {
        vestrel::Log(TLogLevel::Error, "ISO parseDir - error reading ISO directory!");
        return false;
    }
    int64_t own = 0;
    int64_t parent = 0;
    const bool startsWithDot = isDirectoryBlock(sector.data(), ISOLogicalBlockSize, own, parent);
    // Without a given size the "." record at the start of the sector tells it, in its data length
    // at byte 10. When the sector has no such record, one sector is read.
    if (size <= 0) size = startsWithDot ? LE32(sector.data() + 10) : ISOLogicalBlockSize;
    if (size > MaxDirectorySize) {
        vestrel::LogFmt(TLogLevel::Warning, "ISO parseDir - directory of %d bytes read up to %d bytes", size,
                             MaxDirectorySize);
        size = MaxDirectorySize;
    }

    // Records never cross a sector: a length of 0 pads the rest of a sector,
    // and the directory goes on at the next one. The sections of a file
    // stored in several follow each other under one name, also across a
    // sector.
    TISOVolumeItem* unfinished = nullptr;
    // Rounds up: a directory of 5000 bytes takes 3 sectors, and of the third only 904 bytes are
    // parsed.
    const int64_t sectorCount = (size + ISOLogicalBlockSize - 1) / ISOLogicalBlockSize;
    for (int64_t index = 0; index < sectorCount; ++index) {
        if (index > 0) {
            if (!disk->read(ISOLogicalBlockSize, sector.data(), offset + index * ISOLogicalBlockSize)) {
                vestrel::Log(TLogLevel::Error, "ISO parseDir - error reading ISO directory!");
                break;
            }
            // A sector that starts another directory ends a size too large.
            if (isDirectoryBlock(sector.data(), ISOLogicalBlockSize, own, parent)) break;
        }
        const auto sectorBytes =
            static_cast<uint32_t>(std::min<int64_t>(ISOLogicalBlockSize, size - index * ISOLogicalBlockSize));
        uint32_t pos = 0;
        while (pos < sectorBytes && sector[pos] != 0) {
            const uint8_t* record = RecordAt(sector.data(), sectorBytes, pos);
            if (!record) {
                vestrel::LogFmt(TLogLevel::Warning,
                                     "ISO parseDir - record at %d of sector %d does not fit; listing ends", pos, index);
                return true;
            }
            if (!HalvesAgree(record)) {
                vestrel::LogFmt(TLogLevel::Warning,
                                     "ISO parseDir - record at %d of sector %d has differing halves; listing ends", pos,
                                     index);
                return true;
            }
            const std::string name = RecordName(record, encoding);
            vestrel::LogFmt(TLogLevel::Debug, "ISO parseDir name: %s, len: %d", name, name.size());
            const bool isDirectory = (record[25] & ISODirFlagDirectory) != 0;
            // Each section but a file's last carries the multi-extent flag, so the flag tells
            // whether another record of the same file should follow.
            const bool continues = !isDirectory && (record[25] & ISODirFlagMultiExtent) != 0;
            // The name is compared too, because a damaged directory may lack the next section; the
            // record then starts an item of its own and the unfinished file keeps the sections it
            // has.
            if (unfinished && !isDirectory && name == unfinished->name) {
                unfinished->appendSection(LE32(record + 2), LE32(record + 10));
                if (!continues) unfinished = nullptr;
            } else if (!(isDirectory && record[32] == 1 && record[33] <= 1)) {
                if (unfinished)
                    vestrel::LogFmt(TLogLevel::Warning, "ISO parseDir - file %s lacks its last section",
                                    unfinished->name);
                auto item = std::make_unique<TISOVolumeItem>(name, nullptr, LE32(record + 2), LE32(record + 10),
                                                             isDirectory);
                item->dateModified = ISODirDateToUnix(record + 18);
                // The plain pointer stays good when the vector grows, since only the unique_ptr
                // moves and not the item.
                unfinished = continues ? item.get() : nullptr;
                items.push_back(std::move(item));
            }
            // RecordAt has refused lengths below that of a header with a one-byte name, so the
            // position advances with every turn and the loop ends.
            pos += record[0];
        }
    }
    return true;
}

// ---- TISOAnalyser: scans ----------------------------------------------------------------

TISOAnalyser::TISOAnalyser(TRecovery* owner) : TAbstractAnalyser(owner) {}

TISOAnalyser::~TISOAnalyser() = default;

void TISOAnalyser::ScanBegin()
{
    // A volume descriptor starts with its type and standard identifier, a
    // directory block with the length of its first record: zeros are neither.
    ignoresZeroBlocks = owner && owner->scanEngineBlockSize >= ISODirRecordHeaderSize + 1;
    currVol = nullptr;
    // scanForDirectory refuses negative origins, so -1 equals none of them and the first directory
    // found always starts a new volume.
    lastFirstDiscOfs = -1;
    foundItems.clear();
    foldersByExtent.clear();
}

void TISOAnalyser::ScanEnd()
{
    // During the scan merge() runs only when the origin changes, so the items of the last volume
    // are still waiting here.
    if (owner && owner->scanType == TScanType::scanLostFiles) merge();
    foundItems.clear();
    foldersByExtent.clear();
}

uint32_t TISOAnalyser::getPreferredAnalyseSize()
{
    // A descriptor or a directory sector is 2048 bytes, whatever the
    // allocation block of the scanned volume.
    const int32_t volumeBlock = owner && owner->AnalyseVolume ? owner->AnalyseVolume->getAllocationBlockSize() : 0;
    return std::max<uint32_t>(ISOLogicalBlockSize, static_cast<uint32_t>(std::max(volumeBlock, 0)));
}

void TISOAnalyser::scan()
{
    if (!owner) return;
    const uint8_t* data = owner->FDataBlock.data();
    const int64_t size = owner->FDataBlock.getSize();
    if (!data || size < ISOLogicalBlockSize) return;
    const auto bytes = static_cast<uint32_t>(std::min<int64_t>(size, std::numeric_limits<uint32_t>::max()));
    if (owner->scanType == TScanType::scanLostVolumes)
        scanForVolume(data, bytes);
    else if (owner->scanType == TScanType::scanLostFiles)
        scanForDirectory(data, bytes);
}

// Checks whether the descriptor set of a mountable volume starts at the given disk block. On
// success first is the disk block that the volume's extents count from; facts may be null when
// only the answer matters.
bool TISOAnalyser::isoVolumeAt(const uint8_t* data, uint32_t size, int64_t block, int64_t& first,
                               TISOVolumeFacts* facts)
{
    if (!data || size < ISOLogicalBlockSize || !HasStandardId(data)) return false;
    TDisk* disk = owner ? owner->getDisk() : nullptr;
    if (!disk || disk->getBlockSize() == 0) return false;
    const int64_t blockSize = disk->getBlockSize();
    // The descriptor set starts 16 logical blocks after the volume's origin.
    const int64_t setStart = block * blockSize - TISOVolume::logicalBlockOffset(ISOFirstDescriptorBlock);
    if (setStart < 0) return false;

    // The view spans the whole disk and shifts only the descriptor set, so the trial volume reads
    // its descriptors at setStart while its extents count from disk block 0.
    TPartition view("", disk, 0, disk->getBlockCount() - 1);
    view.setFileSystemOffset(setStart);
    TISOVolume trial(&view, owner->FScanParams.get());
    LogFmt(TLogLevel::Debug, "potential ISO volume at block %d", block);
    if (!trial.mount(false)) return false;

    // The extents of a later session of a disc count from disk block 0; a
    // volume copied elsewhere counts them from its own origin.
    first = 0;
    // Tests the first case by reading the root extent from disk block 0: its "." record must name
    // that same extent. If another directory or other data lies there, the extents count from the
    // volume's origin. When the read fails, first stays 0.
    std::vector<uint8_t> rootBlock(ISOLogicalBlockSize);
    if (disk->read(ISOLogicalBlockSize, rootBlock.data(), TISOVolume::logicalBlockOffset(trial.rootExtent))) {
        int64_t own = 0;
        int64_t parent = 0;
        if (isDirectoryBlock(rootBlock.data(), ISOLogicalBlockSize, own, parent) && own == trial.rootExtent)
            Log(TLogLevel::Debug, "ISO root dir seems to be correct");
        else
            first = setStart / blockSize;
    }
    LogFmt(TLogLevel::Debug, "firstDiscBlock %d", first);
    if (facts) {
        facts->name = trial.name;
        facts->volumeBlockCount = trial.volumeBlockCount;
    }
    return true;
}

// Turns a descriptor found in the scan into a lost partition that covers the volume from the
// origin of its extents to the end of its space.
void TISOAnalyser::scanForVolume(const uint8_t* data, uint32_t size)
{
    TDisk* disk = owner->getDisk();
    const auto block = static_cast<int64_t>(owner->scanDiskBlock);
    int64_t first = 0;
    TISOVolumeFacts facts;
    if (!disk || !isoVolumeAt(data, size, block, first, &facts)) return;
    LogFmt(TLogLevel::Debug, "ISO volume found at block %d", block);

    const int64_t blockSize = disk->getBlockSize();
    const int64_t originOfs = first * blockSize;
    const int64_t setStart = block * blockSize - TISOVolume::logicalBlockOffset(ISOFirstDescriptorBlock);
    // The volume space of a session starts 16 blocks before its descriptor
    // set, also where its extents count from disk block 0: the writers give
    // a later session the size of its own blocks only.
    const int64_t endOfs = setStart + TISOVolume::logicalBlockOffset(facts.volumeBlockCount);
    // Rounds up to whole disk blocks, last one included. With 2048-byte blocks, a set starting at
    // block 16000 and a volume of 500 blocks, last is 16499; if its extents count from block 0,
    // the partition covers 0 to 16499.
    const int64_t last = (endOfs + blockSize - 1) / blockSize - 1;
    if (last < first) {
        LogFmt(TLogLevel::Warning, "ISO volume at block %d has no blocks; not added", block);
        return;
    }
    TDisk* parentDisk = disk->getUnfilteredDisk();
    auto partition = std::make_unique<TPartition>(facts.name, parentDisk, first, last);
    // In that example the offset is 16000 * 2048 = 32768000, which lets a later mount find the
    // descriptors. It is 0 when the partition itself begins at setStart.
    partition->setFileSystemOffset(setStart - originOfs);
    partition->setLost(true);
    // The plain pointer is taken before ownership goes to candidate, as the event below still
    // needs the partition after addPartition.
    TDisk* added = partition.get();
    std::unique_ptr<TDisk> candidate(std::move(partition));
    if (!disk->addPartition(candidate)) return;
    LogFmt(TLogLevel::Info, "adding lost volume at block: %d", block);
    fireObjectFound(added);
    owner->fireDiskListChanged();
}

void TISOAnalyser::scanForDirectory(const uint8_t* data, uint32_t size)
{
    int64_t own = 0;
    int64_t parent = 0;
    if (!isDirectoryBlock(data, size, own, parent)) return;
    TDisk* disk = owner->getDisk();
    const auto diskOfs = static_cast<int64_t>(owner->scanDiskOfs);
    // A directory knows its own extent, so its place on disk reveals the volume's origin: extent
    // 20 at disk offset 1048576 gives 1048576 - 40960 = 1007616. Directories of one volume all
    // lead to the same value, which is what groups them.
    const int64_t originOfs = diskOfs - TISOVolume::logicalBlockOffset(own);
    if (!disk || originOfs < 0) return;
    LogFmt(TLogLevel::Debug, "ISO dir (%lld) found at block %d (firstDiscBlock=%d, parentDirBlock=%d)", own,
           owner->scanDiskBlock, originOfs / disk->getBlockSize(), parent);

    // A new origin means another volume. The items collected so far must be merged first, while
    // currVol still points to the volume they belong to.
    if (originOfs != lastFirstDiscOfs) {
        merge();
        currVol = dynamic_cast<TISOVolume*>(owner->addVolume(TFileSystemType::ISO));
        if (currVol) {
            currVol->setDiskOffset(originOfs);
            // The result is not tested, because the volume is wanted even when its descriptors are
            // gone. The mount sets nameEncoding itself, so it has to run before the assignment
            // below.
            currVol->mount(false);
            // The trees of both descriptors are collected; each name tells
            // its own encoding.
            currVol->nameEncoding = TISONameEncoding::Guess;
            currVol->setFlag(TVolume::flag_fsreconstructed, true);
            fireObjectFound(currVol);
        }
        lastFirstDiscOfs = originOfs;
        owner->fireItemChanged(owner->getRootItem());
    }

    std::vector<std::unique_ptr<TISOVolumeItem>> items;
    // With a size of 0 parseDir takes the length from the "." record, which isDirectoryBlock has
    // just accepted.
    parseDir(disk, items, 0, diskOfs);
    for (auto& item : items) {
        // The map points to items owned by foundItems, so both are cleared together. If two
        // records name the same extent, the later folder takes the entry.
        if (item->isContainer()) foldersByExtent[item->extent] = item.get();
        fireObjectFound(item.get());
        // Keeps the extent of the directory that listed the item, by which merge() looks up its
        // parent folder.
        foundItems.emplace_back(std::move(item), own);
    }
}

// Builds the tree of the current volume from the collected items and empties both collections.
// Without a volume or its root item there is nowhere to hang them, and they are freed.
void TISOAnalyser::merge()
{
    if (!currVol || !currVol->rootItem) {
        foundItems.clear();
        foldersByExtent.clear();
        return;
    }
    if (foundItems.empty()) return;
    LogFmt(TLogLevel::Info, "merging %d items...", foundItems.size());
    TVolumeItem* root = currVol->rootItem;
    const std::string orphanedName = owner->translate("OrphanedFolders");
    int64_t nonOrphaned = 0;
    int64_t orphaned = 0;
    // The order of the items does not matter: one may join a parent folder that is not in the tree
    // yet, and that folder is attached in its own turn.
    for (auto& [owned, dirExtent] : foundItems) {
        TISOVolumeItem* item = owned.get();
        item->setVolume(currVol);
        owner->fireProgressEvent(false, -1);
        TVolumeItem* parentItem = nullptr;
        const auto folder = foldersByExtent.find(dirExtent);
        if (folder != foldersByExtent.end()) {
            parentItem = folder->second;
            // Damaged directories can name each other. If A was hung into B and B's parent turns
            // out to be A, B is already in A's parent chain, so B goes to the root instead of
            // closing a loop.
            if (parentItem == item || parentItem->isInParentChain(item)) parentItem = root;
            ++nonOrphaned;
        } else {
            // No collected record names this directory, so its items gather in a folder called
            // after its extent. That folder has no extent of its own to list and must not be
            // opened by reading the disk, hence NOADDCHILDREN.
            auto* placeholder = new TISOVolumeItem(owner->translateNumbered("LostFolderAtExtent", "Extent %d", dirExtent),
                                                   currVol, 0, 0, true);
            placeholder->setFlag(TVolumeItem::NOADDCHILDREN, true);
            TVolumeItem* orphans = root->getOrAddFolder(orphanedName);
            if (!orphans->addChild(placeholder)) {
                delete placeholder;
                placeholder = nullptr;
            }
            parentItem = placeholder ? static_cast<TVolumeItem*>(placeholder) : root;
            // Further items of the same directory now find this folder through the map, so each
            // missing directory gets one placeholder and is counted as orphaned once.
            if (placeholder) foldersByExtent[dirExtent] = placeholder;
            ++orphaned;
        }
        // Items that a parent refuses keep their owner and are freed when foundItems is cleared
        // below.
        if (parentItem->addChild(item)) owned.release();
    }
    LogFmt(TLogLevel::Info, "nonOrphanedItemCount: %d", nonOrphaned);
    LogFmt(TLogLevel::Info, "orphanedItemCount: %d", orphaned);
    foundItems.clear();
    foldersByExtent.clear();
    owner->fireItemChanged(owner->getRootItem());
    Log(TLogLevel::Info, "done!");
}

}  // namespace vestrel
