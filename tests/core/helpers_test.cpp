/*
 * Checks a set of general helpers: size and hex texts, string and UTF-16 conversion, byte
 * routines, permutations, page memory, waiting, memory figures, file listing and file loading.
 * Fixed tables pin exact output, while the byte routines and permutations are compared with simple
 * reference loops or counted exhaustively. Memory figures are held against what the kernel
 * reports, and the file tests build their own temporary directories. Random input comes from fixed
 * seeds, so a failure can be repeated. The wait pump is process-wide state, which its test
 * installs and takes away again.
 */
#include "core/helpers.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/streams.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using test::TempDir;
using test::WriteWholeFile;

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

// A total below 1 becomes 1, which avoids a division by zero, and a negative done becomes 0. The
// percentage itself has no upper limit: 5 of 1 gives 500.00 %.
TEST(SizeTexts, SizeProgressTextClampsTotalAndDone)
{
    EXPECT_EQ(SizeProgressText(1 << 20, 4 << 20), "1.00M of 4.00M (25.00 %)");
    EXPECT_EQ(SizeProgressText(5, 0), "5.00B of 1.00B (500.00 %)");
    EXPECT_EQ(SizeProgressText(5, -7), "5.00B of 1.00B (500.00 %)");
    EXPECT_EQ(SizeProgressText(-3, 10), "0.00B of 10.00B (0.00 %)");
}

TEST(HexDump, LayoutOfShortFullAndLongDumps)
{
    EXPECT_EQ(HexDump("x", 0), "");

    // The hex area is 16 x 3 + 1 = 49 characters wide, the extra one being the gap after the
    // eighth byte. Three bytes use 9, so 39 spaces and the gap follow and the text column stays
    // aligned. 0x0A shows as a dot.
    const uint8_t three[] = {0x41, 0x42, 0x0A};
    EXPECT_EQ(HexDump(three, 3), "Len: 3 Bytes\r\n0000 : 41 42 0A " + std::string(13 * 3, ' ') + " : AB.\r\n");

    std::vector<uint8_t> bytes(24);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x30 + i);
    // 0x7F goes through to the text column unchanged, whereas 0xFF becomes a dot.
    bytes[3] = 0x7F;
    bytes[17] = 0xFF;
    // The literal is split after \x7F because the digits 4567 would otherwise be read as part of
    // the hex escape. The text column has a gap after its eighth character too, which leaves a
    // trailing space on the second line.
    EXPECT_EQ(HexDump(bytes.data(), bytes.size()),
              "Len: 24 Bytes\r\n"
              "0000 : 30 31 32 7F 34 35 36 37  38 39 3A 3B 3C 3D 3E 3F : 012\x7F"
              "4567 89:;<=>?\r\n"
              "0010 : 40 FF 42 43 44 45 46 47  " +
                  std::string(8 * 3, ' ') + ": @.BCDEFG \r\n");

    // Offsets keep growing past four digits.
    std::vector<uint8_t> large(0x10001, 0x20);
    // 0x10001 bytes put a single byte on a last line at offset 0x10000, the first offset with five
    // digits.
    const std::string dump = HexDump(large.data(), large.size());
    EXPECT_NE(dump.find("\r\nFFF0 : "), std::string::npos);
    EXPECT_NE(dump.find("\r\n10000 : 20 "), std::string::npos);
}

TEST(Texts, MakePrintableAndReplaceControlChars)
{
    // MakePrintable writes a byte it cannot show as # and its decimal code, so a tab becomes #9
    // and 0xC8 becomes #200. ReplaceControlChars keeps the length and leaves 0x7F alone. The
    // explicit lengths are needed to carry the embedded zero bytes into the strings.
    EXPECT_EQ(MakePrintable(""), "");
    EXPECT_EQ(MakePrintable("a\tb"), "a#9b");
    EXPECT_EQ(MakePrintable(std::string("~\x7F\0\xC8", 4)), "~#127#0#200");
    EXPECT_EQ(ReplaceControlChars(std::string("a\r\nb\0c\x7F", 7), '_'), std::string("a__b_c\x7F"));
}

