// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/zerochunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/bytebuffers.h"

namespace vestrel::test {
namespace {

// Lines of 6,500 bytes: chunks of 102, the last one 74 bytes long.
constexpr uint32_t LineBytes = 6500;
constexpr uint32_t Lines = 4;

// The word a look at every byte of each chunk gives.
uint64_t ChunksOfZerosByHand(const uint8_t* line, uint32_t bytes, uint32_t chunkBytes)
{
    uint64_t word = 0;
    for (uint32_t chunk = 0; chunk < ZeroChunksPerLine && chunk * chunkBytes < bytes; ++chunk) {
        const uint8_t* from = line + chunk * chunkBytes;
        const uint8_t* to = line + std::min(bytes, (chunk + 1) * chunkBytes);
        if (std::all_of(from, to, [](uint8_t b) { return b == 0; })) word |= uint64_t{1} << chunk;
    }
    return word;
}

TEST(ZeroChunks, TheMapAnswersAsALookAtEveryByteWould)
{
    const uint32_t chunkBytes = ZeroChunkBytes(LineBytes);
    ASSERT_EQ(chunkBytes, 102u);
    // Where the bytes that are not zeros lie: at chunk borders, in the short
    // last chunk, on the first byte of a line, and nowhere in line 2.
    const std::vector<uint32_t> others = {0,           101,         102,          1000,         LineBytes - 75,
                                          LineBytes - 74, LineBytes - 1, LineBytes,  LineBytes + 3000,
                                          3 * LineBytes + 5000};
    std::vector<uint8_t> bytes(size_t{Lines} * LineBytes, 0);
    for (uint32_t at : others) bytes[at] = 0x5a;

    std::vector<uint64_t> words;
    for (uint32_t line = 0; line < Lines; ++line) {
        words.push_back(FindZeroChunks(bytes.data() + line * LineBytes, LineBytes, chunkBytes));
        EXPECT_EQ(words.back(), ChunksOfZerosByHand(bytes.data() + line * LineBytes, LineBytes, chunkBytes))
            << "line " << line;
    }
    EXPECT_EQ(words[2], ~uint64_t{0});
    EXPECT_EQ(FindZeroChunks(bytes.data(), 150, chunkBytes), ChunksOfZerosByHand(bytes.data(), 150, chunkBytes));

    const int64_t firstLineOffset = 1 << 20;
    const std::vector<uint64_t> unknown(Lines, 0);
    struct Case {
        const char* name;
        TZeroChunkMap map;
    };
    const Case cases[] = {
        {"found by the read", {words.data(), Lines, firstLineOffset, LineBytes, chunkBytes}},
        {"nothing known", {unknown.data(), Lines, firstLineOffset, LineBytes, chunkBytes}},
        {"no map", {}},
        // Only the first two lines mapped: the others are looked at.
        {"fewer lines", {words.data(), 2, firstLineOffset, LineBytes, chunkBytes}},
    };
    for (const Case& c : cases)
        for (uint32_t from = 0; from < bytes.size(); from += 37)
            for (const uint32_t count : {1u, 101u, 1000u, LineBytes, 3 * LineBytes}) {
                const uint32_t length = std::min<uint32_t>(count, static_cast<uint32_t>(bytes.size()) - from);
                ASSERT_EQ(c.map.leadingZeroBytes(bytes.data() + from, firstLineOffset + from, length),
                          LeadingZeroBytes(bytes.data() + from, length))
                    << c.name << ": " << length << " bytes from " << from;
            }
}

}  // namespace
}  // namespace vestrel::test
