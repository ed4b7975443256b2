// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/byteorder.h"
#include "core/files.h"
#include "disks/disks.h"
#include "filesystems/ext2volume.h"

namespace vestrel {

namespace {

// Data is read in pieces of at most this many bytes of consecutive blocks.
constexpr uint64_t kMaxReadRun = 1u << 20;
// Folders are parsed from pieces of this size (rounded to whole blocks):
// records never cross a block, so no record crosses a piece.
constexpr uint64_t kDirectoryPiece = 64 * 1024;
// Directory records start on 4-byte boundaries.
constexpr uint32_t kRecordAlign = 4;
// The highest type code readSlack accepts; a byte above it in the slack of a record marks leftover
// name text, not a removed entry.
constexpr uint8_t kLastFileType = 7;

// The room a record needs by itself: 8 header bytes plus the name, rounded up to the next multiple
// of 4. A 5-byte name gives 13, so 16; a 4-byte name gives exactly 12. Bytes of a record beyond
// this are slack, where removed entries may remain.
uint32_t RecordBytesOfName(uint32_t nameLength)
{
    return (8 + nameLength + kRecordAlign - 1) / kRecordAlign * kRecordAlign;
}

}  // namespace

// ---- Inode ---------------------------------------------------------------------------

TEXT2Inode::TEXT2Inode(TEXT2Volume* owner, const uint8_t* inodeBytes, uint32_t inodeNumber)
    : volume(owner), number(inodeNumber), pointersPerBlock(owner ? owner->blockSize() / 4 : 0)
{
    // The inode keeps its own copy, so the caller's buffer may go once the constructor returns.
    // That buffer must hold at least ext2::InodeBytes bytes.
    std::memcpy(bytes, inodeBytes, ext2::InodeBytes);
}

uint16_t TEXT2Inode::mode() const noexcept { return LE16(bytes); }
uint16_t TEXT2Inode::uid() const noexcept { return LE16(bytes + 2); }
uint32_t TEXT2Inode::sizeLow() const noexcept { return LE32(bytes + 4); }
uint32_t TEXT2Inode::accessTime() const noexcept { return LE32(bytes + 8); }
uint32_t TEXT2Inode::changeTime() const noexcept { return LE32(bytes + 12); }
uint32_t TEXT2Inode::modificationTime() const noexcept { return LE32(bytes + 16); }
uint16_t TEXT2Inode::gid() const noexcept { return LE16(bytes + 24); }
uint32_t TEXT2Inode::flags() const noexcept { return LE32(bytes + 32); }
uint32_t TEXT2Inode::fileACL() const noexcept { return LE32(bytes + 104); }
// One field with two meanings: the upper 32 bits of a file's size, or the ACL block of a folder.
// The caller has to know which kind of inode it holds.
uint32_t TEXT2Inode::sizeHighOrDirACL() const noexcept { return LE32(bytes + 108); }
uint32_t TEXT2Inode::deletionTime() const noexcept { return LE32(bytes + 20); }
uint16_t TEXT2Inode::linksCount() const noexcept { return LE16(bytes + 26); }

// The pointers are 32-bit values that start at byte 40, so index 12 lies at byte 88. An index past
// the last pointer gives 0, which resolve() takes for a hole.
uint32_t TEXT2Inode::blockPointer(uint32_t index) const noexcept
{
    return index < ext2::BlockPointers ? LE32(bytes + 40 + 4 * index) : 0;
}

uint64_t TEXT2Inode::size() const noexcept
{
    uint64_t value = sizeLow();
    // The upper half is left out when the folder has a hashed index. Otherwise a low half of 5
    // with an upper half of 1 gives 4,294,967,301 bytes.
    if (!(flags() & ext2::InodeFlagHashedIndex)) value |= uint64_t{sizeHighOrDirACL()} << 32;
    return value;
}

// A short link keeps its target text in the bytes of the block pointers. Those bytes must not be
// followed as block numbers, so read() copies them straight from the inode.
bool TEXT2Inode::isFastSymlink() const noexcept
{
    return (mode() & ext2::ModeTypeMask) == ext2::ModeSymlink && size() < ext2::BlockPointers * 4 &&
           !hasForeignMapping();
}

// With extents or inline data the pointer area holds something other than block numbers. The
// reading methods refuse such an inode rather than follow those bytes as pointers.
bool TEXT2Inode::hasForeignMapping() const noexcept
{
    return (flags() & (ext2::InodeFlagExtents | ext2::InodeFlagInlineData)) != 0;
}

// Pointer 0 is a hole, which readers fill with zeros; a pointer at or beyond the volume's block
// count is a failure, which ends a read. Keeping the two apart lets sparse files be read past
// their gaps.
TEXT2Inode::TMapping TEXT2Inode::resolve(uint32_t pointer) const noexcept
{
    if (pointer == 0) return TMapping::hole;
    return pointer < volume->blockcount ? TMapping::mapped : TMapping::failed;
}

// On failure entries keeps what it held before, since the block is first read into a buffer of its
// own. On success it has exactly pointersPerBlock values, so indexes taken modulo that number stay
// in range.
bool TEXT2Inode::readIndirect(uint32_t block, std::vector<uint32_t>& entries)
{
    const uint32_t blockSize = volume->blockSize();
    std::vector<uint8_t> raw(blockSize);
    // The block number is widened before the multiplication; in 32 bits the offset would wrap
    // beyond 4 GiB.
    if (!volume->read(blockSize, raw.data(), int64_t{block} * blockSize)) {
        LogFmt(TLogLevel::Error, "inode %d: cannot read indirect block %d", number, block);
        return false;
    }
    entries.resize(pointersPerBlock);
    for (uint32_t i = 0; i < pointersPerBlock; ++i) entries[i] = LE32(raw.data() + 4 * i);
    return true;
}

// Translates a block index within the file to a block of the volume. Direct pointers are answered
// from the inode, the others through an indirect tree whose last leaf is kept, so reading in
// sequence loads a leaf once and not once per block. A zero pointer on an upper level makes the
// whole range below it a hole.
TEXT2Inode::TMapping TEXT2Inode::mapFileBlock(uint64_t fileBlock, uint32_t& block)
{
    block = 0;
    if (!volume || pointersPerBlock == 0) return TMapping::failed;
    if (fileBlock < ext2::DirectPointers) {
        block = blockPointer(static_cast<uint32_t>(fileBlock));
        return resolve(block);
    }
    const uint64_t p = pointersPerBlock;
    // Which of the single, double and triple indirect trees holds the
    // block, and the block's index inside that tree.
    uint64_t relative = fileBlock - ext2::DirectPointers;
    // With 256 pointers per block, file block 300 is 288 past the 12 direct ones. That exceeds the
    // single tree's 256, so levels becomes 2 and relative 32, its index inside the double tree.
    uint32_t levels = 1;
    uint64_t span = p;
    while (relative >= span) {
        relative -= span;
        // Beyond the triple tree an inode can map nothing more.
        if (++levels > 3) return TMapping::failed;
        span *= p;
    }
    // The file block that the leaf's first entry maps, used as the key of the kept leaf. For file
    // block 300 above it is 300 - 32 = 268, and blocks 268 to 523 share that leaf.
    const uint64_t leafFirst = fileBlock - relative % p;
    if (!leafValid_ || leafFirst_ != leafFirst) {
        // The leaf counts as valid again only after the new one has been read, so an early return
        // below makes the next call walk the tree anew.
        leafValid_ = false;
        // The single, double and triple trees hang from the three pointers that follow the direct
        // ones, in that order.
        uint32_t pointer = blockPointer(ext2::DirectPointers + levels - 1);
        // Down through the upper levels to the leaf that maps the block;
        // each level is one step, so a block that names itself ends too.
        for (uint32_t level = levels; level > 1; --level) {
            const TMapping state = resolve(pointer);
            if (state != TMapping::mapped) return state;
            if (!readIndirect(pointer, scratch_)) return TMapping::failed;
            // One entry of this level covers p to the power of level - 1 file blocks. With p = 256
            // and relative 600 in the double tree, below is 256 and entry 2 is taken; the leaf's
            // entry is then 600 % 256 = 88.
            uint64_t below = 1;
            for (uint32_t i = 1; i < level; ++i) below *= p;
            pointer = scratch_[(relative / below) % p];
        }
        const TMapping state = resolve(pointer);
        if (state != TMapping::mapped) return state;
        if (!readIndirect(pointer, leaf_)) return TMapping::failed;
        leafFirst_ = leafFirst;
        leafValid_ = true;
    }
    block = leaf_[relative % p];
    return resolve(block);
}

// What the recursive walkTree calls of one walk share. It holds the visitor by reference, so the
// visitor must outlive the walk; file blocks from blockLimit on are not visited.
struct TEXT2Inode::TTreeWalk {
    uint64_t blockLimit;
    const std::function<void(uint64_t, uint32_t)>& visit;
    // Mapped and indirect blocks still allowed: a tree whose pointers
    // lead to the same blocks again ends too.
    uint64_t budget;
};

// Calls visit with the file block and the volume block, in file order. Holes are skipped, while a
// bad pointer, an unreadable indirect block or a spent budget ends the walk without a sign to the
// caller. The kept leaf of mapFileBlock is neither used nor changed here.
void TEXT2Inode::forEachMappedBlock(uint64_t blockLimit, const std::function<void(uint64_t, uint32_t)>& visit)
{
    if (!volume || pointersPerBlock == 0) return;
    TTreeWalk walk{blockLimit, visit, uint64_t{volume->blockcount}};
    for (uint32_t i = 0; i < ext2::DirectPointers && i < blockLimit; ++i) {
        const uint32_t pointer = blockPointer(i);
        const TMapping state = resolve(pointer);
        if (state == TMapping::failed) return;
        if (state == TMapping::hole) continue;
        // The budget is tested before it is lowered, so a budget of N lets N blocks through. That
        // it wraps after 0 does no harm, because the walk ends at that point.
        if (walk.budget-- == 0) return;
        visit(i, pointer);
    }
    // The first file block of each tree. With 12 direct pointers and 256 per block the trees start
    // at 12, 268 and 65,804.
    uint64_t first = ext2::DirectPointers;
    uint64_t span = pointersPerBlock;
    for (uint32_t depth = 1; depth <= 3 && first < blockLimit; ++depth) {
        if (!walkTree(walk, blockPointer(ext2::DirectPointers + depth - 1), depth, first)) return;
        first += span;
        span *= pointersPerBlock;
    }
}

// Returns false to end the whole walk and true to go on with the next sibling. A hole returns
// true, so the range below it is passed over without a read.
bool TEXT2Inode::walkTree(TTreeWalk& walk, uint32_t pointer, uint32_t depth, uint64_t firstFileBlock)
{
    const TMapping state = resolve(pointer);
    if (state == TMapping::hole) return true;
    // Indirect blocks draw on the same budget as data blocks, so a tree that leads back into
    // itself runs out even where it reaches no data.
    if (state == TMapping::failed || walk.budget-- == 0) return false;
    std::vector<uint32_t> entries;
    if (!readIndirect(pointer, entries)) return false;
    uint64_t below = 1;
    for (uint32_t i = 1; i < depth; ++i) below *= pointersPerBlock;
    for (uint32_t i = 0; i < pointersPerBlock; ++i) {
        const uint64_t fileBlock = firstFileBlock + i * below;
        // Reaching the limit is no failure. The callers go on to a higher file block and stop at
        // their own limit test.
        if (fileBlock >= walk.blockLimit) return true;
        if (depth > 1) {
            if (!walkTree(walk, entries[i], depth - 1, fileBlock)) return false;
            continue;
        }
        const TMapping entry = resolve(entries[i]);
        if (entry == TMapping::failed) return false;
        if (entry == TMapping::hole) continue;
        if (walk.budget-- == 0) return false;
        walk.visit(fileBlock, entries[i]);
    }
    return true;
}

// True only where a block is really mapped; a hole and a failure both give false, and block is
// then not to be used.
bool TEXT2Inode::getBlockByOfs(uint64_t offset, uint32_t& block)
{
    if (!volume || volume->blockSize() == 0) return false;
    return mapFileBlock(offset / volume->blockSize(), block) == TMapping::mapped;
}

// Returns the number of bytes read, which may be fewer than asked, 0 at or past the end, and -1
// when the data is not block-mapped.
int64_t TEXT2Inode::read(void* buffer, int64_t count, int64_t offset)
{
    if (hasForeignMapping()) {
        LogFmt(TLogLevel::Error, "inode %d: its data is mapped by extents or inline, which is not read", number);
        return -1;
    }
    const uint64_t limit = size();
    if (isFastSymlink()) {
        if (offset < 0 || static_cast<uint64_t>(offset) >= limit || count <= 0) return 0;
        const auto n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(count), limit - offset));
        // The link's text starts where the first block pointer would be, at byte 40.
        std::memcpy(buffer, bytes + 40 + offset, n);
        return static_cast<int64_t>(n);
    }
    return readData(static_cast<uint8_t*>(buffer), count, offset, limit);
}

