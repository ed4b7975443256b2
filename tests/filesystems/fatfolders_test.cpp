// SPDX-License-Identifier: GPL-3.0-or-later
// Folders that are hard to list, on images made by mkfs.fat and mtools
// (fat_folders.sh), each checked against The Sleuth Kit's fls and icat: a
// deleted folder of several clusters, two entries that lead to one folder,
// a folder with an unreadable sector on a failing disk, a folder that
// survived a format, a removed tree whose folders' clusters lie among each
// other's, and a folder of more entries than FAT allows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/enginetest.h"
#include "fatscantest.h"

namespace vestrel {
namespace {

using test::FatScan;
using test::ReadWholeFile;

std::filesystem::path FolderImage(const std::string& name)
{
    return test::FixturePath("fat_folders", name);
}

struct FlsEntry {
    std::string inode;
    std::string path;
    bool isFile = false;
};

// fls -r -p of an image (with -d: the deleted entries only), without the
// volume label and the tool's own entries; its orphans are listed below
// "$OrphanFiles/".
std::vector<FlsEntry> FlsEntries(const std::filesystem::path& image, bool deletedOnly)
{
    std::vector<std::string> argv = {"fls", "-r", "-p"};
    if (deletedOnly) argv.push_back("-d");
    argv.push_back(image.string());
    const test::ToolResult result = test::RunTool(argv);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<FlsEntry> entries;
    std::stringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        const size_t colon = line.rfind(':', tab);
        if (tab == std::string::npos || colon == std::string::npos) continue;
        const std::string path = line.substr(tab + 1);
        const bool virtualEntry = line[0] == 'v' || line[0] == 'V';
        if (path.empty() || virtualEntry || path.find("(Volume Label Entry)") != std::string::npos) continue;
        const size_t inodeStart = line.rfind(' ', colon) + 1;
        FlsEntry entry{line.substr(inodeStart, colon - inodeStart), path, line[2] == 'r'};
        entries.push_back(entry);
    }
    return entries;
}

std::string IcatBytes(const std::filesystem::path& image, const std::string& inode)
{
    const test::ToolResult result = test::RunTool({"icat", image.string(), inode});
    EXPECT_EQ(result.exitCode, 0) << inode;
    return result.output;
}

// A short stand-in for a file's bytes, so that a failed comparison of many
// files prints something readable.
std::string Digest(const std::string& bytes)
{
    return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
}

// The names of a folder's children, filling it first.
std::set<std::string> ChildNames(TVolumeItem* folder)
{
    std::set<std::string> names;
    if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) names.insert(folder->getChild(i, true)->name);
    return names;
}

// A child of any item class by name.
TVolumeItem* ChildOf(TVolumeItem* folder, const std::string& name)
{
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i)
        if (folder->getChild(i, true)->name == name) return folder->getChild(i, true);
    return nullptr;
}

// The files of a fixture folder written by the fixture script, by name.
std::map<std::string, std::string> SourceFiles(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(FolderImage(folder)))
        files[entry.path().filename().string()] = ReadWholeFile(entry.path());
    return files;
}

TFATVolume* OnlyVolume(const FatScan& scan)
{
    const std::vector<TFATVolume*> volumes = scan.volumes();
    EXPECT_EQ(volumes.size(), 1u);
    return volumes.empty() ? nullptr : volumes.front();
}

// mdeltree freed the folder's six clusters: the deleted-file scan reads on
// from its first cluster through the free ones that follow. fls finds only
// the first cluster's four files under the folder and the rest as orphans
// with short names; every one of its files' bytes comes back, all under the
// folder with the long names mcopy wrote.
TEST(FatFolders, ADeletedFolderOfSeveralClustersListsAllItsFiles)
{
    const auto image = FolderImage("deltree.img");
    FatScan scan(image, TScanType::scanDeletedFiles);
    TFATVolume* volume = OnlyVolume(scan);
    ASSERT_NE(volume, nullptr);
    TFATVolumeItem* folder = test::ItemAt(volume->rootItem, "Many");
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(folder->isDeleted());

    const std::map<std::string, std::string> sources = SourceFiles("many");
    ASSERT_EQ(sources.size(), 30u);
    std::multiset<std::string> ours;
    for (const auto& [name, bytes] : sources) {
        TFATVolumeItem* file = test::ChildNamed(folder, name);
        ASSERT_NE(file, nullptr) << name;
        EXPECT_TRUE(file->isDeleted()) << name;
        ours.insert(Digest(test::ReadItem(*file)));
        EXPECT_EQ(test::ReadItem(*file), bytes) << name;
    }
    EXPECT_EQ(folder->getChildCount(true), 30u);

    std::multiset<std::string> theirs;
    for (const FlsEntry& entry : FlsEntries(image, true)) {
        if (!entry.isFile) continue;
        if (entry.path.rfind("Many/", 0) == 0) {
            EXPECT_TRUE(sources.count(entry.path.substr(5))) << entry.path;
        }
        theirs.insert(Digest(IcatBytes(image, entry.inode)));
    }
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ChildOf(volume->rootItem, "OrphanedFolders"), nullptr);
}

