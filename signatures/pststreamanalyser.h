// SPDX-License-Identifier: GPL-3.0-or-later
// Outlook PST and OST stores: the header states the file's size.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TPSTStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TPSTStreamAnalyser)
public:
    TPSTStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