// The limit is a parameter because the callers measure the length differently: read() passes
// size(), readDirectory() the low half alone. A mapping or disk error ends the loop, and the bytes
// gathered until then are returned, so a short count is how the caller learns of it.
int64_t TEXT2Inode::readData(uint8_t* buffer, int64_t count, int64_t offset, uint64_t limit)
{
    if (!volume || !buffer || count <= 0 || offset < 0 || static_cast<uint64_t>(offset) >= limit) return 0;
    const uint64_t blockSize = volume->blockSize();
    const uint64_t end = std::min<uint64_t>(limit, static_cast<uint64_t>(offset) + static_cast<uint64_t>(count));
    uint64_t position = static_cast<uint64_t>(offset);
    while (position < end) {
        uint32_t block = 0;
        const TMapping state = mapFileBlock(position / blockSize, block);
        if (state == TMapping::failed) break;
        // A run starts with the rest of the current block. From offset 1,500 with blocks of 1,024
        // it first ends at 2,048, or earlier if the request does.
        uint64_t runEnd = std::min(end, (position / blockSize + 1) * blockSize);
        if (state == TMapping::hole) {
            std::memset(buffer + (position - offset), 0, runEnd - position);
            position = runEnd;
            continue;
        }
        // Join the blocks that follow on the disk into one read.
        uint32_t next = block;
        // File blocks mapped to 100, 101, 102 and 200 become one read of three blocks and a second
        // of one. A hole or a failed mapping only ends the run here; the outer loop meets that
        // block again and deals with it.
        while (runEnd < end && runEnd - position < kMaxReadRun) {
            uint32_t following = 0;
            if (mapFileBlock(runEnd / blockSize, following) != TMapping::mapped || following != next + 1) break;
            next = following;
            runEnd = std::min(end, runEnd + blockSize);
        }
        // The remainder is nonzero only where the request starts inside a block; later runs begin
        // on a block boundary.
        const uint64_t diskOfs = uint64_t{block} * blockSize + position % blockSize;
        if (!volume->read(static_cast<uint32_t>(runEnd - position), buffer + (position - offset),
                          static_cast<int64_t>(diskOfs))) {
            LogFmt(TLogLevel::Error, "inode %d: cannot read block %d", number, block);
            break;
        }
        position = runEnd;
    }
    return static_cast<int64_t>(position - static_cast<uint64_t>(offset));
}

