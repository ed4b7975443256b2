// SPDX-License-Identifier: GPL-3.0-or-later
// The exFAT analyser over real images: a lost volume in an image without a
// partition table, with and without its main boot region, and lost-file
// scans that rebuild volumes whose boot regions are gone; the block tests on
// the structures mkfs.exfat writes.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "disks/disks.h"
#include "engine/recovery.h"
#include "exfattest.h"
#include "filesystems/registration.h"

namespace vestrel::test {
namespace {

// An engine over an image disk that runs one scan of the exFAT analyser.
struct ExfatScan {
    std::unique_ptr<TImageDisk> disk;
    std::unique_ptr<TRecovery> engine;

    ExfatScan(const std::filesystem::path& image, TScanType type, int32_t skipUsed = TScanParams::skipNo)
    {
        RegisterFileSystems();
        disk = std::make_unique<TImageDisk>(image.string());
        engine = std::make_unique<TRecovery>();
        engine->setDisk(disk.get());
        engine->scanType = type;
        engine->fileSystems = FileSystemBit(TFileSystemType::ExFAT);
        engine->FScanParams->skipUsedAllocBlocks = skipUsed;
        engine->doScan();
    }
    ~ExfatScan()
    {
        engine.reset();
        disk.reset();
    }
    std::vector<TPartition*> partitions() const
    {
        std::vector<TPartition*> found;
        TDisk* scanned = engine->getDisk();
        for (uint32_t i = 0; i < scanned->getPartitionCount(); ++i)
            if (auto* p = dynamic_cast<TPartition*>(scanned->getPartition(i))) found.push_back(p);
        return found;
    }
    std::vector<TExFATVolume*> volumes() const
    {
        std::vector<TExFATVolume*> found;
        for (uint32_t i = 0; i < engine->getVolumeCount(); ++i)
            if (auto* v = dynamic_cast<TExFATVolume*>(engine->getVolume(i))) found.push_back(v);
        return found;
    }
};

constexpr int64_t kLostVolumeBlock = 2048;  // 1 MiB into lost.img

TEST(ExfatLostVolumeTest, VolumeWithoutPartitionTableBecomesOneLostPartition)
{
    ExfatScan scan(ExfatPath("lost.img"), TScanType::scanLostVolumes);
    const auto found = scan.partitions();
    ASSERT_EQ(found.size(), 1u) << "the backup boot region 12 sectors in adds no twin";
    EXPECT_EQ(found[0]->getFirstBlock(), kLostVolumeBlock);
    EXPECT_EQ(found[0]->getLastBlock(), kLostVolumeBlock + DumpValue("c4k", "Volume Length(sectors):") - 1);
    EXPECT_TRUE(found[0]->isLost());
    EXPECT_EQ(found[0]->getName(), "VESTREL4K");
}

TEST(ExfatLostVolumeTest, LoneBackupBootRegionGivesTheTrueStart)
{
    const TempDir dir;
    const auto image = dir / "lost.img";
    std::filesystem::copy_file(ExfatPath("lost.img"), image);
    PatchBytes(image, kLostVolumeBlock * 512, std::vector<uint8_t>(12 * 512, 0));
    ExfatScan scan(image, TScanType::scanLostVolumes);
    const auto found = scan.partitions();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->getFirstBlock(), kLostVolumeBlock);
    // The partition mounts from its backup boot sector.
    TScanParams params(0);
    TExFATVolume volume(found[0], &params);
    EXPECT_TRUE(volume.mount(false));
}

class ExfatRebuildTest : public ::testing::TestWithParam<ExfatImage> {};

TEST_P(ExfatRebuildTest, ZeroedBootRegionsRebuildGeometryAndFiles)
{
    const ExfatImage& image = GetParam();
    EXFAT_REQUIRE_FILLED(image.name);
    const std::string zeroed = "z" + image.name.substr(1) + ".img";
    ExfatScan scan(ExfatPath(zeroed), TScanType::scanLostFiles);
    const int64_t heapOfs = DumpValue(image.name, "Cluster Heap Offset (sector offset):") * 512;
    TExFATVolume* rebuilt = nullptr;
    for (TExFATVolume* v : scan.volumes())
        if (v->rootOfs >= 0 && v->hasFlag(TVolume::flag_fsreconstructed) && v->name == image.label) rebuilt = v;
    ASSERT_NE(rebuilt, nullptr);
    const TExFATSuperBlock& sb = rebuilt->superBlock;
    EXPECT_EQ(sb.clustersize, image.clusterSize);
    EXPECT_EQ(rebuilt->clusterDiskOfs(2), heapOfs);
    EXPECT_EQ(static_cast<int64_t>(sb.rootdircluster), DumpValue(image.name, "Root Cluster (cluster offset):"));
    EXPECT_EQ(sb.fatcount, 1) << "the FAT start was found";

    TVolumeItem* root = rebuilt->rootItem;
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->isLost());
    const std::filesystem::path src = ExfatPath("src/common");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = std::filesystem::relative(entry.path(), src).string();
        TVolumeItem* item = ExfatItemAt(root, path);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_EQ(ReadExfatItem(*item), ReadWholeFile(entry.path())) << path;
    }
    TVolumeItem* frag = ExfatItemAt(root, "frag.bin");
    ASSERT_NE(frag, nullptr);
    EXPECT_EQ(ReadExfatItem(*frag), ReadWholeFile(ExfatPath("src/frag_" + image.name + ".bin")));
    // Folders found in the root's run are not listed again as orphans.
    if (TVolumeItem* orphans = ExfatItemAt(root, "OrphanedFolders")) {
        for (uint32_t i = 0; i < orphans->getChildCount(true); ++i)
            EXPECT_NE(orphans->getChild(i, true)->name, "big.bin");
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ExfatRebuildTest,
                         ::testing::Values(ExfatImages()[0], ExfatImages()[1]), ExfatImageName);

