// SPDX-License-Identifier: GPL-3.0-or-later
// AVCHD transport streams of 192-byte packets (a 4-byte time stamp before each
// transport packet). Nothing states their length: the stream ends at the first
// packet that breaks the stride, and is damaged where the stride goes on a
// little further.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TM2TSStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TM2TSStreamAnalyser)
public:
    TM2TSStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;

private:
    // Whether packets on the stride resume within reach after the one at
    // broken.
    bool resumesAfter(TComfortDataStream& stream, int64_t broken) const;
};

}  // namespace vestrel
