// SPDX-License-Identifier: GPL-3.0-or-later
// IFF files: FORM, LIST and CAT chunks holding AIFF sound or ILBM pictures.
// The chunk length in the header gives the end at once.
#pragma once

#include <string>

#include "signatures/streamanalyser.h"

namespace vestrel {

class TIFFStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TIFFStreamAnalyser)
public:
    TIFFStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;

    // The chunk identifier and form type last read.
    std::string chunkId = "    ";
    std::string formType = "    ";
};

}  // namespace vestrel
