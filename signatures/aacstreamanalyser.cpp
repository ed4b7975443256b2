// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/aacstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/mp3streamanalyser.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// Recognises a run of back-to-back AAC frames by chaining their length fields. Detect steps over a
// leading ID3v2 tag, then calls readFrame until a frame fails or the limit is reached. The
// reported start stays in front of the tag, so the tag belongs to the found file.
constexpr int64_t adtsHeader = 6;

// One ADTS frame of MPEG-2 AAC without CRC (FF F9).
bool readFrame(TComfortDataStream& stream)
{
    if (stream.ReadByte() != 0xFF || stream.ReadByte() != 0xF9) return false;
    stream.ReadByte();
    const uint8_t b3 = stream.ReadByte();
    const uint8_t b4 = stream.ReadByte();
    const uint8_t b5 = stream.ReadByte();
    // The 13-bit length spans three bytes and counts the header too: b3 & 3 = 1, b4 = 0x20 and b5
    // = 0x40 give 2048 + 256 + 2 = 2306, so 2300 bytes remain to skip.
    const int64_t length = (b3 & 3) << 11 | b4 << 3 | b5 >> 5;
    if (length <= adtsHeader) return false;
    return SkipBytes(stream, length - adtsHeader);
}
}  // namespace

TAACStreamAnalyser::TAACStreamAnalyser()
{
    addMimeType("audio/aac", "aac", "ico_audio", "AAC Advanced Audio Coding (raw?)");
}

bool TAACStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    uint8_t header[4];
    if (stream.Read(header, 4) < 4) return false;
    if (IsID3v2Start(header)) {
        if (!SkipID3v2Tag(stream) || stream.position() < start) return false;
    } else if (stream.Seek(start, TSeekOrigin::Beginning) != start) {
        return false;
    }
    // Every frame is longer than its header; the walk ends at the limit.
    int64_t frames = 0;
    while (WithinLimit(stream, start, maxStreamSize) && readFrame(stream)) ++frames;
    // Two sync bytes can occur by chance; a second frame exactly where the first one's length
    // points makes that far less likely.
    if (frames < 2) return false;
    Log(TLogLevel::Debug, "AACStreamAnalyser - stream found");
    result.mimeType = "audio/aac";
    result.start = start;
    result.stop = stream.position() - 2;
    result.isMinEnd = false;
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createAACStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TAACStreamAnalyser>();
}

}  // namespace vestrel
