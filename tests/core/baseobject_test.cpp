// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/baseobject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace vestrel {
namespace {

// A logger at DEBUG2 whose lines the test reads.
class BaseObjectTest : public ::testing::Test {
protected:
    // Routes the process-wide logger to this fixture's own one, keeping the former pointer in
    // previous_. Each test gets a fresh fixture, so no lines carry over from one test to the next.
    void SetUp() override
    {
        previous_ = globalLogger;
        globalLogger = &logger_;
        logger_.AddSink(std::make_unique<TCallbackLogSink>(
            TLogLevel::Debug2, [this](TLogLevel level, const std::string& line) { lines_.push_back({level, line}); }));
        logger_.SetLogLevel(TLogLevel::Debug2);
        // Tests compare exact line counts, so whatever the setup itself may have logged is dropped
        // here.
        lines_.clear();
    }
    // Must run before logger_ is destroyed with the fixture; otherwise globalLogger would point at
    // a dead object.
    void TearDown() override { globalLogger = previous_; }

    // The defaulted comparison lets a single EXPECT_EQ check level and text together.
    struct Captured {
        TLogLevel level;
        std::string line;
        bool operator==(const Captured&) const = default;
    };

    TLogger logger_;
    TLogger* previous_ = nullptr;
    std::vector<Captured> lines_;
};

class TSample final : public TBaseObject {
    VESTREL_FINAL_CLASS(TSample)
};

// A second class with its own name, so that nested prefixes in a message can be told apart.
class TOtherSample final : public TBaseObject {
    VESTREL_FINAL_CLASS(TOtherSample)
};

TEST_F(BaseObjectTest, LogsItsLifeAtDebug2WithItsOwnAddress)
{
    // The life lines are written at Debug2, so at Info an object must come and go without a line.
    logger_.SetLogLevel(TLogLevel::Info);
    lines_.clear();
    { TSample quiet; }
    EXPECT_TRUE(lines_.empty());

    logger_.SetLogLevel(TLogLevel::Debug2);
    lines_.clear();
    // Declared outside the block because the Destroyed line can be checked only once the sample is
    // gone, when its address can no longer be taken.
    std::string address;
    {
        TSample sample;
        address = AddressText(&sample);
        // Log formats its text even without arguments, so "50%%" arrives as "50%".
        sample.Log(TLogLevel::Info, "50%% done");
    }
    // Two hexadecimal digits for each byte of a pointer, 16 digits where pointers have 8 bytes, so
    // leading zeros are kept.
    ASSERT_EQ(address.size(), sizeof(void*) * 2);
    EXPECT_EQ(address.find_first_not_of("0123456789ABCDEF"), std::string::npos) << address;
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0], (Captured{TLogLevel::Debug2, "TSample > Created (" + address + ")"}));
    EXPECT_EQ(lines_[1].line, "TSample > 50% done");
    EXPECT_EQ(lines_[2], (Captured{TLogLevel::Debug2, "TSample > Destroyed (" + address + ")"}));
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime calls these for every allocation and
// release, operator new and malloc alike.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                          void (*free_hook)(const volatile void*));

// Heap allocations of this thread while counting is on.
thread_local bool countingAllocations = false;
std::atomic<int> allocationsCounted{0};

// Runs on whichever thread allocates; the thread-local flag keeps allocations of other threads out
// of the count.
void CountAllocation(const volatile void*, size_t)
{
    if (countingAllocations) ++allocationsCounted;
}
void IgnoreFree(const volatile void*) {}

// Runs work with counting on and returns the number of allocations, or -1 if the hooks could not
// be installed. The -1 fails both the "equals 0" and the "more than 4000" check, so missing hooks
// cannot pass as "no allocations".
int AllocationsOf(void (*work)())
{
    // Static, so the hooks are installed once per process; a second pair would count each
    // allocation twice.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(CountAllocation, IgnoreFree) != 0;
    if (!installed) return -1;
    allocationsCounted = 0;
    countingAllocations = true;
    work();
    countingAllocations = false;
    return allocationsCounted;
}
#endif

// Every object writes its life lines, so with the level below DEBUG2 they
// must cost no formatting and no allocation; at DEBUG2 the same objects do
// allocate, which shows the count sees the lines' work.
TEST_F(BaseObjectTest, DroppedLifeLinesAllocateNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    // Captures nothing, which is what lets it convert to the plain function pointer AllocationsOf
    // takes.
    const auto manyObjects = [] {
        for (int i = 0; i < 1000; ++i) {
            TSample sample;
            TOtherSample other;
        }
    };
    logger_.SetLogLevel(TLogLevel::Debug);
    lines_.clear();
    EXPECT_EQ(AllocationsOf(manyObjects), 0);
    EXPECT_TRUE(lines_.empty());
    logger_.SetLogLevel(TLogLevel::Debug2);
    lines_.clear();
    // 1000 rounds of 2 objects with 2 life lines each give 4000 lines, and the work must cost more
    // than one allocation per line on average.
    EXPECT_GT(AllocationsOf(manyObjects), 4000);
    EXPECT_EQ(lines_.size(), 4000u);
#else
    GTEST_SKIP() << "allocations are counted through the address sanitizer's hooks";
#endif
}

