// SPDX-License-Identifier: GPL-3.0-or-later
// The deleted-file scan as the user starts it: the engine's default file
// systems for a disk, every analyser registered, on volumes made by the real
// tools and listed by The Sleuth Kit. Every deleted entry that fls lists is
// found, and every deleted file reads as icat reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "allanalysers.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "recoverytestsupport.h"
#include "signatures/rawanalyser.h"
#include "support/overwrittentruth.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using test::AllAnalysers;
using test::CollectFiles;
using test::FixturePath;
using test::ItemBytes;
using test::PathOf;
using test::ReadOverwrittenTruth;
using test::TOverwrittenTruth;
using test::ReadWholeFile;

// One deleted entry of an fls listing.
struct TFlsEntry {
    bool isFile = false;
    std::string inode;  // the address before the colon, "67-128-2" on NTFS
    std::string path;
    std::string name;  // the last component of the path
};

// A volume of an image that the fixture listed: the tag of its fls and
// icat files and its file system as fsstat names it.
struct TListedVolume {
    std::string tag;
    std::string fileSystem;
};

std::vector<TListedVolume> ListedVolumes(const std::string& image)
{
    std::vector<TListedVolume> volumes;
    std::ifstream cases(FixturePath("deleted_scan", "cases.txt"));
    std::string name, offset, tag, fileSystem;
    while (cases >> name >> offset >> tag >> fileSystem)
        if (name == image) volumes.push_back({tag, fileSystem});
    return volumes;
}

// What fls -d -r -p said of the volume. The Sleuth Kit lists the NTFS
// records reserved for system files that hold no name as orphans with names
// it makes up; no scan can find such a name on the disk.
std::vector<TFlsEntry> FlsEntries(const std::string& tag)
{
    std::vector<TFlsEntry> entries;
    std::istringstream lines(ReadWholeFile(FixturePath("deleted_scan", tag + ".fls")));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string head = line.substr(0, tab);
        TFlsEntry entry;
        entry.path = line.substr(tab + 1);
        entry.name = entry.path.substr(entry.path.rfind('/') + 1);
        if (entry.path.rfind("$OrphanFiles/OrphanFile-", 0) == 0) continue;
        entry.isFile = head.size() > 2 && head[2] == 'r';
        const size_t colon = head.rfind(':');
        const size_t blank = head.rfind(' ', colon);
        entry.inode = head.substr(blank + 1, colon - blank - 1);
        entries.push_back(entry);
    }
    return entries;
}

// The deleted items of the result tree, folders among them, by name.
void CollectDeleted(TVolumeItem* folder, std::multimap<std::string, TVolumeItem*>& found)
{
    test::WalkResultTree(folder, [&found](TVolumeItem*, TVolumeItem* item) {
        if (item->isDeleted()) found.insert({item->name, item});
    });
}

class DeletedScan : public AllAnalysers, public ::testing::WithParamInterface<const char*> {};

TEST_P(DeletedScan, FindsWhatFlsListsWithIcatsBytes)
{
    const std::string image = GetParam();
    const std::vector<TListedVolume> volumes = ListedVolumes(image);
    if (volumes.empty()) GTEST_SKIP() << image << " was not made (no root or no FUSE when the fixtures were made)";

    TImageDisk disk(FixturePath("deleted_scan", image).string());
    // As the disk manager opens an image.
    disk.scanPartitionTable();
    TRecovery engine;
    test::TQuietScanListener listener;
    engine.setListener(&listener);
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.scanType = TScanType::scanDeletedFiles;
    // The file systems stay those that a new disk brings, the window's default.
    ASSERT_NE(engine.fileSystems & FileSystemBit(TFileSystemType::Raw), 0u);
    engine.doScan();

    TVolumeItem* root = engine.getRootItem();
    ASSERT_NE(root, nullptr);
    std::multimap<std::string, TVolumeItem*> found;
    CollectDeleted(root, found);

    size_t compared = 0;
    for (const auto& [tag, fileSystem] : volumes) {
        // An ext2/ext3 deleted file keeps the name and folder that its
        // folder's block still holds, as fls reads them there.
        const bool byPath = fileSystem.rfind("ext", 0) == 0;
        for (const TFlsEntry& entry : FlsEntries(tag)) {
            const auto [first, last] = found.equal_range(entry.name);
            ASSERT_NE(first, last) << entry.path << " is not among the deleted items";
            if (byPath) {
                bool atPath = false;
                for (auto it = first; it != last && !atPath; ++it) atPath = PathOf(it->second) == entry.path;
                EXPECT_TRUE(atPath) << entry.path << " is not listed at its path";
            }
            const auto icat = FixturePath("deleted_scan", tag + ".icat/" + entry.inode);
            if (!entry.isFile || !std::filesystem::exists(icat)) continue;
            const std::string expected = ReadWholeFile(icat);
            bool same = false;
            for (auto it = first; it != last && !same; ++it) same = ItemBytes(*it->second) == expected;
            EXPECT_TRUE(same) << entry.path << ": no deleted item of that name reads as icat";
            ++compared;
        }
    }
    // fls lists no deleted HFS Plus files: there the scan only has to end
    // with its result.
    if (image != "hfsplus.img") EXPECT_GT(compared, 0u) << "fls listed no deleted file";
}

