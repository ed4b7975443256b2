// SPDX-License-Identifier: GPL-3.0-or-later
// exFAT volumes made by mkfs.exfat and filled through exfat-fuse: geometry as
// dump.exfat prints it, listings as find saw them on the mount, file data as
// written, deleted sets, and hand-made damage that must end cleanly.
#include <algorithm>
#include <thread>

#include "core/byteorder.h"
#include "exfattest.h"

namespace vestrel::test {
namespace {

// Holds no state: each test mounts its own volume, so the tests can run in any order and for each
// image alone.
class ExfatVolumeTest : public ::testing::TestWithParam<ExfatImage> {};

// Does not ask for a filled image, because it needs only the image and its dump, not the listing.
TEST_P(ExfatVolumeTest, GeometryAndNameAreThoseOfDumpExfat)
{
    const ExfatImage& image = GetParam();
    MountedExfat m(ExfatPath(image.name + ".img"));
    ASSERT_TRUE(m.mounted);
    const TExFATSuperBlock& sb = m.volume->superBlock;
    EXPECT_EQ(static_cast<int64_t>(sb.blockcount), DumpValue(image.name, "Volume Length(sectors):"));
    EXPECT_EQ(static_cast<int64_t>(sb.fatblockstart), DumpValue(image.name, "FAT Offset(sector offset):"));
    EXPECT_EQ(static_cast<int64_t>(sb.fatblockcount), DumpValue(image.name, "FAT Length(sectors):"));
    EXPECT_EQ(static_cast<int64_t>(sb.clusterblockstart), DumpValue(image.name, "Cluster Heap Offset (sector offset):"));
    EXPECT_EQ(static_cast<int64_t>(sb.clustercount), DumpValue(image.name, "Cluster Count:"));
    EXPECT_EQ(static_cast<int64_t>(sb.rootdircluster), DumpValue(image.name, "Root Cluster (cluster offset):"));
    EXPECT_EQ(int64_t{sb.volumeserial}, DumpValue(image.name, "Volume Serial:"));
    EXPECT_EQ(int64_t{sb.clustersize}, image.clusterSize);
    EXPECT_EQ(m.volume->getAllocationBlockSize(), static_cast<int32_t>(image.clusterSize));
    EXPECT_EQ(int64_t{m.volume->bitmapClus}, DumpValue(image.name, "Bitmap start cluster:"));
    EXPECT_EQ(m.volume->bitmapSize, DumpValue(image.name, "Bitmap size:"));
    EXPECT_EQ(int64_t{m.volume->upcaseClus}, DumpValue(image.name, "Upcase table start cluster:"));
    EXPECT_EQ(m.volume->name, image.label.empty() ? std::string("Unknown") : image.label);
    // Bitmap bit n is cluster n + 2, and the scan's allocation block n.
    EXPECT_EQ(m.volume->firstAllocBlockOfs, m.volume->clusterDiskOfs(2));
    // Asks for each cluster of the heap once, so the sum matches only if the bitmap was loaded
    // whole and its bits are read with the right sense.
    int64_t freeClusters = 0;
    for (int64_t block = 0; block < static_cast<int64_t>(sb.clustercount); ++block)
        if (!m.volume->isAllocationBlockUsed(block)) ++freeClusters;
    EXPECT_EQ(freeClusters, DumpValue(image.name, "Free Clusters:"));
    // A bitmap of n bytes has bits 0 to 8n - 1, so this block is the first one beyond it. It must
    // count as unused instead of being read from past the buffer.
    EXPECT_FALSE(m.volume->isAllocationBlockUsed(8 * m.volume->bitmapSize));
}

TEST_P(ExfatVolumeTest, ListingEqualsTheMountAndFilesReadAsWritten)
{
    const ExfatImage& image = GetParam();
    EXFAT_REQUIRE_FILLED(image.name);
    MountedExfat m(ExfatPath(image.name + ".img"));
    ASSERT_TRUE(m.mounted);
    // Compares paths, types, file sizes and modification times at once. The walk also fills every
    // live folder, which the child count of "empties" below relies on.
    EXPECT_EQ(LiveExfatListing(m.root()), MountListing(image.name));

    const std::filesystem::path src = ExfatPath("src/common");
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        // The path below the source folder is also the path in the volume, so it serves for the
        // lookup as it is.
        const std::string path = std::filesystem::relative(entry.path(), src).string();
        TVolumeItem* item = ExfatItemAt(m.root(), path);
        ASSERT_NE(item, nullptr) << path;
        // A short read gives ReadExfatItem's "<read n bytes>" text, so it shows up here as a
        // mismatch.
        EXPECT_EQ(ReadExfatItem(*item), ReadWholeFile(entry.path())) << path;
        ++files;
    }
    // Keeps the test from passing on an empty or missing set of sources, where the loop would
    // compare nothing.
    EXPECT_GT(files, 30);
    // Ten empty files in a row do not end the folder's listing.
    TVolumeItem* empties = ExfatItemAt(m.root(), "empties");
    ASSERT_NE(empties, nullptr);
    // ExfatItemAt fills the folders above an item but not the item itself, so this count is that
    // of the earlier listing walk.
    EXPECT_EQ(empties->getChildCount(true), 12u);
    EXPECT_NE(ExfatItemAt(m.root(), "empties/z_last.txt"), nullptr);
}

TEST_P(ExfatVolumeTest, FragmentedFileReadsAlongItsChain)
{
    const ExfatImage& image = GetParam();
    EXFAT_REQUIRE_FILLED(image.name);
    MountedExfat m(ExfatPath(image.name + ".img"));
    ASSERT_TRUE(m.mounted);
    TVolumeItem* frag = ExfatItemAt(m.root(), "frag.bin");
    ASSERT_NE(frag, nullptr);
    // With the flag set the data would be read as one run and the FAT chain would go untested.
    EXPECT_FALSE(frag->hasFlag(TVolumeItem::EXFAT_CONTIGUOUS)) << "the driver wrote frag.bin in one run";
    const std::string expected = ReadWholeFile(ExfatPath("src/frag_" + image.name + ".bin"));
    EXPECT_EQ(ReadExfatItem(*frag), expected);
    // Reads in pieces that cross clusters, forwards and back again.
    const int32_t piece = static_cast<int32_t>(image.clusterSize / 3 + 7);
    std::string pieces;
    for (int64_t ofs = 0; ofs < frag->getSize(); ofs += piece) {
        // The last piece is cut to what is left of the file, so every read must return its full
        // length.
        std::string buffer(static_cast<size_t>(std::min<int64_t>(piece, frag->getSize() - ofs)), '\0');
        ASSERT_EQ(frag->readfileAt(buffer.data(), static_cast<int32_t>(buffer.size()), ofs),
                  static_cast<int32_t>(buffer.size()));
        pieces += buffer;
    }
    EXPECT_EQ(pieces, expected);
    // Going back to the start after reading the end shows that a read does not depend on where the
    // one before it stopped.
    std::string first(100, '\0');
    ASSERT_EQ(frag->readfileAt(first.data(), 100, 0), 100);
    EXPECT_EQ(first, expected.substr(0, 100));
    // Past the chain's end the answer is the bytes really read.
    std::string tail(static_cast<size_t>(2 * image.clusterSize), '\0');
    // The - 1 matters when the size is a multiple of the cluster: 8192 bytes in 4 KiB clusters
    // give 4096, the start of the last cluster, where 8192 would lie past the end.
    const int64_t lastCluster = (frag->getSize() - 1) / image.clusterSize * image.clusterSize;
    // Two clusters are asked for and one is left. The count is a whole cluster even if the file
    // ends inside it: readfileAt stops at the chain's end, not at the file size.
    EXPECT_EQ(frag->readfileAt(tail.data(), static_cast<int32_t>(tail.size()), lastCluster), image.clusterSize);
}

TEST_P(ExfatVolumeTest, DeletedFilesListFlaggedAndContiguousOnesReadBack)
{
    const ExfatImage& image = GetParam();
    EXFAT_REQUIRE_FILLED(image.name);
    MountedExfat m(ExfatPath(image.name + ".img"));
    ASSERT_TRUE(m.mounted);
    TVolumeItem* top = ExfatItemAt(m.root(), "deleted_top.bin");
    ASSERT_NE(top, nullptr);
    EXPECT_TRUE(top->isDeleted());
    const std::filesystem::path deleted = ExfatPath("src/" + image.name + "_deleted");
    // Without the flag the data can only be found through the FAT, whose entries need not survive
    // the deletion, so the content is compared only for a file in one run.
    if (top->hasFlag(TVolumeItem::EXFAT_CONTIGUOUS)) {
        EXPECT_EQ(ReadExfatItem(*top), ReadWholeFile(deleted / "deleted_top.bin"));
    }
    // ExfatItemAt does not skip deleted items, and it fills this folder when its files are looked
    // up, so the deleted folder's own entries must still be readable.
    TVolumeItem* folder = ExfatItemAt(m.root(), "del");
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(folder->isDeleted());
    EXPECT_TRUE(folder->isContainer());
    for (const std::string name : {"deleted_a.bin", "deleted_b.txt"}) {
        TVolumeItem* item = ExfatItemAt(folder, name);
        ASSERT_NE(item, nullptr) << name;
        EXPECT_TRUE(item->isDeleted()) << name;
        // Here the flag is required, not just asked for, so at least these two files always have
        // their data compared.
        ASSERT_TRUE(item->hasFlag(TVolumeItem::EXFAT_CONTIGUOUS)) << name;
        EXPECT_EQ(ReadExfatItem(*item), ReadWholeFile(deleted / "del" / name)) << name;
    }
}

TEST_P(ExfatVolumeTest, TwoThreadsReadOneVolume)
{
    const ExfatImage& image = GetParam();
    EXFAT_REQUIRE_FILLED(image.name);
    MountedExfat m(ExfatPath(image.name + ".img"));
    ASSERT_TRUE(m.mounted);
    // Both lookups come before the thread starts, since ExfatItemAt may add children to the tree.
    // The threads then share only the volume and its disk, through reads.
    TVolumeItem* big = ExfatItemAt(m.root(), "Docs/big.bin");
    TVolumeItem* frag = ExfatItemAt(m.root(), "frag.bin");
    // Must stay ahead of the thread: an assertion that returned while it was still joinable would
    // end the whole program.
    ASSERT_TRUE(big && frag);
    std::string bigData, fragData;
    // Each thread writes its own string, and both are compared only after the join. Repeating the
    // reads gives them more chance to overlap; the last pass is the one compared.
    std::thread reader([&] {
        for (int i = 0; i < 3; ++i) bigData = ReadExfatItem(*big);
    });
    for (int i = 0; i < 3; ++i) fragData = ReadExfatItem(*frag);
    reader.join();
    EXPECT_EQ(bigData, ReadWholeFile(ExfatPath("src/common/Docs/big.bin")));
    EXPECT_EQ(fragData, ReadWholeFile(ExfatPath("src/frag_" + image.name + ".bin")));
}

// The image's name ends each test's name, as in
// Images/ExfatVolumeTest.TwoThreadsReadOneVolume/c32k, so the names in ExfatImages must differ.
INSTANTIATE_TEST_SUITE_P(Images, ExfatVolumeTest, ::testing::ValuesIn(ExfatImages()), ExfatImageName);

// ---- Hand-made damage on a copy of the 4 KiB image ---------------------------------------

class ExfatDamageTest : public ::testing::Test {
protected:
    // Notes the geometry and the place of Docs while the copy is still intact. A skip or a failed
    // assertion here keeps the test body from running.
    void SetUp() override
    {
        EXFAT_REQUIRE_FILLED("c4k");
        std::filesystem::copy_file(ExfatPath("c4k.img"), copy);
        // This mount ends with SetUp, so each test patches a file that is not open and then mounts
        // it anew.
        MountedExfat m(copy);
        ASSERT_TRUE(m.mounted);
        sb = m.volume->superBlock;
        TVolumeItem* docs = ExfatItemAt(m.root(), "Docs");
        ASSERT_NE(docs, nullptr);
        docsEntryOfs = docs->getFSRefOffset();
        docsCluster = docs->getFirstDataCluster();
    }
    // The FAT is indexed by the cluster number itself, without taking off the two reserved
    // entries: cluster 5 is at byte 20.
    int64_t fatEntryOfs(uint64_t cluster) const { return sb.fatStart() + 4 * static_cast<int64_t>(cluster); }

