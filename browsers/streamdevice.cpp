// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/streamdevice.h"

#include <algorithm>
#include <limits>

#include "core/exceptions.h"
#include "core/streams.h"

namespace vestrel {

// Serves random-access reads from a TStream through Qt's device interface. The length is asked for
// once, at construction, and bounds every later read; a failed or negative answer leaves an empty
// device. Each read seeks to the device's own position first, so it doesn't depend on where the
// stream was left.
TStreamDevice::TStreamDevice(TStream* stream, QObject* parent) : QIODevice(parent), stream_(stream)
{
    if (stream_) {
        try {
            size_ = std::max<int64_t>(stream_->GetSize(), 0);
        } catch (const std::exception&) {
            size_ = 0;
        }
    }
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 TStreamDevice::readData(char* data, qint64 maxSize)
{
    if (!stream_ || maxSize < 0) return -1;
    const qint64 at = pos();
    if (at >= size_) return 0;
    qint64 wanted = std::min(maxSize, size_ - at);
    qint64 done = 0;
    try {
        if (stream_->Seek(at, TSeekOrigin::Beginning) != at) {
            setErrorString("seek failed");
            return -1;
        }
        while (done < wanted) {
            // One step is at most 1 MiB, which keeps the count within int32_t: 2.5 MiB takes at
            // least three turns.
            const int32_t step = static_cast<int32_t>(std::min<qint64>(wanted - done, 1 << 20));
            const int32_t got = stream_->Read(data + done, step);
            if (got <= 0) break;
            done += got;
        }
    } catch (const std::exception& e) {
        setErrorString(QString::fromStdString(e.what()));
        return -1;
    }
    return done;
}

}  // namespace vestrel
