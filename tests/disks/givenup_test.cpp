// SPDX-License-Identifier: GPL-3.0-or-later
// Blocks the read path answers with zeros: which ones the last read gave up,
// through partitions, and that a cache keeps them marked so that serving
// them again from memory is still counted.
#include <gtest/gtest.h>

#include "core/datablock.h"
#include "disks/badblocks.h"
#include "disktestsupport.h"

namespace vestrel::test {
namespace {

TEST(GivenUpBlocks, TheLastReadNamesTheBlocksItAnsweredWithZeros)
{
    TMemoryDisk disk(64);
    disk.unreadable = {5, 6, 20};
    std::vector<uint8_t> buffer(64 * 512);
    ASSERT_TRUE(disk.readBlocks(32, buffer.data(), 0));
    EXPECT_EQ(disk.getLastGivenUpRuns(), (std::vector<TBlockRun>{{5, 2}, {20, 1}}));
    // Listed now: skipped as bad, still given up.
    ASSERT_TRUE(disk.readBlocks(8, buffer.data(), 4));
    EXPECT_EQ(disk.getLastGivenUpRuns(), (std::vector<TBlockRun>{{5, 2}}));
    ASSERT_TRUE(disk.readBlocks(4, buffer.data(), 40));
    EXPECT_TRUE(disk.getLastGivenUpRuns().empty());

    // A partition numbers them from its own start.
    TPartition partition("p", &disk, 4, 30);
    ASSERT_TRUE(partition.readBlocks(20, buffer.data(), 0));
    EXPECT_EQ(partition.getLastGivenUpRuns(), (std::vector<TBlockRun>{{1, 2}, {16, 1}}));
}

TEST(GivenUpBlocks, ACachedLineCountsItsGivenUpBlocksEachTimeTheyAreServed)
{
    TMemoryDisk disk(64);
    disk.unreadable = {9};
    TCachedDisk cache(&disk, 8 * 8 * 512, 8 * 512);
    ASSERT_TRUE(cache.open(false));
    std::vector<uint8_t> buffer(8 * 512);

    ASSERT_TRUE(cache.readBlocks(8, buffer.data(), 8));
    EXPECT_EQ(cache.getGivenUpBlockCount(), 1);
    EXPECT_EQ(cache.getLastGivenUpRuns(), (std::vector<TBlockRun>{{9, 1}}));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 512, buffer.begin() + 1024), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(cache.givenUpBlocksIn(0, 64), 1);
    EXPECT_EQ(cache.givenUpBlocksIn(10, 6), 0);

    // From memory now: the device is not asked again, the zeros still count.
    const size_t deviceCalls = disk.calls.size();
    ASSERT_TRUE(cache.read(100, buffer.data(), 9 * 512 + 10));
    ASSERT_TRUE(cache.readBlocks(2, buffer.data(), 12));
    EXPECT_TRUE(cache.getLastGivenUpRuns().empty());
    TDataBlock data;
    ASSERT_TRUE(cache.getOfsData(1024, data, 8 * 512));
    EXPECT_EQ(disk.calls.size(), deviceCalls);
    EXPECT_EQ(cache.getGivenUpBlockCount(), 3);

    // A line read whole is no longer marked.
    cache.invalidate();
    disk.unreadable.clear();
    disk.getBadBlocks().clear();
    ASSERT_TRUE(cache.readBlocks(8, buffer.data(), 8));
    EXPECT_EQ(cache.givenUpBlocksIn(0, 64), 0);
    EXPECT_EQ(cache.getGivenUpBlockCount(), 3);
    cache.close();
}

TEST(GivenUpBlocks, AReadOnceThroughACacheGoesStraightToTheDiskAndStillCounts)
{
    TMemoryDisk disk(64);
    disk.unreadable = {9};
    TCachedDisk cache(&disk, 8 * 8 * 512, 8 * 512);
    ASSERT_TRUE(cache.open(false));
    std::vector<uint8_t> buffer(3 * 512, 0xCC);
    std::vector<uint8_t> wide(8 * 512);

    // Just the blocks asked for, no line around them.
    ASSERT_TRUE(cache.readBlocksOnce(3, buffer.data(), 10));
    EXPECT_EQ(disk.calls.back(), (DeviceCall{false, 10, 3}));
    EXPECT_EQ(cache.getCachedLineCount(), 0u);
    for (int64_t k = 0; k < 3; ++k)
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + k * 512, buffer.begin() + (k + 1) * 512),
                  disk.expectedBlock(10 + k));

    // The unreadable block is zeros, named, and counted like a served one.
    ASSERT_TRUE(cache.readBlocksOnce(8, wide.data(), 8));
    EXPECT_EQ(cache.getLastGivenUpRuns(), (std::vector<TBlockRun>{{9, 1}}));
    EXPECT_EQ(std::vector<uint8_t>(wide.begin() + 512, wide.begin() + 1024), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(std::vector<uint8_t>(wide.begin() + 1024, wide.begin() + 1536), disk.expectedBlock(10));
    EXPECT_EQ(cache.getGivenUpBlockCount(), 1);

    // Mostly unreadable: what was read stays, the rest is zeros and counted.
    for (int64_t b = 41; b < 44; ++b) disk.unreadable.insert(b);
    std::fill(buffer.begin(), buffer.end(), 0xCC);
    EXPECT_FALSE(cache.readBlocksOnce(3, buffer.data(), 40));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 512), disk.expectedBlock(40));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 512, buffer.end()), std::vector<uint8_t>(2 * 512, 0));
    EXPECT_EQ(cache.getLastGivenUpRuns(), (std::vector<TBlockRun>{{41, 2}}));
    EXPECT_EQ(cache.getGivenUpBlockCount(), 3);

    EXPECT_FALSE(cache.readBlocksOnce(3, buffer.data(), 62));
    cache.close();
}

}  // namespace
}  // namespace vestrel::test
