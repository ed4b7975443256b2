// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/hexview.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/bufstream.h"
#include "core/files.h"
#include "core/streams.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using test::FixturePath;
using test::RunTool;

// The hits python's re found in the random image, by case name.
std::map<std::string, std::vector<int64_t>> ExpectedHits()
{
    // A name enters the map with its first offset. A line of hits.txt that holds a name and no
    // offsets leaves no entry, so the count check in the planted-data test fails for it instead of
    // comparing with an empty list.
    std::map<std::string, std::vector<int64_t>> cases;
    std::ifstream file(FixturePath("hexview_images", "hits.txt"));
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        int64_t offset = 0;
        while (words >> offset) cases[name].push_back(offset);
    }
    return cases;
}

struct TSearchCase {
    // Serves twice, as the key into hits.txt and as the suffix of the test's name. It therefore
    // has to be unique, free of blanks, and made of the letters, digits and underscores that
    // GoogleTest accepts.
    const char* name;
    // Built from a literal in the table below, which ends at the first zero byte, so a pattern
    // containing one needs an explicit length.
    std::string pattern;
    bool caseSensitive;
    int32_t blockSize;
    // The two BLKOFS!! cases share pattern and block size and differ only here, -1 against 1000,
    // so their separate lists in hits.txt show the effect of the offset alone.
    int32_t blockOffset;
};

class HexSearchOnPlantedData : public ::testing::TestWithParam<TSearchCase> {};

TEST_P(HexSearchOnPlantedData, FindsWhatAnIndependentMatcherFinds)
{
    const TSearchCase& c = GetParam();
    const auto expected = ExpectedHits();
    ASSERT_TRUE(expected.count(c.name)) << "the fixture lists the case " << c.name;
    TFileStreamUNC stream(FixturePath("hexview_images", "random.img").string(), fmOpenRead);
    THexSearch search;
    search.CaseSensitive = c.caseSensitive;
    search.BlockSize = c.blockSize;
    search.BlockOffset = c.blockOffset;
    std::vector<int64_t> hits;
    int progressReports = 0;
    search.OnFound = [&](int32_t length, int64_t offset) {
        EXPECT_EQ(length, static_cast<int32_t>(c.pattern.size()));
        hits.push_back(offset);
    };
    search.OnProgress = [&](int32_t percent, int64_t) {
        EXPECT_GE(percent, 0);
        EXPECT_LE(percent, 100);
        ++progressReports;
    };
    search.StopRequested = false;
    search.Search(&stream, c.pattern);
    EXPECT_EQ(hits, expected.at(c.name));
    EXPECT_TRUE(search.SearchDone);
    EXPECT_GE(progressReports, 6) << "one report per 512 KiB chunk of 3 MiB";
    // The run ends on the first position where the pattern no longer fits. In 3 MiB (3145728
    // bytes) the three bytes of "aab" can last start at 3145725, so SearchPos is 3145726.
    EXPECT_EQ(search.SearchPos, stream.GetSize() - static_cast<int64_t>(c.pattern.size()) + 1);

    // The search continues where it ended: nothing more is found.
    hits.clear();
    // SearchPos still lies inside the stream here, so this call doesn't fall under the restart
    // from 0 that a position beyond the end causes. A restart would report the whole list again.
    search.Search(&stream, c.pattern);
    EXPECT_TRUE(hits.empty());
}

