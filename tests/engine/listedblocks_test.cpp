// SPDX-License-Identifier: GPL-3.0-or-later
// The deleted files' clusters a walk lists: a block counts once the list is
// sealed, and only when exactly one file claims it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/listedblocks.h"

namespace vestrel {
namespace {

struct TListedCase {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> added;  // first, count
    std::vector<int64_t> listed;
    std::vector<int64_t> notListed;
    int64_t blockCount;
};

class ListedBlocks : public ::testing::TestWithParam<TListedCase> {};

TEST_P(ListedBlocks, SealedStretchesHoldTheBlocksOfOneFileOnly)
{
    TListedAllocationBlocks blocks;
    for (const auto& [first, count] : GetParam().added) blocks.add(first, count);
    for (int64_t block : GetParam().listed) EXPECT_FALSE(blocks.contains(block)) << block << " before the seal";
    blocks.seal();
    for (int64_t block : GetParam().listed) EXPECT_TRUE(blocks.contains(block)) << block;
    for (int64_t block : GetParam().notListed) EXPECT_FALSE(blocks.contains(block)) << block;
    EXPECT_EQ(blocks.blockCount(), GetParam().blockCount);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListedBlocks,
    ::testing::Values(
        TListedCase{"Apart", {{100, 10}, {5, 3}}, {5, 7, 100, 109}, {-1, 4, 8, 99, 110}, 13},
        TListedCase{"AdjacentJoin", {{10, 5}, {15, 5}, {20, 1}}, {10, 14, 15, 20}, {9, 21}, 11},
        // Two files claim 12..14: both are left out, a third file after them stays.
        TListedCase{"Overlap", {{10, 5}, {12, 6}, {30, 2}}, {30, 31}, {10, 12, 14, 17}, 2},
        // A file inside a long one, and one that only the long one overlaps.
        TListedCase{"NestedAndReached", {{0, 100}, {10, 2}, {50, 5}, {200, 1}}, {200}, {0, 10, 50, 99}, 1},
        TListedCase{"SameStretchTwice", {{40, 4}, {40, 4}}, {}, {40, 43}, 0},
        TListedCase{"NothingOrBadStretches", {{-5, 10}, {7, 0}, {8, -2}, {INT64_MAX - 1, 5}}, {}, {0, 7, 8}, 0}),
    [](const ::testing::TestParamInfo<TListedCase>& info) { return std::string(info.param.name); });

TEST(ListedBlocks, NothingIsAddedOnceSealedAndClearStartsOver)
{
    TListedAllocationBlocks blocks;
    blocks.add(1, 2);
    blocks.seal();
    blocks.add(10, 2);
    blocks.seal();
    EXPECT_TRUE(blocks.contains(2));
    EXPECT_FALSE(blocks.contains(10));
    blocks.clear();
    EXPECT_FALSE(blocks.contains(2));
    blocks.add(10, 2);
    blocks.seal();
    EXPECT_TRUE(blocks.contains(11));
    EXPECT_FALSE(blocks.contains(2));
}

// The scan asks with a hint of its own, mostly of rising blocks, at times
// of one behind or far ahead: every answer is the one a file-by-file look
// gives, whatever the hint was left at.
TEST(ListedBlocks, AHintedLookupAnswersAsTheStretchesDo)
{
    std::mt19937_64 random(88);
    for (int round = 0; round < 20; ++round) {
        TListedAllocationBlocks blocks;
        std::vector<std::pair<int64_t, int64_t>> added;
        const int files = static_cast<int>(random() % 40);
        for (int i = 0; i < files; ++i) {
            added.push_back({static_cast<int64_t>(random() % 2000), static_cast<int64_t>(1 + random() % 30)});
            blocks.add(added.back().first, added.back().second);
        }
        blocks.seal();
        // A file's blocks count when no other file's stretch meets its own.
        const auto claims = [&](int64_t block) {
            for (size_t i = 0; i < added.size(); ++i) {
                const auto [first, count] = added[i];
                if (block < first || block >= first + count) continue;
                bool alone = true;
                for (size_t j = 0; j < added.size(); ++j)
                    alone = alone && (j == i || added[j].first >= first + count ||
                                      added[j].first + added[j].second <= first);
                if (alone) return true;
            }
            return false;
        };
        size_t hint = round % 3 == 0 ? 1000 : 0;
        int64_t block = -3;
        for (int ask = 0; ask < 3000; ++ask) {
            const uint64_t move = random() % 16;
            block += move < 12 ? 1 : move < 14 ? -static_cast<int64_t>(random() % 50) : static_cast<int64_t>(random() % 300);
            ASSERT_EQ(blocks.contains(block, hint), claims(block)) << "round " << round << ", block " << block;
            ASSERT_EQ(blocks.contains(block), claims(block)) << "round " << round << ", block " << block;
        }
    }
}

}  // namespace
}  // namespace vestrel
