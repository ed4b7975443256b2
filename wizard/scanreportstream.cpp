#include "wizard/scanreportstream.h"

#include "core/logging.h"

namespace vestrel {

TScanReportStream::~TScanReportStream()
{
    try {
        if (!pending_.empty()) sink_.AppendText(pending_);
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
        if (!sink_.AppendText(std::string_view(pending_).substr(0, end + 1))) return 0;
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
