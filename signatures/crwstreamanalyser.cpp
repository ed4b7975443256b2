// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/crwstreamanalyser.h"

#include <vector>

#include "core/byteorder.h"
#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

// Recognises Canon RAW files by a doubled byte-order mark and the text HEAPCCDR at offset 6, and
// later finds where they end. Detect learns only the start, so it reports an open end with stop at
// 0. FindEnd works on that same result and needs stop to hold an upper bound by then. It scans
// from the heap onward for a pointer that agrees with the record table it points to, and sets stop
// to that pointer's last byte.
TCRWStreamAnalyser::TCRWStreamAnalyser()
{
    addMimeType("image/crw", "crw", "ico_bmp", "Canon RAW");
}

void TCRWStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignatureParts(index, {"II", "HEAPCCDR"}, {0, 6});
    matcher.addSignatureParts(index, {"MM", "HEAPCCDR"}, {0, 6});
}

bool TCRWStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    const uint16_t order = stream.ReadWord();
    // Each mark is one byte doubled, so it compares equal whichever byte order the stream is set
    // to.
    if (order != 0x4949 && order != 0x4D4D) return false;
    stream.ReadDWord();
    if (!stream.matchString("HEAPCCDR")) return false;
    Log(TLogLevel::Debug, "CRW found");
    result.mimeType = "image/crw";
    result.start = start;
    result.stop = 0;
    result.isMinEnd = true;
    result.analyser = this;
    return true;
}

bool TCRWStreamAnalyser::FindEnd(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = result.start;
    if (stream.Seek(start, TSeekOrigin::Beginning) != start) return false;
    const uint16_t order = stream.ReadWord();
    if (order != 0x4949 && order != 0x4D4D) return false;
    const bool little = order == 0x4949;
    TByteOrderGuard guard(stream, little);
    const int64_t heap = stream.ReadDWord();

    // The heap ends with a 4-byte pointer to its record table: a count and
    // count 10-byte records that end right before the pointer. Blocks
    // overlap by 4 bytes and every round moves forward.
    std::vector<uint8_t> buffer(searchBlock);
    int64_t o = heap;
    for (;;) {
        if (start + o > result.stop) return false;
        if (stream.Seek(start + o, TSeekOrigin::Beginning) != start + o) return false;
        const int32_t got = stream.Read(buffer.data(), searchBlock);
        if (got < 8) return false;
        int64_t p = o;
        for (int32_t i = 0; i <= got - 5; ++i) {
            p = o + i;
            const int64_t v = little ? LE32(&buffer[i]) : BE32(&buffer[i]);
            const int64_t t = heap + v;
            // The table must start more than 4 bytes but less than searchBlock before p; other
            // values are dropped without a seek.
            if (t <= p - searchBlock || t >= p - 4) continue;
            stream.push();
            bool found = false;
            if (stream.Seek(start + t, TSeekOrigin::Beginning) == start + t) {
                const uint16_t count = stream.ReadWord();
                // With t = 1000 and 3 records the table ends at 1000 + 2 + 30 = 1032, so only p =
                // 1032 fits.
                found = (count & 0xFF) * 10 + t + 2 == p;
            }
            stream.pop();
            if (found) {
                Log(TLogLevel::Debug, "CIFF struc found");
                result.stop = start + p + 3;
                return true;
            }
        }
        // Here p is o + got - 5, so a full block moves o by 32760; with got = 8 nothing would move
        // and the search gives up.
        if (p - 3 <= o) return false;
        o = p - 3;
    }
}

std::unique_ptr<TStreamAnalyser> createCRWStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TCRWStreamAnalyser>();
}

}  // namespace vestrel
