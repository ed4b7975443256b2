// SPDX-License-Identifier: GPL-3.0-or-later
// GIF87a and GIF89a pictures: the blocks are walked to the trailer byte.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TGIFStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TGIFStreamAnalyser)
public:
    TGIFStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
