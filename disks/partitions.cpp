// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/partitions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <regex>
#include <vector>

#include "core/byteorder.h"
#include "core/format.h"
#include "core/lang.h"

namespace vestrel {

namespace {

// Reads the partition tables of a disk and turns their entries into TPartition windows.
// parsePartitionTable opens the disk through a cache, settles the sector size the tables count in,
// then tries a GUID map, an Apple map and an MBR, in that order, until one is accepted. The
// readers share sectorSize, blocksPerSector, parent and partitionCount, so these must be set
// before a reader runs. Entries go to addPartition and the blocks the tables occupy to
// addTableBlock, both in blocks of the disk, while the disk is read by byte offset.
constexpr uint32_t GPTHeaderSize = 96;
// Both the bytes read of each entry and the smallest entry size accepted; a header may give a
// larger step, whose extra bytes are skipped.
constexpr uint32_t GPTEntrySize = 128;
// The size of the buffers for an MBR, an extended boot record and an Apple map entry. On a disk
// with larger sectors these structures still fill only the first 512 bytes, so this is not the
// sectorSize the tables count in.
constexpr uint32_t SectorSize = 512;

struct GPTType {
    const char* guid;
    uint32_t kind;
};

// readGPTEntries compares these as text with what GUIDText makes, so a new one must be in upper
// case. The array size must match the number of rows: a row left empty would have a null guid,
// which a std::string must not be compared with.
constexpr std::array<GPTType, 10> GPTTypes = {{
    {"48465300-0000-11AA-AA11-00306543ECAC", pkAppleHFS},
    {"52414944-0000-11AA-AA11-00306543ECAC", pkAppleRAID},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", pkLinuxRAID},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", pkLinuxSwap},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", pkLinuxLVM},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", pkWinReserved},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", pkWinBasicData},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", pkWinLVMMeta},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", pkWinLVMData},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", pkLinuxData},
}};

// The text form: the first three groups are stored little-endian.
std::string GUIDText(const uint8_t* g)
{
    // The bytes A2 A0 D0 EB E5 B9 33 44 87 C0 68 B6 B7 26 99 C7 give
    // EBD0A0A2-B9E5-4433-87C0-68B6B72699C7: the first three groups are turned round, the last two
    // keep their order.
    return Format("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", LE32(g), LE16(g + 4), LE16(g + 6), g[8], g[9],
                  g[10], g[11], g[12], g[13], g[14], g[15]);
}

bool AllZero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// The kind follows from the type byte alone; the partition's contents are not looked at. Extended
// types do not come here, since readMBRTable follows them instead, and a type not listed still
// gives a partition, of kind pkUnknown.
uint32_t MBRKind(uint8_t type)
{
    switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x0B:
    case 0x0C:
    case 0x0E:
        return pkFAT;
    case 0x07:
        return pkNTFS;
    case 0x42:
        return pkWinLVMData;
    case 0x82:
        return pkLinuxSwap;
    case 0x83:
        return pkLinuxData;
    case 0x8E:
        return pkLinuxLVM;
    case 0xAF:
        return pkAppleHFS;
    default:
        return pkUnknown;
    }
}

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Sector sizes of disks whose copies an image file holds, besides 512.
constexpr std::array<int64_t, 3> LargerSectorSizes = {1024, 2048, 4096};

// An MBR, an extended boot record and the boot sector of a FAT or NTFS volume all end in these two
// bytes, so they do not tell a table from a volume; the checks of the entries do.
bool HasBootSignature(const uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// An extended boot record: the signature, a partition entry and at most a
// link to the next record, nothing in the last two entries.
bool LooksLikeExtendedBootRecord(const uint8_t* record)
{
    // The last two entries take bytes 478 to 509, up to the signature at 510.
    if (!HasBootSignature(record) || !AllZero(record + 446 + 32, 32)) return false;
    const uint8_t* first = record + 446;
    const uint8_t* link = record + 446 + 16;
    // The boot byte of the first entry may be 0 or 0x80, that of the link only 0. A link of type 0
    // ends the chain, so the last record passes too.
    return (first[0] & 0x7F) == 0 && link[0] == 0 && !IsExtended(first[4]) && (link[4] == 0 || IsExtended(link[4]));
}

// The start of a volume: a boot sector, an ext2/3/4 superblock, an HFS or
// HFS Plus header. bytes holds at least 1536 bytes from there.
bool LooksLikeVolume(const uint8_t* bytes)
{
    // The superblock and the HFS headers lie 1024 bytes into the volume, hence the 1536 bytes
    // asked for. The HFS values are the letters "H+", "HX" and "BD" read big-endian.
    const uint16_t hfs = BE16(bytes + 1024);
    return HasBootSignature(bytes) || LE16(bytes + 1024 + 56) == 0xEF53 || hfs == 0x482B || hfs == 0x4858 ||
           hfs == 0x4244;
}

// Text of a fixed-size field up to its first zero byte.
std::string FieldText(const uint8_t* p, size_t n)
{
    // A field filled to its end has no zero byte, so the length stops at n.
    size_t length = 0;
    while (length < n && p[length]) ++length;
    return std::string(reinterpret_cast<const char*>(p), length);
}

}  // namespace

