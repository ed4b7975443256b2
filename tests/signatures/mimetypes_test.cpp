// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signatures/mimematcher.h"
#include "signatures/mimetypes.h"
#include "signatures/streamanalyser.h"

namespace vestrel {
namespace {

// Refuses every stream. The registry tests need an analyser only for its address, to see which one
// an entry points to.
class TQuietAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TQuietAnalyser)
public:
    bool Detect(TComfortDataStream&, TAnalyseResult&) override { return false; }
};

// The order matters: types are registered in it, and selections are expected in it, whatever the
// order of the operands in the filter.
const std::vector<std::string> kTypes = {"image/jpeg", "image/mpo",   "video/mp4",          "application/msword",
                                         "audio/mpeg", "image/x-raw", "application/msexcel"};

// Fills a registry with the types above, all sharing one analyser. The registry gets the address
// of a member, so it must not delete it.
class MimeFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const std::string& type : kTypes) registry.add(type, "x", &jpeg, "ico");
    }
    std::vector<std::string> select(const std::string& filter)
    {
        // The stale 99 must be cleared by the call. If it stayed, getByIndex would return null for
        // it and the loop below would dereference that.
        std::vector<uint16_t> indexes{99};
        registry.getMatchingIndexes(filter, &indexes);
        std::vector<std::string> names;
        for (const uint16_t i : indexes) names.push_back(registry.getByIndex(i)->Mime);
        return names;
    }

    TQuietAnalyser jpeg;
    TMimeTypes registry;
};

TEST_F(MimeFilterTest, Selections)
{
    struct Case {
        std::string filter;
        std::vector<std::string> selected;
    };
    // Operators of one kind may be chained, and mixing & with | takes parentheses. Matching is
    // case-sensitive and literal apart from the wildcards, so a trailing space or a dot in place
    // of the slash selects nothing. A star also runs across the slash, and an empty filter selects
    // everything.
    const Case cases[] = {
        {"image/*", {"image/jpeg", "image/mpo", "image/x-raw"}},
        {"!image/*", {"video/mp4", "application/msword", "audio/mpeg", "application/msexcel"}},
        {"(application/msword)|(application/msexcel)", {"application/msword", "application/msexcel"}},
        {"application/msword|application/msexcel", {"application/msword", "application/msexcel"}},
        {"image/*&!image/mpo", {"image/jpeg", "image/x-raw"}},
        {"(image/*&!image/mpo)|video/*", {"image/jpeg", "video/mp4", "image/x-raw"}},
        {"((audio/*))", {"audio/mpeg"}},
        {"image/?peg", {"image/jpeg"}},
        {"image/**", {"image/jpeg", "image/mpo", "image/x-raw"}},
        {"*/m*", {"image/mpo", "video/mp4", "application/msword", "audio/mpeg", "application/msexcel"}},
        {"Image/*", {}},
        {"image/* ", {}},
        {"image.jpeg", {}},
        {"", kTypes},
        {"*", kTypes},
    };
    for (const Case& c : cases) EXPECT_EQ(select(c.filter), c.selected) << c.filter;
}

TEST_F(MimeFilterTest, MalformedExpressionsAreRefused)
{
    struct Case {
        std::string filter;
        std::string message;
    };
    // Where & and | meet on one level, the message quotes the rest from the second kind of
    // operator on: a|b&c|d is reported as &c|d.
    const Case cases[] = {
        {"(a)|(b)&c", "Operator |& mismatch in expression : &c"},
        {"a|b&c|d", "Operator |& mismatch in expression : &c|d"},
        {"(image/*", "Parenthesis mismatch in expression : (image/*"},
        {"image/*)", "Parenthesis mismatch in expression : image/*)"},
        {"a||b", "Empty operand in expression : "},
        {"|a", "Empty operand in expression : "},
        {"a&", "Empty operand in expression : "},
        {"()", "Empty operand in expression : "},
        {"(a)|()", "Empty operand in expression : "},
    };
    for (const Case& c : cases) {
        // Filled beforehand to show that a refused filter still empties the list, so no caller
        // goes on with an old selection.
        std::vector<uint16_t> indexes{1, 2};
        try {
            registry.getMatchingIndexes(c.filter, &indexes);
            ADD_FAILURE() << "accepted: " << c.filter;
        } catch (const WildcardException& e) {
            // Compares only the start of the message, as more text may follow it.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.filter << " -> " << e.what();
        }
        EXPECT_TRUE(indexes.empty()) << c.filter;
    }
}

TEST_F(MimeFilterTest, WildcardLeaves)
{
    // A lone exclamation mark is an ordinary character; it negates only when something follows it.
    EXPECT_TRUE(TWildcard("!").Match("!"));
    EXPECT_FALSE(TWildcard("!").negated);
    EXPECT_TRUE(TWildcard("!a").negated);
    EXPECT_TRUE(WildcardMatch("", "*"));
    EXPECT_FALSE(WildcardMatch("", "?"));
    // Needs backtracking: the first "ab" leaves "abd" unmatched after the question mark takes "c",
    // so the star must grow to "abc".
    EXPECT_TRUE(WildcardMatch("abcabd", "*ab?"));
    EXPECT_FALSE(WildcardMatch("abcabe", "*abd"));
    EXPECT_TRUE(TExprWildcardMimeMatcher("").Match("anything"));
}

TEST(MimeTypes, RegistrationKeepsTheFirstEntryAndTheLastAnalyser)
{
    TQuietAnalyser first;
    TQuietAnalyser second;
    TMimeTypes registry;
    std::vector<uint16_t> untouched{7};
    // With no types registered the call returns without touching the list, unlike on a filled
    // registry, where it is cleared.
    registry.getMatchingIndexes("*", &untouched);
    EXPECT_EQ(untouched, std::vector<uint16_t>{7});

    registry.add("image/jpeg", "jpg", &first, "ico_photoicon");
    registry.add("audio/x-aiff", "aif", &first, "ico_audio");
    // Adding a known type again replaces only its analyser. Index, extension and icon stay as
    // first given, and the count remains 2.
    registry.add("image/jpeg", "jpeg", &second, "other");
    EXPECT_EQ(registry.getCount(), 2u);
    const TMimeType* jpeg = registry.find("image/jpeg");
    ASSERT_NE(jpeg, nullptr);
    EXPECT_EQ(jpeg->Index, 0);
    EXPECT_EQ(jpeg->Ext, "jpg");
    EXPECT_EQ(jpeg->Icon, "ico_photoicon");
    EXPECT_EQ(jpeg->Analyser, &second);
    EXPECT_EQ(registry.getExtension("audio/x-aiff"), "aif");
    // Lookup is case-sensitive, and an unknown type gives an empty extension or a null entry.
    EXPECT_EQ(registry.getExtension("image/JPEG"), "");
    EXPECT_EQ(registry.find("image/JPEG"), nullptr);
    EXPECT_EQ(registry.getByIndex(1)->Mime, "audio/x-aiff");
    EXPECT_EQ(registry.getByIndex(2), nullptr);
}

}  // namespace
}  // namespace vestrel
