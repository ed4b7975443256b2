// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's worker threads. A worker runs one long operation of its owner
// on its own thread, counts and logs every exception the operation lets
// through, and always ends by handing its end to the window on the main
// thread. Pause holds the worker at its next progress report; cancel makes
// every later progress report answer "stop" and releases a paused worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/volumes.h"

namespace vestrel {

class TRecovery;
class TTextReaderWriter;

class TRecoveryThread {
public:
    // Raises the keep-awake request on the calling (main) thread. The thread
    // starts with start(), once the object is complete and referenced.
    explicit TRecoveryThread(TRecovery* owner);
    virtual ~TRecoveryThread();
    TRecoveryThread(const TRecoveryThread&) = delete;
    TRecoveryThread& operator=(const TRecoveryThread&) = delete;

    virtual const char* className() const noexcept = 0;

    void start();
    // Waits for the thread to end, running the main thread's hand-overs
    // meanwhile. The owner calls it before it frees the worker: the thread
    // still runs code of the worker's own class after its finished flag.
    void join();

    // Main thread: the worker stops at its next progress report ...
    void pauseOperation();
    // ... until this; a call without a pause changes nothing.
    void continueOperation();
    // Every later progress report answers false; a paused worker goes on at once to see it.
    void cancelOperation();

    // The worker's progress report: waits while paused, then false once cancelled.
    // Called on the worker thread by the owner's progress event.
    bool waitAtProgressReport();

    bool isCurrentThread() const noexcept { return workerId_.load() == std::this_thread::get_id(); }
    bool finished() const noexcept { return FFinished.load(); }
    bool paused() const;
    bool cancelRequested() const noexcept { return cancelRequested_.load(); }
    // The Boolean result of a disk tool; false until its operation returned.
    bool operationResult() const noexcept { return operationResult_.load(); }

    TRecovery* owner;

protected:
    // The operation; the disk tools answer their result, the others true.
    virtual bool runOperation() = 0;
    // The disk tools keep their result for the window.
    virtual bool keepsResult() const { return false; }
    virtual void logOperationException(const std::string& message);
    // After the finished flag is set.
    virtual void afterFinished() {}

private:
    void Execute();
    void handOverFinished();

    std::thread thread_;
    std::atomic<std::thread::id> workerId_{};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> exited_{false};
    std::atomic<bool> operationResult_{false};
    std::atomic<bool> cancelRequested_{false};

    mutable std::mutex pauseLock_;
    std::condition_variable pauseEvent_;
    bool FPaused = false;
    bool resumeSignalled_ = false;
};

class TScanRecoveryThread final : public TRecoveryThread {
public:
    using TRecoveryThread::TRecoveryThread;
    const char* className() const noexcept override { return "TScanRecoveryThread"; }

protected:
    bool runOperation() override;
    void logOperationException(const std::string& message) override;
    void afterFinished() override;
};

class TSaveRecoveryThread final : public TRecoveryThread {
public:
    TSaveRecoveryThread(TRecovery* owner, const TVolumeItemList& items);
    const char* className() const noexcept override { return "TSaveRecoveryThread"; }

protected:
    bool runOperation() override;

private:
    TVolumeItemList items_;
};

// ---- Item wipe, folder report and item search ----------------------------------

class TWipeRecoveryThread final : public TRecoveryThread {
public:
    TWipeRecoveryThread(TRecovery* owner, const TVolumeItemList& items);
    const char* className() const noexcept override { return "TWipeRecoveryThread"; }

protected:
    bool runOperation() override;

private:
    TVolumeItemList items_;
};

class TCreateFolderReportRecoveryThread final : public TRecoveryThread {
public:
    TCreateFolderReportRecoveryThread(TRecovery* owner, const TVolumeItemList& items, TTextReaderWriter* writer,
                                      std::string title, std::string footer, bool asHTML);
    const char* className() const noexcept override { return "TCreateFolderReportRecoveryThread"; }

protected:
    bool runOperation() override;

private:
    TVolumeItemList items_;
    TTextReaderWriter* writer_;  // the caller's
    std::string title_;
    std::string footer_;
    bool asHTML_;
};

class TSearchItemsThread final : public TRecoveryThread {
public:
    TSearchItemsThread(TRecovery* owner, std::string searchText);
    const char* className() const noexcept override { return "TSearchItemsThread"; }

protected:
    bool runOperation() override;

private:
    std::string searchText_;
};

// The disk tools' workers: each runs one tool of its owner with the arguments
// its start method received and keeps the tool's result.
class TDiskToolThread : public TRecoveryThread {
public:
    using Tool = std::function<bool(TRecovery&)>;
    TDiskToolThread(TRecovery* owner, Tool tool) : TRecoveryThread(owner), tool_(std::move(tool)) {}

protected:
    bool runOperation() override { return tool_(*owner); }
    bool keepsResult() const override { return true; }

private:
    Tool tool_;
};

class TCreateImageRecoveryThread final : public TDiskToolThread {
public:
    using TDiskToolThread::TDiskToolThread;
    const char* className() const noexcept override { return "TCreateImageRecoveryThread"; }
};

class TRestoreImageRecoveryThread final : public TDiskToolThread {
public:
    using TDiskToolThread::TDiskToolThread;
    const char* className() const noexcept override { return "TRestoreImageRecoveryThread"; }
};

class TCopyDiskRecoveryThread final : public TDiskToolThread {
public:
    using TDiskToolThread::TDiskToolThread;
    const char* className() const noexcept override { return "TCopyDiskRecoveryThread"; }
};

class TRefreshDiskRecoveryThread final : public TDiskToolThread {
public:
    using TDiskToolThread::TDiskToolThread;
    const char* className() const noexcept override { return "TRefreshDiskRecoveryThread"; }
};

class TCleanupDiskRecoveryThread final : public TDiskToolThread {
public:
    using TDiskToolThread::TDiskToolThread;
    const char* className() const noexcept override { return "TCleanupDiskRecoveryThread"; }
};

class TWipeDiskRecoveryThread final : public TDiskToolThread {
public:
    using TDiskToolThread::TDiskToolThread;
    const char* className() const noexcept override { return "TWipeDiskRecoveryThread"; }
};

// Systems that stop an update service while operations run would do it here;
// this one has none, which is logged once.
void stopOSUpdater();

}  // namespace vestrel
