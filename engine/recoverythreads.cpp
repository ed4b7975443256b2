// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/recoverythreads.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "core/dispatcher.h"
#include "core/exceptions.h"
#include "core/logging.h"
#include "core/memory.h"
#include "engine/powermanagement.h"
#include "engine/recovery.h"

namespace vestrel {

namespace {
// Runs one long operation of a TRecovery on a std::thread and brings its end back through the
// owner. Construction raises the keep-awake request, start() launches Execute(), and Execute()
// runs the subclass's runOperation(), turns exceptions into a counter and a log line, then hands
// over the end and sets the finished flag. Pause, continue and cancel share state under pauseLock_
// with waitAtProgressReport(), where the worker blocks. exited_ is set after the last worker code
// has run, and join() relies on it.
std::string ExceptionText(const std::exception& e)
{
    if (const auto* own = dynamic_cast<const Exception*>(&e)) return own->message();
    return e.what();
}
}  // namespace

void stopOSUpdater()
{
    // Each worker's constructor comes through here, so the once_flag keeps the line to one per
    // process, even with concurrent calls.
    static std::once_flag logged;
    std::call_once(logged, [] { Log(TLogLevel::Info, "stopOSUpdater: no OS update service on this system"); });
}

TRecoveryThread::TRecoveryThread(TRecovery* owner) : owner(owner)
{
    Log(TLogLevel::Info, "TRecoveryThread.Create");
    // The matching StopActivity is in handOverFinished(), which both the normal end and a failed
    // thread start go through.
    powerManagement().StartActivity();
    stopOSUpdater();
    Log(TLogLevel::Info, "powerManagement.StartActivity / stopOSUpdater: done");
}

TRecoveryThread::~TRecoveryThread() { join(); }

void TRecoveryThread::join()
{
    // Not joinable means never started, failed to start or already joined, so the destructor may
    // call this again after the owner did.
    if (!thread_.joinable()) return;
    // The worker may still hand something to the main thread after its
    // finished flag; that must run, or the join would wait for ever.
    IMainThreadDispatcher* dispatcher = owner->getDispatcher();
    // Only the main thread may pump here. It waits for exited_ rather than FFinished, because
    // afterFinished() still runs once FFinished is set.
    if (dispatcher && dispatcher->isMainThread()) {
        while (!exited_.load()) dispatcher->processPending(std::chrono::milliseconds(10));
    }
    thread_.join();
}

namespace {

// Out of memory, even the line about it may fail; the worker still ends as
// usual and reports its end, rather than taking the program down with it.
template <typename Call>
void runQuietly(Call call)
{
    try {
        call();
    } catch (...) {
    }
}

}  // namespace

void TRecoveryThread::start()
{
    HoldMemoryReserve();
    FitToAddressSpaceLimit();
    try {
        thread_ = std::thread([this] {
            // Stored before Execute() so that isCurrentThread() already answers true inside the
            // operation.
            workerId_.store(std::this_thread::get_id());
            Execute();
            exited_.store(true);
        });
    } catch (const std::system_error& e) {
        // No thread can be made (memory or threads are short): the operation
        // ends before it began, and reports its end as one that failed.
        owner->incFatalErrorCounter();
        runQuietly([&] {
            LogFmt(TLogLevel::Error, "not enough memory to start %s (%s); the operation does not run", className(),
                   e.what());
        });
        // This runs on the thread that called start(), as there is no worker. thread_ stays
        // unjoinable, so a later join() returns at once.
        runQuietly([&] { handOverFinished(); });
        FFinished.store(true);
        exited_.store(true);
    }
}

void TRecoveryThread::Execute()
{
    try {
        const bool result = runOperation();
        // Reached only when the operation returned; after an exception the result stays false.
        if (keepsResult()) operationResult_.store(result);
    } catch (const std::exception& e) {
        // Counted before any logging, so the failure is on record even if runQuietly swallows a
        // failed log line.
        owner->incFatalErrorCounter();
        if (IsOutOfMemory(e)) {
            // The reserve taken in start() is given up first, so that the log line and the
            // hand-over below have memory to work with.
            ReleaseMemoryReserve();
            runQuietly([&] { LogFmt(TLogLevel::Error, "%s: not enough memory; the operation ends", className()); });
        } else {
            runQuietly([&] { logOperationException(ExceptionText(e)); });
        }
    } catch (...) {
        owner->incFatalErrorCounter();
        runQuietly([&] { logOperationException("unknown exception"); });
    }
    // A separate try block: a failure while reporting the end must neither skip the finished flag
    // below nor leave the thread function, which would terminate the program.
    try {
        handOverFinished();
    } catch (const std::exception& e) {
        runQuietly([&] {
            LogFmt(TLogLevel::Error, "%s: %s while reporting the end of the operation", className(), ExceptionText(e));
        });
    }
    FFinished.store(true);
    runQuietly([&] { afterFinished(); });
}

void TRecoveryThread::logOperationException(const std::string& message) { LogFmt(TLogLevel::Error, "%s", message); }

void TRecoveryThread::handOverFinished()
{
    Log(TLogLevel::Info, "TRecoveryThread.RecoveryThreadFinished: powerManagement.StopActivity...");
    // The keep-awake request belongs to the main thread, which made it. It is
    // released also without a listener, or the machine would never sleep again.
    owner->runOnMainThread([] { powerManagement().StopActivity(); });
    Log(TLogLevel::Info, "done");
    owner->fireRecoveryThreadFinishedEvent(this);
}

void TRecoveryThread::pauseOperation()
{
    std::lock_guard guard(pauseLock_);
    FPaused = true;
}

void TRecoveryThread::continueOperation()
{
    {
        std::lock_guard guard(pauseLock_);
        if (!FPaused) return;
        // FPaused stays true until the worker itself clears it, so paused() can still answer true
        // for a moment after this.
        resumeSignalled_ = true;
    }
    pauseEvent_.notify_all();
}

void TRecoveryThread::cancelOperation()
{
    // Set before the release, so a worker woken by continueOperation() finds the request when it
    // leaves its wait.
    cancelRequested_.store(true);
    continueOperation();
}

bool TRecoveryThread::paused() const
{
    std::lock_guard guard(pauseLock_);
    return FPaused;
}

bool TRecoveryThread::waitAtProgressReport()
{
    std::unique_lock guard(pauseLock_);
    if (FPaused) {
        // The predicate makes spurious wake-ups harmless and keeps an early signal: after pause
        // and continue both come before the next report, resumeSignalled_ is already true and the
        // wait returns at once.
        pauseEvent_.wait(guard, [&] { return resumeSignalled_; });
        // The signal is used up here; left set, it would let the next pause pass without waiting.
        resumeSignalled_ = false;
        FPaused = false;
    }
    return !cancelRequested_.load();
}

bool TScanRecoveryThread::runOperation()
{
    owner->doScan();
    return true;
}

void TScanRecoveryThread::logOperationException(const std::string& message)
{
    LogFmt(TLogLevel::Error, "TScanRecoveryThread exception: %s", message);
}

void TScanRecoveryThread::afterFinished() { Log(TLogLevel::Info, "TScanRecoveryThread.execute - end of life"); }

TSaveRecoveryThread::TSaveRecoveryThread(TRecovery* owner, const TVolumeItemList& items)
    : TRecoveryThread(owner), items_(items)
{
}

bool TSaveRecoveryThread::runOperation()
{
    owner->doSave(items_);
    return true;
}

// ---- Item wipe, folder report and item search ----------------------------------

TWipeRecoveryThread::TWipeRecoveryThread(TRecovery* owner, const TVolumeItemList& items)
    : TRecoveryThread(owner), items_(items)
{
}

bool TWipeRecoveryThread::runOperation()
{
    owner->doWipe(items_);
    return true;
}

TCreateFolderReportRecoveryThread::TCreateFolderReportRecoveryThread(TRecovery* owner, const TVolumeItemList& items,
                                                                     TTextReaderWriter* writer, std::string title,
                                                                     std::string footer, bool asHTML)
    : TRecoveryThread(owner),
      items_(items),
      writer_(writer),
      title_(std::move(title)),
      footer_(std::move(footer)),
      asHTML_(asHTML)
{
}

bool TCreateFolderReportRecoveryThread::runOperation()
{
    owner->doCreateFolderReport(items_, writer_, title_, footer_, asHTML_);
    return true;
}

TSearchItemsThread::TSearchItemsThread(TRecovery* owner, std::string searchText)
    : TRecoveryThread(owner), searchText_(std::move(searchText))
{
}

bool TSearchItemsThread::runOperation()
{
    owner->doSearchItems(searchText_);
    return true;
}

}  // namespace vestrel
