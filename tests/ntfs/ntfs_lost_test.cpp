// The lost-volume and lost-file scans through the engine on the two-volume
// disk of ntfs_lost.sh: partitions where sfdisk put them, volumes rebuilt
// from their system records with the tree and the bytes that the ntfs-3g
// mount listed in the manifests.
#include <fstream>
#include <map>
#include <regex>

#include "disks/disks.h"
#include "engine/recovery.h"
#include "ntfs/registration.h"
#include "ntfstest.h"

namespace vestrel::test {
namespace {

std::filesystem::path NtfsLostPath(const std::string& name)
{
    return FixturePath("ntfs_lost", name);
}

bool NtfsLostFixtureMade()
{
    return std::filesystem::exists(NtfsLostPath("volumes.txt"));
}

struct NtfsLostVolume {
    std::string name;
    int64_t start = 0;
    int64_t size = 0;
    uint32_t sector = 0;
    uint32_t cluster = 0;
    uint32_t record = 0;
    int64_t mft = 0;
    std::string label;
};

std::vector<NtfsLostVolume> NtfsLostVolumes()
{
    std::vector<NtfsLostVolume> volumes;
    std::ifstream in(NtfsLostPath("volumes.txt"));
    NtfsLostVolume v;
    while (in >> v.name >> v.start >> v.size >> v.sector >> v.cluster >> v.record >> v.mft >> v.label)
        volumes.push_back(v);
    return volumes;
}

// start and size (in 512-byte sectors) of each partition of sfdisk -d.
std::vector<std::pair<int64_t, int64_t>> NtfsLostSfdiskExtents()
{
    std::vector<std::pair<int64_t, int64_t>> extents;
    const std::string dump = ReadWholeFile(NtfsLostPath("disk.sfdisk"));
    const std::regex line(R"(start=\s*(\d+), size=\s*(\d+))");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), line); it != std::sregex_iterator(); ++it)
        extents.emplace_back(std::stoll((*it)[1]), std::stoll((*it)[2]));
    return extents;
}

// One scan of the NTFS analyser over a disk (or a window of it).
struct NtfsLostScan {
    NtfsScanListener listener;
    std::unique_ptr<TRecovery> engine;

    NtfsLostScan(TDisk* disk, TScanType type)
    {
        RegisterNTFS();
        engine = std::make_unique<TRecovery>();
        EXPECT_TRUE(engine->setDisk(disk));
        engine->setListener(&listener);
        engine->scanType = type;
        engine->fileSystems = FileSystemBit(TFileSystemType::NTFS);
        engine->doScan();
    }

    std::vector<TNTFSVolume*> volumes() const
    {
        std::vector<TNTFSVolume*> result;
        for (uint32_t i = 0; i < engine->getVolumeCount(); ++i)
            if (auto* volume = dynamic_cast<TNTFSVolume*>(engine->getVolume(i))) result.push_back(volume);
        return result;
    }
    TNTFSVolume* volumeAt(int64_t diskOffset) const
    {
        for (TNTFSVolume* volume : volumes())
            if (volume->diskOffset == diskOffset) return volume;
        return nullptr;
    }
};

std::vector<TPartition*> NtfsLostPartitions(TDisk& disk)
{
    std::vector<TPartition*> result;
    for (uint32_t i = 0; i < disk.getPartitionCount(); ++i)
        if (auto* partition = dynamic_cast<TPartition*>(disk.getPartition(i))) result.push_back(partition);
    return result;
}

TVolumeItem* NtfsLostChild(TVolumeItem* folder, const std::string& name)
{
    if (auto* ntfs = dynamic_cast<TNTFSVolumeItem*>(folder)) ntfs->addChildren(0);
    for (uint32_t i = 0; folder && i < folder->getChildCount(true); ++i)
        if (folder->getChild(i, true)->name == name) return folder->getChild(i, true);
    return nullptr;
}

TVolumeItem* NtfsLostItemAt(TVolumeItem* root, const std::string& path)
{
    std::stringstream parts(path);
    std::string part;
    TVolumeItem* item = root;
    while (item && std::getline(parts, part, '/')) item = NtfsLostChild(item, part);
    return item;
}

// Every file of the manifest (its unnamed data) at its path with its bytes.
void ExpectNtfsLostTreeAsManifest(TNTFSVolume& volume, const std::string& manifest)
{
    ASSERT_NE(volume.rootItem, nullptr);
    int compared = 0;
    for (const ManifestEntry& entry : ReadManifestFile(NtfsLostPath(manifest))) {
        if (!entry.stream.empty()) continue;
        TVolumeItem* item = NtfsLostItemAt(volume.rootItem, entry.path);
        ASSERT_NE(item, nullptr) << entry.path;
        EXPECT_EQ(item->getSize(), entry.size) << entry.path;
        EXPECT_EQ(Sha256(NtfsItemBytes(*item)), entry.sha256) << entry.path;
        ++compared;
    }
    EXPECT_GT(compared, 600);
}

class NtfsLostVolumeScanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NtfsLostFixtureMade()) GTEST_SKIP() << "the lost-volume disk needs root and FUSE";
    }
};

