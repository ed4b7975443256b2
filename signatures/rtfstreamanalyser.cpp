// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/rtfstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"
#include "signatures/textextent.h"

namespace vestrel {

TRTFStreamAnalyser::TRTFStreamAnalyser()
{
    addMimeType("document/rtf", "rtf", "ico_word", "RTF text");
}

void TRTFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, "{\\rtf", 0);
}

bool TRTFStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchString("{\\rtf")) return false;
    // A zero byte, which the end of the disk also gives, or one above 7F
    // is no RTF text. A backslash makes the next byte text, so that the
    // escaped braces and backslash open and close no group.
    int64_t depth = 1;
    bool escaped = false;
    while (depth > 0) {
        if (!WithinReach(*this, stream, start)) return false;
        const uint8_t c = stream.ReadByte();
        if (c == 0 || c >= 0x80) return false;
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
        }
    }
    result.start = start;
    result.mimeType = "document/rtf";
    result.isMinEnd = false;
    // The line end after the last brace is the file's too, as far as the
    // text goes.
    int64_t stop = stream.position() - 1;
    const int64_t textStop = start + MeasureText(stream, start, maxStreamSize).length - 1;
    if (SeekTo(stream, stop + 1)) {
        uint8_t c = stream.ReadByte();
        if (c == '\r' && stop < textStop) {
            ++stop;
            c = stream.ReadByte();
        }
        if (c == '\n' && stop < textStop) ++stop;
    }
    result.stop = stop;
    result.endsWithText = true;
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "mimeType: %s", result.mimeType);
    return true;
}

std::unique_ptr<TStreamAnalyser> createRTFStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TRTFStreamAnalyser>();
}

}  // namespace vestrel
