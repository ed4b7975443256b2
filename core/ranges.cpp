// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/ranges.h"

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <functional>

#include "core/containers.h"

namespace vestrel {

// Keyed by first block; the order-statistics tree answers a range's index
// and the range at an index in O(log n), as a sorted array would in O(1)
// but without its O(n) insertion.
struct TRangeCollection::Impl {
    using Tree = __gnu_pbds::tree<int64_t, TRange, std::less<int64_t>, __gnu_pbds::rb_tree_tag,
                                  __gnu_pbds::tree_order_statistics_node_update>;
    Tree ranges;

    struct Located {
        Tree::point_const_iterator range;  // end() when no range starts at or before the block
        int64_t index = -1;
        bool holds = false;  // the range holds the block
    };

    // The last range starting at or before block and its index, in one
    // descent that counts the ranges passed on the left.
    Located Locate(int64_t block) const
    {
        Located found{ranges.end(), -1, false};
        int64_t passed = 0;
        for (auto node = ranges.node_begin(); node != ranges.node_end();) {
            const auto left = node.get_l_child();
            const int64_t leftSize = left == ranges.node_end() ? 0 : static_cast<int64_t>(left.get_metadata());
            if ((*node)->first <= block) {
                found.range = *node;
                found.index = passed + leftSize;
                passed += leftSize + 1;
                node = node.get_r_child();
            } else {
                node = left;
            }
        }
        found.holds = found.index >= 0 && block <= found.range->second.last;
        return found;
    }

    int64_t IndexOfFirst(int64_t first) const { return static_cast<int64_t>(ranges.order_of_key(first)); }
};

TRangeCollection::TRangeCollection() : impl_(std::make_unique<Impl>()) {}
TRangeCollection::~TRangeCollection() = default;

TRangeCollection::TRangeCollection(const TRangeCollection& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}

TRangeCollection& TRangeCollection::operator=(const TRangeCollection& other)
{
    Assign(other);
    return *this;
}

int64_t TRangeCollection::Count() const noexcept
{
    return static_cast<int64_t>(impl_->ranges.size());
}

const TRange& TRangeCollection::Get(int64_t index) const
{
    if (index < 0 || index >= Count()) detail::RaiseBadGet();
    return impl_->ranges.find_by_order(static_cast<size_t>(index))->second;
}

int64_t TRangeCollection::Add(void* data, int64_t first, int64_t last)
{
    if (first > last) return -1;
    auto& ranges = impl_->ranges;
    const auto start = impl_->Locate(first);
    const auto end = impl_->Locate(last);
    if (start.holds && end.holds && start.index == end.index) return start.index;

    const int64_t startFirst = start.holds ? start.range->first : 0;
    const int64_t endFirst = end.holds ? end.range->first : 0;
    const int64_t endLast = end.holds ? end.range->second.last : 0;
    void* const endData = end.holds ? end.range->second.data : nullptr;
    // The ranges starting inside (first, last] other than the end range lie
    // strictly inside the new one and are dropped.
    if (end.index > start.index) {
        for (auto it = ranges.upper_bound(first); it != ranges.end() && it->first <= last;) {
            if (end.holds && it->first == endFirst)
                ++it;
            else
                it = ranges.erase(it);
        }
    }

    if (start.holds) {
        ranges.find(startFirst)->second.last = end.holds ? endLast : last;
        if (end.holds) ranges.erase(endFirst);
        return start.index;
    }
    if (end.holds) {
        ranges.erase(endFirst);
        ranges.insert({first, TRange{first, endLast, endData}});
    } else {
        ranges.insert({first, TRange{first, last, data}});
    }
    // Every range before the new one started before first.
    return start.index + 1;
}

int64_t TRangeCollection::Find(int64_t block, int64_t& remaining) const
{
    const auto found = impl_->Locate(block);
    if (!found.holds) return -1;
    remaining = found.range->second.last - block;
    return found.index;
}

int64_t TRangeCollection::IndexOf(const TRange& range) const
{
    const auto it = impl_->ranges.find(range.first);
    if (it == impl_->ranges.end() || it->second.last != range.last) return -1;
    return impl_->IndexOfFirst(range.first);
}

void TRangeCollection::Assign(const TRangeCollection& other)
{
    if (this != &other) impl_->ranges = other.impl_->ranges;
}

void TRangeCollection::Clear() noexcept
{
    impl_->ranges.clear();
}

}  // namespace vestrel
