// SPDX-License-Identifier: GPL-3.0-or-later
// Minolta MRW files: the data offset and the sensor size give the end.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TMRWStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TMRWStreamAnalyser)
public:
    TMRWStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