void TPartitionTableParser::addTableBlock(TDisk* disk, int64_t block)
{
    tableRanges.Add(disk, block, block);
}

// Both block numbers are inclusive and count in blocks of the disk, so a caller scales sectors
// first. tableOffset is in bytes: an entry at 1152 on a disk of 512-byte blocks is recorded as
// block 2. The count goes up for each kind of table, and the GPT and MBR readers take the next
// "PartNN" name from it.
void TPartitionTableParser::addPartition(TDisk* disk, std::string partitionName, int64_t firstBlock,
                                         int64_t lastBlock, uint32_t kind, int64_t tableOffset)
{
    if (kind != pkUnknown) partitionName += Format(" (%s)", PartitionKindName(kind));
    auto partition = std::make_unique<TPartition>(partitionName, parent, firstBlock, lastBlock);
    partition->setPartitionKind(kind);
    partition->setTableLocation(tableOffset / disk->getBlockSize(), tableOffset);
    Partitions.push_back(std::move(partition));
    ++partitionCount;
}

// True means that the disk could be opened, not that a table was found: the results of the readers
// only decide which is tried next.
bool TPartitionTableParser::parsePartitionTable(TDisk* disk)
{
    LogFmt(TLogLevel::Info, "parsePartitionTable - %s", disk->getName());
    TCachedDisk cache(disk, 40960, 4096);
    if (!cache.open(false)) {
        Log(TLogLevel::Error, "disk open error while reading partition table");
        return false;
    }
    partitionCount = 0;
    // The partitions outlive this call but the cache does not, so they must be windows of the disk
    // beneath it.
    parent = cache.getUnfilteredDisk();
    // Sectors remembered from an earlier parse would otherwise be taken for a loop in the chain.
    visitedTables.clear();
    sectorSize = detectSectorSize(&cache);
    // 1 when the tables count in the disk's own blocks; 8 for an image read in blocks of 512 bytes
    // whose tables count in sectors of 4096.
    blocksPerSector = sectorSize / cache.getBlockSize();
    if (sectorSize != cache.getBlockSize())
        LogFmt(TLogLevel::Info,
               "parsePartitionTable - the tables count in sectors of %d bytes, the disk in blocks of %d", sectorSize,
               cache.getBlockSize());
    try {
        // The MBR comes last because a GPT disk has a protective MBR too, whose entry would be
        // listed as one partition over the disk.
        if (!parseGUIDPartitionMap(&cache) && !parseApplePartitionMap(&cache)) parseMBRPartitionTable(&cache, 0, 0, 0);
    } catch (...) {
        // The open above must be matched by a close when a reader throws as well.
        cache.close();
        throw;
    }
    Log(TLogLevel::Info, "parserPartitionTable - closing disk");
    cache.close();
    Log(TLogLevel::Info, "parserPartitionTable - done");
    return true;
}

