// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/bmpstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/datastream.h"
#include "signatures/sigmatcher.h"

namespace vestrel {

namespace {
// Rows of the uncompressed picture are padded to 4 bytes, and its pixels
// begin after the headers and the palette (or the masks a 40-byte header is
// followed by); the file ends with its last row. 0 where the fields do not
// describe such a picture.
int64_t pixelDataEnd(int32_t width, int32_t height, uint16_t bitsPerPixel, uint32_t compression, uint32_t headerSize,
                     uint32_t coloursUsed, int64_t dataOffset)
{
    constexpr int64_t maxSide = 1 << 20;
    if (compression != 0 && compression != 3) return 0;
    const int64_t rows = height < 0 ? -int64_t{height} : height;
    if (width <= 0 || width > maxSide || rows == 0 || rows > maxSide) return 0;
    int64_t palette = 0;
    if (bitsPerPixel <= 8) {
        if (coloursUsed > (1u << bitsPerPixel)) return 0;
        palette = 4 * int64_t{coloursUsed != 0 ? coloursUsed : 1u << bitsPerPixel};
    } else if (compression == 3 && headerSize == 40) {
        palette = 12;
    }
    if (dataOffset < 14 + int64_t{headerSize} + palette) return 0;
    const int64_t rowBytes = (width * int64_t{bitsPerPixel} + 31) / 32 * 4;
    return dataOffset + rowBytes * rows;
}
}  // namespace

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
    // The file size field, which writers fill carelessly: it ends the file
    // only where the picture's own dimensions give the same size.
    const int64_t statedSize = stream.ReadDWord();
    if (stream.ReadDWord() != 0) return false;
    const int64_t dataOffset = stream.ReadDWord();
    // The later info headers are the 40-byte one with fields appended:
    // colour masks (52, 56), then colour space (108), then profile (124).
    const uint32_t headerSize = stream.ReadDWord();
    switch (headerSize) {
    case 40: case 52: case 56: case 108: case 124: break;
    default: return false;
    }
    const auto width = static_cast<int32_t>(stream.ReadDWord());
    const auto height = static_cast<int32_t>(stream.ReadDWord());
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
    stream.ReadDWord();
    stream.ReadDWord();
    const uint32_t coloursUsed = stream.ReadDWord();
    // The least end the pixels give moves the scan past every block before
    // it: no bitmap's pixels end further than one file may reach.
    if (dataOffset + imageSize > maxStreamSize) return false;
    result.mimeType = "image/bitmap";
    result.start = start;
    result.stop = start + dataOffset + imageSize - 1;
    result.isMinEnd = true;
    const int64_t size = pixelDataEnd(width, height, bitsPerPixel, compression, headerSize, coloursUsed, dataOffset);
    if (size > 0 && size == statedSize && size <= maxStreamSize) {
        result.stop = start + size - 1;
        result.isMinEnd = false;
    }
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createBMPStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TBMPStreamAnalyser>();
}

}  // namespace vestrel
