// SPDX-License-Identifier: GPL-3.0-or-later
// Mounting and browsing HFS Plus volumes of the test writer: listings
// against The Sleuth Kit and hpls, data forks against icat and hpcopy,
// resource forks against hpcopy's MacBinary copy, the fork and attribute
// texts, the resource fork saved beside the file, and plain HFS.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "engine/enginetest.h"
#include "engine/params.h"
#include "hfstest.h"

namespace vestrel::test {
namespace {

struct HfsImage {
    std::string file;
    uint32_t allocBlock;
    bool wrapped;
};

void PrintTo(const HfsImage& image, std::ostream* os)
{
    *os << image.file;
}

std::string HfsImageName(const ::testing::TestParamInfo<HfsImage>& info)
{
    std::string name = info.param.file.substr(0, info.param.file.find('.'));
    return name;
}

class HfsVolumeImageTest : public ::testing::TestWithParam<HfsImage> {};

INSTANTIATE_TEST_SUITE_P(Images, HfsVolumeImageTest,
                         ::testing::Values(HfsImage{"plus512.img", 512, false}, HfsImage{"plus4096.img", 4096, false},
                                           HfsImage{"journaled.img", 4096, false},
                                           HfsImage{"hfsx.img", 4096, false}, HfsImage{"wrap512.img", 512, true},
                                           HfsImage{"wrap4096.img", 4096, true}),
                         HfsImageName);

TEST_P(HfsVolumeImageTest, MountsAndListsWhatTheSleuthKitLists)
{
    const HfsImage& image = GetParam();
    MountedHfs hfs(HfsPath(image.file));
    ASSERT_TRUE(hfs.mounted);
    EXPECT_TRUE(hfs.volume->VolumeNameFound);
    EXPECT_EQ(hfs.volume->name, image.file == "journaled.img" ? "JOURNALED" : "HPLUS");
    EXPECT_EQ(hfs.root()->name, hfs.volume->name);
    EXPECT_EQ(hfs.volume->getAllocationBlockSize(), static_cast<int32_t>(image.allocBlock));
    EXPECT_EQ(hfs.volume->kindCode, kind::HFS);
    if (image.wrapped) {
        const int64_t embedded =
            std::stoll(ReadWholeFile(HfsPath(image.file.substr(0, image.file.size() - 4) + ".embed")));
        EXPECT_EQ(hfs.volume->diskOffset, embedded);
    }
    // TSK reads HFSX as HFS Plus as well; for the wrapped images it is
    // given the embedded volume.
    const std::string plainImage = image.wrapped ? (image.allocBlock == 512 ? "plus512.img" : "plus4096.img")
                                                 : image.file;
    const HfsListing theirs = FlsListing(HfsPath(plainImage));
    ASSERT_GT(theirs.size(), 300u);
    EXPECT_EQ(ListHfsItems(hfs.root()), theirs);
    THFSVolumeItem* many = HfsChild(hfs.root(), "many");
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->getChildCount(true), 300u);
}

TEST_P(HfsVolumeImageTest, DataForksEqualIcat)
{
    const HfsImage& image = GetParam();
    MountedHfs hfs(HfsPath(image.file));
    ASSERT_TRUE(hfs.mounted);
    int compared = 0;
    WalkHfsItems(hfs.root(), "", [&](THFSVolumeItem* item, const std::string& path) {
        if (item->isContainer()) return;
        // Every tenth of the many small files is enough; all others count.
        if (path.rfind("many/", 0) == 0 && item->CNID % 10 != 0) return;
        EXPECT_EQ(ReadHfsData(*item), IcatBytes(HfsPath(image.file), item->CNID)) << path;
        ++compared;
    });
    EXPECT_GT(compared, 35);
}

TEST(HfsWrappedVolumeTest, ListingAndForksEqualLibhfsp)
{
    for (const char* file : {"wrap512.img", "wrap4096.img"}) {
        SCOPED_TRACE(file);
        Hfsp tools(HfsPath(file));
        ASSERT_TRUE(tools.mounted());
        MountedHfs hfs(HfsPath(file));
        ASSERT_TRUE(hfs.mounted);
        for (const std::string folder : {"", "many", "Docs"}) {
            TVolumeItem* listed = folder.empty() ? hfs.root() : HfsChild(hfs.root(), folder);
            ASSERT_NE(listed, nullptr);
            std::map<std::string, std::string> ours;
            WalkHfsItems(listed, "", [&](THFSVolumeItem* item, const std::string& path) {
                if (path.find('/') != std::string::npos) return;
                // hpls shows names in Mac Roman: the ASCII ones are compared.
                if (std::any_of(path.begin(), path.end(), [](char c) { return c & 0x80; })) return;
                ours[path] = item->isContainer() ? "d"
                                                 : "f " + std::to_string(item->getSize()) + " " +
                                                       std::to_string(item->getResourceForkSize());
            });
            auto theirs = tools.list(folder);
            std::erase_if(theirs, [](const auto& entry) {
                return std::any_of(entry.first.begin(), entry.first.end(), [](char c) { return c & 0x80; }) ||
                       entry.first.find('?') != std::string::npos;
            });
            // hpls drops the characters it cannot show; the name then is
            // no longer the stored one.
            std::erase_if(theirs, [&](const auto& entry) { return !ours.count(entry.first); });
            EXPECT_GE(theirs.size(), folder == "many" ? 300u : 1u) << folder;
            std::erase_if(ours, [&](const auto& entry) { return !theirs.count(entry.first); });
            EXPECT_EQ(ours, theirs) << folder;
        }
        for (const char* name : {"README.txt", "frag.bin", "forks.dat", "rsrc_only", "locked.txt"}) {
            THFSVolumeItem* item = HfsChild(hfs.root(), name);
            ASSERT_NE(item, nullptr) << name;
            EXPECT_EQ(ReadHfsData(*item), tools.copyOut(name, false)) << name;
            EXPECT_EQ(ReadHfsResource(*item), tools.copyOut(name, true)) << name;
        }
    }
}

TEST(HfsItemTest, ForkAttributeAndDateTexts)
{
    MountedHfs hfs(HfsPath("plus4096.img"));
    ASSERT_TRUE(hfs.mounted);
    const struct {
        const char* name;
        int64_t size;
        const char* forks;
        const char* attributes;
    } cases[] = {
        {"forks.dat", 5000, "Data fork (5000 bytes), Resource fork (3000 bytes)", "a file thread record exists"},
        {"rsrc_only", 0, "Resource fork (1000 bytes)", "a file thread record exists"},
        {"locked.txt", 7, "Data fork (7 bytes)", "file is locked and cannot be written to, a file thread record exists"},
        {"empty", 0, "", ""},
    };
    for (const auto& c : cases) {
        THFSVolumeItem* item = HfsChild(hfs.root(), c.name);
        ASSERT_NE(item, nullptr) << c.name;
        EXPECT_EQ(item->getSize(), c.size) << c.name;
        EXPECT_EQ(item->getForkADSInfo(), c.forks) << c.name;
        EXPECT_EQ(item->getAttributesText(), c.attributes) << c.name;
        // The writer dates everything 2022-01-01 00:00:00 UTC.
        EXPECT_EQ(item->getDateLastWrite(), 1640995200u) << c.name;
        EXPECT_EQ(item->getDateCreated(), 1640995200u) << c.name;
    }
    // A second listing adds nothing.
    const uint32_t count = hfs.root()->getChildCount(true);
    EXPECT_TRUE(hfs.root()->addChildren(nullptr));
    EXPECT_EQ(hfs.root()->getChildCount(true), count);
}

TEST(HfsItemTest, SaveWritesTheResourceForkBesideTheFileAndOverwritesNothing)
{
    MountedHfs hfs(HfsPath("plus512.img"));
    ASSERT_TRUE(hfs.mounted);
    Hfsp tools(HfsPath("wrap512.img"));
    ASSERT_TRUE(tools.mounted());
    TempDir target;
    for (const char* name : {"forks.dat", "rsrc_only"}) {
        THFSVolumeItem* item = HfsChild(hfs.root(), name);
        ASSERT_NE(item, nullptr);
        const std::string saved = (target / name).string();
        WriteWholeFile(saved, ReadHfsData(*item));
        item->PostSave(saved);
        const std::string theirs = tools.copyOut(name, true);
        EXPECT_EQ(theirs.size(), static_cast<size_t>(item->getResourceForkSize())) << name;
        EXPECT_EQ(ReadWholeFile(saved + ".rsrc"), theirs) << name;
    }

    // A file without a resource fork writes no side file; an existing side
    // file and a link of that name stay as they are.
    THFSVolumeItem* plain = HfsChild(hfs.root(), "README.txt");
    ASSERT_NE(plain, nullptr);
    plain->PostSave((target / "README.txt").string());
    EXPECT_FALSE(std::filesystem::exists(target / "README.txt.rsrc"));
    THFSVolumeItem* forks = HfsChild(hfs.root(), "forks.dat");
    WriteWholeFile(target / "again.rsrc", "keep");
    forks->PostSave((target / "again").string());
    EXPECT_EQ(ReadWholeFile(target / "again.rsrc"), "keep");
    ASSERT_EQ(::symlink((target / "elsewhere").c_str(), (target / "linked.rsrc").c_str()), 0);
    forks->PostSave((target / "linked").string());
    EXPECT_FALSE(std::filesystem::exists(target / "elsewhere"));
}

// Hard links and compressed files as Mac OS writes them: each lists under
// its name as fls does and reads the bytes icat gives for the node fls names
// (the inode file for a link, the decompressed data for a compressed file).
// A file of a compression method that is not read is marked damaged, and a
// save of it fails with a log line instead of writing an empty file.
TEST(HfsLinksAndCompression, ReadAsTheSleuthKitReadsThem)
{
    const auto image = HfsPath("links.img");
    MountedHfs hfs(image);
    ASSERT_TRUE(hfs.mounted);
    HfsListing theirs = FlsListing(image);
    // The private folder of the inode files, which Mac OS hides, is not listed.
    std::erase_if(theirs, [](const auto& entry) { return entry.first.rfind(std::string(4, '^'), 0) == 0; });
    std::map<std::string, THFSVolumeItem*> ours;
    WalkHfsItems(hfs.root(), "", [&](THFSVolumeItem* item, const std::string& path) { ours[path] = item; });
    ASSERT_EQ(ours.size(), theirs.size());
    const std::set<std::string> unreadable = {"packed_lzvn.bin"};
    int read = 0;
    for (const auto& [path, kindAndNode] : theirs) {
        ASSERT_EQ(ours.count(path), 1u) << path;
        THFSVolumeItem* item = ours.at(path);
        if (item->isContainer() || unreadable.count(path)) continue;
        const std::string bytes = IcatBytes(image, std::stoull(kindAndNode.substr(2)));
        EXPECT_FALSE(bytes.empty()) << path;
        EXPECT_EQ(item->getSize(), static_cast<int64_t>(bytes.size())) << path;
        EXPECT_EQ(ReadHfsData(*item), bytes) << path;
        EXPECT_FALSE(item->isDataDamaged()) << path;
        // Compressed data is the file's, not a resource fork of its own.
        EXPECT_EQ(item->getResourceForkSize(), 0) << path;
        ++read;
    }
    EXPECT_EQ(read, 6);
    // Both links read one inode file's data.
    EXPECT_EQ(ReadHfsData(*ours.at("linked.txt")), ReadHfsData(*ours.at("Docs/linked copy.txt")));
    // Reads that start inside a block of the resource fork and cross into
    // the next (blocks of 64 KiB, one stored, one compressed).
    THFSVolumeItem* blocks = ours.at("packed_rsrc.bin");
    const std::string whole = ReadHfsData(*blocks);
    std::string piece(70000, '\0');
    ASSERT_EQ(blocks->readfileAt(piece.data(), static_cast<int32_t>(piece.size()), 100000), 70000);
    EXPECT_EQ(piece, whole.substr(100000, 70000));

    THFSVolumeItem* lzvn = ours.at("packed_lzvn.bin");
    EXPECT_TRUE(lzvn->isDataDamaged());
    EXPECT_EQ(lzvn->getSize(), 5000);
    TempDir target;
    std::vector<uint8_t> buffer(65536);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()), 0);
    params.destinationFolder = target.path().string();
    TLogCapture log(TLogLevel::Error);
    EXPECT_FALSE(lzvn->saveItem(params, ""));
    EXPECT_EQ(params.errorCount, 1);
    EXPECT_EQ(params.damagedFiles.size(), 1u);
    EXPECT_TRUE(log.contains("compressed with method 7, which is not read"));
    // What does read is saved whole, without error.
    TSaveParams good(buffer.data(), static_cast<int32_t>(buffer.size()), 0);
    good.destinationFolder = target.path().string();
    for (const char* name : {"packed.txt", "packed_rsrc.bin", "linked.txt"}) {
        EXPECT_TRUE(ours.at(name)->saveItem(good, "")) << name;
        EXPECT_EQ(ReadWholeFile(target / name), ReadHfsData(*ours.at(name))) << name;
        EXPECT_FALSE(std::filesystem::exists(target / (std::string(name) + ".rsrc"))) << name;
    }
    EXPECT_EQ(good.errorCount, 0);
}

