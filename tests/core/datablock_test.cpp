// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/datablock.h"
#include "core/logging.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vestrel {
namespace {

// Checks a memory block of memsize times memcount bytes as it is allocated, resized, pointed at
// borrowed memory and filled. The fixture puts its own logger in globalLogger and keeps the error
// lines, which LoggedError searches for a fragment. Refusals come in two forms: a zero size or a
// copy that does not fit returns false, while an out-of-bounds size or a null pointer given to
// alloc, realloc or setPtr throws. Both log an error, and a block that already holds memory keeps
// it.
class TDataBlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = globalLogger;
        globalLogger = &logger_;
        // The sink lets finer levels through, so the level is tested again here; otherwise errors_
        // would also collect ordinary messages.
        logger_.AddSink(std::make_unique<TCallbackLogSink>(TLogLevel::Debug2, [this](TLogLevel level, const std::string& line) {
            if (level == TLogLevel::Error) errors_.push_back(line);
        }));
        logger_.SetLogLevel(TLogLevel::Info);
    }
    void TearDown() override { globalLogger = previous_; }

    bool LoggedError(const std::string& text) const
    {
        for (const std::string& line : errors_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    TLogger logger_;
    TLogger* previous_ = nullptr;
    std::vector<std::string> errors_;
};

TEST_F(TDataBlockTest, AllocAndReallocKeepContents)
{
    TDataBlock block;
    EXPECT_EQ(block.getSize(), 0);
    EXPECT_FALSE(block.alloc(4, 0));
    EXPECT_TRUE(LoggedError("TDataBlock > alloc failed"));
    EXPECT_EQ(block.data(), nullptr);
    EXPECT_FALSE(block.owns());

    ASSERT_TRUE(block.alloc(2, 4));
    EXPECT_EQ(block.getSize(), 8);
    EXPECT_TRUE(block.owns());
    std::memcpy(block.data(), "abcdefgh", 8);
    // Growing from 8 to 524288 bytes may well move the block, so the first 8 bytes show that the
    // contents went along.
    ASSERT_TRUE(block.realloc(512, 1024));
    EXPECT_EQ(block.getSize(), 512 * 1024);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data()), 8), "abcdefgh");

    // A resize to nothing fails and keeps the block and its contents.
    EXPECT_FALSE(block.realloc(0, 10));
    EXPECT_TRUE(LoggedError("realloc failed"));
    EXPECT_EQ(block.memsize(), 512);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data()), 8), "abcdefgh");

    block.freeBlock();
    EXPECT_EQ(block.data(), nullptr);
    EXPECT_EQ(block.getSize(), 0);
}

TEST_F(TDataBlockTest, BorrowedMemoryIsNeverFreed)
{
    // A borrowed stack buffer that the block freed would make the sanitizer
    // abort the test.
    char borrowed[16] = "borrowed memory";
    {
        TDataBlock block;
        ASSERT_TRUE(block.alloc(1, 32));
        block.setPtr(borrowed, 4, 4);  // frees the owned block first
        EXPECT_EQ(block.data(), reinterpret_cast<uint8_t*>(borrowed));
        EXPECT_FALSE(block.owns());
        EXPECT_EQ(block.getSize(), 16);

        // Borrowed memory cannot be resized in place, so the block gets memory of its own and
        // becomes an owner again.
        ASSERT_TRUE(block.realloc(1, 64));
        EXPECT_NE(block.data(), reinterpret_cast<uint8_t*>(borrowed));
        EXPECT_TRUE(block.owns());
        // The block ends its life while borrowing, so its destructor is tested too.
        block.setPtr(borrowed, 1, 16);
    }
    EXPECT_STREQ(borrowed, "borrowed memory");
}

TEST_F(TDataBlockTest, InitWithDataCopiesOnlyWhatFits)
{
    TDataBlock block;
    ASSERT_TRUE(block.alloc(4, 4));
    std::memset(block.data(), '.', 16);
    const char source[] = "0123456789ABCDEF";

    // Sizes of zero stand for the whole block, here 16 bytes. The source has 16 characters and a
    // terminator, so it is long enough.
    EXPECT_TRUE(block.initWithData(source, 0, 0, 0));
    EXPECT_EQ(std::memcmp(block.data(), source, 16), 0);

    std::memset(block.data(), '.', 16);
    // Offset 12 plus 4 bytes ends exactly at 16, the last copy that fits.
    EXPECT_TRUE(block.initWithData("wxyz", 12, 1, 4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data()), 16), "............wxyz");

    struct Refused {
        int64_t offset;
        int32_t memsize, memcount;
    };
    // Zero sizes at offset 1 would need 17 bytes. The largest offset would overflow if the length
    // were simply added, and -4 times -4 is a plausible 16, so the factors have to be checked
    // before the product.
    for (const Refused& r : std::vector<Refused>{
             {1, 0, 0}, {-1, 1, 1}, {0, 17, 1}, {16, 1, 1}, {0, INT_MAX, INT_MAX}, {INT64_MAX, 1, 1}, {0, -4, -4}}) {
        SCOPED_TRACE(r.offset);
        // Cleared so that each case must log its own error.
        errors_.clear();
        EXPECT_FALSE(block.initWithData(source, r.offset, r.memsize, r.memcount));
        EXPECT_TRUE(LoggedError("initWithData"));
    }
    // Still the text of the last good copy: a refused one writes nothing, not even the part that
    // would fit.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data()), 16), "............wxyz");
}

TEST_F(TDataBlockTest, OutOfBoundsRequestsAreRefusedNotShortened)
{
    char buffer[8] = {};
    // Each request is paired with a part of the expected message. The one for the null pointer
    // stops at "ptr=", since the printed form of a pointer differs between platforms. Two factors
    // of 0x800000 make 2 to the power of 46, whose low 32 bits are zero, so a 32-bit product would
    // hide the excess.
    const std::vector<std::pair<const char*, std::function<void(TDataBlock&)>>> requests = {
        {"alloc: incorrect parameters! (memsize=-1, memcount=4)", [](TDataBlock& b) { b.alloc(-1, 4); }},
        {"alloc: incorrect parameters! (memsize=4, memcount=8388609)", [](TDataBlock& b) { b.alloc(4, 0x800001); }},
        // Each factor is in bounds, the product is not.
        {"realloc: incorrect parameters! (memsize=8388608, memcount=8388608)",
         [](TDataBlock& b) { b.realloc(0x800000, 0x800000); }},
        {"setPtr: incorrect parameters! (memsize=-1, memcount=1)", [&](TDataBlock& b) { b.setPtr(buffer, -1, 1); }},
        {"setPtr: incorrect parameters! (memsize=1, memcount=1, ptr=", [](TDataBlock& b) { b.setPtr(nullptr, 1, 1); }},
    };
    for (const auto& [message, request] : requests) {
        SCOPED_TRACE(message);
        // A new block for each request, so the state compared below cannot stem from an earlier
        // one.
        TDataBlock block;
        ASSERT_TRUE(block.alloc(1, 8));
        uint8_t* const before = block.data();
        try {
            request(block);
            ADD_FAILURE() << "not refused";
        } catch (const EDataBlockError& e) {
            EXPECT_NE(e.message().find(message), std::string::npos) << e.message();
        }
        EXPECT_TRUE(LoggedError(message));
        // The refusal must come before the old memory is freed or replaced, so address, size and
        // ownership are all unchanged.
        EXPECT_EQ(block.data(), before);
        EXPECT_EQ(block.getSize(), 8);
        EXPECT_TRUE(block.owns());
    }
}

}  // namespace
}  // namespace vestrel
