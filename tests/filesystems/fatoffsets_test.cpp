// SPDX-License-Identifier: GPL-3.0-or-later
// Lost-file scans of FAT32 volumes that mtools filled: a volume whose files
// all lie in its root folder, and a volume of one folder placed at several
// offsets of a disk, whole, formatted again or without its boot sectors.
// Every file comes back with the bytes it was written
// with.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "fatscantest.h"
#include "support/resulttree.h"

namespace vestrel {
namespace {

std::filesystem::path OffsetsFile(const std::string& name)
{
    return test::FixturePath("fat_offsets", name);
}

// Every file (not folder) of the volumes, by name, "OrphanedFolders" (no
// FAT item) included; files met twice keep the first.
std::map<std::string, TFATVolumeItem*> FilesByName(const test::FatScan& scan)
{
    std::map<std::string, TFATVolumeItem*> files;
    for (TFATVolume* volume : scan.volumes())
        test::WalkResultTree(volume->rootItem, [&files](TVolumeItem*, TVolumeItem* item) {
            if (auto* file = dynamic_cast<TFATVolumeItem*>(item); file && !item->isContainer())
                files.emplace(file->name, file);
        });
    return files;
}

struct LostFilesCase {
    std::string image;
    std::string sources;  // the files as written
    // The folder that holds them: "/" for the volume's root, "" where the
    // folder's own entry is gone (they lie below "OrphanedFolders").
    std::string folder;
};

void PrintTo(const LostFilesCase& c, std::ostream* os)
{
    *os << c.image;
}

class LostFilesAnywhere : public ::testing::TestWithParam<LostFilesCase> {};

TEST_P(LostFilesAnywhere, EveryFileComesBackWithItsBytes)
{
    const LostFilesCase& c = GetParam();
    test::FatScan scan(OffsetsFile(c.image), TScanType::scanLostFiles);
    const std::map<std::string, TFATVolumeItem*> files = FilesByName(scan);
    size_t sources = 0;
    size_t back = 0;
    for (const auto& source : std::filesystem::directory_iterator(OffsetsFile(c.sources))) {
        ++sources;
        const std::string name = source.path().filename().string();
        const auto found = files.find(name);
        if (found == files.end()) continue;
        EXPECT_EQ(test::ReadItem(*found->second), test::ReadWholeFile(source.path())) << name;
        TVolumeItem* parent = found->second->parent;
        ASSERT_NE(parent, nullptr);
        if (c.folder == "/")
            EXPECT_TRUE(parent->hasFlag(TVolumeItem::IS_FS_ROOT)) << name << " in " << parent->name;
        else if (!c.folder.empty())
            EXPECT_EQ(parent->name, c.folder) << name;
        else
            EXPECT_TRUE(parent->parent && parent->parent->name == "OrphanedFolders") << name << " in " << parent->name;
        ++back;
    }
    ASSERT_GT(sources, 0u);
    EXPECT_EQ(back, sources);
}

INSTANTIATE_TEST_SUITE_P(
    Images, LostFilesAnywhere,
    ::testing::Values(LostFilesCase{"rootonly.img", "rootonly", "/"}, LostFilesCase{"at1m_whole.img", "dcim", "DCIM"},
                      LostFilesCase{"at4m_whole.img", "dcim", "DCIM"}, LostFilesCase{"at63_whole.img", "dcim", "DCIM"},
                      LostFilesCase{"at1m_formatted.img", "dcim", ""}, LostFilesCase{"at4m_formatted.img", "dcim", ""},
                      LostFilesCase{"at63_formatted.img", "dcim", ""}, LostFilesCase{"at1m_zeroed.img", "dcim", "DCIM"},
                      LostFilesCase{"at4m_zeroed.img", "dcim", "DCIM"}, LostFilesCase{"at63_zeroed.img", "dcim", "DCIM"},
                      LostFilesCase{"at1m4k_whole.img", "dcim", "DCIM"}, LostFilesCase{"at1m4k_formatted.img", "dcim", ""},
                      LostFilesCase{"at1m4k_zeroed.img", "dcim", "DCIM"}),
    [](const auto& info) { return info.param.image.substr(0, info.param.image.find('.')); });

}  // namespace
}  // namespace vestrel
