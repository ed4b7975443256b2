// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/threadowned.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vestrel {
namespace {

std::atomic<int> liveCounters{0};

struct TCounter {
    TCounter() { ++liveCounters; }
    ~TCounter() { --liveCounters; }
    int value = 0;
};

// Each thread has its own object, made on its first use only, and deleted
// when the thread ends; the test's own thread keeps its one.
TEST(ThreadOwned, EachThreadHasItsOwnObjectUntilItEnds)
{
    static auto* const counters = new TThreadOwned<TCounter>;
    const int before = liveCounters.load();
    EXPECT_EQ(counters->find(), nullptr) << "nothing is made before the first use";
    counters->get().value = 7;
    ASSERT_NE(counters->find(), nullptr);

    std::vector<std::thread> threads;
    std::atomic<int> seenFresh{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            if (counters->find() == nullptr && counters->get().value == 0) ++seenFresh;
            counters->get().value = 100 + i;
            if (counters->get().value == 100 + i) ++seenFresh;
        });
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(seenFresh.load(), 8) << "every thread starts without one and keeps its own";
    EXPECT_EQ(counters->get().value, 7) << "the other threads left this thread's object alone";
    EXPECT_EQ(liveCounters.load(), before + 1) << "the objects of the ended threads are deleted";
}

}  // namespace
}  // namespace vestrel
