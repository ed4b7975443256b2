// SPDX-License-Identifier: GPL-3.0-or-later
// LZNT1 units built byte by byte: token splits by output position,
// overlapping references, the output limit, and chunks that must fail.
#include "ntfstest.h"

namespace vestrel::test {
namespace {

// Builds one compressed chunk from items: a literal byte or a token.
class ChunkBuilder {
public:
    ChunkBuilder& literal(uint8_t byte)
    {
        items_.push_back({false, byte});
        return *this;
    }
    ChunkBuilder& literals(const std::string& text)
    {
        for (char c : text) literal(static_cast<uint8_t>(c));
        return *this;
    }
    ChunkBuilder& token(uint16_t value)
    {
        items_.push_back({true, value});
        return *this;
    }
    // Header and data of the chunk.
    std::vector<uint8_t> build() const
    {
        std::vector<uint8_t> data;
        for (size_t i = 0; i < items_.size(); i += 8) {
            const size_t flagAt = data.size();
            data.push_back(0);
            for (size_t j = i; j < items_.size() && j < i + 8; ++j) {
                if (items_[j].isToken) {
                    data[flagAt] |= static_cast<uint8_t>(1u << (j - i));
                    data.push_back(static_cast<uint8_t>(items_[j].value));
                    data.push_back(static_cast<uint8_t>(items_[j].value >> 8));
                } else {
                    data.push_back(static_cast<uint8_t>(items_[j].value));
                }
            }
        }
        std::vector<uint8_t> chunk(2);
        PutLE16(chunk.data(), static_cast<uint16_t>(0xB000 | (data.size() - 1)));
        chunk.insert(chunk.end(), data.begin(), data.end());
        return chunk;
    }

private:
    struct Item {
        bool isToken;
        uint16_t value;
    };
    std::vector<Item> items_;
};

struct Decoded {
    bool ok;
    uint32_t produced;
    std::string output;
};

// Decodes source as one unit of unitSize bytes (source zero-padded to it,
// as the sparse tail of a unit reads).
Decoded Decode(std::vector<uint8_t> source, uint32_t unitSize = 65536, uint32_t capacity = 65536)
{
    source.resize(std::max<size_t>(source.size(), unitSize), 0);
    std::string out(capacity, '\xEE');
    uint32_t produced = 0;
    const bool ok = DecompressBufLZ77(source.data(), reinterpret_cast<uint8_t*>(out.data()), unitSize, capacity,
                                      produced);
    return {ok, produced, out.substr(0, produced)};
}

std::string Letters(size_t n)
{
    std::string text;
    for (size_t i = 0; i < n; ++i) text += static_cast<char>('A' + i % 26);
    return text;
}

TEST(Lznt1, EmptyUnitAndStoredChunk)
{
    const Decoded empty = Decode({0, 0});
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.produced, 0u);

    std::vector<uint8_t> stored = {0xFF, 0x3F};
    for (int i = 0; i < 4096; ++i) stored.push_back(static_cast<uint8_t>(i * 7));
    const Decoded copy = Decode(stored);
    EXPECT_TRUE(copy.ok);
    ASSERT_EQ(copy.produced, 4096u);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(static_cast<uint8_t>(copy.output[i]), static_cast<uint8_t>(i * 7));
}

TEST(Lznt1, TokenSplitFollowsTheOutputPosition)
{
    struct Case {
        size_t position;   // literals before the token
        uint16_t token;    // distance field and length field
        size_t distance;   // what the split at that position makes of it
        size_t length;
    };
    const Case cases[] = {
        {1, 0x0007, 1, 10},                // 4-bit distance, 12-bit length
        {16, (15 << 12) | 1, 16, 4},       // the last position with the 4/12 split
        {17, (16 << 11) | 0, 17, 3},       // 5/11: a 4/12 split would give distance 9
        {2049, (2048 << 4) | 2, 2049, 5},  // 12/4
    };
    for (const Case& c : cases) {
        const std::string text = Letters(c.position);
        const Decoded d = Decode(ChunkBuilder().literals(text).token(c.token).build());
        EXPECT_TRUE(d.ok) << c.position;
        std::string expected = text;
        for (size_t i = 0; i < c.length; ++i) expected += expected[expected.size() - c.distance];
        EXPECT_EQ(d.output, expected) << c.position;
    }
}

TEST(Lznt1, OverlappingReferenceRepeatsAndOutputStopsAtTheLimit)
{
    const auto chunk = ChunkBuilder().literal('a').token(0x0007).literal('b').build();
    const Decoded d = Decode(chunk);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.output, std::string(11, 'a') + "b");
    // A source of 6 bytes also limits the output to 6 bytes: success in the
    // middle of the reference.
    const auto small = ChunkBuilder().literal('a').token(0x0007).build();
    const Decoded cut = Decode(small, static_cast<uint32_t>(small.size()), 64);
    EXPECT_TRUE(cut.ok);
    EXPECT_EQ(cut.output, std::string(6, 'a'));
}

