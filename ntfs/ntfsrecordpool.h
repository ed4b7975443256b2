// SPDX-License-Identifier: GPL-3.0-or-later
// The carved MFT records and index blocks that the lost-file scan collects
// from anywhere on a disk. A disk of terabytes may hold millions of records,
// so a pooled record keeps only what rebuilding volumes and listing their
// trees needs; an item that reads a file loads its record again from the
// disk at the record's offset.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vestrel {

class TFileRecord;
class TNTFSVolume;

// A cluster size that a volume rebuilt without its boot sector may have:
// a power of two from 512 to 65536 bytes.
bool IsRebuildClusterSize(uint32_t size);

// Clusters lcn .. lcn + length - 1 of a non-resident attribute.
struct TClusterRun {
    int64_t lcn = 0;
    int64_t length = 0;
};

// Appends the runs that hold clusters (sparse ones left out) of every valid
// non-resident attribute the record holds itself, and of its attribute list
// where that is non-resident.
void AppendClusterRuns(const TFileRecord& record, std::vector<TClusterRun>& runs);

// One carved record: numbers, name, place, folder index geometry.
struct TPooledRecord {
    // Status bits, those of TFileRecord's fStatus.
    static constexpr uint16_t stValid = 0x0008;
    static constexpr uint16_t stTagged = 0x0040;
    static constexpr uint16_t stPooled = 0x0080;
    static constexpr uint16_t stSyntheticParent = 0x0100;
    static constexpr uint16_t stOrphan = 0x0200;
    // The carved record was not in use: its file had been deleted.
    static constexpr uint16_t stDeleted = 0x0400;
    // The status of a substitute parent: synthetic, pooled, tagged, valid.
    static constexpr uint16_t stSubstitute = stSyntheticParent | stPooled | stTagged | stValid;

    // Bits of indexFlags.
    static constexpr uint8_t ixHasRoot = 0x1;
    static constexpr uint8_t ixLarge = 0x2;

    // The record as the scan parsed it from its carved bytes.
    static TPooledRecord From(const TFileRecord& record, uint32_t recordSize);

    bool has(uint16_t bits) const noexcept { return (fStatus & bits) != 0; }
    void set(uint16_t bits) noexcept { fStatus |= bits; }
    bool isTagged() const noexcept { return has(stTagged); }
    bool isDeleted() const noexcept { return has(stDeleted); }
    bool hasIndexRoot() const noexcept { return (indexFlags & ixHasRoot) != 0; }
    bool isLargeIndex() const noexcept { return (indexFlags & ixLarge) != 0; }
    bool isDirectory() const noexcept;

    int64_t MFTNo = 0;
    // The parent's number; for an extension record its base record's.
    int64_t ParentMFTNo = 0;
    int64_t Ofs = -1;
    // First cluster of the folder's $I30 allocation; -1 without one.
    int64_t indexFirstLcn = -1;
    // The size of the unnamed data as the record gives it (0 without one);
    // -1 for a record with an attribute list, whose data may lie in an
    // extension record that only its volume can load.
    int64_t dataSize = -1;
    // The volume the record belongs to (or is being tried with); not owned.
    TNTFSVolume* volume = nullptr;
    std::string name;
    uint32_t fileAttributes = 0;
    uint32_t bytesPerIndexBlock = 0;
    uint32_t recordSize = 0;
    uint16_t fStatus = 0;
    uint8_t clustersPerIndexBlock = 0;
    uint8_t indexFlags = 0;
    // Where the pool keeps the record's cluster runs (TRecordPools::runsOf);
    // 0 where it keeps none.
    uint32_t runsAt = 0;
};

// Records by a number, many per number. Entries come in scan order and are
// sorted once the scan is over (equal numbers keep that order); entries
// added later (substitute parents) go to a small map of their own.
class TRecordIndex {
public:
    void add(int64_t key, TPooledRecord* record);
    void freeze();
    size_t size() const noexcept { return sorted_.size() + late_.size(); }
    bool empty() const noexcept { return size() == 0; }

    // f(record) for every record under key, in order, until f answers false.
    template <typename F>
    void forEach(int64_t key, F&& f) const
    {
        auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                                   [](const Entry& e, int64_t k) { return e.first < k; });
        for (; it != sorted_.end() && it->first == key; ++it)
            if (!f(it->second)) return;
        auto [first, last] = late_.equal_range(key);
        for (auto late = first; late != last; ++late)
            if (!f(late->second)) return;
    }
    // Every entry in key order (the late ones after the sorted ones).
    template <typename F>
    void forAll(F&& f) const
    {
        for (size_t i = 0; i < sorted_.size(); ++i)
            if (!f(sorted_[i].second)) return;
        for (const auto& [key, record] : late_)
            if (!f(record)) return;
    }

private:
    using Entry = std::pair<int64_t, TPooledRecord*>;
    std::vector<Entry> sorted_;
    std::multimap<int64_t, TPooledRecord*> late_;
    bool frozen_ = false;
};

// The pools of one lost-file scan, shared by every volume rebuilt from it
// and freed with the last of them.
class TRecordPools {
public:
    // Keeps a copy; the pool's records never move.
    TPooledRecord* add(const TPooledRecord& record);
    // Sorts the tables for lookups; the scan adds nothing after it.
    void freeze();
    // Keeps the cluster runs of a record in use, a few bytes a run: a
    // volume rebuilt without its $Bitmap marks its allocation from them
    // without reading every record again.
    void keepRunsOf(TPooledRecord& pooled, const TFileRecord& record);
    // The runs kept of a record, in place of runs; false where none were.
    bool runsOf(const TPooledRecord& pooled, std::vector<TClusterRun>& runs) const;
    // Forgets volumes that are being freed.
    void dropVolumes(const std::set<const TNTFSVolume*>& volumes);
    size_t recordCount() const noexcept { return records_.size(); }

    TRecordIndex recordPoolPMFTNo;    // by parent number
    TRecordIndex recordPoolSMFTNo;    // by own number
    TRecordIndex recordPoolExtMFTNo;  // extension records by base number

private:
    std::deque<TPooledRecord> records_;
    // Per record: its run count, then each run's LCN as a difference from
    // the one before and its length, all as variable-length numbers.
    std::vector<uint8_t> runBytes_;
    // The runs of the record keepRunsOf is packing, reused for the next.
    std::vector<TClusterRun> runScratch_;
};

// An INDX block found on the disk: where, which VCN, whose folder.
struct TPooledIndexBlock {
    int64_t diskOffset = -1;
    int64_t VCN = 0;
};

// The first index blocks (VCN 0) of folders by the folders' MFT numbers:
// only a first block places its volume. Folders of different volumes share
// numbers (every volume has the same first folders), so a number may hold
// several blocks.
class TIndexPool {
public:
    // Keeps a first block; true when it was kept.
    bool put(int64_t folder, const TPooledIndexBlock& block);
    size_t size() const noexcept { return blocks_.size(); }
    bool empty() const noexcept { return blocks_.empty(); }
    void clear() { blocks_.clear(); }
    const std::multimap<int64_t, TPooledIndexBlock>& blocks() const noexcept { return blocks_; }

private:
    std::multimap<int64_t, TPooledIndexBlock> blocks_;
};

}  // namespace vestrel
