// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/mxfstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
const std::vector<uint8_t> keyStart = {0x06, 0x0E, 0x2B, 0x34};
const std::vector<uint8_t> partitionPack = {0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02};
const std::vector<uint8_t> footerPack = {0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x04};
constexpr int64_t keySize = 16;

// One key-length-value triplet; on success the stream stands after it, and
// footer tells whether it was the footer partition pack.
bool ReadTriplet(TComfortDataStream& stream, int64_t start, bool first, bool& footer)
{
    footer = false;
    const int64_t key = stream.position();
    if (!stream.matchBytes(keyStart)) {
        if (!first) LogFmt(TLogLevel::Debug, "KeyStart fail (ofs %d)", key - start);
        return false;
    }
    if (first) {
        if (!stream.matchBytes(partitionPack)) return false;
        Log(TLogLevel::Debug, "Found MXF");
    } else if (stream.matchBytes(footerPack)) {
        const uint8_t kind = stream.ReadByte();
        footer = (kind == 2 || kind == 4) && stream.ReadByte() == 0;
        if (footer) Log(TLogLevel::Debug, "Found Footer");
    }
    if (!SeekTo(stream, key + keySize)) return false;
    // BER length: below 80 hex the byte is the length itself, 81 to 88 hex
    // count the big-endian length bytes that follow.
    const uint8_t lead = stream.ReadByte();
    uint64_t length = 0;
    if (lead < 0x80) {
        length = lead;
    } else if (lead >= 0x81 && lead <= 0x88) {
        for (int i = 0; i < (lead & 0x0F); ++i) length = (length << 8) | stream.ReadByte();
    } else {
        LogFmt(TLogLevel::Debug, "Size parsing fail (ofs %d)", key - start);
        return false;
    }
    if (length > static_cast<uint64_t>(INT64_MAX) || !SkipBytes(stream, static_cast<int64_t>(length))) {
        LogFmt(TLogLevel::Debug, "Seek fail (size %u)", length);
        return false;
    }
    return true;
}
}  // namespace

TMXFStreamAnalyser::TMXFStreamAnalyser()
{
    addMimeType("video/mxf", "mxf", "ico_video", "MXF format generic container");
}

void TMXFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, std::string_view("\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x02", 11), 0);
}

bool TMXFStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    int64_t end = start;
    int64_t count = 0;
    bool footer = false;
    bool footerSeen = false;
    // Each triplet moves on by at least its 17-byte key and length.
    while (ReadTriplet(stream, start, count == 0, footer)) {
        end = stream.position();
        ++count;
        footerSeen = footerSeen || footer;
    }
    // The header partition pack alone makes no file; a walk that breaks
    // before the footer partition leaves a damaged one.
    if (count < 2) return false;
    Log(TLogLevel::Debug, "DONE!");
    result.start = start;
    result.mimeType = "video/mxf";
    result.isMinEnd = false;
    result.stop = end - 1;
    if (!footerSeen) EndDamaged(result, end - 1);
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createMXFStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TMXFStreamAnalyser>();
}

}  // namespace vestrel
