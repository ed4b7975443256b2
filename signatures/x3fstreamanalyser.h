// SPDX-License-Identifier: GPL-3.0-or-later
// Sigma X3F files: the section directory of version 2.0 and the pointer to it
// end the file.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TX3FStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TX3FStreamAnalyser)
public:
    TX3FStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
