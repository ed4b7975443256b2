// SPDX-License-Identifier: GPL-3.0-or-later
// Sorted, non-overlapping ranges of 64-bit block numbers, each with a
// caller's data pointer. A range added over others swallows them; ranges
// that only touch stay separate. Adding and finding take O(log n), so a
// collection can hold the bad blocks or the file-system structures of a
// whole disk.
#pragma once

#include <cstdint>
#include <memory>

namespace vestrel {

struct TRange {
    int64_t first = 0;
    int64_t last = 0;  // inclusive, never below first
    void* data = nullptr;  // not owned

    friend bool operator==(const TRange&, const TRange&) = default;
};

class TRangeCollection {
public:
    TRangeCollection();
    ~TRangeCollection();
    TRangeCollection(const TRangeCollection& other);
    TRangeCollection& operator=(const TRangeCollection& other);

    int64_t Count() const noexcept;
    bool IsEmpty() const noexcept { return Count() == 0; }

    // The ranges in ascending order; EBadIndex outside 0 .. Count() - 1. The
    // reference stays valid until the collection changes.
    const TRange& Get(int64_t index) const;

    // Adds blocks first to last and answers the index of the range that
    // holds them afterwards; -1 (and no change) when first > last. A range
    // holding first or last is widened (the one holding first keeps its
    // data); ranges inside the new one are dropped.
    int64_t Add(void* data, int64_t first, int64_t last);

    // Index of the range holding block, with remaining := its last - block;
    // -1 when no range holds it (remaining untouched).
    int64_t Find(int64_t block, int64_t& remaining) const;

    // Index of the range with the same first and last block, or -1.
    int64_t IndexOf(const TRange& range) const;

    // Makes this collection a copy of other; the two share nothing.
    void Assign(const TRangeCollection& other);

    void Clear() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vestrel