TEST_F(BaseObjectTest, LogTreatsItsTextAsAFormatAndLogFmtPrefixesTheClass)
{
    TSample sample;
    lines_.clear();
    // No argument matches the %s, so the whole prefixed text is reported as badly formatted, at
    // Warning instead of the Info asked for.
    sample.Log(TLogLevel::Info, "unfinished %s");
    // Only the format is interpreted: the percent signs inside the string argument come out
    // unchanged.
    sample.LogFmt(TLogLevel::Warning, "read %d of %s", 7, "%s%n%x");
    // An argument of the wrong type is reported like a missing one and does not throw.
    sample.LogFmt(TLogLevel::Info, "%d", "not a number");
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0], (Captured{TLogLevel::Warning, "Badly formatted log message -- \"TSample > unfinished %s\"!"}));
    EXPECT_EQ(lines_[1], (Captured{TLogLevel::Warning, "TSample > read 7 of %s%n%x"}));
    EXPECT_EQ(lines_[2].line, "Badly formatted log message -- \"TSample > %d\"!");
}

// Each RaiseException puts its class in front of the message, so the outermost raiser comes first
// in the text.
TEST_F(BaseObjectTest, RaisedExceptionsCarryEveryRaisingClass)
{
    TSample inner;
    TOtherSample outer;
    lines_.clear();
    try {
        try {
            inner.RaiseException(EFatalError("disk gone"));
        } catch (EFatalError& e) {
            // Raises the caught exception again from within its handler; the type stays
            // EFatalError and the message already starts with "TSample > ".
            outer.RaiseException(e);
        }
        // Reached only if a RaiseException call came back instead of throwing.
        FAIL() << "RaiseException returned";
    } catch (const EFatalError& e) {
        EXPECT_EQ(e.message(), "TOtherSample > TSample > disk gone");
        outer.ExceptionCaught(e);
    }
    ASSERT_EQ(lines_.size(), 3u);
    // Raising logs just the type name at Debug; the message appears once, at Error, when
    // ExceptionCaught gets it.
    EXPECT_EQ(lines_[0], (Captured{TLogLevel::Debug, "TSample > EFatalError raised!"}));
    EXPECT_EQ(lines_[1], (Captured{TLogLevel::Debug, "TOtherSample > EFatalError raised!"}));
    EXPECT_EQ(lines_[2],
              (Captured{TLogLevel::Error, "TOtherSample > EFatalError(TOtherSample > TSample > disk gone) caught!"}));
}

TEST_F(BaseObjectTest, CaughtExceptionMessagesAreNeverFormats)
{
    TSample sample;
    lines_.clear();
    sample.ExceptionCaught(EFatalError(""));
    // The message is inserted as text, so %s and %n in a file name, say, are neither expanded nor
    // reported as a bad format.
    sample.ExceptionCaught(EFatalError("bad name \"%s%n\" on disk"));
    // A standard exception is logged under the general name Exception, not as runtime_error.
    sample.ExceptionCaught(std::runtime_error("plain"));
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0].line, "TSample > EFatalError() caught!");
    EXPECT_EQ(lines_[1].line, "TSample > EFatalError(bad name \"%s%n\" on disk) caught!");
    EXPECT_EQ(lines_[2].line, "TSample > Exception(plain) caught!");
}

TEST_F(BaseObjectTest, AllocateMemoryLogsAndFailsWithOutOfMemory)
{
    TSample sample;
    lines_.clear();
    // A size of 0 still yields a non-null pointer, which the caller has to release with std::free
    // like any other block.
    void* empty = sample.AllocateMemory(0);
    EXPECT_NE(empty, nullptr);
    std::free(empty);
    void* block = sample.AllocateMemory(100);
    ASSERT_NE(block, nullptr);
    std::free(block);
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], (Captured{TLogLevel::Debug2, "TSample > Allocating memory (0 bytes)"}));
    EXPECT_EQ(lines_[1].line, "TSample > Allocating memory (100 bytes)");

    lines_.clear();
    try {
        sample.AllocateMemory(-1);
        FAIL() << "a negative size was allocated";
    } catch (const EOutOfMemory& e) {
        EXPECT_EQ(e.message(), "TSample > Memory allocation failed (-1 bytes)!");
    }
    // The order matters: the request is logged before the attempt, then the failure, then the
    // raise.
    std::vector<Captured> expected = {
        {TLogLevel::Debug2, "TSample > Allocating memory (-1 bytes)"},
        {TLogLevel::Error, "TSample > Memory allocation failed (-1 bytes)!"},
        {TLogLevel::Debug, "TSample > EOutOfMemory raised!"},
    };
    EXPECT_EQ(lines_, expected);
}

// Uses no fixture, since the fixture would install a logger. The old pointer is put back for the
// tests that follow.
TEST(BaseObjectWithoutLogger, StaysSilentAndWorks)
{
    TLogger* previous = globalLogger;
    globalLogger = nullptr;
    {
        // Lives and dies inside the block, so that its destruction also meets the null logger.
        TSample sample;
        sample.Log(TLogLevel::Error, "nobody listens");
        EXPECT_THROW(sample.RaiseException(EFatalError("still raised")), EFatalError);
    }
    globalLogger = previous;
}

}  // namespace
}  // namespace vestrel
