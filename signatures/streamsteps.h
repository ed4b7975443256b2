// SPDX-License-Identifier: GPL-3.0-or-later
// The steps of the format analysers' size walks. A skip moves forward from
// the position and a jump goes to an absolute offset; each answers whether
// the stream now stands where it was asked to, so that a walk ends at the
// first step that cannot be made instead of going round in place.
#pragma once

#include <cstdint>

#include "signatures/datastream.h"
#include "signatures/streamanalyser.h"

namespace vestrel {

inline bool SkipBytes(TComfortDataStream& stream, int64_t count)
{
    return count >= 0 && stream.Seek(count, TSeekOrigin::Current) >= 0;
}

inline bool SeekTo(TComfortDataStream& stream, int64_t offset)
{
    return offset >= 0 && stream.Seek(offset, TSeekOrigin::Beginning) == offset;
}

// True while a walk that began at start has read less than the analyser's
// maxStreamSize.
inline bool WithinReach(const TStreamAnalyser& analyser, const TComfortDataStream& stream, int64_t start)
{
    return stream.position() - start < analyser.maxStreamSize;
}

// True while the stream stands no more than limit bytes after start.
inline bool WithinLimit(const TComfortDataStream& stream, int64_t start, int64_t limit) noexcept
{
    return stream.position() - start <= limit;
}

// A walk that breaks before the file's proper end: the file ends with the
// last structure that held and is saved as damaged, no longer running on
// into bytes that are not its own.
inline void EndDamaged(TAnalyseResult& result, int64_t lastGoodByte) noexcept
{
    result.stop = lastGoodByte;
    result.isMinEnd = false;
    result.damaged = true;
    result.lastGoodByte = lastGoodByte;
}

// Selects a byte order for the guard's life and hands the stream back
// little-endian on every way out of an analyser.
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
