// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/ole2streamanalyser.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/byteorder.h"
#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
constexpr std::string_view magic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr int32_t headerSize = 512;
constexpr uint32_t headerFatSectors = 109;
constexpr uint32_t difatSector = 0xFFFFFFFC;
constexpr uint32_t fatSector = 0xFFFFFFFD;
constexpr uint32_t endOfChain = 0xFFFFFFFE;
constexpr uint32_t freeSector = 0xFFFFFFFF;
// The directory's first entry: the root storage, named "Root Entry".
constexpr int64_t rootNameLengthOffset = 64;
constexpr int64_t rootTypeOffset = 66;
constexpr uint16_t rootNameBytes = 22;
constexpr uint8_t rootStorageType = 5;
constexpr int64_t nameSlice = 32;

struct TNameMark {
    std::string_view bytes;
    const char* mimeType;
};
// Directory entry names (UTF-16LE) and the Publisher class name, in the
// order they are tried at each 32-byte slice.
constexpr TNameMark nameMarks[] = {
    {std::string_view("W\0o\0r\0d\0", 8), "application/msword"},
    {std::string_view("P\0o\0w\0e\0r\0", 10), "application/mspowerpoint"},
    {std::string_view("P\0P\0004\0000\0", 8), "application/mspowerpoint"},
    {std::string_view("W\0o\0r\0k\0b\0", 10), "application/msexcel"},
    {std::string_view("B\0o\0o\0k\0", 8), "application/msexcel"},
    {std::string_view("\x04\0J\0S\0R\0V\0_\0", 12), "application/ichitaro"},
    {std::string_view("Microsoft Publisher", 19), "application/mspublisher"},
};

// The file's size, 0 when its header gives none, whether its whole FAT
// could be read, and whether the FAT sectors read mark themselves as such,
// as every writer marks them.
struct TSizeFromFat {
    int64_t size = 0;
    bool complete = false;
    bool consistent = true;
};

class TFatReader {
public:
    TFatReader(TComfortDataStream& stream, int64_t start, int64_t sectorSize)
        : stream_(stream), start_(start), sectorSize_(sectorSize)
    {
    }
    // The sector's bytes, nil when they cannot be read.
    const uint8_t* sector(uint32_t number)
    {
        const int64_t at = start_ + (static_cast<int64_t>(number) + 1) * sectorSize_;
        if (!SeekTo(stream_, at)) return nullptr;
        return stream_.getData(static_cast<int32_t>(sectorSize_));
    }

private:
    TComfortDataStream& stream_;
    int64_t start_;
    int64_t sectorSize_;
};

TSizeFromFat SizeFromFat(TComfortDataStream& stream, int64_t start, int64_t reach)
{
    TSizeFromFat answer;
    if (!SeekTo(stream, start)) return answer;
    uint8_t header[headerSize];
    if (stream.Read(header, headerSize) != headerSize) return answer;
    const uint16_t shift = LE16(header + 30);
    if (shift != 9 && shift != 12) return answer;
    const int64_t sectorSize = int64_t{1} << shift;
    const uint32_t perSector = static_cast<uint32_t>(sectorSize / 4);
    const uint32_t fatCount = LE32(header + 44);
    // The FAT lies inside the file, which is no longer than the reach.
    if (fatCount == 0 || static_cast<int64_t>(fatCount) > reach / sectorSize) return answer;

    // The first 109 FAT sectors are listed in the header, the others in the
    // DIFAT chain, whose sectors end with the number of the next one.
    std::vector<uint32_t> fatSectors;
    for (uint32_t i = 0; i < std::min(fatCount, headerFatSectors); ++i) fatSectors.push_back(LE32(header + 76 + 4 * i));
    TFatReader reader(stream, start, sectorSize);
    uint32_t next = LE32(header + 68);
    for (uint32_t chain = LE32(header + 72); chain > 0 && fatSectors.size() < fatCount; --chain) {
        const uint8_t* difat = reader.sector(next);
        if (!difat) break;
        for (uint32_t j = 0; j + 1 < perSector && fatSectors.size() < fatCount; ++j)
            fatSectors.push_back(LE32(difat + 4 * j));
        next = LE32(difat + 4 * (perSector - 1));
    }

    const uint64_t limit = static_cast<uint64_t>(fatCount) * perSector;
    uint64_t highest = 0;
    uint32_t read = 0;
    // Where in the FAT each FAT sector's own entry lies.
    std::vector<std::pair<uint64_t, uint32_t>> ownEntries;
    for (uint32_t sectorNumber : fatSectors) ownEntries.push_back({sectorNumber, 0});
    std::sort(ownEntries.begin(), ownEntries.end());
    for (uint32_t i = 0; i < fatSectors.size(); ++i, ++read) {
        const uint8_t* fat = reader.sector(fatSectors[i]);
        if (!fat) break;
        const uint64_t first = static_cast<uint64_t>(i) * perSector;
        for (auto own = std::lower_bound(ownEntries.begin(), ownEntries.end(), std::pair{first, uint32_t{0}});
             own != ownEntries.end() && own->first < first + perSector; ++own)
            if (LE32(fat + 4 * (own->first - first)) != fatSector) answer.consistent = false;
        for (uint32_t j = 0; j < perSector; ++j) {
            const uint32_t v = LE32(fat + 4 * j);
            const uint64_t index = static_cast<uint64_t>(i) * perSector + j;
            if (v < limit)
                highest = std::max({highest, static_cast<uint64_t>(v), index});
            else if (v == endOfChain || v == fatSector || v == difatSector)
                highest = std::max(highest, index);
        }
    }
    // The last sector used ends the file; the header takes one sector.
    answer.size = static_cast<int64_t>(highest + 2) * sectorSize;
    answer.complete = read == fatCount;
    return answer;
}

