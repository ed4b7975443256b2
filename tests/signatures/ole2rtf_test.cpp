#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "containertest.h"
#include "signatures/ole2streamanalyser.h"
#include "signatures/pststreamanalyser.h"
#include "signatures/rtfstreamanalyser.h"

namespace vestrel {
namespace {

using namespace std::string_literals;
using test::DetectContainer;

TEST(Ole2Detect, AHeaderWithoutAUsableFatLeavesTheEndOpen)
{
    struct Case {
        uint16_t shift;
        uint32_t fatSectors;
    };
    // Sector shifts other than 9 and 12, no FAT, a FAT larger than the reach.
    const Case cases[] = {{10, 1}, {0, 1}, {9, 0}, {9, 5000}};
    for (const Case& c : cases) {
        std::string header(512, '\xFF');
        header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s);
        header[30] = static_cast<char>(c.shift);
        header[31] = 0;
        for (int i = 0; i < 4; ++i) header[44 + i] = static_cast<char>(c.fatSectors >> (8 * i));
        TOLE2StreamAnalyser ole2;
        ole2.maxStreamSize = 1 << 20;
        const auto found = DetectContainer(ole2, header);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->mimeType, "application/ole2");
        EXPECT_EQ(found->stop, 0) << c.shift << " " << c.fatSectors;
    }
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