TEST(Texts, ExtractTokenAndIndexOfText)
{
    // ExtractToken returns the part before the separator and cuts both from the text, so repeated
    // calls walk through a list. Without a separator the whole text is the token and nothing
    // remains. A leading separator yields an empty token, so an empty result does not mean the
    // end.
    std::string text = "RAID5;64;";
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
    // The first of two equal items wins, case matters, and the last argument comes back when
    // nothing matches.
    EXPECT_EQ(IndexOfText(items, "RAID5", -1), 1);
    EXPECT_EQ(IndexOfText(items, "jbod", -1), -1);
    EXPECT_EQ(IndexOfText({}, "RAID0", 7), 7);
}

// Copies the bytes in memory order, so the value of a unit depends on the byte order of the
// machine: 00 41 reads as 0x4100 on a little-endian one. An odd last byte is dropped.
std::vector<uint16_t> Units(const std::vector<uint8_t>& bytes)
{
    std::vector<uint16_t> units(bytes.size() / 2);
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    return units;
}

TEST(Texts, AsciiLowerCaseLeavesEveryOtherByte)
{
    // The characters @ [ ` { sit directly beside the ranges A-Z and a-z and would reveal a bound
    // that is off by one.
    EXPECT_EQ(AsciiLowerCase("AZaz@[`{09"), "azaz@[`{09");
    EXPECT_EQ(AsciiLowerCase("\xC3\x84RGER.TXT"), "\xC3\x84rger.txt") << "UTF-8 bytes stay as they are";
    EXPECT_EQ(AsciiLowerCase(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(Texts, ReplaceAllDoesNotSearchWhatItInserted)
{
    // The replacement contains the pattern twice, so a search that resumed inside the inserted
    // text would never finish.
    std::string text = "a%x%b%x%";
    ReplaceAll(text, "%x%", "%x%%x%");
    EXPECT_EQ(text, "a%x%%x%b%x%%x%");
    // The first two letters are removed and the third is left without a partner.
    text = "aaa";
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

    // charCount counts 16-bit units and byteLimit counts bytes; the smaller of the two governs.
    // Three units with a limit of 3 bytes leave 3 / 2 = 1 whole unit, hence "a". A surrogate
    // without its partner becomes U+FFFD, which is EF BF BD in UTF-8.
    const struct {
        std::vector<uint16_t> units;
        size_t charCount;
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
    // Swapping the bytes of 0x4100 gives 0x0041, the letter A.
    EXPECT_EQ(WideStringToText(std::u16string(1, char16_t(0x4100)), true), "A");
}

// The byte routines against plain byte loops, on random buffers of odd
// lengths at odd offsets from an aligned allocation.
class ByteRoutines : public ::testing::Test {
protected:
    // The framework builds a new fixture object for each test, so every test starts from the same
    // random state, whichever tests ran before it.
    std::mt19937 random_{20240611};
    // Values run from 0 to alphabet - 1; a small alphabet makes repeated byte patterns likely.
    std::vector<uint8_t> RandomBytes(size_t length, int alphabet = 256)
    {
        std::uniform_int_distribution<int> byte(0, alphabet - 1);
        std::vector<uint8_t> result(length);
        for (auto& b : result) b = static_cast<uint8_t>(byte(random_));
        return result;
    }
};

TEST_F(ByteRoutines, XorBufferMatchesByteLoop)
{
    // The lengths lie on and around 8 and 32, where a routine working in wider steps has to switch
    // to its tail handling.
    for (size_t length : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 100u, 4097u}) {
        for (size_t offset : {0u, 1u, 3u, 5u}) {
            // The 16 spare bytes cover the largest shift, 6 for the source, and leave a margin
            // behind the range. Comparing the whole vector afterwards also catches a write outside
            // it.
            std::vector<uint8_t> destination = RandomBytes(length + 16);
            const std::vector<uint8_t> source = RandomBytes(length + 16);
            std::vector<uint8_t> expected = destination;
            // Offsets 0, 1, 3 and 5 give source shifts 0, 2, 6 and 3, so both sides are mostly
            // misaligned by different amounts.
            for (size_t i = 0; i < length; ++i) expected[offset + i] ^= source[(offset * 2) % 7 + i];
            XorBuffer(destination.data() + offset, source.data() + (offset * 2) % 7, length);
            EXPECT_EQ(destination, expected) << "length " << length << " offset " << offset;
        }
    }
}

TEST_F(ByteRoutines, FindBytesMatchesByteLoop)
{
    // Returns the first match. Adding the pattern length to start, instead of subtracting it from
    // the buffer length, keeps the unsigned arithmetic from wrapping when the pattern is the
    // longer one.
    auto reference = [](const uint8_t* buffer, size_t bufferLength, const uint8_t* pattern,
                        size_t patternLength) -> const uint8_t* {
        for (size_t start = 0; start + patternLength <= bufferLength; ++start)
            if (std::memcmp(buffer + start, pattern, patternLength) == 0) return buffer + start;
        return nullptr;
    };
    int found = 0;
    for (int round = 0; round < 400; ++round) {
        const size_t bufferLength = 1 + random_() % 301;
        const size_t patternLength = 1 + random_() % 9;
        const size_t offset = random_() % 7;
        // A small alphabet makes partial and full matches common.
        const std::vector<uint8_t> storage = RandomBytes(bufferLength + offset, 3);
        const std::vector<uint8_t> pattern = RandomBytes(patternLength, 3);
        const uint8_t* buffer = storage.data() + offset;
        const uint8_t* expected = reference(buffer, bufferLength, pattern.data(), patternLength);
        found += expected != nullptr;
        // FindBytes takes both pointers first and then both lengths, unlike the reference above.
        EXPECT_EQ(FindBytes(buffer, pattern.data(), bufferLength, patternLength), expected)
            << "buffer " << bufferLength << " pattern " << patternLength;
    }
    // The random data must produce plenty of hits and at least one miss; otherwise one of the two
    // outcomes would go untested.
    EXPECT_GT(found, 100);
    EXPECT_LT(found, 400);
}

TEST(ByteRoutinesEdges, FindBytesRefusesEmptyAndOversizedArguments)
{
    const uint8_t buffer[] = {1, 2, 3, 4};
    const uint8_t whole[] = {1, 2, 3, 4};
    const uint8_t longer[] = {1, 2, 3, 4, 5};
    // A pattern as long as the buffer has just one possible start, and a one-byte pattern may
    // match at the very last position. Null pointers and zero lengths give nullptr.
    EXPECT_EQ(FindBytes(buffer, whole, 4, 4), buffer);
    EXPECT_EQ(FindBytes(buffer, longer, 4, 5), nullptr);
    EXPECT_EQ(FindBytes(buffer, whole + 3, 4, 1), buffer + 3);
    EXPECT_EQ(FindBytes(nullptr, whole, 4, 1), nullptr);
    EXPECT_EQ(FindBytes(buffer, nullptr, 4, 1), nullptr);
    EXPECT_EQ(FindBytes(buffer, whole, 0, 1), nullptr);
    EXPECT_EQ(FindBytes(buffer, whole, 4, 0), nullptr);
}

TEST(ByteRoutinesEdges, AllBytesEqualFindsEveryDeviatingPosition)
{
    // An empty range counts as not equal, so a caller cannot take true for a statement about no
    // bytes.
    EXPECT_FALSE(AllBytesEqual("\0", 0, 0));
    for (size_t length = 1; length <= 70; ++length) {
        for (size_t offset : {0u, 3u}) {
            std::vector<uint8_t> storage(length + offset, 0x5A);
            uint8_t* buffer = storage.data() + offset;
            EXPECT_TRUE(AllBytesEqual(buffer, length, 0x5A)) << length;
            EXPECT_FALSE(AllBytesEqual(buffer, length, 0x5B)) << length;
            // One deviating byte is moved through the whole range and restored each time, so a gap
            // in the handling of the head, the middle or the tail would show up as a wrong true.
            for (size_t position = 0; position < length; ++position) {
                buffer[position] = 0x5B;
                EXPECT_FALSE(AllBytesEqual(buffer, length, 0x5A)) << length << " at " << position;
                buffer[position] = 0x5A;
            }
        }
    }
}

TEST(ByteRoutinesEdges, LeadingZeroBytesStopsAtTheFirstOtherByte)
{
    // A null buffer gives 0 even with a length of 10.
    EXPECT_EQ(LeadingZeroBytes(nullptr, 10), 0u);
    EXPECT_EQ(LeadingZeroBytes("\0", 0), 0u);
    // Lengths and places around the word, the stretch and an odd start.
    for (const size_t length : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 4095u, 4096u, 4097u, 10000u}) {
        for (const size_t offset : {0u, 3u}) {
            std::vector<uint8_t> storage(length + offset, 0);
            uint8_t* buffer = storage.data() + offset;
            EXPECT_EQ(LeadingZeroBytes(buffer, length), length) << length;
            // Positions beyond the length are skipped, so 8200 applies to the longest buffer
            // alone, while length - 1 tests the last byte of each.
            for (const size_t position : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{4095}, size_t{4096},
                                          size_t{8200}, length - 1}) {
                if (position >= length) continue;
                // The byte has just its top bit set and must still count as non-zero.
                buffer[position] = 0x80;
                EXPECT_EQ(LeadingZeroBytes(buffer, length), position) << length << " at " << position;
                buffer[position] = 0;
            }
        }
    }
}

TEST(Numbers, IsSingleBit)
{
    // Zero needs its own check, because the usual test n & (n - 1) == 0 holds for it as well.
    EXPECT_FALSE(IsSingleBit(0));
    EXPECT_TRUE(IsSingleBit(1));
    EXPECT_TRUE(IsSingleBit(uint64_t{1} << 63));
    EXPECT_FALSE(IsSingleBit(3));
    EXPECT_FALSE(IsSingleBit(UINT64_MAX));
    EXPECT_TRUE(IsSingleBit(4096));
}

// 20! is about 2.4 x 10^18 and fits 64 bits; 21! is about 5.1 x 10^19, beyond the maximum of about
// 1.8 x 10^19, so it raises an error instead of wrapping. Negative arguments are refused too.
TEST(Numbers, FactorialIsExactUpTo20AndRefusesTheRest)
{
    uint64_t expected = 1;
    for (int32_t n = 0; n <= 20; ++n) {
        if (n > 0) expected *= static_cast<uint64_t>(n);
        EXPECT_EQ(Factorial(n), expected) << n;
    }
    EXPECT_EQ(Factorial(14), 87178291200ull);
    EXPECT_THROW(Factorial(21), ERangeError);
    EXPECT_THROW(Factorial(-1), ERangeError);
}

// Joins the numbers without a separator, which is unambiguous as long as they have one digit.
std::string Order(const std::vector<int32_t>& values)
{
    std::string text;
    for (int32_t v : values) text += std::to_string(v);
    return text;
}

TEST(MemberOrders, TwoAndThreeMembersFollowTheSwapSequence)
{
    // The steps alternate between swapping the first two members and swapping the outer two: 012,
    // 102, 201, 021, 120, 210 and back to 012. This exact sequence is pinned, not merely the set
    // of orders.
    std::vector<int32_t> three = {0, 1, 2};
    std::vector<std::string> seen;
    for (int i = 0; i < 6; ++i) {
        NextPermutationStep(three, 3);
        seen.push_back(Order(three));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"102", "201", "021", "120", "210", "012"}));

    // A fresh vector holding 201 goes on to 021, the same successor as in the sequence above.
    std::vector<int32_t> other = {2, 0, 1};
    NextPermutationStep(other, 3);
    EXPECT_EQ(Order(other), "021");

    std::vector<int32_t> two = {0, 1};
    // A count of 0 stands for the whole vector, since both members are swapped here.
    NextPermutationStep(two, 0);
    EXPECT_EQ(Order(two), "10");
    NextPermutationStep(two, 0);
    EXPECT_EQ(Order(two), "01");

    std::vector<int32_t> empty;
    NextPermutationStep(empty, 0);
    EXPECT_TRUE(empty.empty());
}

