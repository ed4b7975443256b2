// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/zipstreamanalyser.h"

#include <algorithm>
#include <cctype>

#include "core/byteorder.h"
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

const uint8_t* DataAt(TComfortDataStream& stream, int64_t position, int32_t count)
{
    if (!SeekTo(stream, position)) return nullptr;
    return stream.getData(count);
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

void TZipStreamAnalyser::typeEntry(const std::string& name, std::string& mimeType) const
{
    LogFmt(TLogLevel::Debug, "zip entry: %s", ReplaceControlChars(name, ' '));
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const TTypedEntry& entry : typedEntries)
        if (lower == entry.name) mimeType = entry.mimeType;
}

TZipStreamAnalyser::TDirectory TZipStreamAnalyser::readCentralDirectory(TComfortDataStream& stream, int64_t start,
                                                                        int64_t offset)
{
    TDirectory directory;
    directory.mimeType = "application/zip-compressed";
    // Every header moves on by at least 46 bytes; the directory read stays
    // within maxStreamSize.
    const int64_t first = offset;
    while (offset - first < maxStreamSize) {
        const uint8_t* header = DataAt(stream, start + offset, centralHeaderSize);
        if (!header || LE32(header) != centralHeaderSignature) break;
        const uint16_t nameLength = LE16(header + 28);
        const int64_t next = offset + centralHeaderSize + nameLength + LE16(header + 30) + LE16(header + 32);
        std::string name;
        if (nameLength > 0) {
            const uint8_t* text = DataAt(stream, start + offset + centralHeaderSize, nameLength);
            if (!text) break;
            name.assign(reinterpret_cast<const char*>(text), nameLength);
        }
        typeEntry(name, directory.mimeType);
        ++directory.headerCount;
        offset = next;
    }
    directory.end = offset;
    if (directory.headerCount == 0) return directory;
    if (const uint8_t* record = DataAt(stream, start + offset, endRecordSize);
        record && LE32(record) == endRecordSignature) {
        directory.hasEndRecord = true;
        directory.statedOffset = LE32(record + 16);
        directory.end = offset + endRecordSize + LE16(record + 20);
    }
    return directory;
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

    // The first directory after the start counts when its end record says
    // it lies where it was found, counted from this archive's start.
    TDirectory directory;
    if (stream.searchString("PK\x01\x02", maxStreamSize)) {
        Log(TLogLevel::Debug, "central dir signature found");
        const int64_t found = stream.position();
        directory = readCentralDirectory(stream, start, found - start);
        if (directory.hasEndRecord && directory.statedOffset == found - start) centralDirectoryPosition = found;
    }
    int64_t size = 0;
    bool exact = centralDirectoryPosition != 0;
    if (exact) {
        size = directory.end;
    } else {
        // The local headers lead to this archive's own directory; without
        // a directory and its end record, what was read is a lower bound.
        const TLocalWalk walk = walkLocalHeaders(stream, start);
        directory = readCentralDirectory(stream, start, walk.offset);
        if (directory.headerCount > 0) {
            centralDirectoryPosition = start + walk.offset;
            exact = directory.hasEndRecord;
            size = directory.end;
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
