// SPDX-License-Identifier: GPL-3.0-or-later
// RAR archives up to version 4: blocks walked from the archive header to the
// end-of-archive block, which gives the exact end.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TRARStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TRARStreamAnalyser)
public:
    TRARStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
