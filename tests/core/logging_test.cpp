#include "core/common.h"
#include "core/logging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestrel {
namespace {

struct Captured {
    TLogLevel level;
    std::string line;
};

// Installs a logger with one capturing sink for the length of a test.
class LoggerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = globalLogger;
        globalLogger = &logger_;
        logger_.AddSink(std::make_unique<TCallbackLogSink>(
            TLogLevel::Debug2, [this](TLogLevel level, const std::string& line) { lines_.push_back({level, line}); }));
        logger_.SetLogLevel(TLogLevel::Info);
        lines_.clear();
    }
    void TearDown() override { globalLogger = previous_; }

    TLogger logger_;
    TLogger* previous_ = nullptr;
    std::vector<Captured> lines_;
};

class TSample final : public TBaseObject {
    VESTREL_FINAL_CLASS(TSample)
};

TEST_F(LoggerFixture, FormatsOnlyWhatPassesAndWarnsOnBadFormats)
{
    LogFmt(TLogLevel::Debug, "dropped %d", 1);
    LogFmt(TLogLevel::Info, "%d", std::string("text"));
    LogFmt(TLogLevel::Info, "%s", std::string("%s%n%x"));
    LogFmt(TLogLevel::Info, "100%% of %d", 3);
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0].level, TLogLevel::Warning);
    EXPECT_EQ(lines_[0].line, "Badly formatted log message -- \"%d\"!");
    EXPECT_EQ(lines_[1].line, "%s%n%x");
    EXPECT_EQ(lines_[2].line, "100% of 3");
}

TEST_F(LoggerFixture, BaseObjectPrefixesItsClassAndLogsItsLifeAtDebug2)
{
    { TSample quiet; }
    EXPECT_TRUE(lines_.empty());
    logger_.SetLogLevel(TLogLevel::Debug2);
    lines_.clear();
    std::string address;
    {
        TSample sample;
        address = AddressText(&sample);
        sample.Log(TLogLevel::Info, "50%% done");
    }
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0].line, "TSample > Created (" + address + ")");
    EXPECT_EQ(lines_[1].line, "TSample > 50% done");
    EXPECT_EQ(lines_[2].line, "TSample > Destroyed (" + address + ")");
}

TEST_F(LoggerFixture, RaisedExceptionsCarryEveryRaisingClass)
{
    TSample inner, outer;
    try {
        try {
            inner.RaiseException(EFatalError("disk gone"));
        } catch (EFatalError& e) {
            outer.RaiseException(e);
        }
        FAIL() << "RaiseException returned";
    } catch (const EFatalError& e) {
        EXPECT_EQ(e.message(), "TSample > TSample > disk gone");
        outer.ExceptionCaught(e);
    }
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back().line, "TSample > EFatalError(TSample > TSample > disk gone) caught!");
}

}  // namespace
}  // namespace vestrel
