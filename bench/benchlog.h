// SPDX-License-Identifier: GPL-3.0-or-later
// Loggers the benchmarks put in place of the program's for their lifetime: a
// silent one, so that a scan's own log lines do not measure the logger, and
// one writing to a log file in a temporary folder, as the program does.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/logging.h"

namespace vestrel::bench {

// A logger without sinks.
class TQuietLog {
public:
    TQuietLog() : previous_(globalLogger) { globalLogger = &quiet_; }
    ~TQuietLog() { globalLogger = previous_; }
    TQuietLog(const TQuietLog&) = delete;
    TQuietLog& operator=(const TQuietLog&) = delete;

private:
    TLogger quiet_;
    TLogger* previous_;
};

// A logger at INFO with a file sink in a temporary folder, removed at the end.
class TFileLog {
public:
    TFileLog()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vestrel-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) folder_ = pattern;
        logger_.AddSink(std::make_unique<TTextFileLogSink>(TLogLevel::Debug, folder_ + "/bench_log.txt", false, false));
        logger_.SetLogLevel(TLogLevel::Info);
        previous_ = globalLogger;
        globalLogger = &logger_;
    }
    ~TFileLog()
    {
        globalLogger = previous_;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TFileLog(const TFileLog&) = delete;
    TFileLog& operator=(const TFileLog&) = delete;
    TLogger& logger() { return logger_; }

private:
    std::string folder_;
    TLogger logger_;
    TLogger* previous_ = nullptr;
};

}  // namespace vestrel::bench
