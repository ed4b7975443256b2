// SPDX-License-Identifier: GPL-3.0-or-later
// RIFF and RIFX containers (AVI, WAVE, MIDI, Corel, animated cursors, palettes,
// Director movies): the header's size gives the end, which the chunk walk
// confirms or cuts to the last good chunk.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TRIFFStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TRIFFStreamAnalyser)
public:
    TRIFFStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
    // The end the header gives is final.
    bool FindEnd(TComfortDataStream& stream, TAnalyseResult& result) override;
};

}  // namespace vestrel