// Appends the folder's entries, live and removed, to what the vector already holds. A malformed
// record ends the listing, but the entries found before it are kept.
void TEXT2Inode::readDirectory(std::vector<TEXT2DirEntry>& entries)
{
    if (!volume || hasForeignMapping()) {
        if (volume) LogFmt(TLogLevel::Error, "folder inode %d is not block-mapped", number);
        return;
    }
    // For a folder the upper size field is the ACL, so the low half alone is its length.
    const uint64_t dirSize = sizeLow();
    const uint64_t blockSize = volume->blockSize();
    const uint64_t pieceSize = std::max<uint64_t>(kDirectoryPiece / blockSize, 1) * blockSize;
    std::vector<uint8_t> piece(static_cast<size_t>(std::min(pieceSize, dirSize)));
    uint64_t pieceStart = 0;
    uint64_t pieceLength = 0;
    uint64_t position = 0;
    for (uint32_t entryNo = 0; position < dirSize; ++entryNo) {
        // A new piece is loaded when the 8 header bytes at position are not all in the current
        // one. It starts at the block that holds position, which keeps the whole record within one
        // piece.
        if (position < pieceStart || position + 8 > pieceStart + pieceLength) {
            pieceStart = position / blockSize * blockSize;
            const int64_t want = static_cast<int64_t>(std::min(pieceSize, dirSize - pieceStart));
            const int64_t got = readData(piece.data(), want, static_cast<int64_t>(pieceStart), dirSize);
            pieceLength = got > 0 ? static_cast<uint64_t>(got) : 0;
            // After a short read the header may still be missing, and then there is nothing more
            // to parse.
            if (position + 8 > pieceStart + pieceLength) break;
        }
        const TByteView record(piece.data() + (position - pieceStart), pieceStart + pieceLength - position);
        const uint32_t inode = record.le32(0);
        const uint16_t recordLength = record.le16(4);
        const bool typed = volume->dirEntriesHaveTypes();
        const uint16_t nameLength = typed ? record.u8(6) : record.le16(6);
        const uint8_t fileType = typed ? record.u8(7) : ext2::DirEntryUnknown;
        const uint64_t blockEnd = (position / blockSize + 1) * blockSize;
        // A folder begins with "." and "..", so the first two names must be 1 and 2 bytes long;
        // anything else is not a folder's data. A record also has to stay inside its block: with
        // blocks of 1,024, one of 12 bytes at 1,016 would end at 1,028 and is refused. The length
        // tests ensure that position moves forward.
        if (recordLength == 0 || (entryNo == 0 && nameLength != 1) || (entryNo == 1 && nameLength != 2) ||
            recordLength < 8u + nameLength || position + recordLength > std::min(dirSize, blockEnd) ||
            !record.has(8, nameLength)) {
            LogFmt(TLogLevel::Debug, "folder inode %d: malformed record %d at %d ends the listing", number, entryNo,
                   position);
            break;
        }
        if (nameLength > 0) {
            std::string name(reinterpret_cast<const char*>(record.at(8, nameLength)), nameLength);
            // The rest of ".." in a hashed folder holds the index root, and
            // a record without a name (an index node, an empty block) holds
            // no entries either.
            const bool slackHoldsIndex = entryNo == 1 && (flags() & ext2::InodeFlagHashedIndex);
            // The two dot entries are not listed, as they would lead a walk back to the folder
            // itself and its parent. A named record with inode 0 is reported as deleted.
            if (name != "." && name != "..") entries.push_back({inode, fileType, std::move(name), inode == 0});
            // The name "abc" uses 12 bytes; in a record of 1,012 the other 1,000 are searched for
            // removed entries.
            const uint32_t used = RecordBytesOfName(nameLength);
            if (!slackHoldsIndex && used < recordLength)
                readSlack(record.at(used, recordLength - used), recordLength - used, entries);
        }
        position += recordLength;
    }
}

