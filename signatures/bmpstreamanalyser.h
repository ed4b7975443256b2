// SPDX-License-Identifier: GPL-3.0-or-later
// Windows bitmaps with the 40-byte header: the data offset and the image size
// give a lower bound of the end.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TBMPStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TBMPStreamAnalyser)
public:
    TBMPStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