// A device tells its sector size. A disk copied into an image file is read
// in blocks of 512 bytes whatever its sectors were, while its tables count
// in those sectors: a GPT header in the second sector, the first extended
// boot record at the extended partition's start, or else a volume at the
// first partition's start, tell the size they count in.
int64_t TPartitionTableParser::detectSectorSize(TDisk* disk)
{
    const int64_t blockSize = disk->getBlockSize();
    if (blockSize != SectorSize) return blockSize;
    const auto gptHeaderAt = [disk](int64_t offset) {
        uint8_t signature[8];
        return disk->read(8, signature, offset) && std::memcmp(signature, "EFI PART", 8) == 0;
    };
    // The header stands in sector 1, so the offset at which the signature is found is itself the
    // sector size.
    if (gptHeaderAt(SectorSize)) return SectorSize;
    for (int64_t size : LargerSectorSizes)
        if (gptHeaderAt(size)) return size;
    uint8_t mbr[SectorSize];
    if (!disk->read(SectorSize, mbr, 0) || !HasBootSignature(mbr) || mbrCountsIn(disk, mbr, SectorSize))
        return SectorSize;
    // Reached only when the entries make no sense in sectors of 512 bytes; the smallest larger
    // size that fits wins, and 512 stays the answer when none does.
    for (int64_t size : LargerSectorSizes)
        if (mbrCountsIn(disk, mbr, size)) return size;
    return SectorSize;
}

// Whether an MBR's entries count in sectors of the size: they lie inside the
// disk, and the first extended boot record stands where the extended entry
// starts, or, without one, a volume where one of the others starts.
bool TPartitionTableParser::mbrCountsIn(TDisk* disk, const uint8_t* mbr, int64_t size)
{
    // Starts and counts are 32-bit values held in 64 bits, so their sum times 4096 cannot
    // overflow.
    const int64_t diskBytes = disk->getBlockCount() * disk->getBlockSize();
    int64_t extendedStart = 0;
    std::vector<int64_t> volumeStarts;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* entry = mbr + 446 + 16 * i;
        const int64_t start = LE32(entry + 8);
        const int64_t count = LE32(entry + 12);
        // The protective entry of a GPT spans whatever the disk's size.
        if (entry[4] == 0 || entry[4] == 0xEE || count == 0) continue;
        // A single entry past the end rules the size out: start 256 and count 25600 need 101 MiB
        // in sectors of 4096 bytes, but under 13 MiB in sectors of 512.
        if ((start + count) * size > diskBytes) return false;
        if (!IsExtended(entry[4]))
            volumeStarts.push_back(start);
        else if (extendedStart == 0)
            extendedStart = start;
    }
    std::vector<uint8_t> bytes(1536);
    // An extended entry decides alone, and the volumes are then not looked at. A failed read
    // counts as no match.
    if (extendedStart != 0)
        return disk->read(SectorSize, bytes.data(), extendedStart * size) && LooksLikeExtendedBootRecord(bytes.data());
    // One recognised volume is enough, since others may be unformatted or of a kind not known
    // here. With no usable entry the list is empty and the answer is false.
    return std::any_of(volumeStarts.begin(), volumeStarts.end(), [&](int64_t start) {
        return disk->read(static_cast<uint32_t>(bytes.size()), bytes.data(), start * size) &&
               LooksLikeVolume(bytes.data());
    });
}

bool TPartitionTableParser::parseGUIDPartitionMap(TDisk* disk)
{
    LogFmt(TLogLevel::Info, "parseGUIDPartitionMap on \"%s\"", disk->getName());
    uint8_t header[GPTHeaderSize];
    bool result = false;
    if (!disk->read(GPTHeaderSize, header, sectorSize)) {
        Log(TLogLevel::Error, "parseGUIDPartitionTable - error reading block 1");
    } else if (std::memcmp(header, "EFI PART", 8) != 0) {
        Log(TLogLevel::Info, "parseGUIDPartitionMap - no header");
    } else {
        result = readGPTEntries(disk, header);
    }
    LogFmt(TLogLevel::Info, "parseGUIDPartitionMap on \"%s\" - done. Partitions.count=%d", disk->getName(),
           Partitions.size());
    return result;
}

