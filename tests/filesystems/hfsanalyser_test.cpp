// SPDX-License-Identifier: GPL-3.0-or-later
// Scans of disks that hold a writer volume at 1 MiB: lost-volume scans add it
// as a lost partition of the exact range, lost-file scans rebuild it from its
// catalog leaf nodes and its alternate header when the primary is gone; on
// disks of 512- and 4096-byte blocks and for both allocation block sizes.
#include "disks/disks.h"
#include "engine/recovery.h"
#include "filesystems/registration.h"
#include "hfstest.h"

namespace vestrel::test {
namespace {

constexpr int64_t kVolumeStart = 1048576;

struct HfsScanCase {
    const char* disk;
    const char* intact;  // the volume as written
    uint32_t diskBlock;
};

class HfsScanTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterFileSystems(); }

    // A new engine over a new disk each time: the engine keeps the disk.
    void scan(const std::filesystem::path& image, uint32_t diskBlock, TScanType type)
    {
        engine.reset();
        disk = OpenHfsDisk(image, diskBlock);
        engine = std::make_unique<TRecovery>();
        ASSERT_TRUE(engine->setDisk(disk.get()));
        engine->scanType = type;
        engine->fileSystems = FileSystemBit(TFileSystemType::HFS);
        engine->doScan();
    }
    void scan(const HfsScanCase& c, TScanType type) { scan(HfsPath(c.disk), c.diskBlock, type); }
    void TearDown() override { engine.reset(); }

    std::unique_ptr<TImageDisk> disk;
    std::unique_ptr<TRecovery> engine;
};

const HfsScanCase kCases[] = {
    {"lost4096.img", "plus4096.img", 512},
    {"lost4096.img", "plus4096.img", 4096},
    {"lost512.img", "plus512.img", 512},
};

TEST_F(HfsScanTest, LostVolumeScanAddsThePrimaryHeadersVolumeWithItsExactRange)
{
    for (const HfsScanCase& c : kCases) {
        SCOPED_TRACE(std::string(c.disk) + " in blocks of " + std::to_string(c.diskBlock));
        scan(c, TScanType::scanLostVolumes);
        ASSERT_EQ(disk->getPartitionCount(), 1u);
        auto* partition = dynamic_cast<TPartition*>(disk->getPartition(0));
        ASSERT_NE(partition, nullptr);
        EXPECT_TRUE(partition->isLost());
        EXPECT_EQ(partition->getName(), "HPLUS");
        const int64_t volumeBytes = static_cast<int64_t>(std::filesystem::file_size(HfsPath(c.intact)));
        EXPECT_EQ(partition->getFirstBlock(), kVolumeStart / c.diskBlock);
        EXPECT_EQ(partition->getLastBlock(), (kVolumeStart + volumeBytes) / c.diskBlock - 1);

        TScanParams params(0);
        THFSVolume volume(partition, &params);
        ASSERT_TRUE(volume.mount(true));
        EXPECT_EQ(ListHfsItems(volume.rootItem), FlsListing(HfsPath(c.intact)));
    }
}

TEST_F(HfsScanTest, LostVolumeScanAddsNoneFromTheAlternateHeaderAlone)
{
    scan({"lost4096_noprimary.img", "plus4096.img", 512}, TScanType::scanLostVolumes);
    EXPECT_EQ(disk->getPartitionCount(), 0u);
}

TEST_F(HfsScanTest, LostFileScanRebuildsTheVolumeThroughItsAlternateHeader)
{
    const HfsScanCase cases[] = {
        {"lost4096_noprimary.img", "plus4096.img", 512},
        {"lost4096_noprimary.img", "plus4096.img", 4096},
        {"lost512_noprimary.img", "plus512.img", 512},
    };
    for (const HfsScanCase& c : cases) {
        SCOPED_TRACE(std::string(c.disk) + " in blocks of " + std::to_string(c.diskBlock));
        scan(c, TScanType::scanLostFiles);
        ASSERT_EQ(engine->getVolumeCount(), 1u);
        auto* rebuilt = dynamic_cast<THFSVolume*>(engine->getVolume(0));
        ASSERT_NE(rebuilt, nullptr);
        EXPECT_EQ(rebuilt->diskOffset, kVolumeStart);
        EXPECT_EQ(rebuilt->VolumeHeaderOfs,
                  static_cast<uint64_t>(std::filesystem::file_size(HfsPath(c.intact))) - 1024);
        ASSERT_NE(rebuilt->rootItem, nullptr);
        // Every folder record was found, so nothing is orphaned and the tree
        // is the volume's own.
        const HfsListing theirs = FlsListing(HfsPath(c.intact));
        EXPECT_EQ(ListHfsItems(rebuilt->rootItem), theirs);
        int compared = 0;
        WalkHfsItems(rebuilt->rootItem, "", [&](THFSVolumeItem* item, const std::string& path) {
            EXPECT_TRUE(item->isLost()) << path;
            if (item->isContainer() || (path.rfind("many/", 0) == 0 && item->CNID % 25 != 0)) return;
            EXPECT_EQ(ReadHfsData(*item), IcatBytes(HfsPath(c.intact), item->CNID)) << path;
            ++compared;
        });
        EXPECT_GT(compared, 15);
    }
}

