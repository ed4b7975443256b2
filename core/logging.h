// SPDX-License-Identifier: GPL-3.0-or-later
// The one global logger and its sinks. Every subsystem logs through
// globalLogger; a message passes when its level is at most the logger's level
// and reaches each sink whose own level lets it through.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/format.h"

namespace vestrel {

class TStopWatch;
class TTextReaderWriter;

enum class TLogLevel : uint32_t { None = 0, Report = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Debug2 = 6 };

// "NONE" .. "DEBUG2"; "" for values outside the table.
const char* LogLevelName(TLogLevel level) noexcept;

class TLogSink {
public:
    explicit TLogSink(TLogLevel level) : level_(static_cast<uint32_t>(level)) {}
    virtual ~TLogSink() = default;
    TLogSink(const TLogSink&) = delete;
    TLogSink& operator=(const TLogSink&) = delete;

    virtual const char* className() const noexcept = 0;

    // Writes the line when the sink is enabled and lets the level through.
    void Log(TLogLevel level, std::string_view text);

    // Bytes of finished file-format lines, written while the process dies
    // from a fatal signal: no lock, no allocation, only system calls that are
    // safe inside a signal handler. Sinks that cannot do that write nothing.
    virtual void EmergencyWrite(const char* data, size_t size) noexcept;

