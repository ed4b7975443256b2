// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>

#include "signatures/datastream.h"
#include "sigtest.h"

namespace vestrel {
namespace {

using test::TLogCapture;
using test::TWritableDisk;

// Holds a 4096-byte disk in memory read through two layers: the disk stream wraps the disk, and
// the comfort stream wraps the disk stream. Each layer keeps the address of the one below, so the
// members must stay declared in this order. Tests put bytes straight into the disk and read them
// back through the streams, and most check the position as well as the value.
class DataStreamTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(disk.open(false)); }
    void TearDown() override { disk.close(); }

    TWritableDisk disk{512, 8};
    TDiskDataStream inner{&disk};
    TComfortDataStream stream{&inner};
    // Must equal the disk's block size times its block count, as the expected end positions are
    // computed from it.
    const int64_t size = 512 * 8;
};

TEST_F(DataStreamTest, GuardedReadsAndDataNearTheEnd)
{
    TLogCapture log(TLogLevel::Error);
    // One byte more than the largest count accepted below, so even the refused 100001 would fit.
    char buffer[100001];
    stream.Seek(size - 10, TSeekOrigin::Beginning);
    // A count of 100000 is accepted and cut to the 10 bytes left, with an error logged. One more
    // is refused outright in the loop below.
    EXPECT_EQ(stream.Read(buffer, 100000), 10);
    EXPECT_TRUE(log.contains("TDataStream.Read error: cannot read after stream end"));

    for (const int32_t bad : {100001, -1}) {
        EXPECT_EQ(stream.Read(buffer, bad), 0);
        EXPECT_TRUE(log.contains("TDataStream.Read error: parameter mismatch (cnt=" + std::to_string(bad) + ")"));
    }
    // Zero also reads nothing, but it is reported with its own message.
    EXPECT_EQ(stream.Read(buffer, 0), 0);
    EXPECT_TRUE(log.contains("count is negative or zero!"));

    stream.Seek(size - 3, TSeekOrigin::Beginning);
    // Unlike Read, getData gives no partial result: with 3 bytes left a request for 4 returns null
    // and leaves the position alone, while exactly 3 succeeds.
    EXPECT_EQ(stream.getData(4), nullptr);
    EXPECT_EQ(stream.position(), size - 3);
    EXPECT_NE(stream.getData(3), nullptr);
    EXPECT_EQ(stream.position(), size);
}

TEST_F(DataStreamTest, SeekFromTheEndCountsBackwards)
{
    struct Case {
        int64_t offset;
        TSeekOrigin origin;
        int64_t result;
    };
    // An offset from the end is a positive distance backwards: 100 gives 4096 - 100 = 3996, and -1
    // would lie past the end. The end itself, 4096, is a valid position, 4097 is not.
    const Case cases[] = {
        {0, TSeekOrigin::End, size},         {-1, TSeekOrigin::End, -1},
        {100, TSeekOrigin::End, size - 100}, {size + 1, TSeekOrigin::Beginning, -1},
        {-1, TSeekOrigin::Beginning, -1},    {10, TSeekOrigin::Current, 10},
    };
    for (const Case& c : cases) {
        for (TDataStream* s : {static_cast<TDataStream*>(&inner), static_cast<TDataStream*>(&stream)}) {
            // Starting from 0 makes the relative case land on 10 and shows that a refused seek
            // does not move the stream.
            s->Seek(0, TSeekOrigin::Beginning);
            EXPECT_EQ(s->Seek(c.offset, c.origin), c.result) << c.offset;
            EXPECT_EQ(s->GetPosition(), c.result < 0 ? 0 : c.result);
        }
    }
}

