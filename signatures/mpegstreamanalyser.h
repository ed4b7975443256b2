// SPDX-License-Identifier: GPL-3.0-or-later
// MPEG-1 and MPEG-2 program streams: pack headers and the packets between
// them walked to the program end code or to the first bytes that belong to
// no packet.
#pragma once

#include "signatures/streamanalyser.h"

namespace vestrel {

class TMPEGStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TMPEGStreamAnalyser)
public:
    // How far the next pack header of a broken stream is looked for.
    static constexpr int64_t narrowSearchWindow = 32;
    static constexpr int64_t wideSearchWindow = 65536;

    TMPEGStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    // The walk already found the end.
    bool FindEnd(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;

private:
    // The stop of the stream that starts at start, or -1 when the walk
    // reached maxStreamSize.
    int64_t walk(TComfortDataStream& stream, int64_t start, int64_t searchWindow);
};

}  // namespace vestrel
