#include "core/logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vestrel {

TLogger* globalLogger = nullptr;

namespace {

constexpr const char* kLevelNames[] = {"NONE", "REPORT", "ERROR", "WARNING", "INFO", "DEBUG", "DEBUG2"};

int64_t MonotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

const char* LogLevelName(TLogLevel level) noexcept
{
    auto index = static_cast<uint32_t>(level);
    return index < std::size(kLevelNames) ? kLevelNames[index] : "";
}

std::string LogTimeText()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::string ThreadIdText()
{
    return Format("%016X", static_cast<uint64_t>(::syscall(SYS_gettid)));
}

void TLogSink::Log(TLogLevel level, std::string_view text)
{
    if (!enabled() || static_cast<uint32_t>(level) > static_cast<uint32_t>(this->level())) return;
    // Indentation is always 0, so the line is the text itself.
    DoLog(level, text);
}

TLogger::TLogger() { sinks_.reserve(16); }

TLogger::~TLogger()
{
    active_ = false;
    std::lock_guard guard(sinksLock_);
    sinks_.clear();
}

void TLogger::AddSink(std::unique_ptr<TLogSink> sink)
{
    if (!sink) return;
    uint32_t sinkLevel = static_cast<uint32_t>(sink->level());
    {
        std::lock_guard guard(sinksLock_);
        sinks_.push_back(std::shared_ptr<TLogSink>(std::move(sink)));
    }
    uint32_t current = level_.load();
    while (sinkLevel > current && !level_.compare_exchange_weak(current, sinkLevel)) {
    }
}

TLogSink* TLogger::GetSinkByClassName(std::string_view className) const
{
    std::lock_guard guard(sinksLock_);
    for (const auto& sink : sinks_)
        if (className == sink->className()) return sink.get();
    return nullptr;
}

void TLogger::SetLogLevel(TLogLevel level)
{
    LogFmt(TLogLevel::Info, "setting loglevel=%s", LogLevelName(level));
    level_ = static_cast<uint32_t>(level);
    for (const auto& sink : snapshot()) sink->setLevel(level);
}

TLogger::SinkList TLogger::snapshot() const
{
    std::lock_guard guard(sinksLock_);
    return sinks_;
}

void TLogger::Log(TLogLevel level, std::string_view text)
{
    if (!passes(level)) return;
    // Sinks are called without the list lock: a callback sink may wait for
    // the main thread, which may be adding a sink or logging itself.
    for (const auto& sink : snapshot()) sink->Log(level, text);
}

void TLogger::LogBadFormat(std::string_view format)
{
    Log(TLogLevel::Warning, std::string("Badly formatted log message -- \"") + std::string(format) + "\"!");
}

void TLogger::LogUnexpected(const std::exception& e)
{
    Log(TLogLevel::Warning, std::string("Unhandled ") + ExceptionClassName(e) + " exception while logging -- \"" +
                                e.what() + "\"!");
}

bool TLogger::ThrottleElapsed(int intervalSeconds)
{
    std::lock_guard guard(throttleLock_);
    int64_t now = MonotonicMs();
    if (!throttleStarted_) {
        throttleStarted_ = true;
        throttleStartMs_ = now;
        return false;
    }
    if ((now - throttleStartMs_) / 1000 < intervalSeconds) return false;
    throttleStartMs_ = now;
    return true;
}

void TLogger::LogHexDump(std::string_view caption, const void* data, size_t count)
{
    if (!active_ || (level() != TLogLevel::Debug && level() != TLogLevel::Debug2)) return;
    Log(TLogLevel::Debug, caption);
    // One message: a length line, then 16 bytes a line.
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string text = Format("length: %d bytes", static_cast<uint64_t>(count));
    for (size_t offset = 0; bytes && offset < count; offset += 16) {
        text += "\r\n";
        text += Format("%08X  ", static_cast<uint64_t>(offset));
        for (size_t i = offset; i < offset + 16 && i < count; ++i) text += Format("%02X ", bytes[i]);
    }
    Log(TLogLevel::Debug, text);
}

void TLogger::FlushFileSinks() {}

void TLogger::ReopenFileSinks() {}

TCallbackLogSink::TCallbackLogSink(TLogLevel level, Callback callback)
    : TLogSink(level), callback_(std::move(callback))
{
}

void TCallbackLogSink::DoLog(TLogLevel level, std::string_view line)
{
    if (callback_) callback_(level, std::string(line));
}

TConsoleLogSink::TConsoleLogSink(TLogLevel level, bool useColors) : TLogSink(level), useColors_(useColors) {}

void TConsoleLogSink::DoLog(TLogLevel level, std::string_view line)
{
    try {
        std::string out;
        if (useColors_) {
            // ANSI colours standing in for the console attributes of the levels.
            static constexpr const char* kLevelColours[] = {"\033[97m", "\033[37m", "\033[91m", "\033[93m",
                                                            "\033[96m", "\033[95m", "\033[35m"};
            auto index = static_cast<uint32_t>(level);
            const char* colour = index < std::size(kLevelColours) ? kLevelColours[index] : "\033[37m";
            out = LogTimeText() + "  " + Format("%-8s  ", ThreadIdText()) + colour +
                  Format("%-8s:  ", LogLevelName(level)) + "\033[97m" + std::string(line) + "\033[0m\r\n";
        } else {
            out = std::string(LogLevelName(level)) + ": " + std::string(line) + "\r\n";
        }
        std::lock_guard guard(lineLock_);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    } catch (...) {
        // A console that cannot be written loses the line, never the program.
    }
}

}  // namespace vestrel