// TWIN is a copy of Docs's entry: both lead to Docs's cluster, and fls
// lists the folder's content, subfolder included, under each.
TEST(FatFolders, TwoEntriesOfOneFolderEachListItsContent)
{
    const auto image = FolderImage("twin.img");
    FatScan scan(image, TScanType::scanDeletedFiles);
    TFATVolume* volume = OnlyVolume(scan);
    ASSERT_NE(volume, nullptr);
    size_t files = 0;
    for (const FlsEntry& entry : FlsEntries(image, false)) {
        TFATVolumeItem* item = test::ItemAt(volume->rootItem, entry.path);
        ASSERT_NE(item, nullptr) << entry.path;
        if (!entry.isFile) continue;
        ++files;
        EXPECT_EQ(test::ReadItem(*item), IcatBytes(image, entry.inode)) << entry.path;
    }
    EXPECT_EQ(files, 8u);
    EXPECT_EQ(ChildNames(test::ItemAt(volume->rootItem, "TWIN")), ChildNames(test::ItemAt(volume->rootItem, "Docs")));
}

// The FUSE server of tests/support serving an image whose chosen bytes fail
// with EIO, for the life of the object.
class FailingImage {
public:
    FailingImage(const std::filesystem::path& image, int64_t badFrom, int64_t badTo)
    {
        std::filesystem::create_directories(mount_.path());
        const std::string command = "/usr/bin/python3 " VESTREL_SOURCE_DIR "/tests/support/failingdisk.py '" +
                                    image.string() + "' '" + mount_.path().string() + "' --bad " +
                                    std::to_string(badFrom) + "-" + std::to_string(badTo) + " 2>&1";
        server_ = popen(command.c_str(), "r");
        char line[256] = {};
        ready_ = server_ && fgets(line, sizeof line, server_) && std::string(line).rfind("ready", 0) == 0;
        if (!ready_) output_ = line;
    }
    ~FailingImage()
    {
        if (!server_) return;
        test::RunTool({"fusermount", "-u", mount_.path().string()});
        pclose(server_);
    }
    FailingImage(const FailingImage&) = delete;
    FailingImage& operator=(const FailingImage&) = delete;

    bool ready() const { return ready_; }
    const std::string& output() const { return output_; }
    std::filesystem::path disk() const { return mount_ / "disk.img"; }

private:
    test::TempDir mount_;
    FILE* server_ = nullptr;
    bool ready_ = false;
    std::string output_;
};

// One sector of the folder's first cluster fails on the disk: its entries
// are lost, those after it are not. fls on the image with that sector
// zeroed is the measure: every file it lists in the folder is listed here,
// with its bytes, and with its name where fls has it whole (of a long name
// cut by the sector it shows a piece; the entry keeps its short name here).
TEST(FatFolders, AnUnreadableSectorOfAFolderCostsOnlyItsOwnEntries)
{
    if (getuid() != 0 || !std::filesystem::exists("/dev/fuse") || !test::HaveTool("fusermount"))
        GTEST_SKIP() << "needs root and FUSE";
    std::ifstream range(FolderImage("badsector.txt"));
    int64_t badFrom = 0;
    int64_t badTo = 0;
    ASSERT_TRUE(range >> badFrom >> badTo);
    FailingImage failing(FolderImage("badsector.img"), badFrom, badTo);
    ASSERT_TRUE(failing.ready()) << failing.output();

    test::TLogCapture log(TLogLevel::Error);
    auto fat = test::MountImage(failing.disk());
    ASSERT_TRUE(fat->mounted);
    TFATVolumeItem* folder = test::ItemAt(fat->root(), "Sixty");
    ASSERT_NE(folder, nullptr);
    std::map<std::string, std::string> files;
    std::set<std::string> contents;
    folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        auto* file = static_cast<TFATVolumeItem*>(folder->getChild(i, true));
        files[file->name] = test::ReadItem(*file);
        contents.insert(files[file->name]);
    }

    // A whole name tells what the fixture wrote into the file; icat, which
    // takes a while on a volume of this size, reads the others.
    const auto zeroed = FolderImage("badsector_zeroed.img");
    const std::string prefix = "entry with a long name ";
    size_t expected = 0;
    for (const FlsEntry& entry : FlsEntries(zeroed, false)) {
        if (entry.path.rfind("Sixty/", 0) != 0) continue;
        ++expected;
        const std::string name = entry.path.substr(6);
        if (name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0) {
            const auto file = files.find(name);
            ASSERT_NE(file, files.end()) << name;
            EXPECT_EQ(file->second, "file " + name.substr(prefix.size(), 2) + " of the folder\n") << name;
        } else {
            EXPECT_TRUE(contents.count(IcatBytes(zeroed, entry.inode))) << name;
        }
    }
    // 512 bytes hold 16 entries: a few of the 60 files lose their entries.
    EXPECT_GE(expected, 50u);
    EXPECT_LT(expected, 60u);
    EXPECT_TRUE(log.contains(Format("unreadable bytes at disk offset %d", badFrom))) << "the bad sector is not logged";
}

