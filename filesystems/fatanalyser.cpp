// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <array>
#include <limits>

#include "core/texts.h"
#include "disks/disks.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "filesystems/fat.h"

namespace vestrel {

// ---- Block tests ------------------------------------------------------------------

namespace fatscan {

namespace {

constexpr uint32_t kSectorBytes = 512;
// More consecutive links than this make a table a FAT.
constexpr uint32_t kMinLinks = 32;

bool IsMediaByte(uint8_t value) noexcept
{
    return value == 0xF0 || (value >= 0xF8 && value <= 0xFE);
}

bool IsPowerOfTwoIn(uint32_t value, uint32_t low, uint32_t high) noexcept
{
    return value >= low && value <= high && (value & (value - 1)) == 0;
}

}  // namespace

bool hasPlausibleBootFields(const uint8_t* buffer, uint32_t size) noexcept
{
    if (!buffer || size < kSectorBytes) return false;
    if (buffer[510] != 0x55 || buffer[511] != 0xAA) return false;
    const uint32_t bytesPerSector = LE16(buffer + 11);
    const uint8_t sectorsPerCluster = buffer[13];
    const uint8_t fatCount = buffer[16];
    return IsPowerOfTwoIn(bytesPerSector, 512, 4096) && IsPowerOfTwoIn(sectorsPerCluster, 1, 128) &&
           (fatCount == 1 || fatCount == 2) && LE16(buffer + 14) != 0;
}

uint32_t getFATEntryFromBuffer(const uint8_t* buffer, uint32_t size, TFatType fatType, uint32_t index) noexcept
{
    const uint64_t i = index;
    switch (fatType) {
    case TFatType::FAT12: {
        const uint64_t offset = i * 3 / 2;
        if (offset + 2 > size) return 0;
        const uint16_t word = LE16(buffer + offset);
        return (index & 1) ? (word >> 4) : (word & 0xFFF);
    }
    case TFatType::FAT16:
        if (i * 2 + 2 > size) return 0;
        return LE16(buffer + i * 2);
    case TFatType::FAT32:
        if (i * 4 + 4 > size) return 0;
        return LE32(buffer + i * 4) & 0x0FFFFFFF;
    default: return 0;
    }
}

bool isFATStart(const uint8_t* buffer, uint32_t size, TFatType fatType) noexcept
{
    if (!buffer || size < 12 || !IsMediaByte(buffer[0])) return false;
    switch (fatType) {
    case TFatType::FAT12:
        return std::all_of(buffer + 1, buffer + 8, [](uint8_t b) { return b == 0xFF; });
    case TFatType::FAT16:
        // Entry 0 is 0xFF and the media byte; entry 1 is all ones but for the
        // clean-shutdown (0x8000) and error (0x4000) bits.
        return buffer[1] == 0xFF && (LE16(buffer + 2) | 0xC000) == 0xFFFF;
    case TFatType::FAT32:
        // Entry 2 is the root folder's: mkfs.fat ends it with 0x0FFFFFF8,
        // other writers with 0x0FFFFFFF, both end of chain; a root of more
        // than one cluster names its next cluster there, and its volume is
        // no less a volume.
        {
            const uint32_t root = LE32(buffer + 8) & 0x0FFFFFFF;
            return (LE32(buffer) & 0x0FFFFF00) == 0x0FFFFF00 &&
                   ((LE32(buffer + 4) | 0x0C000000) & 0x0FFFFFFF) == 0x0FFFFFFF &&
                   (root >= 0x0FFFFFF8 || (root >= 3 && root < 0x0FFFFFF0));
        }
    default: return false;
    }
}

bool looksLikeFATStart(const uint8_t* buffer, uint32_t size) noexcept
{
    // Every variant wants the media byte: it rules out most blocks at once.
    if (!buffer || size < 12 || !IsMediaByte(buffer[0])) return false;
    return isFATStart(buffer, size, TFatType::FAT32) || isFATStart(buffer, size, TFatType::FAT12) ||
           isFATStart(buffer, size, TFatType::FAT16);
}

namespace {

// An entry of a table of one type, as getFATEntryFromBuffer reads it, and
// whether it names a next cluster, as classifyFATEntry tells: written for
// each type so that the walk over a whole read is a loop of a few loads.
template <TFatType Type>
uint32_t EntryOf(const uint8_t* buffer, uint32_t size, uint64_t index) noexcept
{
    if constexpr (Type == TFatType::FAT12) {
        const uint64_t offset = index * 3 / 2;
        if (offset + 2 > size) return 0;
        const uint16_t word = LE16(buffer + offset);
        return (index & 1) ? (word >> 4) : (word & 0xFFF);
    } else if constexpr (Type == TFatType::FAT16) {
        if (index * 2 + 2 > size) return 0;
        return LE16(buffer + index * 2);
    } else {
        if (index * 4 + 4 > size) return 0;
        return LE32(buffer + index * 4) & 0x0FFFFFFF;
    }
}

template <TFatType Type>
constexpr bool NamesNextCluster(uint32_t value) noexcept
{
    constexpr uint32_t firstBad = Type == TFatType::FAT12 ? 0xFF1 : Type == TFatType::FAT16 ? 0xFFF1 : 0x0FFFFFF1;
    return value != 0 && value < firstBad;
}

// Links whose values lie closer together than this are told apart by a map
// of one bit a cluster (at most 128 KiB): every FAT12 and FAT16 table's
// are. Links spread wider are sorted.
constexpr uint32_t kClusterMapBits = uint32_t{1} << 20;

// Whether no cluster is named as the next one by two of entries first to
// end - 1. One walk tells the range of the links and whether they rise, as
// those of a volume written file after file do: rising links name no
// cluster twice, and need no more.
template <TFatType Type>
bool NamesEachClusterOnce(const uint8_t* buffer, uint32_t size, uint64_t first, uint64_t end,
                          std::vector<uint32_t>& scratch)
{
    uint32_t low = std::numeric_limits<uint32_t>::max();
    uint32_t high = 0;
    uint32_t previous = 0;
    bool rising = true;
    for (uint64_t e = first; e < end; ++e) {
        const uint32_t value = EntryOf<Type>(buffer, size, e);
        if (!NamesNextCluster<Type>(value)) continue;
        rising &= value > previous;
        previous = value;
        low = std::min(low, value);
        high = std::max(high, value);
    }
    if (rising) return true;
    if (high - low < kClusterMapBits) {
        scratch.assign((high - low) / 32 + 1, 0);
        for (uint64_t e = first; e < end; ++e) {
            const uint32_t value = EntryOf<Type>(buffer, size, e);
            if (!NamesNextCluster<Type>(value)) continue;
            const uint32_t bit = value - low;
            const uint32_t mask = uint32_t{1} << (bit % 32);
            if (scratch[bit / 32] & mask) return false;
            scratch[bit / 32] |= mask;
        }
        return true;
    }
    scratch.clear();
    for (uint64_t e = first; e < end; ++e) {
        const uint32_t value = EntryOf<Type>(buffer, size, e);
        if (NamesNextCluster<Type>(value)) scratch.push_back(value);
    }
    std::sort(scratch.begin(), scratch.end());
    return std::adjacent_find(scratch.begin(), scratch.end()) == scratch.end();
}

// Whether an entry names as the next cluster the one after the cluster
// the entry before it names: a link of a chain written in one piece. The
// second entry's value is below the first reserved one, so the first's is.
template <TFatType Type>
constexpr uint32_t IsLink(uint32_t before, uint32_t value) noexcept
{
    return static_cast<uint32_t>((before != 0) & (before + 1 == value) & NamesNextCluster<Type>(value));
}

// FAT12 entries unpacked at a time: two from every three bytes.
constexpr uint64_t kUnpackedEntries = 1024;

// The links among entries first to end - 1, all of which lie in the buffer.
// Most blocks that begin like a table are turned away here after a walk
// over every byte read with them, so the walk is a loop without branches
// that the compiler turns into vector code: FAT12's entries, which straddle
// bytes, are unpacked into 16-bit values first, a piece at a time.
//
// Only whether there are more than kMinLinks is asked, so the walk goes a
// piece at a time and stops after the piece that passes them: a large read
// that holds a table is walked to its end by the table's own tests only.
template <TFatType Type>
uint32_t CountLinks(const uint8_t* buffer, uint64_t first, uint64_t end) noexcept
{
    uint32_t links = 0;
    if constexpr (Type == TFatType::FAT32 || Type == TFatType::FAT16) {
        for (uint64_t base = first; base + 1 < end && links <= kMinLinks; base += kUnpackedEntries) {
            const uint64_t pieceEnd = std::min<uint64_t>(base + kUnpackedEntries + 1, end);
            for (uint64_t e = base; e + 1 < pieceEnd; ++e) {
                if constexpr (Type == TFatType::FAT32)
                    links += IsLink<Type>(LE32(buffer + e * 4) & 0x0FFFFFFF, LE32(buffer + e * 4 + 4) & 0x0FFFFFFF);
                else
                    links += IsLink<Type>(LE16(buffer + e * 2), LE16(buffer + e * 2 + 2));
            }
        }
    } else {
        // Pieces start at even entries (first is 0 or 2), whose three bytes
        // hold the entry after them too; each piece's last entry is the
        // next one's first.
        uint64_t base = first;
        std::array<uint16_t, kUnpackedEntries + 1> unpacked;
        while (base + 1 < end && links <= kMinLinks) {
            const uint64_t count = std::min<uint64_t>(kUnpackedEntries + 1, end - base);
            const uint64_t pairs = count / 2;
            const uint8_t* bytes = buffer + base / 2 * 3;
            uint64_t k = 0;
            // A whole word read for each pair but the last, whose fourth
            // byte may lie beyond the buffer.
            for (; k + 1 < pairs; ++k) {
                const uint32_t word = LE32(bytes + k * 3);
                unpacked[k * 2] = static_cast<uint16_t>(word & 0xFFF);
                unpacked[k * 2 + 1] = static_cast<uint16_t>((word >> 12) & 0xFFF);
            }
            for (; k < pairs; ++k) {
                const uint32_t word = LE16(bytes + k * 3) | (uint32_t{bytes[k * 3 + 2]} << 16);
                unpacked[k * 2] = static_cast<uint16_t>(word & 0xFFF);
                unpacked[k * 2 + 1] = static_cast<uint16_t>((word >> 12) & 0xFFF);
            }
            if (count & 1) unpacked[count - 1] = static_cast<uint16_t>(LE16(bytes + pairs * 3) & 0xFFF);
            for (uint64_t i = 0; i + 1 < count; ++i) links += IsLink<Type>(unpacked[i], unpacked[i + 1]);
            base += count - 1;
        }
    }
    return links;
}

// Whether entries first to entries - 1 are a table of that type. The links
// are counted first: most blocks of a disk's data have few, and only a
// table with enough of them is checked for a cluster that two entries point
// to, and has its largest entry looked for.
template <TFatType Type>
bool HoldsTable(const uint8_t* buffer, uint32_t size, uint64_t first, uint64_t entries, uint32_t& maximum,
                std::vector<uint32_t>& scratch)
{
    maximum = 0;
    if (CountLinks<Type>(buffer, first, entries) <= kMinLinks) return false;
    if (!NamesEachClusterOnce<Type>(buffer, size, first, entries - 1, scratch)) return false;
    for (uint64_t e = first; e < entries; ++e) maximum = std::max(maximum, EntryOf<Type>(buffer, size, e));
    return true;
}

template <TFatType Type>
bool DetectTable(const uint8_t* buffer, uint32_t size, bool& isStart, TFatType& fatType, uint32_t& maxValue,
                 std::vector<uint32_t>& scratch)
{
    const uint64_t entries = Type == TFatType::FAT32   ? size / 4
                             : Type == TFatType::FAT16 ? size / 2
                                                       : uint64_t{size} * 2 / 3;
    if (entries < 2) return false;
    const bool start = isFATStart(buffer, size, Type);
    uint32_t maximum = 0;
    if (!HoldsTable<Type>(buffer, size, start ? 2 : 0, entries, maximum, scratch)) return false;
    isStart = start;
    fatType = Type;
    maxValue = maximum;
    return true;
}

}  // namespace

bool detectFATType(const uint8_t* buffer, uint32_t size, bool& isStart, TFatType& fatType, uint32_t& maxValue,
                   std::vector<uint32_t>& scratch)
{
    return DetectTable<TFatType::FAT32>(buffer, size, isStart, fatType, maxValue, scratch) ||
           DetectTable<TFatType::FAT16>(buffer, size, isStart, fatType, maxValue, scratch) ||
           DetectTable<TFatType::FAT12>(buffer, size, isStart, fatType, maxValue, scratch);
}

}  // namespace fatscan

// ---- TFATDir ----------------------------------------------------------------------

TFATDir::TFATDir(const TFATDirParser& parser, int64_t block)
    : TFATDir(parser.currentDirCluster, parser.parentDirCluster, block)
{
    endsOpen = !parser.endMarkReached;
    edges = parser.edges;
    // A name an end mark ended is cut by nothing.
    if (!endsOpen) {
        edges.trailingLongName.clear();
        edges.trailingLongNameChecksum = 0;
        edges.trailingLongNameParts = 0;
        edges.trailingLongNameOrdinal = 0;
    }
}

void TFATDir::takeLongNameCutAt(const TFATDir& folder)
{
    const TLongNamesAtClusterEdges& before = folder.edges;
    if (before.trailingLongName.empty() || !edges.leadsWithShortEntry || items.empty() || !items.front() ||
        before.trailingLongNameChecksum != edges.leadingShortNameChecksum ||
        before.trailingLongNameParts + edges.leadingLongNamePartCount != before.trailingLongNameOrdinal)
        return;
    // On the disk a name's last parts come first: those that the folder's
    // cluster before holds end the name.
    const std::string name = WideStringToText(edges.leadingLongNameParts + before.trailingLongName, false);
    if (name.empty()) return;
    LogFmt(TLogLevel::Debug, "entry %s at block %d takes the long name %s begun in the folder's cluster before",
           items.front()->name, block, name);
    items.front()->name = name;
}

TFATDir::TFATDir(uint32_t cluster, uint32_t parentCluster, int64_t block)
    : cluster(cluster), parentCluster(parentCluster), block(block)
{
    items.reserve(16);
}

TFATDir::~TFATDir()
{
    // Items that no rebuilt volume took are freed with their directory.
    for (TFATVolumeItem* item : items)
        if (item && !item->parent) delete item;
}

// ---- TFATAnalyser -------------------------------------------------------------------

TFATAnalyser::TFATAnalyser(TRecovery* owner) : TAbstractAnalyser(owner)
{
    dirList.reserve(16);
    fatStarts.reserve(16);
}

TFATAnalyser::~TFATAnalyser() = default;

void TFATAnalyser::ScanBegin()
{
    TRecovery& engine = *owner;
    DefaultParseDeleted = engine.scanType == TScanType::scanDeletedFiles ||
                          (engine.scanType == TScanType::scanLostFiles && engine.hasOption(opt::detDelInLostFileScan));
    MaxClusterCount = engine.FDisk ? static_cast<uint32_t>(engine.FDisk->getBlockCount()) : 0;
    TVolume* volume = engine.AnalyseVolume.get();
    if (volume && volume->disk && volume->getAllocationBlockSize() > 0)
        MaxClusterCount = static_cast<uint32_t>(volume->disk->getSize() / volume->getAllocationBlockSize());
    nextOffset = 0;
    continuationOffsets_.clear();
    bootSectorOffsets_.clear();
    allocationBlockSize_ = volume ? volume->getAllocationBlockSize() : engine.scanEngineBlockSize;
    // Zeros hold no boot sector and no media byte, and end a directory at
    // its first entry.
    ignoresZeroBlocks = engine.scanEngineBlockSize >= 512;
    dirList.clear();
    fatStarts.clear();
    LogFmt(TLogLevel::Info, "DefaultParseDeleted=%d, MaxClusterCount=%d", DefaultParseDeleted ? 1 : 0,
           MaxClusterCount);
    mountedVolumes_.clear();
    if (engine.scanType == TScanType::scanDeletedFiles) mountScannedVolumes();
}

uint32_t TFATAnalyser::getPreferredAnalyseSize()
{
    TVolume* volume = owner->AnalyseVolume.get();
    return volume ? static_cast<uint32_t>(std::max(volume->getAllocationBlockSize(), 0)) : 0;
}

void TFATAnalyser::ScanEnd()
{
    LogFmt(TLogLevel::Debug, "dirList size: %d", dirList.size());
    const TScanType type = owner->scanType;
    if (type == TScanType::scanDeletedFiles) listMountedVolumes();
    if (type == TScanType::scanDeletedFiles || type == TScanType::scanLostFiles) rebuildVolumes();
    dirList.clear();
    fatStarts.clear();
    mountedVolumes_.clear();
    continuationOffsets_.clear();
    bootSectorOffsets_.clear();
}

void TFATAnalyser::scan()
{
    TRecovery& engine = *owner;
    const uint8_t* buffer = engine.FDataBlock.data();
    const int64_t size = engine.FDataBlock.getSize();
    const int64_t allocationBlockSize = allocationBlockSize_;
    if (!buffer || size < 512 || size < allocationBlockSize || allocationBlockSize <= 0) {
        Log(TLogLevel::Debug, "buf too small! nothing to do!");
        return;
    }
    const auto bytes = static_cast<uint32_t>(std::min<int64_t>(size, TDisk::MaxByteTransfer));
    const auto diskOffset = static_cast<int64_t>(engine.scanDiskOfs);
    const auto diskBlock = static_cast<int64_t>(engine.scanDiskBlock);

    // Zeros hold no boot sector and no media byte, and end a directory at
    // its first entry.
    if (engine.scanEngineBlockSize >= 512 && engine.scanBlockIsZero()) return;
    if (engine.scanType == TScanType::scanLostVolumes) {
        scanForBootSector(buffer, bytes, diskOffset);
        return;
    }
    switch (useOfBlock(buffer, bytes, diskOffset)) {
    case TBlockUse::bootSector:
        if (bootSectorOffsets_.size() < kMaxBootSectors) bootSectorOffsets_.push_back(diskOffset);
        break;
    case TBlockUse::fatStart: noteFATStart(buffer, bytes, diskOffset, diskBlock); break;
    case TBlockUse::folder:
        scanForDirectory(diskOffset, diskBlock, static_cast<uint32_t>(allocationBlockSize));
        break;
    case TBlockUse::none: break;
    }
    quietBlocksAfter = quietBlocksAfterBlock(buffer, size, diskOffset);
}

// A deleted-file scan lists the volumes that mount from the start; a
// lost-file scan places what it finds by the boot sectors it meets.
// The boot sector's signature and the FAT's media byte are the first
// tests of each: asked here, they turn most blocks away without a call.
// Most blocks fail a folder's first entry at once, and a block that
// does is neither a folder nor the last part of one.
TFATAnalyser::TBlockUse TFATAnalyser::useOfBlock(const uint8_t* block, uint32_t bytes, int64_t diskOffset) const
{
    if (owner->scanType == TScanType::scanLostFiles && block[510] == 0x55 && block[511] == 0xAA &&
        fatscan::hasPlausibleBootFields(block, bytes))
        return TBlockUse::bootSector;
    if (fatscan::IsMediaByte(block[0]) && fatscan::looksLikeFATStart(block, bytes)) return TBlockUse::fatStart;
    if (diskOffset >= nextOffset && !firstEntryRejectsFolder(block)) return TBlockUse::folder;
    return TBlockUse::none;
}

// The blocks read with this one are judged here, one after the other,
// until one that a call may have something to do with. The tests of
// useOfBlock come first as the bytes that each needs: most blocks fail
// them all at once. A block that passes the folder's first entry is given
// the folder test itself, as scanForDirectory would give it.
uint64_t TFATAnalyser::quietBlocksAfterBlock(const uint8_t* buffer, int64_t size, int64_t diskOffset) const
{
    const int64_t blockBytes = owner->scanEngineBlockSize;
    if (blockBytes < 512) return 0;
    // The bytes scan() wants of a block: a block with fewer is not judged.
    const int64_t wanted = std::max<int64_t>(512, allocationBlockSize_);
    const bool bootSectorsMatter = owner->scanType == TScanType::scanLostFiles;
    uint64_t quiet = 0;
    for (int64_t at = blockBytes; size - at >= wanted; at += blockBytes, ++quiet) {
        const uint8_t* block = buffer + at;
        TBlockUse use = TBlockUse::none;
        if ((bootSectorsMatter && block[510] == 0x55 && block[511] == 0xAA) || fatscan::IsMediaByte(block[0]))
            use = useOfBlock(block, static_cast<uint32_t>(std::min<int64_t>(size - at, TDisk::MaxByteTransfer)),
                             diskOffset + at);
        else if (diskOffset + at >= nextOffset && !firstEntryRejectsFolder(block))
            use = TBlockUse::folder;
        if (use == TBlockUse::none || (use == TBlockUse::folder && folderTestTurnsAway(block, diskOffset + at)))
            continue;
        break;
    }
    return quiet;
}

// scanForDirectory does nothing with a block that its test rejects, unless
// the block begins with "." entries, whose rejection it logs, or its first
// entry ends the folder and it may be a folder's last part whose first
// bytes a driver zeroed: it asks the same of the block here.
bool TFATAnalyser::folderTestTurnsAway(const uint8_t* block, int64_t diskOffset) const
{
    const auto bytes = static_cast<uint32_t>(allocationBlockSize_);
    if (block[0] == 0) return !mayEndFolderAfterZeroedSet(block, bytes, diskOffset);
    return testDirCluster(block, bytes, MaxClusterCount) != 0 && !startsWithDotEntries(block);
}

// A block whose first entry ends the folder is a folder's last part only
// where a deleted-file search runs inside a volume, and the block starts
// a set whose first bytes a driver zeroed.
bool TFATAnalyser::mayEndFolderAfterZeroedSet(const uint8_t* block, uint32_t bytes, int64_t diskOffset) const
{
    const TVolume* volume = owner->AnalyseVolume.get();
    // The set's first entry, a long-name part or a short entry, has no
    // reserved attribute bit, and a short one a name: most blocks fail
    // these at once.
    const uint8_t attributes = block[11];
    if ((attributes & 0xC0) != 0 || ((attributes & 0x3F) != FATAttrLongName && shortNameHoldsControlByte(block)))
        return false;
    return DefaultParseDeleted && volume && diskOffset >= volume->diskOffset &&
           continuationOffsets_.size() < kMaxContinuations &&
           startsZeroMarkedEntrySet(block, bytes, 0, MaxClusterCount);
}

// Out of scan()'s frame: its log and the table's test would give every
// block a frame that few use.
[[gnu::noinline]] void TFATAnalyser::noteFATStart(const uint8_t* buffer, uint32_t size, int64_t diskOffset,
                                                  int64_t diskBlock)
{
    bool isStart = false;
    TFatType type = TFatType::FATnone;
    uint32_t maxValue = 0;
    if (fatscan::detectFATType(buffer, size, isStart, type, maxValue, scratch_)) {
        LogFmt(TLogLevel::Debug, "%s begin at block %d (ofs %d)", FatTypeName(type), diskBlock, diskOffset);
        fatStarts.push_back({type, diskOffset});
    }
}

void TFATAnalyser::scanForDirectory(int64_t diskOffset, int64_t diskBlock, uint32_t allocationBlockSize)
{
    TRecovery& engine = *owner;
    TVolume* volume = engine.AnalyseVolume.get();
    const uint8_t* buffer = engine.FDataBlock.data();
    const int32_t result = testDirCluster(buffer, allocationBlockSize, MaxClusterCount);
    // The last cluster of a folder may hold only a set whose first bytes a
    // driver zeroed: no directory to the test, but a folder's last part.
    if (result == 7 && buffer[0] == 0 && mayEndFolderAfterZeroedSet(buffer, allocationBlockSize, diskOffset)) {
        continuationOffsets_.push_back(diskOffset);
        return;
    }
    if (result != 0) {
        if (startsWithDotEntries(buffer)) {
            LogFmt(TLogLevel::Debug, "*** no dir entries found at block: %d", diskBlock);
            if (globalLogger) globalLogger->LogHexDump("*** not detected", buffer, 512);
        }
        return;
    }
    if (!volume || diskOffset < volume->diskOffset) return;
    const bool continuation = !startsWithDotEntries(buffer);
    // The last block of a file whose few last bytes lie before zeros passes
    // for a cluster of one entry: without "." entries a cluster is a folder's
    // only with an entry of substance, as a folder's next cluster must hold.
    if (continuation && !holdsEntryOfSubstance(buffer, allocationBlockSize)) return;
    LogFmt(TLogLevel::Debug, "dir at block %d", diskBlock);
    if (continuation && continuationOffsets_.size() < kMaxContinuations) continuationOffsets_.push_back(diskOffset);
    // The volume's geometry is not this directory's: folder entries with a
    // size are confirmed once the directory has found its volume.
    TFATDirParser parser(volume, true, DefaultParseDeleted, diskOffset - volume->diskOffset, 0, allocationBlockSize,
                         false);
    nextOffset = parser.endOffset + volume->diskOffset;
    LogFmt(TLogLevel::Debug, "currentDirCluster=%d, parentDirCluster=%d", parser.currentDirCluster,
           parser.parentDirCluster);
    collectDirectory(parser, diskBlock);
}

void TFATAnalyser::collectDirectory(TFATDirParser& parser, int64_t diskBlock)
{
    if (parser.records.Count() == 0) return;
    auto dir = std::make_unique<TFATDir>(parser, diskBlock);
    // A directory of a mounted volume counts once it is known whether one
    // of the volume's listed folders holds it.
    const bool counted = mountedVolumeOf(*dir) == nullptr && !continuesMountedFolder(*dir);
    if (counted) fireObjectFound(dir.get());
    for (uint32_t i = 0; i < parser.records.Count(); ++i) {
        TFATDirRecord* record = parser.records.Get(i);
        if (!record || !record->item) continue;
        TFATVolumeItem* item = record->item;
        // The directory keeps the item from here on, not the parser.
        record->item = nullptr;
        if (counted) fireObjectFound(item);
        LogFmt(TLogLevel::Debug, "child: %s , cluster=%d", item->name, item->dataCluster);
        dir->items.push_back(item);
    }
    dirList.push_back(std::move(dir));
}

// ---- Lost volumes -------------------------------------------------------------------

std::unique_ptr<TFATVolume> TFATAnalyser::mountTrialVolume(int64_t volumeOffset, int64_t bootOffset, bool withRoot)
{
    TRecovery& engine = *owner;
    if (!engine.FDisk) return nullptr;
    auto volume = std::make_unique<TFATVolume>(engine.FDisk.get(), engine.FScanParams.get());
    volume->setDiskOffset(volumeOffset);
    if (volume->diskOffset != volumeOffset) return nullptr;
    volume->bootSectorOfs = bootOffset;
    if (!volume->mount(withRoot)) return nullptr;
    return volume;
}

bool TFATAnalyser::fatStartAt(int64_t diskOffset)
{
    uint8_t sector[512];
    TDisk* disk = owner->FDisk.get();
    if (!disk || diskOffset < 0 || diskOffset + int64_t{sizeof sector} > disk->getSize()) return false;
    return disk->read(sizeof sector, sector, diskOffset) && fatscan::isFATStart(sector, sizeof sector, TFatType::FAT32);
}

bool TFATAnalyser::testBootSector(const uint8_t* buffer, uint32_t size, int64_t diskOffset, int64_t& volumeOffset)
{
    volumeOffset = diskOffset;
    if (!fatscan::hasPlausibleBootFields(buffer, size)) return false;
    LogFmt(TLogLevel::Info, "potential fat boot sector at %d", diskOffset);
    const int64_t sectorSize = LE16(buffer + 11);
    const int64_t reservedBytes = int64_t{LE16(buffer + 14)} * sectorSize;
    // A FAT32 boot sector and its backup are alike. The one whose FAT lies
    // where its reserved sectors say is the volume's start; a backup whose
    // primary is gone stands for the primary.
    if (LE16(buffer + 22) == 0 && !fatStartAt(diskOffset + reservedBytes)) {
        const int64_t backupSector = LE16(buffer + 50);
        if (backupSector == 0 || backupSector == 0xFFFF) return false;
        const int64_t primary = diskOffset - backupSector * sectorSize;
        if (primary < 0 || !fatStartAt(primary + reservedBytes)) return false;
        uint8_t primarySector[512];
        if (!owner->FDisk->read(sizeof primarySector, primarySector, primary)) return false;
        if (fatscan::hasPlausibleBootFields(primarySector, sizeof primarySector)) return false;
        volumeOffset = primary;
    }
    return mountTrialVolume(volumeOffset, diskOffset - volumeOffset, false) != nullptr;
}

void TFATAnalyser::scanForBootSector(const uint8_t* buffer, uint32_t size, int64_t diskOffset)
{
    TRecovery& engine = *owner;
    // The scan buffer may lie in a cache line that the reads below replace.
    uint8_t boot[512];
    if (size < sizeof boot) return;
    std::copy(buffer, buffer + sizeof boot, boot);
    int64_t volumeOffset = diskOffset;
    if (!testBootSector(boot, sizeof boot, diskOffset, volumeOffset)) return;
    std::unique_ptr<TFATVolume> volume = mountTrialVolume(volumeOffset, diskOffset - volumeOffset, true);
    if (!volume) return;
    TDisk* base = engine.FDisk->getUnfilteredDisk();
    const int64_t blockSize = base->getBlockSize();
    if (blockSize <= 0 || volumeOffset % blockSize != 0) return;
    // The volume's sector count is in its own sectors, which need not be
    // the disk's blocks.
    const int64_t volumeBytes = volume->BlockCount * int64_t{LE16(boot + 11)};
    const int64_t firstBlock = volumeOffset / blockSize;
    const int64_t lastBlock =
        std::min(firstBlock + (volumeBytes + blockSize - 1) / blockSize, base->getBlockCount()) - 1;
    if (lastBlock < firstBlock) return;
    std::unique_ptr<TDisk> partition = std::make_unique<TPartition>(volume->name, base, firstBlock, lastBlock);
    partition->setLost(true);
    TDisk* added = partition.get();
    if (!engine.FDisk->addPartition(partition)) {
        LogFmt(TLogLevel::Info, "lost volume at block %d is already known", firstBlock);
        return;
    }
    LogFmt(TLogLevel::Info, "adding lost volume at block: %d", firstBlock);
    fireObjectFound(added);
    engine.fireDiskListChanged();
}

}  // namespace vestrel
