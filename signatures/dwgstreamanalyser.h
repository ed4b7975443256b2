// SPDX-License-Identifier: GPL-3.0-or-later
// AutoCAD drawings: the size from the section locators (R13 to R2000) or the
// encrypted file header (R2004 and R2010).
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TDWGStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TDWGStreamAnalyser)
public:
    TDWGStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
