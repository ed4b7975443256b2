// The one global logger and its sinks. Every subsystem logs through
// globalLogger; a message passes when its level is at most the logger's level
// and reaches each sink whose own level lets it through.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"

namespace vestrel {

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

    TLogLevel level() const noexcept { return static_cast<TLogLevel>(level_.load()); }
    void setLevel(TLogLevel level) noexcept { level_ = static_cast<uint32_t>(level); }
    bool enabled() const noexcept { return enabled_; }
    void setEnabled(bool enabled) noexcept { enabled_ = enabled; }

protected:
    virtual void DoLog(TLogLevel level, std::string_view line) = 0;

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
    TLogSink* GetSinkByClassName(std::string_view className) const;
    void SetLogLevel(TLogLevel level);
    // Kept for the callers that bracket their work; indentation stays 0.
    void IncIndent() noexcept {}
    void DecIndent() noexcept {}
    int indent() const noexcept { return 0; }

    bool active() const noexcept { return active_; }
    TLogLevel level() const noexcept { return static_cast<TLogLevel>(level_.load(std::memory_order_relaxed)); }
    // One comparison: callers use it to skip building costly messages.
    bool passes(TLogLevel level) const noexcept
    {
        return active_ && static_cast<uint32_t>(level) <= level_.load(std::memory_order_relaxed);
    }

    void Log(TLogLevel level, std::string_view text);

    // Formats only when the level passes. A format that does not fit its
    // arguments logs the bad-format warning in place of the message.
    template <typename... Args>
    void LogFmt(TLogLevel level, std::string_view format, const Args&... args)
    {
        if (!passes(level)) return;
        std::string text;
        try {
            text = Format(format, args...);
        } catch (const EConvertError&) {
            LogBadFormat(format);
            return;
        } catch (const std::exception& e) {
            LogUnexpected(e);
            return;
        }
        Log(level, text);
    }

    // Logs at most once per interval (whole seconds) over all callers; the
    // first call ever only starts the clock.
    template <typename... Args>
    void LogFmtThrottled(TLogLevel level, int intervalSeconds, std::string_view format, const Args&... args)
    {
        if (!passes(level)) return;
        if (!ThrottleElapsed(intervalSeconds)) return;
        LogFmt(level, format, args...);
    }

    void LogHexDump(std::string_view caption, const void* data, size_t count);
    void FlushFileSinks();
    void ReopenFileSinks();

private:
    using SinkList = std::vector<std::shared_ptr<TLogSink>>;
    SinkList snapshot() const;
    void LogBadFormat(std::string_view format);
    void LogUnexpected(const std::exception& e);
    bool ThrottleElapsed(int intervalSeconds);

    mutable std::mutex sinksLock_;
    SinkList sinks_;
    std::atomic<uint32_t> level_{0};
    std::atomic<bool> active_{true};
    std::mutex throttleLock_;
    bool throttleStarted_ = false;
    int64_t throttleStartMs_ = 0;
};

// Lives from the start of the program to its end; null before and after, when
// nothing is logged.
extern TLogger* globalLogger;

// Shorthands for plain routines.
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

// Calls a routine with every line that passes, on the thread that logged.
// No lock is held while the callback runs.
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

// Coloured or plain lines on standard output, one whole line at a time.
class TConsoleLogSink : public TLogSink {
public:
    TConsoleLogSink(TLogLevel level, bool useColors);
    const char* className() const noexcept override { return "TConsoleLogSink"; }

protected:
    void DoLog(TLogLevel level, std::string_view line) override;

private:
    bool useColors_;
    std::mutex lineLock_;
};

// The local time as hh:mm:ss and the current thread's id as 16 upper-case
// hexadecimal digits, as every log line starts.
std::string LogTimeText();
std::string ThreadIdText();

}  // namespace vestrel