// mkfs.fat formatted the volume again with its old geometry: the old root
// is gone, "Work" survives in a free cluster, alone. The lost-file scan
// places it by the new boot sector's geometry; fls lists its three files as
// orphans, whose bytes come back here with the names mcopy gave them.
TEST(FatFolders, AFolderThatSurvivedAFormatComesBackWithItsFiles)
{
    const auto image = FolderImage("formatted.img");
    FatScan scan(image, TScanType::scanLostFiles);
    TFATVolume* volume = OnlyVolume(scan);
    ASSERT_NE(volume, nullptr);
    EXPECT_TRUE(volume->hasFlag(TVolume::flag_fsreconstructed));
    TVolumeItem* orphans = ChildOf(volume->rootItem, "OrphanedFolders");
    ASSERT_NE(orphans, nullptr);
    ASSERT_EQ(orphans->getChildCount(true), 1u);
    TVolumeItem* work = orphans->getChild(0, true);

    const std::map<std::string, std::string> sources = SourceFiles("work");
    std::multiset<std::string> ours;
    for (const auto& [name, bytes] : sources) {
        TFATVolumeItem* file = test::ChildNamed(work, name);
        ASSERT_NE(file, nullptr) << name;
        EXPECT_EQ(test::ReadItem(*file), bytes) << name;
        ours.insert(Digest(test::ReadItem(*file)));
    }
    std::multiset<std::string> theirs;
    for (const FlsEntry& entry : FlsEntries(image, false))
        if (entry.isFile) theirs.insert(Digest(IcatBytes(image, entry.inode)));
    EXPECT_EQ(theirs.size(), 3u);
    EXPECT_EQ(ours, theirs);
}

// A nested tree removed whole from a FAT32 volume that fusefat wrote
// (fat_deleted_tree.sh): the deleted-file scan files every file at the path
// fls gave it before the removal, with its bytes. A folder's later clusters
// lie behind those of its subfolders, and are its own, not theirs.
TEST(FatFolders, EveryFileOfARemovedTreeIsAtItsPathWithItsBytes)
{
    const auto image = test::FixturePath("fat_deleted_tree", "tree.img");
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "tree.img was not made (no root or no FUSE)";
    test::FatScan scan(image, TScanType::scanDeletedFiles);
    const std::vector<TFATVolume*> volumes = scan.volumes();
    ASSERT_EQ(volumes.size(), 1u);
    TFATVolume& volume = *volumes.front();

    std::ifstream truth(test::FixturePath("fat_deleted_tree", "tree.truth"));
    size_t files = 0;
    size_t atTheirPath = 0;
    for (std::string line; std::getline(truth, line);) {
        std::istringstream fields(line);
        std::string md5;
        int64_t size = 0;
        fields >> md5 >> size;
        std::string path;
        std::getline(fields >> std::ws, path);
        ++files;
        TFATVolumeItem* item = test::ItemAt(volume.rootItem, path);
        if (!item) {
            ADD_FAILURE() << path << " is not listed at its path";
            continue;
        }
        EXPECT_TRUE(item->isDeleted()) << path;
        const std::string bytes = test::ReadWholeFile(test::FixturePath("fat_deleted_tree", "tree/" + path));
        ASSERT_EQ(static_cast<int64_t>(bytes.size()), size) << path;
        EXPECT_EQ(Digest(test::ReadItem(*item)), Digest(bytes)) << path;
        ++atTheirPath;
    }
    EXPECT_GT(files, 200u);
    EXPECT_EQ(atTheirPath, files);
}

// 200,000 entries lie in the folder's chain; FAT numbers 65,536 of them,
// "." and ".." among them. The listing stops there and says so.
TEST(FatFolders, AFolderOfMoreEntriesThanFATAllowsIsCutWithALogLine)
{
    test::TLogCapture log(TLogLevel::Warning);
    auto fat = test::MountImage(FolderImage("bigfolder.img"));
    ASSERT_TRUE(fat->mounted);
    TFATVolumeItem* folder = test::ItemAt(fat->root(), "BIG");
    ASSERT_NE(folder, nullptr);
    folder->addChildren(nullptr);
    ASSERT_EQ(folder->getChildCount(true), FATMaxDirEntries - 2);
    EXPECT_EQ(folder->getChild(FATMaxDirEntries - 3, true)->name, "F0065533.TXT");
    EXPECT_EQ(log.count("holds more than 65536 entries"), 1u);
}

}  // namespace
}  // namespace vestrel
