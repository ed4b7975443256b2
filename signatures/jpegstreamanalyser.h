// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG pictures, and two pictures stored back to back as one MPO stereo
// file. A picture is decoded at detection: one that decodes to its end
// marker ends there, one that breaks off is kept up to the break (or the
// next file) as damaged, and a start followed by bytes that do not decode is
// no picture. Only a picture the decoder cannot check keeps the open end,
// found once the next file is known by walking the markers to the start of
// scan and searching the end-of-image marker from there.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TJPEGStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TJPEGStreamAnalyser)
public:
    // A second picture must start this close after the first one's end to
    // be joined to it.
    static constexpr int64_t mpoGap = 256;
    // A picture that breaks off within this many bytes of coded data is
    // taken for noise after a start marker: random bytes decode for a few
    // hundred bytes, until a byte pair that no encoder writes.
    static constexpr int64_t minCodedBytes = 4096;

    TJPEGStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    bool FindEnd(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;

private:
    // Whether a second picture that decodes whole starts close behind the
    // first's end at stop, away from the scan's blocks; stop moves to its end.
    bool secondPictureJoins(TComfortDataStream& stream, int64_t start, int64_t& stop) const;
    // Walks the segments from the stream's position; answers the position
    // of the start-of-scan marker, or 0 when the walk ends without one.
    int64_t walkMarkers(TComfortDataStream& stream, int64_t start) const;
    // Bytes left of maxStreamSize at the stream's position.
    int64_t budget(TComfortDataStream& stream, int64_t start) const;
};

}  // namespace vestrel
