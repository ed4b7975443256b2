// SPDX-License-Identifier: GPL-3.0-or-later
// The item search over items the test builds: plain and approximate matching,
// the results folder that only refers to items, and what the walk frees.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/texts.h"
#include "engine/itemsearch.h"
#include "engine/recovery.h"
#include "enginetest.h"
#include "recoverytestsupport.h"

namespace vestrel {
namespace {

using test::TFakeItem;

TEST(SearchMatch, PlainAndApproximateCases)
{
    struct Case {
        const char* name;
        const char* search;
        bool fuzzy;
        bool match;
    };
    // Approximate matching compares the text with any stretch of the name: "ab" (distance 1
    // allowed) is found in "xaz" through the lone "a". "rprt" lacks two letters of "report", which
    // its six bytes allow, while "rpt" lacks three.
    const Case cases[] = {
        {"Letter.doc", "doc", false, true},   {"mydocs", "doc", false, true},
        {"MYDOCS", "doc", false, true},       {"Ärger.txt", "ärger", false, false},
        {"Ärger.txt", "Ärger", false, true},  {"report", "rep0rt", false, false},
        {"rapport.doc", "report", true, true}, {"rprt", "report", true, true},
        {"rpt", "report", true, false},       {"xaz", "ab", true, true},
        {"xyz", "ab", true, false},           {"cat", "a", true, true},
        {"dog", "a", true, false},            {"100%.txt", "%", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.search);
        // The search text has to be lowered before the call. Only ASCII letters change, so "Ä" and
        // "ä" stay different bytes and do not match each other.
        const std::string lowered = AsciiLowerCase(c.search);
        EXPECT_EQ(SearchTextMatches(c.name, lowered, c.fuzzy), c.match);
    }
    // Allowed distance by length of the search text: 0.3 per byte, half to even, at most 2.
    const int32_t allowed[] = {0, 0, 1, 1, 1, 2, 2, 2, 2};
    for (size_t length = 0; length < std::size(allowed); ++length)
        EXPECT_EQ(AllowedSearchDistance(length), allowed[length]) << length;
    // Uncapped, this length would allow a distance of 300000.
    EXPECT_EQ(AllowedSearchDistance(1000000), 2);
}

TEST(SearchMatch, TheApproximateMatchLooksAtTheFirst255BytesOnly)
{
    const std::string name = std::string(255, 'x') + "needle";
    EXPECT_FALSE(SearchTextMatches(name, "needle", true));
    EXPECT_TRUE(SearchTextMatches(name, "needle", false));
    // 249 + 6 = 255, so the needle ends exactly on the last byte looked at.
    EXPECT_TRUE(SearchTextMatches(std::string(249, 'x') + "needle", "needle", true));
}

class SearchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine_.setListener(&listener_);
        root_ = new TFakeItem("Deleted", nullptr, true);
        docs_ = root_->add("docs", true);
        letter_ = docs_->add("Letter.doc", false, 10);
        docs_->add("notes.txt", false, 20);
        engine_.setRootItem(root_);
    }
    // The tree is freed through the engine, so a test that deletes the root itself must set a new
    // one first or leave none.
    void TearDown() override { engine_.deleteRootItem(); }

    // Paths come from where each item stands in the tree, not from the results folder. Before the
    // first search there is no folder and the list is empty.
    std::vector<std::string> results()
    {
        std::vector<std::string> names;
        TVolumeItem* folder = engine_.FSearchResultsFolder;
        for (uint32_t i = 0; folder && i < folder->getChildCount(true); ++i)
            names.push_back(folder->getChild(i, true)->getFullPath());
        return names;
    }

    // Declared before the engine, which keeps a pointer to it, so that it is destroyed after the
    // engine.
    test::TRecordingListener listener_;
    TRecovery engine_;
    TFakeItem* root_ = nullptr;
    TFakeItem* docs_ = nullptr;
    TFakeItem* letter_ = nullptr;
};

TEST_F(SearchTest, ResultsAreLinkedWhereTheyStand)
{
    const int32_t index = letter_->indexInParent;
    engine_.doSearchItems("DOC");
    // Folders match by their own name too, but a match does not extend to their children:
    // notes.txt is not listed.
    EXPECT_EQ(results(), (std::vector<std::string>{"Deleted/docs", "Deleted/docs/Letter.doc"}));
    EXPECT_EQ(letter_->parent, docs_);
    EXPECT_EQ(letter_->indexInParent, index);
    EXPECT_EQ(engine_.FSearchResultsFolder->name, "core_SearchResults");
    EXPECT_EQ(engine_.FSearchResultsFolder->parent, root_);

    // A second search empties the folder first and reuses it.
    TVolumeItem* folder = engine_.FSearchResultsFolder;
    engine_.doSearchItems("notes");
    EXPECT_EQ(results(), (std::vector<std::string>{"Deleted/docs/notes.txt"}));
    EXPECT_EQ(engine_.FSearchResultsFolder, folder);
    // The two children are docs and the one results folder; a second folder would make three.
    EXPECT_EQ(root_->getChildCount(true), 2u);
    // An empty text matches nothing, so this search only empties the results.
    engine_.doSearchItems("");
    EXPECT_TRUE(results().empty());
    EXPECT_EQ(docs_->getChildCount(true), 2u) << "emptying the results frees nothing";
}

