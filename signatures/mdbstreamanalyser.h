// SPDX-License-Identifier: GPL-3.0-or-later
// Access MDB and ACCDB databases: 4096-byte pages from the header page to the
// last database page.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TMDBStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TMDBStreamAnalyser)
public:
    TMDBStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
