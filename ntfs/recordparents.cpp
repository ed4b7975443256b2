// SPDX-License-Identifier: GPL-3.0-or-later
#include "ntfs/recordparents.h"

#include <algorithm>
#include <mutex>
#include <tuple>

#include "core/logging.h"
#include "disks/disks.h"
#include "ntfs/mftslice.h"
#include "ntfs/ntfsrecords.h"
#include "ntfs/ntfsvolume.h"

namespace vestrel {

namespace {

// Records below this number are the volume's own files.
constexpr int64_t FirstUserRecord = 16;
// The header flag of a record that holds a folder index.
constexpr uint16_t HeaderFlagFolder = 0x2;

}  // namespace

// Goes through $MFT slice by slice, with take() marking the records that folder indexes list and
// noting the parents that names point at. Links whose records turned out to be indexed are then
// dropped, and the rest are sorted and checked for missing folders. The lookups search links_ and
// folders_ by halves, so both must stay in the order set here. The volume stays locked during the
// walk.
std::unique_ptr<TRecordParents> TRecordParents::Walk(TNTFSVolume& volume)
{
    TFileRecord* mft = volume.MFT.get();
    const uint32_t recordSize = volume.ntfsparams->BytesPerFileRecord;
    if (!mft || !mft->dataObj || recordSize == 0) return nullptr;
    std::lock_guard guard(volume.lock());
    // A damaged $MFT may claim any size: no more records than the volume holds.
    const int64_t count = std::min(mft->dataObj->getDataSize(), volume.bytesOnDisk()) / recordSize;
    auto parents = std::unique_ptr<TRecordParents>(new TRecordParents());
    // One bit per record: listed by some folder index.
    std::vector<bool> indexed(static_cast<size_t>(std::max<int64_t>(count, 0)), false);
    const int64_t perSlice = TMFTSlice::MaxRecords(volume);
    constexpr uint32_t options =
        TFileRecord::loParseAttributes | TFileRecord::loParseIndexRoot | TFileRecord::loReadIndexAllocation;
    // Record 0 is $MFT itself, neither a folder nor a user's file, so the walk starts at 1.
    for (int64_t first = 1; first < count; first += perSlice) {
        const TMFTSlice slice(volume, first, perSlice);
        for (int64_t m = first; m < std::min(count, first + perSlice); ++m) {
            // Records not in use are passed over, so the names of deleted files make no links.
            const std::unique_ptr<TFileRecord> record = slice.record(m, options);
            if (record && record->isValid() && record->isInUse()) parents->take(m, *record, indexed);
        }
    }
    auto& links = parents->links_;
    // take() can skip only records whose folder came earlier. File 50 listed by folder 90 was
    // still noted at 50 and goes here, after all indexes are read. A link numbered count or above
    // has no bit and stays.
    std::erase_if(links, [&](const TLink& l) { return l.mftNo < count && indexed[static_cast<size_t>(l.mftNo)]; });
    // Parent comes first because forEachLink() needs each parent's links in one run; the record
    // comes next so that its links to one parent are neighbours.
    const auto key = [](const TLink& l) { return std::tie(l.parent, l.mftNo, l.parentSequence); };
    std::sort(links.begin(), links.end(), [&](const TLink& a, const TLink& b) { return key(a) < key(b); });
    // A file with both a long and a DOS name points at the same folder twice; the two equal links
    // become one.
    links.erase(std::unique(links.begin(), links.end(), [&](const TLink& a, const TLink& b) { return key(a) == key(b); }),
                links.end());
    links.shrink_to_fit();
    std::sort(parents->folders_.begin(), parents->folders_.end(),
              [](const TFolder& a, const TFolder& b) { return a.mftNo < b.mftNo; });
    parents->folders_.shrink_to_fit();
    // Links are sorted by parent, so a comparison with the last number keeps orphanParents_
    // ascending and free of duplicates. isLink() needs folders_ sorted by now.
    for (const TLink& link : links)
        if (!parents->isLink(link, true) &&
            (parents->orphanParents_.empty() || parents->orphanParents_.back() != link.parent))
            parents->orphanParents_.push_back(link.parent);
    volume.LogFmt(TLogLevel::Info, "%d names of records in use lie in no folder index; %d of their folders are gone",
                  links.size(), parents->orphanParents_.size());
    return parents;
}

void TRecordParents::take(int64_t mftNo, TFileRecord& record, std::vector<bool>& indexed)
{
    if (!record.baseRecordCont && (record.HeaderFlags & HeaderFlagFolder)) {
        folders_.push_back({mftNo, record.SequenceNumber});
        // Other indexes ($Secure's, $Quota's) key other things than files.
        const TAttributeIndexRoot* root = record.indexRootAttr;
        // Child numbers come from the disk, so those outside the bit table are passed over.
        if (root && root->name == "$I30")
            for (const auto& [child, entry] : root->entries)
                if (child >= 0 && static_cast<size_t>(child) < indexed.size()) indexed[static_cast<size_t>(child)] = true;
    }
    // A name in an extension record is a name of its base record.
    const int64_t owner = record.baseRecordCont ? record.baseRecordCont->MFTNo : mftNo;
    // This must come after the index part: the root folder is record 5, and its entries still have
    // to be marked.
    if (owner < FirstUserRecord) return;
    // Most files come after their folder and are known to be indexed by now.
    if (static_cast<size_t>(owner) < indexed.size() && indexed[static_cast<size_t>(owner)]) return;
    for (const auto& attribute : record.fAttributes) {
        const auto* name = dynamic_cast<const TAttributeFilename*>(attribute.get());
        if (!name || !name->isValid()) continue;
        const int64_t parent = MFTNumberOf(name->parentReference);
        // Record 0 is no folder, and a record that names itself would become its own child.
        if (parent == 0 || parent == owner) continue;
        // The top 16 bits of a reference are the sequence number: 0x0003000000000040 is record 64
        // with sequence 3.
        links_.push_back({parent, owner, static_cast<uint16_t>(name->parentReference >> 48)});
    }
}

// Tells whether the link's folder is live, compared with what the caller asks for. With folder 64
// now at sequence 4, a link to 64 with sequence 3 is an orphan, while one with 4 or 0 is live.
bool TRecordParents::isLink(const TLink& link, bool toLiveFolder) const
{
    const auto folder = std::lower_bound(folders_.begin(), folders_.end(), link.parent,
                                         [](const TFolder& f, int64_t n) { return f.mftNo < n; });
    // A reference without a sequence number names whatever folder has the
    // number.
    const bool live = folder != folders_.end() && folder->mftNo == link.parent &&
                      (link.parentSequence == 0 || folder->sequence == link.parentSequence);
    return live == toLiveFolder;
}

// Finds the first link of parent by binary search and calls f until the parent changes; an unknown
// parent gives no calls.
template <typename F>
void TRecordParents::forEachLink(int64_t parent, F&& f) const
{
    auto it = std::lower_bound(links_.begin(), links_.end(), parent,
                               [](const TLink& l, int64_t n) { return l.parent < n; });
    for (; it != links_.end() && it->parent == parent; ++it) f(*it);
}

// The result ascends by record number. Two links of one record can both be live, one with sequence
// 0 and one with the folder's own; they are neighbours, so checking the last entry removes the
// repeat.
std::vector<int64_t> TRecordParents::unindexedChildren(int64_t folder, const TIdxDirEntryTable* indexed) const
{
    std::vector<int64_t> children;
    forEachLink(folder, [&](const TLink& link) {
        if (!isLink(link, true) || (indexed && indexed->find(link.mftNo))) return;
        if (children.empty() || children.back() != link.mftNo) children.push_back(link.mftNo);
    });
    return children;
}

// Takes the links that unindexedChildren() refuses. A record can still appear in both results for
// one number if its names carry different sequence numbers.
std::vector<int64_t> TRecordParents::orphansOf(int64_t number) const
{
    std::vector<int64_t> orphans;
    forEachLink(number, [&](const TLink& link) {
        if (isLink(link, false) && (orphans.empty() || orphans.back() != link.mftNo)) orphans.push_back(link.mftNo);
    });
    return orphans;
}

}  // namespace vestrel
