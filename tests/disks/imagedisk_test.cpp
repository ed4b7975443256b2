// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <unistd.h>

#include "core/bytebuffers.h"
#include "disks/badblocks.h"
#include "disks/imagedisk.h"
#include "disks/simulateddisks.h"
#include "disktestsupport.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

// Checks disks that show a file, or nothing but zeros, as blocks: what a read returns is compared
// with bytes taken straight from the file, or with zeros where no file data lies. Most inputs are
// temporary files whose byte i is (i / 512) * 31 + i % 251, cut to eight bits, so that
// neighbouring blocks differ and data from the wrong place shows: block 0 begins with 0, block 1
// with 31 + 10 = 41. Reads are made without opening the disk first; open is called only ahead of
// attempted writes, which must fail.
std::filesystem::path WriteNumberedFile(const TempDir& dir, const std::string& name, size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i / 512) * 31 + i % 251);
    WriteWholeFile(dir / name, bytes);
    return dir / name;
}

TEST(ImageDisk, ISOImageGets2048ByteBlocks)
{
    const auto iso = FixturePath("partition_tables", "image.iso");
    TImageDisk disk(iso.string());
    EXPECT_EQ(disk.getBlockSize(), 2048u);
    EXPECT_EQ(disk.getDiskType(), dtCD_DVD);
    EXPECT_EQ(disk.getBlockCount(), static_cast<int64_t>(std::filesystem::file_size(iso) / 2048));
    EXPECT_EQ(disk.getName(), "Image file (image.iso)");
    EXPECT_EQ(disk.getID(), "ImageDisk_image.iso");
    std::vector<uint8_t> descriptor(2048);
    // Block 16 of 2048 bytes starts at 32768, where ISO 9660 puts its first volume descriptor;
    // with 512-byte blocks the same number would land at 8192.
    ASSERT_TRUE(disk.readBlocks(1, descriptor.data(), 16));
    EXPECT_EQ(descriptor, FileBytes(iso, 16 * 2048, 2048));
    EXPECT_EQ(GetDiskClassName(&disk), "TImageDisk");
}

TEST(ImageDisk, AnImageOpenedThroughALinkHasTheBlocksOfTheFileItNames)
{
    TempDir dir;
    const auto path = WriteNumberedFile(dir, "raw.img", 8 * 512);
    std::filesystem::create_symlink(path, dir / "link.img");
    TImageDisk disk((dir / "link.img").string());
    // The link's own size is the length of the path it holds, so eight blocks can only come from
    // following it to the 4096-byte file.
    ASSERT_EQ(disk.getBlockCount(), 8);
    std::vector<uint8_t> buffer(512);
    ASSERT_TRUE(disk.readBlocks(1, buffer.data(), 7));
    EXPECT_EQ(buffer, FileBytes(path, 7 * 512, 512));
}

TEST(ImageDisk, RawImageExposesWholeBlocksOnly)
{
    TempDir dir;
    // Too short for a volume descriptor at 32 KiB, and 100 bytes past a block.
    const auto path = WriteNumberedFile(dir, "raw.img", 34816 - 512 + 100);
    TImageDisk disk(path.string());
    EXPECT_EQ(disk.getBlockSize(), 512u);
    EXPECT_EQ(disk.getDiskType(), dtUnknown);
    EXPECT_TRUE(disk.isWholePhysicalDisk());
    // 34404 / 512 gives 67 whole blocks, 0 to 66; the last 100 bytes belong to no block.
    const int64_t blocks = (34816 - 512 + 100) / 512;
    ASSERT_EQ(disk.getBlockCount(), blocks);
    std::vector<uint8_t> buffer(4 * 512);
    ASSERT_TRUE(disk.readBlocks(4, buffer.data(), blocks - 4));
    EXPECT_EQ(buffer, FileBytes(path, (blocks - 4) * 512, 4 * 512));
    // Blocks 64 to 67 are asked for and only 67 is missing, yet the whole request fails instead of
    // being cut short.
    EXPECT_FALSE(disk.readBlocks(4, buffer.data(), blocks - 3));
    // A request outside the disk is not counted as a read error.
    EXPECT_EQ(disk.getErrorCounter(), 0);

    // Opened for writing or not, nothing is ever written.
    const auto before = FileBytes(path, (blocks - 1) * 512, 512);
    ASSERT_TRUE(disk.open(true));
    std::vector<uint8_t> zeros(512, 0);
    EXPECT_FALSE(disk.writeBlocks(1, zeros.data(), 0));
    EXPECT_FALSE(disk.PerformTestWrite());
    disk.close();
    EXPECT_EQ(FileBytes(path, (blocks - 1) * 512, 512), before);
    // The refused write aimed zeros at block 0, whose bytes count up from 0, so finding all zeros
    // there would mean that it got through.
    EXPECT_NE(FileBytes(path, 0, 512), zeros);
}