// The deleted folder comes back under its own name where the scan met the
// root's deleted entry, or among the orphaned folders where it did not
// (skipping used clusters, the root directory may go unread); either way in
// a volume of the scanned disk, with its files' bytes.
class ExfatDeletedScanTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(ExfatDeletedScanTest, DeletedFolderComesBackByteExact)
{
    EXFAT_REQUIRE_FILLED("c4k");
    ExfatScan scan(ExfatPath("c4k.img"), TScanType::scanDeletedFiles, GetParam());
    const std::filesystem::path deleted = ExfatPath("src/c4k_deleted/del");
    std::set<std::string> found;
    for (TExFATVolume* v : scan.volumes()) {
        for (TVolumeItem* folder : std::vector<TVolumeItem*>{v->orphanedFolder, v->rootItem ? ExfatItemAt(v->rootItem, "del") : nullptr}) {
            if (!folder) continue;
            for (const std::string name : {"deleted_a.bin", "deleted_b.txt"}) {
                TVolumeItem* item = ExfatItemAt(folder, name);
                if (!item) continue;
                EXPECT_TRUE(item->isDeleted()) << name;
                EXPECT_EQ(ReadExfatItem(*item), ReadWholeFile(deleted / name)) << name;
                found.insert(name);
            }
        }
    }
    EXPECT_EQ(found, (std::set<std::string>{"deleted_a.bin", "deleted_b.txt"}));
}

INSTANTIATE_TEST_SUITE_P(SkipModes, ExfatDeletedScanTest,
                         ::testing::Values(TScanParams::skipNo, TScanParams::skipYes));

// deleted.img as the deleted-file scan lists it, and as the lost-file scan
// rebuilds it: every path that the removal took (deleted.removed, from the
// mount's listing before it) is one deleted item at that very path, a
// folder as a folder, a file with the bytes it had; there is no other
// deleted item, so no name joined from two sets, no folder's entries listed
// again among the orphans.
class ExfatRemovedTreeTest : public ::testing::TestWithParam<std::tuple<TScanType, int32_t>> {};