// If count! steps yield count! different orders, none was repeated or left out, and the last step
// must lead back to the start. The shuffled start shows that the cycle does not depend on
// ascending members.
TEST(MemberOrders, FactorialStepsVisitEveryOrderOnceFromAnyStart)
{
    std::mt19937 random(7);
    for (int32_t count = 2; count <= 7; ++count) {
        std::vector<int32_t> values(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = i;
        std::shuffle(values.begin(), values.end(), random);
        values.push_back(99);  // behind count: never touched
        const std::vector<int32_t> start = values;
        std::set<std::vector<int32_t>> orders;
        const uint64_t steps = Factorial(count);
        for (uint64_t step = 0; step < steps; ++step) {
            NextPermutationStep(values, static_cast<size_t>(count));
            orders.insert(values);
            ASSERT_EQ(values.back(), 99);
        }
        EXPECT_EQ(orders.size(), steps) << count;
        EXPECT_EQ(values, start) << count;
    }
}

// 14! is 87178291200, far too many orders to walk, so 1000 steps are sampled. With the start in
// the set, 1001 entries mean no order came twice, and sorting each result shows that no member was
// lost or doubled.
TEST(MemberOrders, FourteenMembersStepToAnotherOrderOfTheSameMembers)
{
    std::vector<int32_t> values(14);
    for (int32_t i = 0; i < 14; ++i) values[static_cast<size_t>(i)] = 13 - i;
    std::set<std::vector<int32_t>> orders{values};
    for (int i = 0; i < 1000; ++i) {
        NextPermutationStep(values);
        orders.insert(values);
        std::vector<int32_t> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        for (int32_t k = 0; k < 14; ++k) ASSERT_EQ(sorted[static_cast<size_t>(k)], k);
    }
    EXPECT_EQ(orders.size(), 1001u);
}

TEST(PageMemory, AlignedZeroedWritableAndReleasedOnce)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Five bytes past three pages make the size no multiple of a page, and the bytes on the last,
    // partly used page must be zeroed and writable as well.
    void* block = AllocPages(3 * page + 5);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % page, 0u);
    auto* bytes = static_cast<uint8_t*>(block);
    EXPECT_TRUE(AllBytesEqual(bytes, 3 * page + 5, 0));
    std::memset(bytes, 0xAB, 3 * page + 5);
    EXPECT_TRUE(FreePages(block));
    // FreePages reports false for a block already released and for an address that did not come
    // from AllocPages, so its result tells whether something was freed.
    EXPECT_FALSE(FreePages(block));
    int onStack = 0;
    EXPECT_FALSE(FreePages(&onStack));
    EXPECT_FALSE(FreePages(nullptr));
    EXPECT_EQ(AllocPages(0), nullptr);

    TPageBuffer buffer(page * 2);
    ASSERT_TRUE(buffer);
    uint8_t* data = buffer.data();
    // Moving hands over the pointer and the size and leaves the source empty, so the pages keep a
    // single owner.
    TPageBuffer moved = std::move(buffer);
    EXPECT_FALSE(buffer);
    EXPECT_EQ(moved.data(), data);
    EXPECT_EQ(moved.size(), page * 2);
}

