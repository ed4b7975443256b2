#include <gtest/gtest.h>

#include <string>
#include <thread>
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

    std::vector<std::string> failures[2];
    auto reader = [&](int id) {
        for (int round = 0; round < 4; ++round) {
            for (size_t i = 0; i < items.size(); ++i) {
                const size_t which = (i + static_cast<size_t>(id)) % items.size();
                std::string data(expected[which].size(), '\0');
                // Pieces of odd sizes, so both threads move the walk cursor.
                for (size_t ofs = 0; ofs < data.size(); ofs += 3001) {
                    const auto n = static_cast<int32_t>(std::min<size_t>(3001, data.size() - ofs));
                    if (items[which]->readfileAt(data.data() + ofs, n, static_cast<int64_t>(ofs)) != n) break;
                }
                if (data != expected[which]) failures[id].push_back(paths[which]);
            }
            if (ReadItem(*deleted) != deletedBytes) failures[id].push_back("deleted file.bin");
        }
    };
    std::thread first(reader, 0);
    std::thread second(reader, 1);
    first.join();
    second.join();
    EXPECT_TRUE(failures[0].empty()) << failures[0].front();
    EXPECT_TRUE(failures[1].empty()) << failures[1].front();
}

}  // namespace
}  // namespace vestrel::test