// Searches the unused tail of a record for entries that were removed. Nothing says where one
// begins, so the search tries 4-byte steps until the fields at a place fit together. The caller
// makes sure that the volume is set.
void TEXT2Inode::readSlack(const uint8_t* slack, uint32_t length, std::vector<TEXT2DirEntry>& entries)
{
    const bool typed = volume->dirEntriesHaveTypes();
    uint32_t at = 0;
    while (at + 8 <= length) {
        const TByteView record(slack + at, length - at);
        const uint32_t inode = record.le32(0);
        const uint16_t recordLength = record.le16(4);
        const uint16_t nameLength = typed ? record.u8(6) : record.le16(6);
        const uint8_t fileType = typed ? record.u8(7) : ext2::DirEntryUnknown;
        // A removed entry keeps its whole record inside the one that took
        // it over; anything else is the remains of older names.
        bool plausible = nameLength > 0 && inode <= volume->InodesCount && fileType <= kLastFileType &&
                         recordLength % kRecordAlign == 0 && recordLength >= 8u + nameLength &&
                         recordLength <= length - at;
        std::string name;
        if (plausible) {
            name.assign(reinterpret_cast<const char*>(record.at(8, nameLength)), nameLength);
            // Neither a slash nor a zero byte can be part of a file name. The length 2 is given
            // because the zero byte would otherwise end the literal early.
            plausible = name != "." && name != ".." && name.find_first_of(std::string("/\0", 2)) == std::string::npos;
        }
        if (!plausible) {
            at += kRecordAlign;
            continue;
        }
        // An inode that names a live file again holds that file's data, not
        // the deleted one's.
        const std::unique_ptr<TEXT2Inode> node = inode != 0 ? volume->getInode(inode) : nullptr;
        // An entry with inode 0 is kept for its name alone. One whose inode cannot be loaded is
        // dropped, since it can't be shown to be free.
        if (inode == 0 || (node && node->isFree())) entries.push_back({inode, fileType, std::move(name), true});
        // The step is the size of the name's own record, not recordLength: a removed entry may
        // itself have taken over earlier ones, which lie in its tail.
        at += RecordBytesOfName(nameLength);
    }
}

