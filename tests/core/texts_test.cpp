// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/texts.h"

#include "core/displayformat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vestrel {
namespace {

// The unit is picked from the exact byte count, before rounding: 1048575 is still below 1024 K, so
// it prints as "1024.00K" and not "1.00M". T is the largest unit, so bigger sizes just get longer
// numbers.
TEST(SizeTexts, SizeToTextPicksUnitAndTwoDecimals)
{
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0.00B"},
        {1023, "1023.00B"},
        {1024, "1.00K"},
        {1536, "1.50K"},
        {1048575, "1024.00K"},
        {1048576, "1.00M"},
        {4284229059ull, "3.99G"},
        {1ull << 40, "1.00T"},
        {2048ull << 40, "2048.00T"},
        {UINT64_MAX, "16777216.00T"},
    };
    for (const auto& c : cases) EXPECT_EQ(SizeToText(c.bytes), c.text) << c.bytes;
}

// A total below 1 is raised to 1, which avoids a division by zero, and a negative done count
// becomes 0. The percentage itself has no upper limit: 5 of a total of 0 is 5 of 1, or 500 %.
TEST(SizeTexts, SizeProgressTextClampsTotalAndDone)
{
    EXPECT_EQ(SizeProgressText(1 << 20, 4 << 20), "1.00M of 4.00M (25.00 %)");
    EXPECT_EQ(SizeProgressText(5, 0), "5.00B of 1.00B (500.00 %)");
    EXPECT_EQ(SizeProgressText(5, -7), "5.00B of 1.00B (500.00 %)");
    EXPECT_EQ(SizeProgressText(-3, 10), "0.00B of 10.00B (0.00 %)");
}

// A percent beside sizes is written as they are: with the display's decimal
// separator.
TEST(SizeTexts, PercentsTakeTheDecimalSeparatorOfTheSizesBesideThem)
{
    // The display format is shared by the whole process, so it is saved here and put back below;
    // otherwise later tests would print commas. EXPECT checks don't leave the test, so a mismatch
    // still reaches the restoring call.
    const TDisplayFormat before = DisplayFormat();
    TDisplayFormat german = before;
    german.decimalSeparator = ',';
    SetDisplayFormat(german);
    EXPECT_EQ(PercentText(12.5), "12,50 %");
    EXPECT_EQ(SizeProgressText(1 << 20, 4 << 20), "1,00M of 4,00M (25,00 %)");
    SetDisplayFormat(before);
    EXPECT_EQ(PercentText(12.5), "12.50 %");
}

TEST(HexDump, LayoutOfShortFullAndLongDumps)
{
    EXPECT_EQ(HexDump("x", 0), "");

    const uint8_t three[] = {0x41, 0x42, 0x0A};
    // A row keeps room for 16 bytes at three characters apiece; 3 are used, so 13 * 3 spaces fill
    // the rest and the text column stays aligned.
    EXPECT_EQ(HexDump(three, 3), "Len: 3 Bytes\r\n0000 : 41 42 0A " + std::string(13 * 3, ' ') + " : AB.\r\n");

    std::vector<uint8_t> bytes(24);
    // The 24 bytes make one full row and one half row. 0x7F appears unchanged in the text column,
    // while 0xFF becomes a dot.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x30 + i);
    bytes[3] = 0x7F;
    bytes[17] = 0xFF;
    // The literal is split after \x7F because a hex escape takes in all hex digits that follow,
    // and "4567" would become part of it. The text column also has a gap after its eighth
    // character, hence the blank that ends the half row.
    EXPECT_EQ(HexDump(bytes.data(), bytes.size()),
              "Len: 24 Bytes\r\n"
              "0000 : 30 31 32 7F 34 35 36 37  38 39 3A 3B 3C 3D 3E 3F : 012\x7F"
              "4567 89:;<=>?\r\n"
              "0010 : 40 FF 42 43 44 45 46 47  " +
                  std::string(8 * 3, ' ') + ": @.BCDEFG \r\n");

    // Offsets keep growing past four digits.
    std::vector<uint8_t> large(0x10001, 0x20);
    // 0x10001 bytes leave a single byte for the last row, whose offset 0x10000 needs five digits.
    const std::string dump = HexDump(large.data(), large.size());
    EXPECT_NE(dump.find("\r\nFFF0 : "), std::string::npos);
    EXPECT_NE(dump.find("\r\n10000 : 20 "), std::string::npos);
}

TEST(Texts, MakePrintableAndReplaceControlChars)
{
    EXPECT_EQ(MakePrintable(""), "");
    EXPECT_EQ(MakePrintable("a\tb"), "a#9b");
    // The explicit length 4 keeps the zero byte, at which a plain literal would end. Codes are
    // written in decimal, so 0xC8 becomes #200.
    EXPECT_EQ(MakePrintable(std::string("~\x7F\0\xC8", 4)), "~#127#0#200");
    // Unlike MakePrintable, this leaves 0x7F alone. CR and LF are replaced one by one, giving two
    // underscores.
    EXPECT_EQ(ReplaceControlChars(std::string("a\r\nb\0c\x7F", 7), '_'), std::string("a__b_c\x7F"));
}

