// SPDX-License-Identifier: GPL-3.0-or-later
// RTF text: the groups are walked to the brace that closes the outer one.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TRTFStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TRTFStreamAnalyser)
public:
    TRTFStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