// Appends one item per entry, owned by the vector; the items have no parent until the caller adds
// them to one. Creating an item loads its inode for size, times and rights.
void ReadEXT2Directory(TEXT2Inode& inode, std::vector<std::unique_ptr<TEXT2VolumeItem>>& items)
{
    std::vector<TEXT2DirEntry> entries;
    inode.readDirectory(entries);
    items.reserve(items.size() + entries.size());
    for (TEXT2DirEntry& entry : entries) {
        bool folder = entry.fileType == ext2::DirEntryDirectory;
        // Without a type in the entry (revision 0) the inode tells.
        if (entry.fileType == ext2::DirEntryUnknown && entry.inode != 0) {
            const std::unique_ptr<TEXT2Inode> node = inode.volume->getInode(entry.inode);
            folder = node && ext2::isDirectoryMode(node->mode());
        }
        auto item = std::make_unique<TEXT2VolumeItem>(entry.name, entry.inode, folder, inode.volume);
        // A removed entry that began its block keeps its name with inode 0;
        // the others stay in the slack of the entry before them, with their
        // inode, which on ext2 still maps the data.
        if (entry.deleted) item->flags |= TVolumeItem::DELETED;
        items.push_back(std::move(item));
    }
}

// ---- Item ----------------------------------------------------------------------------