bool TPartitionTableParser::readGPTEntries(TDisk* disk, const uint8_t* header)
{
    const int64_t blockSize = disk->getBlockSize();
    // The protective MBR and the header itself.
    addTableBlock(disk, 0);
    // Sector 1 in blocks of the disk, so block 8 where sectors of 4096 bytes are read in blocks of
    // 512.
    addTableBlock(disk, blocksPerSector);
    uint32_t entryCount = LE32(header + 80);
    LogFmt(TLogLevel::Info, "parseGUIDPartitionMap - entryCount=%d", entryCount);
    if (entryCount > MaxGPTEntries) {
        Log(TLogLevel::Error, "parseGUIDPartitionMap - entryCount > 128. Corrected to 128.");
        entryCount = MaxGPTEntries;
    }
    const uint64_t entryLBA = LE64(header + 72);
    const uint32_t entrySize = LE32(header + 84);
    LogFmt(TLogLevel::Info, "parseGUIDPartitionMap - entries ofs=%d (lba=%d, hdr_entsz=%d)",
           entryLBA * static_cast<uint64_t>(sectorSize), entryLBA, entrySize);
    // Entries shorter than the fields read would overlap; a step of 0 would
    // read one entry over and over.
    if (entrySize < GPTEntrySize || entrySize % 8 != 0) {
        LogFmt(TLogLevel::Error, "parseGUIDPartitionMap - invalid entry size %d", entrySize);
        return false;
    }
    // Tested before the multiplication below, whose result must fit a signed 64-bit offset.
    if (entryLBA > static_cast<uint64_t>(INT64_MAX / sectorSize)) {
        LogFmt(TLogLevel::Error, "parseGUIDPartitionTable - error reading at ofs %d", entryLBA);
        return false;
    }
    int64_t ofs = static_cast<int64_t>(entryLBA) * sectorSize;
    for (uint32_t i = 0; i < entryCount; ++i, ofs += entrySize) {
        uint8_t entry[GPTEntrySize];
        if (!disk->read(GPTEntrySize, entry, ofs)) {
            LogFmt(TLogLevel::Error, "parseGUIDPartitionTable - error reading at ofs %d", ofs);
            return false;
        }
        // Unused entries are marked as well, since they are part of the table. With entries of 128
        // bytes, four in a row name the same 512-byte block.
        addTableBlock(disk, ofs / blockSize);
        LogFmt(TLogLevel::Debug, "parseGUIDPartitionTable - entry at lba=%d", ofs / sectorSize);
        // A type GUID of zeros marks an unused entry; used ones may follow it, so the loop goes
        // on.
        if (AllZero(entry, 16)) continue;
        const uint64_t first = LE64(entry + 32);
        const uint64_t last = LE64(entry + 40);
        const std::string guid = GUIDText(entry);
        LogFmt(TLogLevel::Info, "first LBA: %d - {%s}", first, guid);
        // A type the table lacks (an EFI system partition, a vendor's own
        // GUID) still holds a file system: it lists as "Unknown" and is
        // scanned like any other.
        uint32_t kind = pkUnknown;
        for (const GPTType& type : GPTTypes)
            if (guid == type.guid) kind = type.kind;
        // The window's byte size must fit the disk's 64-bit arithmetic.
        if (first > last || last >= static_cast<uint64_t>(INT64_MAX / sectorSize)) {
            LogFmt(TLogLevel::Warning, "parseGUIDPartitionMap - entry %d has no valid block range (%d to %d)", i,
                   first, last);
            continue;
        }
        const std::string partitionName = Format("Part%.2d", partitionCount);
        LogFmt(TLogLevel::Debug, "parseGUIDPartitionMap: adding \"%s\" at ofs=%d", partitionName, ofs);
        // The last sector is inclusive, so 1 is added before scaling and taken off after. Sectors
        // 256 to 511 of 4096 bytes become blocks 2048 to 4095 of 512 bytes; scaling 511 alone
        // would lose the last seven blocks.
        addPartition(disk, partitionName, static_cast<int64_t>(first) * blocksPerSector,
                     (static_cast<int64_t>(last) + 1) * blocksPerSector - 1, kind, ofs);
    }
    return true;
}

bool TPartitionTableParser::parseApplePartitionMap(TDisk* disk)
{
    LogFmt(TLogLevel::Info, "parseApplePartitionMap on \"%s\"", disk->getName());
    uint8_t descriptor[SectorSize];
    if (!disk->read(SectorSize, descriptor, 0)) {
        Log(TLogLevel::Error, "parseApplePartitionMap - error reading block 0");
        return false;
    }
    // The letters "ER", the signature of the driver descriptor in block 0; the size of the map's
    // blocks follows it.
    if (BE16(descriptor) != 0x4552) {
        LogFmt(TLogLevel::Debug, "parseApplePartitionMap - no partition map (%04X)", BE16(descriptor));
        return false;
    }
    addTableBlock(disk, 0);
    Log(TLogLevel::Debug, "-----------Scanning Apple Partition Map------------");
    int64_t mapBlocks = 0;
    const bool read = readAppleEntries(disk, BE16(descriptor + 2), mapBlocks);
    LogFmt(TLogLevel::Info, "parseApplePartitionMap on \"%s\" - done. mapblocks=%d. Partitions.count=%d",
           disk->getName(), mapBlocks, Partitions.size());
    // A map without a valid first entry leaves mapBlocks at 0, and the caller goes on to the MBR.
    return read && mapBlocks != 0;
}

