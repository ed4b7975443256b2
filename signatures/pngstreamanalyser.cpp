// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/pngstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
constexpr char pngSignature[] = "\x89PNG\r\n\x1A\n";

enum class TChunk { failed, read, end };

// One chunk: length, type, data and CRC.
TChunk readChunk(TComfortDataStream& stream)
{
    const uint32_t length = stream.ReadDWord();
    uint8_t type[4];
    if (stream.Read(type, 4) < 4) return TChunk::failed;
    // Chunk types are four letters.
    for (const uint8_t b : type)
        if (!((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))) return TChunk::failed;
    if (length > 0 && !SkipBytes(stream, length)) return TChunk::failed;
    stream.ReadDWord();
    return std::string_view(reinterpret_cast<const char*>(type), 4) == "IEND" ? TChunk::end : TChunk::read;
}
}  // namespace

TPNGStreamAnalyser::TPNGStreamAnalyser()
{
    addMimeType("image/png", "png", "ico_photoicon", "PNG image");
}

void TPNGStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, std::string_view(pngSignature, 8), 0);
}

bool TPNGStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchString(std::string_view(pngSignature, 8))) return false;
    TByteOrderGuard bigEndian(stream, false);
    // Every chunk moves on by at least 12 bytes; the walk goes on to IEND
    // as far as one file may reach (encoders write chunks of 32 KiB and more).
    // The first chunk is the 13-byte image header; a walk that breaks after
    // it leaves a damaged picture, open to the next file.
    if (stream.ReadDWord() != 13 || !stream.matchString("IHDR") || !SeekTo(stream, start + 8)) return false;
    int64_t stop = 0;
    int64_t lastGood = start + 7;
    for (;;) {
        if (!WithinLimit(stream, start, maxStreamSize)) return false;
        const TChunk chunk = readChunk(stream);
        if (chunk == TChunk::failed) {
            result.damaged = true;
            result.lastGoodByte = lastGood;
            break;
        }
        lastGood = stream.position() - 1;
        if (chunk == TChunk::end) {
            stop = lastGood;
            break;
        }
    }
    result.mimeType = "image/png";
    result.start = start;
    result.stop = stop;
    result.isMinEnd = stop == 0;
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createPNGStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TPNGStreamAnalyser>();
}

}  // namespace vestrel
