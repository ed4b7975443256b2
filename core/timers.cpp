// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/timers.h"

#include <cmath>
#include <limits>

namespace vestrel {

namespace {

constexpr double kMicrosecondsPerSecond = 1000000.0;

// Rate over a measured time, the time taken as at least one microsecond so
// that a step too short to measure gives a rate instead of a division by 0.
double BytesPerSecond(uint64_t bytes, uint64_t microseconds)
{
    double seconds = static_cast<double>(microseconds < 1 ? 1 : microseconds) / kMicrosecondsPerSecond;
    return static_cast<double>(bytes) / seconds;
}

}  // namespace

TStopWatch::Clock::duration TStopWatch::Elapsed() const
{
    // The distance between the two times whichever is later, so it is never negative and
    // TSpeedoMeter::Stop() can cast it to unsigned.
    return StopTime >= StartTime ? StopTime - StartTime : StartTime - StopTime;
}

int64_t TStopWatch::ElapsedSeconds() const
{
    // duration_cast cuts toward zero: 1999 milliseconds are 1 second.
    return std::chrono::duration_cast<std::chrono::seconds>(Elapsed()).count();
}

int64_t TStopWatch::ElapsedMilliSeconds() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Elapsed()).count();
}

int64_t TStopWatch::ElapsedMicroSeconds() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Elapsed()).count();
}

TSpeedoMeter::TSpeedoMeter() { Reset(); }

// Clears totals and snapshots but leaves the snapshot interval and the stopwatch as they are.
void TSpeedoMeter::Reset()
{
    totalByteCount_ = 0;
    totalMicroseconds_ = 0;
    snapshotBytes_ = 0;
    snapshotMicroseconds_ = 0;
    snapshotCount_ = 0;
    // Starts at the largest value so that the first snapshot always replaces it.
    minRate_ = std::numeric_limits<int64_t>::max();
    maxRate_ = 0;
}

void TSpeedoMeter::Stop()
{
    stopWatch_.Stop();
    auto elapsed = static_cast<uint64_t>(stopWatch_.ElapsedMicroSeconds());
    totalMicroseconds_ += elapsed;
    snapshotMicroseconds_ += elapsed;
    // Compares whole seconds: with an interval of 5, 4.9 seconds count as 4 and the snapshot keeps
    // growing over further calls. The totals above are already updated by then.
    if (static_cast<int64_t>(snapshotMicroseconds_ / 1000000) < snapshotInterval_) return;
    ++snapshotCount_;
    // Divides by the time measured, not by the interval: 50000000 bytes in 5.2 seconds give
    // 9615385.
    auto rate = static_cast<int64_t>(std::llround(BytesPerSecond(snapshotBytes_, snapshotMicroseconds_)));
    if (rate < minRate_) minRate_ = rate;
    if (rate > maxRate_) maxRate_ = rate;
    // The next snapshot starts from zero; time beyond the interval is not carried over.
    snapshotBytes_ = 0;
    snapshotMicroseconds_ = 0;
}

// Before anything is measured this is 0 bytes over one microsecond, so 0.
double TSpeedoMeter::MeanRate() const { return BytesPerSecond(totalByteCount_, totalMicroseconds_); }

void TSpeedoMeter::LogResults() const
{
    constexpr double kMiB = 1024.0 * 1024.0;
    const double mean = MeanRate();
    Log(TLogLevel::Report, "Speedometer results");
    LogFmt(TLogLevel::Report, "total bytes: %d (%d MB)", totalByteCount_,
           static_cast<uint64_t>(std::llround(static_cast<double>(totalByteCount_) / kMiB)));
    LogFmt(TLogLevel::Report, "total seconds: %.2f", static_cast<double>(totalMicroseconds_) / kMicrosecondsPerSecond);
    LogFmt(TLogLevel::Report, "bytes per second (mean): %.0f (%.0f MB)", mean, mean / kMiB);
    LogFmt(TLogLevel::Report, "snapshot interval: %d seconds", snapshotInterval_);
    // Without a finished snapshot minRate_ still holds its starting value, so the minimum and
    // maximum are left out.
    if (snapshotCount_ == 0) return;
    LogFmt(TLogLevel::Report, "bytes per second (min): %.0f (%.0f MB)", static_cast<double>(minRate_),
           static_cast<double>(minRate_) / kMiB);
    LogFmt(TLogLevel::Report, "bytes per second (max): %.0f (%.0f MB)", static_cast<double>(maxRate_),
           static_cast<double>(maxRate_) / kMiB);
}

}  // namespace vestrel