// "aab" repeats its own first letter: in "aaab" the hit is at 1, which a matcher that skips too
// far after a partial match misses. The folded case gives the pattern in capitals, the exact one
// in small letters.
INSTANTIATE_TEST_SUITE_P(
    Patterns, HexSearchOnPlantedData,
    ::testing::Values(TSearchCase{"aab", "aab", true, 512, -1},
                      TSearchCase{"boundary", "CHUNK-BOUNDARY-16", true, 512, -1},
                      TSearchCase{"blkofs_any", "BLKOFS!!", true, 1024, -1},
                      TSearchCase{"blkofs_1000_of_1024", "BLKOFS!!", true, 1024, 1000},
                      TSearchCase{"hello_exact", "hello-vestrel", true, 512, -1},
                      TSearchCase{"hello_folded", "HELLO-VESTREL", false, 512, -1},
                      TSearchCase{"q7z", "Q7#z", true, 512, -1},
                      TSearchCase{"55aa", "\x55\xaa", true, 512, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexSearch, StopsAtTheHitLimitAndGoesOnFromThereWithoutLosingOrRepeatingHits)
{
    // A blank disk matches everywhere.
    const std::string zeros(1048576, '\0');
    TBufMemoryStream stream(zeros.data(), static_cast<int64_t>(zeros.size()));
    THexSearch search;
    std::vector<int64_t> hits;
    search.OnFound = [&](int32_t, int64_t offset) { hits.push_back(offset); };
    search.StopRequested = false;
    // The count constructor is needed because a literal of zero bytes would convert to an empty
    // string.
    search.Search(&stream, std::string(2, '\0'));
    ASSERT_EQ(hits.size(), static_cast<size_t>(THexSearch::MaxHitsPerRun));
    EXPECT_TRUE(search.HitLimitReached);
    EXPECT_FALSE(search.SearchDone);
    // Hit n, counted from 0, lies at 2 * n, so the last one of the run has n = MaxHitsPerRun - 1.
    EXPECT_EQ(hits.back(), 2 * (THexSearch::MaxHitsPerRun - 1)) << "hits do not overlap";

    search.Search(&stream, std::string(2, '\0'));
    ASSERT_EQ(hits.size(), static_cast<size_t>(2 * THexSearch::MaxHitsPerRun));
    // The first hit of the second run directly follows the last pair of the first. A smaller
    // offset would mean a repeated hit, a larger one a lost hit.
    EXPECT_EQ(hits[THexSearch::MaxHitsPerRun], 2 * THexSearch::MaxHitsPerRun);
}

TEST(HexSearch, AStopFromAHitEndsTheRunAndTheNextRunFindsTheRest)
{
    TFileStreamUNC stream(FixturePath("hexview_images", "random.img").string(), fmOpenRead);
    const std::vector<int64_t> all = ExpectedHits().at("55aa");
    // Two hits go to the first run, so at least two more remain for the second.
    ASSERT_GT(all.size(), 3u);
    THexSearch search;
    std::vector<int64_t> hits;
    search.OnFound = [&](int32_t, int64_t offset) {
        hits.push_back(offset);
        // The flag is raised while Search is still inside the callback. The run has to look at it
        // before it reports another hit, or the count of 2 below would be exceeded.
        if (hits.size() == 2) search.StopRequested = true;
    };
    search.StopRequested = false;
    search.Search(&stream, "\x55\xaa");
    EXPECT_EQ(hits.size(), 2u);
    EXPECT_FALSE(search.SearchDone);
    search.StopRequested = false;
    search.Search(&stream, "\x55\xaa");
    // The list isn't cleared between the runs, so equality shows that both together deliver each
    // hit once and in order.
    EXPECT_EQ(hits, all);
    EXPECT_TRUE(search.SearchDone);
}

TEST(HexSearch, RefusesAnEmptyPatternAndRestartsFromAPositionOutsideTheStream)
{
    const std::string data = "xxABxxAB";
    TBufMemoryStream stream(data.data(), static_cast<int64_t>(data.size()));
    THexSearch search;
    std::vector<int64_t> hits;
    search.OnFound = [&](int32_t, int64_t offset) { hits.push_back(offset); };
    search.StopRequested = false;
    search.Search(&stream, "");
    EXPECT_TRUE(search.SearchDone);
    EXPECT_TRUE(hits.empty());

    search.SetSearchPos(100, stream.GetSize());
    EXPECT_EQ(search.SearchPos, 0) << "a position outside the stream is ignored";
    // Writing the field directly goes around the range check in SetSearchPos, so Search itself has
    // to cope with 100 in a stream of 8 bytes. It starts at 0 and finds both hits.
    search.SearchPos = 100;
    search.Search(&stream, "AB");
    EXPECT_EQ(hits, (std::vector<int64_t>{2, 6}));

    hits.clear();
    search.Search(nullptr, "AB");
    EXPECT_TRUE(hits.empty());
    EXPECT_TRUE(search.SearchDone);
}

TEST(HexRowTexts, OffsetsArePaddedAndNeverCut)
{
    EXPECT_EQ(HexOffsetText(5000), "        1388h");
    EXPECT_EQ(DecOffsetText(5000), "           5000d");
    // 1 << 60 takes sixteen hexadecimal or nineteen decimal digits, more than the padded width, so
    // the text grows rather than losing leading digits.
    EXPECT_EQ(HexOffsetText(int64_t{1} << 60), "1000000000000000h");
    EXPECT_EQ(DecOffsetText(int64_t{1} << 60), "1152921504606846976d");
    EXPECT_EQ(HexPairText(0x0A), "0A");
    // The two markers stand in for a byte value and give texts that cannot be mistaken for a
    // hexadecimal pair.
    EXPECT_EQ(HexPairText(HexPastEnd), "##");
    EXPECT_EQ(HexPairText(HexUnread), "??");
    EXPECT_EQ(HexCharText('A', true), "A");
    EXPECT_EQ(HexCharText(9, true), " ");
    EXPECT_EQ(HexCharText(0xE9, false), "\xC3\xA9") << "Latin-1 in UTF-8";
    EXPECT_EQ(HexCharText(HexPastEnd, false), "#");
}

// xxd's rows of count bytes from offset: the offset and 16 upper-case pairs
// as one text, and the characters it prints.
struct TXxdRow {
    int64_t offset;
    // Two digits a byte without blanks between them, so byte i of a row is substr(2 * i, 2).
    std::string pairs;
    std::string characters;
};

std::vector<TXxdRow> XxdRows(const std::string& file, int64_t offset, int64_t count)
{
    // "-g 0" joins the pairs into one run of digits and "-u" gives the capitals the dump uses, so
    // the two texts compare directly.
    const auto result = RunTool({"xxd", "-u", "-g", "0", "-c", "16", "-s", std::to_string(offset), "-l",
                                 std::to_string(count), file});
    // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
    // here and the rows are still parsed.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<TXxdRow> rows;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        // "000003e8: 00112233...  ................"
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        TXxdRow row;
        row.offset = std::stoll(line.substr(0, colon), nullptr, 16);
        // The row is cut by position because its character column may itself hold blanks or
        // colons. With the colon at 8, the 32 digits start at 10 and the characters at 44.
        row.pairs = line.substr(colon + 2, 32);
        row.characters = line.substr(colon + 2 + 32 + 2);
        rows.push_back(row);
    }
    return rows;
}

// The data rows of a dump, each split at the column widths.
std::vector<std::vector<std::string>> DumpRows(const std::string& dump, const THexColumnChars& widths,
                                               int& pages)
{
    std::vector<std::vector<std::string>> rows;
    pages = 0;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        // getline removes the LF, so a page's opening CR LF arrives as a lone CR. An empty line
        // would mean a bare LF, and it is skipped because back() needs at least one character.
        EXPECT_FALSE(line.empty()) << "every line ends in CR LF";
        if (line.empty()) continue;
        EXPECT_EQ(line.back(), '\r');
        line.pop_back();
        if (line.empty()) {
            ++pages;
            continue;
        }
        if (line.find_first_not_of('=') == std::string::npos) continue;
        // Data rows are recognised by the h that ends their hexadecimal offset, so a header text
        // that gained a small h would be counted as a row.
        if (line.find('h') == std::string::npos) continue;  // the header line
        // Widths count characters; a Latin-1 character takes two bytes of UTF-8.
        std::vector<std::string> cells;
        size_t at = 0;
        for (int32_t width : widths) {
            std::string cell;
            for (int32_t n = 0; n < width && at < line.size(); ++n) {
                // Copies one whole character: the lead byte, then the bytes of the form 10xxxxxx
                // that follow. C3 A9 thus uses up one place of the width, not two.
                do cell += line[at++];
                while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80);
            }
            cells.push_back(cell);
        }
        rows.push_back(cells);
    }
    return rows;
}

