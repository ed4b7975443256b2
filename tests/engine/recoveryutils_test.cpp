// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/recoveryutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace vestrel {
namespace {

// Edit distance of pattern to every substring of text, the slow way.
int32_t BruteForceDistance(const std::string& pattern, const std::string& text)
{
    // Fills the classic edit distance table: d[i][j] is the cost of turning the first i bytes of a
    // into the first j bytes of b. Row and column 0 are the costs against an empty string.
    auto distance = [](const std::string& a, const std::string& b) {
        std::vector<std::vector<int32_t>> d(a.size() + 1, std::vector<int32_t>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int32_t>(i);
        for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int32_t>(j);
        for (size_t i = 1; i <= a.size(); ++i)
            for (size_t j = 1; j <= b.size(); ++j)
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
        return d[a.size()][b.size()];
    };
    // Matching the empty substring deletes the whole pattern, so its length is an upper bound for
    // the result.
    int32_t best = static_cast<int32_t>(pattern.size());
    for (size_t start = 0; start <= text.size(); ++start)
        for (size_t length = 0; start + length <= text.size(); ++length)
            best = std::min(best, distance(pattern, text.substr(start, length)));
    return best;
}

TEST(ApproxSubstringDistance, SpecialCases)
{
    struct Case {
        std::string pattern, text;
        int32_t expected;
    };
    // "holiday" becomes "hollyday" by turning i into l and inserting y, which costs 2. The
    // comparison is case-sensitive. A longer pattern with nothing in common scores its full
    // length, as "needle" does with 6, while a single byte that is not found gives NoApproxMatch.
    const Case cases[] = {
        {"report", "my report 2021.doc", 0},
        {"reprot", "my report.doc", 2},
        {"holiday", "hollyday.jpg", 2},
        {"abc", "", NoApproxMatch},
        {"", "", NoApproxMatch},
        {"", "anything", 0},
        {"x", "abxcd", 0},
        {"x", "abcd", NoApproxMatch},
        {"A", "a", NoApproxMatch},
        // Only the first 255 bytes of the text are looked at.
        {"needle", std::string(255, 'z') + "needle", 6},
        {std::string(255, 'q') + "tail", std::string(255, 'q'), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ApproxSubstringDistance(c.pattern, c.text), c.expected) << c.pattern;
}

TEST(ApproxSubstringDistance, AgreesWithTheBruteForceDistance)
{
    // The constant seed makes a failing pair come back on the next run.
    std::mt19937 random(4711);
    auto word = [&](size_t maxLength) {
        std::string text(1 + random() % maxLength, ' ');
        for (char& c : text) c = static_cast<char>('a' + random() % 3);
        return text;
    };
    for (int i = 0; i < 300; ++i) {
        // The appended letter keeps the pattern at two bytes or more, because one-byte patterns
        // can give NoApproxMatch, which the brute force does not know. Three letters make partial
        // matches frequent.
        const std::string pattern = word(6) + "b";
        const std::string text = word(12);
        ASSERT_EQ(ApproxSubstringDistance(pattern, text), BruteForceDistance(pattern, text)) << pattern << " " << text;
    }
}

TEST(NameTables, TextsByNumberAndNothingOutside)
{
    EXPECT_STREQ(FileSystemTypeName(TFileSystemType::EXT2), "EXT2/3");
    EXPECT_STREQ(FileSystemTypeName(TFileSystemType::None), "None");
    // A number outside a table must give an empty text and not a null pointer, which EXPECT_STREQ
    // tells apart.
    EXPECT_STREQ(FileSystemTypeName(static_cast<TFileSystemType>(13)), "");
    EXPECT_EQ(FileSystemBit(TFileSystemType::ExFAT), 0x800u);
    EXPECT_STREQ(ScanTypeName(TScanType::scanLostVolumes), "scanLostVolumes");
    EXPECT_STREQ(ScanTypeName(static_cast<TScanType>(7)), "");
    EXPECT_STREQ(SkipModeName(2), "auto");
    EXPECT_STREQ(SkipModeName(-1), "");
    EXPECT_STREQ(DiskToolName(6), "diskTools_RefreshDisk");
    EXPECT_STREQ(DiskToolName(7), "");
}

}  // namespace
}  // namespace vestrel
