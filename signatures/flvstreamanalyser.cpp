// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/flvstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
constexpr uint32_t tagHeaderSize = 11;

uint32_t ReadUInt24(TComfortDataStream& stream)
{
    const uint32_t high = stream.ReadByte();
    const uint32_t middle = stream.ReadByte();
    return (high << 16) | (middle << 8) | stream.ReadByte();
}
}  // namespace

TFLVStreamAnalyser::TFLVStreamAnalyser()
{
    addMimeType("video/x-flv", "flv", "ico_video", "Flash video");
}

void TFLVStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, "FLV", 0);
}

bool TFLVStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    int64_t end = 0;
    if (!stream.matchString("FLV")) return false;
    if (stream.ReadByte() > 10 || stream.ReadByte() > 8) return false;
    {
        TByteOrderGuard bigEndian(stream, false);
        const uint32_t dataOffset = stream.ReadDWord();
        if (SeekTo(stream, start + dataOffset)) {
            stream.ReadDWord();
            // Each tag moves on by at least 15 bytes; the walk stays within
            // maxStreamSize.
            while (WithinReach(*this, stream, start)) {
                const uint8_t type = stream.ReadByte();
                if (type != 8 && type != 9 && type != 18) break;
                const uint32_t dataSize = ReadUInt24(stream);
                stream.ReadDWord();
                if (ReadUInt24(stream) != 0) break;
                if (!SkipBytes(stream, dataSize)) break;
                if (stream.ReadDWord() != dataSize + tagHeaderSize) break;
                end = stream.position() - 1;
            }
        }
    }
    result.start = start;
    result.mimeType = "video/x-flv";
    result.isMinEnd = end == 0;
    result.stop = end;
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "mimeType: %s", result.mimeType);
    return true;
}

std::unique_ptr<TStreamAnalyser> createFLVStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TFLVStreamAnalyser>();
}

}  // namespace vestrel
