// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/dispatcher.h"

#include <exception>
#include <string>

#include "core/logging.h"

namespace vestrel {

TQueuedDispatcher::TQueuedDispatcher() : mainThread_(std::this_thread::get_id()) {}

TQueuedDispatcher::~TQueuedDispatcher()
{
    // A worker that still waits would wait forever; its task runs here, on
    // the main thread, which is where the dispatcher is destroyed.
    processPending(std::chrono::milliseconds(0));
}

void TQueuedDispatcher::runBlocking(Task task)
{
    if (isMainThread()) {
        Entry entry{std::move(task), nullptr};
        runEntry(entry);
        return;
    }
    auto done = std::make_shared<bool>(false);
    enqueue(Entry{std::move(task), done});
    std::unique_lock guard(lock_);
    finished_.wait(guard, [&] { return *done; });
}

void TQueuedDispatcher::post(Task task) { enqueue(Entry{std::move(task), nullptr}); }

void TQueuedDispatcher::enqueue(Entry entry)
{
    {
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(entry));
    }
    queued_.notify_all();
}

void TQueuedDispatcher::runEntry(Entry& entry)
{
    try {
        entry.task();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TQueuedDispatcher: %s in a main-thread task: %s", ExceptionClassName(e),
               std::string(e.what()));
    } catch (...) {
        Log(TLogLevel::Error, "TQueuedDispatcher: unknown exception in a main-thread task");
    }
}

void TQueuedDispatcher::processPending(std::chrono::milliseconds maxWait)
{
    if (!isMainThread()) return;
    std::unique_lock guard(lock_);
    if (queue_.empty() && maxWait.count() > 0) queued_.wait_for(guard, maxWait, [&] { return !queue_.empty(); });
    // Only what is queued now: a task that hands over another one must not
    // keep the pump from returning.
    size_t count = queue_.size();
    while (count-- > 0 && !queue_.empty()) {
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        runEntry(entry);
        guard.lock();
        if (entry.done) {
            *entry.done = true;
            finished_.notify_all();
        }
    }
}

size_t TQueuedDispatcher::pendingCount() const
{
    std::lock_guard guard(lock_);
    return queue_.size();
}

}  // namespace vestrel
