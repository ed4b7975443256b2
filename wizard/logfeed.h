// SPDX-License-Identifier: GPL-3.0-or-later
// The log lines fed back to the window. The logger's callback sink only
// appends to a queue, on whatever thread logs; a timer on the main thread
// drains it every 100 ms and hands the lines over in one batch. No widget is
// touched off the main thread, lines that the main thread logs while a batch
// is delivered are not fed back into it, and detach() (at teardown) leaves the
// sink, which the logger keeps, calling into nothing.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/logging.h"

namespace vestrel {

class TLogFeed final : public QObject {
    Q_OBJECT
public:
    using TLine = std::pair<TLogLevel, std::string>;
    using TConsumer = std::function<void(TLogLevel level, const std::string& text)>;

    static constexpr int DrainIntervalMs = 100;

    // The consumer runs on the main thread (the creating one) for each line.
    explicit TLogFeed(TConsumer consumer, QObject* parent = nullptr);
    ~TLogFeed() override;

    // A sink for the logger at the level; it stays usable after detach().
    std::unique_ptr<TCallbackLogSink> makeSink(TLogLevel level);
    // Delivers what waits now (the timer calls it too).
    void drain();
    // From now on the sink drops its lines and nothing is delivered.
    void detach();

    size_t pendingCount() const;

private:
    struct TQueue;

    std::shared_ptr<TQueue> queue_;
    TConsumer consumer_;
    QTimer timer_;
};

}  // namespace vestrel
