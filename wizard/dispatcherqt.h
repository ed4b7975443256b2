// SPDX-License-Identifier: GPL-3.0-or-later
// The main-thread dispatcher of the window. Hand-overs wait in a queue of
// their own; an eventfd only wakes the Qt loop, which then runs them. So code
// that waits for a worker outside the loop (processPending), at exit too, runs
// the worker's hand-overs itself and cannot deadlock against it.
#pragma once

#include <QObject>
#include <chrono>

#include "core/dispatcher.h"

class QSocketNotifier;

namespace vestrel {

class TQtMainThreadDispatcher final : public QObject, public IMainThreadDispatcher {
    Q_OBJECT
public:
    // The main thread is the one that creates it.
    explicit TQtMainThreadDispatcher(QObject* parent = nullptr);
    ~TQtMainThreadDispatcher() override;

    bool isMainThread() const override { return queue_.isMainThread(); }
    void runBlocking(Task task) override;
    void post(Task task) override;
    void processPending(std::chrono::milliseconds maxWait) override;

    size_t pendingCount() const { return queue_.pendingCount(); }

private:
    void wake();
    void onWake();

    TQueuedDispatcher queue_;
    int wakeFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace vestrel
