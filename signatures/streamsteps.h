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

// Big-endian reads for the life of the object; little-endian again on every
// way out.
class TBigEndianScope {
public:
    explicit TBigEndianScope(TComfortDataStream& stream) : stream_(stream) { stream_.setLittleEndian(false); }
    ~TBigEndianScope() { stream_.setLittleEndian(true); }
    TBigEndianScope(const TBigEndianScope&) = delete;
    TBigEndianScope& operator=(const TBigEndianScope&) = delete;

private:
    TComfortDataStream& stream_;
};

}  // namespace vestrel