// Every size at which mkfs.fat makes the type, in both layouts; the sample
// disks; the other file systems.
INSTANTIATE_TEST_SUITE_P(Volumes, DeletedScan,
                         ::testing::Values("fat12_1M_root.img", "fat12_1M_folder.img", "fat12_16M_root.img",
                                           "fat12_16M_folder.img", "fat12_32M_root.img", "fat12_32M_folder.img",
                                           "fat12_40M_root.img", "fat12_40M_folder.img", "fat16_16M_root.img",
                                           "fat16_16M_folder.img", "fat16_32M_root.img", "fat16_32M_folder.img",
                                           "fat16_40M_root.img", "fat16_40M_folder.img", "fat16_256M_root.img",
                                           "fat16_256M_folder.img", "fat16_2G_root.img", "fat16_2G_folder.img",
                                           "fat32_40M_root.img", "fat32_40M_folder.img", "fat32_256M_root.img",
                                           "fat32_256M_folder.img", "fat32_2G_root.img", "fat32_2G_folder.img",
                                           "sample_fat16.img", "sample_disk.img", "parts.img", "exfat.img", "ntfs.img",
                                           "ext3.img", "hfsplus.img"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             name = name.substr(0, name.find('.'));
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// The search for lost volumes meets an ext4 volume, which it does not read:
// its end counts say that it passed it over, once, however many copies of
// the superblock it met.
TEST_F(AllAnalysers, TheLostVolumeSearchSaysItPassedOverAnExt4Volume)
{
    if (!test::HaveTool("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 is not installed";
    const test::TempDir dir;
    const std::filesystem::path image = dir / "ext4.img";
    ASSERT_EQ(test::RunTool({"truncate", "-s", "32M", image.string()}).exitCode, 0);
    ASSERT_EQ(test::RunTool({"mkfs.ext4", "-q", "-F", image.string()}).exitCode, 0);
    ASSERT_EQ(test::RunTool({"blkid", "-o", "value", "-s", "TYPE", image.string()}).output, "ext4\n");
    TImageDisk disk(image.string());
    TRecovery engine;
    test::TQuietScanListener listener;
    engine.setListener(&listener);
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.scanType = TScanType::scanLostVolumes;
    engine.doScan();
    EXPECT_EQ(engine.FStatistic->passedOverByKind(), (std::map<std::string, int64_t>{{"ext4", 1}}));
    const std::string counts = FoundCountsText(*engine.FStatistic);
    EXPECT_NE(counts.find("count_passedover"), std::string::npos) << counts;
}

// The files of one folder of a fixture, by their bytes.
std::map<std::string, std::string> FilesByBytes(const std::string& fixture, const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(FixturePath(fixture, folder)))
        files[ReadWholeFile(entry.path())] = entry.path().filename().string();
    return files;
}

bool IsPicture(const std::string& name)
{
    const std::string extension = std::filesystem::path(name).extension().string();
    return extension == ".jpg" || extension == ".png" || extension == ".gif";
}

// A volume of live and deleted files, how often the deleted-file scan's
// result lists each live file (the FAT result lists the live entries beside
// the deleted ones, the NTFS result only the deleted ones) and how often it
// shows each deleted picture: once. NTFS lists a deleted file with the
// clusters it held, which are then not carved again; FAT knows only a
// deleted file's first cluster, and the picture carved from there is
// dropped at the scan's end.
// live_pictures holds pictures only, on NTFS one deleted picture whose
// record is gone; deleted_noise mostly compressed and random files, live
// and deleted, among the pictures.
struct TLivePicturesCase {
    const char* fixture;
    const char* image;
    int liveListed;
    int deletedShown;
};

class LivePictures : public AllAnalysers, public ::testing::WithParamInterface<TLivePicturesCase> {
protected:
    // The files the scan of the given type finds on the case's image, with
    // the window's default file systems, Raw among them; none when the
    // fixture lacks the image.
    std::vector<TVolumeItem*> scan(TScanType type)
    {
        const auto path = FixturePath(fixture(), image());
        if (!std::filesystem::exists(path)) return {};
        disk_ = std::make_unique<TImageDisk>(path.string());
        disk_->scanPartitionTable();
        engine_ = std::make_unique<TRecovery>();
        engine_->setListener(&listener_);
        EXPECT_TRUE(engine_->setDisk(disk_.get()));
        engine_->scanType = type;
        EXPECT_NE(engine_->fileSystems & FileSystemBit(TFileSystemType::Raw), 0u);
        engine_->doScan();
        std::vector<TVolumeItem*> files;
        if (engine_->getRootItem()) CollectFiles(engine_->getRootItem(), files);
        return files;
    }
    std::string fixture() const { return GetParam().fixture; }
    std::string image() const { return GetParam().image; }

    test::TQuietScanListener listener_;
    std::unique_ptr<TImageDisk> disk_;
    std::unique_ptr<TRecovery> engine_;
};

// The live files show as the volume lists them, never carved again; every
// deleted picture is found; what is carved holds the bytes of a deleted
// file, whole (compressed and random bytes give no files of their own), and
// every other file is one that fls lists.
TEST_P(LivePictures, DeletedScanCarvesOnlyWhatTheVolumeHasFreed)
{
    const std::vector<TVolumeItem*> files = scan(TScanType::scanDeletedFiles);
    if (!engine_) GTEST_SKIP() << image() << " was not made (no root or no FUSE when the fixtures were made)";
    const auto live = FilesByBytes(fixture(), "live");
    const auto deleted = FilesByBytes(fixture(), "deleted");
    std::set<std::string> flsNames;
    std::istringstream lines(ReadWholeFile(FixturePath(fixture(), image() + ".fls")));
    for (std::string line; std::getline(lines, line);) {
        const std::string path = line.substr(line.find('\t') + 1);
        flsNames.insert(path.substr(path.rfind('/') + 1));
    }

    std::map<std::string, int> liveShown;
    std::map<std::string, int> deletedShown;
    for (TVolumeItem* file : files) {
        const std::string bytes = ItemBytes(*file);
        const bool carved = dynamic_cast<TRawVolumeItem*>(file) != nullptr;
        if (const auto it = live.find(bytes); it != live.end()) {
            ++liveShown[it->second];
            EXPECT_FALSE(carved) << "live file " << it->second << " carved again as " << file->name;
        }
        if (const auto it = deleted.find(bytes); it != deleted.end()) ++deletedShown[it->second];
        if (carved) {
            EXPECT_TRUE(deleted.count(bytes)) << "carved " << file->name << " (" << bytes.size()
                                              << " bytes) is no deleted file";
        } else {
            EXPECT_TRUE(flsNames.count(file->name)) << file->name << " is not listed by fls";
        }
    }
    for (const auto& [bytes, name] : live) EXPECT_EQ(liveShown[name], GetParam().liveListed) << name;
    for (const auto& [bytes, name] : deleted)
        if (IsPicture(name)) EXPECT_EQ(deletedShown[name], GetParam().deletedShown) << name;
}

// A lost-file scan does not trust the volume it mounted: the live pictures
// are carved as well.
TEST_P(LivePictures, LostFileScanCarvesTheLivePicturesToo)
{
    const std::vector<TVolumeItem*> files = scan(TScanType::scanLostFiles);
    if (!engine_) GTEST_SKIP() << image() << " was not made (no root or no FUSE when the fixtures were made)";
    std::set<std::string> carved;
    for (TVolumeItem* file : files)
        if (dynamic_cast<TRawVolumeItem*>(file)) carved.insert(ItemBytes(*file));
    for (const auto& [bytes, name] : FilesByBytes(fixture(), "live"))
        if (IsPicture(name)) EXPECT_TRUE(carved.count(bytes)) << name << " not carved";
}

INSTANTIATE_TEST_SUITE_P(Volumes, LivePictures,
                         ::testing::Values(TLivePicturesCase{"live_pictures", "fat32.img", 1, 1},
                                           TLivePicturesCase{"live_pictures", "ntfs.img", 0, 1},
                                           TLivePicturesCase{"deleted_noise", "fat32.img", 1, 1},
                                           TLivePicturesCase{"deleted_noise", "ntfs.img", 0, 1}),
                         [](const ::testing::TestParamInfo<TLivePicturesCase>& info) {
                             const std::string image = info.param.image;
                             return std::string(info.param.fixture) + "_" + image.substr(0, image.find('.'));
                         });

// kind ".losttruth": the files that a volume formatted anew lost without
// deleting them.
std::vector<TOverwrittenTruth> OverwrittenTruth(const std::string& image, const std::string& kind = ".truth")
{
    return ReadOverwrittenTruth(FixturePath("overwritten_files", image + kind));
}

// One volume of overwritten_files; ext2 items tell their first data block
// in the volume's own blocks, the others in disk sectors. A volume whose
// boot sectors or records were zeroed has the truth of the one it was
// copied from. One whose deleted files new files did not write over says so.
struct TOverwrittenCase {
    const char* image;
    int64_t sectorsPerFirstBlock;
    const char* truthOf = nullptr;
    bool writtenOver = true;
    std::string truthImage() const { return truthOf ? truthOf : image; }
};

class OverwrittenFiles : public AllAnalysers, public ::testing::WithParamInterface<TOverwrittenCase> {};

std::string OverwrittenCaseName(const ::testing::TestParamInfo<TOverwrittenCase>& info)
{
    const std::string image = info.param.image;
    return image.substr(0, image.find('.'));
}

// Every deleted file is listed with the bytes it holds now; one that new
// files have taken blocks of is marked damaged with the share they took
// (100 where none of its own data is left) and counted at the scan's end;
// one whose blocks are all free is not marked. The fixture holds each kind.
void CheckOverwritten(TScanType type, const TOverwrittenCase& param)
{
    const std::string image = param.image;
    const auto path = FixturePath("overwritten_files", image);
    if (!std::filesystem::exists(path)) GTEST_SKIP() << image << " was not made (no root or no FUSE)";
    const std::vector<TOverwrittenTruth> truth = OverwrittenTruth(param.truthImage());
    int wholly = 0, partly = 0, intact = 0;
    for (const TOverwrittenTruth& file : truth)
        ++(file.inUse == 0 ? intact : file.inUse == file.blocks ? wholly : partly);
    ASSERT_GT(intact, 0) << "the fixture has no intact deleted file";
    if (param.writtenOver) {
        ASSERT_GT(partly + wholly, 0) << "the fixture has no overwritten deleted file";
        if (std::string(image) != "ext2.img") ASSERT_GT(wholly, 0) << "the fixture has no wholly overwritten file";
    } else {
        ASSERT_EQ(partly + wholly, 0) << "the fixture has overwritten deleted files";
    }

    TImageDisk disk(path.string());
    disk.scanPartitionTable();
    TRecovery engine;
    test::TQuietScanListener listener;
    engine.setListener(&listener);
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.scanType = type;
    engine.doScan();
    ASSERT_NE(engine.getRootItem(), nullptr);
    std::multimap<std::string, TVolumeItem*> deleted;
    CollectDeleted(engine.getRootItem(), deleted);
    std::map<int64_t, TVolumeItem*> byFirstSector;
    for (const auto& [name, item] : deleted)
        if (!item->isContainer() && !dynamic_cast<TRawVolumeItem*>(item))
            byFirstSector[item->getFirstDataBlock() * param.sectorsPerFirstBlock] = item;

    for (const TOverwrittenTruth& file : truth) {
        const auto found = byFirstSector.find(file.firstSector);
        ASSERT_NE(found, byFirstSector.end()) << file.path << " at sector " << file.firstSector << " is not listed";
        TVolumeItem& item = *found->second;
        const std::string listedPath = PathOf(&item);
        EXPECT_TRUE(listedPath == file.path || listedPath.ends_with("/" + file.path))
            << file.path << " is listed at " << listedPath;
        EXPECT_EQ(item.isDataDamaged(), file.inUse > 0) << file.path << ": " << file.inUse << " of " << file.blocks;
        EXPECT_EQ(item.getOverwrittenPercent(), file.percent()) << file.path << ": " << file.inUse << " of "
                                                                << file.blocks;
        const std::string bytes = ReadWholeFile(
            FixturePath("overwritten_files", param.truthImage() + ".bytes/" + std::to_string(file.firstSector)));
        EXPECT_TRUE(ItemBytes(item) == bytes) << file.path << " does not read as the blocks it names";
    }
    // The old files a format lost are held against the new volume's
    // allocation too (ntfsnobitmap_test checks each of them).
    int lostOverwritten = 0;
    if (type == TScanType::scanLostFiles &&
        std::filesystem::exists(FixturePath("overwritten_files", param.truthImage() + ".losttruth")))
        for (const TOverwrittenTruth& file : OverwrittenTruth(param.truthImage(), ".losttruth"))
            lostOverwritten += file.inUse > 0;
    EXPECT_EQ(engine.FStatistic->TotalDamagedFilesFound, partly + wholly + lostOverwritten);

    // The user may save them all the same: each is written with the bytes
    // it holds, and those others wrote over count among the damaged.
    const test::TempDir saved;
    std::vector<uint8_t> buffer(64 * 1024);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()), 0);
    params.destinationFolder = saved.path().string();
    params.options = opt::autoRename;
    std::set<std::string> expectedDamaged;
    for (const TOverwrittenTruth& file : truth) {
        TVolumeItem& item = *byFirstSector.at(file.firstSector);
        item.saveItem(params, "");
        if (file.inUse > 0) expectedDamaged.insert(item.name);
    }
    std::set<std::string> damagedNames;
    for (const std::string& target : params.damagedFiles)
        damagedNames.insert(std::filesystem::path(target).filename().string());
    EXPECT_EQ(damagedNames, expectedDamaged);
    EXPECT_EQ(params.savedFiles, truth.size());
}

TEST_P(OverwrittenFiles, AreMarkedWithTheShareThatLiveFilesHoldNow)
{
    CheckOverwritten(TScanType::scanDeletedFiles, GetParam());
}

// The lost-file scan lists the deleted files of the volumes it finds with
// the same marks, also where it rebuilds a volume from what it finds: the
// NTFS from its system records or from its folders' index blocks and the
// records found, the exFAT from its root folder, each with the allocation
// the volume's own bitmap still holds, or, where its $Bitmap record is
// lost, with the clusters of its live files.
class OverwrittenFilesLostScan : public OverwrittenFiles {};

TEST_P(OverwrittenFilesLostScan, AreMarkedAlike)
{
    CheckOverwritten(TScanType::scanLostFiles, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Volumes, OverwrittenFiles,
                         ::testing::Values(TOverwrittenCase{"fat32.img", 1}, TOverwrittenCase{"camera.img", 1},
                                           TOverwrittenCase{"ntfs.img", 1}, TOverwrittenCase{"ntfs64.img", 1},
                                           TOverwrittenCase{"exfat.img", 1}, TOverwrittenCase{"ext2.img", 2},
                                           TOverwrittenCase{"ntfs_emptied.img", 1, nullptr, false}),
                         OverwrittenCaseName);
INSTANTIATE_TEST_SUITE_P(Volumes, OverwrittenFilesLostScan,
                         ::testing::Values(TOverwrittenCase{"fat32.img", 1}, TOverwrittenCase{"camera.img", 1},
                                           TOverwrittenCase{"ext2.img", 2}, TOverwrittenCase{"ntfs.img", 1},
                                           TOverwrittenCase{"ntfs64.img", 1}, TOverwrittenCase{"exfat.img", 1},
                                           TOverwrittenCase{"ntfs_noboot.img", 1, "ntfs.img"},
                                           TOverwrittenCase{"ntfs_nomft.img", 1, "ntfs.img"},
                                           TOverwrittenCase{"ntfs_nobitmap.img", 1, "ntfs.img"},
                                           TOverwrittenCase{"ntfs_nomft_nobitmap.img", 1, "ntfs.img"},
                                           TOverwrittenCase{"exfat_noboot.img", 1, "exfat.img"},
                                           TOverwrittenCase{"ntfs_emptied.img", 1, nullptr, false},
                                           TOverwrittenCase{"ntfs_reformatted.img", 1}),
                         OverwrittenCaseName);

}  // namespace
}  // namespace vestrel
