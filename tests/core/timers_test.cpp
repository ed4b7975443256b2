// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/timers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace vestrel {
namespace {

using namespace std::chrono_literals;

// Elapsed times are cut, not rounded, and count the distance between the stamps without its sign:
// 9900 ms is 9 seconds, and -2500 ms is 2.
TEST(StopWatch, TruncatesWholeUnitsWhicheverStampIsLater)
{
    struct Case {
        std::chrono::microseconds between;
        int64_t seconds, milliseconds, microseconds;
    };
    const std::vector<Case> cases = {
        {9900ms, 9, 9900, 9900000},
        {1999us, 0, 1, 1999},
        {-2500ms, 2, 2500, 2500000},  // stopped "before" it started
        {0us, 0, 0, 0},
    };
    for (const auto& c : cases) {
        TStopWatch watch;
        watch.Start();
        // Setting the stamp by hand in place of calling Stop makes the interval exact, with no
        // real time in it.
        watch.StopTime = watch.StartTime + c.between;
        EXPECT_EQ(watch.ElapsedSeconds(), c.seconds) << c.between.count();
        EXPECT_EQ(watch.ElapsedMilliSeconds(), c.milliseconds) << c.between.count();
        EXPECT_EQ(watch.ElapsedMicroSeconds(), c.microseconds) << c.between.count();
    }
}

TEST(StopWatch, MeasuresRealTimeBetweenStartAndStop)
{
    TStopWatch watch;
    // A watch that was never started reads as zero.
    EXPECT_EQ(watch.ElapsedMicroSeconds(), 0);
    watch.Start();
    std::this_thread::sleep_for(30ms);
    watch.Stop();
    EXPECT_GE(watch.ElapsedMilliSeconds(), 30);
    int64_t first = watch.ElapsedMicroSeconds();
    // Reading does not move the stamps; only Stop does.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(watch.ElapsedMicroSeconds(), first);
    watch.Start();
    watch.Stop();
    // Start begins a new interval rather than adding to the old one, so this nearly empty one must
    // be shorter than the 30 ms before.
    EXPECT_LT(watch.ElapsedMicroSeconds(), first);
}

// A logger at INFO whose lines the test reads.
class SpeedoMeterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The meter reports through the global logger, so the test's logger takes its place until
        // TearDown.
        previous_ = globalLogger;
        globalLogger = &logger_;
        // The sink itself accepts very detailed levels, which leaves the choice to the logger's
        // own level. The callback then keeps only the Report lines, so other output can't shift
        // the indexes the tests use.
        logger_.AddSink(std::make_unique<TCallbackLogSink>(
            TLogLevel::Debug2, [this](TLogLevel level, const std::string& line) {
                if (level == TLogLevel::Report) report_.push_back(line);
            }));
        logger_.SetLogLevel(TLogLevel::Info);
    }
    // Runs before the members are destroyed, so the global pointer never outlives logger_.
    void TearDown() override { globalLogger = previous_; }

    // One measured step that took the given time.
    static void Step(TSpeedoMeter& meter, std::chrono::microseconds took, uint64_t bytes)
    {
        meter.Start();
        // Moving the start stamp back while the watch runs simulates a long step without sleeping.
        // The few microseconds that really pass are added on top, which is why the tests compare
        // rates with a tolerance.
        meter.StopWatch().StartTime -= took;
        meter.AddBytes(bytes);
        meter.Stop();
    }

    TLogger logger_;
    TLogger* previous_ = nullptr;
    std::vector<std::string> report_;
};

constexpr uint64_t kMiB = 1024 * 1024;

