// SPDX-License-Identifier: GPL-3.0-or-later
// AAC in ADTS framing (MPEG-2, no CRC): the frames are walked while they
// read. No signatures: tried only while the matcher does not preselect.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TAACStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TAACStreamAnalyser)
public:
    TAACStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
};

}  // namespace vestrel
