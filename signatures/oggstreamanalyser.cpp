// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/oggstreamanalyser.h"

#include <cstring>
#include <vector>

#include "core/byteorder.h"
#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
constexpr uint8_t endOfStream = 4;
constexpr size_t pageHeaderSize = 27;
constexpr size_t checksumAt = 22;

// The page checksum: CRC-32 of polynomial 04C11DB7, not reflected, from 0.
class TPageChecksum {
public:
    TPageChecksum()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            table_[i] = r;
        }
    }
    uint32_t update(uint32_t crc, const uint8_t* p, size_t n) const noexcept
    {
        for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table_[((crc >> 24) ^ p[i]) & 0xFF];
        return crc;
    }

private:
    uint32_t table_[256];
};

// One page whose checksum holds; headerType receives its header-type byte.
bool readPage(TComfortDataStream& stream, uint8_t& headerType, std::vector<uint8_t>& page)
{
    static const TPageChecksum checksum;
    page.resize(pageHeaderSize);
    if (stream.Read(page.data(), pageHeaderSize) != static_cast<int32_t>(pageHeaderSize)) return false;
    if (std::memcmp(page.data(), "OggS", 5) != 0) return false;
    headerType = page[5];
    const uint8_t segments = page[26];
    page.resize(pageHeaderSize + segments);
    if (stream.Read(page.data() + pageHeaderSize, segments) != segments) return false;
    size_t body = 0;
    for (uint8_t i = 0; i < segments; ++i) body += page[pageHeaderSize + i];
    const size_t bodyAt = page.size();
    page.resize(bodyAt + body);
    if (body > 0 && stream.Read(page.data() + bodyAt, static_cast<int32_t>(body)) != static_cast<int32_t>(body))
        return false;
    const uint32_t stored = LE32(page.data() + checksumAt);
    std::memset(page.data() + checksumAt, 0, 4);
    return checksum.update(0, page.data(), page.size()) == stored;
}
}  // namespace

TOGGStreamAnalyser::TOGGStreamAnalyser()
{
    addMimeType("audio/ogg", "ogg", "ico_audio", "OGG audio");
}

void TOGGStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, "OggS", 0);
}

bool TOGGStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    int64_t pages = 0;
    int64_t lastGood = start - 1;
    uint8_t headerType = 0;
    uint8_t lastHeaderType = 0;
    std::vector<uint8_t> page;
    // A page takes at least 27 bytes; the walk ends at the limit.
    while (WithinLimit(stream, start, maxStreamSize) && readPage(stream, headerType, page)) {
        ++pages;
        lastHeaderType = headerType;
        lastGood = stream.position() - 1;
    }
    if (pages == 0) return false;
    result.mimeType = "audio/ogg";
    result.start = start;
    result.stop = lastGood;
    result.isMinEnd = false;
    // The last page of a stream says so: a walk that breaks before it
    // leaves a damaged stream that ends with its last whole page.
    if (!(lastHeaderType & endOfStream)) EndDamaged(result, lastGood);
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createOGGStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TOGGStreamAnalyser>();
}

}  // namespace vestrel
