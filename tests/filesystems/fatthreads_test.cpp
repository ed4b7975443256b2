// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fatscantest.h"

namespace vestrel::test {
namespace {

// Two windows browse and read one volume at once: they share its FAT sector
// cache, its chain walk cursor and the table of existing files' clusters.
TEST(FatThreads, TwoThreadsReadOneVolumeLikeMcopy)
{
    const auto image = FatImagePath("fat32_512_s1");
    auto fat = MountImage(image);
    ASSERT_TRUE(fat->mounted);
    const std::vector<std::string> paths = {"multi.bin", "Docs/report one.txt", "exact512.bin"};
    std::vector<std::string> expected;
    std::vector<TFATVolumeItem*> items;
    for (const std::string& path : paths) {
        expected.push_back(McopyBytes(image, path));
        items.push_back(ItemAt(fat->root(), path));
        ASSERT_NE(items.back(), nullptr) << path;
    }
    // A deleted file in the same volume makes reads build the owner table.
    TFATVolumeItem* deleted = ItemAt(fat->root(), "deleted file.bin");
    ASSERT_NE(deleted, nullptr);
    const std::string deletedBytes = ReadWholeFile(FatSource("deleted file.bin"));

    // Pieces of odd sizes, so both threads move the walk cursor.
    std::vector<std::string> names = paths;
    names.push_back("deleted file.bin");
    items.push_back(deleted);
    expected.push_back(deletedBytes);
    const auto failures = ReadFromTwoThreads(
        names, expected,
        [&](size_t file, char* buffer, int32_t count, int64_t offset) {
            return items[file]->readfileAt(buffer, count, offset);
        },
        3001, 4);
    EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
}  // namespace vestrel::test
