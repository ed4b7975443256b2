// SPDX-License-Identifier: GPL-3.0-or-later
// The records in use that no folder index of a mounted volume reaches, with
// the folders their names point at, found by one walk over $MFT and every
// folder index. A crash before an index was written, a driver that writes
// it late, or an index block that cannot be read leaves such files; their
// own $FILE_NAME still names their folder, so the folder lists them from
// here, and a file whose folder is gone (or is now another record) goes to
// a folder named after the missing number.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vestrel {

class TFileRecord;
class TIdxDirEntryTable;
class TNTFSVolume;

class TRecordParents {
public:
    // Reads every record of the volume's $MFT and every folder index once;
    // nullptr without $MFT.
    static std::unique_ptr<TRecordParents> Walk(TNTFSVolume& volume);

    // The unindexed records that name folder (with its sequence number) as
    // their parent, less those that indexed (the folder's index as it reads
    // now; nullptr for none) holds.
    std::vector<int64_t> unindexedChildren(int64_t folder, const TIdxDirEntryTable* indexed) const;
    // The unindexed records that name number as their parent while no
    // folder in use has that number and sequence.
    std::vector<int64_t> orphansOf(int64_t number) const;
    // The numbers that orphans name as their parent, ascending.
    const std::vector<int64_t>& orphanParents() const noexcept { return orphanParents_; }

private:
    // One name of a record: its parent's number and the sequence number the
    // reference carries.
    struct TLink {
        int64_t parent;
        int64_t mftNo;
        uint16_t parentSequence;
    };
    struct TFolder {
        int64_t mftNo;
        uint16_t sequence;
    };

    // Notes what one record of the walk tells: a folder, the entries of its
    // index, the names of the record.
    void take(int64_t mftNo, TFileRecord& record, std::vector<bool>& indexed);
    bool isLink(const TLink& link, bool toLiveFolder) const;
    template <typename F>
    void forEachLink(int64_t parent, F&& f) const;

    std::vector<TLink> links_;      // by parent, then record; unindexed only
    std::vector<TFolder> folders_;  // by number
    std::vector<int64_t> orphanParents_;
};

}  // namespace vestrel