TEXT2VolumeItem::TEXT2VolumeItem(const std::string& itemName, uint32_t inode, bool isContainer, TVolume* owner)
    : TVolumeItem(itemName, owner, isContainer), inodeNumber(inode)
{
    kindCode = kind::EXT2;
    // An unreadable inode must not cost the user the name: the item then exists without the
    // inode's data, and an exception is reported here instead of leaving the constructor.
    try {
        TEXT2Volume* ev = ext2Volume();
        std::unique_ptr<TEXT2Inode> node = ev ? ev->getInode(inodeNumber) : nullptr;
        if (!node) return;
        uid = node->uid();
        gid = node->gid();
        mode = node->mode();
        // The same inode field serves as the ACL of a folder here and as the upper half of a
        // file's size in the next line.
        acl = isContainer ? node->sizeHighOrDirACL() : node->fileACL();
        if (!isContainer) size = node->sizeLow() + (uint64_t{node->sizeHighOrDirACL()} << 32);
        modificationTime = node->modificationTime();
        accessTime = node->accessTime();
        changeTime = node->changeTime();
    } catch (const std::exception& e) {
        ExceptionCaught(e);
    }
}

TEXT2VolumeItem::~TEXT2VolumeItem() = default;

TEXT2Volume* TEXT2VolumeItem::ext2Volume() const
{
    // Gives null when there is no volume or it is of another type, so the callers test the result
    // before use.
    return dynamic_cast<TEXT2Volume*>(volume);
}

