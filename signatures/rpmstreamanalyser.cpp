// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/rpmstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// Recognises RPM packages and computes their end from the signature header. Detect checks the
// 96-byte lead, then ReadSignatureHeader looks through the index for the size entry and adds that
// size to where the main header starts. When this fails, the package is still accepted, with its
// end open.
constexpr std::string_view leadMagic("\xED\xAB\xEE\xDB", 4);
constexpr std::string_view headerMagic("\x8E\xAD\xE8", 3);
constexpr uint32_t sizeTag = 1000;
constexpr uint32_t maxIndexCount = 100000;

// The end of the package from its signature header, 0 when the header does
// not give it. The stream stands at the last 4 bytes of the lead.
int64_t ReadSignatureHeader(TComfortDataStream& stream)
{
    stream.ReadDWord();
    if (!stream.matchString(headerMagic)) return 0;
    stream.ReadByte();
    stream.ReadDWord();
    const uint32_t indexCount = stream.ReadDWord();
    // Bounds the loop below, as the count comes straight from the disk.
    if (indexCount > maxIndexCount) return 0;
    const uint32_t dataSize = stream.ReadDWord();
    bool hasSize = false;
    uint32_t sizeOffset = 0;
    for (uint32_t i = 0; i < indexCount; ++i) {
        const uint32_t tag = stream.ReadDWord();
        stream.ReadDWord();
        const uint32_t offset = stream.ReadDWord();
        stream.ReadDWord();
        // The loop runs through the whole index even after a hit, because the data store begins
        // right behind it; of several size entries the last one counts.
        if (tag == sizeTag) {
            hasSize = true;
            sizeOffset = offset;
        }
    }
    if (!hasSize) return 0;
    const int64_t store = stream.position();
    if (!SeekTo(stream, store + sizeOffset)) return 0;
    const uint32_t headerAndPayload = stream.ReadDWord();
    // The main header starts on the next 8-byte boundary after the data.
    const int64_t paddedData = (static_cast<int64_t>(dataSize) + 7) & ~int64_t{7};
    // The stated size counts from here. With the store at 128 and 20 data bytes, the padding gives
    // 24, the main header starts at 152, and a size of 1000 ends the file at 1151.
    if (!SeekTo(stream, store + paddedData)) return 0;
    return stream.position() + headerAndPayload - 1;
}
}  // namespace

TRPMStreamAnalyser::TRPMStreamAnalyser()
{
    addMimeType("application/x-rpm", "rpm", "ico_bmp", "RPM archive");
}

void TRPMStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    // This is the magic of the signature header behind the lead; Detect checks the lead's own
    // magic.
    matcher.addSignature(index, headerMagic, 96);
}

bool TRPMStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchString(leadMagic)) return false;
    if (stream.ReadByte() > 10 || stream.ReadByte() > 10) return false;
    stream.ReadWord();
    stream.ReadWord();
    // 4 + 1 + 1 + 2 + 2 + 82 makes 92, which leaves the last 4 bytes of the lead to
    // ReadSignatureHeader.
    if (!SkipBytes(stream, 82)) return false;
    int64_t end = 0;
    {
        TByteOrderGuard bigEndian(stream, false);
        end = ReadSignatureHeader(stream);
    }
    result.start = start;
    result.mimeType = "application/x-rpm";
    // 0 stands for an end not found, so stop means nothing then.
    result.isMinEnd = end == 0;
    result.stop = end;
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "mimeType: %s", result.mimeType);
    return true;
}

std::unique_ptr<TStreamAnalyser> createRPMStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TRPMStreamAnalyser>();
}

}  // namespace vestrel
