// SPDX-License-Identifier: GPL-3.0-or-later
// The signature scan over ext2 volumes whose inode tables are zeroed: a
// photo longer than twelve blocks holds the volume's blocks of block numbers
// (the indirect block, and with 1 KiB blocks the double-indirect tree too; a
// photo of 68 MiB the triple-indirect tree, and its data goes on past the
// metadata of the eight block groups it crosses), and is saved where they say
// with exactly the bytes debugfs dumped or icat read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "disks/imagedisk.h"
#include "signatures/registration.h"
#include "sigtest.h"
#include "support/testsupport.h"

namespace vestrel {
namespace carveext2 {

using test::FixturePath;
using test::FoundItems;
using test::RunTool;
using test::TempDir;

std::string Md5Of(const std::filesystem::path& path)
{
    const test::ToolResult result = RunTool({"md5sum", path.string()});
    return result.exitCode == 0 ? result.output.substr(0, 32) : "md5sum failed";
}

class CarveExt2 : public testing::TestWithParam<const char*> {};

TEST_P(CarveExt2, EveryPhotoIsSavedAroundTheBlocksOfBlockNumbersWithItsExactBytes)
{
    const std::filesystem::path image = FixturePath("carve_ext2", GetParam());
    ASSERT_TRUE(std::filesystem::exists(image)) << image;
    std::map<std::string, std::string> photoByMd5;  // md5 -> "name size"
    std::ifstream manifest(image.string() + ".manifest");
    std::string md5, size, name;
    int64_t photos = 0;
    for (; manifest >> md5 >> size >> name; ++photos) photoByMd5[md5] = name + " " + size;
    ASSERT_GE(photos, 3);
    ASSERT_EQ(photoByMd5.size(), static_cast<size_t>(photos));

    RegisterSignatureScan();
    TImageDisk disk(image.string());
    TRecovery engine;
    test::RunRawScan(engine, disk);
    TempDir saved;
    const auto savedFiles = test::SaveFoundItems(engine, saved.path());

    std::map<std::string, std::string> exact;
    int64_t falseFiles = 0, falseBytes = 0;
    for (const auto& found : FoundItems(engine)) {
        const auto file = savedFiles.find(found.item->name);
        ASSERT_NE(file, savedFiles.end()) << found.item->name;
        const std::string sum = Md5Of(file->second);
        if (photoByMd5.count(sum)) {
            exact[sum] = found.item->name;
            EXPECT_FALSE(found.item->isDataDamaged()) << found.item->name;
        } else {
            ++falseFiles;
            falseBytes += found.item->size;
            std::cout << "  no photo: " << found.item->name << " " << found.item->mimeType << " "
                      << found.item->size << " bytes\n";
        }
    }
    for (const auto& [sum, photo] : photoByMd5) EXPECT_TRUE(exact.count(sum)) << photo << " not saved exact";
    std::cout << GetParam() << ": " << exact.size() << " of " << photoByMd5.size() << " photos exact, "
              << falseFiles << " other files of " << falseBytes << " bytes\n";
    // The volume's own structures hold no signature of a photo.
    EXPECT_LE(falseFiles, 2);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, CarveExt2, testing::Values("ext2_1k.img", "ext2_4k.img", "ext2_1k_large.img"));

}  // namespace carveext2
}  // namespace vestrel
