// SPDX-License-Identifier: GPL-3.0-or-later
// A write-only stream that hands whole lines to the log file sink, each behind
// the scan report's entry mark: the lines a report appends to the scan report
// then never interleave with the log's own lines inside a line, however the
// writer above it cuts its buffer.
#pragma once

#include <string>

#include "core/streams.h"

namespace vestrel {

class TTextFileLogSink;

class TScanReportStream final : public TStream {
public:
    // The sink is not owned and must outlive the stream.
    explicit TScanReportStream(TTextFileLogSink& sink) : sink_(sink) {}
    // The last, unterminated line goes out as it is.
    ~TScanReportStream() override;

    // Nothing to read: 0.
    int32_t Read(void* buffer, int32_t count) override;
    // 0 once the sink's file is closed.
    int32_t Write(const void* buffer, int32_t count) override;
    // Only the position (the bytes written) can be asked.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return written_; }

private:
    TTextFileLogSink& sink_;
    std::string pending_;
    int64_t written_ = 0;
};

}  // namespace vestrel