TEST_P(ExfatRemovedTreeTest, EveryRemovedPathComesBackOnceInItsFolder)
{
    if (!std::filesystem::exists(ExfatPath("deleted.removed")))
        GTEST_SKIP() << "exfat_images.sh could not fill deleted.img (it needs root, FUSE and loop devices)";
    std::map<std::string, bool> before;  // path -> folder
    {
        std::istringstream lines(ReadWholeFile(ExfatPath("deleted.before")));
        std::string type, size, path;
        while (std::getline(lines, type, '\t') && std::getline(lines, size, '\t') && std::getline(lines, path))
            before[path] = type == "d";
    }
    std::set<std::string> removed;
    {
        std::istringstream lines(ReadWholeFile(ExfatPath("deleted.removed")));
        for (std::string path; std::getline(lines, path);) removed.insert(path);
    }
    ASSERT_GT(removed.size(), 60u);

    ExfatScan scan(ExfatPath("deleted.img"), std::get<0>(GetParam()), std::get<1>(GetParam()));
    std::multimap<std::string, TVolumeItem*> deleted;
    for (TExFATVolume* v : scan.volumes()) {
        if (!v->rootItem) continue;
        WalkExfatItems(v->rootItem, "", [&](TVolumeItem* item, const std::string& path) {
            if (!item->isDeleted() || item == v->orphanedFolder) return;
            EXPECT_TRUE(removed.count(path)) << v->name << ": " << path << " is no path the removal took";
            deleted.emplace(path, item);
        });
    }
    for (const std::string& path : removed) {
        const auto [first, last] = deleted.equal_range(path);
        if (first == last) {
            ADD_FAILURE() << path << " is not listed deleted in its folder";
            continue;
        }
        EXPECT_EQ(std::distance(first, last), 1) << path;
        TVolumeItem& item = *first->second;
        EXPECT_EQ(item.isContainer(), before.at(path)) << path;
        if (!before.at(path)) EXPECT_EQ(ReadExfatItem(item), ReadWholeFile(ExfatPath("src/deleted/" + path))) << path;
    }
}

// A lost-file scan that skips the used clusters reads no live folder, the
// root among them: it has nothing to rebuild the tree from.
INSTANTIATE_TEST_SUITE_P(Scans, ExfatRemovedTreeTest,
                         ::testing::Values(std::tuple{TScanType::scanDeletedFiles, TScanParams::skipNo},
                                           std::tuple{TScanType::scanDeletedFiles, TScanParams::skipYes},
                                           std::tuple{TScanType::scanLostFiles, TScanParams::skipNo}));

// ---- Block tests on what mkfs.exfat wrote -------------------------------------------------

// A quick format took the root: each old folder stays a folder of its own
// among the orphaned folders (named by its cluster, its entry being gone),
// with its files' bytes; a subfolder whose entry is found keeps its name.
TEST(ExfatFormattedTest, EachOrphanedFolderStaysAFolderOfItsOwn)
{
    const auto image = ExfatPath("formatted.img");
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "exfat_images.sh could not fill formatted.img";
    ExfatScan scan(image, TScanType::scanLostFiles);
    ASSERT_NE(scan.engine->getRootItem(), nullptr);
    TVolumeItem* orphans = nullptr;
    for (uint32_t i = 0; i < scan.engine->getVolumeCount() && !orphans; ++i)
        if (TVolumeItem* root = scan.engine->getVolume(i)->rootItem) orphans = ExfatItemAt(root, "OrphanedFolders");
    ASSERT_NE(orphans, nullptr);
    const std::filesystem::path src = ExfatPath("src/formatted");
    std::set<TVolumeItem*> taken;
    for (const std::string folder : {"Folder 1", "Folder 2", "Folder 3"}) {
        SCOPED_TRACE(folder);
        TVolumeItem* found = nullptr;
        for (uint32_t i = 0; i < orphans->getChildCount(true) && !found; ++i)
            if (ExfatItemAt(orphans->getChild(i, true), "file " + folder.substr(7) + "-1.bin"))
                found = orphans->getChild(i, true);
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(taken.insert(found).second);
        size_t files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(src / folder)) {
            if (!entry.is_regular_file()) continue;
            ++files;
            const std::string path = std::filesystem::relative(entry.path(), src / folder).string();
            TVolumeItem* item = ExfatItemAt(found, path);
            ASSERT_NE(item, nullptr) << path;
            EXPECT_EQ(ReadExfatItem(*item), ReadWholeFile(entry.path())) << path;
        }
        EXPECT_GT(files, 0u);
        const auto children = std::distance(std::filesystem::directory_iterator(src / folder),
                                            std::filesystem::directory_iterator());
        EXPECT_EQ(found->getChildCount(true), static_cast<uint32_t>(children)) << "another folder's entries joined";
    }
}