    // Must be declared before copy, whose initializer uses it.
    TempDir dir;
    std::filesystem::path copy = dir / "c4k.img";
    TExFATSuperBlock sb;
    int64_t docsEntryOfs = 0;
    int64_t docsCluster = 0;
};

TEST_F(ExfatDamageTest, OutOfRangeSectorBitsRefuseTheMount)
{
    PatchBytes(copy, 108, {30});
    // The backup boot sector is sector 12, at 12 * 512 = 6144. Both copies need the damage, or the
    // mount would succeed from the backup.
    PatchBytes(copy, (12 << 9) + 108, {30});
    MountedExfat m(copy);
    EXPECT_FALSE(m.mounted);
    EXPECT_TRUE(m.volume->hasFlag(TVolume::flag_bsInvalid));
}

TEST_F(ExfatDamageTest, ZeroedMainBootSectorMountsFromTheBackup)
{
    std::vector<uint8_t> zeros(512, 0);
    PatchBytes(copy, 0, zeros);
    MountedExfat m(copy);
    ASSERT_TRUE(m.mounted);
    // The count noted before the damage shows that the backup gave the same geometry.
    EXPECT_EQ(m.volume->superBlock.clustercount, sb.clustercount);
    EXPECT_NE(ExfatItemAt(m.root(), "Docs/big.bin"), nullptr);
}

TEST_F(ExfatDamageTest, CyclicRootChainEnds)
{
    // The root's FAT entry points back at the root itself.
    uint8_t entry[4];
    PutLE32(entry, static_cast<uint32_t>(sb.rootdircluster));
    PatchBytes(copy, fatEntryOfs(sb.rootdircluster), {entry[0], entry[1], entry[2], entry[3]});
    MountedExfat m(copy);
    ASSERT_TRUE(m.mounted);
    m.root()->addChildren(nullptr);
    EXPECT_GT(m.root()->getChildCount(true), 0u);
    // A 4 KiB cluster holds 128 entries of 32 bytes, so the limit is 1024 items. Going round the
    // loop without end would pass it.
    EXPECT_LE(m.root()->getChildCount(true), 8 * (m.volume->superBlock.clustersize / 32));
}

TEST_F(ExfatDamageTest, FolderLongerThanItsChainEndsAtTheDisk)
{
    // The stream extension after Docs' file entry claims 4 GiB of entries,
    // and its chain loops on its own cluster.
    uint8_t length[8];
    PutLE64(length, uint64_t{1} << 32);
    // The stream extension is the second 32-byte entry of the set, with the valid length at 8 and
    // the data length at 24. Both get the same value so that they agree; it stands for 2^27
    // entries.
    PatchBytes(copy, docsEntryOfs + 32 + 8, std::vector<uint8_t>(length, length + 8));
    PatchBytes(copy, docsEntryOfs + 32 + 24, std::vector<uint8_t>(length, length + 8));
    uint8_t entry[4];
    PutLE32(entry, static_cast<uint32_t>(docsCluster));
    PatchBytes(copy, fatEntryOfs(docsCluster), {entry[0], entry[1], entry[2], entry[3]});
    // Bit 1 of these flags would mark the folder as one run and make the looped FAT entry
    // meaningless, so it is left clear.
    PatchBytes(copy, docsEntryOfs + 32 + 1, {0x01});  // the FAT chain is in use
    MountedExfat m(copy);
    ASSERT_TRUE(m.mounted);
    TVolumeItem* docs = ExfatItemAt(m.root(), "Docs");
    ASSERT_NE(docs, nullptr);
    // That this call returns is already part of the test.
    docs->addChildren(nullptr);
    EXPECT_GT(docs->getChildCount(true), 0u);
    EXPECT_NE(ExfatItemAt(docs, "big.bin"), nullptr);
}

TEST_F(ExfatDamageTest, DamagedSetChecksumStillLists)
{
    // Bytes 2 and 3 of the file entry hold the checksum of the whole set. The entries themselves
    // are intact, so the folder must still be listed.
    PatchBytes(copy, docsEntryOfs + 2, {0x12, 0x34});
    MountedExfat m(copy);
    ASSERT_TRUE(m.mounted);
    EXPECT_NE(ExfatItemAt(m.root(), "Docs/big.bin"), nullptr);
}

}  // namespace
}  // namespace vestrel::test
