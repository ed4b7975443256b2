// SPDX-License-Identifier: GPL-3.0-or-later
// Photoshop documents: the end of an RLE-compressed image follows from its row
// byte counts; any other compression leaves the end open.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TPSDStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TPSDStreamAnalyser)
public:
    TPSDStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
