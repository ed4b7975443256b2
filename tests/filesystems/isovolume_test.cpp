// SPDX-License-Identifier: GPL-3.0-or-later
// Mounting and browsing real ISO 9660 images: listings against isoinfo and
// xorriso, file bytes against what xorriso and isoinfo extract, dates against
// the times of the source files, two-session images and 512-byte disks.
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <set>

#include "isotest.h"

namespace vestrel::test {
namespace {

class IsoImageTest : public ::testing::TestWithParam<IsoImage> {};

TEST_P(IsoImageTest, MountsFromItsDescriptorSetAndJolietWins)
{
    const IsoImage& image = GetParam();
    auto iso = MountIso(image.name);
    ASSERT_TRUE(iso->mounted);
    TISOVolume& volume = *iso->volume;
    EXPECT_EQ(volume.name, image.label);
    EXPECT_EQ(iso->root()->name, image.label);
    EXPECT_TRUE(iso->root()->hasFlag(TVolumeItem::IS_FS_ROOT));
    EXPECT_EQ(volume.kindCode, kind::ISO);
    EXPECT_EQ(volume.getAllocationBlockSize(), 2048);
    EXPECT_EQ(volume.primaryOfs, 16 * 2048);
    EXPECT_EQ(volume.volumeBlockCount, static_cast<int64_t>(std::filesystem::file_size(IsoImagePath(image.name)) / 2048));
    EXPECT_EQ(volume.jolietLevel > 0, image.joliet);
    EXPECT_EQ(volume.supplementaryOfs, image.joliet ? 17 * 2048 : -1);
    // Rooted at the tree that isoinfo shows for the descriptor chosen.
    EXPECT_EQ(iso->root()->extent, IsoinfoRootExtent(IsoImagePath(image.name), image.joliet));
    EXPECT_EQ(volume.VolumeDescriptor[0], image.joliet ? 2 : 1);
}

TEST_P(IsoImageTest, ListingEqualsIsoinfo)
{
    const IsoImage& image = GetParam();
    auto iso = MountIso(image.name);
    ASSERT_TRUE(iso->mounted);
    const Listing ours = ListItems(iso->root());
    const Listing theirs = IsoinfoListing(IsoImagePath(image.name), image.joliet ? std::vector<std::string>{"-J"}
                                                                                 : std::vector<std::string>{});
    ASSERT_GT(theirs.size(), 500u);
    EXPECT_EQ(image.joliet ? FoldForIsoinfo(ours) : ours, theirs);
}

TEST_P(IsoImageTest, NamesEqualXorrisosTree)
{
    const IsoImage& image = GetParam();
    auto iso = MountIso(image.name);
    ASSERT_TRUE(iso->mounted);
    std::set<std::string> ours;
    for (const auto& [path, entry] : ListItems(iso->root())) ours.insert(path);
    EXPECT_EQ(ours, XorrisoPaths(IsoImagePath(image.name), image.joliet));
    if (!image.joliet) {
        // Names without extension lose the dot that stands before the
        // version, as they lose the version.
        EXPECT_TRUE(ours.count("/NOTES/COPYING"));
        EXPECT_TRUE(ours.count("/NOTES/FILE1000"));
        return;
    }
    EXPECT_TRUE(ours.count("/notes/COPYING"));
    // Names beginning at U+0100 or above and names of accented letters.
    EXPECT_TRUE(ours.count("/中文.txt"));
    EXPECT_TRUE(ours.count("/中文资料/日本語.dat"));
    EXPECT_TRUE(ours.count("/Ünïcödé/Grüße café.txt"));
    EXPECT_TRUE(ours.count("/level1/level2/level3/level4/level5/level6/level7/level8/level9/level10/deep.txt"));
    TVolumeItem* many = IsoChild(iso->root(), "many");
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->getChildCount(true), 500u);
}

TEST_P(IsoImageTest, FileBytesEqualWhatTheToolsExtract)
{
    const IsoImage& image = GetParam();
    auto iso = MountIso(image.name);
    ASSERT_TRUE(iso->mounted);
    TempDir extracted;
    if (image.rockRidge || image.joliet) {
        // With Rock Ridge its names (equal to the Joliet ones here), else
        // the Joliet tree itself.
        XorrisoExtract(IsoImagePath(image.name), extracted.path() / "x", !image.rockRidge);
    }
    int compared = 0;
    WalkIsoItems(iso->root(), "", [&](TVolumeItem* item, const std::string& path) {
        if (item->isContainer()) return;
        std::string expected;
        if (image.joliet) {
            expected = ReadWholeFile(extracted.path() / ("x" + path));
        } else {
            // isoinfo -x for the plain image; of the 500 small files a few.
            // It looks names up as stored: with the version, and with the
            // dot of a name without extension.
            if (path.rfind("/MANY/", 0) == 0 && path > "/MANY/ENTRY003") return;
            const bool hasExtension = path.find('.', path.rfind('/')) != std::string::npos;
            const std::string stored = path + (hasExtension ? ";1" : ".;1");
            const ToolResult result = RunTool({"isoinfo", "-i", IsoImagePath(image.name).string(), "-x", stored});
            ASSERT_EQ(result.exitCode, 0) << path;
            expected = result.output;
        }
        ASSERT_EQ(ReadIsoItem(*item), expected) << path;
        ++compared;
    });
    EXPECT_GT(compared, image.joliet ? 500 : 10);
}

INSTANTIATE_TEST_SUITE_P(Images, IsoImageTest, ::testing::ValuesIn(IsoImages()), IsoImageName);

uint32_t SourceTime(const std::string& relative)
{
    struct stat info {};
    EXPECT_EQ(::stat(IsoPath("src/common/" + relative).c_str(), &info), 0) << relative;
    return static_cast<uint32_t>(info.st_mtime);
}

// g_jr was written in a zone nine hours ahead of GMT, so its records carry
// the offset 36; the plain image was written in UTC.
TEST(IsoDates, RecordingDatesGiveTheSourceFilesTimes)
{
    for (const char* name : {"g_jr", "g_plain"}) {
        auto iso = MountIso(name);
        ASSERT_TRUE(iso->mounted) << name;
        auto* readme = dynamic_cast<TISOVolumeItem*>(IsoChild(iso->root(), "README.TXT"));
        ASSERT_NE(readme, nullptr) << name;
        EXPECT_EQ(readme->getDateModified(), SourceTime("README.TXT")) << name;
        const std::string empty = std::string(name) == "g_jr" ? "empty.txt" : "EMPTY.TXT";
        auto* emptyFile = IsoChild(iso->root(), empty);
        ASSERT_NE(emptyFile, nullptr) << name;
        EXPECT_EQ(emptyFile->getDateModified(), SourceTime("empty.txt")) << name;
    }
}

struct DirDateCase {
    const char* what;
    std::array<uint8_t, 7> date;
    uint32_t expected;
};

TEST(IsoDates, DirectoryDateTable)
{
    // 2019-03-04 05:06:07 UTC is 1551675967.
    const DirDateCase cases[] = {
        {"GMT", {119, 3, 4, 5, 6, 7, 0}, 1551675967},
        {"GMT + 2 hours", {119, 3, 4, 5, 6, 7, 8}, 1551675967 - 7200},
        {"GMT - 5 hours", {119, 3, 4, 5, 6, 7, static_cast<uint8_t>(-20)}, 1551675967 + 18000},
        {"all zero, not given", {0, 0, 0, 0, 0, 0, 0}, 0},
        {"before 1970", {60, 1, 1, 0, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ISODirDateToUnix(c.date.data()), c.expected) << c.what;
}

TEST(IsoDates, DescriptorDateTable)
{
    struct Case {
        const char* what;
        std::string digits;
        uint8_t offset;
        uint32_t expected;
    };
    const Case cases[] = {
        {"GMT", "2019030405060799", 0, 1551675967},
        {"GMT + 2 hours", "2019030405060700", 8, 1551675967 - 7200},
        {"not given", "0000000000000000", 0, 0},
        {"empty text", std::string(16, '\0'), 0, 0},
        {"seconds no number", "201903040506xx00", 0, 1551675960},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 17> date{};
        std::copy(c.digits.begin(), c.digits.end(), date.begin());
        date[16] = c.offset;
        EXPECT_EQ(ISODateTimeToUnix(date.data()), c.expected) << c.what;
    }
}

// An ISO inside a disk of 512-byte blocks (a USB stick, a disk image): the
// descriptors and extents still count in 2048-byte blocks.
TEST(IsoDisks, ImageReadAsA512ByteDiskListsAndReadsTheSame)
{
    auto wide = MountIso("x_jr");
    auto narrow = MountIso("x_jr", 512);
    ASSERT_TRUE(wide->mounted);
    ASSERT_TRUE(narrow->mounted);
    ASSERT_EQ(narrow->disk->getBlockSize(), 512u);
    EXPECT_EQ(ListItems(narrow->root()), ListItems(wide->root()));
    auto* odd = IsoChild(narrow->root(), "odd.bin");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(ReadIsoItem(*odd), ReadWholeFile(IsoPath("src/common/odd.bin")));
}

// ---- A file stored in sections --------------------------------------------------------------

std::string FileRange(const std::filesystem::path& path, int64_t offset, size_t count)
{
    std::ifstream file(path, std::ios::binary);
    file.seekg(offset);
    std::string bytes(count, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(file.gcount()));
    return bytes;
}

// big.bin of x_big.iso is larger than one extent holds: both trees give it as
// one file of its whole size, as xorriso does, and every byte reads where
// the source has it, also across the join of the sections, as osirrox
// extracts it.
TEST(IsoSections, AFileOfSeveralExtentsIsOneFile)
{
    const auto image = IsoImagePath("x_big");
    const auto source = IsoPath("src/big/big.bin");
    const auto size = static_cast<int64_t>(std::filesystem::file_size(source));
    const std::string lsl = RunTool({"xorriso", "-indev", image.string(), "-lsl", "/big.bin"}).output;
    ASSERT_NE(lsl.find(" " + std::to_string(size) + " "), std::string::npos) << lsl;

    auto mounted = MountIso("x_big");
    ASSERT_TRUE(mounted->mounted);
    ASSERT_EQ(mounted->volume->jolietLevel, 3u);
    std::vector<std::unique_ptr<TISOVolumeItem>> plain;
    const int64_t plainRoot = IsoinfoRootExtent(image, false);
    ASSERT_GT(plainRoot, 0);
    ASSERT_TRUE(TISOAnalyser::parseDir(mounted->disk.get(), plain, 0, TISOVolume::logicalBlockOffset(plainRoot)));
    std::map<std::string, int64_t> plainSizes;
    for (auto& item : plain) {
        item->setVolume(mounted->volume.get());
        plainSizes[item->name] = item->size;
    }
    EXPECT_EQ(plainSizes, (std::map<std::string, int64_t>{{"AFTER.TXT", 21}, {"BIG.BIN", size}}));
    EXPECT_EQ(ListItems(mounted->root(), false),
              (Listing{{"/after.txt", {false, 21, 0}}, {"/big.bin", {false, size, 0}}}));

    // Pieces at the start, across the join (the first section holds 4 GiB
    // less 2 KiB) and at the end.
    const int64_t join = (int64_t{1} << 32) - 2048;
    const std::vector<std::pair<int64_t, int32_t>> pieces = {{0, 65536}, {join - 40000, 100000}, {size - 70000, 70000}};
    TempDir dir;
    for (TISOVolumeItem* big : {dynamic_cast<TISOVolumeItem*>(IsoChild(mounted->root(), "big.bin")),
                                [&] {
                                    for (auto& item : plain)
                                        if (item->name == "BIG.BIN") return item.get();
                                    return static_cast<TISOVolumeItem*>(nullptr);
                                }()}) {
        ASSERT_NE(big, nullptr);
        ASSERT_EQ(big->sections.size(), 2u);
        EXPECT_EQ(big->sections[0].size, join);
        for (const auto& [offset, count] : pieces) {
            std::string got(static_cast<size_t>(count), '\0');
            ASSERT_EQ(big->readfileAt(got.data(), count, offset), count) << big->name << " at " << offset;
            EXPECT_TRUE(got == FileRange(source, offset, static_cast<size_t>(count))) << big->name << " at " << offset;
        }
    }
    const auto cut = dir / "cut";
    const ToolResult extracted =
        RunTool({"xorriso", "-osirrox", "on", "-indev", image.string(), "-extract_cut", "/big.bin",
                 std::to_string(join - 40000), "100000", cut.string()});
    ASSERT_EQ(extracted.exitCode, 0) << extracted.output;
    EXPECT_TRUE(ReadWholeFile(cut) == FileRange(source, join - 40000, 100000));
}

// ---- Two sessions ------------------------------------------------------------------------

std::set<std::string> RootNames(TVolumeItem* root)
{
    std::set<std::string> names;
    for (const auto& [path, entry] : ListItems(root)) names.insert(path);
    return names;
}

TEST(IsoSessions, TheVolumeListsTheTreeItsDescriptorSetNames)
{
    struct Case {
        const char* image;
        int session;  // index into the image's .sessions file; -1: block 0
        std::set<std::string> expected;
    };
    const Case cases[] = {
        // xorriso copies the newest descriptors to block 16, with or without
        // its emulated table of contents; the first session, at block 32,
        // keeps its own.
        {"ms_xorriso", -1, {"/keep.bin", "/two.txt"}},
        {"ms_xorriso", 0, {"/keep.bin", "/one.txt"}},
        {"ms_xorriso", 1, {"/keep.bin", "/two.txt"}},
        {"ms_notoc", -1, {"/keep.bin", "/two.txt"}},
        {"ms_notoc", 1, {"/keep.bin", "/two.txt"}},
        // A disc written twice keeps the first session at block 16; the
        // second, made with -M, holds the old files too.
        {"ms_cd", -1, {"/keep.bin", "/one.txt"}},
        {"ms_cd", 1, {"/keep.bin", "/one.txt", "/two.txt"}},
    };
    for (const auto& c : cases) {
        const std::string trace = std::string(c.image) + " session " + std::to_string(c.session);
        const auto starts = ReadNumbers(IsoPath(std::string(c.image) + ".sessions"));
        ASSERT_GT(static_cast<int>(starts.size()), c.session) << trace;
        const int64_t start = c.session < 0 ? 0 : starts[static_cast<size_t>(c.session)];
        MountedIso iso(OpenIsoDisk(IsoImagePath(c.image)), start * 2048);
        ASSERT_TRUE(iso.mounted) << trace;
        EXPECT_EQ(RootNames(iso.root()), c.expected) << trace;
        auto* keep = IsoChild(iso.root(), "keep.bin");
        ASSERT_NE(keep, nullptr) << trace;
        EXPECT_EQ(ReadIsoItem(*keep), ReadWholeFile(IsoPath("src/session1/keep.bin"))) << trace;
        if (TVolumeItem* two = IsoChild(iso.root(), "two.txt")) {
            EXPECT_EQ(ReadIsoItem(*two), "second session\n") << trace;
        }
    }
}

TEST(IsoSessions, TheFirstSessionOfADiscWrittenTwiceEqualsIsoinfo)
{
    auto iso = MountIso("ms_cd");
    ASSERT_TRUE(iso->mounted);
    EXPECT_EQ(FoldForIsoinfo(ListItems(iso->root())), IsoinfoListing(IsoImagePath("ms_cd"), {"-J"}));
}

}  // namespace
}  // namespace vestrel::test
