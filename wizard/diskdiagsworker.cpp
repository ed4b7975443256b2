// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/diskdiagsworker.h"

#include "core/logging.h"
#include "engine/recoverydiags.h"

namespace vestrel {

// Runs a disk scan on its own thread and exchanges data with its owner by polling. The scan's
// callbacks queue block runs under lock_ and flag new speeds, which takeRuns and takeProgress
// collect; requests to pause or stop go the other way and are applied inside those callbacks.
TDiagsScanWorker::TDiagsScanWorker(TRecoveryDiags& diags, QObject* parent) : QThread(parent), diags_(diags) {}

std::vector<TDiagsScanWorker::TRun> TDiagsScanWorker::takeRuns()
{
    std::lock_guard guard(lock_);
    std::vector<TRun> taken;
    taken.swap(runs_);
    return taken;
}

bool TDiagsScanWorker::takeProgress(int32_t& rate)
{
    if (!progressDue_.exchange(false)) return false;
    rate = rate_;
    return true;
}

void TDiagsScanWorker::applyRequest()
{
    // The exchange clears the request as it is read, so each one is applied once.
    switch (request_.exchange(None)) {
    case Pause: diags_.Pause(); break;
    case Stop: diags_.Stop(); break;
    default: break;
    }
}

void TDiagsScanWorker::run()
{
    request_ = None;
    // A scan that continues starts from the block already reached.
    reached_ = diags_.getCurrentBlock();
    diags_.OnBlockRun = [this](int32_t state, int64_t first, int64_t count) {
        {
            std::lock_guard guard(lock_);
            runs_.push_back({state, first, count});
        }
        if (first + count > reached_) reached_ = first + count;
        applyRequest();
    };
    diags_.OnUpdateUI = [this](TRecoveryDiags*) { applyRequest(); };
    diags_.OnSpeed = [this](int32_t speed, int64_t) {
        rate_ = speed;
        progressDue_ = true;
    };
    try {
        diags_.Scan();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TDiagsScanWorker: %s", std::string(e.what()));
    }
    // The callbacks capture this worker, so they are removed even after a failed scan.
    diags_.OnBlockRun = nullptr;
    diags_.OnUpdateUI = nullptr;
    diags_.OnSpeed = nullptr;
}

}  // namespace vestrel