TEST_F(DataStreamTest, ReadersInBothByteOrders)
{
    // The explicit length keeps the zero bytes, which would otherwise end the string after two
    // characters.
    disk.put(100, std::string("\x01\x02\x00\x00\x02\x00\x00\x00", 8));
    disk.put(200, "abcdef");
    struct Case {
        bool little;
        uint16_t word;
        uint32_t dword;
        uint64_t qword;
    };
    // The first two bytes, 01 02, are 0x0201 = 513 in little-endian order and 0x0102 = 258 in
    // big-endian order.
    const Case cases[] = {
        {true, 513, 0x0201, 2ULL * (1ULL << 32) + 0x0201},
        {false, 258, 0x01020000, 0x0102000002000000ULL},
    };
    for (const Case& c : cases) {
        stream.setLittleEndian(c.little);
        stream.Seek(100, TSeekOrigin::Beginning);
        EXPECT_EQ(stream.ReadWord(), c.word);
        stream.Seek(100, TSeekOrigin::Beginning);
        EXPECT_EQ(stream.ReadDWord(), c.dword);
        stream.Seek(100, TSeekOrigin::Beginning);
        EXPECT_EQ(stream.ReadQWord(), c.qword);
        stream.Seek(100, TSeekOrigin::Beginning);
        EXPECT_EQ(stream.ReadValue(2), c.word);
        // A width of 3 is not supported: the answer is 0 and nothing is consumed, so the position
        // stays where the 2-byte read left it.
        EXPECT_EQ(stream.ReadValue(3), 0);
        EXPECT_EQ(stream.position(), 102);
    }
    stream.setLittleEndian(true);
    stream.Seek(100, TSeekOrigin::Beginning);
    // The value takes one byte, but the position moves on by four, from 100 to 104, past the
    // padding.
    EXPECT_EQ(stream.ReadPaddedValue(1), 1);
    EXPECT_EQ(stream.position(), 104);

    stream.Seek(200, TSeekOrigin::Beginning);
    EXPECT_EQ(stream.ReadString(3), "abc");
    EXPECT_TRUE(stream.matchString("def"));
    stream.Seek(200, TSeekOrigin::Beginning);
    // A failed match still consumes the compared length, so a caller that wants to try another
    // string must seek back first.
    EXPECT_FALSE(stream.matchString("abX"));
    EXPECT_EQ(stream.position(), 203);
    EXPECT_TRUE(stream.matchString(""));
    EXPECT_EQ(stream.position(), 203);

    // Past the end a byte counts as 0 and the position stays.
    stream.Seek(size - 1, TSeekOrigin::Beginning);
    EXPECT_EQ(stream.ReadWord(), 0);
    EXPECT_EQ(stream.position(), size);
    // At the end a string comes back empty, not filled up with zeros.
    EXPECT_EQ(stream.ReadString(4), "");
}

TEST_F(DataStreamTest, ByteReadersAfterOtherReadsOfTheStream)
{
    // The readers' window must not serve bytes of an earlier read once the
    // stream has been read some other way.
    disk.put(0, "AAAA");
    // Offsets 0 and 2000 lie in different blocks, and the different letters reveal which read a
    // stale byte came from.
    disk.put(2000, "BBBB");
    EXPECT_EQ(stream.ReadByte(), 'A');
    char buffer[4];
    stream.Seek(2000, TSeekOrigin::Beginning);
    ASSERT_EQ(stream.Read(buffer, 4), 4);
    stream.Seek(1, TSeekOrigin::Beginning);
    EXPECT_EQ(stream.ReadByte(), 'A');
    stream.Seek(2001, TSeekOrigin::Beginning);
    EXPECT_EQ(stream.ReadByte(), 'B');
}

TEST_F(DataStreamTest, BytesLentInPlaceServeTheReadsInsideThemOnly)
{
    std::string pattern(static_cast<size_t>(size), '\0');
    // The second term keeps the pattern from repeating every 256 bytes, so data taken from the
    // wrong block cannot compare equal.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 + i / 251);
    disk.put(0, pattern);
    // The disk's bytes 1000 to 1600, lent as the scan lends its block.
    const std::string lent = pattern.substr(1000, 600);
    const auto* lentData = reinterpret_cast<const uint8_t*>(lent.data());
    // The stream may hand out pointers into this buffer, so it has to outlive the loan.
    inner.setBytesInPlace(lentData, 1000, 600);
    struct Case {
        int64_t offset;
        int32_t count;
        bool inPlace;
    };
    // The loan covers 1000 up to but not including 1600. A request that crosses either border,
    // such as 1590 + 20 = 1610, must be served wholly from the disk.
    const Case cases[] = {
        {1000, 600, true}, {1100, 100, true}, {1599, 1, true},
        {999, 10, false},  {1590, 20, false}, {1600, 1, false}, {0, 512, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(inner.Seek(c.offset, TSeekOrigin::Beginning), c.offset);
        const uint8_t* data = inner.getData(c.count);
        ASSERT_NE(data, nullptr) << c.offset;
        // Equal addresses prove that nothing was copied: offset 1100 must give the lent buffer's
        // byte 100.
        EXPECT_EQ(data == lentData + (c.offset - 1000), c.inPlace) << c.offset << "+" << c.count;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(c.count)),
                  pattern.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.count)))
            << c.offset << "+" << c.count;
        EXPECT_EQ(inner.Seek(0, TSeekOrigin::Current), c.offset + c.count);
        std::string copy(static_cast<size_t>(c.count), '\0');
        inner.Seek(c.offset, TSeekOrigin::Beginning);
        ASSERT_EQ(inner.Read(copy.data(), c.count), c.count);
        EXPECT_EQ(copy, pattern.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.count))) << c.offset;
    }
    inner.bytesNoLongerInPlace();
    inner.Seek(1000, TSeekOrigin::Beginning);
    const uint8_t* data = inner.getData(600);
    ASSERT_NE(data, nullptr);
    // The same range was served in place above, so a different address shows that the loan has
    // ended.
    EXPECT_NE(data, lentData);
}

