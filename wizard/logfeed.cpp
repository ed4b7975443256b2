// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/logfeed.h"

#include <atomic>
#include <mutex>

namespace vestrel {

// Carries log lines from the threads that log to a consumer on the main thread. The queue is
// shared by the feed and its sinks, so a sink may still be called after the feed is gone. The lock
// guards the lines and the attached flag; append fills the queue and drain empties it. The main
// thread is the one that constructs the queue, so the feed must be created there.
struct TLogFeed::TQueue {
    const std::thread::id mainThread = std::this_thread::get_id();
    mutable std::mutex lock;
    std::vector<TLine> lines;
    bool attached = true;
    // Written and read on the main thread only.
    bool delivering = false;

    void append(TLogLevel level, const std::string& text)
    {
        // What the delivery itself logs would come back without end.
        if (std::this_thread::get_id() == mainThread && delivering) return;
        std::lock_guard guard(lock);
        if (attached) lines.emplace_back(level, text);
    }
};

TLogFeed::TLogFeed(TConsumer consumer, QObject* parent)
    : QObject(parent), queue_(std::make_shared<TQueue>()), consumer_(std::move(consumer))
{
    timer_.setInterval(DrainIntervalMs);
    connect(&timer_, &QTimer::timeout, this, [this] { drain(); });
    timer_.start();
}

TLogFeed::~TLogFeed() { detach(); }

std::unique_ptr<TCallbackLogSink> TLogFeed::makeSink(TLogLevel level)
{
    // The sink holds the queue, not the feed: the logger outlives the window.
    return std::make_unique<TCallbackLogSink>(
        level, [queue = queue_](TLogLevel lineLevel, const std::string& text) { queue->append(lineLevel, text); });
}

void TLogFeed::drain()
{
    std::vector<TLine> batch;
    {
        std::lock_guard guard(queue_->lock);
        if (!queue_->attached) return;
        // Swapping keeps the lock short: the consumer runs without it, and threads that log
        // meanwhile need not wait for the window.
        batch.swap(queue_->lines);
    }
    if (batch.empty() || !consumer_) return;
    queue_->delivering = true;
    for (const auto& [level, text] : batch) {
        // Caught per line, so that the rest of the batch still arrives and delivering is reset.
        // The error logged here is not queued again, because delivering is still set.
        try {
            consumer_(level, text);
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "TLogFeed: %s while delivering a log line", std::string(e.what()));
        }
    }
    queue_->delivering = false;
}

void TLogFeed::detach()
{
    timer_.stop();
    std::lock_guard guard(queue_->lock);
    // Set under the lock that append takes, so no line can slip in after the clear.
    queue_->attached = false;
    queue_->lines.clear();
}

size_t TLogFeed::pendingCount() const
{
    std::lock_guard guard(queue_->lock);
    return queue_->lines.size();
}

}  // namespace vestrel
