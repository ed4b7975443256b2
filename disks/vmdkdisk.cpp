// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/vmdkdisk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "core/byteorder.h"

namespace vestrel {

namespace {

// Reads VMDK disks in two phases. Construction reads the descriptor text, maps each extent to a
// start sector, opens and checks the extent files, then builds the parent disk the same way; what
// goes wrong is kept as flags and a refusal, which openImpl turns into a block count of 0. A read
// then splits the request by extent, and a sparse extent splits it again by grain, looking each
// one up through two cached table levels. Runs that an extent reports as unallocated are filled
// from the parent, which may pass them on to its own parent.
constexpr uint32_t SectorSize = 512;
constexpr uint32_t EntriesPerTableSector = SectorSize / 4;

// Characters below 33 count as blanks in descriptor text.
std::string TrimBlanks(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && static_cast<uint8_t>(text[begin]) < 33) ++begin;
    while (end > begin && static_cast<uint8_t>(text[end - 1]) < 33) --end;
    return std::string(text.substr(begin, end - begin));
}

// Removes every double quote in the text, not just an enclosing pair.
std::string WithoutQuotes(std::string text)
{
    std::erase(text, '"');
    return text;
}

// True only when the whole text is one decimal number. from_chars skips no blanks and takes no
// plus sign, so "12 " and "+12" both fail, as do empty text and a number beyond 64 bits.
bool ParseInt64(const std::string& text, int64_t& value)
{
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

// Takes bare hex digits such as fffffffe. A "0x" prefix fails, because parsing stops at the x and
// the end of the text is not reached.
bool ParseHex32(const std::string& text, uint32_t& value)
{
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 16);
    return ec == std::errc() && ptr == end && !text.empty();
}

// stat follows symbolic links, so a link to a regular file passes, while a directory, FIFO, device
// or missing path does not.
bool IsRegularFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FileNameOnly(const std::string& path)
{
    return std::filesystem::path(path).filename().string();
}

// Call it only for a file whose refused() is true: any verdict other than NotRegular is mapped to
// OutsideFolder.
TVmdkDisk::TRefusal RefusalOf(const TContainedFile& file)
{
    return file.verdict() == TContainedFile::TVerdict::NotRegular ? TVmdkDisk::TRefusal::NotRegular
                                                                  : TVmdkDisk::TRefusal::OutsideFolder;
}

}  // namespace

// ---- TVmdkDescriptor ------------------------------------------------------------

TVmdkDescriptor::TVmdkDescriptor() = default;
TVmdkDescriptor::~TVmdkDescriptor() = default;

void TVmdkDescriptor::parseDescriptor(const std::string& text)
{
    // The very first character has to be '#'. Other text is dropped whole, which leaves createType
    // empty, and checkCreateType then rejects the disk.
    if (text.empty() || text.front() != '#') {
        Log(TLogLevel::Warning, "not a text descriptor");
        return;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        // Either line-end character ends a line, so a CR LF pair yields an extra empty line
        // between the two; the length test below drops it.
        const size_t end = text.find_first_of("\r\n", pos);
        const std::string line = TrimBlanks(std::string_view(text).substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.size() < 3 || line.front() == '#') continue;
        // The split is at the first '=', so a value may itself contain that character.
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            parseKey(TrimBlanks(std::string_view(line).substr(0, equals)),
                     WithoutQuotes(TrimBlanks(std::string_view(line).substr(equals + 1))));
        } else if (line.starts_with("RW") || line.starts_with("RDONLY") || line.starts_with("NOACCESS")) {
            parseExtentLine(line);
        } else {
            LogFmt(TLogLevel::Warning, "Unknown descriptor line: %s", line);
        }
    }
}

void TVmdkDescriptor::parseKey(const std::string& key, const std::string& value)
{
    if (key == "version") {
        version = value;
    } else if (key == "CID" || key == "parentCID") {
        // A damaged content id only loses the parent check, never the disk.
        uint32_t id = 0;
        if (!ParseHex32(value, id))
            LogFmt(TLogLevel::Warning, "malformed %s: %s", key, value);
        (key == "CID" ? CID : parentCID) = id;
    } else if (key == "parentFileNameHint") {
        parentFileNameHint = value;
    } else if (key == "createType") {
        createType = value;
    } else if (key == "ddb.adapterType") {
        adapterType = value;
    } else if (key == "ddb.geometry.sectors" || key == "ddb.geometry.heads" || key == "ddb.geometry.cylinders") {
        int64_t number = 0;
        if (!ParseInt64(value, number)) LogFmt(TLogLevel::Warning, "malformed %s: %s", key, value);
        if (key == "ddb.geometry.sectors") geometrySectors = number;
        else if (key == "ddb.geometry.heads") geometryHeads = number;
        else geometryCylinders = number;
    } else {
        LogFmt(TLogLevel::Warning, "Unknown key: %10s = %s", key, value);
    }
}