    TLogLevel level() const noexcept { return static_cast<TLogLevel>(level_.load(std::memory_order_relaxed)); }
    void setLevel(TLogLevel level) noexcept { level_.store(static_cast<uint32_t>(level), std::memory_order_relaxed); }
    bool enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }

protected:
    virtual void DoLog(TLogLevel level, std::string_view line) = 0;
    void setEnabled(bool enabled) noexcept { enabled_.store(enabled, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> level_;
    std::atomic<bool> enabled_{true};
};

class TLogger {
public:
    TLogger();
    ~TLogger();
    TLogger(const TLogger&) = delete;
    TLogger& operator=(const TLogger&) = delete;

    // The logger owns the sink from now on; a sink above the logger's level
    // raises the logger's level to it.
    void AddSink(std::unique_ptr<TLogSink> sink);
    // The first sink of that class name, or null.
    TLogSink* GetSinkByClassName(std::string_view className) const;
    // Logs the change at INFO (by the level in force before it), then gives
    // the logger and every sink the new level.
    void SetLogLevel(TLogLevel level);
    // Kept for the callers that bracket their work; indentation stays 0.
    void IncIndent() noexcept {}
    void DecIndent() noexcept {}
    int indent() const noexcept { return 0; }

    bool active() const noexcept { return active_.load(std::memory_order_relaxed); }
    TLogLevel level() const noexcept { return static_cast<TLogLevel>(level_.load(std::memory_order_relaxed)); }
    // One comparison: callers use it to skip building costly messages.
    bool passes(TLogLevel level) const noexcept
    {
        return static_cast<uint32_t>(level) <= level_.load(std::memory_order_relaxed) && active();
    }

    // Hands the text unchanged to every sink, in the order they were added.
    void Log(TLogLevel level, std::string_view text);
    // Calls of Log, whether or not their level passed.
    uint64_t MessageCount() const noexcept { return messageCount_.load(std::memory_order_relaxed); }

    // Formats only when the level passes. A format that does not fit its
    // arguments logs the bad-format warning in place of the message; no
    // exception from formatting or from the sinks leaves here.
    template <typename... Args>
    void LogFmt(TLogLevel level, std::string_view format, const Args&... args)
    {
        if (!passes(level)) return;
        try {
            Log(level, Format(format, args...));
        } catch (const EConvertError&) {
            LogBadFormat(format);
        } catch (const std::exception& e) {
            LogUnexpected(e);
        }
    }

    // Logs at most once per interval (whole seconds) over all callers; the
    // first call ever only starts the clock.
    template <typename... Args>
    void LogFmtThrottled(TLogLevel level, int32_t intervalSeconds, std::string_view format, const Args&... args)
    {
        if (!passes(level)) return;
        if (!ThrottleElapsed(intervalSeconds)) return;
        LogFmt(level, format, args...);
    }

    // At DEBUG and DEBUG2 only: the caption, then the dump as one message.
    void LogHexDump(std::string_view caption, const void* data, size_t count);
    void FlushFileSinks();
    void ReopenFileSinks();

    // Every sink in the order added. Safe from a signal handler: the list is
    // only ever appended to, with atomic links, until the logger is freed.
    template <typename F>
    void ForEachSink(F&& visit) const
    {
        for (const SinkNode* node = head_.load(std::memory_order_acquire); node;
             node = node->next.load(std::memory_order_acquire))
            visit(*node->sink);
    }

private:
    struct SinkNode {
        std::unique_ptr<TLogSink> sink;
        std::atomic<SinkNode*> next{nullptr};
    };

    void LogBadFormat(std::string_view format) noexcept;
    void LogUnexpected(const std::exception& e) noexcept;
    bool ThrottleElapsed(int32_t intervalSeconds);

    std::atomic<SinkNode*> head_{nullptr};
    SinkNode* tail_ = nullptr;  // guarded by addLock_
    std::mutex addLock_;
    std::atomic<uint32_t> level_{0};
    std::atomic<bool> active_{true};
    std::atomic<uint64_t> messageCount_{0};
    std::mutex throttleLock_;
    std::unique_ptr<TStopWatch> throttleWatch_;  // guarded by throttleLock_
};

// Lives from InitLogger to DoneLogger; null before and after, when nothing is
// logged. Tests may point it at a logger of their own.
extern TLogger* globalLogger;
// The log file chosen at start-up; empty with "-nologfile" and after DoneLogger.
extern std::string LogFileName;

// Shorthands for plain routines. Log writes its text unchanged; text from a
// disk or a user goes through LogFmt as an argument, never as the format.
inline void Log(TLogLevel level, std::string_view text)
{
    if (globalLogger) globalLogger->Log(level, text);
}
template <typename... Args>
void LogFmt(TLogLevel level, std::string_view format, const Args&... args)
{
    if (globalLogger) globalLogger->LogFmt(level, format, args...);
}
inline bool LogPasses(TLogLevel level) { return globalLogger && globalLogger->passes(level); }

// Calls a routine with every line that passes (the message alone), on the
// thread that logged. No lock of the logger is held while it runs, so the
// routine may wait for another thread that logs too.
class TCallbackLogSink : public TLogSink {
public:
    using Callback = std::function<void(TLogLevel, const std::string&)>;
    TCallbackLogSink(TLogLevel level, Callback callback);
    const char* className() const noexcept override { return "TCallbackLogSink"; }

protected:
    void DoLog(TLogLevel level, std::string_view line) override;

private:
    Callback callback_;
};

// Lines on standard output, one whole line at a time; with colours: the time,
// the thread, the level name in its colour and the message.
class TConsoleLogSink : public TLogSink {
public:
    TConsoleLogSink(TLogLevel level, bool useColors);
    const char* className() const noexcept override { return "TConsoleLogSink"; }
    bool UseColors() const noexcept { return useColors_; }
    void EmergencyWrite(const char* data, size_t size) noexcept override;

protected:
    void DoLog(TLogLevel level, std::string_view line) override;

private:
    bool useColors_;
    std::mutex lineLock_;
};

// The log file: one line per message with the time, the thread, the level
// name and the message. A file that cannot be opened disables the sink.
class TTextFileLogSink : public TLogSink {
public:
    TTextFileLogSink(TLogLevel level, const std::string& fileName, bool append, bool constantFlush);
    ~TTextFileLogSink() override;
    const char* className() const noexcept override { return "TTextFileLogSink"; }

    const std::string& FileName() const noexcept { return fileName_; }
    bool Append() const noexcept { return append_; }
    bool ConstantFlush() const noexcept { return constantFlush_; }
    // Null after a failed Reopen; otherwise CreationError() tells whether the
    // file is open. Readers must not write through it.
    const TTextReaderWriter* Writer() const noexcept { return writer_.get(); }

    void Flush();
    // Writes the text into the file as it stands (no time or level), in one
    // piece under the lock of the sink's own lines; false when the file is
    // not open.
    bool AppendText(std::string_view text);
    // Opens the file again for appending (after someone else replaced or
    // truncated it).
    void Reopen();
    void EmergencyWrite(const char* data, size_t size) noexcept override;

protected:
    void DoLog(TLogLevel level, std::string_view line) override;

private:
    void OpenWriter(bool append);
    void WriteLine(TLogLevel level, std::string_view line);

    std::string fileName_;
    bool append_;
    bool constantFlush_;
    std::mutex lineLock_;
    std::unique_ptr<TTextReaderWriter> writer_;  // guarded by lineLock_
    std::atomic<int> emergencyHandle_{-1};
};

// Creates a file sink of level DEBUG and adds it to globalLogger; nothing
// happens when that fails.
void AddLogFileSink(const std::string& fileName, bool append, bool constantFlush);

// Builds globalLogger from the command line ("-logfile <path>", "-nologfile",
// "-console", "-constantflush", "-log <level>"), installs the handler of
// uncaught exceptions and fatal signals and writes the start-up report.
// The program's main calls it first of all; calling it again starts over.
void InitLogger(int argc, const char* const argv[], bool append = false);
// Flushes and frees globalLogger; later logging does nothing.
void DoneLogger();

// The handler of exceptions nobody caught: the "EXCEPTION: " line and the
// stack trace of the given frames. It only logs.
void LogUnhandledException(std::exception_ptr exception, void* const* frames, int frameCount);
void LogStackTrace(void* const* frames, int frameCount);
// "  $" and the address in hexadecimal, with the routine when the program's
// symbols know it.
std::string BackTraceText(const void* address);
void LogSystemInfo();
// Kernel release and version with the distribution's name; "error" when the
// kernel cannot be asked.
std::string GetOSVersionText();

// The local time as hh:mm:ss and the current thread's id as upper-case
// hexadecimal digits (two per byte of a pointer), as every log line starts.
std::string LogTimeText();
std::string ThreadIdText();

}  // namespace vestrel
