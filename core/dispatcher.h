// SPDX-License-Identifier: GPL-3.0-or-later
// The way from a worker thread to the main thread. The window implements the
// interface with queued calls of its toolkit; programs without a toolkit and
// the tests use TQueuedDispatcher, a queue that the main thread pumps.
// Every task handed over, posted or blocking, runs on the main thread in the
// order it was handed over, so a posted batch of log lines always arrives
// before a question that the same worker asks afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vestrel {

class IMainThreadDispatcher {
public:
    using Task = std::function<void()>;

    virtual ~IMainThreadDispatcher() = default;

    virtual bool isMainThread() const = 0;
    // Runs the task on the main thread and returns once it has run; on the
    // main thread itself it runs at once.
    virtual void runBlocking(Task task) = 0;
    // Queues the task for the main thread and returns at once.
    virtual void post(Task task) = 0;
    // Main thread only: runs what has been handed over; when nothing is
    // waiting, waits up to maxWait for a task and runs it. Code that waits for
    // a worker on the main thread calls it so that the worker's hand-overs
    // cannot deadlock against the wait.
    virtual void processPending(std::chrono::milliseconds maxWait) = 0;
};

// The main thread is the thread that created the dispatcher. An exception
// that leaves a task is logged and does not reach the thread that pumps or
// the one that waits.
class TQueuedDispatcher final : public IMainThreadDispatcher {
public:
    TQueuedDispatcher();
    ~TQueuedDispatcher() override;
    TQueuedDispatcher(const TQueuedDispatcher&) = delete;
    TQueuedDispatcher& operator=(const TQueuedDispatcher&) = delete;

    bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }
    void runBlocking(Task task) override;
    void post(Task task) override;
    void processPending(std::chrono::milliseconds maxWait) override;

    // Tasks handed over and not yet run.
    size_t pendingCount() const;

private:
    struct Entry {
        Task task;
        // Set by the blocking caller; the pump signals it once the task ran.
        std::shared_ptr<bool> done;
    };

    void enqueue(Entry entry);
    void runEntry(Entry& entry);

    const std::thread::id mainThread_;
    mutable std::mutex lock_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    std::deque<Entry> queue_;
};

}  // namespace vestrel
