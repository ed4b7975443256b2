// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/waits.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vestrel {
namespace {

int pumpCalls = 0;
void CountPump() { ++pumpCalls; }

TEST(Waiting, WaitsTheTimeSleepingAndRunsThePump)
{
    pumpCalls = 0;
    SetWaitPump(CountPump);
    const clock_t cpuBefore = clock();
    const auto before = std::chrono::steady_clock::now();
    WaitMilliSeconds(300);
    const auto waited = std::chrono::steady_clock::now() - before;
    const double cpuSeconds = static_cast<double>(clock() - cpuBefore) / CLOCKS_PER_SEC;
    SetWaitPump(nullptr);
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    // At least two calls mean that the wait is cut into slices with the pump run in between, not
    // one long sleep.
    EXPECT_GE(pumpCalls, 2);
    // A spinning wait would burn the whole interval on the processor.
    EXPECT_LT(cpuSeconds, 0.15);

    pumpCalls = 0;
    // With the pump removed, waiting must still work and must not call the old function.
    WaitMilliSeconds(20);
    EXPECT_EQ(pumpCalls, 0);
}

}  // namespace
}  // namespace vestrel
