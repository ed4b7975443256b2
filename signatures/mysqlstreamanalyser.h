// SPDX-License-Identifier: GPL-3.0-or-later
// MySQL table definition files: the size from the form's key, record and
// field sections.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TMySQLStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TMySQLStreamAnalyser)
public:
    TMySQLStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
