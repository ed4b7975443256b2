// SPDX-License-Identifier: GPL-3.0-or-later
// Two windows read files of one HFS Plus volume at once: they share its disk,
// its B-tree node reads and the extents-overflow lookups of fragmented forks.
#include "hfstest.h"

namespace vestrel::test {
namespace {

TEST(HfsThreads, TwoThreadsReadOneVolumeLikeIcat)
{
    const auto image = HfsPath("plus512.img");
    MountedHfs hfs(image);
    ASSERT_TRUE(hfs.mounted);
    // frag.bin has twelve extents, four of them in the overflow file.
    const std::vector<std::string> paths = {"frag.bin", "Docs/report.txt", "forks.dat", "README.txt",
                                            "level1/level2/level3/level4/level5/deep.txt"};
    std::vector<THFSVolumeItem*> items;
    std::vector<std::string> expected;
    for (const std::string& path : paths) {
        TVolumeItem* folder = hfs.root();
        THFSVolumeItem* item = nullptr;
        for (size_t start = 0; folder;) {
            const size_t slash = path.find('/', start);
            item = HfsChild(folder, path.substr(start, slash - start));
            if (slash == std::string::npos) break;
            folder = item;
            start = slash + 1;
        }
        ASSERT_NE(item, nullptr) << path;
        items.push_back(item);
        expected.push_back(IcatBytes(image, item->CNID));
        ASSERT_FALSE(expected.back().empty()) << path;
    }

    // Pieces of odd sizes, so reads cross extent ends at different places.
    const auto failures = ReadFromTwoThreads(
        paths, expected,
        [&](size_t file, char* buffer, int32_t count, int64_t offset) {
            return items[file]->readfileAt(buffer, count, offset);
        },
        1777, 4);
    EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
}  // namespace vestrel::test
