// SPDX-License-Identifier: GPL-3.0-or-later
// Scans with the ext2 analyser through the engine: lost volumes become lost
// partitions, lost files are rebuilt from the inode tables (also from backup
// superblocks, with orphans and after a cancel), deleted files are found by
// their freed first blocks.
#include <set>

#include "engine/enginetest.h"
#include "engine/recovery.h"
#include "engine/recoverytestsupport.h"
#include "ext2test.h"
#include "filesystems/registration.h"

namespace vestrel::test::ext2tests {
namespace {

constexpr int64_t MiB = 1 << 20;

// Lets every progress report through and answers "cancel" once, at the
// n-th report without a percentage (the walks report that way).
class Ext2Scan : public ::testing::Test {
protected:
    void SetUp() override { RegisterFileSystems(); }

    // With the listener given, the scan hears with it instead.
    void scan(const std::filesystem::path& image, TScanType type, IRecoveryEventListener* heard = nullptr)
    {
        engine.reset();
        disk = std::make_unique<TImageDisk>(image.string());
        engine = std::make_unique<TRecovery>();
        ASSERT_TRUE(engine->setDisk(disk.get()));
        engine->setListener(heard ? heard : &listener);
        // Every progress report reaches the listener.
        engine->setProgressClock([this] { return now += std::chrono::seconds(3); });
        engine->scanType = type;
        engine->fileSystems = FileSystemBit(TFileSystemType::EXT2);
        engine->doScan();
    }
    void TearDown() override
    {
        engine.reset();
        disk.reset();
    }

    // The volume found at a disk offset.
    TVolume* volumeAt(int64_t offset)
    {
        for (uint32_t i = 0; i < engine->getVolumeCount(); ++i)
            if (engine->getVolume(i)->diskOffset == offset) return engine->getVolume(i);
        return nullptr;
    }

    std::unique_ptr<TImageDisk> disk;
    std::unique_ptr<TRecovery> engine;
    test::TQuietScanListener listener;
    TRecovery::Clock::time_point now{};
};

// The files and folders of an rdump folder, by path.
void ExpectTreeEqualsDump(TVolumeItem* root, const std::filesystem::path& dump)
{
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dump)) {
        const std::string path = std::filesystem::relative(entry.path(), dump).string();
        TEXT2VolumeItem* item = ItemAt(root, path);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_TRUE(item->isLost()) << path;
        EXPECT_EQ(item->isContainer(), entry.is_directory()) << path;
        if (entry.is_regular_file()) {
            EXPECT_EQ(ReadItem(*item), ReadWholeFile(entry.path())) << path;
            ++files;
        }
    }
    EXPECT_GE(files, 4);
    EXPECT_EQ(ChildNamed(root, "OrphanedFolders"), nullptr);
}

struct TExpectedPartition {
    int64_t firstBlock;
    int64_t lastBlock;
    int64_t fileSystemOffset;
};

