// SPDX-License-Identifier: GPL-3.0-or-later
#include <random>

#include "disks/badblocks.h"
#include "disktestsupport.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

using Entries = std::vector<std::pair<int64_t, int64_t>>;

// Copies the entries in the list's own order, so comparing the result also checks that order.
Entries EntriesOf(const TBadBlockMan& list)
{
    Entries e;
    for (int32_t i = 0; i < list.getCount(); ++i) e.emplace_back(list.getEntry(i)->fromBlock, list.getEntry(i)->toBlock);
    return e;
}

TEST(BadBlockList, AddWidensOneEntryOrAppends)
{
    struct Case {
        const char* name;
        Entries adds;
        Entries expect;
        // The flag after the last add. An add that is already covered sets it back to false,
        // although the add before it had changed the list, while an inverted range is ignored
        // before it touches the flag, which stays true.
        bool modifiedAfterLast;
    };
    // Ranges join when they overlap or merely touch: 21-29 touches both 10-20 and 30-40, and only
    // the later one widens, to 21-40. With the ends of int64, a neighbour test that overflowed
    // would take INT64_MAX and INT64_MIN for adjacent blocks.
    const std::vector<Case> cases = {
        {"adjacent ranges join", {{100, 199}, {200, 299}}, {{100, 299}}, true},
        {"touching the start", {{100, 199}, {200, 299}, {50, 99}}, {{50, 299}}, true},
        {"already covered", {{100, 299}, {150, 160}}, {{100, 299}}, false},
        {"covering", {{100, 299}, {90, 400}}, {{90, 400}}, true},
        {"apart", {{10, 20}, {30, 40}}, {{10, 20}, {30, 40}}, true},
        // The latest entry that takes the range widens; entries stay two.
        {"between two", {{10, 20}, {30, 40}, {21, 29}}, {{10, 20}, {21, 40}}, true},
        {"inverted is ignored", {{10, 20}, {30, 25}}, {{10, 20}}, true},
        {"ends of int64", {{INT64_MAX - 1, INT64_MAX}, {INT64_MIN, INT64_MIN + 1}}, {{INT64_MAX - 1, INT64_MAX}, {INT64_MIN, INT64_MIN + 1}}, true},
    };
    for (const Case& c : cases) {
        TBadBlockMan list(nullptr);
        for (auto [from, to] : c.adds) list.add(from, to);
        EXPECT_EQ(EntriesOf(list), c.expect) << c.name;
        EXPECT_EQ(list.isModified(), c.modifiedAfterLast) << c.name;
        // Adding never marks the list as sorted, even when the entries happen to lie in order.
        EXPECT_FALSE(list.isSorted()) << c.name;
    }
}

// The return value says whether the block at cur is readable, and curEnd is pulled back to the
// last block of the same kind. With 10-12 and 20-25 bad, a chunk from 5 ends at 9 and one from 11
// ends at 12.
TEST(BadBlockList, ClipRangeCutsChunksAtBadBlocks)
{
    TBadBlockMan list(nullptr);
    list.add(10, 12);
    list.add(20, 25);
    struct Case {
        // The last parameter caps the end of a bad stretch as well: from block 21 the entry runs
        // to 25, but last = 22 gives 22.
        int64_t cur, curEnd, last;
        bool readable;
        int64_t expectEnd;
    };
    for (const Case& c : std::vector<Case>{{5, 30, 30, true, 9},
                                            {11, 30, 30, false, 12},
                                            {13, 30, 30, true, 19},
                                            {21, 30, 22, false, 22},
                                            {26, 30, 30, true, 30},
                                            {0, 5, 30, true, 5}}) {
        int64_t cur = c.cur, curEnd = c.curEnd;
        EXPECT_EQ(list.clipRange(cur, curEnd, c.last), c.readable) << c.cur;
        EXPECT_EQ(curEnd, c.expectEnd) << c.cur;
        EXPECT_EQ(cur, c.cur);
    }
}

// The list's answers against the plain walk over every entry.
bool ScanIsBad(const Entries& entries, int64_t block)
{
    for (auto [from, to] : entries)
        if (from <= block && block <= to) return true;
    return false;
}

