// gzip files: the header is checked; the compressed data is not measured, so
// the end stays open.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TGZStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TGZStreamAnalyser)
public:
    TGZStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