TEST(ExfatBlockTest, StructuresOfMkfsAreRecognised)
{
    for (const ExfatImage& image : {ExfatImages()[0], ExfatImages()[1]}) {
        SCOPED_TRACE(image.name);
        MountedExfat m(ExfatPath(image.name + ".img"));
        ASSERT_TRUE(m.mounted);
        const auto upcase = ReadBytes(ExfatPath(image.name + ".img"), m.volume->clusterDiskOfs(m.volume->upcaseClus), 512);
        EXPECT_TRUE(exfatscan::isUpcaseTableStart(upcase.data(), 512));
        const auto fat = ReadBytes(ExfatPath(image.name + ".img"), m.volume->superBlock.fatStart(), 512);
        EXPECT_TRUE(exfatscan::isFATStart(fat.data(), 512));
        const auto boot = ReadBytes(ExfatPath(image.name + ".img"), 0, 512);
        EXPECT_TRUE(exfatscan::isExFATBootSector(boot.data(), 512));
        EXPECT_FALSE(exfatscan::isFATStart(upcase.data(), 512));
        EXPECT_FALSE(exfatscan::isUpcaseTableStart(fat.data(), 512));
    }
    const std::vector<uint8_t> zeros(512, 0);
    EXPECT_FALSE(exfatscan::isFATStart(zeros.data(), 512));
    EXPECT_FALSE(exfatscan::isExFATBootSector(zeros.data(), 511));
    const std::vector<uint8_t> ones(4096, 0xFF);
    EXPECT_EQ(exfatscan::bitmapBytesAtStart(ones.data(), 600), 600u / 4 * 4);
    EXPECT_EQ(exfatscan::bitmapBytesAtStart(ones.data(), 8192), 4096u);
    // Ones that end inside the stretch count in whole words up to the first
    // byte that is not all ones.
    for (const size_t end : {size_t{0}, size_t{3}, size_t{4}, size_t{7}, size_t{8}, size_t{1001}, size_t{4095}}) {
        std::vector<uint8_t> run(4096, 0xFF);
        run[end] = 0x7F;
        EXPECT_EQ(exfatscan::bitmapBytesAtStart(run.data(), 4096), end / 4 * 4) << end;
    }
}

TEST(ExfatBlockTest, ClusterSizeFromSequenceDistances)
{
    TRecovery engine;
    TexFATAnalyser analyser(&engine);
    TImageDisk disk(ExfatPath("c4k.img").string());
    TScanParams params(0);
    TExFATVolume volume(&disk, &params);
    for (const int64_t ofs : {int64_t{1} << 20, (int64_t{1} << 20) + 32768, (int64_t{1} << 20) + 98304}) {
        auto sequence = std::make_unique<TDirEntriesSeq>();
        sequence->startOfs = ofs;
        volume.addSequence(std::move(sequence));
    }
    EXPECT_EQ(analyser.CalcClusterSize(volume), 32768);
    EXPECT_EQ(analyser.minDiff, 32768u);
    EXPECT_EQ(analyser.maxDiff, 65536u);
}

}  // namespace
}  // namespace vestrel::test
