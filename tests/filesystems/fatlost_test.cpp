// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "engine/enginetest.h"
#include "fatscantest.h"

namespace vestrel {
namespace {

using test::FatScan;
using test::LostImage;
using test::McopyBytes;
using test::MtoolsFiles;
using test::ReadPairs;
using test::ReadWholeFile;

// Every file that mtools lists in the intact volume reads the same through
// a FAT volume mounted on the partition the scan added.
void ExpectPartitionReadsLikeMtools(TDisk* partition, const std::filesystem::path& image, int64_t offset)
{
    partition->open(false);
    TScanParams params(0);
    TFATVolume volume(partition, &params);
    ASSERT_TRUE(volume.mount(true));
    const std::vector<std::string> files = MtoolsFiles(image, offset);
    ASSERT_FALSE(files.empty());
    for (const std::string& path : files) {
        TFATVolumeItem* item = test::ItemAt(volume.rootItem, path);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_EQ(test::ReadItem(*item), McopyBytes(image, path, offset)) << path;
    }
    partition->close();
}

struct LostVolumeCase {
    std::string image;
    std::string list;
};

class LostVolumeScan : public ::testing::TestWithParam<LostVolumeCase> {};

TEST_P(LostVolumeScan, AddsOnePartitionPerVolumeWithItsExactRange)
{
    const auto image = LostImage(GetParam().image);
    const auto expected = ReadPairs(GetParam().list);
    FatScan scan(image, TScanType::scanLostVolumes);
    TDisk& disk = *scan.disk;
    // One partition each: no twin from a FAT32 backup boot sector.
    ASSERT_EQ(disk.getPartitionCount(), expected.size());
    for (const auto& [name, range] : expected) {
        SCOPED_TRACE(name);
        const auto [start, size] = range;
        TPartition* found = nullptr;
        for (uint32_t i = 0; i < disk.getPartitionCount(); ++i) {
            auto* partition = dynamic_cast<TPartition*>(disk.getPartition(i));
            if (partition && partition->getFirstBlock() == start / 512) found = partition;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(found->isLost());
        EXPECT_EQ(found->getBlockCount() * 512, size);
        ExpectPartitionReadsLikeMtools(found, image, start);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, LostVolumeScan,
                         ::testing::Values(LostVolumeCase{"lost_volumes.img", "volumes.txt"},
                                           LostVolumeCase{"deleted_table.img", "deleted_table.txt"}),
                         [](const auto& info) { return info.param.image.substr(0, info.param.image.find('.')); });

TEST(LostVolumeScanTest, ALoneBackupBootSectorGivesTheVolumeStart)
{
    FatScan scan(LostImage("backup_only.img"), TScanType::scanLostVolumes);
    ASSERT_EQ(scan.disk->getPartitionCount(), 1u);
    auto* partition = dynamic_cast<TPartition*>(scan.disk->getPartition(0));
    ASSERT_NE(partition, nullptr);
    EXPECT_EQ(partition->getFirstBlock(), 0);
    EXPECT_EQ(partition->getBlockCount() * 512, int64_t(std::filesystem::file_size(LostImage("fat32_512.img"))));
    ExpectPartitionReadsLikeMtools(partition, LostImage("fat32_512.img"), 0);

    // A second scan finds the same volume again; the disk keeps one.
    test::TLogCapture log(TLogLevel::Info);
    scan.engine->doScan();
    EXPECT_EQ(scan.disk->getPartitionCount(), 1u);
    EXPECT_FALSE(log.contains("adding lost volume"));
}

class LostFileScan : public ::testing::TestWithParam<std::string> {};

// The boot sectors are gone and every FAT is marked dirty: the geometry
// comes from pairs of directories, the FAT from the nearest FAT start.
TEST_P(LostFileScan, RebuildsTheVolumeWithMinfoGeometryAndEveryFile)
{
    const std::string name = GetParam();
    const auto [clusterBytes, dataStart] = ReadPairs("geometry.txt").at(name);
    FatScan scan(LostImage(name + "_noboot.img"), TScanType::scanLostFiles);
    TFATVolume* volume = scan.volumeWithDataStart(dataStart);
    ASSERT_NE(volume, nullptr) << "volumes: " << scan.volumes().size();
    EXPECT_EQ(volume->getAllocationBlockSize(), clusterBytes);
    EXPECT_TRUE(volume->hasFlag(TVolume::flag_fsreconstructed));
    ASSERT_NE(volume->fat, nullptr);
    EXPECT_EQ(volume->fat->fatType, name == "fat12" ? TFatType::FAT12 : name == "fat16" ? TFatType::FAT16 : TFatType::FAT32);

    const auto intact = LostImage(name + ".img");
    for (const std::string& path : MtoolsFiles(intact)) {
        TFATVolumeItem* item = test::ItemAt(volume->rootItem, path);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_EQ(test::ReadItem(*item), McopyBytes(intact, path)) << path;
    }
}

// A volume whose root and folders were filled in turn keeps each folder's
// later clusters apart from its first, with other files' data between: the
// scan joins each such cluster to its folder by the volume's table, which
// its boot sector names. Every file mdir lists is in its folder under its
// long name with its bytes, the names whose parts a cluster's end cuts in
// two as well, and each folder holds its 40 files (the root also its 3
// folders): the last sector of a file that passes for a cluster of one
// entry adds nothing.
TEST(LostFileScanTest, FoldersWhoseClustersLieApartKeepEveryFile)
{
    const auto dataStart = ReadPairs("geometry.txt").at("scattered").second;
    const auto intact = LostImage("scattered.img");
    const std::vector<std::string> files = MtoolsFiles(intact);
    ASSERT_EQ(files.size(), 160u);
    FatScan scan(intact, TScanType::scanLostFiles);
    TFATVolume* volume = scan.volumeWithDataStart(dataStart);
    ASSERT_NE(volume, nullptr);
    for (const std::string& path : files) {
        const size_t slash = path.rfind('/');
        const std::string folderPath = path.substr(0, slash);
        TVolumeItem* folder = folderPath.empty() ? volume->rootItem : test::ItemAt(volume->rootItem, folderPath);
        ASSERT_NE(folder, nullptr) << path;
        const std::string bytes = McopyBytes(intact, path);
        TFATVolumeItem* item = test::ChildNamed(folder, path.substr(slash + 1));
        ASSERT_NE(item, nullptr) << path;
        EXPECT_EQ(test::ReadItem(*item), bytes) << path;
    }
    EXPECT_EQ(volume->rootItem->getChildCount(true), 43u);
    for (const char* name : {"d1", "d2", "d3"}) {
        TFATVolumeItem* folder = test::ItemAt(volume->rootItem, name);
        ASSERT_NE(folder, nullptr) << name;
        EXPECT_EQ(folder->getChildCount(true), 40u) << name;
    }
}

// The names under a folder, sorted.
std::vector<std::string> SortedChildNames(TVolumeItem* folder)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; folder && i < folder->getChildCount(true); ++i) names.push_back(folder->getChild(i, true)->name);
    std::sort(names.begin(), names.end());
    return names;
}

// A block that passes for a folder's cluster without "." entries, past the
// end of the volume before it and in front of the next one's data, is none
// of either's folders: each volume of the disk lists in its root what the
// same scan lists of the volume's image alone.
TEST(LostFileScanTest, ABlockPastAVolumesEndIsNoneOfItsFolders)
{
    const auto dataStart = ReadPairs("geometry.txt").at("fat32_4096").second;
    const auto start = ReadPairs("volumes.txt").at("fat32_4096").first;
    FatScan alone(LostImage("fat32_4096.img"), TScanType::scanLostFiles);
    TFATVolume* own = alone.volumeWithDataStart(dataStart);
    ASSERT_NE(own, nullptr);
    const std::vector<std::string> expected = SortedChildNames(own->rootItem);
    ASSERT_FALSE(expected.empty());
    FatScan disk(LostImage("lost_volumes.img"), TScanType::scanLostFiles);
    TFATVolume* placed = disk.volumeWithDataStart(start + dataStart);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(SortedChildNames(placed->rootItem), expected);
    for (TFATVolume* volume : disk.volumes())
        EXPECT_EQ(test::ChildNamed(volume->rootItem, "STRAY.BIN"), nullptr) << volume->name;
}

TEST_P(LostFileScan, DeletedFileScanBringsBackTheDeletedFiles)
{
    const std::string name = GetParam();
    const auto dataStart = ReadPairs("geometry.txt").at(name).second;
    FatScan scan(LostImage(name + "_noboot.img"), TScanType::scanDeletedFiles);
    TFATVolume* volume = scan.volumeWithDataStart(dataStart);
    ASSERT_NE(volume, nullptr);
    // "gone.bin" fits 8.3 and has no long name: its deleted short entry
    // lost the first letter.
    const std::pair<std::string, std::string> deleted[] = {{"gone root.bin", "gone root.bin"},
                                                           {"Notes/_one.bin", "Notes/gone.bin"}};
    for (const auto& [path, source] : deleted) {
        TFATVolumeItem* item = test::ItemAt(volume->rootItem, path);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_TRUE(item->isDeleted()) << path;
        EXPECT_EQ(test::ReadItem(*item), ReadWholeFile(LostImage("src/" + source))) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, LostFileScan, ::testing::Values("fat12", "fat16", "fat32_512", "fat32_4096"));

// The fls -d -r -p listing of an image: the paths of its deleted entries.
std::set<std::string> FlsDeletedPaths(const std::filesystem::path& image)
{
    const test::ToolResult result = test::RunTool({"fls", "-d", "-r", "-p", image.string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::set<std::string> paths;
    std::stringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line))
        if (const size_t tab = line.find('\t'); tab != std::string::npos) paths.insert(line.substr(tab + 1));
    return paths;
}

class DeletedScanOfIntactVolume : public ::testing::TestWithParam<std::string> {};

// The scan of a mounted FAT12/16 volume visits its data area only; its fixed
// root folder and its FAT lie in front of it and still take part: the root's
// deleted files are listed under the volume's root, and its folders under
// their names, not as orphans.
TEST_P(DeletedScanOfIntactVolume, ListsTheFixedRootFolderWithItsDeletedFiles)
{
    const std::string name = GetParam();
    const auto image = LostImage(name + ".img");
    const auto dataStart = ReadPairs("geometry.txt").at(name).second;
    FatScan scan(image, TScanType::scanDeletedFiles);
    TFATVolume* volume = scan.volumeWithDataStart(dataStart);
    ASSERT_NE(volume, nullptr) << "volumes: " << scan.volumes().size();
    ASSERT_NE(volume->fat, nullptr);
    EXPECT_EQ(volume->fat->fatType, name == "fat12" ? TFatType::FAT12 : TFatType::FAT16);

    std::set<std::string> deleted;
    test::WalkItems(volume->rootItem, "", [&](TFATVolumeItem* item, const std::string& path) {
        if (item->isDeleted() && !item->isContainer()) deleted.insert(path.substr(1));
    });
    EXPECT_EQ(deleted, FlsDeletedPaths(image));
    EXPECT_TRUE(deleted.count("gone root.bin"));
    // "gone.bin" fits 8.3 and has no long name: its deleted short entry
    // lost the first letter.
    const std::pair<std::string, std::string> written[] = {{"gone root.bin", "gone root.bin"},
                                                           {"Notes/_one.bin", "Notes/gone.bin"}};
    for (const auto& [path, source] : written) {
        TFATVolumeItem* item = test::ItemAt(volume->rootItem, path);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_EQ(test::ReadItem(*item), ReadWholeFile(LostImage("src/" + source))) << path;
    }
    for (const std::string& path : MtoolsFiles(image)) {
        TFATVolumeItem* item = test::ItemAt(volume->rootItem, path);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_EQ(test::ReadItem(*item), McopyBytes(image, path)) << path;
    }
    EXPECT_EQ(test::ItemAt(volume->rootItem, "OrphanedFolders"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Volumes, DeletedScanOfIntactVolume, ::testing::Values("fat12", "fat16"));

TEST(LostFileScanTest, ATruncatedImageEndsCleanlyWithWhatItHolds)
{
    const test::TempDir dir;
    const auto cut = dir / "cut.img";
    const std::string bytes = ReadWholeFile(LostImage("fat16_noboot.img"));
    test::WriteWholeFile(cut, bytes.substr(0, 200 * 1024 + 7));
    FatScan scan(cut, TScanType::scanLostFiles);
    const auto dataStart = ReadPairs("geometry.txt").at("fat16").second;
    TFATVolume* volume = scan.volumeWithDataStart(dataStart);
    ASSERT_NE(volume, nullptr);
    TFATVolumeItem* item = test::ItemAt(volume->rootItem, "ROOT.TXT");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(test::ReadItem(*item), "root level\n");
}

}  // namespace
}  // namespace vestrel