// A scattered read fills its targets in turn from consecutive blocks, also
// through a partition; it declines whatever the read path would have to
// retry or skip, and requests outside the disk or the window.
TEST(ImageDisk, ScatteredReadsFillTheTargetsInTurnOrDecline)
{
    TempDir dir;
    const auto path = WriteNumberedFile(dir, "raw.img", 64 * 512);
    TImageDisk disk(path.string());
    // The window runs from disk block 8 to 39, both included, so it has 32 blocks of its own, 0 to
    // 31.
    TPartition window("part", &disk, 8, 39);
    std::vector<uint8_t> first(3 * 512, 0xEE), second(512, 0xEE), third(70 * 512, 0xEE);
    const std::vector<TBlockTarget> targets = {{first.data(), 3}, {second.data(), 1}, {third.data(), 5}};
    // Window block 2 is disk block 10: the targets take blocks 10 to 12, then 13, then 14 to 18.
    ASSERT_TRUE(window.readBlocksScattered(targets, 2));
    EXPECT_EQ(first, FileBytes(path, 10 * 512, 3 * 512));
    EXPECT_EQ(second, FileBytes(path, 13 * 512, 512));
    EXPECT_EQ(std::vector<uint8_t>(third.begin(), third.begin() + 5 * 512), FileBytes(path, 14 * 512, 5 * 512));
    // The third buffer has room for 70 blocks but its target names 5, so the 65 behind them must
    // keep their fill.
    EXPECT_TRUE(AllBytesEqual(third.data() + 5 * 512, 65 * 512, 0xEE));

    // Past the window, past the disk, over a listed bad block, after a failure.
    EXPECT_FALSE(window.readBlocksScattered(targets, 30));
    EXPECT_FALSE(disk.readBlocksScattered(std::vector<TBlockTarget>{{third.data(), 70}}, 0));
    disk.getBadBlocks().add(50, 50);
    // The request covers blocks 0 to 8 and does not touch block 50: a listed block elsewhere on
    // the disk is expected to be enough to decline.
    EXPECT_FALSE(disk.readBlocksScattered(targets, 0));
    // Emptied so that the list cannot be what makes the next request decline.
    disk.getBadBlocks().clear();
    disk.readTrust = 10;
    EXPECT_FALSE(disk.readBlocksScattered(targets, 0));
    EXPECT_EQ(disk.getErrorCounter(), 0);
}

TEST(ImageDisk, SameNameInTwoFoldersIsTheSameDisk)
{
    TempDir one, two;
    TImageDisk a(WriteNumberedFile(one, "disk.img", 4096).string());
    TImageDisk b(WriteNumberedFile(two, "disk.img", 8192).string());
    // The ID holds the file name without its folder, and the sizes, 8 and 16 blocks, do not tell
    // the disks apart either.
    EXPECT_EQ(a.getID(), b.getID());
}

TEST(ImageDisk, MissingFileGivesAnEmptyDisk)
{
    // Must be made before the disk, since lines logged earlier go to the previous logger and would
    // not be found below.
    TLogCapture log;
    TImageDisk disk("/nonexistent/folder/missing.img");
    EXPECT_EQ(disk.getBlockCount(), 0);
    std::vector<uint8_t> buffer(512);
    EXPECT_FALSE(disk.readBlocks(1, buffer.data(), 0));
    EXPECT_TRUE(log.contains("image file not found: /nonexistent/folder/missing.img"));
}

