// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/containers.h"
#include "core/ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <set>
#include <vector>

namespace vestrel {

// Checks TRangeCollection with hand-written merge cases, boundary lookups and a long random run
// against a slow model. The tests fill a collection through Add, and Ranges copies it out through
// Count and Get so that whole contents can be compared in one assertion. Tag gives each added
// range its own data pointer, which shows whose data survived a merge. In the random run
// ReferenceAdd repeats each Add on a plain vector, while a set of single blocks gives a second,
// independent view. GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the
// namespace of TRange.
void PrintTo(const TRange& r, std::ostream* os)
{
    *os << "[" << r.first << "," << r.last << " data " << r.data << "]";
}

namespace {

// The tests only compare and print these pointers, so the number need not be a real address.
void* Tag(intptr_t n)
{
    return reinterpret_cast<void*>(n);
}

std::vector<TRange> Ranges(const TRangeCollection& c)
{
    std::vector<TRange> out;
    for (int64_t i = 0; i < c.Count(); ++i) out.push_back(c.Get(i));
    return out;
}

// The merge rule written out the slow way: every range meeting the new one
// is swallowed; the range holding the new first block survives with its
// data, else the one holding the new last block, else the new range.
void ReferenceAdd(std::vector<TRange>& ranges, void* data, int64_t first, int64_t last)
{
    TRange merged{first, last, data};
    // Both pointers lead into ranges, which must therefore stay unchanged until the final
    // assignment.
    const TRange* start = nullptr;
    const TRange* end = nullptr;
    std::vector<TRange> kept;
    for (const TRange& r : ranges) {
        // Both ends of a range are inclusive: 10..20 and 21..30 do not meet, while 10..20 and
        // 20..30 share block 20 and merge.
        if (r.last < first || r.first > last) {
            kept.push_back(r);
            continue;
        }
        if (r.first <= first && first <= r.last) start = &r;
        if (r.first <= last && last <= r.last) end = &r;
        merged.first = std::min(merged.first, r.first);
        merged.last = std::max(merged.last, r.last);
    }
    // The order decides the data when both ends are held: 15..35 added to 10..20 and 30..40 keeps
    // the data of 10..20.
    if (start)
        merged.data = start->data;
    else if (end)
        merged.data = end->data;
    kept.push_back(merged);
    std::sort(kept.begin(), kept.end(), [](const TRange& a, const TRange& b) { return a.first < b.first; });
    ranges = kept;
}

// The ranges in before are replayed through Add, so they must not meet each other; index is what
// the last Add must return, -1 for a refusal.
struct MergeCase {
    const char* name;
    std::vector<TRange> before;
    TRange added;
    std::vector<TRange> after;
    int64_t index;
};

TEST(TRangeCollectionTest, MergesOnInsertion)
{
    const std::vector<MergeCase> cases = {
        {"bridges two ranges", {{10, 20, Tag(1)}, {30, 40, Tag(2)}}, {15, 35, Tag(3)}, {{10, 40, Tag(1)}}, 0},
        {"swallows the range it passes", {{10, 20, Tag(1)}, {25, 28, Tag(2)}}, {15, 35, Tag(3)}, {{10, 35, Tag(1)}}, 0},
        {"touching stays separate", {{10, 20, Tag(1)}}, {21, 30, Tag(2)}, {{10, 20, Tag(1)}, {21, 30, Tag(2)}}, 1},
        {"inside changes nothing", {{10, 20, Tag(1)}}, {12, 18, Tag(2)}, {{10, 20, Tag(1)}}, 0},
        {"covering replaces", {{10, 20, Tag(1)}}, {5, 30, Tag(2)}, {{5, 30, Tag(2)}}, 0},
        {"end range widens down", {{0, 2, Tag(1)}, {10, 20, Tag(2)}}, {5, 12, Tag(3)}, {{0, 2, Tag(1)}, {5, 20, Tag(2)}}, 1},
        {"start range widens up", {{10, 20, Tag(1)}, {40, 50, Tag(2)}}, {15, 30, Tag(3)}, {{10, 30, Tag(1)}, {40, 50, Tag(2)}}, 0},
        {"inserted in order", {{10, 20, Tag(1)}, {40, 50, Tag(2)}}, {25, 30, Tag(3)},
         {{10, 20, Tag(1)}, {25, 30, Tag(3)}, {40, 50, Tag(2)}}, 1},
        {"one block ranges", {{5, 5, Tag(1)}, {7, 7, Tag(2)}}, {5, 7, Tag(3)}, {{5, 7, Tag(1)}}, 0},
        {"refused when reversed", {{10, 20, Tag(1)}}, {30, 25, Tag(2)}, {{10, 20, Tag(1)}}, -1},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TRangeCollection ranges;
        for (const TRange& r : c.before) ranges.Add(r.data, r.first, r.last);
        // The index is the position after merging: 5..12 joins 10..20 behind 0..2, so the answer
        // is 1.
        EXPECT_EQ(ranges.Add(c.added.data, c.added.first, c.added.last), c.index);
        EXPECT_EQ(Ranges(ranges), c.after);
    }
}

TEST(TRangeCollectionTest, FindAnswersTheHoldingRangeAndWhatRemains)
{
    TRangeCollection ranges;
    int64_t remaining = -99;
    // A failed lookup must leave the output argument alone, which the impossible remainder -99
    // makes visible.
    EXPECT_EQ(ranges.Find(0, remaining), -1);
    EXPECT_EQ(remaining, -99);

    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    ranges.Add(nullptr, 10, 20);
    ranges.Add(nullptr, 30, 40);
    // This range ends at the largest int64_t, so arithmetic that steps past its last block would
    // overflow.
    ranges.Add(nullptr, kMax - 5, kMax);
    struct Probe {
        int64_t block, index, remaining;
    };
    // The remainder counts the blocks after the probed one: block 10 in 10..20 leaves 10, block 20
    // leaves 0.
    for (const Probe& p : std::vector<Probe>{{10, 0, 10}, {20, 0, 0}, {30, 1, 10}, {kMax, 2, 0}}) {
        SCOPED_TRACE(p.block);
        EXPECT_EQ(ranges.Find(p.block, remaining), p.index);
        EXPECT_EQ(remaining, p.remaining);
    }
    remaining = -99;
    for (int64_t block : {int64_t{9}, int64_t{21}, int64_t{41}, std::numeric_limits<int64_t>::min()})
        EXPECT_EQ(ranges.Find(block, remaining), -1);
    EXPECT_EQ(remaining, -99);

    // IndexOf wants the exact range; 30..39 lies inside 30..40 and is still not found.
    EXPECT_EQ(ranges.IndexOf(TRange{30, 40, nullptr}), 1);
    EXPECT_EQ(ranges.IndexOf(TRange{30, 39, nullptr}), -1);
    EXPECT_THROW(ranges.Get(3), EBadIndex);
    EXPECT_THROW(ranges.Get(-1), EBadIndex);
}

TEST(TRangeCollectionTest, AssignCopiesAndSharesNothing)
{
    TRangeCollection source;
    source.Add(Tag(1), 1, 2);
    source.Add(Tag(2), 5, 6);
    source.Add(Tag(3), 9, 9);
    TRangeCollection copy;
    // The target starts with a range of its own, so an Assign that appended instead of replacing
    // would show.
    copy.Add(Tag(9), 100, 200);
    copy.Assign(source);
    EXPECT_EQ(Ranges(copy), Ranges(source));

    // Adding 0..10 merges all three source ranges into one; shared storage would carry this or the
    // Clear into the copy.
    source.Add(Tag(4), 0, 10);
    source.Clear();
    EXPECT_EQ(Ranges(copy), (std::vector<TRange>{{1, 2, Tag(1)}, {5, 6, Tag(2)}, {9, 9, Tag(3)}}));
    copy.Assign(copy);
    EXPECT_EQ(copy.Count(), 3);
}

// Random adds against the reference merge and a plain set of blocks; a
// small block space forces many overlaps, touches and swallowed ranges.
TEST(TRangeCollectionTest, AgreesWithReferenceModelUnderRandomAdds)
{
    // Fixed seeds and plain remainders of the generator's output repeat the same steps on every
    // run.
    for (uint32_t seed : {1u, 7u, 2024u}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 random(seed);
        TRangeCollection ranges;
        std::vector<TRange> model;
        std::set<int64_t> blocks;
        for (int step = 0; step < 3000; ++step) {
            const int64_t first = static_cast<int64_t>(random() % 1000) - 100;
            // Lengths are 0 to 5, and 0 to 59 on every tenth step; a length of 0 still adds one
            // block.
            const int64_t length = static_cast<int64_t>(random() % (step % 10 == 0 ? 60 : 6));
            const int64_t added = ranges.Add(Tag(step + 1), first, first + length);
            ReferenceAdd(model, Tag(step + 1), first, first + length);
            for (int64_t b = first; b <= first + length; ++b) blocks.insert(b);

            // A fatal assertion stops at the first difference, since later steps would start from
            // diverged contents.
            ASSERT_EQ(Ranges(ranges), model) << "step " << step;
            ASSERT_LE(ranges.Get(added).first, first);
            ASSERT_GE(ranges.Get(added).last, first + length);
            // Probes run from -150 to 1049 and blocks from -100 to at most 958, so some probes
            // miss on either side.
            const int64_t probe = static_cast<int64_t>(random() % 1200) - 150;
            int64_t remaining = -1;
            const int64_t index = ranges.Find(probe, remaining);
            ASSERT_EQ(index >= 0, blocks.count(probe) == 1) << "block " << probe;
            if (index >= 0) {
                ASSERT_EQ(ranges.Get(index).last - probe, remaining);
                ASSERT_LE(ranges.Get(index).first, probe);
            }
        }
        std::set<int64_t> held;
        for (const TRange& r : Ranges(ranges))
            for (int64_t b = r.first; b <= r.last; ++b) held.insert(b);
        EXPECT_EQ(held, blocks);
    }
}

}  // namespace
}  // namespace vestrel