// A snapshot is taken once the time since the last one reaches the interval. Here 3 s + 2 s with 5
// MiB gives 1 MiB/s, then 5 s with 20 MiB gives 4 MiB/s.
TEST_F(SpeedoMeterTest, SnapshotsGiveTheSlowestAndFastestRate)
{
    TSpeedoMeter meter;
    EXPECT_EQ(meter.SnapshotInterval(), 5);
    Step(meter, 3s, 3 * kMiB);  // 3 s: no snapshot yet
    EXPECT_EQ(meter.SnapshotCount(), 0);
    Step(meter, 2s, 2 * kMiB);  // 5 s at 1 MiB/s: the first snapshot
    EXPECT_EQ(meter.SnapshotCount(), 1);
    // The snapshot's own counters start again from zero, so the next rate covers only the steps
    // after it; the totals keep growing.
    EXPECT_EQ(meter.SnapshotBytes(), 0u);
    EXPECT_EQ(meter.SnapshotMicroseconds(), 0u);
    Step(meter, 5s, 20 * kMiB);  // 4 MiB/s
    EXPECT_EQ(meter.SnapshotCount(), 2);
    EXPECT_NEAR(static_cast<double>(meter.MinRate()), double(kMiB), kMiB * 1e-3);
    EXPECT_NEAR(static_cast<double>(meter.MaxRate()), 4.0 * kMiB, kMiB * 1e-3);
    EXPECT_EQ(meter.TotalByteCount(), 25 * kMiB);
    EXPECT_NEAR(static_cast<double>(meter.TotalMicroseconds()), 10e6, 1e4);

    meter.LogResults();
    ASSERT_EQ(report_.size(), 7u);
    EXPECT_EQ(report_[0], "TSpeedoMeter > Speedometer results");
    EXPECT_EQ(report_[1], "TSpeedoMeter > total bytes: 26214400 (25 MB)");
    EXPECT_EQ(report_[2], "TSpeedoMeter > total seconds: 10.00");
    // Only the leading digits are compared, since the real time in the steps lowers the rates
    // slightly. The mean is 26214400 bytes in 10 s, or about 2621440 per second.
    EXPECT_EQ(report_[3].rfind("TSpeedoMeter > bytes per second (mean): 26214", 0), 0u) << report_[3];
    EXPECT_EQ(report_[4], "TSpeedoMeter > snapshot interval: 5 seconds");
    EXPECT_EQ(report_[5].rfind("TSpeedoMeter > bytes per second (min): 10485", 0), 0u) << report_[5];
    EXPECT_EQ(report_[6].rfind("TSpeedoMeter > bytes per second (max): 41943", 0), 0u) << report_[6];
}

TEST_F(SpeedoMeterTest, OneLongStepIsBothSlowestAndFastest)
{
    TSpeedoMeter meter;
    meter.SetSnapshotInterval(10);
    Step(meter, 10s, 10 * kMiB);
    EXPECT_EQ(meter.SnapshotCount(), 1);
    EXPECT_NEAR(static_cast<double>(meter.MinRate()), double(kMiB), kMiB * 1e-3);
    // Exact equality holds because the single snapshot's rate sets both ends.
    EXPECT_EQ(meter.MinRate(), meter.MaxRate());
}

TEST_F(SpeedoMeterTest, WithoutSnapshotsOnlyTotalsAndMeanAreReported)
{
    TSpeedoMeter meter;
    meter.LogResults();  // no step at all: the time counts as one microsecond
    ASSERT_EQ(report_.size(), 5u);
    EXPECT_EQ(report_[1], "TSpeedoMeter > total bytes: 0 (0 MB)");
    EXPECT_EQ(report_[2], "TSpeedoMeter > total seconds: 0.00");
    EXPECT_EQ(report_[3], "TSpeedoMeter > bytes per second (mean): 0 (0 MB)");

    report_.clear();
    // One second is below the interval of 5, so there is still no snapshot and the report leaves
    // out the min and max lines.
    Step(meter, 1s, 3 * kMiB);
    meter.LogResults();
    ASSERT_EQ(report_.size(), 5u);
    EXPECT_EQ(report_[1], "TSpeedoMeter > total bytes: 3145728 (3 MB)");

    // Reset forgets the measurements and keeps the interval.
    meter.SetSnapshotInterval(1);
    Step(meter, 1s, kMiB);
    ASSERT_EQ(meter.SnapshotCount(), 1);
    meter.Reset();
    EXPECT_EQ(meter.TotalByteCount(), 0u);
    EXPECT_EQ(meter.TotalMicroseconds(), 0u);
    EXPECT_EQ(meter.SnapshotCount(), 0);
    // The starting values are the opposite extremes, so the first snapshot replaces them both.
    EXPECT_EQ(meter.MinRate(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(meter.MaxRate(), 0);
    EXPECT_EQ(meter.SnapshotInterval(), 1);
}

}  // namespace
}  // namespace vestrel
