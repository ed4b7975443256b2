// SPDX-License-Identifier: GPL-3.0-or-later
// Mounting from boot sectors that real tools wrote and from hand-patched ones
// that no tool writes, and the factory registration.
#include <cstring>
#include <set>

#include "engine/recoverymounter.h"
#include "fattest.h"
#include "filesystems/registration.h"

namespace vestrel::test {
namespace {

// One row of the boot sector table: bytes go over the image at the decimal byte offset, and mounts
// is the answer expected both from mount() and from the volume's success flag. what names the row
// in failure messages, and one row is also picked out by it.
struct BootPatch {
    const char* what;
    int64_t offset;
    std::vector<uint8_t> bytes;
    bool mounts;
};

// Each row changes one property of a FAT12 image that otherwise mounts, so a wrong answer points
// at the check of that one property. Rows that must mount stand beside rows that must not, which
// catches a check that is too strict as well as one that is too lax.
TEST(FatMount, BootSectorPlausibilityChecks)
{
    // Numbers of two bytes are little-endian: {0x00, 0x10} is 0x1000 = 4096 and {0x00, 0x06} is
    // 0x0600 = 1536. The latter is a multiple of 512 but no power of two, so a test for
    // divisibility alone would let it through.
    const BootPatch patches[] = {
        {"media F0", 21, {0xF0}, true},
        {"media FF", 21, {0xFF}, true},
        {"media F5", 21, {0xF5}, false},
        {"no 55AA", 510, {0x00, 0x00}, false},
        {"4096-byte sectors", 11, {0x00, 0x10}, true},
        {"768-byte sectors", 11, {0x00, 0x03}, false},
        {"0-byte sectors", 11, {0x00, 0x00}, false},
        {"1536-byte sectors", 11, {0x00, 0x06}, false},
        {"0 reserved sectors", 14, {0x00, 0x00}, false},
        {"128 sectors per cluster", 13, {128}, true},
        {"3 sectors per cluster", 13, {3}, false},
        {"0 sectors per cluster", 13, {0}, false},
        {"absurd FAT size", 22, {0xFF, 0xFF}, false},
        {"3 FATs", 16, {3}, false},
        {"no sectors", 19, {0, 0}, false},
    };
    TempDir dir;
    for (const BootPatch& patch : patches) {
        const auto image = dir / "patched.img";
        // The same file name serves every row, so the copy must overwrite; without it the patches
        // of earlier rows would pile up.
        std::filesystem::copy_file(FatImagePath("fat12_512_s1"), image,
                                   std::filesystem::copy_options::overwrite_existing);
        PatchBytes(image, patch.offset, patch.bytes);
        // The sector count has two homes, 16 bits at 19 and 32 bits at 32. Both must be zero, or
        // the second could still supply a count. The row is found by its text, so renaming it
        // drops this patch.
        if (std::string(patch.what) == "no sectors") PatchBytes(image, 32, {0, 0, 0, 0});
        auto fat = MountImage(image);
        EXPECT_EQ(fat->mounted, patch.mounts) << patch.what;
        EXPECT_EQ(fat->volume->hasFlag(TVolume::flag_mountSuccess), patch.mounts) << patch.what;
    }
}

// Sets two values that the table above shows to be refused one by one, then mounts the same volume
// object twice. The plain mount must fail, and the second, differing only in its middle argument,
// must succeed with 8 sectors per cluster and 2 FATs in their place.
TEST(FatMount, ForceSubstitutesDefaults)
{
    TempDir dir;
    const auto image = CopyImage(dir, "fat12_512_s1");
    PatchBytes(image, 13, {0});
    PatchBytes(image, 16, {3});
    TImageDisk disk(image.string());
    disk.open(false);
    TScanParams params(0);
    TFATVolume volume(&disk, &params);
    EXPECT_FALSE(volume.mount(true, false, false));
    ASSERT_TRUE(volume.mount(true, true, false));
    EXPECT_EQ(volume.clusterSize(), 8 * 512);
    ASSERT_NE(volume.fat, nullptr);
    EXPECT_EQ(volume.fat->fatCount, 2u);
    disk.close();
}

TEST(FatMount, FatTypeFollowsTheClusterCount)
{
    // Sectors per cluster 1, so the total sector count sets the cluster count.
    auto probe = MountImage(FatImagePath("fat12_512_s1"));
    ASSERT_TRUE(probe->mounted);
    // The sectors in front of the data area. The volume starts at disk offset 0 and has one sector
    // per cluster, so this number plus the wanted clusters is the total to write into the boot
    // sector.
    const int64_t dataSectors = probe->volume->DataOfs / 512;
    // Both sides of each limit: 4084 clusters is the last FAT12 count and 4085 the first of FAT16,
    // 65524 the last of FAT16 and 65525 the first of FAT32. An off-by-one in either comparison
    // fails exactly one row.
    const std::pair<int64_t, TFatType> cases[] = {
        {4084, TFatType::FAT12}, {4085, TFatType::FAT16}, {65524, TFatType::FAT16}, {65525, TFatType::FAT32}};
    TempDir dir;
    for (const auto& [clusters, type] : cases) {
        const auto image = dir / "count.img";
        std::filesystem::copy_file(FatImagePath("fat12_512_s1"), image,
                                   std::filesystem::copy_options::overwrite_existing);
        const auto total = static_cast<uint32_t>(dataSectors + clusters);
        // A zero in the 16-bit count hands over to the 32-bit one at 32, which is needed because
        // totals above 65535 do not fit in 16 bits.
        PatchBytes(image, 19, {0, 0});
        PatchBytes(image, 32, {uint8_t(total), uint8_t(total >> 8), uint8_t(total >> 16), uint8_t(total >> 24)});
        // Read as FAT32 the boot sector needs a root cluster in the data area.
        if (type == TFatType::FAT32) PatchBytes(image, 44, {2, 0, 0, 0});
        auto fat = MountImage(image);
        ASSERT_TRUE(fat->mounted) << clusters;
        EXPECT_EQ(fat->volume->ClusterCount, clusters);
        EXPECT_EQ(fat->volume->fatType(), type) << clusters;
    }
}

TEST(FatMount, NamesFromLabels)
{
    // mkfs.fat without a label writes "NO NAME" and no label entry.
    auto noName = MountImage(FatImagePath("frag_older"));
    ASSERT_TRUE(noName->mounted);
    EXPECT_EQ(noName->volume->name, "NONAME");

    TempDir dir;
    const auto image = CopyImage(dir, "frag_older");
    // The 11 bytes at 43 are the label field of a FAT12 or FAT16 boot sector. With only spaces
    // there and no label entry in the root, the name has to be built from the number 0 and the
    // disk's name.
    PatchBytes(image, 43, std::vector<uint8_t>(11, ' '));
    auto blank = MountImage(image);
    ASSERT_TRUE(blank->mounted);
    EXPECT_EQ(blank->volume->name, Format("%d - %s", 0, blank->disk->getName()));
}

TEST(FatMount, StructuresAndClusterUse)
{
    TScanParams params(0);
    TImageDisk disk(FatImagePath("fat16_512_s4").string());
    TFATVolume unmounted(&disk, &params);
    TRangeCollection none;
    // Before a mount there is no geometry to work from, so the queries must answer false and leave
    // the collection empty.
    EXPECT_FALSE(unmounted.mapFSStructuresToCollection(none));
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_FALSE(unmounted.isAllocationBlockUsed(2));

    auto fat = MountImage(FatImagePath("fat16_512_s4"));
    ASSERT_TRUE(fat->mounted);
    TRangeCollection ranges;
    fat->volume->mapFSStructuresToCollection(ranges);
    int64_t remaining = 0;
    // Find() takes a disk block number and gives a negative result when no range holds it; the
    // remaining length it hands back is not checked here.
    EXPECT_GE(ranges.Find(0, remaining), 0);  // the boot sector
    // fatOfs is in bytes and the ranges are in blocks of 512, hence the division.
    EXPECT_GE(ranges.Find(fat->volume->fat->fatOfs / 512, remaining), 0);
    TFATVolumeItem* live = ItemAt(fat->root(), "multi.bin");
    TFATVolumeItem* deleted = ItemAt(fat->root(), "deleted file.bin");
    ASSERT_TRUE(live && deleted);
    // Use is judged by the FAT: the live file's first cluster is taken, while the deleted file
    // still knows its first cluster although that is free again.
    EXPECT_TRUE(fat->volume->isAllocationBlockUsed(live->dataCluster));
    EXPECT_FALSE(fat->volume->isAllocationBlockUsed(deleted->dataCluster));
    EXPECT_EQ(fat->volume->getTotalClusterCount(), fat->volume->ClusterCount);
    // The chain start names the bytes of the file's own FAT entry.
    const auto entry = ReadBytes(FatImagePath("fat16_512_s4"), live->getFSChainStart(), 2);
    // A FAT16 entry is two little-endian bytes, so 05 00 on disk must equal an entry of 5 from
    // getFATEntry().
    EXPECT_EQ(entry[0] | (entry[1] << 8), fat->volume->fat->getFATEntry(live->dataCluster));

    // The backup boot sector is counted in sectors of 4096 bytes here, the
    // ranges in disk blocks of 512.
    auto big = MountImage(FatImagePath("fat32_4096_s1"));
    ASSERT_TRUE(big->mounted);
    const auto boot = ReadBytes(FatImagePath("fat32_4096_s1"), 0, 512);
    // Bytes 50 and 51 of a FAT32 boot sector hold the backup's sector number. A backup in sector
    // 6, for example, would lie at block 6 * 4096 / 512 = 48.
    const int64_t backupSector = boot[50] | (boot[51] << 8);
    ASSERT_GT(backupSector, 0);
    TRangeCollection bigRanges;
    big->volume->mapFSStructuresToCollection(bigRanges);
    EXPECT_GE(bigRanges.Find(backupSector * 4096 / 512, remaining), 0);
}

// A FAT32 volume too large for 32 bits keeps its sector count in 64 bits at
// 0x52; mdir and mcopy read the unpatched twin for what it holds.
TEST(FatMount, SectorCountIn64Bits)
{
    const auto twin = FatImagePath("fat32_4096_s1");
    TempDir dir;
    const auto image = dir / "count64.img";
    ASSERT_EQ(RunTool({"cp", "--sparse=always", twin.string(), image.string()}).exitCode, 0);
    const auto boot = ReadBytes(twin, 0, 512);
    const uint32_t sectors = LE32(boot.data() + 32);
    ASSERT_GT(sectors, 0u);
    // Both older counts are cleared, so the mount can only succeed through the 64-bit one.
    PatchBytes(image, 19, {0, 0});
    PatchBytes(image, 32, {0, 0, 0, 0});
    std::vector<uint8_t> count64(8);
    PutLE64(count64.data(), sectors);
    // The type text "FAT32   " in its place is no count.
    auto typeText = MountImage(image);
    EXPECT_FALSE(typeText->mounted);
    PatchBytes(image, 82, count64);

    auto fat = MountImage(image);
    ASSERT_TRUE(fat->mounted);
    EXPECT_EQ(fat->volume->BlockCount, sectors);
    EXPECT_EQ(fat->volume->fatType(), TFatType::FAT32);
    // The listing comes from the twin because the patched image has no count in the usual fields.
    // The output is one full path per line, with folders ending in a slash.
    const ToolResult mdir = RunMtools({"mdir", "-/", "-b", "-a", "-i", twin.string(), "::/"});
    ASSERT_EQ(mdir.exitCode, 0) << mdir.output;
    std::set<std::string> expected;
    std::stringstream lines(mdir.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) expected.insert(line);
    std::set<std::string> listed;
    int files = 0;
    WalkItems(fat->root(), "::", [&](TFATVolumeItem* item, const std::string& path) {
        if (item->isDeleted()) return;
        // The prefix "::" and the added slash give paths the form mdir prints, such as "::/Docs/",
        // so the two sets compare directly. Deleted items are left out above, since mdir does not
        // list them.
        listed.insert(path + (item->isContainer() ? "/" : ""));
        if (item->isContainer()) return;
        const auto copy = dir / ("copy" + std::to_string(files++));
        // A failed assertion here leaves only the lambda, so the walk goes on with the next item.
        ASSERT_EQ(RunMtools({"mcopy", "-n", "-i", twin.string(), path, copy.string()}).exitCode, 0) << path;
        EXPECT_EQ(ReadItem(*item), ReadWholeFile(copy)) << path;
    });
    EXPECT_EQ(listed, expected);
    // Two empty sets would be equal too; the minimum proves that files were really walked and
    // compared.
    EXPECT_GE(files, 7);
}

TEST(FatMount, RootClusterOutsideTheDataArea)
{
    // Cluster 0 would list the boot sector as the root folder.
    TempDir dir;
    // The second value is 0x0FFFFFF0 in little-endian order, far past the last cluster. So the
    // root is tried both below and above the valid range.
    for (const std::vector<uint8_t>& cluster :
         {std::vector<uint8_t>{0, 0, 0, 0}, std::vector<uint8_t>{0xF0, 0xFF, 0xFF, 0x0F}}) {
        const auto image = dir / "root.img";
        std::filesystem::copy_file(FatImagePath("fat32_512_s1"), image,
                                   std::filesystem::copy_options::overwrite_existing);
        PatchBytes(image, 44, cluster);
        auto fat = MountImage(image);
        EXPECT_FALSE(fat->mounted);
        // Forcing the same volume must not keep the bad number: the root has to end up on a
        // cluster inside the data area.
        ASSERT_TRUE(fat->volume->mount(true, true, false));
        EXPECT_TRUE(fat->volume->isDataCluster(fat->root()->dataCluster));
    }
}

TEST(FatMount, GeometryWithoutBootSector)
{
    // The geometry a scan would rebuild: data offset, cluster size and FAT.
    auto reference = MountImage(FatImagePath("fat16_512_s4"));
    ASSERT_TRUE(reference->mounted);
    TImageDisk disk(FatImagePath("fat16_512_s4").string());
    disk.open(false);
    TScanParams params(0);
    TFATVolume volume(&disk, &params);
    // These fields must be filled before mount(), whose last argument makes it work from them. The
    // image still has its boot sector, so the clear flag_bsondisk afterwards shows that the mount
    // did not rely on it.
    volume.DataOfs = reference->volume->DataOfs;
    volume.setAllocationBlockSize(static_cast<int32_t>(reference->volume->clusterSize()));
    const TFAT& fat = *reference->volume->fat;
    // The new TFAT is tied to this volume and takes only plain geometry from the reference, whose
    // own FAT object stays where it is.
    volume.fat = std::make_unique<TFAT>(&volume, fat.fatType, fat.fatOfs, fat.fatSize, fat.fatCount);
    volume.RootDirOfs = reference->volume->RootDirOfs;
    ASSERT_TRUE(volume.mount(true, false, true));
    EXPECT_FALSE(volume.hasFlag(TVolume::flag_bsondisk));
    EXPECT_EQ(volume.name, "VOL16");  // the root directory's label entry
    auto* root = static_cast<TFATVolumeItem*>(volume.rootItem);
    TFATVolumeItem* item = ItemAt(root, "Docs/report one.txt");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(ReadItem(*item), ReadWholeFile(FatSource("Docs/report one.txt")));
    disk.close();
}

TEST(FatMount, RegistrationMakesAutomountFindFat)
{
    RegisterFileSystems();
    TImageDisk disk(FatImagePath("fat32_512_s1").string());
    TScanParams params(0);
    TRecoveryMounter mounter(&params);
    TFileSystemType type = TFileSystemType::None;
    std::unique_ptr<TVolume> volume;
    ASSERT_TRUE(mounter.automount(&disk, true, type, volume));
    EXPECT_EQ(type, TFileSystemType::FAT);
    auto* fat = dynamic_cast<TFATVolume*>(volume.get());
    ASSERT_NE(fat, nullptr);
    EXPECT_EQ(fat->fatType(), TFatType::FAT32);
    // The volume reads through the disk, so it goes first. This also leaves the pointer null for
    // the refusal below, where it must stay null.
    volume.reset();
    disk.close();

    // A disk that holds no FAT is refused.
    TempDir dir;
    WriteWholeFile(dir / "zeros.img", std::string(1 << 20, '\0'));
    TImageDisk zeros((dir / "zeros.img").string());
    EXPECT_FALSE(mounter.mountAs(&zeros, true, TFileSystemType::FAT, volume));
    EXPECT_EQ(volume, nullptr);
}

// An EFI system partition is a GPT type the partition table names only by
// its GUID: its FAT volume mounts and reads as mtools reads it there.
TEST(FatMount, EFISystemPartitionMountsLikeAnyOther)
{
    RegisterFileSystems();
    TImageDisk disk(FixturePath("partition_tables", "gpt.img").string());
    disk.scanPartitionTable();
    ASSERT_EQ(disk.getPartitionCount(), 4u);
    TDisk* efi = disk.getPartition(2);
    // The partition kind gives no hint of a file system, so automount has to find FAT from the
    // contents.
    ASSERT_EQ(efi->getPartitionKind(), pkUnknown);
    TScanParams params(0);
    TRecoveryMounter mounter(&params);
    TFileSystemType type = TFileSystemType::None;
    std::unique_ptr<TVolume> volume;
    ASSERT_TRUE(mounter.automount(efi, true, type, volume));
    EXPECT_EQ(type, TFileSystemType::FAT);
    TFATVolumeItem* item = ItemAt(static_cast<TFATVolumeItem*>(volume->rootItem), "loader.conf");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(ReadItem(*item), ReadWholeFile(FixturePath("partition_tables", "efi-loader.conf")));
    volume.reset();
    disk.close();
}

}  // namespace
}  // namespace vestrel::test