TEST_F(DataStreamTest, SearchFindsTheFirstOccurrenceAcrossChunks)
{
    struct Case {
        int64_t at;            // where the bytes are put
        std::string bytes;
        std::string pattern;
        int64_t maxDistance;
        bool found;
        int64_t position;      // after the search
    };
    // A hit leaves the position on the first byte of the match, a miss on the distance limit. An
    // empty pattern, or one longer than a chunk, is refused before any reading, so the position
    // stays at 0. In the first case the search must try again at the second FF, hence 11 and not
    // 10.
    const Case cases[] = {
        {10, "\xFF\xFF\xD9", "\xFF\xD9", 100, true, 11},
        // Across the border of two 1024-byte chunks.
        {1023, "\xFF\xD9", "\xFF\xD9", 4000, true, 1023},
        {2047, "\xFF\xD8\xFF", "\xFF\xD8\xFF", 4000, true, 2047},
        // It must end within the distance.
        {98, "\xFF\xD9", "\xFF\xD9", 99, false, 99},
        {98, "\xFF\xD9", "\xFF\xD9", 100, true, 98},
        {size - 2, "\xFF\xD9", "\xFF\xD9", 1 << 20, true, size - 2},
        {10, "x", "", 100, false, 0},
        {10, "x", std::string(1025, 'x'), 5000, false, 0},
    };
    for (const Case& c : cases) {
        // Bytes left by an earlier case at a lower offset would be found first.
        std::fill(disk.bytes.begin(), disk.bytes.end(), 0);
        disk.put(static_cast<size_t>(c.at), c.bytes);
        stream.Seek(0, TSeekOrigin::Beginning);
        EXPECT_EQ(stream.searchString(c.pattern, c.maxDistance), c.found) << c.at;
        EXPECT_EQ(stream.position(), c.position) << c.at;
    }
    std::fill(disk.bytes.begin(), disk.bytes.end(), 0);
    stream.Seek(size - 100, TSeekOrigin::Beginning);
    EXPECT_FALSE(stream.searchString("\xFF\xD9", 1 << 20));
    // A distance reaching beyond the disk is cut at its end.
    EXPECT_EQ(stream.position(), size);
}

TEST_F(DataStreamTest, PositionStack)
{
    TLogCapture log(TLogLevel::Debug);
    stream.Seek(300, TSeekOrigin::Beginning);
    // push returns the index of the new entry and does not move the stream; pop goes back to the
    // latest entry, so 900 is dropped for 700 and then 300.
    EXPECT_EQ(stream.push(), 0);
    EXPECT_TRUE(log.contains("push: 300\\n"));
    stream.Seek(700, TSeekOrigin::Beginning);
    EXPECT_EQ(stream.push(), 1);
    stream.Seek(900, TSeekOrigin::Beginning);
    stream.pop();
    EXPECT_EQ(stream.position(), 700);
    stream.pop();
    EXPECT_EQ(stream.position(), 300);
    stream.Seek(50, TSeekOrigin::Beginning);
    // With nothing saved, pop only logs an error and the position stays at 50.
    stream.pop();
    EXPECT_EQ(stream.position(), 50);
    EXPECT_TRUE(log.contains(">>>>> ERROR: stack is empty!\\n"));
}

}  // namespace
}  // namespace vestrel
