// SPDX-License-Identifier: GPL-3.0-or-later
// gzip files: the header is checked and the members are inflated to find
// where the file ends; the end stays open only where the inflating is cut
// short by the disk's end or the caps.
#pragma once

#include <vector>

#include "signatures/streamanalyser.h"

namespace vestrel {

class TGZStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TGZStreamAnalyser)
public:
    TGZStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;

private:
    // The end (one past the trailer) of the member at start; -1 where the
    // data do not inflate, 0 where their end is not reached.
    int64_t memberEnd(TComfortDataStream& stream, int64_t start, int64_t fileStart);

    std::vector<unsigned char> input_;
    std::vector<unsigned char> output_;
};

}  // namespace vestrel
