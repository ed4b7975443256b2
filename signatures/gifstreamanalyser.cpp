// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/gifstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
constexpr uint8_t imageDescriptor = 0x2C;
constexpr uint8_t extensionIntroducer = 0x21;
constexpr uint8_t trailer = 0x3B;

bool skipColourTable(TComfortDataStream& stream, uint8_t flags)
{
    if (!(flags & 0x80)) return true;
    return SkipBytes(stream, 3 * (int64_t{1} << ((flags & 7) + 1)));
}

// Data sub-blocks up to the zero-length terminator, within the limit. An
// image's coded data is cut into sub-blocks of one length, all but the last
// (encoders fill each to 255 bytes): a shorter one is followed by the
// terminator, or the bytes are not the image's.
bool skipSubBlocks(TComfortDataStream& stream, int64_t start, int64_t limit, bool imageData)
{
    uint8_t first = 0;
    bool lastShort = false;
    while (WithinLimit(stream, start, limit)) {
        const uint8_t length = stream.ReadByte();
        if (length == 0) return true;
        if (imageData) {
            if (lastShort) return false;
            if (first == 0) first = length;
            if (length > first) return false;
            lastShort = length < first;
        }
        if (!SkipBytes(stream, length)) return false;
    }
    return false;
}
}  // namespace

TGIFStreamAnalyser::TGIFStreamAnalyser()
{
    addMimeType("image/gif", "gif", "ico_photoicon", "GIF image");
}

void TGIFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, "GIF87a", 0);
    matcher.addSignature(index, "GIF89a", 0);
}

bool TGIFStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchString("GIF8")) return false;
    const uint8_t version = stream.ReadByte();
    if ((version != '9' && version != '7') || stream.ReadByte() != 'a') return false;
    stream.ReadWord();
    stream.ReadWord();
    const uint8_t flags = stream.ReadByte();
    stream.ReadByte();
    stream.ReadByte();
    if (!skipColourTable(stream, flags)) return false;

    // Every block takes at least one byte; the walk stops at the limit. A
    // walk that breaks before the trailer leaves a damaged picture that ends
    // with its last whole block, and none when no block after the header
    // holds.
    const int64_t header = stream.position();
    int64_t lastGood = header - 1;
    bool ended = false;
    while (WithinLimit(stream, start, maxStreamSize)) {
        const uint8_t introducer = stream.ReadByte();
        if (introducer == trailer) {
            lastGood = stream.position() - 1;
            ended = true;
            break;
        }
        const bool image = introducer == imageDescriptor;
        if (image) {
            for (int i = 0; i < 4; ++i) stream.ReadWord();
            if (!skipColourTable(stream, stream.ReadByte())) break;
        } else if (introducer != extensionIntroducer) {
            break;
        }
        stream.ReadByte();
        if (!skipSubBlocks(stream, start, maxStreamSize, image)) break;
        lastGood = stream.position() - 1;
    }
    if (lastGood < header) return false;
    result.mimeType = "image/gif";
    result.start = start;
    result.analyser = this;
    if (ended) {
        result.stop = lastGood;
        result.isMinEnd = false;
    } else {
        EndDamaged(result, lastGood);
    }
    return true;
}

std::unique_ptr<TStreamAnalyser> createGIFStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TGIFStreamAnalyser>();
}

}  // namespace vestrel
