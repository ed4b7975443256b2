// SPDX-License-Identifier: GPL-3.0-or-later
// The share of a deleted file's blocks that a volume's allocation gives to
// other files: counted on the blocks inside the volume only, across the
// pages in which the allocation is read, each page read once.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/overwrittendata.h"

namespace vestrel {
namespace {

// A volume of 200,000 blocks (four pages of the snapshot) in which the
// blocks of used are in use.
struct TShareCase {
    const char* name;
    std::set<int64_t> used;
    TBlockStretches stretches;
    int64_t blocks;
    int64_t overwritten;
    int32_t percent;
};

class OverwrittenShare : public ::testing::TestWithParam<TShareCase> {};

TEST_P(OverwrittenShare, CountsTheBlocksInUseOfTheStretchesInsideTheVolume)
{
    constexpr int64_t kVolumeBlocks = 200000;
    std::vector<int64_t> asked;
    TAllocationSnapshot allocation(
        [&](int64_t block) {
            asked.push_back(block);
            return GetParam().used.count(block) != 0;
        },
        kVolumeBlocks);
    const TOverwrittenShare share = MeasureOverwritten(allocation, GetParam().stretches);
    EXPECT_EQ(share.blocks, GetParam().blocks);
    EXPECT_EQ(share.overwritten, GetParam().overwritten);
    EXPECT_EQ(share.percent(), GetParam().percent);
    // Measured again, the snapshot asks the volume nothing more; and it
    // never asked a block twice or one outside the volume.
    const size_t askedFirst = asked.size();
    EXPECT_EQ(MeasureOverwritten(allocation, GetParam().stretches).overwritten, GetParam().overwritten);
    EXPECT_EQ(asked.size(), askedFirst);
    EXPECT_EQ(std::set<int64_t>(asked.begin(), asked.end()).size(), asked.size());
    for (int64_t block : asked) EXPECT_TRUE(block >= 0 && block < kVolumeBlocks) << block;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverwrittenShare,
    ::testing::Values(
        TShareCase{"AllFree", {5, 500}, {{100, 50}}, 50, 0, 0},
        TShareCase{"AllInUse", {10, 11, 12, 13}, {{10, 4}}, 4, 4, 100},
        // One block of a thousand shows as 1%, all but one as 99%: 100 says
        // that nothing is left.
        TShareCase{"OneOfAThousand", {1500}, {{1000, 1000}}, 1000, 1, 1},
        TShareCase{"AllButOne",
                   [] {
                       std::set<int64_t> used;
                       for (int64_t b = 1; b < 1000; ++b) used.insert(b);
                       return used;
                   }(),
                   {{0, 1000}},
                   1000,
                   999,
                   99},
        // Across the boundaries of the pages the allocation is read in, and
        // whole words of it beside single bits.
        TShareCase{"AcrossPages", {65535, 65536, 65600, 131071, 131072}, {{65500, 65600}}, 65600, 5, 1},
        // Stretches in pieces, joined by AppendBlock or not.
        TShareCase{"Pieces", {7, 300}, {{7, 1}, {300, 2}, {900, 2}}, 5, 2, 40},
        // Blocks before 0 and past the volume's end are no blocks of it.
        TShareCase{"OutsideTheVolume", {0, 199999}, {{-10, 11}, {199999, 50}, {500000, 10}}, 2, 2, 100},
        TShareCase{"Nothing", {1}, {{5, 0}, {6, -3}}, 0, 0, 0}),
    [](const ::testing::TestParamInfo<TShareCase>& info) { return std::string(info.param.name); });

TEST(OverwrittenShare, AppendBlockJoinsFollowingBlocks)
{
    TBlockStretches stretches;
    for (int64_t block : {4, 5, 6, 9, 10, 3}) AppendBlock(stretches, block);
    ASSERT_EQ(stretches.size(), 3u);
    EXPECT_EQ(stretches[0].first, 4);
    EXPECT_EQ(stretches[0].count, 3);
    EXPECT_EQ(stretches[1].first, 9);
    EXPECT_EQ(stretches[1].count, 2);
    EXPECT_EQ(stretches[2].first, 3);
    EXPECT_EQ(stretches[2].count, 1);
}

}  // namespace
}  // namespace vestrel
