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

// Data sub-blocks up to the zero-length terminator, within the limit.
bool skipSubBlocks(TComfortDataStream& stream, int64_t start, int64_t limit)
{
    while (WithinLimit(stream, start, limit)) {
        const uint8_t length = stream.ReadByte();
        if (length == 0) return true;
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

    result.mimeType = "image/gif";
    result.start = start;
    result.isMinEnd = true;
    result.analyser = this;
    // Every block takes at least one byte; the walk stops at the limit.
    while (WithinLimit(stream, start, maxStreamSize)) {
        const uint8_t introducer = stream.ReadByte();
        if (introducer == trailer) {
            result.stop = stream.position() - 1;
            result.isMinEnd = false;
            break;
        }
        if (introducer == imageDescriptor) {
            for (int i = 0; i < 4; ++i) stream.ReadWord();
            if (!skipColourTable(stream, stream.ReadByte())) break;
        } else if (introducer != extensionIntroducer) {
            break;
        }
        stream.ReadByte();
        if (!skipSubBlocks(stream, start, maxStreamSize)) break;
    }
    return true;
}

std::unique_ptr<TStreamAnalyser> createGIFStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TGIFStreamAnalyser>();
}

}  // namespace vestrel
