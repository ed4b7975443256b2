// SPDX-License-Identifier: GPL-3.0-or-later
// Canon CRW files, a CIFF heap: detection leaves the end open; once the next
// file bounds it, the heap's trailer is searched for.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TCRWStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TCRWStreamAnalyser)
public:
    static constexpr int32_t searchBlock = 32768;

    TCRWStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    bool FindEnd(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