TEST(Texts, ExtractTokenAndIndexOfText)
{
    std::string text = "RAID5;64;";
    // ExtractToken returns the part before the separator and cuts both off the text, so repeated
    // calls walk through a list. Without a separator the whole text is the token and nothing
    // remains.
    EXPECT_EQ(ExtractToken(text, ';'), "RAID5");
    EXPECT_EQ(text, "64;");
    EXPECT_EQ(ExtractToken(text, ';'), "64");
    EXPECT_EQ(text, "");
    text = "no separator";
    EXPECT_EQ(ExtractToken(text, ';'), "no separator");
    EXPECT_EQ(text, "");
    text = ";lead";
    EXPECT_EQ(ExtractToken(text, ';'), "");
    EXPECT_EQ(text, "lead");

    const std::vector<std::string> items = {"RAID0", "RAID5", "JBOD", "RAID5"};
    // The first of two equal entries wins, the comparison respects case, and the last argument is
    // what comes back when nothing matches.
    EXPECT_EQ(IndexOfText(items, "RAID5", -1), 1);
    EXPECT_EQ(IndexOfText(items, "jbod", -1), -1);
    EXPECT_EQ(IndexOfText({}, "RAID0", 7), 7);
}

// Copies the bytes into units in the machine's own byte order, so {0x00, 0x41} becomes 0x4100 on a
// little-endian processor. An odd last byte is dropped.
std::vector<uint16_t> Units(const std::vector<uint8_t>& bytes)
{
    std::vector<uint16_t> units(bytes.size() / 2);
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    return units;
}

TEST(Texts, AsciiLowerCaseLeavesEveryOtherByte)
{
    // '@', '[', '`' and '{' are the direct neighbours of the two letter ranges and catch a bound
    // that is off by one.
    EXPECT_EQ(AsciiLowerCase("AZaz@[`{09"), "azaz@[`{09");
    EXPECT_EQ(AsciiLowerCase("\xC3\x84RGER.TXT"), "\xC3\x84rger.txt") << "UTF-8 bytes stay as they are";
    EXPECT_EQ(AsciiLowerCase(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(Texts, ReplaceAllDoesNotSearchWhatItInserted)
{
    std::string text = "a%x%b%x%";
    // The replacement contains the pattern, so a search that started again inside the inserted
    // text would never finish.
    ReplaceAll(text, "%x%", "%x%%x%");
    EXPECT_EQ(text, "a%x%%x%b%x%%x%");
    text = "aaa";
    // Matches are taken from the left and do not overlap: the first two letters go and the third
    // stays.
    ReplaceAll(text, "aa", "");
    EXPECT_EQ(text, "a");
    ReplaceAll(text, "", "z");
    EXPECT_EQ(text, "a") << "an empty pattern changes nothing";
}

TEST(UTF16, ConvertsWithSwapLimitsAndDamagedSurrogates)
{
    const std::vector<uint16_t> bigEndianAB = Units({0x00, 0x41, 0x00, 0x42});
    EXPECT_EQ(UTF16BufferToText(bigEndianAB.data(), 2, 4, true), "AB");
    EXPECT_EQ(UTF16BufferToText(bigEndianAB.data(), 2, 4, false), "\xE4\x84\x80\xE4\x88\x80");  // U+4100 U+4200

    const struct {
        std::vector<uint16_t> units;
        size_t charCount;
        // Works together with charCount, and the smaller limit wins. A limit of 3 bytes holds one
        // whole two-byte unit, so "abc" gives "a".
        size_t byteLimit;
        std::string text;
    } cases[] = {
        {{'a', 0xE9, 0x20AC}, 3, 6, "a\xC3\xA9\xE2\x82\xAC"},
        {{0xD83D, 0xDE00, 'x'}, 3, 6, "\xF0\x9F\x98\x80x"},          // a pair is one character
        {{'a', 0xD83D}, 2, 4, "a\xEF\xBF\xBD"},                      // high surrogate at the end
        {{0xD83D, 'b'}, 2, 4, "\xEF\xBF\xBD" "b"},                   // high surrogate before a non-surrogate
        {{0xDE00, 'c'}, 2, 4, "\xEF\xBF\xBD" "c"},                   // low surrogate alone
        {{0xD83D, 0xDE00}, 1, 4, "\xEF\xBF\xBD"},                    // the pair is cut by the count
        {{'a', 'b', 0, 'c'}, 4, 8, "ab"},                            // 0 ends the text
        {{'a', 'b', 'c'}, 3, 3, "a"},                                // only whole units within the byte limit
        {{'a', 'b', 'c'}, 2, 100, "ab"},
        {{'a'}, 0, 2, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UTF16BufferToText(c.units.data(), c.charCount, c.byteLimit, false), c.text)
            << c.units.size() << " units, count " << c.charCount << ", limit " << c.byteLimit;

    EXPECT_EQ(WideStringToText(u"caf\u00E9", false), "caf\xC3\xA9");
    EXPECT_EQ(WideStringToText(std::u16string(1, char16_t(0x4100)), true), "A");
}

}  // namespace
}  // namespace vestrel
