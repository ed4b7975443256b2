// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/rmstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// Recognises RealAudio 3, RealAudio 4 and RealMedia files and, where the headers allow it, works
// out their end. Detect first tells the kind from the magic bytes, then returns to the start and
// reads that kind's header for a header size and a data length. Their sum gives the stop; a data
// length of 0 leaves the end open.
constexpr const char* chunkIds[] = {"PROP", "MDPR", "CONT", "DATA", "INDX"};
constexpr char realAudioMagic[] = ".ra\xFD";

bool isChunkId(const std::string& id)
{
    for (const char* known : chunkIds)
        if (id == known) return true;
    return false;
}
}  // namespace

TRMStreamAnalyser::TRMStreamAnalyser()
{
    addMimeType("audio/x-rm", "rm", "ico_audio", "Realmedia audio");
}

void TRMStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, ".RMF", 0);
    // The length is given because the zero byte inside would otherwise end the string early.
    matcher.addSignature(index, std::string_view(".ra\xFD\0\3", 6), 0);
    matcher.addSignature(index, std::string_view(".ra\xFD\0\4", 6), 0);
}

bool TRMStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    enum class TKind { RA3, RA4, RMF } kind;
    const int64_t start = stream.position();
    if (stream.ReadByte() != '.') return false;
    const uint8_t second = stream.ReadByte();
    if (second == 'r') {
        if (stream.ReadByte() != 'a' || stream.ReadByte() != 0xFD || stream.ReadByte() != 0) return false;
        const uint8_t version = stream.ReadByte();
        if (version == 3)
            kind = TKind::RA3;
        else if (version == 4)
            kind = TKind::RA4;
        else
            return false;
    } else if (second == 'R' && stream.matchString("MF")) {
        kind = TKind::RMF;
    } else {
        return false;
    }
    // The kind is known; its fields are now read from the first byte again, this time big-endian.
    if (stream.Seek(start, TSeekOrigin::Beginning) != start) return false;
    TByteOrderGuard bigEndian(stream, false);
    int64_t headerSize = 0;
    int64_t dataLength = 0;
    switch (kind) {
    case TKind::RA3:
        if (!stream.matchString(realAudioMagic) || stream.ReadWord() != 3) return false;
        // The stored size does not count the 8 bytes read so far: magic, version and the size
        // itself. A stored 70 with 1000 data bytes at start 0 gives headerSize 78 and stop 1077.
        headerSize = int64_t{stream.ReadWord()} + 8;
        if (!SkipBytes(stream, 10)) return false;
        dataLength = stream.ReadDWord();
        break;
    case TKind::RA4:
        if (!stream.matchString(realAudioMagic) || stream.ReadWord() != 4 || stream.ReadWord() != 0 ||
            !stream.matchString(".ra4"))
            return false;
        // No length is taken from this header, so dataLength stays 0 and the result has just a
        // minimum end.
        stream.ReadWord();
        break;
    case TKind::RMF: {
        if (!stream.matchString(".RMF")) return false;
        headerSize = stream.ReadDWord() & 0xFFFF;
        if (headerSize != 16 && headerSize != 18) return false;
        stream.ReadWord();
        // The two header sizes differ in this field, 2 or 4 bytes wide; reading it by size puts
        // the stream on the first chunk.
        if (headerSize == 16)
            stream.ReadWord();
        else
            stream.ReadDWord();
        stream.ReadDWord();
        // Every chunk moves on by at least 8 bytes; the walk ends at the limit.
        while (WithinLimit(stream, start, maxStreamSize)) {
            const std::string id = stream.ReadString(4);
            // An unknown id ends the walk without rejecting the file, since other data may follow
            // the last chunk.
            if (!isChunkId(id)) break;
            const int64_t size = stream.ReadDWord();
            // A chunk's size includes its own 8 bytes of id and size, hence the skip of size - 8.
            // It is added before the skip, so a chunk that cannot be skipped still counts in full.
            dataLength += size;
            if (size == 0 || !SkipBytes(stream, size - 8)) break;
        }
        break;
    }
    }
    result.mimeType = "audio/x-rm";
    result.start = start;
    result.isMinEnd = dataLength == 0;
    if (dataLength != 0) result.stop = start + headerSize + dataLength - 1;
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "mimeType: %s", result.mimeType);
    return true;
}

std::unique_ptr<TStreamAnalyser> createRMStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TRMStreamAnalyser>();
}

}  // namespace vestrel
