// SPDX-License-Identifier: GPL-3.0-or-later
// The worker machinery: one worker at a time, exceptions counted, pause,
// resume and cancel, hand-overs to the main thread and the keep-awake request.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/dispatcher.h"
#include "core/logging.h"
#include "engine/powermanagement.h"
#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "enginetest.h"
#include "recoverytestsupport.h"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::PumpUntil;
using test::TRecordingListener;
using test::TTestWorker;

// Records on which thread the keep-awake request is taken and given back.
class TFakeInhibitor : public TSleepInhibitor {
public:
    bool acquire() override
    {
        ++acquired;
        if (std::this_thread::get_id() != mainThread) ++offMainThread;
        return true;
    }
    void release() override
    {
        ++released;
        if (std::this_thread::get_id() != mainThread) ++offMainThread;
    }
    // Taken at construction, so the fake must be created on the thread that counts as the main
    // one.
    std::thread::id mainThread = std::this_thread::get_id();
    // The counters are atomic because a call from a worker thread is just what the tests have to
    // be able to notice.
    std::atomic<int> acquired{0};
    std::atomic<int> released{0};
    std::atomic<int> offMainThread{0};
};

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto inhibitor = std::make_unique<TFakeInhibitor>();
        // The raw pointer is taken before the move, because the fake is handed over to
        // powerManagement() and the tests still need its counters. It must not be used after
        // TearDown has replaced the inhibitor.
        inhibitor_ = inhibitor.get();
        powerManagement().setInhibitor(std::move(inhibitor));
        engine_.setListener(&listener_);
        engine_.setDispatcher(&dispatcher_);
    }
    void TearDown() override
    {
        // The worker has to end first, since it may still use the dispatcher, the listener and the
        // inhibitor while it runs.
        engine_.waitForActiveRecoveryThread();
        powerManagement().setInhibitor(nullptr);
    }

    // With keepsResult left false, operationResult() stays false even if the operation returned
    // true. Tests that look at the result must pass true.
    TTestWorker* start(TTestWorker::Operation operation, bool keepsResult = false)
    {
        return engine_.startThread<TTestWorker>(std::move(operation), keepsResult);
    }

    // Members are destroyed in reverse order, so the engine goes before the dispatcher and the
    // listener whose addresses it was given in SetUp.
    TQueuedDispatcher dispatcher_;
    TRecordingListener listener_;
    TRecovery engine_;
    TFakeInhibitor* inhibitor_ = nullptr;
};

TEST_F(WorkerTest, StartDuringARunWaitsUntilTheWindowHandledTheFirstEnd)
{
    std::atomic<bool> firstRunning{false};
    start([&](TTestWorker& self) {
        firstRunning = true;
        // A hand-over that the waiting main thread has to serve.
        self.owner->fireQuestion("first.bin");
        listener_.record("first done");
        return true;
    });
    // Makes sure that the first worker is inside its operation before the second start, otherwise
    // the test would not show a start during a run.
    ASSERT_TRUE(PumpUntil(dispatcher_, [&] { return firstRunning.load(); }));
    // This start is called on the main thread. If the first worker's question is still open then,
    // the start itself has to serve it while it waits, or both threads would wait for each other.
    TTestWorker* second = start([&](TTestWorker&) {
        listener_.record("second runs");
        return true;
    });
    ASSERT_TRUE(PumpUntil(dispatcher_, [&] { return second->finished(); }));
    EXPECT_EQ(engine_.getActiveRecoveryThread(), second);
    // The first "finished" must come before "second runs": it is not enough that the first
    // operation has returned, the listener must have been told as well.
    EXPECT_EQ(listener_.eventList(), (std::vector<std::string>{"question first.bin", "first done", "finished",
                                                               "second runs", "finished"}));
    EXPECT_EQ(listener_.offMainThreadCalls, 0);
    // Each worker took the keep-awake request on the main thread and gave it back there.
    EXPECT_EQ(inhibitor_->acquired, 2);
    EXPECT_EQ(inhibitor_->released, 2);
    EXPECT_EQ(inhibitor_->offMainThread, 0);
    EXPECT_EQ(powerManagement().activityDepth(), 0);
}

