// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/rarstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// The explicit length keeps the closing zero byte, which a view made from the bare literal would
// drop.
constexpr std::string_view marker("Rar!\x1A\x07\x00", 7);
constexpr uint8_t archiveHeader = 0x73;
constexpr uint8_t firstSkippedBlock = 0x74;
constexpr uint8_t lastSkippedBlock = 0x7A;
constexpr uint8_t endOfArchive = 0x7B;
constexpr uint16_t longBlock = 0x8000;
// A block holds at least its CRC, type, flags and size.
constexpr uint16_t minimumBlockSize = 7;
}  // namespace

TRARStreamAnalyser::TRARStreamAnalyser()
{
    addMimeType("archive/rar", "rar", "ico_zip", "RAR archive");
}

void TRARStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, marker, 0);
}

// Needs the marker and an archive header right after it; a block walk that breaks off later still
// reports the file, with its end left open.
bool TRARStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchString(marker)) return false;
    stream.ReadWord();
    if (stream.ReadByte() != archiveHeader) return false;
    stream.ReadWord();
    const uint16_t headerSize = stream.ReadWord();
    // The header's size counts from its own first byte, after the 7-byte marker: a size of 13 puts
    // the first block at start + 20.
    if (!SeekTo(stream, start + headerSize + 7)) return false;

    int64_t end = 0;
    // Each block moves on by at least its 7-byte header, within maxStreamSize.
    while (WithinReach(*this, stream, start)) {
        const int64_t block = stream.position();
        stream.ReadWord();
        const uint8_t type = stream.ReadByte();
        const uint16_t flags = stream.ReadWord();
        const uint16_t size = stream.ReadWord();
        // A long block's data is not counted in its size, so both are needed to reach the next
        // block.
        const int64_t added = (flags & longBlock) ? stream.ReadDWord() : 0;
        if (size < minimumBlockSize) break;
        if (type == endOfArchive) {
            // stop is the last byte: a 7-byte end block at 1000 with nothing added gives 1006.
            end = block + size + added - 1;
            break;
        }
        if (type < firstSkippedBlock || type > lastSkippedBlock || !SeekTo(stream, block + size + added)) break;
    }
    result.start = start;
    result.mimeType = "archive/rar";
    // end is still 0 when the walk met no end block; the scan then skips nothing and closes the
    // file later.
    result.isMinEnd = end == 0;
    result.stop = end;
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "mimeType: %s", result.mimeType);
    return true;
}

std::unique_ptr<TStreamAnalyser> createRARStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TRARStreamAnalyser>();
}

}  // namespace vestrel
