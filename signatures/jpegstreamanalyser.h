// JPEG pictures, and two pictures stored back to back as one MPO stereo
// file. The end is not known at detection: it is found once the next file
// has been found, by walking the markers to the start of scan and searching
// the end-of-image marker from there.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TJPEGStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TJPEGStreamAnalyser)
public:
    // A second picture must start this close after the first one's end to
    // be joined to it.
    static constexpr int64_t mpoGap = 256;

    TJPEGStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    bool FindEnd(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;

private:
    // Walks the segments from the stream's position; answers the position
    // of the start-of-scan marker, or 0 when the walk ends without one.
    int64_t walkMarkers(TComfortDataStream& stream, int64_t start) const;
    // Bytes left of maxStreamSize at the stream's position.
    int64_t budget(TComfortDataStream& stream, int64_t start) const;
};

}  // namespace vestrel