// Blocks of a huge page or more start at one, so that the system may give
// huge pages for them; all of the block is there and goes when released.
TEST(PageMemory, LargeBlocksStartAtAHugePageAndAreReleasedWhole)
{
    constexpr size_t HugePage = size_t{2} << 20;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The sizes are exactly one huge page, two and 5 bytes, and three less one normal page, so the
    // start must be aligned even when the end is not.
    for (const size_t size : {HugePage, 2 * HugePage + 5, 3 * HugePage - page}) {
        void* block = AllocPages(size);
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % HugePage, 0u) << size;
        auto* bytes = static_cast<uint8_t*>(block);
        EXPECT_TRUE(AllBytesEqual(bytes, size, 0)) << size;
        std::memset(bytes, 0xCD, size);
        EXPECT_TRUE(FreePages(block)) << size;
        // Nothing of it stays mapped.
        std::vector<unsigned char> resident((size + page - 1) / page);
        // mincore fails with ENOMEM when the range includes unmapped memory, so this failure is
        // the wanted result. errno has to be read before another call can overwrite it.
        EXPECT_EQ(mincore(block, size, resident.data()), -1) << size;
        EXPECT_EQ(errno, ENOMEM) << size;
    }
}

// The pump is a plain function without arguments, so it can report its calls through a global
// alone; the test sets it to zero before each wait.
int pumpCalls = 0;
void CountPump() { ++pumpCalls; }

