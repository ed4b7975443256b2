// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/zipstreamanalyser.h"

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"
#include "core/logging.h"
#include "core/texts.h"
#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
constexpr uint32_t localHeaderSignature = 0x04034B50;
constexpr uint32_t centralHeaderSignature = 0x02014B50;
constexpr uint32_t endRecordSignature = 0x06054B50;
constexpr int32_t localHeaderSize = 30;
constexpr int32_t centralHeaderSize = 46;
constexpr int32_t endRecordSize = 22;
constexpr int64_t defaultReach = 16777216;

struct TTypedEntry {
    const char* name;
    const char* mimeType;
};
constexpr TTypedEntry typedEntries[] = {
    {"word/document.xml", "application/zip-msword"},
    {"ppt/presentation.xml", "application/zip-mspowerpoint"},
    {"xl/workbook.xml", "application/zip-msexcel"},
    {"content/riffdata.cdr", "image/cdr"},
};

// The search for a central header and the directory reads take this much
// of the disk at once, and the search this much where a large chunk cannot
// be read.
constexpr int32_t largeChunk = 65536;
constexpr int32_t smallChunk = TComfortDataStream::searchChunk;
static_assert(largeChunk <= TDataStream::maxTransfer);

const uint8_t* DataAt(TComfortDataStream& stream, int64_t position, int32_t count)
{
    if (!SeekTo(stream, position)) return nullptr;
    return stream.getData(count);
}

// Hands out the bytes of a run of structures read one after the other,
// from large chunks taken from the stream (a directory of thousands of
// headers costs few reads); a chunk that cannot be read whole leaves the
// bytes asked for, and all after them, to reads of their own, so that what
// cannot be read fails as it would alone and is not read again in large
// chunks. A pointer is valid until the next call.
class TChunkedReader {
public:
    explicit TChunkedReader(TComfortDataStream& stream) : stream_(stream) {}

    const uint8_t* at(int64_t position, int32_t count)
    {
        if (data_ && position >= start_ && position - start_ + count <= length_) return data_ + (position - start_);
        const int64_t left = stream_.GetSize() - position;
        const auto length = static_cast<int32_t>(std::min<int64_t>(left, largeChunk));
        data_ = !chunksFailed_ && length >= count ? DataAt(stream_, position, length) : nullptr;
        if (!data_) {
            chunksFailed_ = chunksFailed_ || length >= count;
            return DataAt(stream_, position, count);
        }
        start_ = position;
        length_ = length;
        return data_;
    }

private:
    TComfortDataStream& stream_;
    const uint8_t* data_ = nullptr;
    int64_t start_ = 0;
    int64_t length_ = 0;
    bool chunksFailed_ = false;
};

// Whether the entry name is the lower-case name in any case of its letters.
bool IsNameInAnyCase(std::string_view name, std::string_view lowerName)
{
    if (name.size() != lowerName.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lowerName[i]) return false;
    }
    return true;
}

// The first central header signature that lies wholly in the count bytes.
const uint8_t* FindCentralSignature(const uint8_t* data, int32_t count)
{
    if (count < 4) return nullptr;
    const uint8_t* const lastStart = data + count - 4;
    for (const uint8_t* at = data; at <= lastStart; ++at) {
        at = static_cast<const uint8_t*>(std::memchr(at, 'P', static_cast<size_t>(lastStart - at) + 1));
        if (!at) return nullptr;
        if (LE32(at) == centralHeaderSignature) return at;
    }
    return nullptr;
}
}  // namespace

TZipStreamAnalyser::TZipStreamAnalyser()
{
    addMimeType("application/zip-compressed", "zip", "ico_zip", "ZIP archive");
    addMimeType("application/zip-msword", "docx", "ico_word", "Word file");
    addMimeType("application/zip-msexcel", "xlsx", "ico_excel", "Excel file");
    addMimeType("application/zip-mspowerpoint", "pptx", "ico_pwrpoint", "Powerpoint file");
    addMimeType("image/cdr", "cdr", "ico_bmp", "Corel file");
    maxStreamSize = defaultReach;
}

void TZipStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, "PK\x03\x04", 0);
}

void TZipStreamAnalyser::typeEntry(std::string_view name, std::string& mimeType) const
{
    if (LogPasses(TLogLevel::Debug)) LogFmt(TLogLevel::Debug, "zip entry: %s", ReplaceControlChars(name, ' '));
    for (const TTypedEntry& entry : typedEntries)
        if (IsNameInAnyCase(name, entry.name)) mimeType = entry.mimeType;
}

TZipStreamAnalyser::TDirectory TZipStreamAnalyser::readCentralDirectory(TComfortDataStream& stream,
                                                                        int64_t position) const
{
    TDirectory directory;
    directory.mimeType = "application/zip-compressed";
    TChunkedReader reader(stream);
    // Every header moves on by at least 46 bytes; the directory read stays
    // within maxStreamSize.
    int64_t offset = position;
    while (offset - position < maxStreamSize) {
        directory.readEnd = std::max(directory.readEnd, offset + centralHeaderSize);
        const uint8_t* header = reader.at(offset, centralHeaderSize);
        if (!header || LE32(header) != centralHeaderSignature) break;
        const uint16_t nameLength = LE16(header + 28);
        const int64_t next = offset + centralHeaderSize + nameLength + LE16(header + 30) + LE16(header + 32);
        std::string_view name;
        if (nameLength > 0) {
            directory.readEnd = std::max(directory.readEnd, offset + centralHeaderSize + nameLength);
            const uint8_t* text = reader.at(offset + centralHeaderSize, nameLength);
            if (!text) break;
            name = {reinterpret_cast<const char*>(text), nameLength};
        }
        typeEntry(name, directory.mimeType);
        ++directory.headerCount;
        offset = next;
    }
    directory.end = offset;
    if (directory.headerCount == 0) return directory;
    directory.readEnd = std::max(directory.readEnd, offset + endRecordSize);
    if (const uint8_t* record = reader.at(offset, endRecordSize); record && LE32(record) == endRecordSignature) {
        directory.hasEndRecord = true;
        directory.statedOffset = LE32(record + 16);
        directory.end = offset + endRecordSize + LE16(record + 20);
    }
    return directory;
}

bool TZipStreamAnalyser::TKnownBytes::holdFor(TComfortDataStream& stream, int64_t from, int64_t to) const
{
    return generation != 0 && generation == stream.bytesGeneration() && stream.showsBytesAsTheyLie(from, to);
}

TZipStreamAnalyser::TDirectory TZipStreamAnalyser::centralDirectoryAt(TComfortDataStream& stream, int64_t position)
{
    for (const TReadDirectory& read : readDirectories_)
        if (read.position == position && read.reach == maxStreamSize &&
            read.known.holdFor(stream, position, read.directory.readEnd))
            return read.directory;
    TDirectory directory = readCentralDirectory(stream, position);
    if (stream.showsBytesAsTheyLie(position, directory.readEnd)) {
        TReadDirectory& slot = readDirectories_[nextDirectorySlot_];
        nextDirectorySlot_ = (nextDirectorySlot_ + 1) % readDirectories_.size();
        slot = {{stream.bytesGeneration()}, maxStreamSize, position, directory};
    }
    return directory;
}

TZipStreamAnalyser::THeaderSearch TZipStreamAnalyser::searchCentralHeader(TComfortDataStream& stream, int64_t from,
                                                                          int64_t to) const
{
    THeaderSearch search{{stream.bytesGeneration()}, from, from, -1, false};
    // Large chunks go through the disk's cache in few calls; where one
    // cannot be read, small ones still find a header before the bytes that
    // cannot.
    int32_t chunk = largeChunk;
    int64_t position = from;
    while (to - position >= 4) {
        const auto count = static_cast<int32_t>(std::min<int64_t>(to - position, chunk));
        const uint8_t* data = DataAt(stream, position, count);
        if (!data) {
            if (chunk == smallChunk) {
                search.to = position;
                search.brokenOff = true;
                return search;
            }
            chunk = smallChunk;
            continue;
        }
        if (const uint8_t* hit = FindCentralSignature(data, count)) {
            search.hit = position + (hit - data);
            search.to = search.hit + 4;
            return search;
        }
        // A header may begin in the last three bytes.
        position += count - 3;
    }
    search.to = std::max(to, from);
    return search;
}

