// Small helpers of the format walks: forward skips, the bound every walk
// keeps (maxStreamSize bytes from the file's start) and a guard that hands
// the stream back little-endian on every path out of an analyser.
#pragma once

#include <cstdint>

#include "signatures/datastream.h"

namespace vestrel {

// Skips n bytes forward; false when that leaves the disk.
inline bool SkipForward(TComfortDataStream& stream, int64_t n)
{
    return n >= 0 && stream.Seek(n, TSeekOrigin::Current) >= 0;
}

// True while the stream stands no more than limit bytes after start.
inline bool WithinLimit(const TComfortDataStream& stream, int64_t start, int64_t limit) noexcept
{
    return stream.position() - start <= limit;
}

// Selects a byte order for the guard's life and restores little-endian.
class TByteOrderGuard {
public:
    TByteOrderGuard(TComfortDataStream& stream, bool littleEndian) : stream_(stream)
    {
        stream_.setLittleEndian(littleEndian);
    }
    ~TByteOrderGuard() { stream_.setLittleEndian(true); }
    TByteOrderGuard(const TByteOrderGuard&) = delete;
    TByteOrderGuard& operator=(const TByteOrderGuard&) = delete;

private:
    TComfortDataStream& stream_;
};

}  // namespace vestrel