TEST_F(WorkerTest, ThrowingOperationIsCountedLoggedAndStillFinishes)
{
    // One thrower for each way to catch: the engine's own error type, a standard exception, and a
    // value that is no exception object and carries no text.
    const std::vector<std::function<void()>> throwers = {
        [] { throw EFatalError("disk vanished"); },
        [] { throw std::runtime_error("disk vanished"); },
        [] { throw 42; },
    };
    test::TLogCapture log;
    for (size_t i = 0; i < throwers.size(); ++i) {
        SCOPED_TRACE(i);
        const int64_t before = engine_.getFatalErrorCounter();
        // The result is kept here, so that a false operationResult() comes from the throw and not
        // from a worker that drops its result anyway.
        TTestWorker* worker = start(
            [&](TTestWorker&) -> bool {
                throwers[i]();
                return true;
            },
            true);
        // The operation reads i and throwers by reference, so the worker has to finish before the
        // loop moves on.
        ASSERT_TRUE(PumpUntil(dispatcher_, [&] { return worker->finished(); }));
        EXPECT_EQ(engine_.getFatalErrorCounter(), before + 1);
        EXPECT_EQ(listener_.finishedCount, static_cast<int>(i + 1));
        EXPECT_FALSE(worker->operationResult());
    }
    // Only the first two throwers carry this text. The thrown 42 can be logged only as an unknown
    // exception.
    EXPECT_EQ(log.count("disk vanished"), 2u);
    EXPECT_TRUE(log.contains("unknown exception"));
}

TEST_F(WorkerTest, DiskToolKeepsItsResult)
{
    TTestWorker* tool = start([](TTestWorker&) { return true; }, true);
    ASSERT_TRUE(PumpUntil(dispatcher_, [&] { return tool->finished(); }));
    EXPECT_TRUE(tool->operationResult());
    // The same operation as above, returning true, but without keepsResult the answer is not
    // passed on.
    TTestWorker* scanLike = start([](TTestWorker&) { return true; }, false);
    ASSERT_TRUE(PumpUntil(dispatcher_, [&] { return scanLike->finished(); }));
    EXPECT_FALSE(scanLike->operationResult());
}

TEST_F(WorkerTest, PauseHoldsTheWorkerAtItsNextProgressReportUntilResume)
{
    // Holds the worker back until the pause is set. Without this gate the first report could pass
    // before pauseOperation() was called.
    std::atomic<bool> go{false};
    std::atomic<int> workDone{0};
    std::atomic<int> reportsPassed{0};
    TTestWorker* worker = start([&](TTestWorker& self) {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 3; ++i) {
            ++workDone;
            if (!self.owner->fireProgressEvent(true, i)) return false;
            ++reportsPassed;
        }
        return true;
    });
    // A resume without a pause must not let the next pause slip through.
    worker->continueOperation();
    worker->pauseOperation();
    go = true;
    ASSERT_TRUE(PumpUntil(dispatcher_, [&] { return workDone >= 1; }));
    // The dispatcher is served for the whole 200 ms, so a report that slipped past the pause would
    // be delivered and seen. The worker is thus held by the pause and not by a main thread that
    // serves nothing.
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) dispatcher_.processPending(5ms);
    // One unit of work done and no report passed places the worker inside its first
    // fireProgressEvent call.
    EXPECT_EQ(workDone, 1);
    EXPECT_EQ(reportsPassed, 0);
    EXPECT_TRUE(worker->paused());
    EXPECT_FALSE(worker->finished());

    worker->continueOperation();
    ASSERT_TRUE(PumpUntil(dispatcher_, [&] { return worker->finished(); }));
    EXPECT_EQ(reportsPassed, 3);
    // The listener's progress list is shared between threads, so it is read under the listener's
    // own lock.
    std::lock_guard guard(listener_.lock);
    // The report that was held is delivered after the resume and not dropped, so the list still
    // begins with 0.
    EXPECT_EQ(listener_.progress, (std::vector<double>{0, 1, 2}));
}

TEST_F(WorkerTest, CancelWhilePausedEndsTheWorkerWithoutAskingTheWindow)
{
    // Starts as true, so that false at the end can only be the answer of the report.
    std::atomic<bool> reportAnswer{true};
    std::atomic<bool> reached{false};
    TTestWorker* worker = start([&](TTestWorker& self) {
        while (!self.paused()) std::this_thread::yield();
        reached = true;
        reportAnswer = self.owner->fireProgressEvent(true, 50);
        return true;
    });
    worker->pauseOperation();
    ASSERT_TRUE(PumpUntil(dispatcher_, [&] { return reached.load(); }));
    // The flag reached is set just before the report, so the cancel may arrive before the worker
    // is held or while it is held. Both cases must end in the answer false.
    worker->cancelOperation();
    ASSERT_TRUE(PumpUntil(dispatcher_, [&] { return worker->finished(); }));
    EXPECT_FALSE(reportAnswer);
    EXPECT_TRUE(listener_.progress.empty());
    EXPECT_TRUE(worker->cancelRequested());
}