TEST(Waiting, WaitsTheTimeSleepingAndRunsThePump)
{
    pumpCalls = 0;
    SetWaitPump(CountPump);
    // clock() measures processor time and steady_clock elapsed time. Together they tell a sleeping
    // wait from a spinning one.
    const clock_t cpuBefore = clock();
    const auto before = std::chrono::steady_clock::now();
    WaitMilliSeconds(300);
    const auto waited = std::chrono::steady_clock::now() - before;
    const double cpuSeconds = static_cast<double>(clock() - cpuBefore) / CLOCKS_PER_SEC;
    // The pump is removed before the checks, so later tests in this process do not run it.
    SetWaitPump(nullptr);
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_GE(pumpCalls, 2);
    // A spinning wait would burn the whole interval on the processor.
    EXPECT_LT(cpuSeconds, 0.15);

    pumpCalls = 0;
    // With no pump installed the wait must still work, and the counter stays at 0.
    WaitMilliSeconds(20);
    EXPECT_EQ(pumpCalls, 0);
}

TEST(MemoryStatus, AgreesWithTheKernel)
{
    uint64_t total = 0, available = 0, totalPage = 0, availablePage = 0;
    ASSERT_TRUE(GetMemoryStatus(total, available, totalPage, availablePage));
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    const uint64_t kernelTotal = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    // The larger value is picked first because the unsigned difference would otherwise wrap. Up to
    // 1024 bytes of deviation are accepted.
    EXPECT_LE(total > kernelTotal ? total - kernelTotal : kernelTotal - total, 1024u);
    EXPECT_GT(available, 0u);
    EXPECT_LE(available, total);
    // The page figures include physical memory, so they cannot fall below it.
    EXPECT_GE(totalPage, total);
    EXPECT_LE(availablePage, totalPage);
}

