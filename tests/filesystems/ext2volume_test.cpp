// SPDX-License-Identifier: GPL-3.0-or-later
// The ext2/ext3 volume: superblock checks on real and patched images, the
// block bitmaps against debugfs, backup superblocks, shared block groups and
// the refusal of ext4 layouts.
#include <regex>

#include "engine/enginetest.h"
#include "ext2test.h"

namespace vestrel::test::ext2tests {
namespace {

// The primary superblock starts 1024 bytes into the volume whatever the block size: that is block
// 1 with 1 KiB blocks and lies inside block 0 with larger ones. Field offsets in the patches below
// are added to this.
constexpr int64_t kSuperblock = 1024;

TEST(Ext2Volume, MountsEveryImageWithItsGeometry)
{
    for (const Ext2Image& image : Ext2Images()) {
        MountedExt2 ext(Ext2ImagePath(image.name));
        ASSERT_TRUE(ext.mounted) << image.name;
        const std::string header = RunTool({"dumpe2fs", "-h", Ext2ImagePath(image.name).string()}).output;
        // Takes the number after a label of the dumpe2fs header, or 0 when the label is absent.
        // The search is unanchored but case-sensitive, so "Block count" passes over the line
        // "Reserved block count". The match points into header, which therefore has to be a named
        // string that outlives it.
        const auto field = [&](const std::string& label) {
            std::smatch match;
            const std::regex pattern(label + ":\\s+(\\d+)");
            return std::regex_search(header, match, pattern) ? std::stoul(match[1]) : 0ul;
        };
        EXPECT_EQ(ext.volume->blockSize(), image.blockSize) << image.name;
        EXPECT_EQ(ext.volume->INodeSize, image.inodeSize) << image.name;
        EXPECT_EQ(ext.volume->blockcount, field("Block count")) << image.name;
        EXPECT_EQ(ext.volume->InodesCount, field("Inode count")) << image.name;
        EXPECT_EQ(ext.volume->BlocksPerGroup, field("Blocks per group")) << image.name;
        // The first data block is 1 with 1 KiB blocks, because block 0 lies before the superblock,
        // and 0 with 2 KiB and 4 KiB blocks.
        EXPECT_EQ(ext.volume->firstDataBlock, field("First block")) << image.name;
        EXPECT_EQ(ext.volume->kindCode, kind::EXT2);
        ASSERT_NE(ext.root(), nullptr);
        EXPECT_EQ(ext.root()->inodeNumber, ext2::RootInode);
        EXPECT_TRUE(ext.root()->hasFlag(TVolumeItem::IS_FS_ROOT));
    }
}

TEST(Ext2Volume, BlockBitmapsAnswerAsDebugfs)
{
    for (const Ext2Image& image : Ext2Images()) {
        MountedExt2 ext(Ext2ImagePath(image.name));
        ASSERT_TRUE(ext.mounted) << image.name;
        const uint32_t count = ext.volume->blockcount;
        // The request names a start and a length: from block 1, count - 1 blocks end exactly at
        // the last block, count - 1. Block 0 is left out here and checked after the loop where it
        // precedes the first data block.
        std::istringstream lines(Debugfs(Ext2ImagePath(image.name), "testb 1 " + std::to_string(count - 1)));
        std::string line;
        uint32_t compared = 0;
        const std::regex pattern("Block (\\d+) (marked in use|not in use)");
        while (std::getline(lines, line)) {
            std::smatch match;
            // Lines that give no block's state are skipped; the tally after the loop shows whether
            // too many were.
            if (!std::regex_search(line, match, pattern)) continue;
            const int64_t block = std::stoll(match[1]);
            ASSERT_EQ(ext.volume->isAllocationBlockUsed(block), match[2] == "marked in use") << image.name << " " << block;
            ++compared;
        }
        // Without this check, empty debugfs output would pass, as the loop would compare nothing.
        EXPECT_EQ(compared, count - 1) << image.name;
        // Below the first data block, and beyond the last group, nothing is in use.
        if (ext.volume->firstDataBlock == 1) {
            EXPECT_FALSE(ext.volume->isAllocationBlockUsed(0));
        }
        // Widening count first keeps the sum in 64 bits; in 32 bits a large count could wrap round
        // to a low block number.
        EXPECT_FALSE(ext.volume->isAllocationBlockUsed(int64_t{count} + 100000000));
    }
}

TEST(Ext2Volume, InodeLookupBounds)
{
    MountedExt2 ext(Ext2ImagePath("ext2_1k_128"));
    ASSERT_TRUE(ext.mounted);
    // Inodes are numbered from 1, so 0 and InodesCount + 1 are the nearest numbers outside the
    // range, while InodesCount itself must still be found.
    EXPECT_EQ(ext.volume->getInode(0), nullptr);
    EXPECT_EQ(ext.volume->getInode(ext.volume->InodesCount + 1), nullptr);
    auto root = ext.volume->getInode(ext2::RootInode);
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->isDirectory());
    EXPECT_NE(ext.volume->getInode(ext.volume->InodesCount), nullptr);
}

TEST(Ext2Volume, SparseSuperblockCopies)
{
    // No disk is needed: the answer is asked of an unmounted volume, with the one flag set by
    // hand.
    TEXT2Volume volume(nullptr, nullptr);
    volume.SparseSuper = true;
    for (uint32_t group : {0u, 1u, 3u, 5u, 7u, 9u, 25u, 27u, 49u, 81u, 125u, 343u})
        EXPECT_TRUE(volume.groupHasSuperblockCopy(group)) << group;
    // Multiples are not enough, only pure powers of 3, 5 and 7 count: 15 is 3 * 5, 21 is 3 * 7 and
    // 45 is 9 * 5, whereas 27, 125 and 343 above are cubes.
    for (uint32_t group : {2u, 4u, 6u, 8u, 10u, 15u, 21u, 35u, 45u})
        EXPECT_FALSE(volume.groupHasSuperblockCopy(group)) << group;
    // Without the sparse layout each group carries a copy, so groups turned away above are now
    // accepted.
    volume.SparseSuper = false;
    for (uint32_t group : {2u, 10u, 21u}) EXPECT_TRUE(volume.groupHasSuperblockCopy(group)) << group;
}

TEST(Ext2Volume, BitmapBitsAndBounds)
{
    TEXT2Bitmap bitmap(2);
    // Bit n sits in byte n / 8, counted from the lowest bit. 0x21 has bits 0 and 5 set, so in byte
    // 1 it marks 8 and 13. Two bytes end at bit 15, which makes 16 the first one outside, and that
    // reads as unset.
    bitmap.data()[1] = 0x21;
    EXPECT_TRUE(bitmap.test(8));
    EXPECT_TRUE(bitmap.test(13));
    EXPECT_FALSE(bitmap.test(9));
    EXPECT_FALSE(bitmap.test(16));
    EXPECT_EQ(TEXT2Bitmap(ext2::MaxBitmapBytes + 10).size(), ext2::MaxBitmapBytes);
}

// A group held by a reader stays sound while the cache drops it; asking
// again loads it anew with the same bits.
TEST(Ext2Volume, HeldBlockGroupOutlivesTheCache)
{
    MountedExt2 ext(Ext2ImagePath("groups16"));
    ASSERT_TRUE(ext.mounted);
    ASSERT_EQ(ext.volume->BlockGroups, 16u);
    auto held = ext.volume->getBlockGroup(3);
    ASSERT_NE(held, nullptr);
    // Asking for the twelve groups after 3 has to push group 3 out of the cache; the pointer
    // comparison below proves that it did.
    for (uint32_t g = 4; g < 16; ++g) ASSERT_NE(ext.volume->getBlockGroup(g), nullptr) << g;
    auto again = ext.volume->getBlockGroup(3);
    ASSERT_NE(again, nullptr);
    // Since held keeps the first object alive, its address cannot be reused, so a different
    // pointer really means a second load.
    EXPECT_NE(again.get(), held.get());
    EXPECT_EQ(held->number, 3u);
    ASSERT_EQ(held->blockBitmap->size(), again->blockBitmap->size());
    for (uint32_t bit = 0; bit < ext.volume->BlocksPerGroup; ++bit)
        ASSERT_EQ(held->blockBitmap->test(bit), again->blockBitmap->test(bit)) << bit;
    EXPECT_EQ(ext.volume->getBlockGroup(16), nullptr);
}

TEST(Ext2Volume, MountsFromABackupSuperblockNamedByTheDisk)
{
    TempDir dir;
    const auto image = CopyExt2Image(dir, "ext2_1k_128");
    PatchBytes(image, kSuperblock, std::vector<uint8_t>(2048, 0));  // the superblock and group 0's descriptors
    {
        // The scope closes this disk before the same image is opened again below.
        MountedExt2 ext(image);
        EXPECT_FALSE(ext.mounted);
    }
    // With 1 KiB blocks and 8192 blocks per group, group 1 starts at block 1 + 8192 = 8193, byte
    // 8389632, and its superblock copy is the first block there.
    const int64_t backup = (1 + 8192) * 1024;
    TImageDisk disk(image.string());
    disk.setFileSystemOffset(backup);
    disk.open(false);
    TScanParams params(0);
    TEXT2Volume volume(&disk, &params);
    ASSERT_TRUE(volume.mount(true));
    EXPECT_EQ(volume.superblockofs, static_cast<uint64_t>(backup));
    // Group 0's descriptors were zeroed too, so they must come from the copies in group 1. Reading
    // a file afterwards shows that they lead to the right inodes and data.
    EXPECT_EQ(volume.useBlockGroupNoForDescriptors, 1u);
    TEXT2VolumeItem* small = ItemAt(volume.rootItem, "small.txt");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(ReadItem(*small), ReadWholeFile(Ext2Path("src/small.txt")));
    disk.close();
}

// One change to a copy of a mountable image that must make it unmountable. When orFeature is set,
// bytes must hold at least four bytes, because the test indexes a whole 32-bit word.
struct SuperblockPatch {
    const char* name;
    int64_t offset;  // inside the superblock
    std::vector<uint8_t> bytes;
    bool orFeature = false;  // the bytes are ORed into the feature word there
    const char* image = "ext2_1k_128";
};

// GoogleTest finds this by argument-dependent lookup, so it stays in the namespace of the type;
// failures then show the name of the patch.
void PrintTo(const SuperblockPatch& patch, std::ostream* os)
{
    *os << patch.name;
}

class Ext2RefusedSuperblock : public ::testing::TestWithParam<SuperblockPatch> {};

TEST_P(Ext2RefusedSuperblock, DoesNotMount)
{
    TempDir dir;
    const SuperblockPatch& patch = GetParam();
    const auto image = CopyExt2Image(dir, patch.image);
    std::vector<uint8_t> bytes = patch.bytes;
    if (patch.orFeature) {
        // Keeping the feature bits already set makes the added bit the only difference from the
        // image that mounts. For instance, 02 00 00 00 with 10 00 00 00 gives 12 00 00 00. The
        // work is done on a copy, since the parameter is const.
        const std::string current = ReadFileRange(image, kSuperblock + patch.offset, 4);
        for (size_t i = 0; i < 4; ++i) bytes[i] |= static_cast<uint8_t>(current[i]);
    }
    PatchBytes(image, kSuperblock + patch.offset, bytes);
    MountedExt2 ext(image);
    EXPECT_FALSE(ext.mounted);
    // A refused mount must not leave a partly built tree behind.
    EXPECT_EQ(ext.volume->rootItem, nullptr);
}

// Numbers are stored little-endian, so the inode size bytes 00 02 mean 0x0200 = 512. The false
// before "groups16" only fills orFeature, which precedes the image in the aggregate. The names
// become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Patches, Ext2RefusedSuperblock,
    ::testing::Values(SuperblockPatch{"no_magic", 56, {0, 0}},
                      SuperblockPatch{"revision_2", 76, LE32Bytes(2)},
                      SuperblockPatch{"log_block_size_7", 24, LE32Bytes(7)},
                      SuperblockPatch{"zero_blocks_per_group", 32, LE32Bytes(0)},
                      SuperblockPatch{"zero_inodes_per_group", 40, LE32Bytes(0)},
                      SuperblockPatch{"too_many_blocks_per_group", 32, LE32Bytes(0x80001)},
                      SuperblockPatch{"inode_count_2_32", 0, LE32Bytes(0xFFFFFFFF)},
                      SuperblockPatch{"free_blocks_above_count", 12, LE32Bytes(0xFFFFFFF0)},
                      SuperblockPatch{"inode_size_512", 88, {0x00, 0x02}},
                      SuperblockPatch{"descriptors_beyond_disk", 4, LE32Bytes(0x03FFFFFF), false, "groups16"},
                      SuperblockPatch{"descriptors_above_cap", 4, LE32Bytes(0xFFFFFFFF), false, "groups16"},
                      SuperblockPatch{"compression", 96, LE32Bytes(ext2::IncompatCompression), true},
                      SuperblockPatch{"meta_bg", 96, LE32Bytes(ext2::IncompatMetaBG), true},
                      SuperblockPatch{"bit64", 96, LE32Bytes(ext2::Incompat64Bit), true},
                      SuperblockPatch{"inline_data", 96, LE32Bytes(ext2::IncompatInlineData), true}),
    [](const ::testing::TestParamInfo<SuperblockPatch>& info) { return std::string(info.param.name); });

