// SPDX-License-Identifier: GPL-3.0-or-later
// The tests of single directory entries and whole clusters, on entries of
// real images where the tools write them and on byte patterns where they
// do not.
#include <cstring>

#include "fattest.h"

namespace vestrel::test {
namespace {

std::vector<uint8_t> Entry(const char* name11, uint8_t attributes = 0x20)
{
    std::vector<uint8_t> e(32, 0);
    std::memcpy(e.data(), name11, 11);
    e[11] = attributes;
    return e;
}

TEST(FatEntries, ShortNames)
{
    struct Case {
        const char* bytes;
        bool withDot;
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"README  TXT", true, "README.TXT", true},
        {"NOEXT      ", true, "NOEXT", true},
        {"\xE5" "EADME  TXT", true, "_EADME.TXT", true},
        {"NO NAME    ", false, "NONAME", false},  // a label: blanks inside
        {".          ", true, ".", true},
        {"..         ", true, "..", true},
        {" LEADING   ", true, "LEADING", false},
        {"BAD*NAMETXT", true, "BAD*NAME.TXT", false},
        {"A B     TXT", true, "AB.TXT", false},
    };
    for (const Case& c : cases) {
        const auto e = Entry(c.bytes);
        uint32_t blanks = 0;
        EXPECT_EQ(shortNameToText(e.data(), c.withDot), c.text) << c.bytes;
        EXPECT_EQ(isValidShortName(e.data(), blanks), c.valid) << c.bytes;
    }
    // Every byte in the second place of a name: only the reserved
    // punctuation, the control codes and a blank before letters refuse it.
    for (int c = 0; c < 256; ++c) {
        auto named = Entry("AXB     TXT");
        named[1] = static_cast<uint8_t>(c);
        const bool forbidden = c < 0x20 || c == ' ' || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) !=
                                                           std::string_view::npos;
        uint32_t blanks = 0;
        EXPECT_EQ(isValidShortName(named.data(), blanks), !forbidden) << c;
    }
    // Lower-case flags and the code page: 0x81 is "ü" in code page 437.
    auto e = Entry("GR\x81SSE  TXT");
    EXPECT_EQ(shortNameToName(e.data(), true, FATCaseLowerBase | FATCaseLowerExt), "grüsse.txt");
    EXPECT_EQ(shortNameToName(e.data(), true, FATCaseLowerExt), "GRüSSE.txt");
}

TEST(FatEntries, DateAndTimeCodes)
{
    struct Case {
        int offset;
        uint16_t word;
        int32_t code;
    };
    const Case cases[] = {
        {22, 30, 1},          {22, 60 << 5, 2},     {22, 24 << 11, 3}, {24, (1 << 5), 4}, {24, (13 << 5) | 1, 5},
        {14, 30, 7},          {16, (0 << 5) | 1, 11}, {18, 0x20, 12},   {18, (1 << 5) | 1, 0}, {22, 0, 0},
    };
    for (const Case& c : cases) {
        auto e = Entry("FILE    TXT");
        e[c.offset] = uint8_t(c.word);
        e[c.offset + 1] = uint8_t(c.word >> 8);
        EXPECT_EQ(checkEntryDateTime(e.data()), c.code) << c.offset << " " << c.word;
    }
}

TEST(FatEntries, ClustersOfRealDirectories)
{
    auto fat = MountImage(FatImagePath("fat16_512_s4"));
    ASSERT_TRUE(fat->mounted);
    TFATVolumeItem* docs = ItemAt(fat->root(), "Docs");
    ASSERT_NE(docs, nullptr);
    std::vector<uint8_t> cluster(static_cast<size_t>(fat->volume->clusterSize()));
    ASSERT_TRUE(fat->volume->readFileAt(cluster.data(), true, docs->dataCluster, 0, int64_t(cluster.size()), 0, 0));
    EXPECT_TRUE(startsWithDotEntries(cluster.data()));
    EXPECT_EQ(testDirCluster(cluster.data(), uint32_t(cluster.size()), fat->volume->ClusterCount), 0);
    int64_t parent = -1;
    EXPECT_TRUE(fat->volume->isDirAtClus(docs->dataCluster, parent));
    EXPECT_EQ(parent, 0);  // the fixed root
    TFATVolumeItem* file = ItemAt(fat->root(), "multi.bin");
    EXPECT_FALSE(fat->volume->isDirAtClus(file->dataCluster, parent));

    // Each long-name entry mtools wrote carries the checksum of its short name.
    TFATVolumeItem* report = ItemAt(docs, "report one.txt");
    ASSERT_NE(report, nullptr);
    const auto shortEntry = ReadBytes(FatImagePath("fat16_512_s4"), report->entryDiskOffset, 32);
    for (int64_t ofs : report->longNameDiskOffsets) {
        const auto longEntry = ReadBytes(FatImagePath("fat16_512_s4"), ofs, 32);
        EXPECT_TRUE(isLongNameEntry(longEntry.data()));
        EXPECT_EQ(longEntry[13], shortNameChecksum(shortEntry.data()));
    }

    // Only the dot entries, or nothing at all, is no directory content.
    std::vector<uint8_t> dots(cluster.begin(), cluster.begin() + 64);
    dots.resize(cluster.size(), 0);
    EXPECT_EQ(testDirCluster(dots.data(), uint32_t(dots.size()), fat->volume->ClusterCount), 7);
    std::vector<uint8_t> empty(cluster.size(), 0);
    EXPECT_EQ(testDirCluster(empty.data(), uint32_t(empty.size()), fat->volume->ClusterCount), 7);
    // A cluster beyond the volume's clusters fails at its entry.
    std::vector<uint8_t> wild(cluster.size(), 0);
    auto e = Entry("FILE    TXT");
    e[26] = 0xFF;
    e[27] = 0xFF;
    std::memcpy(wild.data() + 32, e.data(), 32);
    std::memcpy(wild.data(), Entry("OK      TXT").data(), 32);
    EXPECT_EQ(testDirCluster(wild.data(), uint32_t(wild.size()), 100), 1 * 256 + 5);
}

TEST(FatEntries, LongNameParts)
{
    std::vector<uint8_t> e(32, 0xFF);
    e[0] = 0x41;
    e[11] = FATAttrLongName;
    e[26] = e[27] = 0;
    const char16_t text[] = u"ab";
    std::memcpy(e.data() + 1, text, 4);
    e[5] = e[6] = 0;
    EXPECT_EQ(longNamePartToText(e.data()), u"ab");
    EXPECT_TRUE(isPlausibleLongNameEntry(e.data()));
    e[1] = 0x00;
    e[2] = 0xD8;  // a high surrogate with nothing after it
    EXPECT_FALSE(isPlausibleLongNameEntry(e.data()));
}

}  // namespace
}  // namespace vestrel::test
