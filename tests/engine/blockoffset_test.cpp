// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/blockoffset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "enginetest.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using test::FixturePath;
using test::ReadWholeFile;
using test::TLogCapture;

// Four file systems whose structures may all settle the offset. Raw is not among them. Cases that
// need votes or a non-match pass a single bit instead.
constexpr TFileSystemSet kAllFileSystems = FileSystemBit(TFileSystemType::FAT) |
                                           FileSystemBit(TFileSystemType::NTFS) |
                                           FileSystemBit(TFileSystemType::HFS) |
                                           FileSystemBit(TFileSystemType::EXT2);

// An image whose sectors are physicalSize bytes, of which logicalSize bytes
// at physicalOfs are the data.
std::unique_ptr<TImageDisk> openImage(const std::string& name, uint32_t physicalSize = 0, uint32_t logicalSize = 0)
{
    // With physicalSize 0 the disk keeps the geometry it opened with and logicalSize is ignored.
    // Otherwise the block count is recomputed from the file size, and the division drops a
    // trailing partial sector.
    const auto path = FixturePath("engine_images", name);
    auto disk = std::make_unique<TImageDisk>(path.string());
    if (physicalSize != 0) {
        disk->setPhysicalBlockSize(physicalSize);
        disk->setBlockSize(logicalSize);
        disk->setBlockCount(static_cast<int64_t>(std::filesystem::file_size(path) / physicalSize));
    }
    return disk;
}

// One image and the offset its detection must report. A physicalSize of 0 leaves the geometry
// alone. Block b of the image, read through expectedOfs, must equal bytes b * block size onward of
// plainImage, so that file has to reach at least as far as the last block compared.
struct TDetectionCase {
    const char* image;
    uint32_t physicalSize;
    uint32_t logicalSize;
    TFileSystemSet fileSystems;
    int32_t expectedOfs;
    const char* plainImage;  // what the blocks must read once the offset is set
};

class BlockOffsetDetection : public ::testing::TestWithParam<TDetectionCase> {};

TEST_P(BlockOffsetDetection, FindsTheOffsetAndReadsThePlainImageThroughIt)
{
    const TDetectionCase& c = GetParam();
    TLogCapture log(TLogLevel::Info);
    // Declared before the engine, which gets only a raw pointer to it, so the disk is destroyed
    // after the engine.
    auto disk = openImage(c.image, c.physicalSize, c.logicalSize);
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(disk.get()));
    // Set after setDisk(), because a new disk brings its own default file systems and would
    // replace this choice.
    engine.fileSystems = c.fileSystems;
    // A block read before the detection must not be served afterwards.
    std::vector<uint8_t> before(disk->getBlockSize());
    // Block 2 is read again in the loop below. In a 528-byte image it starts at byte 1056 without
    // an offset and at byte 1072 with offset 16, so a copy kept from this read would fail the
    // comparison.
    ASSERT_TRUE(engine.getDisk()->readBlocks(1, before.data(), 2));

    engine.blockOffsetDetection(engine.getDisk());

    EXPECT_TRUE(log.contains(Format("Bestofs=%d will be used for the main scan.", c.expectedOfs)));
    EXPECT_EQ(disk->getPhysicalBlockOfs(), c.expectedOfs);
    // The offset has to show both on the disk handed in and on the one the engine reads through.
    EXPECT_EQ(engine.getDisk()->getPhysicalBlockOfs(), c.expectedOfs);
    const std::string plain = ReadWholeFile(FixturePath("engine_images", c.plainImage));
    const uint32_t blockSize = disk->getBlockSize();
    std::vector<uint8_t> block(blockSize);
    for (int64_t b : {int64_t{0}, int64_t{2}, int64_t{17}, disk->getBlockCount() - 2}) {
        ASSERT_TRUE(engine.getDisk()->readBlocks(1, block.data(), b));
        EXPECT_EQ(0, std::memcmp(block.data(), plain.data() + b * blockSize, blockSize)) << "block " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, BlockOffsetDetection,
    ::testing::Values(
        // The superblock decides at once.
        TDetectionCase{"ext2.img", 0, 0, kAllFileSystems, 0, "ext2.img"},
        TDetectionCase{"ext2_528.img", 528, 512, kAllFileSystems, 16, "ext2.img"},
        // JPEG starts vote; they decide after the first third.
        TDetectionCase{"fat.img", 0, 0, FileSystemBit(TFileSystemType::FAT), 0, "fat.img"},
        TDetectionCase{"fat_528.img", 528, 512, FileSystemBit(TFileSystemType::FAT), 16, "fat.img"},
        TDetectionCase{"image_2352.img", 2352, 2048, kAllFileSystems, 16, "image.iso"}),
    [](const auto& info) {
        // gtest accepts only letters, digits and underscores in a test name, so "fat_528.img"
        // becomes "fat_528_img". The names must also differ, so each image can appear only once in
        // the list.
        std::string name = info.param.image;
        for (char& ch : name)
            if (ch == '.') ch = '_';
        return name;
    });

