// SPDX-License-Identifier: GPL-3.0-or-later
// The list of known unreadable block ranges of one disk. The entries keep
// their insertion order (that is what the file and the options dialog show);
// beside them a sorted, merged index of the blocks they cover answers the
// read path's questions in O(log n).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/baseobject.h"

namespace vestrel {

class TDisk;

class TBadBlockEntry final : public TBaseObject {
    VESTREL_FINAL_CLASS(TBadBlockEntry)
public:
    TBadBlockEntry(int64_t from, int64_t to) : fromBlock(from), toBlock(to) {}
    int64_t fromBlock;
    int64_t toBlock;  // inclusive
};

class TBadBlockMan final : public TBaseObject {
    VESTREL_FINAL_CLASS(TBadBlockMan)
public:
    static constexpr const char* BadBlockListHeader = "Tavrel - DORVANTIS v5.0 - bad block list";
    static constexpr const char* ColumnHeader = "fromBlock;toBlock;";

    explicit TBadBlockMan(TDisk* disk) : disk(disk) {}

    int32_t getCount() const noexcept { return static_cast<int32_t>(entries.size()); }
    // nullptr for an index outside the list.
    TBadBlockEntry* getEntry(int32_t index) const;
    TDisk* getDisk() const noexcept { return disk; }

    // Widens the latest entry that the range overlaps or touches, else
    // appends a new one; ignored when fromBlock > toBlock.
    void add(int64_t fromBlock, int64_t toBlock);
    // Removes the first entry with exactly these bounds.
    void remove(int64_t fromBlock, int64_t toBlock);
    void clear();
    // Orders the entries by their first block.
    void sort();

    bool isBadBlock(int64_t block) const;
    // The read path's question for the chunk [cur, curEnd] of a request that
    // ends at last. False when cur is bad: curEnd becomes the end of the bad
    // stretch that holds cur (at most last). True when cur is readable:
    // curEnd is cut to end before the first bad block after cur.
    bool clipRange(int64_t& cur, int64_t& curEnd, int64_t last) const;

    bool isSorted() const noexcept { return sorted; }
    bool isModified() const noexcept { return modified; }
    void setModified(bool value) noexcept { modified = value; }

    // The file's content; empty for an empty list.
    std::string getAsText() const;
    // Written to a temporary file beside the target and renamed over it, so
    // a failed save leaves the old list intact. False (logged) on failure.
    bool saveToFile(const std::string& fileName) const;
    // Replaces the entries by the file's; a file that cannot be opened
    // leaves the list unchanged. Blank and unreadable lines are skipped.
    bool loadFromFile(const std::string& fileName);

private:
    void indexAdd(int64_t fromBlock, int64_t toBlock);
    void rebuildIndex();

    std::vector<std::unique_ptr<TBadBlockEntry>> entries;
    // Disjoint, non-touching runs: first block -> last block.
    std::map<int64_t, int64_t> merged;
    TDisk* disk;
    bool sorted = false;
    bool modified = false;
};

}  // namespace vestrel
