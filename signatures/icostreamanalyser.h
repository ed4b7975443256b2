// SPDX-License-Identifier: GPL-3.0-or-later
// Windows icons and cursors: the end is the furthest image of the directory.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TICOStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TICOStreamAnalyser)
public:
    TICOStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