bool TPartitionTableParser::readAppleEntries(TDisk* disk, uint32_t mapBlockSize, int64_t& mapBlocks)
{
    const int64_t blockSize = disk->getBlockSize();
    int invalid = 0;
    // Entries start at block 1, after the descriptor. A block size of 0 reads the descriptor
    // again, which lacks the "PM" signature, so the loop ends at its first turn.
    for (int64_t j = 1;; ++j) {
        const int64_t ofs = j * mapBlockSize;
        uint8_t entry[SectorSize];
        if (!disk->read(SectorSize, entry, ofs)) {
            LogFmt(TLogLevel::Error, "parseApplePartitionMap - error reading block %d\\n", j);
            return false;
        }
        if (BE16(entry) == 0x504D) {
            addTableBlock(disk, ofs / blockSize);
            // Each entry repeats the length of the map; the first valid one sets how far the loop
            // goes.
            if (mapBlocks == 0) mapBlocks = BE32(entry + 4);
            const std::string type = FieldText(entry + 48, 32);
            if (type == "Apple_HFS" || type == "Apple_RAID") {
                const int64_t first = BE32(entry + 8);
                const int64_t count = BE32(entry + 12);
                // An empty entry would give a last block before its first.
                if (count > 0)
                    addPartition(disk, FieldText(entry + 16, 32), first, first + count - 1,
                                 type == "Apple_RAID" ? pkAppleRAID : pkAppleHFS, ofs);
            }
            invalid = 0;
        } else {
            LogFmt(TLogLevel::Error, "invalid map entry signature (%04X)", BE16(entry));
            ++invalid;
        }
        // While mapBlocks is 0 this holds at once, so a bad first entry ends the map. Later bad
        // entries are passed over until eleven come in a row, as a valid one sets the count back
        // to 0.
        if (j >= mapBlocks || invalid > 10) return true;
        if (j >= MaxAppleMapEntries) {
            LogFmt(TLogLevel::Error, "parseApplePartitionMap - map of %d entries cut after %d", mapBlocks, j);
            return true;
        }
    }
}

bool TPartitionTableParser::parseMBRPartitionTable(TDisk* disk, int level, int64_t block, int64_t firstEbrBlock)
{
    LogFmt(TLogLevel::Info, "parseMBRPartitionTable on \"%s\" (block=%d, firstEbrBlock=%d, reclevel=%d)",
           disk->getName(), block, firstEbrBlock, level);
    const bool result = readMBRTable(disk, level, block, firstEbrBlock);
    LogFmt(TLogLevel::Info, "parseMBRPartitionTable on \"%s\" - done. Partitions.count=%d", disk->getName(),
           Partitions.size());
    return result;
}

