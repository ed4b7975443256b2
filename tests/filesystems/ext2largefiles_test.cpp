// SPDX-License-Identifier: GPL-3.0-or-later
// Volumes of 4 KiB blocks with a file longer than a block group and a
// sparse file of 8 GiB that the triple-indirect tree maps, live and removed:
// the listing against fls, the block maps against debugfs, the bytes
// against icat, the source files and the blocks debugfs maps.
#include <regex>
#include <set>

#include "engine/overwrittendata.h"
#include "ext2test.h"

namespace vestrel::test::ext2tests {
namespace {

std::filesystem::path LargePath(const std::string& name)
{
    return FixturePath("ext2_large_files", name);
}

// The images: made by mke2fs -d (files removed by debugfs), and one the
// kernel wrote the live files to.
std::vector<std::string> LargeImages()
{
    return {"ext2_4k", "ext3_4k", "kernel_ext3_4k"};
}

// What fls lists below the root: path -> inode, "*" marking removed names.
std::map<std::string, std::pair<uint32_t, bool>> FlsListing(const std::filesystem::path& image)
{
    std::map<std::string, std::pair<uint32_t, bool>> names;
    std::istringstream lines(RunTool({"fls", "-r", "-p", image.string()}).output);
    const std::regex entry(R"re(^[-a-zV]/[-a-zV] (\* )?(\d+):\t(.*)$)re");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, m, entry) && m[3].str().find("$OrphanFiles") != 0)
            names[m[3]] = {static_cast<uint32_t>(std::stoul(m[2])), m[1].matched};
    return names;
}

// The data blocks of an inode as debugfs's stat maps them, file block ->
// volume block; the indirect blocks it lists beside them are left out.
std::map<uint64_t, uint32_t> DebugfsBlockMap(const std::filesystem::path& image, uint32_t inode)
{
    const std::string stat = Debugfs(image, "stat <" + std::to_string(inode) + ">");
    std::map<uint64_t, uint32_t> blocks;
    const std::regex range(R"re(\((\d+)(?:-(\d+))?\):(\d+)(?:-\d+)?)re");
    const auto from = stat.find("BLOCKS:");
    if (from == std::string::npos) return blocks;
    const std::string listed = stat.substr(from);
    for (std::sregex_iterator it(listed.begin(), listed.end(), range), end; it != end; ++it) {
        const uint64_t first = std::stoull((*it)[1]);
        const uint64_t last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
        const auto volumeBlock = static_cast<uint32_t>(std::stoul((*it)[3]));
        for (uint64_t b = first; b <= last; ++b) blocks[b] = volumeBlock + static_cast<uint32_t>(b - first);
    }
    return blocks;
}

class Ext2LargeFiles : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(image())) GTEST_SKIP() << image() << " was not made here";
        ext = std::make_unique<MountedExt2>(image());
        ASSERT_TRUE(ext->mounted);
    }
    std::filesystem::path image() const { return LargePath(GetParam() + ".img"); }
    bool hasRemovedFiles() const { return GetParam() != "kernel_ext3_4k"; }
    std::unique_ptr<MountedExt2> ext;
};

TEST_P(Ext2LargeFiles, ListsAsFlsWithTheSizesOfDebugfs)
{
    std::map<std::string, std::pair<uint32_t, bool>> ours;
    WalkItems(ext->root(), "", [&](TVolumeItem* item, const std::string& path) {
        auto* file = dynamic_cast<TEXT2VolumeItem*>(item);
        ASSERT_NE(file, nullptr) << path;
        ours[path] = {file->inodeNumber, item->isDeleted()};
        if (item->isContainer() || item->isDeleted()) return;
        const auto slash = path.rfind('/');
        const auto listing = DebugfsListing(image(), slash == std::string::npos ? "" : path.substr(0, slash));
        const auto entry = listing.find(path.substr(slash + 1));
        ASSERT_NE(entry, listing.end()) << path;
        EXPECT_EQ(static_cast<uint64_t>(item->getSize()), entry->second.size) << path;
    });
    EXPECT_EQ(ours, FlsListing(image()));
    EXPECT_EQ(ours.count("del/triple.bin"), hasRemovedFiles() ? 1u : 0u);
    ASSERT_EQ(ours.count("live/triple.bin"), 1u);
    EXPECT_GT(ItemAt(ext->root(), "live/triple.bin")->getSize(), int64_t{8} << 30);
}

