// SPDX-License-Identifier: GPL-3.0-or-later
// The surface scan of the diagnostics page on a thread of its own, so that
// the page stays responsive while the disk is read. The scan object is used
// by this thread alone while it runs: pause and stop are requests that the
// thread hands to the scan at its next report, and the block states travel
// to the main thread in batches that the page collects on its timer.
#pragma once

#include <QThread>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vestrel {

class TRecoveryDiags;

class TDiagsScanWorker : public QThread {
    Q_OBJECT
public:
    struct TRun {
        int32_t state;
        int64_t first;
        int64_t count;
    };

    TDiagsScanWorker(TRecoveryDiags& diags, QObject* parent);

    void requestPause() { request_ = Pause; }
    void requestStop() { request_ = Stop; }
    // The runs reported since the last call, in order.
    std::vector<TRun> takeRuns();
    // The block after the last one reported.
    int64_t reachedBlock() const { return reached_; }
    // True once per speed report of the scan, with the MiB it read since
    // the previous one.
    bool takeProgress(int32_t& rate);

protected:
    void run() override;

private:
    enum TRequest { None, Pause, Stop };
    void applyRequest();

    TRecoveryDiags& diags_;
    std::atomic<int> request_{None};
    std::atomic<int64_t> reached_{0};
    std::atomic<int32_t> rate_{0};
    std::atomic<bool> progressDue_{false};
    std::mutex lock_;
    std::vector<TRun> runs_;
};

}  // namespace vestrel
