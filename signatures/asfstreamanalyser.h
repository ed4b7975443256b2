// SPDX-License-Identifier: GPL-3.0-or-later
// ASF streaming files: the header object, the data object and the index objects
// after it, each skipped by its 64-bit size.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TASFStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TASFStreamAnalyser)
public:
    TASFStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