// 0 stands for "no block to show": folders, short links, data that is not block-mapped and files
// that begin with a hole.
int64_t TEXT2VolumeItem::getFirstDataBlock()
{
    TEXT2Volume* ev = ext2Volume();
    if (!ev || isContainer()) return 0;
    std::unique_ptr<TEXT2Inode> node = ev->getInode(inodeNumber);
    uint32_t block = 0;
    if (!node || node->hasForeignMapping() || node->isFastSymlink() || !node->getBlockByOfs(0, block)) return 0;
    return block;
}

std::string TEXT2VolumeItem::getAttributesText()
{
    std::string text = Format("UID=%d GID=%d, (ACL=%d)", uid, gid, acl);
    static constexpr std::pair<uint16_t, const char*> kTypes[] = {
        {ext2::ModeSocket, "socket"},        {ext2::ModeSymlink, "symbolic link"},
        {ext2::ModeRegular, "regular file"}, {ext2::ModeBlockDevice, "block device"},
        {ext2::ModeDirectory, "directory"},  {ext2::ModeCharDevice, "character device"},
        {ext2::ModeFifo, "fifo"}};
    // The type is a code and not a set of flags, so the masked value is compared as a whole.
    // Testing single bits would also find a directory and a regular file in a socket's code.
    for (const auto& [type, word] : kTypes)
        if ((mode & ext2::ModeTypeMask) == type) text += std::string(", ") + word;
    static constexpr std::pair<uint16_t, const char*> kSpecial[] = {
        {0x800, "user id set"}, {0x400, "group id set"}, {0x200, "sticky bit set"}};
    for (const auto& [bit, word] : kSpecial)
        if (mode & bit) text += std::string(", ") + word;
    static constexpr const char* kWho[] = {"user may: ", "group may: ", "other may: "};
    for (int who = 0; who < 3; ++who) {
        // The three rights of user, group and other sit at shifts 6, 3 and 0. Octal 640 gives 6
        // for the user and 4 for the group; the 0 of the others adds no text.
        const int shift = 6 - 3 * who;
        if (((mode >> shift) & 7) == 0) continue;
        text += std::string(", ") + kWho[who];
        if (mode & (4 << shift)) text += "read";
        if (mode & (2 << shift)) text += "write";
        if (mode & (1 << shift)) text += "execute";
    }
    return text;
}

// Keeps the inode between calls, so that a file read in sequence finds the last indirect leaf
// still loaded. An error yields 0 bytes, the same as the end of the file.
int32_t TEXT2VolumeItem::readfileAt(void* buffer, int32_t count, int64_t offset)
{
    if (!buffer || count <= 0 || offset < 0) return 0;
    try {
        // Reading changes the inode's kept leaf, so two reads of one item must not run at once.
        std::lock_guard guard(readLock_);
        if (!readInode_) {
            TEXT2Volume* ev = ext2Volume();
            readInode_ = ev ? ev->getInode(inodeNumber) : nullptr;
            if (!readInode_) return 0;
        }
        const int64_t n = readInode_->read(buffer, count, offset);
        // At the end of the file, or when nothing could be read, the inode is let go; a later read
        // loads it anew.
        if (n <= 0 || static_cast<uint64_t>(offset + n) >= readInode_->size()) readInode_.reset();
        return n > 0 ? static_cast<int32_t>(n) : 0;
    } catch (const std::exception& e) {
        ExceptionCaught(e);
        readInode_.reset();
        return 0;
    }
}

