// SPDX-License-Identifier: GPL-3.0-or-later
// Folder indexes: the $I30 B-tree from its root through the INDX blocks of
// $INDEX_ALLOCATION into one table of entries per folder, and INDX blocks
// found loose on a disk.
#include <algorithm>
#include <cstring>
#include <limits>

#include "core/filetimes.h"
#include "core/logging.h"
#include "ntfs/ntfsrecords.h"
#include "ntfs/ntfsvolume.h"

namespace vestrel {

namespace {

// All three sizes are in bytes. In the root value the index header starts at 0x10, in an INDX
// block at 0x18 (BlockHeaderOffset), and the first-entry offset stored there counts from the start
// of that index header, not from the start of the value or block.
constexpr uint32_t EntryHeaderSize = 0x10;
constexpr uint32_t IndexHeaderSize = 0x10;
constexpr uint32_t BlockHeaderOffset = 0x18;

// Name space 1 is Win32 and 3 is a name that serves as both Win32 and DOS. The table lets only
// these two push out a DOS alias; 0 (POSIX) and 2 (DOS) do not.
bool IsLongName(uint8_t nameSpace)
{
    return nameSpace == 1 || nameSpace == 3;
}

bool IsShortName(uint8_t nameSpace)
{
    return nameSpace == 0 || nameSpace == 2;
}

constexpr uint8_t NameSpaceDOS = 2;

// One entry of a node, checked against the node's end.
struct TNodeEntry {
    // Points into the caller's node buffer and owns nothing, so the entry must not outlive that
    // buffer.
    const uint8_t* p = nullptr;
    uint32_t length = 0;
    uint32_t flags = 0;
    bool hasSubNode() const { return (flags & TIdxDirEntry::FlagSubNode) != 0; }
    bool isLast() const { return (flags & TIdxDirEntry::FlagLast) != 0; }
    // The sub-node VCN fills the last 8 bytes of the entry, behind key and padding. Call this only
    // when hasSubNode() is true and CheckEntry returned ok, since that guarantees a length of at
    // least 0x18.
    int64_t subNodeVCN() const { return static_cast<int64_t>(LE64(p + length - 8)); }
};

// Both end and damaged stop a walk. The difference is that damaged is logged, and in the index
// root it also counts as an error.
enum class TEntryCheck { ok, end, damaged };

// The entry at pos of a node of end bytes: its header and its length lie
// inside the node, a sub-node pointer inside the entry, and a file entry's
// key, name included, inside the entry.
TEntryCheck CheckEntry(const uint8_t* node, size_t pos, size_t end, TNodeEntry& entry)
{
    // pos is compared first so that the unsigned end - pos cannot wrap. With end 0x1000 and pos
    // 0xFF8 only 8 bytes are left, too few for a header, and the node counts as finished.
    if (pos >= end || end - pos < EntryHeaderSize) return TEntryCheck::end;
    entry.p = node + pos;
    entry.length = LE16(entry.p + 0x08);
    entry.flags = LE32(entry.p + 0x0C);
    // A zero length would keep a walk on the same entry forever, so it is taken as the end of the
    // node.
    if (entry.length == 0) return TEntryCheck::end;
    if (entry.length < EntryHeaderSize || entry.length > end - pos) return TEntryCheck::damaged;
    if (entry.hasSubNode() && entry.length < EntryHeaderSize + 8) return TEntryCheck::damaged;
    // The last entry of a node carries no key, so only the others must have room for a whole file
    // name.
    if (!entry.isLast() && TIdxDirEntry::NeededBytes(entry.p, entry.length) == 0) return TEntryCheck::damaged;
    return TEntryCheck::ok;
}

}  // namespace

// ---- TIdxDirEntry --------------------------------------------------------------

uint32_t TIdxDirEntry::NeededBytes(const uint8_t* p, size_t size)
{
    // The size test comes before p[0x50] is read. That byte counts UTF-16 units of two bytes, so a
    // 5-character name needs NameOffset + 10 bytes. Zero means the entry does not fit; otherwise
    // the result is the bytes used up to the end of the name.
    if (!p || size < NameOffset) return 0;
    const uint32_t needed = NameOffset + 2u * p[0x50];
    return needed <= size ? needed : 0;
}

// An entry that does not fit leaves every field at its default. valid is set last, and only when a
// name was decoded, so callers can test it alone.
TIdxDirEntry::TIdxDirEntry(const uint8_t* p, size_t size)
{
    if (NeededBytes(p, size) == 0) return;
    const uint64_t reference = LE64(p);
    MFTNo = MFTNumberOf(reference);
    // A file reference holds the record number in its low 48 bits and the sequence number in the
    // top 16: 0x0005000000000026 is record 38, sequence 5.
    sequenceNumber = static_cast<uint16_t>(reference >> 48);
    entryFlags = LE32(p + 0x0C);
    const uint8_t* key = p + KeyOffset;
    ParentMFTNo = MFTNumberOf(LE64(key));
    // Item times are UTC throughout.
    creationTime = FileTimeToUnixTime(static_cast<int64_t>(LE64(key + 0x08)));
    modificationTime = FileTimeToUnixTime(static_cast<int64_t>(LE64(key + 0x10)));
    mftChangeTime = FileTimeToUnixTime(static_cast<int64_t>(LE64(key + 0x18)));
    accessTime = FileTimeToUnixTime(static_cast<int64_t>(LE64(key + 0x20)));
    // The key holds two sizes; 0x30 is the real data size, and the allocated size just before it
    // at 0x28 is not used.
    dataSize = static_cast<int64_t>(LE64(key + 0x30));
    attributeFlags = LE32(key + 0x38);
    nameSpace = key[0x41];
    // A name space outside 0 to 3 leaves the name empty, which makes the entry invalid.
    if (IsLongName(nameSpace) || IsShortName(nameSpace)) name = UTF16LEText(p + NameOffset, p[0x50]);
    valid = !name.empty();
}

// Several entries may share one MFT number, since hard links give a file more than one name in a
// folder. If "LONGNA~1.TXT" (DOS) is held and "Long name.txt" (Win32) arrives, the alias is
// erased; in the opposite order the alias is refused. The entry must not be null, and when false
// is returned it is destroyed.
bool TIdxDirEntryTable::add(std::unique_ptr<TIdxDirEntry> entry)
{
    const auto [first, last] = entries_.equal_range(entry->MFTNo);
    const bool dosName = entry->nameSpace == NameSpaceDOS;
    bool held = false;
    for (auto it = first; it != last; ++it) {
        // The same name twice, or a DOS alias beside a name of the file.
        if (it->second->name == entry->name || dosName) return false;
        held = true;
    }
    // A long name takes the place of the DOS aliases held for the file.
    if (held && IsLongName(entry->nameSpace))
        for (auto it = first; it != last;)
            it = it->second->nameSpace == NameSpaceDOS ? entries_.erase(it) : std::next(it);
    // std::move is only a cast here, and the object itself stays where it is, so taking its MFTNo
    // in the same call is sound.
    entries_.emplace(entry->MFTNo, std::move(entry));
    return true;
}

// With several names held for one number this gives one of them. The table keeps ownership, and a
// later add of a long name may erase a DOS alias handed out here.
const TIdxDirEntry* TIdxDirEntryTable::find(int64_t mftNo) const
{
    auto it = entries_.find(mftNo);
    return it == entries_.end() ? nullptr : it->second.get();
}

// ---- TAttributeIndexAllocation ----------------------------------------------------

TAttributeIndexAllocation::TAttributeIndexAllocation(const TRecordBuffer& buffer, uint32_t offset,
                                                     TFileRecord* record, int mode)
    : TAttribute(buffer, offset, record, mode)
{
}

// True means that readBlock can be used, not that the body is in memory: in blockwise mode nothing
// has been read yet. Failure marks the attribute invalid, which ParseIndex tests before and after
// the call.
bool TAttributeIndexAllocation::LoadBody(bool blockByBlock)
{
    const int64_t mftNo = record ? record->MFTNo : 0;
    try {
        if (isResident()) {
            setValid(false);
            LogFmt(TLogLevel::Error, "AttributeIndexAllocation is Resident! (MFTNo: %d)", mftNo);
            return false;
        }
        if (hasBody()) return true;
        const int64_t size = getAllocatedSize();
        if (size <= 0) {
            setValid(false);
            return false;
        }
        // An allocation cannot be larger than its volume, so such a size comes from a damaged
        // record and is refused before any memory is reserved for it. Without a record or volume
        // this test is skipped.
        if (record && record->fVolume && size > record->fVolume->bytesOnDisk()) {
            LogFmt(TLogLevel::Error, "index allocation of %d bytes is more than the volume holds (MFTNo: %d)", size,
                   mftNo);
            setValid(false);
            return false;
        }
        int64_t runBase = 0;
        uint32_t clusters = 0;
        int32_t runPos = 0;
        // A missing run is not fatal here; firstLCN -1 only notes that the start has no cluster.
        if (!FindRunForVCN(this, firstLCN, clusters, getStartVCN(), runPos, runBase)) firstLCN = -1;
        if (blockByBlock) {
            blockwise = true;
            return true;
        }
        if (size > MaxBodySize) {
            // A folder this large is read one index block at a time.
            LogFmt(TLogLevel::Debug, "index allocation of %d bytes is read block by block (MFTNo: %d)", size, mftNo);
            blockwise = true;
            return true;
        }
        // The buffer is left uninitialised, which is fine because it is kept only when the read
        // fills all of it.
        body = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
        bodySize = static_cast<uint32_t>(size);
        const int64_t read = ReadNonResidentBody(this, body.get(), bodySize, 0, bodySize, true, false);
        // Each block's signature is checked when it is read: one damaged
        // block leaves the others readable.
        if (read == size) return true;
        // An unreadable cluster costs only the blocks in it: the others are
        // read one at a time.
        LogFmt(TLogLevel::Warning,
               "index allocation of MFTNo %d reads only partly (%d of %d bytes, LowVCN=%d, HighVCN=%d): its blocks "
               "are read one by one",
               mftNo, read, size, getStartVCN(), getLastVCN());
        // FreeBody also clears blockwise, so the flag has to be set after this call.
        FreeBody();
        blockwise = true;
        return true;
    } catch (const std::exception& e) {
        setValid(false);
        FreeBody();
        ExceptionCaught(e);
        throw;
    }
}

void TAttributeIndexAllocation::FreeBody()
{
    body.reset();
    bodySize = 0;
    blockwise = false;
}

// Gives out a copy of one block, from the loaded body or straight from disk, so callers need not
// know which mode is active. Only a complete block counts as success.
bool TAttributeIndexAllocation::readBlock(int64_t position, uint32_t size, std::vector<uint8_t>& out)
{
    if (position < 0 || size == 0) return false;
    if (!blockwise) {
        // position is checked against bodySize first, so the unsigned subtraction cannot wrap. In
        // a body of 8192 bytes a 4096-byte block fits at 4096, but at 8192 nothing is left and the
        // read is refused.
        if (!body || position > int64_t{bodySize} || bodySize - static_cast<uint64_t>(position) < size) return false;
        out.assign(body.get() + position, body.get() + position + size);
        return true;
    }
    // Subtracting the size from the allocation avoids the overflow that position + size could
    // cause.
    if (position > getAllocatedSize() - int64_t{size}) return false;
    out.assign(size, 0);
    return ReadNonResidentBody(this, out.data(), size, position, size, true, false) == size;
}

// ---- TAttributeIndexRoot ------------------------------------------------------------

TAttributeIndexRoot::TAttributeIndexRoot(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* record, int mode)
    : TAttribute(buffer, offset, record, mode)
{
    const TNTFSVolume* volume = record ? record->fVolume : nullptr;
    if (volume) {
        // The volume's values stand in when the root value is missing or too short; otherwise the
        // folder's own header replaces them below. A cluster larger than the block gives 0 here
        // (4096 / 8192), a case ReadIndexBlock handles.
        bytesPerIndexBlock = volume->ntfsparams->BytesPerIndexBlock;
        clustersPerIndexBlock = bytesPerIndexBlock / std::max<uint32_t>(1, volume->ntfsparams->BytesPerClus);
    }
    const uint8_t* v = getValue();
    // 0x20 bytes cover the 0x10 bytes of root header and the 0x10 bytes of index header, up to the
    // flags read at 0x1C.
    if (!v || getValueLength() < 0x20) return;
    indexedType = LE32(v + 0x00);
    collationRule = LE32(v + 0x04);
    bytesPerIndexBlock = LE32(v + 0x08);
    clustersPerIndexBlock = LE32(v + 0x0C);
    rootFlags = LE32(v + 0x1C);
}

// A small index is complete once its root is parsed. A large one also needs its blocks read, with
// no previewed entries left to count down.
bool TAttributeIndexRoot::isComplete() const noexcept
{
    if (!(flags & flagRootParsed)) return false;
    return !isLargeIndex() || ((flags & flagSubNodesRead) && previewCount == 0);
}

// A missing or invalid allocation matters only after the blocks were read. The allocation pointer
// belongs to the latest ParseIndex call, which resets it at its start.
bool TAttributeIndexRoot::isUsable() const noexcept
{
    if (!isValid()) return false;
    const bool needsBlocks = (flags & flagRootParsed) && isLargeIndex() && (flags & flagSubNodesRead);
    return !needsBlocks || (allocation && allocation->isValid());
}

int64_t TAttributeIndexRoot::ownerMFTNo() const
{
    return record ? record->MFTNo : 0;
}

// The first call walks the root and saves its sub-node VCNs; a later call leaves the root alone
// and follows the saved ones. So a preview can be completed by a full read without adding the root
// entries twice. visitedVCNs_ is cleared each time, because the full read must pass through the
// previewed blocks again.
void TAttributeIndexRoot::ParseIndex(uint32_t options, TFileRecord* owner)
{
    allocation = nullptr;
    parseOptions = options;
    visitedVCNs_.clear();
    bool error = false;
    if (!(options & TFileRecord::loParseIndexRoot)) return;
    const uint8_t* v = getValue();
    if (!(flags & flagRootParsed) && (!isResident() || !v)) return;
    if (!owner) owner = record;
    try {
        if (isLargeIndex() && (options & TFileRecord::loReadIndexAllocation)) {
            // The error is assumed until the allocation is found, loaded and still valid. The root
            // entries are parsed even if this fails.
            error = true;
            allocation = dynamic_cast<TAttributeIndexAllocation*>(
                FindAttribute(owner, ntfsattr::IndexAllocation, 0, 0, "$I30", false, 0));
            if (!allocation)
                LogFmt(TLogLevel::Debug, "IndexAllocAttr not found! MFTNo=%d", ownerMFTNo());
            else if (allocation->isValid())
                // A preview walks a few blocks of the folder: it reads them
                // alone, not the whole allocation.
                error = !(allocation->LoadBody((options & TFileRecord::loPreviewIndex) != 0) && allocation->isValid());
        }
        const bool readBlocks = (options & TFileRecord::loReadIndexAllocation) && allocation &&
                                allocation->hasBody() && allocation->isValid();
        if (!(flags & flagRootParsed)) {
            const size_t end = static_cast<size_t>(getValueLength());
            // The offset stored at 0x10 counts from the index header, so a stored 0x10 puts the
            // first entry at 0x20. A value too short to hold the field starts at its end, and the
            // walk stops at once.
            const size_t first = end >= 0x14 ? size_t{IndexHeaderSize} + LE32(v + 0x10) : end;
            size_t pos = first;
            TNodeEntry entry;
            for (;;) {
                const TEntryCheck check = CheckEntry(v, pos, end, entry);
                if (check == TEntryCheck::damaged) {
                    LogFmt(TLogLevel::Debug, "index root entry at %d does not fit the value (MFTNo=%d)", pos,
                           ownerMFTNo());
                    error = true;
                }
                if (check != TEntryCheck::ok) break;
                // The sub-node is followed before the entry itself, as its names sort earlier.
                // This has to come before the isLast test, because the last entry can still point
                // to the block with the greatest names.
                if (entry.hasSubNode()) {
                    const int64_t vcn = entry.subNodeVCN();
                    // Saved even when blocks are not read now, so that a later call can pick them
                    // up.
                    subNodeVCNs.push_back(vcn);
                    // A damaged sub-tree leaves the others to be read.
                    if (readBlocks && !ReadIndexBlock(0, vcn)) {
                        LogFmt(TLogLevel::Debug, "IndexAllocation parsing error at attr subVCN=%d", vcn);
                        error = true;
                    }
                }
                if (entry.isLast()) break;
                AddDirEntry(entry.p, entry.length);
                pos += entry.length;
            }
            // Set even after a damaged entry, so the entries already taken are not parsed again.
            setFlag(flagRootParsed, true);
        } else if (!(flags & flagSubNodesRead) && readBlocks) {
            for (int64_t vcn : subNodeVCNs)
                if (!ReadIndexBlock(0, vcn)) {
                    LogFmt(TLogLevel::Debug, "Stopping indexAllocation parsing at attr subVCN=%d", vcn);
                    error = true;
                }
        }
        // A preview leaves this flag unset, and that is what lets a later full call read the
        // blocks.
        if (readBlocks && !(options & TFileRecord::loPreviewIndex)) setFlag(flagSubNodesRead, true);
        if (error) setFlag(flagIndexError, true);
    } catch (const std::exception& e) {
        // The body is released on both ways out. The attribute is not owned here, and the pointer
        // stays set for isUsable.
        if (allocation) allocation->FreeBody();
        ExceptionCaught(e);
        throw;
    }
    if (allocation) allocation->FreeBody();
}

// Reads one block and, through walkBlockEntries, the blocks below it. True means that at least one
// entry was taken from this sub-tree, so false covers unreadable blocks as well as those that
// added nothing.
bool TAttributeIndexRoot::ReadIndexBlock(uint32_t level, int64_t vcn)
{
    // A full preview takes no entry from any further block, so the block
    // would add nothing: it is not read.
    if ((parseOptions & TFileRecord::loPreviewIndex) && previewCount >= PreviewEntries) return false;
    if (level > MaxBTreeDepth) {
        LogFmt(TLogLevel::Error, "reclevel > MaxBTreeDepth (%d>%d)", level, MaxBTreeDepth);
        return false;
    }
    if (!allocation || !allocation->hasBody()) return false;
    // Sub-node pointers that meet again (a cycle, or many entries naming one
    // block) read the block once.
    if (!visitedVCNs_.insert(vcn).second) {
        LogFmt(TLogLevel::Debug, "index block VCN %d is referenced again (MFTNo=%d)", vcn, ownerMFTNo());
        return false;
    }
    const uint32_t size = bytesPerIndexBlock;
    // The size comes from disk and decides how much memory is reserved. Below 0x28 bytes the block
    // and index headers would not fit.
    if (size < BlockHeaderOffset + IndexHeaderSize || size > TNTFSParams::MaxRecordSize) {
        LogFmt(TLogLevel::Error, "bytes per index block %d out of range (MFTNo=%d)", size, ownerMFTNo());
        return false;
    }
    try {
        const TNTFSVolume* volume = record ? record->fVolume : nullptr;
        // VCNs are turned into bytes through the index's own ratio: a 4096-byte block counted as 8
        // units gives 512 bytes per VCN, so VCN 24 lies at 12288. With a ratio of 0 the volume's
        // cluster size is used.
        const int64_t bytesPerVCN = clustersPerIndexBlock > 0 ? int64_t{size} / clustersPerIndexBlock
                                                              : (volume ? int64_t{volume->ntfsparams->BytesPerClus} : 0);
        int64_t position = -1;
        // On overflow the product is left wrapped and could look like a valid position, so it is
        // set back to -1.
        if (vcn < 0 || bytesPerVCN <= 0 || __builtin_mul_overflow(vcn, bytesPerVCN, &position)) position = -1;
        std::vector<uint8_t> block;
        if (position < 0 || position > allocation->getAllocatedSize() - int64_t{size}) {
            LogFmt(TLogLevel::Error, "IdxBlock for VCN %d exceeds indexallocation body size %d", vcn,
                   allocation->getAllocatedSize());
            return false;
        }
        const bool read = allocation->readBlock(position, size, block);
        if (read && std::memcmp(block.data(), "INDX", 4) != 0) {
            LogFmt(TLogLevel::Debug, "Bad indexAllocation block signature! VCN=%d, MFTNo=%d", vcn, ownerMFTNo());
            if (record) record->AttributeError = type;
        }
        // A sector the disk could not read comes back as zeros. Trials of a
        // geometry (the lost-file scan's) miss blocks as a matter of course;
        // a volume that mounted does not.
        if (!read || std::memcmp(block.data(), "INDX", 4) != 0) {
            const bool mounted = volume && volume->hasFlag(TVolume::flag_mountSuccess);
            LogFmt(mounted ? TLogLevel::Error : TLogLevel::Debug,
                   "index block VCN %d of MFTNo %d cannot be read or is damaged: it is skipped, the files it lists are "
                   "taken from their own records",
                   vcn, ownerMFTNo());
            return false;
        }
        // Fixup puts back the last two bytes of each sector, which NTFS replaces with a check
        // value on disk. It has to run before the entries are read, as one may lie across a sector
        // end.
        TFileRecord::ApplyFixup(block.data(), size, ownerMFTNo());
        const size_t first = size_t{BlockHeaderOffset} + LE32(block.data() + BlockHeaderOffset);
        bool any = false;
        // The walk's own result is not needed: entries taken before a damaged one still count
        // through any.
        walkBlockEntries(block, first, level, any);
        return any;
    } catch (const std::exception& e) {
        ExceptionCaught(e);
        throw;
    }
}

// Calls ReadIndexBlock for sub-nodes, which calls back here one level deeper. Only damage gives
// false. any is set and never cleared, so a gain anywhere below is passed up.
bool TAttributeIndexRoot::walkBlockEntries(const std::vector<uint8_t>& block, size_t first, uint32_t level, bool& any)
{
    const bool preview = (parseOptions & TFileRecord::loPreviewIndex) != 0;
    size_t pos = first;
    TNodeEntry entry;
    for (;;) {
        const TEntryCheck check = CheckEntry(block.data(), pos, block.size(), entry);
        if (check == TEntryCheck::damaged) {
            LogFmt(TLogLevel::Debug, "index entry at %d of an index block does not fit it (MFTNo=%d)", pos,
                   ownerMFTNo());
            return false;
        }
        if (check == TEntryCheck::end) return true;
        if (entry.hasSubNode() && ReadIndexBlock(level + 1, entry.subNodeVCN())) any = true;
        if (entry.isLast()) return true;
        if (preview) {
            if (previewCount >= PreviewEntries) return true;
            // Counted before the entry is examined, so entries that AddDirEntry passes over count
            // too. The full read depends on this to skip the same number.
            ++previewCount;
            if (!AddDirEntry(entry.p, entry.length)) return true;
            any = true;
        } else if (previewCount > 0) {
            // The full read walks in the same order as the preview and counts its entries back
            // down. If the preview took 10, the first 10 are skipped, the eleventh is added, and
            // previewCount ends at 0 as isComplete requires.
            --previewCount;
        } else {
            // A refused entry names another folder as its parent, so the rest of the block is left
            // out.
            if (!AddDirEntry(entry.p, entry.length)) return true;
            any = true;
        }
        pos += entry.length;
    }
}

// False means that the entry does not fit or belongs to another folder. Entries left out on
// purpose return true, so the walk goes on.
bool TAttributeIndexRoot::AddDirEntry(const uint8_t* p, size_t size)
{
    if (TIdxDirEntry::NeededBytes(p, size) == 0) return false;
    const int64_t mftNo = MFTNumberOf(LE64(p));
    const int64_t parent = MFTNumberOf(LE64(p + TIdxDirEntry::KeyOffset));
    if (record && !record->baseRecordCont) {
        // MFTNo 0 stands for a number not yet known, and the first entry supplies it. If that
        // entry names parent 40, the record becomes 40 and a later entry with parent 41 is
        // refused.
        if (record->MFTNo == 0) {
            record->MFTNo = parent;
        } else if (parent != record->MFTNo) {
            LogFmt(TLogLevel::Error, "record MFTNo %d does not match to dirEntry ParentMFTNo %d", record->MFTNo,
                   parent);
            return false;
        }
    }
    // Records 0 to 11 are NTFS's own metadata files. An entry pointing back to the folder itself
    // would make it its own child.
    if (mftNo <= 11 || (record && mftNo == record->MFTNo)) return true;
    if (parseOptions & TFileRecord::loCheckIndexOnly) {
        ++checkedEntries;
        return true;
    }
    // A duplicate or DOS alias refused by the table is no error, so its result is not passed on.
    entries.add(std::make_unique<TIdxDirEntry>(p, size));
    return true;
}

// ---- TFileRecord re-initialisation -------------------------------------------------

void TFileRecord::ReInitAllNonResidentAttr(uint32_t options)
{
    LogFmt(TLogLevel::Debug, "ReInitAllNonResidentAttr: %s @ %d (%d)", getFileName(), Ofs, options);
    // An attribute list that came out empty is read again first, since the index allocation may be
    // reachable only through it.
    if (attrListAttr && attrListAttr->entries.empty()) {
        attrListAttr->ReInitAttrListStruc();
        if (!attrListAttr->entries.empty()) ResolveFromAttributeList(*this);
    }
    if (!indexRootAttr) return;
    // An earlier failed load may have marked the allocation invalid, and ParseIndex would then not
    // try to load it again.
    if (TAttribute* found = FindAttribute(this, ntfsattr::IndexAllocation, 0, 0, "$I30", false, 0))
        found->setValid(true);
    // Zero asks for a preview, made only if none is held; any other value asks for the full read.
    // Beyond that the value is not passed on.
    if (options == 0) {
        if (indexRootAttr->previewCount == 0)
            indexRootAttr->ParseIndex(loParseIndexRoot | loReadIndexAllocation | loPreviewIndex, this);
    } else {
        indexRootAttr->ParseIndex(loParseIndexRoot | loReadIndexAllocation, this);
    }
}

// ---- TRcvdIndxBlk ------------------------------------------------------------------

std::unique_ptr<TRcvdIndxBlk> TRcvdIndxBlk::CreateFromIndxBlock(const uint8_t* buffer, uint32_t blockSize,
                                                                int64_t diskOffset)
{
    auto block = std::make_unique<TRcvdIndxBlk>();
    if (!buffer || blockSize < BlockHeaderOffset + IndexHeaderSize) return block;
    block->VCN = static_cast<int64_t>(LE64(buffer + 0x10));
    block->diskOffset = diskOffset;
    size_t pos = size_t{BlockHeaderOffset} + LE32(buffer + BlockHeaderOffset);
    // Only the header and the key up to the name are asked to lie inside
    // the block; the name itself is bounded by it as well.
    constexpr size_t HeaderAndKey = 0x54;
    while (pos < blockSize && blockSize - pos >= HeaderAndKey) {
        const uint8_t* p = buffer + pos;
        const uint32_t length = LE16(p + 0x08);
        // The last entry has no key, so the walk must stop before a parent is read from it. A zero
        // length would never move pos forward.
        if (length == 0 || (LE32(p + 0x0C) & TIdxDirEntry::FlagLast)) break;
        const int64_t parent = MFTNumberOf(LE64(p + TIdxDirEntry::KeyOffset));
        if (block->ParentMFTNo == 0) {
            block->ParentMFTNo = parent;
        } else if (parent != block->ParentMFTNo) {
            // All entries of one block belong to one folder, so two different parents mean that
            // the contents are mixed. The entries gathered so far stay in the block, but it is
            // marked invalid.
            block->valid = false;
            return block;
        }
        // The length is cut to what is left of the block, so a name running past its end fails the
        // size check in TIdxDirEntry.
        block->AddDirEntry(p, std::min<size_t>(length, blockSize - pos));
        if (block->entries.size() >= MaxEntries) break;
        pos += length;
    }
    block->valid = !block->entries.empty() && block->ParentMFTNo != 0;
    return block;
}

bool TRcvdIndxBlk::AddDirEntry(const uint8_t* p, size_t size)
{
    try {
        // size must exceed 0x50 before the name length at that offset can be read.
        if (!p || size <= 0x50 || p[0x50] == 0) return false;
        auto entry = std::make_unique<TIdxDirEntry>(p, size);
        // valid guarantees a non-empty name, which front() needs. Names that start with a dot are
        // left out, among them the root folder's entry for itself.
        if (!entry->valid || entry->name.front() == '.') return false;
        return entries.add(std::move(entry));
    } catch (const std::exception& e) {
        // Unlike the index root's methods, this one does not rethrow: a failing entry is dropped
        // and the walk goes on to the next.
        LogFmt(TLogLevel::Error, "TRcvdIndxBlk.AddDirEntry: EXCEPTION occured: %s at address: %p", e.what(),
               static_cast<const void*>(this));
        return false;
    }
}

}  // namespace vestrel
