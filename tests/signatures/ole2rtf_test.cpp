// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "containertest.h"
#include "signatures/ole2streamanalyser.h"
#include "signatures/pststreamanalyser.h"
#include "signatures/rtfstreamanalyser.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using namespace std::string_literals;
using test::DetectContainer;

TEST(Ole2Detect, OnlyAHeaderWhoseFieldsFitOneAnotherStartsADocument)
{
    // A document libgsf wrote for the carving fixture.
    const std::string document = test::ReadWholeFile(test::FixturePath("carve_containers", "src/word.doc"));
    ASSERT_GT(document.size(), 1024u);
    std::mt19937 random(74);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    struct Case {
        const char* what;
        size_t offset;
        std::string bytes;
    };
    const Case cases[] = {
        {"four bytes of magic before noise", 4, noise.substr(0, 508)},
        {"eight bytes of magic before noise", 8, noise.substr(0, 504)},
        {"byte order", 28, "\xFF\xFE"s},
        {"sector shift 10", 30, "\x0A\x00"s},
        {"sector shift 0", 30, "\x00\x00"s},
        {"mini sector shift", 32, "\x07\x00"s},
        {"mini stream cutoff", 56, "\x00\x08\x00\x00"s},
        {"no FAT sector", 44, "\x00\x00\x00\x00"s},
        {"more FAT sectors than the reach holds", 44, "\x88\x13\x00\x00"s},
        {"more DIFAT sectors than FAT sectors", 72, "\x05\x00\x00\x00"s},
        {"directory past the FAT", 48, "\x00\x10\x00\x00"s},
        // Counts that fit the reach but not the rest of the header.
        {"more FAT sectors than the header lists", 44, "\x02\x00\x00\x00"s},
        {"a version of 4 KiB sectors", 26, "\x04\x00"s},
        {"directory sectors counted with 512-byte sectors", 40, "\x01\x00\x00\x00"s},
        {"a DIFAT chain without DIFAT sectors", 68, "\x00\x00\x00\x00"s},
        {"a directory that starts with no root entry", 48, "\x00\x00\x00\x00"s},
        {"a FAT sector that its FAT does not mark", 76, "\x01\x00\x00\x00"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = document;
        bytes.replace(c.offset, c.bytes.size(), c.bytes);
        if (c.offset < 8) bytes.replace(0, c.offset, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s.substr(0, c.offset));
        TOLE2StreamAnalyser ole2;
        ole2.maxStreamSize = 1 << 20;
        EXPECT_FALSE(DetectContainer(ole2, bytes));
    }
    TOLE2StreamAnalyser ole2;
    ole2.maxStreamSize = 1 << 20;
    const auto found = DetectContainer(ole2, document);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->mimeType, "application/msword");
    EXPECT_EQ(found->stop, static_cast<int64_t>(document.size()) - 1);
}

// A real header whose sector counts are random, within what the reach
// holds: the counts do not fit the header's FAT list, the directory or the
// FAT, and no file is made of them.
TEST(Ole2Detect, RandomCountsInARealHeaderMakeNoFile)
{
    const std::string document = test::ReadWholeFile(test::FixturePath("carve_containers", "src/word.doc"));
    ASSERT_GT(document.size(), 1024u);
    std::mt19937 random(90);
    int made = 0;
    for (int round = 0; round < 500; ++round) {
        std::string bytes = document;
        // The directory, FAT, first directory, mini FAT and DIFAT fields.
        for (size_t offset : {40, 44, 48, 60, 64, 68, 72}) {
            const uint32_t value = random() % (offset == 44 || offset == 72 ? 64 : 4096);
            for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
        }
        TOLE2StreamAnalyser ole2;
        ole2.maxStreamSize = 1 << 20;
        if (DetectContainer(ole2, bytes)) ++made;
    }
    EXPECT_EQ(made, 0);
}

TEST(PstDetect, TheVersionChoosesTheSizeField)
{
    struct Case {
        uint8_t version;
        char kind;
        std::optional<int64_t> stop;
        std::string mimeType;
    };
    const Case cases[] = {
        {14, 'M', 0x1234 - 1, "application/pst"},
        {23, 'O', 0x100005678 - 1, "application/ost"},
        {15, 'M', std::nullopt, ""},
    };
    for (const Case& c : cases) {
        std::string header = "!BDN\x01\x02\x03\x04S"s + c.kind + static_cast<char>(c.version) + std::string(245, '\0');
        header.replace(168, 4, "\x34\x12\x00\x00"s);
        // The Unicode file end is 64 bits wide; its upper half matters.
        header.replace(184, 8, "\x78\x56\x00\x00\x01\x00\x00\x00"s);
        TPSTStreamAnalyser pst;
        const auto found = DetectContainer(pst, header);
        ASSERT_EQ(found.has_value(), c.stop.has_value()) << int(c.version);
        if (!found) continue;
        EXPECT_EQ(found->stop, *c.stop);
        EXPECT_EQ(found->mimeType, c.mimeType);
    }
    // A stated end within the header's own 512 bytes is no store.
    std::string header = "!BDN\x01\x02\x03\x04SM\x0E"s + std::string(245, '\0');
    header.replace(168, 4, "\xFF\x01\x00\x00"s);
    TPSTStreamAnalyser pst;
    EXPECT_FALSE(DetectContainer(pst, header));
}

TEST(RtfDetect, GroupsAreWalkedWithEscapedBracesAsText)
{
    struct Case {
        std::string text;
        std::optional<int64_t> stop;
    };
    const std::string nested = "{\\rtf1{\\b bold}plain}";
    const std::string escaped = "{\\rtf1 a \\} b \\{ c \\\\}";
    const Case cases[] = {
        {nested + " {more}", static_cast<int64_t>(nested.size()) - 1},
        // As written the escaped closing brace ended the file early.
        {escaped + "}}}", static_cast<int64_t>(escaped.size()) - 1},
        // Bytes above 7F and the zeros after an unclosed group are no RTF.
        {"{\\rtf1 caf\xE9}"s, std::nullopt},
        {"{\\rtf1 {never closed}"s, std::nullopt},
    };
    for (const Case& c : cases) {
        TRTFStreamAnalyser rtf;
        const auto found = DetectContainer(rtf, c.text);
        ASSERT_EQ(found.has_value(), c.stop.has_value()) << c.text;
        if (!found) continue;
        EXPECT_EQ(found->stop, *c.stop) << c.text;
        EXPECT_EQ(found->mimeType, "document/rtf");
    }
}

}  // namespace
}  // namespace vestrel
