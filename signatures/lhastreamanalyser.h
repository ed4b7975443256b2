// SPDX-License-Identifier: GPL-3.0-or-later
// LHA archives: member headers of levels 0 to 2 walked to the zero byte that
// closes the archive.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TLHAStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TLHAStreamAnalyser)
public:
    TLHAStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