void ExpectLostPartitions(TDisk& disk, const std::vector<TExpectedPartition>& expected)
{
    ASSERT_EQ(disk.getPartitionCount(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        auto* partition = dynamic_cast<TPartition*>(disk.getPartition(static_cast<uint32_t>(i)));
        ASSERT_NE(partition, nullptr);
        EXPECT_EQ(partition->getName(), "EXT2");
        EXPECT_TRUE(partition->isLost());
        EXPECT_EQ(partition->getID(), disk.getID() + "_Partition_EXT2_" + std::to_string(expected[i].firstBlock) + "_" +
                                          std::to_string(expected[i].lastBlock) + "_512");
        EXPECT_EQ(partition->getBlockCount(), expected[i].lastBlock - expected[i].firstBlock + 1);
        EXPECT_EQ(partition->getFileSystemOffset(), expected[i].fileSystemOffset);
        // The partition mounts by itself, from the superblock it names.
        TScanParams params(0);
        partition->open(false);
        {
            TEXT2Volume volume(partition, &params);
            ASSERT_TRUE(volume.mount(true)) << i;
            TEXT2VolumeItem* small = ItemAt(volume.rootItem, "small.txt");
            ASSERT_NE(small, nullptr);
            EXPECT_EQ(ReadItem(*small), ReadWholeFile(Ext2Path("lostsrc/small.txt")));
        }
        partition->close();
    }
}

TEST_F(Ext2Scan, LostVolumesGiveOnePartitionEachWhateverTheBackups)
{
    scan(Ext2Path("lost.img"), TScanType::scanLostVolumes);
    ExpectLostPartitions(*disk, {{MiB / 512, MiB / 512 + 20 * MiB / 512 - 1, 1024},
                                 {300 * MiB / 512, 300 * MiB / 512 + 40 * MiB / 512 - 1, 1024}});
    EXPECT_EQ(listener.diskListChanges, 2);
}

TEST_F(Ext2Scan, LostVolumesAreFoundFromBackupSuperblocks)
{
    scan(Ext2Path("lost_zeroed.img"), TScanType::scanLostVolumes);
    ExpectLostPartitions(*disk, {{MiB / 512, MiB / 512 + 20 * MiB / 512 - 1, (1 + 8192) * 1024},
                                 {300 * MiB / 512, 300 * MiB / 512 + 40 * MiB / 512 - 1, 4096 * 4096}});
}

TEST_F(Ext2Scan, LostFilesAreRebuiltFromBackupSuperblocks)
{
    scan(Ext2Path("lost_zeroed.img"), TScanType::scanLostFiles);
    ASSERT_EQ(engine->getVolumeCount(), 2u);
    for (auto [offset, dump] : {std::pair{MiB, "lostvol1.rdump"}, {300 * MiB, "lostvol2.rdump"}}) {
        SCOPED_TRACE(dump);
        TVolume* volume = volumeAt(offset);
        ASSERT_NE(volume, nullptr);
        ASSERT_NE(volume->rootItem, nullptr);
        EXPECT_EQ(volume->rootItem->parent, engine->getRootItem());
        ExpectTreeEqualsDump(volume->rootItem, Ext2Path(dump));
        EXPECT_NE(ChildNamed(volume->rootItem, "lost+found"), nullptr);
    }
}

// A disk whose partition table is gone: the lost-file scan names a found
// volume by the label blkid reads, in the tree and in the volume's facts,
// and one without a label by its root's name, never "Unknown".
TEST_F(Ext2Scan, FoundVolumesAreNamedByTheirLabel)
{
    const TempDir dir;
    std::filesystem::create_directories(dir / "src");
    std::ofstream(dir / "src" / "a.txt") << "hello\n";
    const std::string image = (dir / "disk.img").string();
    std::ofstream{image};
    std::filesystem::resize_file(image, 9 * MiB);
    for (auto [offset, label] : {std::pair<int64_t, const char*>{MiB, "HOME"}, {5 * MiB, ""}}) {
        std::vector<std::string> argv{"mke2fs", "-q", "-F", "-t", "ext3", "-b", "1024"};
        if (*label) argv.insert(argv.end(), {"-L", label});
        argv.insert(argv.end(), {"-d", (dir / "src").string(), "-E", "offset=" + std::to_string(offset), image, "4096"});
        const ToolResult made = RunTool(argv);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const ToolResult probed =
            RunTool({"blkid", "-p", "-O", std::to_string(offset), "-s", "LABEL", "-o", "value", image});
        EXPECT_EQ(probed.output, *label ? std::string(label) + "\n" : "") << offset;
    }

    scan(image, TScanType::scanLostFiles);
    ASSERT_EQ(engine->getVolumeCount(), 2u);
    TVolume* home = volumeAt(MiB);
    ASSERT_NE(home, nullptr);
    ASSERT_NE(home->rootItem, nullptr);
    EXPECT_EQ(home->name, "HOME");
    EXPECT_EQ(home->rootItem->name, "HOME");
    TVolume* unlabelled = volumeAt(5 * MiB);
    ASSERT_NE(unlabelled, nullptr);
    ASSERT_NE(unlabelled->rootItem, nullptr);
    EXPECT_EQ(unlabelled->rootItem->name, "Volume 2");
    EXPECT_EQ(unlabelled->name, unlabelled->rootItem->name);
}

TEST_F(Ext2Scan, CancelDuringTheTreeWalkStillMerges)
{
    TLogCapture log(TLogLevel::Info);
    // The first report without a percentage is the scan's own start.
    listener.cancelAtActivityReport = 2;
    scan(Ext2Path("lost.img"), TScanType::scanLostFiles);
    EXPECT_EQ(log.count("recovertree scan canceled"), 1u);
    EXPECT_TRUE(log.contains("merging items"));
    ASSERT_EQ(engine->getVolumeCount(), 2u);
    // Every folder lies in the first inodes, which the walk saw before the cancel.
    TVolume* first = volumeAt(MiB);
    ASSERT_NE(first, nullptr);
    ExpectTreeEqualsDump(first->rootItem, Ext2Path("lostvol1.rdump"));
}

// An entry whose folder was never found as an entry lands below
// "OrphanedFolders" in a folder named after the folder's inode.
TEST_F(Ext2Scan, EntriesOfAnUnnamedFolderAreOrphaned)
{
    TempDir dir;
    const auto image = CopyExt2Image(dir, "ext2_1k_128");
    const uint32_t nested = DebugfsListing(image, "").at("nested").inode;
    ASSERT_EQ(RunTool({"debugfs", "-w", "-R", "unlink /nested", image.string()}).exitCode, 0);
    scan(image, TScanType::scanLostFiles);
    ASSERT_EQ(engine->getVolumeCount(), 1u);
    TVolumeItem* root = engine->getVolume(0)->rootItem;
    EXPECT_EQ(ChildNamed(root, "nested"), nullptr);
    const std::string orphan = "OrphanedFolders/inode " + std::to_string(nested);
    TEXT2VolumeItem* folder = ItemAt(root, orphan);
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(folder->isContainer());
    for (const char* path : {"Grüße.txt", "deep/er/file.txt"}) {
        TEXT2VolumeItem* item = ItemAt(folder, path);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_EQ(ReadItem(*item), ReadWholeFile(Ext2Path(std::string("src/nested/") + path))) << path;
    }
    TEXT2VolumeItem* small = ItemAt(root, "small.txt");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(ReadItem(*small), ReadWholeFile(Ext2Path("src/small.txt")));
}

// In the window the folders are named in its language.
TEST_F(Ext2Scan, OrphanedFoldersAreNamedInTheWindowsLanguage)
{
    TempDir dir;
    const auto image = CopyExt2Image(dir, "ext2_1k_128");
    const uint32_t nested = DebugfsListing(image, "").at("nested").inode;
    ASSERT_EQ(RunTool({"debugfs", "-w", "-R", "unlink /nested", image.string()}).exitCode, 0);
    for (const auto& [file, path] :
         {std::pair{"en.lif", "Lost folders/Lost folder with inode "},
          std::pair{"de.lif", "Verlorene Ordner/Verlorener Ordner mit Inode "}}) {
        test::TLanguageFileListener language(file);
        scan(image, TScanType::scanLostFiles, &language);
        engine->setListener(&listener);
        ASSERT_EQ(engine->getVolumeCount(), 1u);
        TVolumeItem* root = engine->getVolume(0)->rootItem;
        EXPECT_NE(ItemAt(root, path + std::to_string(nested) + "/Grüße.txt"), nullptr) << file;
    }
}

// "inode path" of the files the fixture removed.
std::map<std::string, std::string> ListedInodes(const std::string& name)
{
    std::map<std::string, std::string> listed;
    std::istringstream lines(ReadWholeFile(Ext2Path(name + ".inodes")));
    std::string inode, path;
    while (lines >> inode >> path) listed[inode] = path;
    return listed;
}

class Ext2DeletedScan : public Ext2Scan, public ::testing::WithParamInterface<const char*> {};

// Each freed file keeps the name and folder its folder's block holds (the
// entry removed by rm, the entry of a file whose inode kill_file freed), as
// fls lists them, with its data; nothing else is listed.
TEST_P(Ext2DeletedScan, FreedInodesAreListedWithTheirData)
{
    scan(Ext2ImagePath(GetParam()), TScanType::scanDeletedFiles);
    TVolumeItem* root = engine->getRootItem();
    ASSERT_NE(root, nullptr);
    const auto expected = ListedInodes(GetParam());
    ASSERT_EQ(expected.size(), 2u);
    const ToolResult fls = RunTool({"fls", "-r", "-p", Ext2ImagePath(GetParam()).string()});
    for (const auto& [inode, path] : expected) {
        EXPECT_NE(fls.output.find(" " + inode + ":\t" + path), std::string::npos) << "fls: " << fls.output;
        TEXT2VolumeItem* item = ItemAt(root, path);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_TRUE(item->isDeleted()) << path;
        EXPECT_EQ(std::to_string(item->inodeNumber), inode) << path;
        EXPECT_EQ(ReadItem(*item), ReadWholeFile(Ext2Path("src/" + path))) << path;
    }
    size_t deleted = 0;
    WalkItems(root, "", [&](TVolumeItem* item, const std::string&) { deleted += item->isDeleted() ? 1 : 0; });
    EXPECT_EQ(deleted, expected.size());
}

INSTANTIATE_TEST_SUITE_P(Images, Ext2DeletedScan, ::testing::Values("del_ext2_1k_128", "del_ext3_4k_128"));

// A freed folder is listed with the entries its data still holds; a file
// whose blocks are still in use is not listed by itself.
TEST_F(Ext2Scan, DeletedFolderListsItsEntries)
{
    TempDir dir;
    const auto image = CopyExt2Image(dir, "ext2_1k_128");
    const uint32_t folder = DebugfsListing(image, "nested/deep").at("er").inode;
    ASSERT_EQ(RunTool({"debugfs", "-w", "-R", "kill_file /nested/deep/er", image.string()}).exitCode, 0);
    scan(image, TScanType::scanDeletedFiles);
    TVolumeItem* root = engine->getRootItem();
    ASSERT_NE(root, nullptr);
    // kill_file leaves the folder's entry: the folder keeps its name there.
    TEXT2VolumeItem* listed = ItemAt(root, "nested/deep/er");
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->inodeNumber, folder);
    EXPECT_TRUE(listed->isContainer());
    EXPECT_TRUE(listed->isDeleted());
    TEXT2VolumeItem* file = ItemAt(listed, "file.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadItem(*file), ReadWholeFile(Ext2Path("src/nested/deep/er/file.txt")));
}

// The tree the lost-file scan rebuilds from the folders keeps the names
// deleted from them, with their data.
TEST_F(Ext2Scan, LostFileScanKeepsDeletedNamesUnderTheirFolder)
{
    scan(Ext2ImagePath("del_ext2_1k_128"), TScanType::scanLostFiles);
    ASSERT_EQ(engine->getVolumeCount(), 1u);
    TEXT2VolumeItem* removed = ItemAt(engine->getVolume(0)->rootItem, "del/a.bin");
    ASSERT_NE(removed, nullptr);
    EXPECT_TRUE(removed->isDeleted());
    EXPECT_EQ(ReadItem(*removed), ReadWholeFile(Ext2Path("src/del/a.bin")));
}

// The kernel zeroes what it removes: nothing is listed as deleted, and the
// tree rebuilt from the inode tables holds only what is still there.
TEST_F(Ext2Scan, FilesRemovedByTheKernelGiveNothingWrong)
{
    const auto image = Ext2ImagePath("krm_ext2_1k_128");
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "no loop mount was possible when the fixtures were made";
    scan(image, TScanType::scanDeletedFiles);
    TVolumeItem* deleted = engine->getRootItem();
    ASSERT_NE(deleted, nullptr);
    for (uint32_t i = 0; i < deleted->getChildCount(true); ++i) {
        TVolumeItem* item = deleted->getChild(i, true);
        EXPECT_EQ(ReadItem(*item), ReadWholeFile(Ext2Path("src/del/a.bin"))) << item->name;
    }
    scan(image, TScanType::scanLostFiles);
    ASSERT_EQ(engine->getVolumeCount(), 1u);
    TVolumeItem* root = engine->getVolume(0)->rootItem;
    EXPECT_EQ(ItemAt(root, "del/a.bin"), nullptr);
    TEXT2VolumeItem* kept = ItemAt(root, "del/b.txt");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(ReadItem(*kept), ReadWholeFile(Ext2Path("src/del/b.txt")));
}

// The kernel's journal of an ext3 volume holds copies of the superblock
// block, each of which passes for a volume's start: the lost-file scan
// lists the one volume, with its files, and no empty one beside it.
class Ext2JournaledScan : public Ext2Scan, public ::testing::WithParamInterface<const char*> {};

TEST_P(Ext2JournaledScan, AJournaledVolumeIsListedOnce)
{
    const auto image = Ext2ImagePath(GetParam());
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "no loop mount was possible when the fixtures were made";
    const ToolResult fls = RunTool({"fls", "-r", "-p", image.string()});
    ASSERT_NE(fls.output.find("\tdel/b.txt"), std::string::npos) << fls.output;
    scan(image, TScanType::scanLostFiles);
    ASSERT_EQ(engine->getVolumeCount(), 1u);
    TEXT2VolumeItem* kept = ItemAt(engine->getVolume(0)->rootItem, "del/b.txt");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(ReadItem(*kept), ReadWholeFile(Ext2Path("src/del/b.txt")));
}

INSTANTIATE_TEST_SUITE_P(Images, Ext2JournaledScan, ::testing::Values("journaled_ext3_1k", "journaled_ext3_4k"));

}  // namespace
}  // namespace vestrel::test::ext2tests