// The kernel's own count of swap, in kB; the free part may move a little
// between two reads.
TEST(MemoryStatus, SwapIsTheSwapSpaceAloneAsMeminfoCountsIt)
{
    std::ifstream meminfo("/proc/meminfo");
    ASSERT_TRUE(meminfo);
    std::map<std::string, uint64_t> kernel;
    std::string key;
    uint64_t kiloBytes = 0;
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        // Reading up to the first blank keeps the colon in the key, hence "SwapTotal:" below.
        // Lines whose second field is no number are passed over.
        if (fields >> key >> kiloBytes) kernel[key] = kiloBytes * 1024;
    }
    ASSERT_TRUE(kernel.count("SwapTotal:") && kernel.count("SwapFree:"));
    uint64_t total = 0, free = 0;
    ASSERT_TRUE(GetSwapStatus(total, free));
    EXPECT_EQ(total, kernel["SwapTotal:"]);
    const uint64_t drift = 16u << 20;
    EXPECT_LE(free > kernel["SwapFree:"] ? free - kernel["SwapFree:"] : kernel["SwapFree:"] - free, drift);
    EXPECT_LE(free, total);
    uint64_t physical = 0, available = 0, totalPage = 0, availablePage = 0;
    ASSERT_TRUE(GetMemoryStatus(physical, available, totalPage, availablePage));
    // The difference between the two available figures is the swap part. Free swap well above it
    // would mean that free memory had been counted in.
    EXPECT_LE(free, availablePage - available + drift) << "the swap alone, without the free memory";
}

