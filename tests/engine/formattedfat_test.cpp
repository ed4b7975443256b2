// SPDX-License-Identifier: GPL-3.0-or-later
// FAT32 volumes formatted again by mkfs.fat (fat_formatted.sh), scanned for
// lost files with the window's default file systems, the signature scan
// among them: every folder whose clusters survived comes back with its files,
// whatever the files hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "filesystems/registration.h"
#include "ntfs/registration.h"
#include "recoverytestsupport.h"
#include "signatures/registration.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

std::string ReadItemBytes(TVolumeItem& item)
{
    std::string data(static_cast<size_t>(std::max<int64_t>(item.getSize(), 0)), '\0');
    int64_t pos = 0;
    while (pos < static_cast<int64_t>(data.size())) {
        const int32_t n = item.readfileAt(data.data() + pos, static_cast<int32_t>(data.size() - pos), pos);
        if (n <= 0) break;
        pos += n;
    }
    data.resize(static_cast<size_t>(pos));
    return data;
}

// The files of the rebuilt volumes by the folder item that holds them.
void CollectByFolder(TVolumeItem* folder, std::multimap<std::string, std::pair<TVolumeItem*, TVolumeItem*>>& found,
                     int depth = 0)
{
    if (depth > 16) return;
    if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        TVolumeItem* child = folder->getChild(i, true);
        if (!child) continue;
        if (child->isContainer())
            CollectByFolder(child, found, depth + 1);
        else
            found.insert({child->name, {folder, child}});
    }
}

class FormattedFat : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite()
    {
        RegisterFileSystems();
        RegisterNTFS();
        RegisterSignatureScan();
    }
    static void TearDownTestSuite()
    {
        for (uint32_t type = 0; type < FileSystemTypeCount; ++type) {
            registerVolumeClass(static_cast<TFileSystemType>(type), {});
            registerAnalyserClass(static_cast<TFileSystemType>(type), {});
        }
        registerRawAnalyserClass({});
        registerOSVolumeItemClass({});
    }
};

// Each folder written before the format is one found folder holding all its
// files with their bytes and nothing else.
TEST_P(FormattedFat, EveryFolderComesBackWithItsFiles)
{
    const std::string name = GetParam();
    const auto image = FixturePath("fat_formatted", name + ".img");
    TImageDisk disk(image.string());
    disk.scanPartitionTable();
    TRecovery engine;
    test::TQuietScanListener listener;
    engine.setListener(&listener);
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.scanType = TScanType::scanLostFiles;
    ASSERT_NE(engine.fileSystems & FileSystemBit(TFileSystemType::Raw), 0u);
    engine.doScan();

    std::multimap<std::string, std::pair<TVolumeItem*, TVolumeItem*>> found;
    for (uint32_t i = 0; i < engine.getVolumeCount(); ++i)
        if (engine.getVolume(i)->rootItem) CollectByFolder(engine.getVolume(i)->rootItem, found);

    // The written files by folder: name and bytes.
    std::map<std::string, std::map<std::string, std::string>> written;
    std::ifstream truth(FixturePath("fat_formatted", name + ".img.truth"));
    for (std::string line; std::getline(truth, line);) {
        std::istringstream fields(line);
        std::string md5;
        int64_t size = 0;
        fields >> md5 >> size;
        std::string path;
        std::getline(fields >> std::ws, path);
        const std::string bytes = test::ReadWholeFile(FixturePath("fat_formatted", name + "/" + path));
        ASSERT_EQ(static_cast<int64_t>(bytes.size()), size) << path;
        written[path.substr(0, path.rfind('/'))][path.substr(path.rfind('/') + 1)] = bytes;
    }
    ASSERT_FALSE(written.empty());

    // Some files of this machine are alike in name and bytes: a folder is
    // the found folder that holds all of its files.
    const auto holds = [&](TVolumeItem* holder, const std::string& file, const std::string& bytes) {
        const auto [first, last] = found.equal_range(file);
        for (auto it = first; it != last; ++it)
            if (it->second.first == holder && ReadItemBytes(*it->second.second) == bytes) return true;
        return false;
    };
    std::set<TVolumeItem*> foldersTaken;
    size_t whole = 0;
    for (const auto& [folder, files] : written) {
        const auto& [firstName, firstBytes] = *files.begin();
        TVolumeItem* holder = nullptr;
        std::string missing = firstName;
        const auto [first, last] = found.equal_range(firstName);
        for (auto it = first; it != last && !holder; ++it) {
            TVolumeItem* candidate = it->second.first;
            if (foldersTaken.count(candidate)) continue;
            const auto lacking = std::find_if(files.begin(), files.end(), [&](const auto& file) {
                return !holds(candidate, file.first, file.second);
            });
            if (lacking == files.end())
                holder = candidate;
            else if (lacking != files.begin())
                missing = lacking->first;
        }
        if (!holder) {
            ADD_FAILURE() << folder << ": no found folder holds all its " << files.size() << " files (" << missing
                          << " is missing)";
            continue;
        }
        foldersTaken.insert(holder);
        if (holder->getChildCount(true) == files.size()) ++whole;
        EXPECT_EQ(holder->getChildCount(true), files.size()) << folder << " holds more than its files";
    }
    EXPECT_EQ(whole, written.size());
}

INSTANTIATE_TEST_SUITE_P(Images, FormattedFat, ::testing::Values("card", "shelves", "drawers"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vestrel
