#include "signatures/bmpstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/datastream.h"
#include "signatures/sigmatcher.h"

namespace vestrel {

TBMPStreamAnalyser::TBMPStreamAnalyser()
{
    addMimeType("image/bitmap", "bmp", "ico_bmp", "Bitmap file");
}

void TBMPStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, "BM", 0);
}

bool TBMPStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchString("BM")) return false;
    stream.ReadDWord();  // the file size field, which writers fill carelessly
    if (stream.ReadDWord() != 0) return false;
    const int64_t dataOffset = stream.ReadDWord();
    if (stream.ReadDWord() != 40) return false;
    stream.ReadDWord();
    stream.ReadDWord();
    if (stream.ReadWord() != 1) return false;
    switch (stream.ReadWord()) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return false;
    }
    if (stream.ReadDWord() >= 3) return false;
    const int64_t imageSize = stream.ReadDWord();
    result.mimeType = "image/bitmap";
    result.start = start;
    result.stop = start + dataOffset + imageSize - 1;
    result.isMinEnd = true;
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createBMPStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TBMPStreamAnalyser>();
}

}  // namespace vestrel