TEST(SimulatedDisks, FileSystemSimDiskIsEmpty64GiB)
{
    TFileSystemSimDisk disk;
    EXPECT_EQ(disk.getID(), "FSSIM");
    EXPECT_EQ(disk.getSize(), int64_t{64} << 30);
    EXPECT_FALSE(disk.isWholePhysicalDisk());
    const int64_t last = disk.getBlockCount() - 8;
    // Filled with something other than zero, so that the zeros found afterwards must have been
    // written by the read.
    std::vector<uint8_t> buffer(8 * 512, 0xCC);
    ASSERT_TRUE(disk.readBlocks(8, buffer.data(), last));
    EXPECT_EQ(buffer, std::vector<uint8_t>(8 * 512, 0));
    EXPECT_FALSE(disk.readBlocks(8, buffer.data(), last + 1));
    EXPECT_FALSE(disk.writeBlocks(1, buffer.data(), 0));
    EXPECT_EQ(GetDiskClassName(&disk), "TFileSystemSimDisk");
}

TEST(SimulatedDisks, SparseDiskShowsTheImageAt2GiB)
{
    TempDir dir;
    const auto path = WriteNumberedFile(dir, "fat_ok.img", 1 << 20);
    TSparseDisk disk(path.string());
    EXPECT_EQ(disk.getID(), "SparseDisk_fat_ok.img");
    EXPECT_EQ(disk.getName(), "Sparse image (fat_ok.img)");
    EXPECT_EQ(GetDiskClassName(&disk), "TSparseDisk");
    ASSERT_EQ(disk.getImageFirstBlock(), 4194304);
    // 2 GiB / 512 is block 4194304, and the 1 MiB file fills 2048 blocks from there.
    ASSERT_EQ(disk.getImageLastBlock(), 4194304 + 2047);
    EXPECT_GE(disk.getBlockCount(), disk.getImageLastBlock() + 1);

    std::vector<uint8_t> buffer(8 * 512, 0xCC);
    ASSERT_TRUE(disk.readBlocks(1, buffer.data(), 4194304));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 512), FileBytes(path, 0, 512));

    std::fill(buffer.begin(), buffer.end(), 0xCC);
    ASSERT_TRUE(disk.readBlocks(1, buffer.data(), 0));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 512), std::vector<uint8_t>(512, 0));

    // Eight blocks from the image's last: one from the file, then empty space.
    std::fill(buffer.begin(), buffer.end(), 0xCC);
    ASSERT_TRUE(disk.readBlocks(8, buffer.data(), disk.getImageLastBlock()));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 512), FileBytes(path, 2047 * 512, 512));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 512, buffer.end()), std::vector<uint8_t>(7 * 512, 0));

    // A request that begins before the image still shows the image's blocks.
    ASSERT_TRUE(disk.readBlocks(4, buffer.data(), 4194304 - 2));
    // Blocks 4194302 and 4194303 lie before the image and give zeros; the two after them are the
    // file's blocks 0 and 1.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 1024), std::vector<uint8_t>(1024, 0));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 1024, buffer.begin() + 2048), FileBytes(path, 0, 1024));

    // The size survives a reopen, and writes fail.
    const int64_t blockCount = disk.getBlockCount();
    ASSERT_TRUE(disk.open(true));
    EXPECT_EQ(disk.getBlockCount(), blockCount);
    EXPECT_FALSE(disk.writeBlocks(1, buffer.data(), 0));
    disk.close();

    // The block count is one past the last valid block, so this is the smallest position beyond
    // the end.
    disk.setImagePosition(disk.getBlockCount());
    EXPECT_EQ(disk.getImageFirstBlock(), 4194304) << "a position past the end is refused";
    disk.setImagePosition(10);
    EXPECT_EQ(disk.getImageFirstBlock(), 10);
    // The move counts from the next read, with no reopen: disk block 10 now shows the file's block
    // 0.
    ASSERT_TRUE(disk.readBlocks(1, buffer.data(), 10));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 512), FileBytes(path, 0, 512));
}

}  // namespace
}  // namespace vestrel::test