int64_t TZipStreamAnalyser::findCentralHeader(TComfortDataStream& stream, int64_t from, int64_t to)
{
    THeaderSearch& known = lastSearch_;
    if (known.from <= from && from <= known.to) {
        // No header starts in [known.from, known.hit): the first from here
        // on is the same one.
        if (known.hit >= from && known.known.holdFor(stream, from, known.hit + 4))
            return known.hit + 4 <= to ? known.hit : -1;
        if (known.hit < 0 && known.known.holdFor(stream, from, known.to)) {
            if (to <= known.to || known.brokenOff) return -1;
            // None up to known.to: go on from there, where a header may
            // begin in its last three bytes.
            const THeaderSearch further = searchCentralHeader(stream, std::max(from, known.to - 3), to);
            known.to = further.to;
            known.hit = further.hit;
            known.brokenOff = further.brokenOff;
            if (!stream.showsBytesAsTheyLie(from, known.to)) known = {};
            return further.hit;
        }
    }
    const THeaderSearch search = searchCentralHeader(stream, from, to);
    known = stream.showsBytesAsTheyLie(from, search.to) ? search : THeaderSearch{};
    return search.hit;
}

TZipStreamAnalyser::TLocalWalk TZipStreamAnalyser::walkLocalHeaders(TComfortDataStream& stream, int64_t start)
{
    TLocalWalk walk;
    // Every header moves on by at least 30 bytes, so the walk ends at the
    // end of the disk at the latest.
    while (true) {
        const uint8_t* header = DataAt(stream, start + walk.offset, localHeaderSize);
        if (!header || LE32(header) != localHeaderSignature) break;
        walk.lastHeaderEnd = walk.offset + localHeaderSize + LE16(header + 26) + LE16(header + 28);
        walk.offset = walk.lastHeaderEnd + LE32(header + 18);
        if (LE16(header + 6) & 0x8) walk.offset += 12;
    }
    return walk;
}

bool TZipStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    uint8_t magic[4];
    if (stream.Read(magic, 4) != 4 || LE32(magic) != localHeaderSignature) return false;
    Log(TLogLevel::Debug, "zip found");
    centralDirectoryPosition = 0;

    // The first directory within reach after the start counts when its end
    // record says it lies where it was found, counted from this archive's
    // start.
    const int64_t searchFrom = start + 4;
    const int64_t searchTo =
        searchFrom + std::clamp<int64_t>(maxStreamSize, 0, std::max<int64_t>(stream.GetSize() - searchFrom, 0));
    TDirectory directory;
    if (const int64_t found = findCentralHeader(stream, searchFrom, searchTo); found >= 0) {
        Log(TLogLevel::Debug, "central dir signature found");
        directory = centralDirectoryAt(stream, found);
        if (directory.hasEndRecord && directory.statedOffset == found - start) centralDirectoryPosition = found;
    }
    int64_t size = 0;
    bool exact = centralDirectoryPosition != 0;
    if (exact) {
        size = directory.end - start;
    } else {
        // The local headers lead to this archive's own directory; without
        // a directory and its end record, what was read is a lower bound.
        const TLocalWalk walk = walkLocalHeaders(stream, start);
        directory = centralDirectoryAt(stream, start + walk.offset);
        if (directory.headerCount > 0) {
            centralDirectoryPosition = start + walk.offset;
            exact = directory.hasEndRecord;
            size = directory.end - start;
        } else {
            size = std::max<int64_t>(walk.lastHeaderEnd, 4);
        }
    }
    result.start = start;
    result.mimeType = directory.mimeType;
    result.isMinEnd = !exact;
    result.stop = start + size - 1;
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createZipStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TZipStreamAnalyser>();
}

}  // namespace vestrel