TEST_F(WorkerTest, TenThousandLogLinesOfTheWorkerArriveInOrderWithoutBlockingIt)
{
    TLogger logger;
    // Routes each log line through the engine to the listener, so that a LogFmt call in the worker
    // takes the whole way to the main thread.
    logger.AddSink(std::make_unique<TCallbackLogSink>(
        TLogLevel::Info, [this](TLogLevel level, const std::string& line) { engine_.fireRecoveryMsg(level, line); }));
    // The logger is local to this test, so the previous one must be back before the function
    // returns. That is why the checks up to that point use EXPECT: a failing ASSERT would return
    // early and leave globalLogger pointing at a dead object.
    TLogger* previous = globalLogger;
    globalLogger = &logger;

    constexpr int lineCount = 10000;
    std::mutex lock;
    std::condition_variable logged;
    // A plain bool is enough because it is written and read under lock only.
    bool allLogged = false;
    TTestWorker* worker = start([&](TTestWorker&) {
        for (int i = 0; i < lineCount; ++i) LogFmt(TLogLevel::Info, "line %d", i);
        {
            std::lock_guard guard(lock);
            allLogged = true;
        }
        logged.notify_all();
        return true;
    });
    // The main thread serves nothing meanwhile: a worker that waited for the
    // window at every line would not get past the first one.
    {
        std::unique_lock guard(lock);
        // The predicate covers the case that the worker notified before the wait began. The 30
        // seconds only bound the test if the worker hangs.
        EXPECT_TRUE(logged.wait_for(guard, 30s, [&] { return allLogged; }));
    }
    EXPECT_TRUE(PumpUntil(dispatcher_, [&] { return worker->finished(); }));
    // First the worker is gone and can add nothing more, then the remaining queued lines are
    // delivered. In the other order a late line could be missed.
    engine_.waitForActiveRecoveryThread();
    dispatcher_.processPending(0ms);
    globalLogger = previous;

    std::vector<std::string> lines;
    {
        std::lock_guard guard(listener_.lock);
        // The list can hold messages other than those of the loop, so only the numbered lines are
        // compared.
        for (const auto& text : listener_.messages)
            if (text.starts_with("line ")) lines.push_back(text);
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(lineCount));
    // ASSERT stops at the first line out of place instead of reporting every later one too.
    for (int i = 0; i < lineCount; ++i) ASSERT_EQ(lines[static_cast<size_t>(i)], "line " + std::to_string(i));
    EXPECT_EQ(listener_.offMainThreadCalls, 0);
}

TEST_F(WorkerTest, WorkerEventsReachTheWindowOnTheMainThreadWithTheirAnswers)
{
    // The answers are set before the worker starts, so they need no synchronisation with it.
    listener_.questionAnswer = answer::no;
    listener_.diskFullAnswer = answer::diskFullStop;
    std::atomic<int32_t> question{0};
    std::atomic<int32_t> diskFull{-1};
    TTestWorker* worker = start([&](TTestWorker& self) {
        self.owner->fireStatusText("a.jpg");
        question = self.owner->fireQuestion("a.jpg");
        diskFull = self.owner->fireRecoveryDiskFull("/target", 1024);
        self.owner->fireRecoveryInfoMsg("scanning", 1);
        self.owner->fireDiskListChanged();
        return true;
    });
    ASSERT_TRUE(PumpUntil(dispatcher_, [&] { return worker->finished(); }));
    EXPECT_EQ(question, answer::no);
    EXPECT_EQ(diskFull, answer::diskFullStop);
    // The listener sees the events in the order in which the worker fired them, whether or not the
    // worker waits for an answer.
    EXPECT_EQ(listener_.eventList(),
              (std::vector<std::string>{"status a.jpg", "question a.jpg", "diskfull /target", "info scanning",
                                        "disklist", "finished"}));
    EXPECT_EQ(listener_.offMainThreadCalls, 0);
}

TEST(QueuedDispatcher, RunsPostedAndBlockingTasksInOrderOnTheMainThread)
{
    TQueuedDispatcher dispatcher;
    const auto mainThread = std::this_thread::get_id();
    std::vector<int> order;
    std::atomic<bool> offMain{false};
    std::atomic<bool> blockingReturned{false};
    std::thread worker([&] {
        dispatcher.post([&] { order.push_back(1); });
        // A task that throws must not end the processing: the blocking task queued behind it still
        // has to run, and the failure goes to the log.
        dispatcher.post([&] { throw std::runtime_error("task failed"); });
        // Returns only after its task has run. When blockingReturned is set, both earlier tasks
        // are therefore done as well, and order can be a plain vector because the main thread
        // alone runs the tasks.
        dispatcher.runBlocking([&] {
            if (std::this_thread::get_id() != mainThread) offMain = true;
            order.push_back(2);
        });
        blockingReturned = true;
    });
    // Created after the worker has started, yet it cannot miss the message, because tasks run only
    // once the main thread begins to pump below.
    test::TLogCapture log;
    EXPECT_TRUE(PumpUntil(dispatcher, [&] { return blockingReturned.load(); }));
    worker.join();
    // Called on the main thread itself, where waiting for the queue would never end since nobody
    // else serves it. The task has to run within the call.
    dispatcher.runBlocking([&] { order.push_back(3); });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(offMain);
    EXPECT_TRUE(log.contains("task failed"));
    EXPECT_EQ(dispatcher.pendingCount(), 0u);
}

}  // namespace
}  // namespace vestrel
