// SPDX-License-Identifier: GPL-3.0-or-later
// Lost-file scans of FAT32 volumes that mtools filled: a volume whose files
// all lie in its root folder, and a volume of one folder placed at several
// offsets of a disk. Every file comes back with the bytes it was written
// with.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "fatscantest.h"

namespace vestrel {
namespace {

std::filesystem::path OffsetsFile(const std::string& name)
{
    return test::FixturePath("fat_offsets", name);
}

// Every file (not folder) that the scan's FAT volumes list, by name; files
// met twice keep the first.
std::map<std::string, TFATVolumeItem*> FilesByName(const test::FatScan& scan)
{
    std::map<std::string, TFATVolumeItem*> files;
    for (TFATVolume* volume : scan.volumes())
        test::WalkItems(volume->rootItem, "", [&](TFATVolumeItem* item, const std::string&) {
            if (!item->isContainer()) files.emplace(item->name, item);
        });
    return files;
}

struct LostFilesCase {
    std::string image;
    std::string sources;  // the files as written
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
        ++back;
    }
    ASSERT_GT(sources, 0u);
    EXPECT_EQ(back, sources);
}

INSTANTIATE_TEST_SUITE_P(
    Images, LostFilesAnywhere,
    ::testing::Values(LostFilesCase{"rootonly.img", "rootonly"}, LostFilesCase{"at1m_whole.img", "dcim"},
                      LostFilesCase{"at4m_whole.img", "dcim"}, LostFilesCase{"at63_whole.img", "dcim"}),
    [](const auto& info) { return info.param.image.substr(0, info.param.image.find('.')); });

}  // namespace
}  // namespace vestrel
