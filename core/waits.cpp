// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/waits.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vestrel {

namespace {

// Blocks the calling thread until a steady-clock deadline, running one process-wide callback
// between short sleeps; the pointer is atomic, so it can be swapped while another thread waits.
std::atomic<TWaitPumpProc> waitPump{nullptr};

}  // namespace

void SetWaitPump(TWaitPumpProc pump) { waitPump.store(pump); }

void WaitMilliSeconds(uint32_t milliSeconds)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kSlice = std::chrono::milliseconds(10);
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliSeconds);
    for (;;) {
        // Runs before the deadline test, so even a wait of 0 calls the pump once.
        if (TWaitPumpProc pump = waitPump.load()) pump();
        const auto now = Clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kSlice));
    }
}

void WaitSeconds(int32_t seconds)
{
    if (seconds <= 0) return;
    // Multiplied in 64 bits: 5,000,000 s gives 5,000,000,000 ms, cut to 4,294,967,295.
    WaitMilliSeconds(static_cast<uint32_t>(std::min<int64_t>(int64_t{seconds} * 1000, UINT32_MAX)));
}

}  // namespace vestrel
