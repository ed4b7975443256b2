// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/bytebuffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace vestrel {
namespace {

// The byte routines against plain byte loops, on random buffers of odd
// lengths at odd offsets from an aligned allocation.
class ByteRoutines : public ::testing::Test {
protected:
    // A fixed seed, so a failing round comes back the same on the next run.
    std::mt19937 random_{20240611};
    // Bytes are drawn from 0 to alphabet - 1; a small alphabet makes repeats likely.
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
    // Lengths just below, at and above 8 and 32 catch errors where a routine might change from
    // wide steps to single bytes.
    for (size_t length : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 100u, 4097u}) {
        for (size_t offset : {0u, 1u, 3u, 5u}) {
            // The 16 spare bytes cover the largest shift, 5 in the destination and 6 in the
            // source, and leave a margin behind the range.
            std::vector<uint8_t> destination = RandomBytes(length + 16);
            const std::vector<uint8_t> source = RandomBytes(length + 16);
            std::vector<uint8_t> expected = destination;
            // The source shift (offset * 2) % 7 gives 0, 2, 6 and 3 for the four offsets, so
            // beyond the first case both buffers are misaligned by different amounts.
            for (size_t i = 0; i < length; ++i) expected[offset + i] ^= source[(offset * 2) % 7 + i];
            XorBuffer(destination.data() + offset, source.data() + (offset * 2) % 7, length);
            // Compares the whole buffers, so a byte changed before or after the range fails too.
            EXPECT_EQ(destination, expected) << "length " << length << " offset " << offset;
        }
    }
}

TEST_F(ByteRoutines, FindBytesMatchesByteLoop)
{
    auto reference = [](const uint8_t* buffer, size_t bufferLength, const uint8_t* pattern,
                        size_t patternLength) -> const uint8_t* {
        // Written as a sum because bufferLength - patternLength would wrap around in size_t when
        // the pattern is the longer one.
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
        // Pointers are compared, so the first match has to be returned and not just some match.
        EXPECT_EQ(FindBytes(buffer, pattern.data(), bufferLength, patternLength), expected)
            << "buffer " << bufferLength << " pattern " << patternLength;
    }
    // Both outcomes must occur: over 100 rounds with a match and at least one without.
    EXPECT_GT(found, 100);
    EXPECT_LT(found, 400);
}

TEST(ByteRoutinesEdges, FindBytesRefusesEmptyAndOversizedArguments)
{
    const uint8_t buffer[] = {1, 2, 3, 4};
    const uint8_t whole[] = {1, 2, 3, 4};
    const uint8_t longer[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(FindBytes(buffer, whole, 4, 4), buffer);
    EXPECT_EQ(FindBytes(buffer, longer, 4, 5), nullptr);
    // The pattern is the single byte 4, found in the very last place of the buffer.
    EXPECT_EQ(FindBytes(buffer, whole + 3, 4, 1), buffer + 3);
    EXPECT_EQ(FindBytes(nullptr, whole, 4, 1), nullptr);
    EXPECT_EQ(FindBytes(buffer, nullptr, 4, 1), nullptr);
    EXPECT_EQ(FindBytes(buffer, whole, 0, 1), nullptr);
    EXPECT_EQ(FindBytes(buffer, whole, 4, 0), nullptr);
}

TEST(ByteRoutinesEdges, AllBytesEqualFindsEveryDeviatingPosition)
{
    // An empty range counts as not equal, even though no byte in it differs.
    EXPECT_FALSE(AllBytesEqual("\0", 0, 0));
    for (size_t length = 1; length <= 70; ++length) {
        for (size_t offset : {0u, 3u}) {
            // With offset 3 the tested range starts three bytes into the allocation, away from its
            // alignment.
            std::vector<uint8_t> storage(length + offset, 0x5A);
            uint8_t* buffer = storage.data() + offset;
            EXPECT_TRUE(AllBytesEqual(buffer, length, 0x5A)) << length;
            EXPECT_FALSE(AllBytesEqual(buffer, length, 0x5B)) << length;
            for (size_t position = 0; position < length; ++position) {
                // One byte at a time deviates and is restored below, so each position has to be
                // noticed on its own.
                buffer[position] = 0x5B;
                EXPECT_FALSE(AllBytesEqual(buffer, length, 0x5A)) << length << " at " << position;
                buffer[position] = 0x5A;
            }
        }
    }
}

TEST(ByteRoutinesEdges, LeadingZeroBytesStopsAtTheFirstOtherByte)
{
    // A null buffer counts as having no zero bytes, whatever length is given.
    EXPECT_EQ(LeadingZeroBytes(nullptr, 10), 0u);
    EXPECT_EQ(LeadingZeroBytes("\0", 0), 0u);
    // Lengths and places around the word, the stretch and an odd start.
    for (const size_t length : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 4095u, 4096u, 4097u, 10000u}) {
        for (const size_t offset : {0u, 3u}) {
            std::vector<uint8_t> storage(length + offset, 0);
            uint8_t* buffer = storage.data() + offset;
            // With no other byte present the result is the length itself, not a special value.
            EXPECT_EQ(LeadingZeroBytes(buffer, length), length) << length;
            // The last entry places the byte at the very end: for length 4097 that is 4096, for
            // 10000 it is 9999.
            for (const size_t position : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{4095}, size_t{4096},
                                          size_t{8200}, length - 1}) {
                // The list is shared by all lengths, so places beyond a short buffer are passed
                // over; length 1 tests only position 0.
                if (position >= length) continue;
                buffer[position] = 0x80;
                EXPECT_EQ(LeadingZeroBytes(buffer, length), position) << length << " at " << position;
                // Back to zero, or this byte would end the count early for the later positions.
                buffer[position] = 0;
            }
        }
    }
}

}  // namespace
}  // namespace vestrel
