// SPDX-License-Identifier: GPL-3.0-or-later
// RPM packages: the signature header states the size of the header and
// payload that follow it.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TRPMStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TRPMStreamAnalyser)
public:
    TRPMStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
