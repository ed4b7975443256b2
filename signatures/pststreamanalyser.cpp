// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/pststreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
constexpr uint8_t ansiVersion = 14;
constexpr uint8_t unicodeVersion = 23;
constexpr uint64_t headerBytes = 512;
}  // namespace

TPSTStreamAnalyser::TPSTStreamAnalyser()
{
    addMimeType("application/pst", "pst", "ico_video", "Outlook file");
    addMimeType("application/ost", "ost", "ico_video", "Outlook file");
}

void TPSTStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, "!BDN", 0);
}

bool TPSTStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchString("!BDN")) return false;
    stream.ReadDWord();
    if (stream.ReadByte() != 'S') return false;
    const uint8_t kind = stream.ReadByte();
    if (kind != 'M' && kind != 'O') return false;
    if (!SeekTo(stream, start + 10)) return false;
    const uint8_t version = stream.ReadByte();
    if (version != ansiVersion && version != unicodeVersion) return false;
    // The file-end field: 32 bits in an ANSI store, 64 in a Unicode one.
    uint64_t size = 0;
    if (version == ansiVersion) {
        if (!SeekTo(stream, start + 168)) return false;
        size = stream.ReadDWord();
    } else {
        if (!SeekTo(stream, start + 184)) return false;
        size = stream.ReadQWord();
    }
    // The header's own 512 bytes at least; a store may be larger than one
    // file the scan makes, which cuts it there.
    if (size < headerBytes || size > static_cast<uint64_t>(INT64_MAX - start)) return false;
    result.start = start;
    result.mimeType = kind == 'M' ? "application/pst" : "application/ost";
    result.isMinEnd = false;
    result.stop = start + static_cast<int64_t>(size) - 1;
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createPSTStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TPSTStreamAnalyser>();
}

}  // namespace vestrel
