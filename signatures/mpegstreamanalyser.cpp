// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/mpegstreamanalyser.h"

#include "engine/recoveryutils.h"
#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// Measures an MPEG program stream by walking it from its first pack header. Detect checks the pack
// start code and hands over to walk, which steps over pack headers and length-prefixed packets
// until it meets the program end code, a skip that fails or bytes with no pack header near them.
// Codes and lengths are read as big-endian numbers, so walk relies on the byte order that Detect
// sets around it.
constexpr uint32_t packStart = 0x000001BA;
constexpr uint32_t programEnd = 0x000001B9;
constexpr char packStartBytes[] = "\x00\x00\x01\xBA";

bool IsStartCode(uint32_t code) { return (code >> 8) == 1; }
}  // namespace

TMPEGStreamAnalyser::TMPEGStreamAnalyser()
{
    addMimeType("video/mpeg", "mpg", "ico_video", "MPEG-1/2 stream");
}

void TMPEGStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, std::string_view(packStartBytes, 4), 0);
}

bool TMPEGStreamAnalyser::FindEnd(TComfortDataStream&, TAnalyseResult&)
{
    return true;
}

int64_t TMPEGStreamAnalyser::walk(TComfortDataStream& stream, int64_t start, int64_t searchWindow)
{
    // Every turn moves forward by at least four bytes.
    while (WithinReach(*this, stream, start)) {
        uint32_t code = stream.ReadDWord();
        if (code == packStart) {
            const uint8_t mark = stream.ReadByte();
            // The top bits 0010 mark an MPEG-1 pack header, which has seven more bytes; 01 marks
            // the MPEG-2 form.
            if ((mark >> 4) == 2) {
                if (!SkipBytes(stream, 7)) return stream.position() - 1;
            } else if ((mark >> 6) == 1) {
                // The last of the ten header bytes counts the stuffing
                // bytes that follow it.
                if (!SkipBytes(stream, 8)) return stream.position() - 1;
                const uint8_t stuffing = stream.ReadByte() & 7;
                if (!SkipBytes(stream, stuffing)) return stream.position() - 1;
            } else {
                // The mark fits neither form, so the stream stops at the byte before it, the last
                // of the start code.
                return stream.position() - 2;
            }
        } else if (code == programEnd) {
            // The end code belongs to the stream, so the stop is its last byte.
            return stream.position() - 1;
        } else if (IsStartCode(code)) {
            do {
                const uint16_t length = stream.ReadWord();
                if (!SkipBytes(stream, length)) return stream.position() - 1;
                code = stream.ReadDWord();
            } while (IsStartCode(code) && code != packStart && code != programEnd &&
                     WithinReach(*this, stream, start));
            // Gives back the code that ended the packet loop, so that the outer loop can judge it
            // as a pack header, an end code or foreign bytes.
            if (stream.Seek(-4, TSeekOrigin::Current) < 0) return stream.position() - 1;
        } else {
            const int64_t after = stream.position();
            // Without another pack header in the window, the stream ends just before the unknown
            // code: read at 1000 to 1003, it leaves after at 1004 and the stop at 999.
            if (!stream.searchString(std::string_view(packStartBytes, 4), searchWindow)) return after - 5;
        }
    }
    return -1;
}

bool TMPEGStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    const int64_t window =
        (static_cast<uint64_t>(scanOptions) & opt::autoConcatBrokenVideoStreams) ? wideSearchWindow : narrowSearchWindow;
    int64_t stop = 0;
    {
        TByteOrderGuard bigEndian(stream, false);
        // Goes back to the start because walk expects to read the pack start code itself.
        if (stream.ReadDWord() != packStart || !SeekTo(stream, start)) return false;
        stop = walk(stream, start, window);
    }
    result.start = start;
    result.mimeType = "video/mpeg";
    result.analyser = this;
    // A stream longer than the walk may go is kept as far as it was walked.
    result.isMinEnd = stop < 0;
    result.stop = stop < 0 ? stream.position() - 1 : stop;
    return true;
}

std::unique_ptr<TStreamAnalyser> createMPEGStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TMPEGStreamAnalyser>();
}

}  // namespace vestrel
