// SPDX-License-Identifier: GPL-3.0-or-later
// Flash movies: an uncompressed movie states its length; a compressed one
// states the length it unpacks to, so its end stays open.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TSWFStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TSWFStreamAnalyser)
public:
    TSWFStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