// Gives each test a fresh tree with files on three levels, a dot file, a dot folder, an upper-case
// extension and a link to a parent folder.
class FileListing : public ::testing::Test {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        fs::create_directories(dir_ / "sub" / "deeper");
        fs::create_directories(dir_ / ".hidden");
        WriteWholeFile(dir_ / "a.img", "a");
        WriteWholeFile(dir_ / "b.txt", "b");
        WriteWholeFile(dir_ / ".dot.img", "c");
        WriteWholeFile(dir_ / "sub" / "c.IMG", "c");
        WriteWholeFile(dir_ / "sub" / "deeper" / "d.img", "d");
        WriteWholeFile(dir_ / ".hidden" / "e.img", "e");
        // A link back up would make an endless walk if it were followed.
        fs::create_directory_symlink("..", dir_ / "sub" / "loop");
    }
    std::string Root() const { return dir_.path().string(); }
    // Returns SIZE_MAX for a path not in the list. Such a path compares as later than those
    // present, so an order check alone does not show that the later one was listed.
    size_t Position(const std::vector<std::string>& list, const std::string& relative) const
    {
        const auto found = std::find(list.begin(), list.end(), Root() + "/" + relative);
        return found == list.end() ? SIZE_MAX : static_cast<size_t>(found - list.begin());
    }
    TempDir dir_;
};

TEST_F(FileListing, ListsMatchingFilesRecursivelyWithoutFollowingLinks)
{
    std::vector<std::string> list;
    // With both flags off, the files of a folder come before those of its subfolders and folders
    // are left out. The mask ignores case, as c.IMG matches, and dot files are listed while dot
    // folders are not entered.
    ListFilesRecursive(list, Root(), "*.img", false, false);
    // The order within one folder is up to the file system, so the content is compared sorted and
    // just the order between levels is checked on the list itself.
    std::vector<std::string> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{Root() + "/.dot.img", Root() + "/a.img", Root() + "/sub/c.IMG",
                                                Root() + "/sub/deeper/d.img"}));
    EXPECT_LT(Position(list, "a.img"), Position(list, "sub/c.IMG"));
    EXPECT_LT(Position(list, "sub/c.IMG"), Position(list, "sub/deeper/d.img"));
}

TEST_F(FileListing, SubfoldersFirstAndFolderEntries)
{
    std::vector<std::string> list = {"kept"};
    // The trailing slash must not be doubled in the results, since Position looks for a single
    // one. New paths are appended behind what the list already holds.
    ListFilesRecursive(list, Root() + "/", "*.*", true, true);
    EXPECT_EQ(list.front(), "kept");
    EXPECT_NE(Position(list, "sub"), SIZE_MAX);
    EXPECT_NE(Position(list, "sub/deeper"), SIZE_MAX);
    EXPECT_NE(Position(list, "sub/loop"), SIZE_MAX);
    EXPECT_EQ(Position(list, ".hidden"), SIZE_MAX);
    EXPECT_EQ(Position(list, ".hidden/e.img"), SIZE_MAX);
    EXPECT_LT(Position(list, "sub/deeper/d.img"), Position(list, "sub/c.IMG"));
    EXPECT_LT(Position(list, "sub/c.IMG"), Position(list, "a.img"));
    // Five files and the three folder entries sub, sub/deeper and sub/loop make 8, plus the one
    // kept. The link is listed as an entry, but nothing beneath it is.
    EXPECT_EQ(list.size(), 1u + 8u);
}

TEST(LoadFile, SkipsOnlyALeadingByteOrderMark)
{
    TempDir dir;
    // An incomplete mark and one further into the text are kept as content, and a file holding
    // just the mark loads as empty. The first literal is split because the letter a would
    // otherwise extend the hex escape.
    const struct {
        std::string content;
        std::string loaded;
    } cases[] = {
        {"\xEF\xBB\xBF" "a", "a"},
        {"ab", "ab"},
        {"\xEF\xBB", "\xEF\xBB"},
        {"\xEF\xBB\xBF", ""},
        {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},
    };
    for (const auto& c : cases) {
        WriteWholeFile(dir / "file.txt", c.content);
        TMemoryStream target;
        LoadFileSkipBOM((dir / "file.txt").string(), target);
        EXPECT_EQ(target.DataAsString(), c.loaded);
        // The stream is rewound after loading, so a reader starts at the first byte after the
        // mark.
        EXPECT_EQ(target.GetPosition(), 0);
    }
    TMemoryStream target;
    target.WriteBuffer("xy", 2);
    // A missing file raises nothing and leaves the earlier content of the target in place.
    LoadFileSkipBOM((dir / "missing.txt").string(), target);
    EXPECT_EQ(target.DataAsString(), "xy");
}

}  // namespace
}  // namespace vestrel
