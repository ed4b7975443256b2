// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/listedblocks.h"

#include <algorithm>
#include <cstdint>

namespace vestrel {

void TListedAllocationBlocks::add(int64_t first, int64_t count)
{
    if (sealed_ || first < 0 || count <= 0 || first > INT64_MAX - count) return;
    stretches_.push_back({first, first + count});
}

void TListedAllocationBlocks::seal()
{
    if (sealed_) return;
    sealed_ = true;
    std::sort(stretches_.begin(), stretches_.end(),
              [](const TStretch& a, const TStretch& b) { return a.first < b.first; });
    // In start order a stretch overlaps an earlier one exactly when it
    // starts in front of the furthest end so far; both are then doubtful,
    // the one that reached that end as well as this one.
    std::vector<bool> doubtful(stretches_.size(), false);
    int64_t furthestEnd = INT64_MIN;
    size_t reachedBy = 0;
    for (size_t i = 0; i < stretches_.size(); ++i) {
        if (stretches_[i].first < furthestEnd) {
            doubtful[i] = true;
            doubtful[reachedBy] = true;
        }
        if (stretches_[i].end > furthestEnd) {
            furthestEnd = stretches_[i].end;
            reachedBy = i;
        }
    }
    std::vector<TStretch> kept;
    for (size_t i = 0; i < stretches_.size(); ++i) {
        if (doubtful[i]) continue;
        if (!kept.empty() && kept.back().end == stretches_[i].first)
            kept.back().end = stretches_[i].end;
        else
            kept.push_back(stretches_[i]);
    }
    kept.shrink_to_fit();
    stretches_ = std::move(kept);
}

size_t TListedAllocationBlocks::firstEndingAfter(int64_t block) const
{
    const auto after = std::upper_bound(stretches_.begin(), stretches_.end(), block,
                                        [](int64_t b, const TStretch& s) { return b < s.end; });
    return static_cast<size_t>(after - stretches_.begin());
}

bool TListedAllocationBlocks::contains(int64_t block) const
{
    size_t hint = 0;
    return contains(block, hint);
}

bool TListedAllocationBlocks::contains(int64_t block, size_t& hint) const
{
    if (!sealed_) return false;
    // The stretches are sorted and apart: the one at the hint answers when
    // the block lies in front of its end and behind the end of the one
    // before it; a block past it most often lies before the next one's end.
    const auto firstAfterIs = [&](size_t at) {
        return at <= stretches_.size() && (at == stretches_.size() || block < stretches_[at].end) &&
               (at == 0 || block >= stretches_[at - 1].end);
    };
    if (!firstAfterIs(hint) && !firstAfterIs(++hint)) hint = firstEndingAfter(block);
    return hint < stretches_.size() && stretches_[hint].first <= block;
}

int64_t TListedAllocationBlocks::blockCount() const
{
    int64_t count = 0;
    for (const TStretch& stretch : stretches_) count += stretch.end - stretch.first;
    return count;
}

void TListedAllocationBlocks::clear()
{
    stretches_.clear();
    stretches_.shrink_to_fit();
    sealed_ = false;
}

}  // namespace vestrel
