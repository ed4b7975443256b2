// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/oggstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
constexpr uint8_t endOfStream = 4;

// One page; headerType receives its header-type byte.
bool readPage(TComfortDataStream& stream, uint8_t& headerType)
{
    if (!stream.matchString("OggS") || stream.ReadByte() != 0) return false;
    headerType = stream.ReadByte();
    // Granule position, serial number, page sequence and CRC.
    if (!SkipBytes(stream, 20)) return false;
    const uint8_t segments = stream.ReadByte();
    int64_t body = 0;
    for (uint8_t i = 0; i < segments; ++i) body += stream.ReadByte();
    return SkipBytes(stream, body);
}
}  // namespace

TOGGStreamAnalyser::TOGGStreamAnalyser()
{
    addMimeType("audio/ogg", "ogg", "ico_audio", "OGG audio");
}

void TOGGStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, "OggS", 0);
}

bool TOGGStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    int64_t pages = 0;
    uint8_t headerType = 0;
    uint8_t lastHeaderType = 0;
    // A page takes at least 27 bytes; the walk ends at the limit.
    while (WithinLimit(stream, start, maxStreamSize) && readPage(stream, headerType)) {
        ++pages;
        lastHeaderType = headerType;
    }
    if (pages == 0) return false;
    result.mimeType = "audio/ogg";
    result.start = start;
    result.stop = stream.position() - 2;
    result.isMinEnd = !(lastHeaderType & endOfStream);
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createOGGStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TOGGStreamAnalyser>();
}

}  // namespace vestrel