// Appends the file's data blocks in file order, without holes and without the indirect blocks.
// False means that the blocks could not be told; true may still go with a partial list.
bool TEXT2VolumeItem::listDataBlocks(TBlockStretches& stretches)
{
    TEXT2Volume* ev = ext2Volume();
    if (isContainer() || !ev || ev->blockSize() == 0) return false;
    try {
        std::unique_ptr<TEXT2Inode> inode = ev->getInode(inodeNumber);
        if (!inode || inode->hasForeignMapping()) return false;
        // Rounded up, so that a started block counts: 1,025 bytes in blocks of 1,024 give 2, and
        // an empty file gives 0.
        const uint64_t blocks = (size + ev->blockSize() - 1) / ev->blockSize();
        // A read ends where the mapping fails: nothing further is the file's.
        inode->forEachMappedBlock(blocks, [&](uint64_t, uint32_t block) { AppendBlock(stretches, block); });
        return true;
    } catch (const std::exception& e) {
        ExceptionCaught(e);
        return false;
    }
}

bool TEXT2VolumeItem::addChildren(TBaseObject*)
{
    return addChildren(0);
}

// Fills the folder from disk, and its subfolders for as many further levels as depth says: 0 reads
// this folder alone, 1 its direct subfolders too. False means that the item is no folder; a folder
// that cannot be read still gives true.
bool TEXT2VolumeItem::addChildren(int32_t depth)
{
    if (!isContainer()) return false;
    // A folder that already has children is not read again, which would list its entries twice.
    if (getChildCount(true) > 0 || hasFlag(NOADDCHILDREN)) return true;
    try {
        TEXT2Volume* ev = ext2Volume();
        std::unique_ptr<TEXT2Inode> node = ev ? ev->getInode(inodeNumber) : nullptr;
        if (!node) return true;
        std::vector<std::unique_ptr<TEXT2VolumeItem>> items;
        ReadEXT2Directory(*node, items);
        // Released before the recursion below, so a deep tree does not hold one loaded inode per
        // level.
        node.reset();
        // A deleted name may lead to this folder or one above it again.
        std::unordered_set<uint32_t> ancestors;
        // The set includes this folder itself, so an entry that names its own folder is caught as
        // well.
        for (TVolumeItem* item = this; item; item = item->parent)
            if (auto* ext2Item = dynamic_cast<TEXT2VolumeItem*>(item)) ancestors.insert(ext2Item->inodeNumber);
        for (auto& item : items) {
            TEXT2VolumeItem* child = item.get();
            if (child->isContainer() && ancestors.count(child->inodeNumber)) {
                LogFmt(TLogLevel::Warning, "folder %s (inode %d) lies inside itself; it is not opened", child->name,
                       child->inodeNumber);
                // The entry stays visible, but its own addChildren returns at once. Without this
                // mark, a removed name in folder 12 that leads to inode 12 would be opened again
                // at each level.
                child->setFlag(NOADDCHILDREN, true);
            }
            // Ownership passes to this folder only when addChild accepts the item. A refused one
            // stays with its unique_ptr and is freed with the vector.
            if (!addChild(child)) continue;
            item.release();
            child->setVolume(volume);
            if (depth > 0) child->addChildren(depth - 1);
        }
    } catch (const std::exception& e) {
        ExceptionCaught(e);
    }
    return true;
}

// Gives the saved copy the times and rights of the original. A failure is logged and does not undo
// the save, and failing to set the times does not keep the rights from being set.
void TEXT2VolumeItem::PostSave(const std::string& savedPath)
{
    Log(TLogLevel::Debug, "TEXT2VolumeItem.PostSave");
    try {
        if (!SetFileDateUnix(savedPath, modificationTime, changeTime, accessTime))
            LogFmt(TLogLevel::Error, "PostSave: cannot set the times of %s", savedPath);
        // Without inode data there are no rights to give.
        if (mode != 0 && !SetFileACLUnix(savedPath, mode))
            LogFmt(TLogLevel::Error, "PostSave: cannot set the rights of %s", savedPath);
    } catch (const std::exception& e) {
        ExceptionCaught(e);
    }
    Log(TLogLevel::Debug, "TEXT2VolumeItem.PostSave: done");
}

}  // namespace vestrel
