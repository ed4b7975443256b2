// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/scanreportstream.h"

#include "core/logging.h"
#include "engine/reporttext.h"

namespace vestrel {

namespace {

// Each line behind the scan report's entry mark: the report window keeps
// the marked lines even when the log's own lines from other threads come
// between them.
std::string MarkedLines(std::string_view lines)
{
    std::string marked;
    size_t start = 0;
    while (start < lines.size()) {
        const size_t end = lines.find('\n', start);
        const size_t next = end == std::string_view::npos ? lines.size() : end + 1;
        marked += kReportEntryMark;
        marked += lines.substr(start, next - start);
        start = next;
    }
    return marked;
}

}  // namespace

TScanReportStream::~TScanReportStream()
{
    try {
        if (!pending_.empty()) sink_.AppendText(MarkedLines(pending_));
    } catch (...) {
        // A full disk at the very end: the log file has nowhere else to go.
    }
}

int32_t TScanReportStream::Read(void*, int32_t) { return 0; }

int32_t TScanReportStream::Write(const void* buffer, int32_t count)
{
    if (count <= 0) return 0;
    pending_.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    const size_t end = pending_.rfind('\n');
    if (end != std::string::npos) {
        if (!sink_.AppendText(MarkedLines(std::string_view(pending_).substr(0, end + 1)))) return 0;
        pending_.erase(0, end + 1);
    }
    written_ += count;
    return count;
}

int64_t TScanReportStream::Seek(int64_t offset, TSeekOrigin origin)
{
    if (offset == 0 && (origin == TSeekOrigin::Current || origin == TSeekOrigin::End)) return written_;
    return -1;
}

}  // namespace vestrel
