// SPDX-License-Identifier: GPL-3.0-or-later
// Browsing and reading real images: listings against mdir, file bytes against
// mcopy, deleted files against what was written before they were deleted.
#include <algorithm>
#include <map>
#include <set>

#include "fattest.h"

namespace vestrel::test {
namespace {

class FatImageTest : public ::testing::TestWithParam<FatImage> {};

std::string ImageNameOf(const ::testing::TestParamInfo<FatImage>& info)
{
    return info.param.name;
}

TEST_P(FatImageTest, MountsWithTheGeometryOfItsBootSector)
{
    auto fat = MountImage(FatImagePath(GetParam().name));
    ASSERT_TRUE(fat->mounted);
    const TFatType expected = GetParam().fatType == 12   ? TFatType::FAT12
                              : GetParam().fatType == 16 ? TFatType::FAT16
                                                         : TFatType::FAT32;
    EXPECT_EQ(fat->volume->fatType(), expected);
    EXPECT_EQ(fat->volume->name, "VOL" + std::to_string(GetParam().fatType));
    EXPECT_TRUE(fat->volume->hasFlag(TVolume::flag_mountSuccess | TVolume::flag_bsondisk));
    EXPECT_EQ(fat->root()->name, fat->volume->name);
    EXPECT_TRUE(fat->root()->hasFlag(TVolumeItem::IS_FS_ROOT));
    // FAT12/16 keep the root in a fixed area, FAT32 in a cluster chain.
    if (expected == TFatType::FAT32) {
        EXPECT_GE(fat->root()->dataCluster, 2u);
        EXPECT_EQ(fat->volume->RootDirSize, 0u);
    } else {
        EXPECT_EQ(fat->root()->dataCluster, 0u);
        EXPECT_GT(fat->volume->RootDirOfs, 0);
    }
}

TEST_P(FatImageTest, ListingEqualsMdir)
{
    const auto image = FatImagePath(GetParam().name);
    const ToolResult mdir = RunMtools({"mdir", "-/", "-b", "-a", "-i", image.string(), "::/"});
    ASSERT_EQ(mdir.exitCode, 0) << mdir.output;
    std::set<std::string> expected;
    std::stringstream lines(mdir.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) expected.insert(line);

    auto fat = MountImage(image);
    ASSERT_TRUE(fat->mounted);
    std::set<std::string> listed;
    WalkItems(fat->root(), "::", [&](TFATVolumeItem* item, const std::string& path) {
        if (!item->isDeleted()) listed.insert(path + (item->isContainer() ? "/" : ""));
    });
    // A deleted folder's children are not walked here; they are deleted too.
    EXPECT_EQ(listed, expected);
}

TEST_P(FatImageTest, EveryLiveFileReadsAsMcopyGivesIt)
{
    const auto image = FatImagePath(GetParam().name);
    auto fat = MountImage(image);
    ASSERT_TRUE(fat->mounted);
    TempDir dir;
    int files = 0;
    WalkItems(fat->root(), "", [&](TFATVolumeItem* item, const std::string& path) {
        if (item->isDeleted() || item->isContainer()) return;
        // The big filler file is read, but its bytes are random and not kept.
        const auto copy = dir / ("copy" + std::to_string(files++));
        const ToolResult r = RunMtools({"mcopy", "-n", "-i", image.string(), "::" + path, copy.string()});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(ReadItem(*item), ReadWholeFile(copy)) << path;
    });
    EXPECT_GE(files, 7);
}

TEST_P(FatImageTest, DeletedFilesComeBackWithTheirNames)
{
    auto fat = MountImage(FatImagePath(GetParam().name));
    ASSERT_TRUE(fat->mounted);
    struct Case {
        const char* path;
        const char* source;
    };
    const Case cases[] = {
        {"deleted file.bin", "deleted file.bin"},
        // Without a long name the first character is gone.
        {"_ELSHORT.TXT", "DELSHORT.TXT"},
        // A name that fits 8.3 in lower case has no long name to keep it.
        {"Gone/_nner.txt", "Gone/inner.txt"},
    };
    for (const Case& c : cases) {
        TFATVolumeItem* item = ItemAt(fat->root(), c.path);
        ASSERT_NE(item, nullptr) << c.path;
        EXPECT_TRUE(item->isDeleted()) << c.path;
        EXPECT_EQ(ReadItem(*item), ReadWholeFile(FatSource(c.source))) << c.path;
    }
    TFATVolumeItem* gone = ItemAt(fat->root(), "Gone");
    ASSERT_NE(gone, nullptr);
    EXPECT_TRUE(gone->isContainer() && gone->isDeleted());
}

TEST_P(FatImageTest, ParsingWithoutDeletedEntriesHidesThem)
{
    auto fat = MountImage(FatImagePath(GetParam().name));
    ASSERT_TRUE(fat->mounted);
    fat->volume->parseDeleted = false;
    EXPECT_EQ(ItemAt(fat->root(), "deleted file.bin"), nullptr);
    EXPECT_NE(ItemAt(fat->root(), "multi.bin"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Images, FatImageTest, ::testing::ValuesIn(FatImages()), ImageNameOf);

// Reading ticked or shown deleted items must give the bytes a preview gives.
TEST(FatRead, DeletedDataDoesNotDependOnInterfaceFlags)
{
    auto fat = MountImage(FatImagePath("fat16_512_s4"));
    TFATVolumeItem* item = ItemAt(fat->root(), "deleted file.bin");
    ASSERT_NE(item, nullptr);
    const std::string plain = ReadItem(*item);
    item->setFlag(TVolumeItem::CHECKED | TVolumeItem::ADDEDTOGUI, true);
    EXPECT_EQ(ReadItem(*item), plain);
    EXPECT_EQ(plain, ReadWholeFile(FatSource("deleted file.bin")));
}

// W.BIN was written into clusters 2, 4 and 5 around Y.BIN at cluster 3.
TEST(FatRead, DeletedFileStepsOverClustersOfOlderFilesOnly)
{
    const std::string w = ReadWholeFile(FatSource("frag/W.BIN"));
    const std::string y = ReadWholeFile(FatSource("frag/Y.BIN"));
    {
        auto fat = MountImage(FatImagePath("frag_older"));
        TFATVolumeItem* item = ItemAt(fat->root(), "_.BIN");
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(item->size, 1536);
        EXPECT_EQ(ReadItem(*item), w);
        ASSERT_NE(fat->volume->reverseLookupTable(), nullptr);
        EXPECT_GE(fat->volume->reverseLookupTable()->rangeCount(), 1);
    }
    {
        // Y is newer than W: it cannot have been there when W was written.
        auto fat = MountImage(FatImagePath("frag_newer"));
        TFATVolumeItem* item = ItemAt(fat->root(), "_.BIN");
        ASSERT_NE(item, nullptr);
        const std::string data = ReadItem(*item);
        EXPECT_EQ(data.substr(0, 512), w.substr(0, 512));
        EXPECT_EQ(data.substr(512, 512), y);
    }
    {
        // Switched off, the table is not built and the read stays contiguous.
        auto fat = MountImage(FatImagePath("frag_older"));
        fat->scanParams->options |= opt::DisableFATReverseLookupTable;
        TFATVolumeItem* item = ItemAt(fat->root(), "_.BIN");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(ReadItem(*item).substr(512, 512), y);
        EXPECT_EQ(fat->volume->reverseLookupTable(), nullptr);
    }
}

// Volumes whose clusters are not whole disk blocks: a volume at an odd disk
// offset, and clusters of 512 bytes on a disk of 4096-byte blocks.
TEST(FatRead, UnalignedClustersAreReadByteWise)
{
    TempDir dir;
    const auto shifted = dir / "shifted.img";
    const std::string image = ReadWholeFile(FatImagePath("fat12_512_s1"));
    WriteWholeFile(shifted, std::string(1000, '\x5A') + image + std::string(24, '\0'));
    auto odd = std::make_unique<MountedFat>(std::make_unique<TImageDisk>(shifted.string()), 1000);
    ASSERT_TRUE(odd->mounted);
    auto bigBlocks = MountImage(FatImagePath("fat12_512_s1"), 4096);
    ASSERT_TRUE(bigBlocks->mounted);
    for (auto* fat : {odd.get(), bigBlocks.get()}) {
        for (const char* path : {"multi.bin", "Docs/report one.txt", "deleted file.bin"}) {
            TFATVolumeItem* item = ItemAt(fat->root(), path);
            ASSERT_NE(item, nullptr) << path;
            EXPECT_EQ(ReadItem(*item), ReadWholeFile(FatSource(path))) << path;
        }
    }
}

// The sectors of a file of the root folder as The Sleuth Kit's fls and istat
// list them, in file order.
std::vector<int64_t> TskSectors(const std::filesystem::path& image, const std::string& name)
{
    const ToolResult fls = RunTool({"fls", "-f", "fat16", image.string()});
    EXPECT_EQ(fls.exitCode, 0) << fls.output;
    const std::string tail = ":\t" + name;
    std::string inode;
    std::istringstream listing(fls.output);
    for (std::string line; std::getline(listing, line);)
        if (line.starts_with("r/r ") && line.ends_with(tail)) inode = line.substr(4, line.size() - 4 - tail.size());
    if (inode.empty()) return {};
    const ToolResult istat = RunTool({"istat", "-f", "fat16", image.string(), inode});
    EXPECT_EQ(istat.exitCode, 0) << istat.output;
    std::vector<int64_t> sectors;
    std::istringstream words(istat.output.substr(std::min(istat.output.find("Sectors:"), istat.output.size())));
    std::string heading;
    words >> heading;
    for (int64_t sector = 0; words >> sector;)
        if (sector != 0) sectors.push_back(sector);
    return sectors;
}

// Files in pieces that end inside their last cluster (pieces.img) read as
// mcopy gives them, from any offset: straight from the image file, whose
// disk reads a piece and its partial end in one call, and through the read
// cache, which declines such reads so that the blocks come one run at a time.
TEST(FatRead, FilesInPiecesEndingInsideAClusterReadAsMcopyGivesThem)
{
    const auto image = FatImagePath("pieces");
    TempDir dir;
    std::map<std::string, std::string> copies;
    for (const auto& [name, expectedPieces] : {std::pair{"PIECES.BIN", 3}, std::pair{"ALONE.BIN", 2}}) {
        const std::vector<int64_t> sectors = TskSectors(image, name);
        ASSERT_FALSE(sectors.empty()) << name;
        int pieces = 1;
        for (size_t i = 1; i < sectors.size(); ++i) pieces += sectors[i] != sectors[i - 1] + 1;
        ASSERT_EQ(pieces, expectedPieces) << name << " does not lie in the pieces the fixture means";
        const auto copy = dir / name;
        ASSERT_EQ(RunMtools({"mcopy", "-n", "-i", image.string(), std::string("::/") + name, copy.string()}).exitCode, 0)
            << name;
        copies[name] = ReadWholeFile(copy);
        ASSERT_NE(copies[name].size() % 2048, 0u) << name;
    }

    auto straight = MountImage(image);
    TImageDisk cachedImage(image.string());
    cachedImage.open(false);
    MountedFat cached(std::make_unique<TCachedDisk>(&cachedImage, 1 << 20, 64 << 10));
    for (MountedFat* fat : {straight.get(), &cached}) {
        ASSERT_TRUE(fat->mounted);
        for (const auto& [name, expected] : copies) {
            TFATVolumeItem* item = ItemAt(fat->root(), name);
            ASSERT_NE(item, nullptr) << name;
            ASSERT_EQ(item->size, static_cast<int64_t>(expected.size())) << name;
            // The whole file, and from inside its first cluster, from its
            // second cluster, from its second piece and its partial end alone.
            for (const int64_t offset : {int64_t{0}, int64_t{1000}, int64_t{2048}, int64_t{6144}, item->size - 300}) {
                if (offset >= item->size) continue;
                const auto count = static_cast<int32_t>(item->size - offset);
                std::string data(static_cast<size_t>(count), '\0');
                EXPECT_EQ(item->readfileAt(data.data(), count, offset), count) << name << " at " << offset;
                EXPECT_TRUE(data == expected.substr(static_cast<size_t>(offset))) << name << " at " << offset;
            }
        }
    }
}

TEST(FatRead, PiecesAtAnyOffsetMatchTheFile)
{
    auto fat = MountImage(FatImagePath("fat16_512_s4"));
    TFATVolumeItem* item = ItemAt(fat->root(), "multi.bin");
    ASSERT_NE(item, nullptr);
    const std::string source = ReadWholeFile(FatSource("multi.bin"));
    // Offsets inside, at and across cluster boundaries, read backwards so
    // that the walk cannot simply go on from the previous piece.
    const std::vector<std::pair<int64_t, int32_t>> pieces = {
        {69000, 1001}, {4096, 2048}, {2047, 2}, {1, 5000}, {0, 1}, {2048 * 3 - 1, 4097}};
    for (const auto& [offset, count] : pieces) {
        std::string data(static_cast<size_t>(count), '\0');
        ASSERT_EQ(item->readfileAt(data.data(), count, offset), count);
        EXPECT_EQ(data, source.substr(static_cast<size_t>(offset), static_cast<size_t>(count))) << offset;
    }
    // A start beyond the disk answers false at once.
    char byte = 0;
    EXPECT_FALSE(fat->volume->readFileAt(&byte, true, int64_t{1} << 40, 0, 1, 0, 0));
    // The chain ends before an offset beyond the file.
    std::string beyond(512, '\0');
    EXPECT_EQ(item->readfileAt(beyond.data(), 512, 200000), 0);
}

}  // namespace
}  // namespace vestrel::test
