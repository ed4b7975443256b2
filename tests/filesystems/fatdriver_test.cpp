// SPDX-License-Identifier: GPL-3.0-or-later
// Deleted-file scans of FAT32 volumes that the fusefat driver wrote and
// deleted from, against the mdir listing taken before the deletion and the
// files as they were written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fatscantest.h"

namespace vestrel {
namespace {

std::filesystem::path DriverFile(const std::string& name)
{
    return test::FixturePath("fat_driver", name);
}

std::set<std::string> ListedNames(const std::string& listing)
{
    std::set<std::string> names;
    std::ifstream stream(DriverFile(listing));
    for (std::string line; std::getline(stream, line);)
        if (!line.empty()) names.insert(line);
    return names;
}

struct DeletedFolderCase {
    std::string image;
    std::string folder;
    std::string listing;  // the folder's mdir listing before the deletion
    std::string sources;  // the files as written
    std::string deleted;  // the listing of the files that were removed
};

void PrintTo(const DeletedFolderCase& c, std::ostream* os)
{
    *os << c.image;
}

class DriverDeletedScan : public ::testing::TestWithParam<DeletedFolderCase> {};

// Every deleted file of the folder comes back under it with the bytes it was
// written with, and each name was in the folder before the deletion.
TEST_P(DriverDeletedScan, BringsBackEveryDeletedFileOfTheFolder)
{
    const DeletedFolderCase& c = GetParam();
    const auto image = DriverFile(c.image);
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "no FUSE here: " << image;
    const std::set<std::string> before = ListedNames(c.listing);
    ASSERT_FALSE(before.empty());
    test::FatScan scan(image, TScanType::scanDeletedFiles);
    ASSERT_EQ(scan.volumes().size(), 1u);
    TFATVolumeItem* folder = test::ItemAt(scan.volumes()[0]->rootItem, c.folder);
    ASSERT_NE(folder, nullptr);
    std::set<std::string> back;
    test::WalkItems(folder, "", [&](TFATVolumeItem* item, const std::string& path) {
        if (!item->isDeleted() || item->isContainer()) return;
        const std::string name = path.substr(1);
        EXPECT_TRUE(before.count(name)) << name;
        EXPECT_EQ(test::ReadItem(*item), test::ReadWholeFile(DriverFile(c.sources + "/" + name))) << name;
        back.insert(name);
    });
    EXPECT_EQ(back, ListedNames(c.deleted)) << back.size() << " files back";
}

INSTANTIATE_TEST_SUITE_P(
    Images, DriverDeletedScan,
    ::testing::Values(DeletedFolderCase{"scattered.img", "Album", "album.txt", "album", "album.txt"},
                      DeletedFolderCase{"marked.img", "Notes", "notes.txt", "notes", "notes_removed.txt"}),
    [](const auto& info) { return info.param.image.substr(0, info.param.image.find('.')); });

}  // namespace
}  // namespace vestrel