std::string Trimmed(const std::string& text)
{
    // Text of blanks alone has no first character and gives an empty string. Otherwise a last one
    // exists too, so the length cannot underflow.
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

TEST(HexRangeDump, RowsMatchWhatXxdReadsAtTheSameOffsets)
{
    const std::string file = FixturePath("hexview_images", "random.img").string();
    TFileStreamUNC stream(file, fmOpenRead);
    const THexColumnChars widths = DefaultHexColumnChars();
    // The selection 1999..1000, given in either order.
    const std::string dump = HexDumpRange(stream, 1999, 1000, widths, 20);
    int pages = 0;
    const auto rows = DumpRows(dump, widths, pages);
    // 1000 bytes are 63 rows from 1000 on, the last one beyond the selection.
    const auto expected = XxdRows(file, 1000, 63 * 16);
    ASSERT_EQ(rows.size(), 63u);
    ASSERT_EQ(expected.size(), 63u);
    // 63 rows fill three pages of 20 and leave 3 rows for a fourth.
    EXPECT_EQ(pages, 4) << "20 rows a page, each opened by CR LF";
    for (size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        // stoll stops at the h, so the suffix need not be cut off.
        EXPECT_EQ(std::stoll(Trimmed(rows[r][0]), nullptr, 16), expected[r].offset);
        EXPECT_EQ(Trimmed(rows[r][1]), std::to_string(expected[r].offset) + "d");
        std::string pairs;
        for (int i = 0; i < 16; ++i) pairs += Trimmed(rows[r][static_cast<size_t>(HexFirstPairColumn + i)]);
        EXPECT_EQ(pairs, expected[r].pairs);
        for (int i = 0; i < 16; ++i) {
            const char shown = expected[r].characters[static_cast<size_t>(i)];
            // The byte is taken from the digits, since a dot in xxd's characters may be a real 2E
            // or the replacement for something unprintable.
            const unsigned byte = std::stoul(expected[r].pairs.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16);
            // xxd prints a dot for every byte outside 32..126.
            if (byte >= 32 && byte < 127) {
                // The cell is read untrimmed because byte 32 shows as a blank, which Trimmed would
                // reduce to nothing.
                EXPECT_EQ(rows[r][static_cast<size_t>(HexFirstCharColumn + i)][0], shown);
            }
        }
    }
}

TEST(HexRangeDump, ShowsTheEndOfTheStreamAndRefusesWhatItCannotDump)
{
    const std::string file = FixturePath("hexview_images", "small.bin").string();
    TFileStreamUNC stream(file, fmOpenRead);
    const THexColumnChars widths = DefaultHexColumnChars();
    const std::string dump = HexDumpRange(stream, 99, 99, widths, 20);
    int pages = 0;
    const auto rows = DumpRows(dump, widths, pages);
    ASSERT_EQ(rows.size(), 1u) << "one byte is one row";
    EXPECT_EQ(Trimmed(rows[0][0]), "63h");
    EXPECT_EQ(Trimmed(rows[0][HexFirstPairColumn]), "7A") << "byte 99 is a 'z'";
    // Byte 99 is the last of the stream, so the rest of its row is filled with the past-the-end
    // marker.
    EXPECT_EQ(Trimmed(rows[0][HexFirstPairColumn + 1]), "##");
    EXPECT_EQ(Trimmed(rows[0][HexFirstCharColumn + 1]), "#");

    // 16..31: CR LF, the header, the line of "=", one data row.
    const std::string two = HexDumpRange(stream, 16, 31, widths, 20);
    int lineWidth = 0;
    for (int32_t width : widths) lineWidth += width;
    const std::string header = FormatHexLine(HexHeaderCells(), widths);
    EXPECT_EQ(two.substr(0, 2 + header.size() + 2), "\r\n" + header + "\r\n");
    EXPECT_EQ(two.substr(2 + header.size() + 2, static_cast<size_t>(lineWidth)), std::string(static_cast<size_t>(lineWidth), '='));
    EXPECT_EQ(DumpRows(two, widths, pages).size(), 1u);

    EXPECT_EQ(HexDumpRange(stream, -1, 5, widths, 20), "");
    // Both ends are inclusive, so 100 is already one beyond the last valid offset.
    EXPECT_EQ(HexDumpRange(stream, 5, 100, widths, 20), "") << "an end past the stream";
    // One byte more than the limit keeps the end offset HexDumpLimit inside the stream, so the
    // refusal comes from the limit alone. 0..HexDumpLimit covers HexDumpLimit + 1 bytes, and
    // 0..HexDumpLimit - 1 exactly the limit.
    const std::string big(HexDumpLimit + 1, 'x');
    TBufMemoryStream large(big.data(), static_cast<int64_t>(big.size()));
    EXPECT_EQ(HexDumpRange(large, 0, HexDumpLimit, widths, 20), "") << "above the limit";
    EXPECT_FALSE(HexDumpRange(large, 0, HexDumpLimit - 1, widths, 20).empty()) << "at the limit";
}

}  // namespace
}  // namespace vestrel