// The rebuilt tree reads hard links and compressed files as the mounted
// volume does: the bytes icat gives for the node fls names.
TEST_F(HfsScanTest, LostFileScanReadsHardLinksAndCompressedFiles)
{
    const auto image = HfsPath("links.img");
    scan(image, 512, TScanType::scanLostFiles);
    ASSERT_EQ(engine->getVolumeCount(), 1u);
    TVolumeItem* root = engine->getVolume(0)->rootItem;
    ASSERT_NE(root, nullptr);
    const HfsListing theirs = FlsListing(image);
    int compared = 0;
    WalkHfsItems(root, "", [&](THFSVolumeItem* item, const std::string& path) {
        if (item->isContainer() || path == "packed_lzvn.bin") return;
        ASSERT_EQ(theirs.count(path), 1u) << path;
        EXPECT_EQ(ReadHfsData(*item), IcatBytes(image, std::stoull(theirs.at(path).substr(2)))) << path;
        ++compared;
    });
    EXPECT_EQ(compared, 6);
}

TEST_F(HfsScanTest, LeavesWithoutTheirFolderGoUnderOrphanedFolders)
{
    // The folder record of "many" is damaged: its files come under
    // "CNID <its ID>" below the orphans' folder.
    TempDir dir;
    const std::filesystem::path copy = dir / "orphans.img";
    std::filesystem::copy_file(HfsPath("lost4096_noprimary.img"), copy);
    MountedHfs intact(HfsPath("plus4096.img"));
    THFSVolumeItem* many = HfsChild(intact.root(), "many");
    ASSERT_NE(many, nullptr);
    const auto header = ReadBytes(HfsPath("plus4096.img"), 1024, 512);
    const int64_t catalogStart = int64_t{BE32(header.data() + 272 + 16)} * 4096;
    // The root folder's children, "many" among them, are in the first leaf.
    const auto leaf = ReadBytes(HfsPath("plus4096.img"), catalogStart + 4096, 4096);
    ASSERT_EQ(leaf[8], 0xFF);
    int64_t recordType = -1;
    for (uint16_t i = 0; i < BE16(leaf.data() + 10); ++i) {
        const uint16_t start = BE16(leaf.data() + 4096 - 2 * (i + 1));
        const uint16_t keyLength = BE16(leaf.data() + start);
        const uint32_t data = start + 2 + keyLength + (keyLength & 1);
        if (BE16(leaf.data() + data) == 1 && BE32(leaf.data() + data + 8) == many->CNID)
            recordType = catalogStart + 4096 + data;
    }
    ASSERT_GE(recordType, 0);
    PatchBytes(copy, kVolumeStart + recordType, {0x00, 0x09});

    scan(copy, 512, TScanType::scanLostFiles);
    ASSERT_EQ(engine->getVolumeCount(), 1u);
    TVolumeItem* root = engine->getVolume(0)->rootItem;
    ASSERT_NE(root, nullptr);
    TVolumeItem* orphans = nullptr;
    for (uint32_t i = 0; i < root->getChildCount(true); ++i)
        if (root->getChild(i, true)->name == "OrphanedFolders") orphans = root->getChild(i, true);
    ASSERT_NE(orphans, nullptr);
    TVolumeItem* holder = nullptr;
    for (uint32_t i = 0; i < orphans->getChildCount(true); ++i)
        if (orphans->getChild(i, true)->name == "CNID " + std::to_string(many->CNID)) holder = orphans->getChild(i, true);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->getChildCount(true), 300u);
}

}  // namespace
}  // namespace vestrel::test