// The header fields every writer sets the same way, and counts that fit one
// another and the reach: four or even eight bytes of magic alone turn up in
// other data.
bool HeaderIsValid(const uint8_t* header, int64_t reach)
{
    if (std::memcmp(header, magic.data(), magic.size()) != 0) return false;
    if (LE16(header + 28) != 0xFFFE) return false;  // byte order
    const uint16_t shift = LE16(header + 30);
    if (shift != 9 && shift != 12) return false;
    if (LE16(header + 32) != 6 || LE32(header + 56) != 4096) return false;  // mini sectors and cutoff
    const int64_t sectorSize = int64_t{1} << shift;
    const int64_t perSector = sectorSize / 4;
    const int64_t fatCount = LE32(header + 44);
    if (fatCount == 0 || fatCount > reach / sectorSize) return false;
    // The header lists 109 FAT sectors, each DIFAT sector one less than it holds.
    const int64_t difatCount = LE32(header + 72);
    if (difatCount > fatCount || headerFatSectors + difatCount * (perSector - 1) < fatCount) return false;
    // The major version goes with the sector size; a file of 512-byte
    // sectors counts no directory sectors.
    const uint16_t major = LE16(header + 26);
    if ((shift == 9 && (major != 3 || LE32(header + 40) != 0)) || (shift == 12 && major != 4)) return false;
    // The header's FAT sectors lie in the file, the slots after them are
    // free, and without DIFAT sectors the DIFAT chain is empty.
    const int64_t sectors = fatCount * perSector;
    for (uint32_t i = 0; i < headerFatSectors; ++i) {
        const uint32_t listed = LE32(header + 76 + 4 * i);
        if (i < fatCount ? listed >= sectors : listed != freeSector) return false;
    }
    const uint32_t difatStart = LE32(header + 68);
    if (difatCount == 0 ? difatStart != endOfChain && difatStart != freeSector : difatStart >= sectors) return false;
    return LE32(header + 48) < sectors;  // the directory's first sector
}

// Whether the directory's first sector starts with the root storage entry.
bool RootEntryReadable(TComfortDataStream& stream, int64_t start, const uint8_t* header)
{
    const int64_t sectorSize = int64_t{1} << LE16(header + 30);
    if (!SeekTo(stream, start + (int64_t{LE32(header + 48)} + 1) * sectorSize)) return false;
    const uint8_t* entry = stream.getData(static_cast<int32_t>(rootTypeOffset + 1));
    return entry && LE16(entry + rootNameLengthOffset) == rootNameBytes && entry[rootTypeOffset] == rootStorageType;
}

const char* DocumentKind(TComfortDataStream& stream, int64_t start, int64_t size)
{
    for (int64_t offset = 0; offset < size; offset += nameSlice) {
        if (!SeekTo(stream, start + offset)) break;
        const uint8_t* slice = stream.getData(static_cast<int32_t>(nameSlice));
        if (!slice) break;
        for (const TNameMark& mark : nameMarks)
            if (std::memcmp(slice, mark.bytes.data(), mark.bytes.size()) == 0) return mark.mimeType;
    }
    return nullptr;
}
}  // namespace

TOLE2StreamAnalyser::TOLE2StreamAnalyser()
{
    addMimeType("application/ole2", "ole2", "ico_word", "OLE2/Word file");
    addMimeType("application/msword", "doc", "ico_word", "OLE2/Word file");
    addMimeType("application/msexcel", "xls", "ico_excel", "OLE2/Excel file");
    addMimeType("application/mspowerpoint", "ppt", "ico_pwrpoint", "OLE2/Powerpoint file");
    addMimeType("application/mspublisher", "pub", "ico_word", "OLE2/Publisher file");
    addMimeType("application/ichitaro", "jtd", "ico_word", "OLE2/Ichitaro file");
}

void TOLE2StreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, magic, 0);
}

bool TOLE2StreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    uint8_t header[headerSize];
    if (stream.Read(header, headerSize) != headerSize || !HeaderIsValid(header, maxStreamSize)) return false;
    // A header whose counts pass may still be noise: a file is made only
    // when its directory starts with the root entry and its FAT marks its
    // own sectors.
    if (!RootEntryReadable(stream, start, header)) return false;
    const TSizeFromFat fat = SizeFromFat(stream, start, maxStreamSize);
    if (!fat.consistent) return false;
    Log(TLogLevel::Debug, "ole2 found");
    result.start = start;
    result.mimeType = "application/ole2";
    result.analyser = this;
    result.isMinEnd = false;
    result.stop = 0;
    if (fat.size == 0) return true;
    // A FAT that could not be read whole gives a lower bound only.
    result.isMinEnd = !fat.complete;
    result.stop = start + fat.size - 1;
    if (const char* kind = DocumentKind(stream, start, fat.size)) result.mimeType = kind;
    return true;
}

std::unique_ptr<TStreamAnalyser> createOLE2StreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TOLE2StreamAnalyser>();
}

}  // namespace vestrel