// ext4 volumes, with or without 64-bit block numbers, and volumes in meta
// block groups are refused, and the log says why.
TEST(Ext2Volume, Ext4LayoutsAreRefusedWithTheReason)
{
    // The second string is the wording of the log, not the feature name that dumpe2fs prints. Both
    // ext4 images are expected to be refused for their extents, the 64-bit one included.
    const std::pair<const char*, const char*> cases[] = {
        {"ext4_64bit", "extents"}, {"ext4_32bit", "extents"}, {"metabg", "meta block groups"}};
    for (const auto& [name, feature] : cases) {
        const std::string features = RunTool({"dumpe2fs", "-h", Ext2ImagePath(name).string()}).output;
        // Makes sure the image really has the feature, so that the refusal is not put down to the
        // wrong cause. The leading space ties the match to the start of a word in the feature
        // list.
        ASSERT_NE(features.find(std::string(feature) == "extents" ? " extent" : " meta_bg"), std::string::npos)
            << name;
        // The capture has to exist before the volume is built, because MountedExt2 mounts in its
        // constructor.
        TLogCapture log(TLogLevel::Info);
        MountedExt2 ext(Ext2ImagePath(name));
        EXPECT_FALSE(ext.mounted) << name;
        EXPECT_EQ(ext.volume->rootItem, nullptr) << name;
        EXPECT_TRUE(log.contains(std::string("the volume uses ") + feature +
                                 ", which ext2 and ext3 lack: ext4 is not read"))
            << name;
    }
}

}  // namespace
}  // namespace vestrel::test::ext2tests
