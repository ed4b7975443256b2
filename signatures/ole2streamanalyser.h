// SPDX-License-Identifier: GPL-3.0-or-later
// OLE2 compound files: the size from the highest sector their FAT uses, the
// kind of document from the names of their directory entries.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TOLE2StreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TOLE2StreamAnalyser)
public:
    TOLE2StreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;
};

}  // namespace vestrel