TEST_F(SearchTest, EntriesAfterTheResultsFolderAreSearchedToo)
{
    engine_.doSearchItems("doc");
    // The first search has already put the results folder into the root, so this folder comes
    // behind it and is reached only if the walk goes on past the results.
    root_->add("later", true)->add("late.doc", false);
    engine_.doSearchItems("doc");
    EXPECT_EQ(results(),
              (std::vector<std::string>{"Deleted/docs", "Deleted/docs/Letter.doc", "Deleted/later/late.doc"}));
}

TEST_F(SearchTest, TheSearchTextIsNeverAFormat)
{
    test::TLogCapture log(TLogLevel::Info);
    engine_.doSearchItems("%s%n%d");
    // Taken as a format, these conversions would read arguments that were never passed, and %n
    // would write through one.
    EXPECT_TRUE(log.contains("doSearchItems - searchItems name: %s%n%d"));
    EXPECT_TRUE(results().empty());
}

TEST_F(SearchTest, TheWalkKeepsWholeListingsWithMatchesAndFreesTheOthers)
{
    // Folders whose children appear only when the walk asks for them.
    auto* lazy = root_->add("lazy", true);
    auto* plain = root_->add("plain", true);
    // Only the folder named lazy adds a sub, so the nesting ends there; sub is filled by the same
    // rule and has a match of its own.
    const TFakeItem::Generator generator = [](TFakeItem& folder) {
        const bool matches = folder.name != "plain";
        for (int i = 0; i < 10; ++i)
            folder.add("item" + std::to_string(i) + (matches && i == 4 ? ".match" : ""), false);
        if (folder.name == "lazy") folder.add("sub", true);
    };
    lazy->generator = plain->generator = generator;
    // Counted before any listing is loaded, so the difference later is just what the walk kept.
    const int liveBefore = TFakeItem::live;
    engine_.doSearchItems(".match");
    EXPECT_EQ(results(), (std::vector<std::string>{"Deleted/lazy/item4.match", "Deleted/lazy/sub/item4.match"}));
    // A folder with a match keeps all it has, so a later look at it and the
    // next search see every entry; a folder without one is loaded again when needed.
    EXPECT_EQ(lazy->getChildCount(true), 11u);
    EXPECT_EQ(lazy->getChild(10, true)->getChildCount(true), 10u);
    EXPECT_EQ(plain->getChildCount(true), 0u);
    // 21 is lazy's ten files and sub, plus sub's ten files; plain's ten are gone again.
    EXPECT_EQ(TFakeItem::live, liveBefore + 21);
    engine_.doSearchItems("item1");
    EXPECT_EQ(results().size(), 3u) << "lazy/item1, lazy/sub/item1 and plain/item1";

    // A new scan's clean-up frees the tree; no link outlives it.
    engine_.deleteRootItem();
    EXPECT_EQ(engine_.FSearchResultsFolder, nullptr);
    // The old tree is freed, so docs_ and letter_ dangle from here on; root_ must point to the new
    // tree.
    root_ = new TFakeItem("Lost", nullptr, true);
    root_->add("x.match", false);
    engine_.setRootItem(root_);
    engine_.doSearchItems("match");
    EXPECT_EQ(results(), (std::vector<std::string>{"Lost/x.match"}));
}

TEST_F(SearchTest, AFolderThatContainsItselfEndsTheSearchAtTheDepthLimit)
{
    test::TLogCapture log(TLogLevel::Warning);
    auto* loop = root_->add("loop", true);
    // Each folder produces another of the same name when asked for its children, so only the depth
    // limit ends the walk. Each level adds one match, hence 33 results.
    loop->generator = [](TFakeItem& folder) { folder.add("loop", true); };
    engine_.doSearchItems("loop");
    EXPECT_TRUE(log.contains("depth limit 33 reached"));
    EXPECT_EQ(results().size(), 33u);
}

TEST_F(SearchTest, RunsOnItsWorker)
{
    TQueuedDispatcher dispatcher;
    engine_.setDispatcher(&dispatcher);
    engine_.startSearchItems("letter");
    ASSERT_TRUE(test::PumpUntil(dispatcher, [&] { return listener_.finishedCount > 0; }));
    // The worker must have ended before the dispatcher is detached, and the dispatcher must be
    // detached before it goes out of scope, since the engine outlives it.
    engine_.waitForActiveRecoveryThread();
    engine_.setDispatcher(nullptr);
    EXPECT_EQ(results(), (std::vector<std::string>{"Deleted/docs/Letter.doc"}));
}

}  // namespace
}  // namespace vestrel
