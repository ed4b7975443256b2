// SPDX-License-Identifier: GPL-3.0-or-later
// Ogg streams: the pages are walked while they read; a last page flagged as the
// end of the stream gives the exact end.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TOGGStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TOGGStreamAnalyser)
public:
    TOGGStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
