// Two windows read files of one HFS Plus volume at once: they share its disk,
// its B-tree node reads and the extents-overflow lookups of fragmented forks.
#include <thread>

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

    std::vector<std::string> failures[2];
    auto reader = [&](int id) {
        for (int round = 0; round < 4; ++round) {
            for (size_t i = 0; i < items.size(); ++i) {
                const size_t which = (i + static_cast<size_t>(id)) % items.size();
                std::string data(expected[which].size(), '\0');
                // Pieces of odd sizes, so reads cross extent ends at different places.
                for (size_t ofs = 0; ofs < data.size(); ofs += 1777) {
                    const auto n = static_cast<int32_t>(std::min<size_t>(1777, data.size() - ofs));
                    if (items[which]->readfileAt(data.data() + ofs, n, static_cast<int64_t>(ofs)) != n) break;
                }
                if (data != expected[which]) failures[id].push_back(paths[which]);
            }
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