// block is the sector of this table and firstEbrBlock the start of the outermost extended
// partition, 0 while reading the MBR itself. False means that this table added nothing.
bool TPartitionTableParser::readMBRTable(TDisk* disk, int level, int64_t block, int64_t firstEbrBlock)
{
    // Each link of the extended chain is one call deeper, so this bounds the stack. A table can
    // hold several extended entries, so the total is bounded separately below.
    if (level > MaxMBRLevel) {
        Log(TLogLevel::Error, "error: max. recursion level reached while parsing MBR partition table");
        return false;
    }
    if (visitedTables.size() >= MaxMBRTables) {
        LogFmt(TLogLevel::Error, "parseMBRPartitionTable - more than %d partition tables: the rest is not read",
               MaxMBRTables);
        return false;
    }
    if (!visitedTables.insert(block).second) {
        LogFmt(TLogLevel::Error, "parseMBRPartitionTable - the table at block %d was read before: the extended "
                                 "partition chain loops",
               block);
        return false;
    }
    uint8_t table[SectorSize];
    if (!disk->read(SectorSize, table, block * sectorSize)) {
        Log(TLogLevel::Error, "disk read error while parsing MBR partition table");
        return false;
    }
    if (table[510] != 0x55 || table[511] != 0xAA) {
        LogFmt(TLogLevel::Warning, "invalid MBR partition table signature: %02X,%02X", table[510], table[511]);
        return false;
    }
    if (LE16(table + 444) != 0) LogFmt(TLogLevel::Warning, "invalid MBR partition table - nulls: %04X", LE16(table + 444));
    // Checked before the block is marked as a table and before any entry is added, so a boot
    // sector that merely ends in the signature leaves no trace.
    if (!isValidMBR(table, block)) return false;

    addTableBlock(disk, block * blocksPerSector);
    Log(TLogLevel::Debug, "parsing entries...");
    for (int i = 0; i < 4; ++i) {
        const uint8_t* entry = table + 446 + 16 * i;
        const uint8_t type = entry[4];
        const int64_t start = LE32(entry + 8);
        const int64_t count = LE32(entry + 12);
        if (count == 0 || type == 0) continue;
        if (IsExtended(type)) {
            const int64_t ebrBase = firstEbrBlock != 0 ? firstEbrBlock : start;
            // Links count from the outermost extended partition, not from the record that holds
            // them. With that at 2048, a link with start 10000 leads to sector 12048, and 2048 is
            // passed on. The result is ignored: a broken link ends the chain but keeps the
            // partitions found so far.
            parseMBRPartitionTable(disk, level + 1, firstEbrBlock + start, ebrBase);
            continue;
        }
        const std::string partitionName = Format("Part%.2d", partitionCount);
        LogFmt(TLogLevel::Debug, "parseMBRPartitionTable: adding \"%s\" at ofs=%d", partitionName, block * sectorSize);
        // Partitions, unlike links, count from the table that lists them: start 63 in the record
        // at sector 12048 is sector 12111.
        addPartition(disk, partitionName, (block + start) * blocksPerSector,
                     (block + start + count) * blocksPerSector - 1, MBRKind(type), block * sectorSize);
    }
    return true;
}

bool TPartitionTableParser::isValidMBR(const uint8_t* table, int64_t base)
{
    bool bootSeen = false;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* entry = table + 446 + 16 * i;
        if (entry[4] == 0) continue;
        const uint8_t boot = entry[0];
        if (boot & 0x80) {
            if (bootSeen) {
                LogFmt(TLogLevel::Warning, "invalid MBR partition table - second boot flag in entry: %d", i);
                return false;
            }
            bootSeen = true;
        }
        // Only 0 and 0x80 are valid here; code or text of a boot sector in this place mostly fails
        // this test.
        if (boot & 0x7F) {
            LogFmt(TLogLevel::Warning, "invalid MBR partition table - invalid boot flag entry: %d", i);
            return false;
        }
        const int64_t start = base + LE32(entry + 8);
        const int64_t end = start + LE32(entry + 12);
        // Looking only for starts inside the range is enough, because each pair is tested both
        // ways round. After an entry with start 63 and count 100, another may start at 163 but not
        // at 162.
        for (int j = 0; j < 4; ++j) {
            const uint8_t* other = table + 446 + 16 * j;
            if (j == i || other[4] == 0) continue;
            const int64_t otherStart = base + LE32(other + 8);
            if (otherStart >= start && otherStart < end) {
                LogFmt(TLogLevel::Warning, "invalid MBR partition table - partition entries overlap: %d, %d", i, j);
                return false;
            }
        }
    }
    return true;
}

// Takes back the names the GPT and MBR readers give, with or without the kind added by
// addPartition, and counts from 1 for display: "Part03" becomes number 4. Any other name gives
// nullopt.
std::optional<std::string> PartitionTableEntryName(const std::string& name)
{
    // Two digits are the least that "%.2d" writes, and nine at most keep std::stoll from
    // overflowing. Being static, the expression is compiled only once.
    static const std::regex TableEntry(R"(Part(\d{2,9})( \(.*\))?)");
    std::smatch match;
    if (!std::regex_match(name, match, TableEntry)) return std::nullopt;
    return trFmt("vol_partition", std::stoll(match[1].str()) + 1);
}

}  // namespace vestrel