// The table is gone: each boot sector gives a partition with the extent
// sfdisk wrote, the backup boot sector in its last block.
TEST_F(NtfsLostVolumeScanTest, TableZeroedGivesThePartitionsSfdiskMade)
{
    const auto image = NtfsLostPath("notable.img");
    TImageDisk disk(image.string());
    NtfsLostScan scan(&disk, TScanType::scanLostVolumes);
    const auto extents = NtfsLostSfdiskExtents();
    ASSERT_EQ(extents.size(), 2u);
    const auto partitions = NtfsLostPartitions(disk);
    ASSERT_EQ(partitions.size(), 2u);
    const std::map<int64_t, std::string> names{{2048, "LOSTONE"}, {249856, "NTFS BS at block 249856"}};
    for (const auto& [start, size] : extents) {
        SCOPED_TRACE(start);
        TPartition* found = nullptr;
        for (TPartition* partition : partitions)
            if (partition->getFirstBlock() == start) found = partition;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->getLastBlock(), start + size - 1);
        EXPECT_TRUE(found->isLost());
        EXPECT_EQ(found->getName(), names.at(start));
        std::vector<uint8_t> last(512);
        ASSERT_TRUE(found->open(false));
        ASSERT_TRUE(found->read(512, last.data(), (size - 1) * 512 - (start == 249856 ? 3584 : 0)));
        found->close();
        EXPECT_TRUE(IsNTFSBootSector(last.data()));
    }
    EXPECT_GE(scan.listener.diskListChanges, 2);

    // A second scan finds the same boot sectors: the disk keeps its two.
    NtfsLostScan again(&disk, TScanType::scanLostVolumes);
    EXPECT_EQ(NtfsLostPartitions(disk).size(), 2u);
}

// Scanning a window that starts inside the first volume places the second
// volume's partition at its block on the whole disk.
TEST_F(NtfsLostVolumeScanTest, AScanOfAWindowPlacesPartitionsOnTheWholeDisk)
{
    TImageDisk disk(NtfsLostPath("notable.img").string());
    ASSERT_TRUE(disk.open(false));
    TPartition window("window", &disk, 100000, disk.getBlockCount() - 1);
    NtfsLostScan scan(&window, TScanType::scanLostVolumes);
    const auto partitions = NtfsLostPartitions(disk);
    ASSERT_EQ(partitions.size(), 1u);
    EXPECT_EQ(partitions[0]->getFirstBlock(), 249856);
    EXPECT_EQ(partitions[0]->getLastBlock(), 249856 + 260096 - 1);
    disk.close();
}

// A boot sector that counts more sectors than the disk holds gives a
// partition that ends with the disk.
TEST_F(NtfsLostVolumeScanTest, AnAbsurdSectorCountEndsAtTheDisk)
{
    const TempDir dir;
    const auto image = dir / "absurd.img";
    std::filesystem::copy_file(NtfsLostPath("notable.img"), image);
    const int64_t second = 249856 * 512;
    PatchBytes(image, second + 0x28, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
    TImageDisk disk(image.string());
    NtfsLostScan scan(&disk, TScanType::scanLostVolumes);
    for (TPartition* partition : NtfsLostPartitions(disk)) {
        EXPECT_LT(partition->getLastBlock(), disk.getBlockCount());
        EXPECT_LE(partition->getFirstBlock(), partition->getLastBlock());
    }
}

class NtfsLostFileScanTest : public NtfsLostVolumeScanTest {};

// Both boot sectors of each volume are gone: the rows of system records
// rebuild them where sfdisk put them, with the tree of the ntfs-3g mount.
TEST_F(NtfsLostFileScanTest, BootSectorsZeroedRebuildsEachVolumeFromItsSystemRecords)
{
    TImageDisk disk(NtfsLostPath("noboot_notable.img").string());
    NtfsLostScan scan(&disk, TScanType::scanLostFiles);
    ASSERT_EQ(scan.volumes().size(), 2u);
    for (const NtfsLostVolume& expected : NtfsLostVolumes()) {
        SCOPED_TRACE(expected.name);
        TNTFSVolume* volume = scan.volumeAt(expected.start);
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->ntfsparams->BytesPerClus, expected.cluster);
        EXPECT_EQ(volume->ntfsparams->BytesPerFileRecord, expected.record);
        EXPECT_EQ(volume->name, expected.label == "-" ? "NTFS BS rebuilt at block 249856" : expected.label);
        EXPECT_TRUE(volume->hasFlag(TVolume::flag_fsoriginal));
        ExpectNtfsLostTreeAsManifest(*volume, expected.name + ".manifest");
    }
}

// Intact volumes mount from their boot sectors; the records of their $MFT
// are not taken for a second volume.
TEST_F(NtfsLostFileScanTest, IntactVolumesMountOnceFromTheirBootSectors)
{
    TImageDisk disk(NtfsLostPath("notable.img").string());
    NtfsLostScan scan(&disk, TScanType::scanLostFiles);
    ASSERT_EQ(scan.volumes().size(), 2u);
    for (const NtfsLostVolume& expected : NtfsLostVolumes()) {
        TNTFSVolume* volume = scan.volumeAt(expected.start);
        ASSERT_NE(volume, nullptr) << expected.name;
        EXPECT_EQ(volume->name, expected.label == "-" ? "NTFS BS at block 249856" : expected.label);
    }
}

// A scan of a window over the second partition finds its volume at the
// same place on the whole disk.
TEST_F(NtfsLostFileScanTest, AScanOfAPartitionFindsTheSameAbsolutePlace)
{
    TImageDisk disk(NtfsLostPath("noboot.img").string());
    ASSERT_TRUE(disk.open(false));
    const NtfsLostVolume two = NtfsLostVolumes().at(1);
    TPartition window("two", &disk, two.start / 512, (two.start + two.size) / 512 - 1);
    NtfsLostScan scan(&window, TScanType::scanLostFiles);
    ASSERT_EQ(scan.volumes().size(), 1u);
    EXPECT_EQ(scan.volumes()[0]->diskOffset, two.start);
    EXPECT_NE(NtfsLostItemAt(scan.volumes()[0]->rootItem, "big/f599.txt"), nullptr);
    disk.close();
}

}  // namespace
}  // namespace vestrel::test
