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
    // The later info headers are the 40-byte one with fields appended:
    // colour masks (52, 56), then colour space (108), then profile (124).
    switch (stream.ReadDWord()) {
    case 40: case 52: case 56: case 108: case 124: break;
    default: return false;
    }
    stream.ReadDWord();
    stream.ReadDWord();
    if (stream.ReadWord() != 1) return false;
    const uint16_t bitsPerPixel = stream.ReadWord();
    switch (bitsPerPixel) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return false;
    }
    // Pixels of 16 and 32 bits may be laid out by colour masks instead,
    // as writers store every picture with an alpha channel.
    const uint32_t compression = stream.ReadDWord();
    const bool bitFields = compression == 3 && (bitsPerPixel == 16 || bitsPerPixel == 32);
    if (compression >= 3 && !bitFields) return false;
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
