// SPDX-License-Identifier: GPL-3.0-or-later
// RealAudio 3 and 4 and RealMedia files: the end is the header size plus the
// data length, summed over the chunks for RealMedia.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TRMStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TRMStreamAnalyser)
public:
    TRMStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
