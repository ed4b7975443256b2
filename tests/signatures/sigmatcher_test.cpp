// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "signatures/sigmatcher.h"
#include "sigtest.h"

namespace vestrel {
namespace {

using namespace std::string_literals;

// Tests a matcher that answers, as a set of analyser numbers, which signatures lie at their fixed
// offsets in a window. Signatures are added first, prepare() then closes the adding, and only
// after it are windows matched, mostly through Match. One test uses hand-made windows, one the
// limits of adding, and the last compares the matcher with BruteForce on random data. In
// TSignature, parts[i] must stand at offsets[i], and every part must be there for the analyser to
// be reported.
struct TSignature {
    uint8_t analyser;
    std::vector<std::string> parts;
    std::vector<int32_t> offsets;
};

// What comparing every part of every signature at its offset answers.
TAnalyserSet BruteForce(const std::vector<TSignature>& signatures, const std::string& window)
{
    TAnalyserSet out;
    for (const TSignature& s : signatures) {
        bool all = true;
        for (size_t i = 0; i < s.parts.size() && all; ++i) {
            const auto offset = static_cast<size_t>(s.offsets[i]);
            // An empty part fails its whole signature. The end is tested before compare, which
            // throws for an offset past the window: 4 bytes at 598 need 602 and fail in a window
            // of 600.
            all = !s.parts[i].empty() && offset + s.parts[i].size() <= window.size() &&
                  window.compare(offset, s.parts[i].size(), s.parts[i]) == 0;
        }
        // Signatures may share an analyser, so one full match is enough and a later miss does not
        // take the bit back.
        if (all) out.set(s.analyser);
    }
    return out;
}

TAnalyserSet Match(const TSigMatcher& matcher, const std::string& window)
{
    TAnalyserSet out;
    // No window in these tests matches analyser 200, so a bit left standing breaks every
    // comparison.
    out.set(200);  // must be cleared
    matcher.match(reinterpret_cast<const uint8_t*>(window.data()), window.size(), out);
    return out;
}

TEST(SigMatcher, ExamplesOfOneAndTwoParts)
{
    TSigMatcher matcher;
    ASSERT_TRUE(matcher.addSignature(0, "\xFF\xD8\xFF", 0));
    ASSERT_TRUE(matcher.addSignatureParts(1, {"RIFF", "WAVE"}, {0, 8}));
    ASSERT_TRUE(matcher.addSignature(2, "ftyp", 4));
    // Accepted, yet it must not match: "xxCZxxQ" below has its x at 1 and still expects only 5 and
    // 6.
    ASSERT_TRUE(matcher.addSignatureParts(3, {"", "x"}, {0, 1}));
    // The merged tries of a plain trie walk lose the third of these.
    ASSERT_TRUE(matcher.addSignature(4, "ABCDEFGHIJ", 0));
    ASSERT_TRUE(matcher.addSignature(5, "CZ", 2));
    // "ABCDEFQ" follows signature 4 for six bytes and leaves it at offset 6, just where this Q
    // must still be seen.
    ASSERT_TRUE(matcher.addSignature(6, "Q", 6));
    matcher.prepare();

    struct Case {
        std::string window;
        std::vector<size_t> expected;
    };
    const Case cases[] = {
        {std::string("\xFF\xD8\xFF\xE0", 4) + std::string(20, '\0'), {0}},
        {std::string("\xFF\xD8\x00", 3) + std::string(20, '\0'), {}},
        {"RIFF\x10\0\0\0WAVEfmt "s, {1}},
        {"RIFF\x10\0\0\0AVI LIST"s, {}},
        {"\0\0\0\x18" "ftypisom"s, {2}},
        {"RIFFftypWAVE", {1, 2}},
        {"ABCDEFQ", {6}},
        {"ABCDEFGHIJ", {4}},
        {"xxCZxxQ", {5, 6}},
        // A window that ends inside a signature does not match it.
        {"\xFF\xD8", {}},
        {"RIFF\x10\0\0\0WAV"s, {}},
    };
    for (const Case& c : cases) {
        TAnalyserSet expected;
        for (size_t a : c.expected) expected.set(a);
        EXPECT_EQ(Match(matcher, c.window), expected) << c.window;
    }
    TAnalyserSet out;
    out.set(1);
    // A null window matches nothing whatever its length, and the bit set before must go too.
    matcher.match(nullptr, 600, out);
    EXPECT_TRUE(out.none());
}

TEST(SigMatcher, RefusesWhatItCannotHold)
{
    test::TLogCapture log(TLogLevel::Error);
    TSigMatcher matcher;
    EXPECT_FALSE(matcher.addSignature(0, std::string(257, 'a'), 0));
    EXPECT_FALSE(matcher.addSignature(0, "a", -1));
    // 65536 is the first offset that 16 bits cannot hold.
    EXPECT_FALSE(matcher.addSignature(0, "a", 65536));
    EXPECT_FALSE(matcher.addSignatureParts(0, {"a", "b"}, {0}));
    EXPECT_FALSE(matcher.addSignatureParts(0, {}, {}));
    // Refused signatures must take up no room, or the 256 added next would not all fit.
    EXPECT_EQ(matcher.signatureCount(), 0u);
    EXPECT_TRUE(log.contains("signature refused"));
    // The semicolon keeps one text from being the start of another: without it "s25" would also
    // match "s2".
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(matcher.addSignature(static_cast<uint8_t>(i), "s" + std::to_string(i) + ";", 0));
    EXPECT_FALSE(matcher.addSignature(7, "late", 0));
    matcher.prepare();
    EXPECT_FALSE(matcher.addSignature(7, "after", 0));
    // The 256 that fit all still match, none in place of another.
    EXPECT_EQ(Match(matcher, "s0;"), TAnalyserSet().set(0));
    EXPECT_EQ(Match(matcher, "s255;"), TAnalyserSet().set(255));
    EXPECT_TRUE(Match(matcher, "late").none());
}

TEST(SigMatcher, AgreesWithBruteForceOnRandomSignatures)
{
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        // Both bounds are included, so pick(0, 11) reaches each of the 12 stems.
        auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        // A small alphabet makes shared prefixes, overlaps and hits common.
        auto text = [&](int length) {
            std::string s;
            for (int i = 0; i < length; ++i) s += static_cast<char>('A' + pick(0, 2));
            return s;
        };
        const int window = 600;
        std::vector<TSignature> signatures;
        std::vector<std::string> stems;
        for (int i = 0; i < 12; ++i) stems.push_back(text(pick(1, 4)));
        const int count = pick(1, 120);
        for (int i = 0; i < count; ++i) {
            TSignature s;
            s.analyser = static_cast<uint8_t>(pick(0, 40));
            const int parts = pick(1, 2);
            for (int p = 0; p < parts; ++p) {
                // A stem of 1 to 4 letters and up to 3 more give parts of 1 to 7 bytes, never
                // empty.
                std::string part = stems[static_cast<size_t>(pick(0, 11))] + text(pick(0, 3));
                s.parts.push_back(part);
                // Offsets close together and anywhere in the window, some
                // reaching past its end.
                s.offsets.push_back(pick(0, 3) == 0 ? pick(0, window) : pick(0, 12));
            }
            signatures.push_back(s);
        }
        TSigMatcher matcher;
        for (const TSignature& s : signatures) ASSERT_TRUE(matcher.addSignatureParts(s.analyser, s.parts, s.offsets));
        matcher.prepare();

        for (int w = 0; w < 40; ++w) {
            // Short windows of at most 30 bytes cut many signatures off at the end.
            std::string data = text(pick(0, 1) ? window : pick(0, 30));
            // Plant some signatures so that multi-part hits happen.
            for (int k = pick(0, 4); k > 0; --k) {
                const TSignature& s = signatures[static_cast<size_t>(pick(0, count - 1))];
                for (size_t p = 0; p < s.parts.size(); ++p) {
                    const auto offset = static_cast<size_t>(s.offsets[p]);
                    // The replaced stretch has the part's own length, so the window keeps its
                    // size. Later plants may overwrite earlier ones, which is why the expected set
                    // is computed from the finished data.
                    if (offset + s.parts[p].size() <= data.size()) data.replace(offset, s.parts[p].size(), s.parts[p]);
                }
            }
            ASSERT_EQ(Match(matcher, data), BruteForce(signatures, data)) << "seed " << seed << " window " << w;
        }
    }
}

}  // namespace
}  // namespace vestrel
