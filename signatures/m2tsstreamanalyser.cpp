// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/m2tsstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
constexpr int64_t packetSize = 192;
// Where the registration descriptor of the program map table lies in the
// streams that cameras write, and in those whose service table comes first.
constexpr int64_t hdmvOffsets[] = {215, 232, 221, 407};
// How far past the first packet that breaks the stride the stream is looked
// for again, and how many packets in a row count as found.
constexpr int64_t resumeReach = 64 * 1024;
constexpr int packetsToResume = 4;

// Whether a packet stands at the offset: its time stamp prefix holds bits
// and the transport packet's sync byte follows.
bool PacketAt(TComfortDataStream& stream, int64_t packet)
{
    if (!SeekTo(stream, packet)) return false;
    const uint32_t prefix = stream.ReadDWord();
    return prefix != 0 && stream.ReadByte() == 0x47;
}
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
    if (!hdmv || !PacketAt(stream, start + packetSize)) return false;
    result.start = start;
    result.mimeType = "video/m2ts";
    result.isMinEnd = true;
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "beginning m2ts stream check at %lld", start);
    // The walk stays within maxStreamSize; one that reaches it leaves a
    // lower bound.
    int64_t packet = start + 2 * packetSize;
    for (; PacketAt(stream, packet); packet += packetSize) {
        if (packet - start >= maxStreamSize) {
            result.stop = packet - 1;
            return true;
        }
    }
    result.stop = packet - 1;
    result.isMinEnd = false;
    LogFmt(TLogLevel::Debug, "m2ts stream end at %lld", result.stop);
    if (resumesAfter(stream, packet)) EndDamaged(result, packet - 1);
    return true;
}

bool TM2TSStreamAnalyser::resumesAfter(TComfortDataStream& stream, int64_t broken) const
{
    // Packets in a row on the same stride, before any block where a stream
    // of its own starts: the packets between were overwritten.
    for (int64_t at = broken + packetSize; at - broken < resumeReach; at += packetSize) {
        if (isScanStepStart(at) && SeekTo(stream, at) && stream.ReadDWord() != 0 &&
            stream.matchString(std::string_view("\x47\x40", 2)))
            return false;
        int run = 0;
        while (run < packetsToResume && PacketAt(stream, at + run * packetSize)) ++run;
        if (run == packetsToResume) return true;
    }
    return false;
}

std::unique_ptr<TStreamAnalyser> createM2TSStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TM2TSStreamAnalyser>();
}

}  // namespace vestrel
