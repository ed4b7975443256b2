// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/icostreamanalyser.h"

#include <algorithm>

#include "signatures/analysertable.h"
#include "signatures/datastream.h"
#include "signatures/sigmatcher.h"

namespace vestrel {

namespace {
// Measured from the icon's first byte: a directory whose furthest image ends beyond 512 KiB is
// refused.
constexpr int64_t maxIconFile = 524288;
}  // namespace

TICOStreamAnalyser::TICOStreamAnalyser()
{
    addMimeType("image/ico", "ico", "ico_image", "ICO icon");
    addMimeType("image/cur", "cur", "ico_image", "ICO cursor");
}

void TICOStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    // The explicit length of 4 is needed because the literal starts with a zero byte, where a
    // plain C string would end at once.
    matcher.addSignature(index, std::string_view("\0\0\1\0", 4), 0);
    matcher.addSignature(index, std::string_view("\0\0\2\0", 4), 0);
}

bool TICOStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    const uint16_t reserved = stream.ReadWord();
    if (reserved != 0 && reserved != 0x00FF) return false;
    const uint16_t type = stream.ReadWord();
    if (type != 1 && type != 2) return false;
    const uint16_t count = stream.ReadWord();
    // The end comes from the directory entries alone, so a directory without any gives no file.
    if (count == 0) return false;
    LogFmt(TLogLevel::Debug, "ICO found, ImgCount=%d", count);
    // Sums are 64-bit, so that no entry wraps below the limit.
    int64_t highestEnd = 0;
    for (uint16_t i = 0; i < count; ++i) {
        stream.ReadByte();
        stream.ReadByte();
        stream.ReadByte();
        if (stream.ReadByte() != 0) return false;
        const uint16_t planes = stream.ReadWord();
        // Only icons keep a plane count here; a cursor's entry has its hotspot in the same two
        // words, so any value passes for type 2.
        if (type == 1 && planes > 1) return false;
        stream.ReadWord();
        const int64_t size = stream.ReadDWord();
        const int64_t offset = stream.ReadDWord();
        // Image data can't start inside the 6-byte header or the 16-byte entries: with two
        // entries, an offset below 38 is refused.
        if (size == 0 || offset < 6 + 16 * int64_t{count}) return false;
        // Entries may list their images in any order, so the furthest end counts, not the last
        // entry's.
        highestEnd = std::max(highestEnd, size + offset);
    }
    // The limit is tested before the seek, which then has to land exactly one past the last
    // image's final byte for the icon to count.
    if (highestEnd > maxIconFile || stream.Seek(start + highestEnd, TSeekOrigin::Beginning) != start + highestEnd)
        return false;
    result.mimeType = type == 1 ? "image/ico" : "image/cur";
    result.start = start;
    // highestEnd is one past the last byte: a single image of 1000 bytes at offset 22 gives 1022,
    // so stop is start + 1021.
    result.stop = start + highestEnd - 1;
    result.isMinEnd = false;
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createICOStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TICOStreamAnalyser>();
}

}  // namespace vestrel
