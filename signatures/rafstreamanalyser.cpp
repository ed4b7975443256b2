// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/rafstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
constexpr char rafMagic[] = "FUJIFILMCCD-RAW ";
}  // namespace

TRAFStreamAnalyser::TRAFStreamAnalyser()
{
    addMimeType("image/x-raf", "raf", "ico_fuji", "Fuji RAW");
}

void TRAFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, rafMagic, 0);
}

// Once the magic matches and byte 100 can be reached, the file is reported even where the header
// gives no usable end.
bool TRAFStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchString(rafMagic)) return false;
    uint8_t versionMark = ' ';
    // The magic takes 16 bytes and this text 7, so the mark is the byte at offset 23 of the file.
    if (stream.matchString("0201FF3")) versionMark = stream.ReadByte();
    if (stream.Seek(start + 100, TSeekOrigin::Beginning) != start + 100) return false;
    int64_t cfaOffset = 0;
    int64_t cfaLength = 0;
    {
        TByteOrderGuard bigEndian(stream, false);
        cfaOffset = stream.ReadDWord();
        cfaLength = stream.ReadDWord();
    }
    // These cameras store the length of one of two interleaved frames.
    if (versionMark == '9') cfaLength *= 2;
    result.stop = 0;
    // The offset counts from the file's start and stop is the last byte: offset 1000 and length
    // 500 give start + 1499. Otherwise stop stays 0, and the scan ends the file at the next one
    // found or at the disk's end.
    if (cfaOffset != 0 && cfaLength != 0 && maxStreamSize >= cfaOffset + cfaLength)
        result.stop = start + cfaOffset + cfaLength - 1;
    result.mimeType = "image/x-raf";
    result.start = start;
    result.isMinEnd = false;
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "mimeType: %s", result.mimeType);
    return true;
}

std::unique_ptr<TStreamAnalyser> createRAFStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TRAFStreamAnalyser>();
}

}  // namespace vestrel