TEST(BadBlockList, IndexAnswersLikeAFullScan)
{
    // A fixed seed gives the same lists on every run, so a failing block can be looked at again.
    std::mt19937_64 random(12345);
    for (int round = 0; round < 8; ++round) {
        TBadBlockMan list(nullptr);
        for (int i = 0; i < 200; ++i) {
            // Starts below 5000 with up to 40 blocks apiece make many ranges overlap or touch. The
            // highest possible block is 5038, so the scan from -2 to 5099 also covers blocks
            // outside the ranges on both sides.
            const int64_t from = static_cast<int64_t>(random() % 5000);
            list.add(from, from + static_cast<int64_t>(random() % 40));
        }
        // Odd rounds remove an entry before the first query, so the answers must come from the
        // entries that are left.
        if (round % 2) list.remove(list.getEntry(3)->fromBlock, list.getEntry(3)->toBlock);
        const Entries entries = EntriesOf(list);
        for (int64_t block = -2; block < 5100; ++block) {
            ASSERT_EQ(list.isBadBlock(block), ScanIsBad(entries, block)) << block;
            int64_t cur = block, curEnd = block + 64;
            const bool readable = list.clipRange(cur, curEnd, block + 64);
            ASSERT_EQ(readable, !ScanIsBad(entries, block)) << block;
            if (readable) {
                // Up to curEnd all readable, and the block after it bad or the end.
                for (int64_t b = block; b <= curEnd; ++b) ASSERT_FALSE(ScanIsBad(entries, b)) << block << " " << b;
                // Rules out a range that is correct but cut too early, which would only cost extra
                // reads and otherwise go unnoticed.
                ASSERT_TRUE(curEnd == block + 64 || ScanIsBad(entries, curEnd + 1)) << block;
            } else {
                for (int64_t b = block; b <= curEnd; ++b) ASSERT_TRUE(ScanIsBad(entries, b)) << block << " " << b;
                // A bad stretch must run on through overlapping and touching entries, not stop at
                // the end of the first one that holds the block.
                ASSERT_TRUE(curEnd == block + 64 || !ScanIsBad(entries, curEnd + 1)) << block;
            }
        }
    }
}

TEST(BadBlockList, FileRoundTrip)
{
    TempDir dir;
    const std::string path = (dir / "bad.txt").string();
    TBadBlockMan list(nullptr);
    // An empty list has empty text, yet saving it still writes the two header lines.
    EXPECT_EQ(list.getAsText(), "");
    ASSERT_TRUE(list.saveToFile(path));
    EXPECT_EQ(ReadWholeFile(path), "Tavrel - DORVANTIS v5.0 - bad block list\r\nfromBlock;toBlock;\r\n");

    list.add(1000, 1015);
    list.add(0, 0);
    ASSERT_TRUE(list.saveToFile(path));
    const std::string expected =
        "Tavrel - DORVANTIS v5.0 - bad block list\r\nfromBlock;toBlock;\r\n1000;1015;\r\n0;0;\r\n";
    EXPECT_EQ(ReadWholeFile(path), expected);
    EXPECT_EQ(list.getAsText(), expected);
    // No temporary file may be left beside the saved one.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    TBadBlockMan loaded(nullptr);
    // This entry must be gone after loading, because a load replaces the list and does not add to
    // it.
    loaded.add(5, 6);
    ASSERT_TRUE(loaded.loadFromFile(path));
    EXPECT_EQ(EntriesOf(loaded), (Entries{{1000, 1015}, {0, 0}}));
    EXPECT_TRUE(loaded.isBadBlock(1007));
    EXPECT_FALSE(loaded.isBadBlock(5));

    // Removing needs the exact bounds of an entry: 1000-1014 lies within 1000-1015 but neither
    // deletes nor shortens it.
    loaded.remove(1000, 1014);
    EXPECT_EQ(loaded.getCount(), 2);
    loaded.remove(1000, 1015);
    EXPECT_EQ(EntriesOf(loaded), (Entries{{0, 0}}));
    EXPECT_FALSE(loaded.isBadBlock(1007));
    EXPECT_TRUE(loaded.isModified());
}

TEST(BadBlockList, LoadKeepsWhatTheFileSays)
{
    TempDir dir;
    const std::string path = (dir / "edited.txt").string();
    // Entries are neither merged nor validated; blank and broken lines are
    // not taken for block 0.
    WriteWholeFile(path, "header\nfromBlock;toBlock;\n30;40;\n35;50;\n\n  \nnot a range\n90;80;\n7;9\n");
    TLogCapture log;
    TBadBlockMan list(nullptr);
    ASSERT_TRUE(list.loadFromFile(path));
    // "7;9" counts without its closing semicolon. The inverted 90;80 is kept as an entry but holds
    // no block, which is why 85 is not bad below.
    EXPECT_EQ(EntriesOf(list), (Entries{{30, 40}, {35, 50}, {90, 80}, {7, 9}}));
    EXPECT_TRUE(list.isBadBlock(45));
    EXPECT_FALSE(list.isBadBlock(0));
    EXPECT_FALSE(list.isBadBlock(85));
    EXPECT_TRUE(log.contains("not a range"));
    // Sorting goes by the first block and merges nothing, so the overlapping 30-40 and 35-50 stay
    // separate.
    list.sort();
    EXPECT_EQ(EntriesOf(list), (Entries{{7, 9}, {30, 40}, {35, 50}, {90, 80}}));
    EXPECT_TRUE(list.isSorted());

    EXPECT_FALSE(list.loadFromFile((dir / "missing.txt").string()));
    EXPECT_TRUE(log.contains("Could not open file"));
    // A load that can't open its file leaves the current entries as they were.
    EXPECT_EQ(list.getCount(), 4);
    EXPECT_FALSE(list.saveToFile((dir / "no-such-folder" / "x.txt").string()));
    EXPECT_TRUE(log.contains("Could not create file"));
}

}  // namespace
}  // namespace vestrel::test
