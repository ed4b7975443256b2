// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/x3fstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// Recognises Sigma X3F files by their opening mark and finds their end by searching forward for a
// section directory of the version below, whose entry count gives the distance to the last byte.
constexpr uint32_t directoryVersion2 = 0x20000;
}  // namespace

TX3FStreamAnalyser::TX3FStreamAnalyser()
{
    addMimeType("image/x3f", "x3f", "ico_sigma", "Sigma RAW");
}

void TX3FStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, "FOVb", 0);
}

bool TX3FStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    TByteOrderGuard littleEndian(stream, true);
    if (!stream.matchString("FOVb")) return false;
    // Both 16-bit words after the mark must be at most 9, which weeds out chance matches before
    // the long search.
    if (stream.ReadWord() > 9 || stream.ReadWord() > 9) return false;
    // Each round moves past one "SECd"; none is looked for beyond one file's reach.
    for (;;) {
        // The reach counts from the file's start, so it shrinks with every rejected mark and the
        // loop must end.
        const int64_t left = maxStreamSize - (stream.position() - start);
        if (left <= 0 || !stream.searchString("SECd", left)) return false;
        stream.ReadDWord();
        if (stream.ReadDWord() == directoryVersion2) break;
    }
    const int64_t entries = stream.ReadDWord();
    const int64_t p = stream.position();
    // Entries take 12 bytes each and the closing pointer 4, so 5 entries end at p + 63. The 64-bit
    // count keeps the product from overflowing.
    if (entries == 0 || p - start + 12 * entries + 4 > maxStreamSize) return false;
    Log(TLogLevel::Debug, "X3F found");
    result.stop = p + 12 * entries + 4 - 1;
    result.mimeType = "image/x3f";
    result.start = start;
    result.isMinEnd = false;
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createX3FStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TX3FStreamAnalyser>();
}

}  // namespace vestrel
