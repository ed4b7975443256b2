// SPDX-License-Identifier: GPL-3.0-or-later
// MXF files: key-length-value triplets walked from the header partition pack.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TMXFStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TMXFStreamAnalyser)
public:
    TMXFStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
