// SPDX-License-Identifier: GPL-3.0-or-later
// Unix "ar" archives, Debian packages and static libraries: members walked
// by the decimal sizes in their headers.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TARStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TARStreamAnalyser)
public:
    TARStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
