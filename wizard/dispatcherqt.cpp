// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/dispatcherqt.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/baseobject.h"
#include "core/logging.h"

namespace vestrel {

TQtMainThreadDispatcher::TQtMainThreadDispatcher(QObject* parent) : QObject(parent)
{
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        // Without the wake-up the loop would never see a hand-over; nothing
        // can work then.
        throw EFatalError(Format("TQtMainThreadDispatcher: eventfd failed: %s", std::string(std::strerror(errno))));
    }
    notifier_ = new QSocketNotifier(wakeFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { onWake(); });
}

TQtMainThreadDispatcher::~TQtMainThreadDispatcher()
{
    delete notifier_;
    notifier_ = nullptr;
    // A worker still waiting gets its task run here, on the main thread.
    queue_.processPending(std::chrono::milliseconds(0));
    ::close(wakeFd_);
}

void TQtMainThreadDispatcher::wake()
{
    const uint64_t one = 1;
    // A full counter already wakes the loop; nothing is lost then.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void TQtMainThreadDispatcher::runBlocking(Task task)
{
    if (isMainThread()) {
        queue_.runBlocking(std::move(task));
        return;
    }
    // The inner queue wakes no one, so the task is posted, the loop woken,
    // and the wait is this one's own. The task may throw; the waiter is
    // released all the same.
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    queue_.post([&] {
        struct TRelease {
            std::mutex& lock;
            std::condition_variable& signal;
            bool& flag;
            ~TRelease()
            {
                std::lock_guard guard(lock);
                flag = true;
                signal.notify_all();
            }
        } release{doneLock, doneSignal, done};
        task();
    });
    wake();
    std::unique_lock guard(doneLock);
    doneSignal.wait(guard, [&] { return done; });
}

void TQtMainThreadDispatcher::post(Task task)
{
    queue_.post(std::move(task));
    wake();
}

void TQtMainThreadDispatcher::processPending(std::chrono::milliseconds maxWait)
{
    queue_.processPending(maxWait);
}

void TQtMainThreadDispatcher::onWake()
{
    uint64_t count = 0;
    while (::read(wakeFd_, &count, sizeof count) > 0) {
    }
    queue_.processPending(std::chrono::milliseconds(0));
}

}  // namespace vestrel