// Splits the line at spaces into at most five tokens: access, sector count, type, file name and an
// optional offset. For example, RW 2048 FLAT "my disk.vmdk" 0 gives five tokens, with the quoted
// name kept whole. A refused line is not added to extents but sets badExtentLine, since every
// later extent would otherwise start at the wrong sector.
void TVmdkDescriptor::parseExtentLine(const std::string& line)
{
    std::vector<std::string> tokens;
    size_t pos = 0;
    while (pos < line.size() && tokens.size() < 5) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size()) break;
        size_t end = pos;
        bool quoted = false;
        // Spaces inside quotes do not end a token. The quotes stay in the token here and are
        // removed when the file name is stored.
        while (end < line.size() && (quoted || line[end] != ' ')) {
            if (line[end] == '"') quoted = !quoted;
            ++end;
        }
        tokens.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    auto extent = std::make_unique<TVmdkExtent>();
    extent->access = tokens.size() > 0 ? tokens[0] : "";
    // The count must not be negative: openExtents adds the counts up and its overflow test relies
    // on that. A count of 0 is accepted.
    if (tokens.size() < 4 || !ParseInt64(tokens[1], extent->sectors) || extent->sectors < 0) {
        LogFmt(TLogLevel::Error, "extent refused (bad or negative size): %s", line);
        badExtentLine = true;
        return;
    }
    extent->extentType = tokens[2];
    extent->fileName = WithoutQuotes(tokens[3]);
    // The offset may be left out and then stays 0. It counts sectors, not bytes, and is used by
    // readFlat.
    if (tokens.size() > 4 && (!ParseInt64(tokens[4], extent->offset) || extent->offset < 0)) {
        LogFmt(TLogLevel::Error, "extent refused (bad offset): %s", line);
        badExtentLine = true;
        return;
    }
    // The order of this list is the order of the extents on the disk; openExtents derives their
    // start sectors from it.
    extents.push_back(std::move(extent));
}

void TVmdkDescriptor::dump() const
{
    Log(TLogLevel::Info, "---VMDK Descriptor---");
    LogFmt(TLogLevel::Info, "version              %s", version);
    if (version != "1") Log(TLogLevel::Warning, "unknown version - expected version 1");
    LogFmt(TLogLevel::Info, "contentID            %x", CID);
    LogFmt(TLogLevel::Info, "parentContentID      %x", parentCID);
    LogFmt(TLogLevel::Info, "parentFileNameHint   %s", parentFileNameHint);
    LogFmt(TLogLevel::Info, "createType           %s", createType);
    LogFmt(TLogLevel::Info, "adapterType          %s", adapterType);
    LogFmt(TLogLevel::Info, "geometrySectors      %d", geometrySectors);
    LogFmt(TLogLevel::Info, "geometryHeads        %d", geometryHeads);
    LogFmt(TLogLevel::Info, "geometryCylinders    %d", geometryCylinders);
}

// ---- TVmdkSparseHeader ------------------------------------------------------------

TVmdkSparseHeader TVmdkSparseHeader::decode(const uint8_t* p)
{
    // Fields are picked out one by one at fixed byte offsets because the stored header is packed:
    // capacity sits at byte 12 and compressAlgorithm at byte 77, neither aligned for its type.
    // Laying the struct over the bytes would misread them.
    TVmdkSparseHeader h;
    if (LE32(p) != Magic) return h;
    h.magicNumber = LE32(p);
    h.version = LE32(p + 4);
    h.flags = LE32(p + 8);
    h.capacity = LE64(p + 12);
    h.grainSize = LE64(p + 20);
    h.descriptorOffset = LE64(p + 28);
    h.descriptorSize = LE64(p + 36);
    h.numGTEsPerGT = LE32(p + 44);
    h.rgdOffset = LE64(p + 48);
    h.gdOffset = LE64(p + 56);
    h.overHead = LE64(p + 64);
    h.uncleanShutdown = p[72];
    h.singleEndLineChar = p[73];
    h.nonEndLineChar = p[74];
    h.doubleEndLineChar1 = p[75];
    h.doubleEndLineChar2 = p[76];
    h.compressAlgorithm = LE16(p + 77);
    return h;
}

// ---- TVmdkExtent --------------------------------------------------------------------

TVmdkExtent::TVmdkExtent() = default;

// The extent owns the handle given to openFile, so no handle may be shared between two extents.
TVmdkExtent::~TVmdkExtent()
{
    if (file != INVALID_HANDLE_UNC) FileCloseUNC(file);
}

