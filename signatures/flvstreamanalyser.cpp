// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/flvstreamanalyser.h"

#include <algorithm>
#include <bit>
#include <string>
#include <string_view>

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

// The "filesize" that a muxer states in the metadata tag (an AMF number,
// a big-endian double), or 0 where the tag's body holds none. The stream
// stands at the body's first byte and is left anywhere inside it.
int64_t StatedFileSize(TComfortDataStream& stream, uint32_t bodySize)
{
    constexpr uint32_t largestRead = 64 * 1024;
    std::string body(std::min(bodySize, largestRead), '\0');
    body.resize(static_cast<size_t>(std::max(stream.Read(body.data(), static_cast<int32_t>(body.size())), 0)));
    static constexpr std::string_view name("\x00\x08" "filesize\x00", 11);
    const size_t at = body.find(name);
    if (at == std::string::npos || body.size() - at < name.size() + 8) return 0;
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<uint8_t>(body[at + name.size() + i]);
    const double size = std::bit_cast<double>(bits);
    // Only a size a file can have counts.
    if (!(size >= 1 && size <= 9.0e15)) return 0;
    return static_cast<int64_t>(size);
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
    int64_t statedSize = 0;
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
                const int64_t body = stream.position();
                if (end == 0 && type == 18) {
                    statedSize = StatedFileSize(stream, dataSize);
                    if (!SeekTo(stream, body)) break;
                }
                if (!SkipBytes(stream, dataSize)) break;
                if (stream.ReadDWord() != dataSize + tagHeaderSize) break;
                end = stream.position() - 1;
            }
        }
    }
    // A header with no whole tag after it makes no file. The walk ends at
    // the first tag that does not hold; short of the size the metadata
    // states, that is a break and the video is damaged.
    if (end == 0) return false;
    result.start = start;
    result.mimeType = "video/x-flv";
    result.isMinEnd = false;
    result.stop = end;
    if (end + 1 - start < statedSize) EndDamaged(result, end);
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "mimeType: %s", result.mimeType);
    return true;
}

std::unique_ptr<TStreamAnalyser> createFLVStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TFLVStreamAnalyser>();
}

}  // namespace vestrel
