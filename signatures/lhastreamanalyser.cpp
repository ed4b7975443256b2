// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/lhastreamanalyser.h"

#include "core/byteorder.h"
#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// The bytes of a member header up to and including its level byte.
constexpr int32_t headerStart = 21;

// The bytes of the member at the stream's position, header and data; 0
// when no member of level 0 to 2 starts there.
int64_t MemberSize(TComfortDataStream& stream)
{
    const uint8_t* header = stream.getData(headerStart);
    if (!header || header[2] != '-' || header[3] != 'l' || header[4] != 'h' || header[6] != '-') return 0;
    const uint8_t method = header[5];
    if (!((method >= '0' && method <= '7') || method == 'd')) return 0;
    const uint32_t compressed = LE32(header + 7);
    int64_t headerSize = 0;
    switch (header[20]) {
    // Byte 0 counts the header after its first two bytes (size and checksum).
    case 0:
    case 1: headerSize = header[0] + 2; break;
    case 2: headerSize = LE16(header); break;
    default: return 0;
    }
    if (headerSize <= headerStart) return 0;
    return headerSize + compressed;
}
}  // namespace

TLHAStreamAnalyser::TLHAStreamAnalyser()
{
    addMimeType("archive/lha", "lha", "ico_zip", "LHA archive");
}

void TLHAStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, "-lh", 2);
}

bool TLHAStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    stream.ReadWord();
    if (!stream.matchString("-lh")) return false;
    const uint8_t method = stream.ReadByte();
    if (!((method >= '0' && method <= '7') || method == 'd') || !stream.matchString("-")) return false;
    if (!SeekTo(stream, start)) return false;

    result.start = start;
    result.mimeType = "archive/lha";
    result.analyser = this;
    result.isMinEnd = true;
    result.stop = 0;
    int64_t member = start;
    // Each member moves on by more than its 21 header bytes, within
    // maxStreamSize; the archive ends at a zero byte after its last member.
    while (WithinReach(*this, stream, start)) {
        if (stream.ReadByte() == 0 && stream.position() == member + 1) {
            result.isMinEnd = false;
            result.stop = member;
            break;
        }
        if (!SeekTo(stream, member)) break;
        const int64_t size = MemberSize(stream);
        if (size == 0 || !SeekTo(stream, member + size)) break;
        member += size;
        result.stop = member - 1;
    }
    LogFmt(TLogLevel::Debug, "mimeType: %s", result.mimeType);
    return true;
}

std::unique_ptr<TStreamAnalyser> createLHAStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TLHAStreamAnalyser>();
}

}  // namespace vestrel
