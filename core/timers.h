// SPDX-License-Identifier: GPL-3.0-or-later
// Elapsed time and throughput of long operations. The stop watch reads the
// monotonic clock, so a change of the system clock (time-zone switch, NTP
// step, user setting the date) never corrupts a measured duration.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/baseobject.h"

namespace vestrel {

class TStopWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Both stamps are the clock's epoch until the watch is used.
    Clock::time_point StartTime{};
    Clock::time_point StopTime{};

    void Start() { StartTime = Clock::now(); }
    void Stop() { StopTime = Clock::now(); }

    // Whole units between the two stamps, truncated, whichever stamp is later:
    // callers stop the watch before they read it.
    int64_t ElapsedSeconds() const;
    int64_t ElapsedMilliSeconds() const;
    int64_t ElapsedMicroSeconds() const;

private:
    Clock::duration Elapsed() const;
};

// Throughput of an operation made of many timed steps: the totals give the
// mean rate, and a snapshot of the rate taken every SnapshotInterval seconds
// of measured time gives the slowest and the fastest rate.
class TSpeedoMeter final : public TBaseObject {
    VESTREL_FINAL_CLASS(TSpeedoMeter)
public:
    TSpeedoMeter();

    void Reset();
    void SetSnapshotInterval(int32_t seconds) { snapshotInterval_ = seconds; }

    // Brackets one measured step; its bytes are added in between.
    void Start() { stopWatch_.Start(); }
    // Called for every block of a scan: inline.
    void AddBytes(uint64_t count)
    {
        totalByteCount_ += count;
        snapshotBytes_ += count;
    }
    void Stop();

    // The report lines at REPORT level.
    void LogResults() const;

    uint64_t TotalByteCount() const { return totalByteCount_; }
    uint64_t TotalMicroseconds() const { return totalMicroseconds_; }
    uint64_t SnapshotBytes() const { return snapshotBytes_; }
    uint64_t SnapshotMicroseconds() const { return snapshotMicroseconds_; }
    int32_t SnapshotInterval() const { return snapshotInterval_; }
    int64_t SnapshotCount() const { return snapshotCount_; }
    int64_t MinRate() const { return minRate_; }
    int64_t MaxRate() const { return maxRate_; }
    // Bytes per second over every measured step so far.
    double MeanRate() const;
    TStopWatch& StopWatch() { return stopWatch_; }

private:
    uint64_t totalByteCount_ = 0;
    uint64_t totalMicroseconds_ = 0;
    uint64_t snapshotBytes_ = 0;
    uint64_t snapshotMicroseconds_ = 0;
    int32_t snapshotInterval_ = 5;
    int64_t snapshotCount_ = 0;
    int64_t minRate_ = 0;
    int64_t maxRate_ = 0;
    TStopWatch stopWatch_;
};

}  // namespace vestrel
