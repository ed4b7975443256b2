// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/mdbstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
constexpr int64_t pageSize = 4096;
constexpr std::string_view headerStart("\x00\x01\x00\x00Standard ", 13);
constexpr uint8_t firstPageType = 1;  // data
constexpr uint8_t lastPageType = 5;   // usage map
}  // namespace

TMDBStreamAnalyser::TMDBStreamAnalyser()
{
    addMimeType("application/mdb", "mdb", "ico_audio", "Microsoft MDB Access database");
    addMimeType("application/accdb", "accdb", "ico_audio", "Microsoft Access database ACCDB");
}

void TMDBStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, std::string_view("\x00\x01\x00\x00Standard Jet DB", 19), 0);
    matcher.addSignature(index, std::string_view("\x00\x01\x00\x00Standard ACE DB", 19), 0);
}

bool TMDBStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchString(headerStart)) return false;
    const std::string name = stream.ReadString(6);
    if (name != "Jet DB" && name != "ACE DB") return false;
    Log(TLogLevel::Debug, "<START>");
    // The header page and the database pages after it (data, table
    // definitions, index pages, usage maps) extend the file. Pages that
    // only look harmless, zeros or another file's first block, are walked
    // over but do not; a page that begins another database ends the walk.
    int64_t pages = 1;
    for (int64_t page = 1; page * pageSize < maxStreamSize; ++page) {
        const int64_t at = start + page * pageSize;
        if (!SeekTo(stream, at + pageSize) || !SeekTo(stream, at)) break;
        const uint8_t type = stream.ReadByte();
        const uint8_t second = stream.ReadByte();
        LogFmt(TLogLevel::Debug, "< page - ID1=%d, ID2=%d >", type, second);
        if (type >= 10 || second >= 2 || (type == 0 && second == 1)) break;
        if (type >= firstPageType && type <= lastPageType) pages = page + 1;
    }
    result.start = start;
    result.mimeType = name == "Jet DB" ? "application/mdb" : "application/accdb";
    result.isMinEnd = false;
    result.stop = start + pages * pageSize - 1;
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createMDBStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TMDBStreamAnalyser>();
}

}  // namespace vestrel
