// SPDX-License-Identifier: GPL-3.0-or-later
// PNG pictures: the chunks are walked to the IEND chunk, which gives the exact
// end; a chunk that cannot be read leaves the end open.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TPNGStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TPNGStreamAnalyser)
public:
    TPNGStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
