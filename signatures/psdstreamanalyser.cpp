// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/psdstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// The format mark, a big-endian version of 1 and six zero bytes. The embedded zeros are why each
// use passes the length: a view built from the bare literal would end after "8BPS".
constexpr char psdSignature[] = "8BPS\0\1\0\0\0\0\0\0";
constexpr size_t psdSignatureLength = 12;
}  // namespace

TPSDStreamAnalyser::TPSDStreamAnalyser()
{
    addMimeType("image/psd", "psd", "ico_bmp", "Photoshop file");
}

void TPSDStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, std::string_view(psdSignature, psdSignatureLength), 0);
}

bool TPSDStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchString(std::string_view(psdSignature, psdSignatureLength))) return false;
    // The header fields, section lengths and row counts below are read as big-endian, so this must
    // precede the first of them.
    TByteOrderGuard bigEndian(stream, false);
    const int64_t channels = stream.ReadWord();
    const int64_t height = stream.ReadDWord();
    // With the channel limit below, this caps the row loop at 24 * 100000 passes.
    if (height >= 100001) return false;
    // The width is read only to reach the depth; the size does not depend on it.
    stream.ReadDWord();
    const uint16_t depth = stream.ReadWord();
    const uint16_t colourMode = stream.ReadWord();
    if (channels > 24 || depth > 64 || colourMode > 32) return false;
    // Colour mode data, image resources, layer and mask information.
    for (int section = 0; section < 3; ++section) {
        const uint32_t length = stream.ReadDWord();
        if (length != 0 && !SkipBytes(stream, length)) break;
    }
    const uint16_t compression = stream.ReadWord();
    int64_t size = 0;
    // Each channel stores its own rows: 3 channels of 100 rows give 300 table entries, or 600
    // bytes.
    const int64_t rows = channels * height;
    // The row table itself must lie within one file's reach.
    if (compression == 1 && (stream.position() - start) + rows * 2 <= maxStreamSize) {
        // Taken before the loop moves the stream: a table at offset 1000 with 300 entries starts
        // the sum at 1600, and each entry adds its row's packed bytes.
        size = (stream.position() - start) + rows * 2;
        for (int64_t row = 0; row < rows; ++row) size += stream.ReadWord();
    }
    result.mimeType = "image/psd";
    result.start = start;
    // A size of 0 means no end was found, so stop is left unset.
    result.isMinEnd = size == 0;
    if (size != 0) result.stop = start + size - 1;
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "mimeType: %s", result.mimeType);
    return true;
}

std::unique_ptr<TStreamAnalyser> createPSDStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TPSDStreamAnalyser>();
}

}  // namespace vestrel
