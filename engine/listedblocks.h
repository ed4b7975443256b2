// SPDX-License-Identifier: GPL-3.0-or-later
// Allocation blocks whose data a file-system walk of a deleted-files scan
// has listed as a deleted file's, with that file's name and its place on
// the volume. The scan's used-block test takes them as it takes a live
// file's: the signature scan would only show that file a second time, under
// a made-up name, and the other searches find nothing in a file's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vestrel {

class TListedAllocationBlocks {
public:
    // A stretch of count blocks from first on that one deleted file's data
    // fills; ignored while sealed.
    void add(int64_t first, int64_t count);
    // Takes the stretches added so far as final. A block that two of them
    // claim is left out: only one of those files can still hold it, and the
    // signature scan may find what is there.
    void seal();
    // Whether a sealed stretch holds the block; false before seal.
    bool contains(int64_t block) const;
    // The same answer for a caller that asks of blocks mostly in rising
    // order (the scan): hint is the caller's, starts at 0, and keeps the
    // stretch the last answer looked at, so that the next block is told
    // from it and the one after it without a search of all of them.
    bool contains(int64_t block, size_t& hint) const;
    // The blocks the sealed stretches hold, for the log.
    int64_t blockCount() const;
    void clear();

private:
    // The first stretch that ends after block, or the end.
    size_t firstEndingAfter(int64_t block) const;

    struct TStretch {
        int64_t first = 0;
        int64_t end = 0;  // one past the last block
    };
    std::vector<TStretch> stretches_;
    bool sealed_ = false;
};

}  // namespace vestrel
