// SPDX-License-Identifier: GPL-3.0-or-later
// Flash video: tags walked while each one's trailing size confirms it.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TFLVStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TFLVStreamAnalyser)
public:
    TFLVStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
