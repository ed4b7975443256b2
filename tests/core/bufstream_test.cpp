// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/bufstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/streams.h"

namespace vestrel {
namespace {

TEST(BufMemoryStream, ReadsTheCallersMemoryInPlaceAndNeverPastItsEnd)
{
    const std::string data = "0123456789";
    TBufMemoryStream stream(data.data(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(stream.Memory(), reinterpret_cast<const uint8_t*>(data.data())) << "nothing is copied";
    EXPECT_EQ(stream.GetSize(), 10);

    char buffer[16] = {};
    // Three of the ten bytes remain after position 7, so the request for 16 yields 3 and the next
    // one 0.
    EXPECT_EQ(stream.Seek(7, TSeekOrigin::Beginning), 7);
    EXPECT_EQ(stream.Read(buffer, 16), 3) << "a read is cut at the end of the memory";
    EXPECT_EQ(std::string(buffer, 3), "789");
    EXPECT_EQ(stream.Read(buffer, 16), 0);
    // Read reports a short count, while ReadBuffer throws unless it gets every byte asked for.
    EXPECT_THROW(stream.ReadBuffer(buffer, 1), EReadError);

    EXPECT_EQ(stream.Seek(-4, TSeekOrigin::End), 6);
    EXPECT_EQ(stream.Seek(2, TSeekOrigin::Current), 8);
    stream.ReadBuffer(buffer, 2);
    EXPECT_EQ(std::string(buffer, 2), "89");
}

TEST(BufMemoryStream, RefusesSeeksOutsideItsDataAndEveryWrite)
{
    const char data[4] = {'a', 'b', 'c', 'd'};
    TBufMemoryStream stream(data, 4);
    // A start in the middle makes a wrongly moved position visible in both directions.
    stream.SetPosition(2);
    struct Case {
        int64_t offset;
        TSeekOrigin origin;
    };
    // From position 2 of 4 bytes, +3 would land on 5 and -3 on -1. INT64_MAX from position 2 has a
    // sum that does not fit int64_t, so the range check must hold without relying on it.
    for (const Case c : {Case{5, TSeekOrigin::Beginning}, Case{-1, TSeekOrigin::Beginning},
                         Case{3, TSeekOrigin::Current}, Case{-3, TSeekOrigin::Current}, Case{1, TSeekOrigin::End},
                         Case{-5, TSeekOrigin::End}, Case{INT64_MAX, TSeekOrigin::Current},
                         Case{INT64_MIN, TSeekOrigin::End}}) {
        EXPECT_EQ(stream.Seek(c.offset, c.origin), -1) << c.offset;
        EXPECT_EQ(stream.GetPosition(), 2) << "a refused seek leaves the position";
    }
    EXPECT_EQ(stream.Seek(0, TSeekOrigin::End), 4) << "the end itself is a position";
    EXPECT_THROW(stream.SetPosition(9), EStreamError);
    EXPECT_THROW(stream.Write("x", 1), EWriteError);
    EXPECT_THROW(stream.SetSize(2), EStreamError);
    EXPECT_EQ(std::memcmp(data, "abcd", 4), 0);

    // A null pointer overrides the stated length of 100.
    TBufMemoryStream empty(nullptr, 100);
    EXPECT_EQ(empty.GetSize(), 0) << "no memory, no data";
}

TEST(MemoryStream, GrowsOnWriteAndCopiesBetweenStreams)
{
    TMemoryStream stream;
    stream.WriteBuffer("hello", 5);
    EXPECT_EQ(stream.Seek(1, TSeekOrigin::Beginning), 1);
    // Overwrites in place: bytes 1 and 2 change and the size stays 5.
    stream.WriteBuffer("EL", 2);
    EXPECT_EQ(stream.DataAsString(), "hELlo");
    EXPECT_EQ(stream.Seek(1, TSeekOrigin::End), -1);

    const std::string source = "abcdefgh";
    TBufMemoryStream from(source.data(), static_cast<int64_t>(source.size()));
    // Leaves "fgh", exactly the three bytes the copy asks for.
    from.SetPosition(5);
    stream.Seek(0, TSeekOrigin::End);
    EXPECT_EQ(stream.CopyFrom(from, 3), 3);
    EXPECT_EQ(stream.DataAsString(), "hELlofgh");
    from.SetPosition(6);
    EXPECT_THROW(stream.CopyFrom(from, 3), EReadError) << "only two bytes are left";

    TMemoryStream whole;
    // Copies from the start whatever the source's position, which is no longer 0 here.
    EXPECT_EQ(whole.CopyFrom(from, 0), 8) << "a count of 0 copies the whole source";
    EXPECT_EQ(whole.DataAsString(), source);

    // Shrinking pulls a position beyond the new end back to it, here to 3.
    whole.SetSize(3);
    EXPECT_EQ(whole.GetPosition(), 3);
    EXPECT_EQ(whole.DataAsString(), "abc");
    EXPECT_THROW(whole.SetSize(-1), EStreamError);
}

}  // namespace
}  // namespace vestrel
