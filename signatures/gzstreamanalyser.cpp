// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/gzstreamanalyser.h"

#include <zlib.h>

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
constexpr int32_t chunkSize = 65536;
// Inflating is bounded by its output too: a member of highly repetitive data
// would otherwise keep the scan busy for far longer than its size suggests.
constexpr uint64_t maxInflated = uint64_t{4} << 30;
// zlib's window bits for a gzip member with its header and checked trailer.
constexpr int gzipWindowBits = 15 + 16;

class TInflater {
public:
    TInflater() { ok_ = inflateInit2(&z, gzipWindowBits) == Z_OK; }
    ~TInflater()
    {
        if (ok_) inflateEnd(&z);
    }
    TInflater(const TInflater&) = delete;
    TInflater& operator=(const TInflater&) = delete;
    bool ok() const noexcept { return ok_; }

    z_stream z{};

private:
    bool ok_ = false;
};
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
    int64_t end = memberEnd(stream, start, start);
    if (end < 0) return false;
    // Members written one after another make one file, while each next one
    // inflates.
    while (end > 0) {
        const int64_t next = memberEnd(stream, end, start);
        if (next <= 0) break;
        end = next;
    }
    result.start = start;
    result.mimeType = "application/x-gzip";
    result.isMinEnd = end <= 0;
    result.stop = end > 0 ? end - 1 : 0;
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "mimeType: %s", result.mimeType);
    return true;
}

int64_t TGZStreamAnalyser::memberEnd(TComfortDataStream& stream, int64_t start, int64_t fileStart)
{
    if (!SeekTo(stream, start) || !stream.matchString(magic) || !SeekTo(stream, start)) return -1;
    TInflater inflater;
    if (!inflater.ok()) return 0;
    z_stream& z = inflater.z;
    input_.resize(chunkSize);
    output_.resize(chunkSize);
    uint64_t inflated = 0;
    for (;;) {
        if (z.avail_in == 0) {
            if (!WithinReach(*this, stream, fileStart)) return 0;
            const int32_t got = stream.Read(input_.data(), chunkSize);
            if (got <= 0) return 0;
            z.next_in = input_.data();
            z.avail_in = static_cast<uInt>(got);
        }
        z.next_out = output_.data();
        z.avail_out = chunkSize;
        const int status = inflate(&z, Z_NO_FLUSH);
        inflated += chunkSize - z.avail_out;
        if (status == Z_STREAM_END) return start + static_cast<int64_t>(z.total_in);
        if (status != Z_OK && status != Z_BUF_ERROR) return -1;
        if (inflated > maxInflated) return 0;
    }
}

std::unique_ptr<TStreamAnalyser> createGZStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TGZStreamAnalyser>();
}

}  // namespace vestrel