TEST(Lznt1, ChunksFollowEachOther)
{
    // The first chunk fills its 4,096 bytes exactly; the second starts at 4096.
    const auto first = ChunkBuilder().literals(Letters(8)).token((7 << 12) | (4088 - 3)).build();
    const auto second = ChunkBuilder().literals("tail").build();
    std::vector<uint8_t> unit = first;
    unit.insert(unit.end(), second.begin(), second.end());
    const Decoded d = Decode(unit);
    EXPECT_TRUE(d.ok);
    ASSERT_EQ(d.produced, 4100u);
    EXPECT_EQ(d.output.substr(4096), "tail");
    EXPECT_EQ(d.output.substr(4088, 8), Letters(8));
}

TEST(Lznt1, MalformedChunksFail)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> source;
        uint32_t unitSize;
        uint32_t capacity;
        const char* error;
    };
    std::vector<uint8_t> cutStored = {0x10, 0x30};  // stored, size field 0x10
    cutStored.resize(100, 1);
    auto twoChunks = ChunkBuilder().literals("xy").build();
    const auto early = ChunkBuilder().literal('z').token(1 << 12).build();  // distance 2 at position 1
    twoChunks.insert(twoChunks.end(), early.begin(), early.end());
    const Case cases[] = {
        {"chunk past the source", {0x20, 0xB0, 0x00, 'a'}, 4, 4, "Error 6"},
        {"stored chunk cut by the source", cutStored, 100, 8192, "Error 6"},
        {"reference at the first position", ChunkBuilder().token(0).build(), 65536, 65536, "Error 2"},
        {"reference before the chunk", twoChunks, 65536, 65536, "Error 2"},
        {"chunk longer than 4096", ChunkBuilder().literal('a').token(0x0FFF).token(0x0FFF).build(), 65536, 65536,
         "Error 1"},
        {"literal past the capacity", ChunkBuilder().literals("abc").build(), 64, 2, "Error 4"},
        {"reference past the capacity", ChunkBuilder().literal('a').token(0x0007).build(), 64, 5, "Error 3"},
        {"token cut by the chunk end", {0x01, 0xB0, 0x01, 0x05}, 64, 64, "Error 6"},
    };
    for (const Case& c : cases) {
        NtfsLogCapture log;
        const Decoded d = Decode(c.source, c.unitSize, c.capacity);
        EXPECT_FALSE(d.ok) << c.what;
        const std::string text = std::string("DecompressBufLZ77: ") + c.error;
        EXPECT_EQ(log.levelOf(text), TLogLevel::Debug) << c.what;
        // No class prefix: the routine logs through the global logger.
        EXPECT_EQ(log.line(text).rfind("DecompressBufLZ77", 0), 0u) << c.what;
        EXPECT_LE(d.produced, c.capacity) << c.what;
    }
}

}  // namespace
}  // namespace vestrel::test
