// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/logging.h"
#include "wizard/dispatcherqt.h"
#include "wizard/logfeed.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

// Joining the worker before the pump starts separates the two halves. Log must only queue the
// line, since delivered is still empty after 10000 calls, and the pump then hands the lines over
// on the main thread. The index in each text lets the last loop catch a lost, doubled or swapped
// line.
TEST(LogFeed, LinesOfAnyThreadArriveInOrderOnTheMainThreadInBatches)
{
    std::vector<std::string> delivered;
    int offMain = 0;
    const auto main = std::this_thread::get_id();
    TLogFeed feed([&](TLogLevel, const std::string& text) {
        if (std::this_thread::get_id() != main) ++offMain;
        delivered.push_back(text);
    });
    std::unique_ptr<TCallbackLogSink> sink = feed.makeSink(TLogLevel::Debug);
    std::thread worker([&] {
        for (int i = 0; i < 10000; ++i) sink->Log(TLogLevel::Info, "line " + std::to_string(i));
    });
    worker.join();
    EXPECT_TRUE(delivered.empty()) << "nothing is delivered from the logging thread";
    ASSERT_TRUE(test::QtPumpUntil([&] { return delivered.size() == 10000; }));
    EXPECT_EQ(offMain, 0);
    for (size_t i = 0; i < delivered.size(); ++i) ASSERT_EQ(delivered[i], "line " + std::to_string(i));
}

TEST(LogFeed, LinesLoggedWhileDeliveringAreNotFedBack)
{
    // The callback captures sink by reference, but the sink can only be made from the finished
    // feed, so it is declared first and filled before the first Log.
    std::unique_ptr<TCallbackLogSink> sink;
    std::vector<std::string> delivered;
    TLogFeed feed([&](TLogLevel, const std::string& text) {
        delivered.push_back(text);
        sink->Log(TLogLevel::Info, "echo of " + text);
    });
    sink = feed.makeSink(TLogLevel::Debug);
    sink->Log(TLogLevel::Info, "first");
    feed.drain();
    // The second drain would deliver an echo that the first one had queued. One entry after both
    // shows the echo was dropped, not put off.
    feed.drain();
    EXPECT_EQ(delivered, std::vector<std::string>{"first"});
    EXPECT_EQ(feed.pendingCount(), 0u);
}

TEST(LogFeed, ADetachedFeedDropsWhatTheSinkStillGets)
{
    int delivered = 0;
    std::unique_ptr<TCallbackLogSink> sink;
    {
        TLogFeed feed([&](TLogLevel, const std::string&) { ++delivered; });
        sink = feed.makeSink(TLogLevel::Debug);
        sink->Log(TLogLevel::Info, "queued");
        feed.detach();
        feed.drain();
    }
    // The logger keeps its sink after the window has gone.
    sink->Log(TLogLevel::Info, "after the window");
    EXPECT_EQ(delivered, 0);
}

TEST(QtDispatcher, HandOversRunOnTheMainThreadInOrderInsideAndOutsideTheLoop)
{
    TQtMainThreadDispatcher dispatcher;
    std::vector<int> order;
    std::atomic<bool> blockingDone{false};
    std::thread worker([&] {
        dispatcher.post([&] { order.push_back(1); });
        // The task writes into a local of the worker, so runBlocking may return only after the
        // task has run.
        int answer = 0;
        dispatcher.runBlocking([&] {
            order.push_back(2);
            answer = 42;
        });
        EXPECT_EQ(answer, 42);
        blockingDone = true;
        dispatcher.post([&] { order.push_back(3); });
    });
    // The Qt loop runs what the eventfd announces.
    ASSERT_TRUE(test::QtPumpUntil([&] { return blockingDone.load(); }));
    worker.join();
    // A waiting main thread outside the loop runs hand-overs itself.
    dispatcher.processPending(std::chrono::milliseconds(100));
    QApplication::processEvents();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(QtDispatcher, AThrowingTaskStillReleasesTheWaitingWorker)
{
    TQtMainThreadDispatcher dispatcher;
    std::atomic<bool> released{false};
    std::thread worker([&] {
        dispatcher.runBlocking([] { throw std::runtime_error("task failed"); });
        released = true;
    });
    // EXPECT rather than ASSERT lets the test reach join, because destroying a thread that is
    // still joinable ends the process.
    EXPECT_TRUE(test::QtPumpUntil([&] { return released.load(); }));
    worker.join();
}

}  // namespace
}  // namespace vestrel
