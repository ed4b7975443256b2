#include "signatures/gzstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
constexpr std::string_view magic("\x1F\x8B\x08", 3);
constexpr uint8_t hasHeaderCrc = 0x02;
constexpr uint8_t hasExtra = 0x04;
constexpr uint8_t hasName = 0x08;
constexpr uint8_t hasComment = 0x10;
}  // namespace

TGZStreamAnalyser::TGZStreamAnalyser()
{
    addMimeType("application/x-gzip", "gz", "ico_zip", "GZIP archive");
}

void TGZStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, magic, 0);
}

bool TGZStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchString(magic)) return false;
    const uint8_t flags = stream.ReadByte();
    if (flags >= 32) return false;
    stream.ReadDWord();
    stream.ReadByte();
    const uint8_t system = stream.ReadByte();
    if (system != 255 && system >= 17) return false;
    // The optional header fields are passed over; a text runs to its zero
    // byte, and a read at the end of the disk gives one.
    if (flags & hasExtra) SkipBytes(stream, stream.ReadWord());
    for (const uint8_t text : {hasName, hasComment})
        if (flags & text)
            while (WithinReach(*this, stream, start) && stream.ReadByte() != 0) {
            }
    if (flags & hasHeaderCrc) stream.ReadWord();
    result.start = start;
    result.mimeType = "application/x-gzip";
    result.isMinEnd = true;
    result.stop = 0;
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "mimeType: %s", result.mimeType);
    return true;
}

std::unique_ptr<TStreamAnalyser> createGZStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TGZStreamAnalyser>();
}

}  // namespace vestrel
