// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/dwgstreamanalyser.h"

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"
#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// Recognises AutoCAD drawings by AC10 and two version digits, and works out their size where the
// version's layout allows it. Detect turns the digits into a code that picks the route: codes 3 to
// 5 go through the section locators, 6 and 8 through the XORed file header, and the others are
// accepted with an open end. Both readers expect the stream right behind the six version
// characters and read on from there, so the order and width of their reads fix the offsets.
constexpr uint32_t maxLocatorCount = 100000;
// The length is given because the text ends in a zero byte, which would otherwise be lost.
constexpr std::string_view headerSentinel(
    "\x95\xA0\x4E\x28\x99\x82\x1A\xE5\x5E\x41\xE0\x5F\x9D\x3A\x4D\x00", 16);
constexpr int32_t fileHeaderSize = 108;
constexpr std::string_view fileHeaderId("AcFssFcAJMB\0", 12);

struct TVersion {
    const char* digits;
    int code;
};
constexpr TVersion versions[] = {{"06", 1}, {"09", 2}, {"12", 3}, {"14", 4},
                                 {"15", 5}, {"18", 6}, {"21", 7}, {"24", 8}};

// R13 to R2000: the end of the furthest section the locators name, -1 when
// the locator list is not followed by the header sentinel.
int64_t ReadLocators(TComfortDataStream& stream)
{
    if (!SkipBytes(stream, 7)) return -1;
    stream.ReadDWord();
    stream.ReadWord();
    stream.ReadWord();
    const uint32_t count = stream.ReadDWord();
    // The limit bounds the loop below, which reads 9 bytes for each locator.
    if (count > maxLocatorCount) return -1;
    int64_t size = 0;
    for (uint32_t i = 0; i < count; ++i) {
        stream.ReadByte();
        const int64_t address = stream.ReadDWord();
        const int64_t length = stream.ReadDWord();
        // The furthest end counts, whatever the order of the locators: address 4096 with length
        // 512 reaches 4608.
        size = std::max(size, address + length);
    }
    stream.ReadWord();
    return stream.matchString(headerSentinel) ? size : -1;
}

// R2004 and R2010: the file header, XORed with its fixed sequence, gives
// where its second copy lies at the end of the file.
int64_t ReadR2004Header(TComfortDataStream& stream)
{
    if (!SkipBytes(stream, 7)) return 0;
    stream.ReadDWord();
    stream.ReadByte();
    stream.ReadByte();
    stream.ReadWord();
    stream.ReadWord();
    stream.ReadByte();
    uint32_t last = 0;
    for (int i = 0; i < 5; ++i) last = stream.ReadDWord();
    // The fifth value ends at offset 44 and must be 128, which is also where the header starts:
    // skipping 84 bytes leads from 44 to 128.
    if (last != 128 || !SkipBytes(stream, 84)) return 0;
    uint8_t header[fileHeaderSize];
    if (stream.Read(header, fileHeaderSize) != fileHeaderSize) return 0;
    uint32_t seed = 1;
    for (uint8_t& b : header) {
        // The sequence relies on unsigned wrapping at 32 bits. The first round gives 0x29E2C0, so
        // the first byte is XORed with 0x29.
        seed = seed * 0x343FD + 0x269EC3;
        b ^= static_cast<uint8_t>(seed >> 16);
    }
    if (std::memcmp(header, fileHeaderId.data(), fileHeaderId.size()) != 0 || LE32(header + 12) != 0 ||
        LE32(header + 16) != 108 || LE32(header + 20) != 4 || LE32(header + 68) != 32 || LE32(header + 72) != 128 ||
        LE32(header + 76) != 64)
        return 0;
    const uint64_t second = LE64(header + 52);
    // This keeps the sum below within int64_t. A size found here is at least 108, so 0 is free to
    // mean failure.
    if (second > static_cast<uint64_t>(INT64_MAX - fileHeaderSize)) return 0;
    return static_cast<int64_t>(second) + fileHeaderSize;
}
}  // namespace

TDWGStreamAnalyser::TDWGStreamAnalyser()
{
    addMimeType("application/x-dwg", "dwg", "ico_bmp", "AutoCAD DWG");
}

void TDWGStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, "AC10", 0);
}

bool TDWGStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchString("AC10")) return false;
    const std::string digits = stream.ReadString(2);
    int code = 0;
    for (const TVersion& version : versions)
        if (digits == version.digits) code = version.code;
    if (code == 0) return false;
    int64_t size = 0;
    if (code >= 3 && code <= 5) {
        size = ReadLocators(stream);
        if (size < 0) return false;
    } else if (code == 6 || code == 8) {
        size = ReadR2004Header(stream);
        if (size == 0) return false;
    }
    result.start = start;
    result.mimeType = "application/x-dwg";
    result.isMinEnd = size == 0;
    // stop is the last byte of the file, not the one after it: start 5000 and size 4608 give 9607.
    result.stop = size > 0 ? start + size - 1 : 0;
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "mimeType: %s", result.mimeType);
    return true;
}

std::unique_ptr<TStreamAnalyser> createDWGStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TDWGStreamAnalyser>();
}

}  // namespace vestrel