// Every data block of the two long files, removed ones too, sits where
// debugfs says; the blocks listed for them are those, in file order.
TEST_P(Ext2LargeFiles, BlockMapsAnswerAsDebugfs)
{
    std::vector<std::string> paths = {"live/cross.bin", "live/triple.bin"};
    if (hasRemovedFiles()) paths.insert(paths.end(), {"del/cross.bin", "del/triple.bin"});
    for (const std::string& path : paths) {
        TEXT2VolumeItem* item = ItemAt(ext->root(), path);
        ASSERT_NE(item, nullptr) << path;
        const auto expected = DebugfsBlockMap(image(), item->inodeNumber);
        ASSERT_GE(expected.size(), 16u) << path;
        auto inode = ext->volume->getInode(item->inodeNumber);
        ASSERT_NE(inode, nullptr);
        TBlockStretches stretches;
        ASSERT_TRUE(item->listDataBlocks(stretches)) << path;
        std::vector<int64_t> listed;
        for (const TBlockStretch& stretch : stretches)
            for (int64_t b = 0; b < stretch.count; ++b) listed.push_back(stretch.first + b);
        std::vector<int64_t> theirs;
        for (const auto& [fileBlock, volumeBlock] : expected) {
            theirs.push_back(volumeBlock);
            uint32_t ours = 0;
            ASSERT_TRUE(inode->getBlockByOfs(fileBlock * 4096, ours)) << path << " block " << fileBlock;
            EXPECT_EQ(ours, volumeBlock) << path << " block " << fileBlock;
            // The block after a mapped run is a hole, or debugfs maps it too.
            if (!expected.count(fileBlock + 1) && (fileBlock + 1) * 4096 < static_cast<uint64_t>(item->getSize()))
                EXPECT_FALSE(inode->getBlockByOfs((fileBlock + 1) * 4096, ours)) << path << " block " << fileBlock + 1;
        }
        EXPECT_EQ(listed, theirs) << path;
        if (path.ends_with("cross.bin"))
            EXPECT_NE(theirs.front() / ext->volume->BlocksPerGroup, theirs.back() / ext->volume->BlocksPerGroup)
                << path << " lies in one block group";
    }
}

// The bytes of each mapped run and of the holes around it are those of
// the image's blocks that debugfs maps there, and zeros where it maps
// nothing, up to the last byte of the file.
TEST_P(Ext2LargeFiles, TripleIndirectFileReadsWhatDebugfsMaps)
{
    constexpr uint64_t kBlock = 4096;
    std::vector<std::string> paths = {"live/triple.bin"};
    if (hasRemovedFiles()) paths.push_back("del/triple.bin");
    for (const std::string& path : paths) {
        TEXT2VolumeItem* item = ItemAt(ext->root(), path);
        ASSERT_NE(item, nullptr) << path;
        const uint64_t size = static_cast<uint64_t>(item->getSize());
        const auto mapped = DebugfsBlockMap(image(), item->inodeNumber);
        const auto expectedAt = [&](uint64_t first, uint64_t count) {
            std::string bytes;
            for (uint64_t b = first; b < first + count && b * kBlock < size; ++b) {
                const auto at = mapped.find(b);
                std::string block = at == mapped.end()
                                        ? std::string(kBlock, '\0')
                                        : ReadFileRange(image(), static_cast<int64_t>(at->second * kBlock), kBlock);
                bytes += block.substr(0, static_cast<size_t>(std::min<uint64_t>(kBlock, size - b * kBlock)));
            }
            return bytes;
        };
        std::set<uint64_t> starts;
        for (const auto& [fileBlock, volumeBlock] : mapped) starts.insert(fileBlock > 2 ? fileBlock - 2 : 0);
        for (uint64_t start : starts) {
            const std::string expected = expectedAt(start, 6);
            EXPECT_EQ(ReadItemRange(*item, static_cast<int64_t>(start * kBlock), expected.size()), expected)
                << path << " at block " << start;
        }
        // The last block holds data only up to the size.
        const uint64_t last = (size - 1) / kBlock;
        ASSERT_TRUE(mapped.count(last)) << path;
        EXPECT_EQ(ReadItemRange(*item, static_cast<int64_t>(last * kBlock), 2 * kBlock), expectedAt(last, 1)) << path;
        EXPECT_NE(expectedAt(last, 1), std::string(size - last * kBlock, '\0')) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, Ext2LargeFiles, ::testing::ValuesIn(LargeImages()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The file longer than a group saves as icat reads it, live, and removed
// by debugfs on ext2 and ext3, whose pointers it left for both to follow.
TEST(Ext2LargeFilesSave, FileAcrossGroupsSavesAsIcatReadsIt)
{
    for (const char* name : {"ext2_4k", "ext3_4k"}) {
        const auto image = LargePath(std::string(name) + ".img");
        MountedExt2 ext(image);
        ASSERT_TRUE(ext.mounted) << name;
        TempDir target;
        std::vector<uint8_t> buffer(65536);
        TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()), 0);
        params.destinationFolder = target.path().string();
        for (const char* path : {"live/cross.bin", "live/small.txt", "del/cross.bin"}) {
            TEXT2VolumeItem* item = ItemAt(ext.root(), path);
            ASSERT_NE(item, nullptr) << name << " " << path;
            EXPECT_EQ(item->isDeleted(), std::string(path).rfind("del/", 0) == 0) << name << " " << path;
            const std::string icat = RunTool({"icat", image.string(), std::to_string(item->inodeNumber)}).output;
            // Compared whole, not printed: a diff of megabytes of random
            // bytes would take the test's memory.
            ASSERT_TRUE(icat == ReadWholeFile(LargePath(std::string("src/") + path)))
                << name << " " << path << ": icat gives " << icat.size() << " bytes unlike the source";
            ASSERT_TRUE(item->saveItem(params, "")) << name << " " << path;
            const std::string saved = ReadWholeFile(target / std::filesystem::path(path).filename());
            EXPECT_TRUE(saved == icat) << name << " " << path << ": saved " << saved.size() << " bytes, icat "
                                       << icat.size() << ", unlike";
            std::filesystem::remove(target / std::filesystem::path(path).filename());
        }
        EXPECT_EQ(params.errorCount, 0) << name;
    }
}

}  // namespace
}  // namespace vestrel::test::ext2tests