TEST(BlockOffsetDetectionKeeps, TheOldOffsetOfTheDeviceWhenNothingIsFound)
{
    TLogCapture log(TLogLevel::Info);
    auto disk = openImage("zero.img", 528, 512);
    // Set before the detection, so that a result of -1 has an earlier offset to fall back on.
    disk->setPhysicalBlockOfs(16);
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(disk.get()));
    engine.fileSystems = kAllFileSystems;

    engine.blockOffsetDetection(engine.getDisk());

    EXPECT_TRUE(log.contains("Bestofs=-1 will be used for the main scan."));
    EXPECT_TRUE(log.contains("using old physicalofs=16 for the main scan."));
    EXPECT_EQ(disk->getPhysicalBlockOfs(), 16);
    // Every block was looked at but the last one.
    EXPECT_TRUE(log.contains(Format("stopped at scanBlk=%d.", disk->getBlockCount() - 1)));
}

TEST(BlockOffsetDetector, StopsWhenTheUserCancelsAndDecidesNothing)
{
    auto disk = openImage("fat_528.img", 528, 512);
    int calls = 0;
    // The callback returns true 99 times and false on the 100th call. With one call per block,
    // counted from 0, that stop falls on block 99.
    TBlockOffsetDetector detector(*disk, FileSystemBit(TFileSystemType::FAT), [&calls]() { return ++calls < 100; });
    EXPECT_EQ(detector.detect(), -1);
    EXPECT_TRUE(detector.wasCancelled());
    EXPECT_EQ(calls, 100);
    EXPECT_EQ(detector.stoppedAtBlock(), 99);
}

TEST(BlockOffsetDetector, IgnoresStructuresOfFileSystemsNotSelected)
{
    auto disk = openImage("ext2_528.img", 528, 512);
    // The same image gives 16 in the cases above, where ext2 is selected. With only NTFS selected
    // its superblock must not count, and the empty callback means nothing can cancel the search.
    TBlockOffsetDetector detector(*disk, FileSystemBit(TFileSystemType::NTFS), {});
    EXPECT_EQ(detector.detect(), -1);
    EXPECT_FALSE(detector.wasCancelled());
}

TEST(QuickScanList, CoversSmallGapsWholeAndTheEdgesOfWideOnes)
{
    TImageDisk disk(FixturePath("engine_images", "quick.img").string());
    // The gaps are measured between partitions, so the table has to be read before the list is
    // created.
    disk.scanPartitionTable();
    ASSERT_EQ(disk.getPartitionCount(), 4u);
    TRecovery engine;
    TScanRangeVector list(16);
    list.PushBack(TScanRange{1, 2});  // stale entries go

    engine.createQuickScanList(&disk, list);

    // 2 MiB = 4096 blocks of 512 bytes.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {0, 2047},                         // in front of the first partition
        {14336, 22527},                    // exactly two chunks: one range
        {30720, 34815}, {34817, 38912},    // one block more: both edges
        {47105, 51200}, {126976, 131071},  // behind the last partition, up to the disk's end
    };
    // Asserted, not merely expected, since the loop indexes expected by the list's count.
    ASSERT_EQ(list.Count(), expected.size());
    for (uint32_t i = 0; i < list.Count(); ++i) {
        EXPECT_EQ(list.Get(i).fromBlock, expected[i].first) << i;
        EXPECT_EQ(list.Get(i).toBlock, expected[i].second) << i;
    }
}

TEST(QuickScanList, APartitionInsideAnotherAddsNoGapInsideTheOuterOne)
{
    TImageDisk disk(FixturePath("engine_images", "quick.img").string());
    // The table is not read here; the partitions are added by hand. The second lies within the
    // first, so the next gap must start at 40001 and not at 8192, where the inner one ends. That
    // gap, 40001 to 59999, is 19999 blocks, more than two chunks of 4096, so only its edges are
    // listed: 40001 to 44096 and 55904 to 59999.
    for (auto [first, last] : {std::pair<int64_t, int64_t>{2048, 40000}, {4096, 8191}, {60000, 70000}}) {
        std::unique_ptr<TDisk> partition = std::make_unique<TPartition>("p", &disk, first, last);
        ASSERT_TRUE(disk.addPartition(partition));
    }
    TRecovery engine;
    TScanRangeVector list(16);

    engine.createQuickScanList(&disk, list);

    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {0, 2047}, {40001, 44096}, {55904, 59999}, {70001, 74096}, {126976, 131071}};
    ASSERT_EQ(list.Count(), expected.size());
    for (uint32_t i = 0; i < list.Count(); ++i) {
        EXPECT_EQ(list.Get(i).fromBlock, expected[i].first) << i;
        EXPECT_EQ(list.Get(i).toBlock, expected[i].second) << i;
    }
}

}  // namespace
}  // namespace vestrel
