// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/swfstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/datastream.h"
#include "signatures/sigmatcher.h"

namespace vestrel {

namespace {
constexpr uint32_t minimumLength = 13;
}  // namespace

TSWFStreamAnalyser::TSWFStreamAnalyser()
{
    addMimeType("video/x-swf", "swf", "ico_photoicon", "Flash file");
}

void TSWFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, "FWS", 0);
    matcher.addSignature(index, "CWS", 0);
}

bool TSWFStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    const uint8_t kind = stream.ReadByte();
    if (kind != 'C' && kind != 'F') return false;
    if (!stream.matchString("WS") || stream.ReadByte() > 20) return false;
    const uint32_t length = stream.ReadDWord();
    // Signature, version, length, frame rectangle, rate and count: the
    // length (unpacked, in a compressed movie) covers a whole header; an
    // uncompressed movie is no longer than one file may be.
    if (length < minimumLength || (kind == 'F' && length > maxStreamSize)) return false;
    result.start = start;
    result.mimeType = "video/x-swf";
    result.analyser = this;
    // A compressed movie states the length it unpacks to.
    result.isMinEnd = kind == 'C';
    result.stop = kind == 'F' ? start + length - 1 : 0;
    LogFmt(TLogLevel::Debug, "mimeType: %s", result.mimeType);
    return true;
}

std::unique_ptr<TStreamAnalyser> createSWFStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TSWFStreamAnalyser>();
}

}  // namespace vestrel
