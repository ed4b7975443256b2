// SPDX-License-Identifier: GPL-3.0-or-later
// Fuji RAF files: the sensor data's offset and length in the header give the end.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TRAFStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TRAFStreamAnalyser)
public:
    TRAFStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
