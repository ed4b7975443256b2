// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/byteorder.h"

#include <gtest/gtest.h>

#include <array>

namespace vestrel {
namespace {

// Checks loads and stores in both byte orders against literal byte patterns, then the bounds
// checks of a view over a buffer. The free functions take a bare pointer, so the caller alone
// keeps them inside the array. The view is given its length as well and throws EByteRange for a
// field that would leave it.
TEST(ByteOrder, ReadsAndWritesBothOrders)
{
    const std::array<uint8_t, 8> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(LE16(bytes.data()), 0x0201);
    EXPECT_EQ(LE32(bytes.data()), 0x04030201u);
    EXPECT_EQ(LE64(bytes.data()), 0x8807060504030201ull);
    EXPECT_EQ(BE16(bytes.data()), 0x0102);
    EXPECT_EQ(BE32(bytes.data()), 0x01020304u);
    EXPECT_EQ(BE64(bytes.data()), 0x0102030405060788ull);
    // The width is a run-time argument, lowest byte first: three bytes give 0x030201, none give 0.
    EXPECT_EQ(LEN(bytes.data(), 3), 0x030201u);
    EXPECT_EQ(LEN(bytes.data(), 0), 0u);

    std::array<uint8_t, 8> out{};
    PutLE64(out.data(), 0x8807060504030201ull);
    EXPECT_EQ(out, bytes);
    PutBE64(out.data(), 0x0102030405060788ull);
    EXPECT_EQ(out, bytes);
    PutLE16(out.data(), 0xBEEF);
    PutBE32(out.data() + 2, 0xCAFEF00D);
    EXPECT_EQ(LE16(out.data()), 0xBEEF);
    EXPECT_EQ(BE32(out.data() + 2), 0xCAFEF00Du);
}

TEST(ByteOrder, ViewRefusesFieldsOutsideItsBuffer)
{
    const std::array<uint8_t, 6> bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const TByteView view(bytes.data(), bytes.size());
    EXPECT_EQ(view.le32(2), 0xFFEEDDCCu);
    EXPECT_EQ(view.be16(4), 0xEEFF);
    EXPECT_THROW(view.le32(3), EByteRange);
    EXPECT_THROW(view.u8(6), EByteRange);
    EXPECT_THROW(view.le16(SIZE_MAX), EByteRange);  // no wrap-around of ofs + len
    // An empty range may begin right at the end, but not beyond it.
    EXPECT_TRUE(view.has(6, 0));
    EXPECT_FALSE(view.has(7, 0));
    // Offsets in the sub-view count from its own start.
    const TByteView tail = view.sub(4, 2);
    EXPECT_EQ(tail.le16(0), 0xFFEE);
    EXPECT_THROW(tail.u8(2), EByteRange);
    EXPECT_THROW(view.sub(5, 2), EByteRange);
}

}  // namespace
}  // namespace vestrel