TEST(HfsPlainVolumeTest, MountsAsUnknownWithTheBitmapOfHmount)
{
    MountedHfs hfs(HfsPath("plain_hfs.img"));
    ASSERT_TRUE(hfs.mounted);
    EXPECT_EQ(hfs.volume->name, "Unknown");
    EXPECT_FALSE(hfs.volume->catalogFile);
    const std::string hmount = ReadWholeFile(HfsPath("plain_hfs.hmount"));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(hmount, match, std::regex(R"(Volume has (\d+) bytes free)"))) << hmount;
    const int64_t freeBytes = std::stoll(match[1].str());
    const int64_t blockSize = hfs.volume->getAllocationBlockSize();
    int64_t used = 0;
    for (uint64_t block = 0; block < hfs.volume->AllocBlockCount; ++block)
        used += hfs.volume->isAllocationBlockUsed(static_cast<int64_t>(block)) ? 1 : 0;
    EXPECT_EQ(hfs.volume->AllocFileContentsSize, (hfs.volume->AllocBlockCount + 7) / 8);
    EXPECT_EQ(static_cast<int64_t>(hfs.volume->AllocBlockCount) - used, freeBytes / blockSize);
    EXPECT_GT(used, 70000 / blockSize);
    EXPECT_FALSE(hfs.volume->isAllocationBlockUsed(static_cast<int64_t>(hfs.volume->AllocBlockCount) + 8));
}

TEST(HfsPlusBitmapTest, UsedBlocksMatchTheHeaderAndLoadOnFirstUse)
{
    for (const char* file : {"plus512.img", "plus4096.img"}) {
        MountedHfs hfs(HfsPath(file));
        ASSERT_TRUE(hfs.mounted) << file;
        EXPECT_EQ(hfs.volume->AllocFileContentsSize, 0u) << file;
        int64_t used = 0;
        for (uint64_t block = 0; block < hfs.volume->AllocBlockCount; ++block)
            used += hfs.volume->isAllocationBlockUsed(static_cast<int64_t>(block)) ? 1 : 0;
        const auto header = ReadBytes(HfsPath(file), 1024, 512);
        EXPECT_EQ(static_cast<int64_t>(hfs.volume->AllocBlockCount) - used, BE32(header.data() + 48)) << file;
        EXPECT_EQ(hfs.volume->AllocFileContentsSize, (hfs.volume->AllocBlockCount + 7) / 8) << file;
    }
}

}  // namespace
}  // namespace vestrel::test
