// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/m2tsstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
constexpr int64_t packetSize = 192;
// Where the registration descriptor of the program map table lies in the
// streams that cameras write.
constexpr int64_t hdmvOffsets[] = {215, 232, 221};
}  // namespace

TM2TSStreamAnalyser::TM2TSStreamAnalyser()
{
    addMimeType("video/m2ts", "m2ts", "ico_video", "AVCHD video container (M2TS)");
}

void TM2TSStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, std::string_view("\x47\x40", 2), 4);
}

bool TM2TSStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    stream.ReadDWord();
    if (!stream.matchString(std::string_view("\x47\x40", 2))) return false;
    bool hdmv = false;
    for (const int64_t offset : hdmvOffsets)
        if (SeekTo(stream, start + offset) && stream.matchString("HDMV")) {
            hdmv = true;
            break;
        }
    if (!hdmv) return false;
    result.start = start;
    result.mimeType = "video/m2ts";
    result.isMinEnd = true;
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "beginning m2ts stream check at %lld", start);
    TByteOrderGuard bigEndian(stream, false);
    if (!SeekTo(stream, start + packetSize)) return true;
    // The walk stays within maxStreamSize; its end is a lower bound in any case.
    while (true) {
        const int64_t packet = stream.position();
        if (!WithinReach(*this, stream, start)) {
            result.stop = packet - 1;
            break;
        }
        const uint32_t prefix = stream.ReadDWord();
        const uint8_t sync = stream.ReadByte();
        if (prefix == 0 || sync != 0x47) {
            result.stop = packet - 1;
            LogFmt(TLogLevel::Debug, "m2ts stream end at %lld", result.stop);
            break;
        }
        if (!SeekTo(stream, packet + packetSize)) break;
    }
    return true;
}

std::unique_ptr<TStreamAnalyser> createM2TSStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TM2TSStreamAnalyser>();
}

}  // namespace vestrel