// Reads the full count or fills the rest with zeros and returns false, so the buffer is completely
// written either way. Callers depend on this: a truncated file or a missing handle gives zeros
// instead of stale memory.
bool TVmdkExtent::readFileBytes(uint8_t* buffer, uint64_t count, uint64_t byteOffset)
{
    uint64_t done = 0;
    while (file != INVALID_HANDLE_UNC && done < count) {
        const ssize_t n = ::pread(file, buffer + done, count - done, static_cast<off_t>(byteOffset + done));
        // A read interrupted by a signal is repeated; any other error, or the end of the file,
        // ends the loop with what has been read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    if (done < count) std::memset(buffer + done, 0, count - done);
    return done == count;
}

bool TVmdkExtent::openFile(const std::string& path, THandle handle)
{
    fileName = path;
    LogFmt(TLogLevel::Info, "parsing extent: %s ...", path);
    file = handle;
    if (file == INVALID_HANDLE_UNC) {
        LogFmt(TLogLevel::Error, "error opening file %s", path);
        return false;
    }
    fileSize = FileSizeOfHandleUNC(file);
    std::array<uint8_t, SectorSize> sector{};
    // The result is not needed: a file shorter than 512 bytes leaves zeros at the end of the
    // sector, and without the magic the decoded header is all zero. For a sparse extent validate
    // then refuses it.
    readFileBytes(sector.data(), sector.size(), 0);
    header = TVmdkSparseHeader::decode(sector.data());
    return true;
}

// Has to follow openFile, which supplies the header and file size, and has to succeed before
// readSectors delivers anything. Refusals in the first group concern only this extent, whose reads
// then fail with zeros. Those in the second group also set claimRefused_, on which openExtents
// refuses the whole disk.
bool TVmdkExtent::validate()
{
    isUsable = false;
    if (file == INVALID_HANDLE_UNC) return false;
    // A flat extent has no header to check. If its file is shorter than the descriptor says, the
    // reads past its end fail one by one.
    if (isFlat()) {
        isUsable = true;
        return true;
    }
    if (!isSparse()) {
        LogFmt(TLogLevel::Warning, "extentType not supported: %s", extentType);
        return false;
    }
    const char* refusal = nullptr;
    // These tests come before the arithmetic below. They rule out a zero divisor and bound the
    // product of table length and grain size to 65536 * 16384, which is 2^30 and cannot overflow.
    if (!header.hasMagic()) refusal = "no sparse extent header";
    else if (header.grainSize == 0) refusal = "grain size 0";
    else if (header.grainSize > TVmdkSparseHeader::MaxGrainSectors) refusal = "grain size too large";
    else if (header.numGTEsPerGT == 0) refusal = "grain table size 0";
    else if (header.numGTEsPerGT > TVmdkSparseHeader::MaxGTEsPerGT) refusal = "grain table size too large";
    else if ((header.flags & TVmdkSparseHeader::FlagCompressedGrains) || header.compressAlgorithm != 0)
        refusal = "compressed grains";
    else if (header.gdOffset == 0) refusal = "no grain directory";
    if (refusal) {
        LogFmt(TLogLevel::Error, "sparse extent refused (%s): %s", refusal, fileName);
        return false;
    }
    // One directory entry covers this many sectors. With 512 table entries and grains of 128
    // sectors that is 65536, so a capacity of 100000 sectors needs 2 directory entries, the last
    // one only partly used.
    const uint64_t grainsPerTable = uint64_t{header.numGTEsPerGT} * header.grainSize;
    gdEntries = header.capacity / grainsPerTable + (header.capacity % grainsPerTable ? 1 : 0);
    // The sizes are held against the file before the disk offers a block: a
    // claim of exabytes in a small file would be scanned for ever.
    const auto bytesInFile = static_cast<uint64_t>(std::max<int64_t>(fileSize, 0));
    // The first half keeps the subtraction in the second half from wrapping below zero. Dividing
    // the remaining bytes by 4, rather than multiplying gdEntries, avoids an overflow when the
    // header claims a huge capacity.
    const bool directoryInFile = header.gdOffset <= bytesInFile / SectorSize &&
                                 gdEntries <= (bytesInFile - header.gdOffset * SectorSize) / 4;
    if (!directoryInFile) refusal = "grain directory past the file's end";
    else if (static_cast<uint64_t>(sectors) > header.capacity) refusal = "more sectors than its tables address";
    if (refusal) {
        LogFmt(TLogLevel::Error,
               "sparse extent refused (%s): %s: %d sectors claimed, %d in its header, file of %d bytes", refusal,
               fileName, sectors, header.capacity, fileSize);
        claimRefused_ = true;
        return false;
    }
    if (header.version != 1 && header.version != 2)
        Log(TLogLevel::Warning, "unknown version - expected version 1 or 2");
    isUsable = true;
    return true;
}

// Fetches one 4-byte entry through a one-sector cache. Table starts are whole sectors and entries
// are 4 bytes wide, so an entry never straddles two sectors. With a directory at sector 21, entry
// 130 is at byte 21 * 512 + 520 = 11272, which is byte 8 of sector 22.
bool TVmdkExtent::readTableEntry(TTableSector& cache, uint64_t byteOffset, uint32_t& entry)
{
    const auto number = static_cast<int64_t>(byteOffset / SectorSize);
    if (byteOffset + 4 > static_cast<uint64_t>(fileSize)) return false;
    if (cache.number != number) {
        // The cache is marked empty before the read because a failed read still overwrites its
        // bytes; keeping the old number would pass those off as the earlier sector.
        cache.number = -1;
        // A short table sector is never kept as loaded.
        if (!readFileBytes(cache.bytes.data(), SectorSize, static_cast<uint64_t>(number) * SectorSize)) return false;
        cache.number = number;
    }
    entry = LE32(cache.bytes.data() + (byteOffset % SectorSize));
    return true;
}

// gdEntries stays 0 until validate has computed it, so every lookup before that fails.
bool TVmdkExtent::getGDE(uint64_t index, uint32_t& entry)
{
    if (index >= gdEntries) return false;
    // Directory and table sectors have separate caches. A lookup needs one of each, and with a
    // single cache they would evict each other on every grain.
    return readTableEntry(gdCache, header.gdOffset * SectorSize + 4 * index, entry);
}

bool TVmdkExtent::getGTE(uint64_t index, uint32_t tableSector, uint32_t& entry)
{
    if (index >= header.numGTEsPerGT) return false;
    return readTableEntry(gtCache, uint64_t{tableSector} * SectorSize + 4 * index, entry);
}

// Two-level lookup by local sector. With 512 entries per table and grains of 128 sectors, sector
// 70000 falls under directory entry 70000 / 65536 = 1; the remaining 4464 sectors give table entry
// 4464 / 128 = 34. grainFileSector is set only when the result is Data, and it names the start of
// the grain, so the caller adds the position inside it.
TVmdkExtent::TGrainKind TVmdkExtent::lookupGrain(int64_t s, uint64_t& grainFileSector)
{
    const uint64_t local = static_cast<uint64_t>(s);
    if (local >= header.capacity) return TGrainKind::Unreadable;
    const uint64_t grainsPerTable = uint64_t{header.numGTEsPerGT} * header.grainSize;
    uint32_t table = 0;
    if (!getGDE(local / grainsPerTable, table)) return TGrainKind::Unreadable;
    // A directory entry of 0 is a table never allocated, not sector 0.
    if (table == 0) return TGrainKind::Unallocated;
    uint32_t grain = 0;
    if (!getGTE((local % grainsPerTable) / header.grainSize, table, grain)) return TGrainKind::Unreadable;
    if (grain == 0) return TGrainKind::Unallocated;
    // An entry of 1 means the grain is known to be zero. It is kept apart from Unallocated because
    // the zeros must hide whatever the parent has there.
    if (grain == 1) return TGrainKind::Zero;
    grainFileSector = grain;
    return TGrainKind::Data;
}

// Serves pieces smaller than a grain by loading the whole grain once, so that small sequential
// reads do not go to the file each time. within + count must not exceed the grain size;
// readSectors cuts its pieces that way.
bool TVmdkExtent::readThroughGrainCache(uint8_t* buffer, uint64_t grainFileSector, uint32_t within, uint32_t count)
{
    const size_t grainBytes = static_cast<size_t>(header.grainSize) * SectorSize;
    // Allocated on the first partial read only, so an extent read in whole grains never pays for
    // it. MaxGrainSectors limits it to 16384 * 512 bytes, which is 8 MiB.
    if (grainCache.empty()) {
        grainCache.resize(grainBytes);
        LogFmt(TLogLevel::Info, "TVmdkExtent - diskCacheSecCount=%d", header.grainSize);
    }
    if (cachedGrain != grainFileSector) {
        // Forgotten before loading, since a failed read leaves the buffer with a mixture of new
        // bytes and zeros that must not count as the old grain.
        cachedGrain = 0;
        if (!readFileBytes(grainCache.data(), grainBytes, grainFileSector * SectorSize)) {
            // Deliver what the file had, but never keep a short grain.
            std::memcpy(buffer, grainCache.data() + size_t{within} * SectorSize, size_t{count} * SectorSize);
            return false;
        }
        cachedGrain = grainFileSector;
    }
    std::memcpy(buffer, grainCache.data() + size_t{within} * SectorSize, size_t{count} * SectorSize);
    return true;
}

bool TVmdkExtent::readFlat(uint8_t* buffer, int64_t first, uint32_t count)
{
    // An offset from the descriptor that puts the bytes beyond any file.
    if (offset > INT64_MAX / SectorSize - first - count) {
        std::memset(buffer, 0, size_t{count} * SectorSize);
        return false;
    }
    return readFileBytes(buffer, uint64_t{count} * SectorSize, static_cast<uint64_t>(offset + first) * SectorSize);
}

// Walks the request grain by grain. With grains of 128 sectors, a read of 300 sectors from sector
// 100 becomes pieces of 28, 128, 128 and 16: the two whole grains go straight to the buffer, the
// two ends through the grain cache. A failed piece does not stop the loop, so the rest is still
// delivered.
bool TVmdkExtent::readSectors(uint8_t* buffer, int64_t first, uint32_t count,
                              std::vector<std::pair<int64_t, uint32_t>>& unallocated)
{
    // This zeroes the buffer even for an extent that was never opened or was refused, so the
    // caller gets defined contents together with the failure.
    if (!isUsable || first < 0 || first + count > sectors) {
        std::memset(buffer, 0, size_t{count} * SectorSize);
        return false;
    }
    if (isFlat()) return readFlat(buffer, first, count);
    bool ok = true;
    const uint64_t grainSize = header.grainSize;
    // Consecutive grains that lie one after the other in the file are read
    // in one call, straight into the caller's buffer.
    uint64_t runFileSector = 0;
    uint32_t runSectors = 0;
    uint8_t* runTarget = nullptr;
    // Issues the collected read. It must run before anything that breaks the run and once more
    // after the loop, otherwise the last grains would never reach the buffer.
    auto flushRun = [&] {
        if (runSectors && !readFileBytes(runTarget, uint64_t{runSectors} * SectorSize, runFileSector * SectorSize))
            ok = false;
        runSectors = 0;
    };
    uint32_t done = 0;
    while (done < count) {
        const int64_t s = first + done;
        const auto within = static_cast<uint32_t>(static_cast<uint64_t>(s) % grainSize);
        // Cut at the end of the grain or of the request, whichever comes first, so each piece
        // needs a single lookup.
        const uint32_t piece = std::min<uint64_t>(grainSize - within, count - done);
        uint8_t* target = buffer + size_t{done} * SectorSize;
        uint64_t grainFileSector = 0;
        const TGrainKind kind = lookupGrain(s, grainFileSector);
        if (kind == TGrainKind::Data && piece == grainSize) {
            // Grains at file sectors 1000 and 1128 join into one read of 256 sectors. Their places
            // in the buffer are adjacent as well, because any piece in between that is not a whole
            // data grain flushes the run.
            if (runSectors && runFileSector + runSectors == grainFileSector) {
                runSectors += piece;
            } else {
                flushRun();
                runFileSector = grainFileSector;
                runSectors = piece;
                runTarget = target;
            }
        } else {
            flushRun();
            if (kind == TGrainKind::Data) {
                // The call stands to the left of && so that it still runs after an earlier
                // failure; the other way round, its piece would be left unwritten.
                ok = readThroughGrainCache(target, grainFileSector, within, piece) && ok;
            } else {
                // Unallocated pieces are zeroed too. For a disk without a parent those zeros are
                // the final answer.
                std::memset(target, 0, size_t{piece} * SectorSize);
                if (kind == TGrainKind::Unreadable) ok = false;
                if (kind == TGrainKind::Unallocated) {
                    // Neighbouring gaps are merged so that the parent gets one larger request:
                    // (128, 128) followed by a piece of 128 at sector 256 becomes (128, 256).
                    if (!unallocated.empty() && unallocated.back().first + unallocated.back().second == s)
                        unallocated.back().second += piece;
                    else
                        unallocated.emplace_back(s, piece);
                }
            }
        }
        done += piece;
    }
    flushRun();
    return ok;
}

void TVmdkExtent::dump()
{
    LogFmt(TLogLevel::Info,
           "----------------Extent  access=%10s  sectors=%10d  type=%10s  ofs=%10d  file=%s---------------", access,
           sectors, extentType, offset, fileName);
    if (!header.hasMagic()) return;
    Log(TLogLevel::Info, "---SparseExtentHeader---");
    LogFmt(TLogLevel::Info, "magicNumber             %d", header.magicNumber);
    LogFmt(TLogLevel::Info, "version                 %d", header.version);
    LogFmt(TLogLevel::Info, "flags                   %d", header.flags);
    LogFmt(TLogLevel::Info, "capacity                %d", header.capacity);
    LogFmt(TLogLevel::Info, "grainSize               %d", header.grainSize);
    LogFmt(TLogLevel::Info, "descriptorOffset        %d", header.descriptorOffset);
    LogFmt(TLogLevel::Info, "descriptorSize          %d", header.descriptorSize);
    LogFmt(TLogLevel::Info, "numGTEsPerGT            %d", header.numGTEsPerGT);
    LogFmt(TLogLevel::Info, "rgdOffset               %d", header.rgdOffset);
    LogFmt(TLogLevel::Info, "gdOffset                %d", header.gdOffset);
    LogFmt(TLogLevel::Info, "overHead                %d", header.overHead);
    LogFmt(TLogLevel::Info, "uncleanShutdown         %d", header.uncleanShutdown);
    LogFmt(TLogLevel::Info, "singleEndLineChar       %d", header.singleEndLineChar);
    LogFmt(TLogLevel::Info, "nonEndLineChar          %d", header.nonEndLineChar);
    LogFmt(TLogLevel::Info, "doubleEndLineChar1      %d", header.doubleEndLineChar1);
    LogFmt(TLogLevel::Info, "doubleEndLineChar2      %d", header.doubleEndLineChar2);
    LogFmt(TLogLevel::Info, "compressAlgorithm       %d", header.compressAlgorithm);
    // The lookups below divide and index by header values that validate has to accept first.
    if (!isUsable) return;
    // Only a sample is logged: up to 3 directory entries with up to 10 table entries each. Shorter
    // tables end the loops early through the failed lookup.
    for (uint64_t d = 0; d < 3; ++d) {
        uint32_t table = 0;
        if (!getGDE(d, table)) break;
        LogFmt(TLogLevel::Info, "GDE %d=%d", d, table);
        if (table == 0) continue;
        for (uint64_t t = 0; t < 10; ++t) {
            uint32_t grain = 0;
            if (!getGTE(t, table, grain)) break;
            LogFmt(TLogLevel::Info, "       GTE %d=%d", t, grain);
        }
    }
}

// ---- TVmdkDisk ------------------------------------------------------------------------

TVmdkDisk::TVmdkDisk(const std::string& path) : fileName(path)
{
    // Holds the device and inode of every disk in the chain. It is shared by all the nested
    // constructors and needed only while they run.
    std::set<TFileIdentity> chain;
    construct(0, chain);
    // Logs the whole chain, since dump goes on to the parent. The constructor used for parents
    // therefore does not dump.
    dump();
    openImpl(false);
    // The disk stays open for its whole life; readers' pairs count above.
    ++FLockCount;
}

TVmdkDisk::TVmdkDisk(const TContainedFile& named, int depth, std::set<TFileIdentity>& chain)
    : fileName(named.path()), namedByChild(named)
{
    construct(depth, chain);
    openImpl(false);
}

TVmdkDisk::~TVmdkDisk()
{
    parent.reset();
    descriptor.reset();
}

// The steps depend on their order: the descriptor supplies the create type, the extent list and
// the parent's name, and embeddedDescriptor must be known before the extents are opened. Nothing
// is thrown for a bad file here; openImpl judges the outcome afterwards.
void TVmdkDisk::construct(int depth, std::set<TFileIdentity>& chain)
{
    setBlockSize(SectorSize);
    setDiskType(dtUnknown);
    setWholePhysicalDisk(true);
    setName("VMDK file (" + FileNameOnly(fileName) + ")");
    // Created before the first early return because getDescriptor, dump and openImpl dereference
    // it even when the file was not found.
    descriptor = std::make_unique<TVmdkDescriptor>();
    struct stat st {};
    if (!FileExistsUNC(fileName) || ::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LogFmt(TLogLevel::Error, "VMDK file not found: %s", fileName);
        return;
    }
    fileFound = true;
    // Entered before openParent runs, so that a disk naming itself as its parent is caught as a
    // loop. Device and inode are compared rather than paths, which also catches a second name for
    // the same file.
    chain.insert({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    readDescriptor();
    checkCreateType();
    openExtents();
    if (!descriptor->parentFileNameHint.empty()) openParent(depth, chain);
}

THandle TVmdkDisk::openOwnFile() const
{
    if (namedByChild) return namedByChild->open();
    // A FIFO or a device would block the open or read something that is no
    // disk.
    return IsRegularFile(fileName) ? FileOpenUNC(fileName, fmOpenRead | fmShareDenyWrite) : INVALID_HANDLE_UNC;
}

void TVmdkDisk::refuse(TRefusal why, const std::string& name)
{
    // The first reason wins. Extents are opened before the parent, so a refusal of this disk's own
    // extents takes precedence over one passed up from the parent.
    if (refusal != TRefusal::None) return;
    refusal = why;
    refusedName = name;
}

// Finds the text in one of two places. A file with the sparse magic points to it by sector offset
// and size; any other file is taken as plain descriptor text from byte 0. A sparse file whose
// descriptorOffset is 0 leaves the length at 0, so nothing is parsed.
void TVmdkDisk::readDescriptor()
{
    const THandle handle = openOwnFile();
    if (handle == INVALID_HANDLE_UNC) {
        LogFmt(TLogLevel::Error, "error opening file %s", fileName);
        return;
    }
    auto readAt = [handle](void* target, uint64_t length, uint64_t at) {
        const ssize_t n = ::pread(handle, target, length, static_cast<off_t>(at));
        return n > 0 ? static_cast<uint64_t>(n) : 0;
    };
    std::array<uint8_t, SectorSize> first{};
    readAt(first.data(), first.size(), 0);
    const TVmdkSparseHeader header = TVmdkSparseHeader::decode(first.data());
    const auto size = static_cast<uint64_t>(FileSizeOfHandleUNC(handle));
    uint64_t start = 0;
    uint64_t length = 0;
    if (header.hasMagic() && header.descriptorOffset != 0) {
        Log(TLogLevel::Info, "embedded descriptor");
        embeddedDescriptor = true;
        // Only inside the file, and only as much as a descriptor can need.
        if (header.descriptorOffset < size / SectorSize) {
            // Offset and size in the header count sectors: offset 1 and size 20 mean 10240 bytes
            // from byte 512. Taking the minimum before multiplying keeps a huge size from
            // overflowing, and the test above guarantees that size - start does not wrap.
            start = header.descriptorOffset * SectorSize;
            length = std::min({header.descriptorSize, MaxEmbeddedDescriptorSectors}) * SectorSize;
            length = std::min(length, size - start);
        }
    } else if (!header.hasMagic()) {
        length = std::min<uint64_t>(size, TVmdkDescriptor::MaxTextSize);
    }
    std::string text(length, '\0');
    // Shrinks the text to the bytes actually read; a failed read counts as 0 and ends in an empty
    // descriptor.
    text.resize(readAt(text.data(), length, start));
    FileCloseUNC(handle);
    // An embedded descriptor is padded with NULs to its sectors.
    if (const size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    if (text.empty())
        Log(TLogLevel::Info, "no descriptor");
    else
        descriptor->parseDescriptor(text);
}

bool TVmdkDisk::checkCreateType()
{
    static constexpr const char* Supported[] = {"monolithicSparse",   "monolithicFlat",       "2GbMaxExtentSparse",
                                                "2GbMaxExtentFlat",   "twoGbMaxExtentSparse", "twoGbMaxExtentFlat"};
    supportedType = std::find(std::begin(Supported), std::end(Supported), descriptor->createType) !=
                    std::end(Supported);
    if (!supportedType) LogFmt(TLogLevel::Error, "createType not supported: %s", descriptor->createType);
    return supportedType;
}

// Opens every extent and records where it starts. extentStarts and descriptor->extents must stay
// parallel, because readSectorsFrom uses one index for both. An extent that cannot be opened
// therefore keeps its place and its length, and only reads that touch it fail.
void TVmdkDisk::openExtents()
{
    extentStarts.clear();
    sectorTotal = 0;
    for (auto& extent : descriptor->extents) {
        // Keeps the total small enough for its byte size to fit a signed 64-bit value. The
        // subtraction form avoids overflowing in the test. The early return leaves the map
        // incomplete, which is why badExtentLine is set to withhold all blocks.
        if (extent->sectors > INT64_MAX / SectorSize - sectorTotal) {
            LogFmt(TLogLevel::Error, "extent refused (disk too large): %s", extent->fileName);
            descriptor->badExtentLine = true;
            return;
        }
        // Has to come before the continue statements below. Extents of 1000 and 500 sectors start
        // at 0 and 1000 and give a total of 1500.
        extentStarts.push_back(sectorTotal);
        sectorTotal += extent->sectors;
        // A descriptor embedded in a sparse file describes that file, under
        // whatever name it was written: a renamed or linked copy still reads
        // its own grains.
        if (embeddedDescriptor) {
            // Each extent gets a handle of its own, as it will close it. validate runs only on an
            // opened file, and only a refused claim refuses the disk; another failure, such as
            // compressed grains, leaves just this extent unreadable.
            if (extent->openFile(fileName, openOwnFile()) && !extent->validate() && extent->claimRefused())
                refuse(TRefusal::ImpossibleClaim, extent->fileName);
            continue;
        }
        const TContainedFile named = TContainedFile::resolve(fileName, extent->fileName);
        if (named.refused()) {
            LogFmt(TLogLevel::Error, "extent refused (%s): %s", named.reason(), extent->fileName);
            refuse(RefusalOf(named), extent->fileName);
            continue;
        }
        if (extent->openFile(named.path(), named.open()) && !extent->validate() && extent->claimRefused())
            refuse(TRefusal::ImpossibleClaim, extent->fileName);
    }
}

// There are three outcomes. A refused name or a loop refuses the whole disk. A missing file or a
// chain that is too deep only leaves parent empty, so sectors held by the child still read while
// its gaps fail. Otherwise the parent is built recursively with the same chain.
void TVmdkDisk::openParent(int depth, std::set<TFileIdentity>& chain)
{
    const std::string written = descriptor->parentFileNameHint;
    const TContainedFile named = TContainedFile::resolve(fileName, written);
    if (named.refused()) {
        LogFmt(TLogLevel::Error, "parent refused (%s): %s", named.reason(), written);
        refuse(RefusalOf(named), written);
        return;
    }
    // From here on the hint holds the resolved path instead of the written one. It stays non-empty
    // even when the parent is not found, which is how readFromParent tells a missing parent from a
    // disk that never had one.
    descriptor->parentFileNameHint = named.path();
    const std::string& hint = descriptor->parentFileNameHint;
    LogFmt(TLogLevel::Info, "parsing parents: %s ...", hint);
    struct stat st {};
    if (!named.accepted() || ::stat(hint.c_str(), &st) != 0) {
        LogFmt(TLogLevel::Error, "parent not found: %s", hint);
        return;
    }
    // If A names B and B names A, this finds A's identity while B is being built. B is refused,
    // and the refusal then passes up to A.
    if (chain.count({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)})) {
        LogFmt(TLogLevel::Error, "parent chain refused (it loops back to %s)", hint);
        refuse(TRefusal::ParentLoop, written);
        return;
    }
    // The first disk has depth 0, so the deepest one allowed has depth 31, making 32 disks in all.
    if (depth + 1 >= MaxParentDepth) {
        LogFmt(TLogLevel::Error, "parent chain refused (deeper than %d disks): %s", MaxParentDepth, hint);
        return;
    }
    parent.reset(new TVmdkDisk(named, depth + 1, chain));
    // A refusal anywhere up the chain reaches the disk the user opened, one level at a time as the
    // constructors return.
    if (parent->refusal != TRefusal::None) refuse(parent->refusal, parent->refusedName);
    // A mismatch is only logged; the parent is used all the same.
    if (parent->getDescriptor().CID != descriptor->parentCID)
        LogFmt(TLogLevel::Warning, "parentCID %x of %s differs from the CID %x of its parent", descriptor->parentCID,
               fileName, parent->getDescriptor().CID);
}

int64_t TVmdkDisk::totalSectors() const
{
    return sectorTotal;
}

std::string TVmdkDisk::getID()
{
    return "VMDKDisk_" + FileNameOnly(fileName);
}

bool TVmdkDisk::openImpl(bool)
{
    LogFmt(TLogLevel::Info, "TVMDKDisk.openImpl %s", fileName);
    if (fileFound && !supportedType) LogFmt(TLogLevel::Error, "createType not supported: %s", descriptor->createType);
    if (refusal != TRefusal::None)
        LogFmt(TLogLevel::Error, "VMDK disk %s refused for what it names: %s", fileName, refusedName);
    // Any of these conditions leaves the disk with no blocks. A missing parent or an unreadable
    // extent is not among them: such a disk opens, and only the sectors concerned fail.
    if (!fileFound || !supportedType || descriptor->badExtentLine || refusal != TRefusal::None) {
        BlockCount = 0;
        return false;
    }
    BlockCount = totalSectors();
    setPhysicalBlockSize(SectorSize);
    return true;
}

void TVmdkDisk::closeImpl()
{
    LogFmt(TLogLevel::Info, "TVMDKDisk.closeImpl (%s)", fileName);
    FLockCount = 0;
}

bool TVmdkDisk::readSector(void* buffer, int64_t sector)
{
    // The extents' table and grain caches are shared by every read of the disk.
    const std::lock_guard guard(readLock);
    return readSectorsFrom(static_cast<uint8_t*>(buffer), sector, 1);
}

bool TVmdkDisk::readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock)
{
    return readSectorsFrom(static_cast<uint8_t*>(buffer), firstBlock, count);
}

// Splits the request at extent borders and fills gaps from the parent. With extents of 1000 and
// 500 sectors, a read of 100 sectors from 950 takes 50 from the end of the first and 50 from the
// start of the second. A child calls this directly on its parent, so a chain is walked by
// recursion.
bool TVmdkDisk::readSectorsFrom(uint8_t* buffer, int64_t first, uint32_t count)
{
    bool ok = true;
    uint32_t done = 0;
    while (done < count) {
        const int64_t s = first + done;
        uint8_t* target = buffer + size_t{done} * SectorSize;
        // The last extent that starts at or before s.
        const auto it = std::upper_bound(extentStarts.begin(), extentStarts.end(), s);
        // Index is one past the extent wanted. With starts 0 and 1000, sector 1200 gives index 2,
        // so extent 1 at local sector 200. Index 0 means that no extent starts at or before the
        // sector, as on a disk without extents.
        const size_t index = static_cast<size_t>(it - extentStarts.begin());
        // Sectors are taken in ascending order, so once one is past the end the rest are too; all
        // of them are zeroed and the read ends.
        if (s < 0 || index == 0 || s >= sectorTotal) {
            LogFmt(TLogLevel::Warning, "sector out of range: %d", s);
            std::memset(target, 0, size_t{count - done} * SectorSize);
            return false;
        }
        TVmdkExtent& extent = *descriptor->extents[index - 1];
        const int64_t start = extentStarts[index - 1];
        const int64_t local = s - start;
        // An extent of 0 sectors holds nothing; the search skips to the next.
        const uint32_t piece = static_cast<uint32_t>(std::min<int64_t>(extent.sectors - local, count - done));
        if (piece == 0) {
            std::memset(target, 0, size_t{count - done} * SectorSize);
            return false;
        }
        // A fresh list for each extent, since the runs are in that extent's local sectors.
        std::vector<std::pair<int64_t, uint32_t>> unallocated;
        // An extent that fails does not end the loop: its gaps are still requested from the parent
        // and later extents are still read.
        if (!extent.readSectors(target, local, piece, unallocated)) ok = false;
        if (!unallocated.empty() && !readFromParent(target, start, local, unallocated)) ok = false;
        done += piece;
    }
    return ok;
}

// Overwrites the zeros left in the gaps. Runs carry local sectors and need two conversions: with
// the extent at disk sector 1000 and the read starting at local 200, a run at local 240 goes 40
// sectors into the buffer and comes from the parent's sector 1240.
bool TVmdkDisk::readFromParent(uint8_t* buffer, int64_t extentStart, int64_t first,
                               const std::vector<std::pair<int64_t, uint32_t>>& runs)
{
    // A disk without a parent has zeros there; a child whose parent is
    // missing cannot know what is there.
    if (descriptor->parentFileNameHint.empty()) return true;
    if (!parent) return false;
    bool ok = true;
    for (const auto& [local, count] : runs) {
        uint8_t* target = buffer + static_cast<size_t>(local - first) * SectorSize;
        // Sectors beyond the parent's own end come back as zeros and make the read fail, while the
        // remaining runs are still fetched.
        if (!parent->readSectorsFrom(target, extentStart + local, count)) ok = false;
    }
    return ok;
}

bool TVmdkDisk::writeBlocksImpl(uint32_t, const void*, int64_t)
{
    return false;
}

void TVmdkDisk::dump()
{
    LogFmt(TLogLevel::Info, "----------------------------VMDK %s -------------------------------", fileName);
    descriptor->dump();
    LogFmt(TLogLevel::Info, "totalSectors %d", totalSectors());
    for (auto& extent : descriptor->extents) extent->dump();
    if (parent) parent->dump();
}

}  // namespace vestrel
