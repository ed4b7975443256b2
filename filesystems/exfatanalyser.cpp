// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/byteorder.h"
#include "disks/disks.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "filesystems/exfatvolume.h"

namespace vestrel {

namespace {

constexpr uint32_t kEndMark = 0xFFFFFFFF;
constexpr uint32_t kBadMark = 0xFFFFFFF7;
// The backup boot region starts 12 sectors after the main one.
constexpr int64_t kBackupBootSectors = 12;

// The entry types that may start a run of directory entries, as a table:
// the test runs for every 32-byte slot of every block, where a chain of
// compares costs a mispredicted branch on random data.
constexpr std::array<bool, 256> EntryRunTypes = [] {
    std::array<bool, 256> table{};
    for (const uint8_t type : {0x05, 0x85, 0xC0, 0x40, 0x41, 0x81, 0x82, 0x83}) table[type] = true;
    return table;
}();

bool IsEntryRunType(uint8_t type) noexcept
{
    return EntryRunTypes[type];
}

// Bit i set for each of the first count (at most 64) 32-byte slots at data
// whose type may start a run. Eight slots are tested at a time without a
// branch or a chain from one to the next.
uint64_t RunStartSlots(const uint8_t* data, int64_t count) noexcept
{
    constexpr int64_t slot = TExFATDirectoryParser::EntrySize;
    uint64_t slots = 0;
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint8_t* p = data + i * slot;
        const uint64_t eight = uint64_t{IsEntryRunType(p[0])} | uint64_t{IsEntryRunType(p[slot])} << 1 |
                               uint64_t{IsEntryRunType(p[2 * slot])} << 2 | uint64_t{IsEntryRunType(p[3 * slot])} << 3 |
                               uint64_t{IsEntryRunType(p[4 * slot])} << 4 | uint64_t{IsEntryRunType(p[5 * slot])} << 5 |
                               uint64_t{IsEntryRunType(p[6 * slot])} << 6 | uint64_t{IsEntryRunType(p[7 * slot])} << 7;
        slots |= eight << i;
    }
    for (; i < count; ++i) slots |= uint64_t{IsEntryRunType(data[i * slot])} << i;
    return slots;
}

// Whether any of the first count 32-byte slots at data has a type that may
// start a run: one table lookup a slot and no mask built, the 16 slots of
// 512 bytes unrolled, so that a block costs about two instructions a slot.
bool AnyRunStartSlot(const uint8_t* data, int64_t count) noexcept
{
    constexpr int64_t slot = TExFATDirectoryParser::EntrySize;
    constexpr int64_t group = 16;
    uint8_t any = 0;
    int64_t i = 0;
    for (; i + group <= count; i += group) {
        const uint8_t* p = data + i * slot;
        for (int64_t k = 0; k < group; ++k) any |= static_cast<uint8_t>(EntryRunTypes[p[k * slot]]);
        if (any != 0) return true;
    }
    for (; i < count; ++i) any |= static_cast<uint8_t>(EntryRunTypes[data[i * slot]]);
    return any != 0;
}

// What the walks need to find anything: a file entry whose next entry is
// in its set, or root entries in a row. Slots of other types are outside
// any set wherever no such pair lies before them, and are then free,
// rejected or the folder's end by their type alone.
constexpr std::array<bool, 256> PairStartTypes = [] {
    std::array<bool, 256> table{};
    for (const uint8_t type : {0x85, 0x05, 0x81, 0x82, 0x83}) table[type] = true;
    return table;
}();

bool IsRootType(uint8_t type) noexcept
{
    return type >= 0x81 && type <= 0x83;
}

// Whether the slot starts such a pair; one whose next slot lies past the
// bytes may.
bool StartsPair(const uint8_t* data, int64_t slot, int64_t slots) noexcept
{
    constexpr int64_t bytes = TExFATDirectoryParser::EntrySize;
    const uint8_t* entry = data + slot * bytes;
    if (slot + 1 >= slots) return true;
    const uint8_t next = entry[bytes];
    if (IsRootType(entry[0])) return IsRootType(next);
    return entry[1] > 0 && (next & 0x40) && ((next & 0x80) == 0) == (entry[0] == 0x05);
}

// Bit k set for each of the 16 slots from data whose type may start such a
// pair. Random data has one of those types in a third of its groups of 16,
// so that a test of the group alone sends many to a second look: the types
// are gathered into one register (each 16-byte load holds a slot's type in
// its first byte) and compared at once.
uint32_t PairTypeSlots(const uint8_t* data) noexcept
{
#if defined(__SSE2__)
    const auto at = [data](int k) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k * TExFATDirectoryParser::EntrySize));
    };
    const auto four = [&](int k) {
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(at(k), at(k + 1)), _mm_unpacklo_epi8(at(k + 2), at(k + 3)));
    };
    const __m128i types = _mm_unpacklo_epi64(_mm_unpacklo_epi32(four(0), four(4)), _mm_unpacklo_epi32(four(8), four(12)));
    // 0x05 and 0x85 are file entries; 0x81 to 0x83 root entries.
    const __m128i file = _mm_cmpeq_epi8(_mm_and_si128(types, _mm_set1_epi8(0x7F)), _mm_set1_epi8(0x05));
    const __m128i fromRoot = _mm_sub_epi8(types, _mm_set1_epi8(static_cast<char>(0x81)));
    const __m128i root = _mm_cmpeq_epi8(_mm_min_epu8(fromRoot, _mm_set1_epi8(2)), fromRoot);
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(file, root)));
#else
    uint32_t types = 0;
    for (int k = 0; k < 16; ++k)
        types |= uint32_t{PairStartTypes[data[k * TExFATDirectoryParser::EntrySize]]} << k;
    return types;
#endif
}

// Whether a block's first four bytes may start a FAT, a bitmap or an
// up-case table: each has its own.
bool MayStartTable(uint32_t firstWord) noexcept
{
    return firstWord == 0xFFFFFFF8 || firstWord == kEndMark || firstWord == 0x00010000;
}

}  // namespace

// ---- Block tests ------------------------------------------------------------------------

namespace exfatscan {

// The first slot from `from` on that starts such a pair, else `slots`:
// sixteen slots at a time, and only the slots of a type that may start one
// are looked at again.
int64_t firstPairSlot(const uint8_t* data, int64_t from, int64_t slots) noexcept
{
    constexpr int64_t bytes = TExFATDirectoryParser::EntrySize;
    constexpr int64_t group = 16;
    int64_t i = from;
    for (; i + group <= slots; i += group)
        for (uint32_t types = PairTypeSlots(data + i * bytes); types != 0; types &= types - 1)
            if (const int64_t slot = i + std::countr_zero(types); StartsPair(data, slot, slots)) return slot;
    for (; i < slots; ++i)
        if (PairStartTypes[data[i * bytes]] && StartsPair(data, i, slots)) return i;
    return slots;
}

// The slot after the last one from which every walk that starts there or
// before ends before slot `until`, where no pair lies in between: the
// folder's end or eight rejected entries lie in front of `until`. Entries
// whose fields tell are not counted. `from` when there is none.
int64_t walksEndBefore(const uint8_t* data, int64_t from, int64_t until) noexcept
{
    constexpr int64_t bytes = TExFATDirectoryParser::EntrySize;
    uint32_t rejected = 0;
    for (int64_t k = until - 1; k >= from; --k) {
        const uint8_t type = data[k * bytes];
        if (type == 0) return k + 1;
        if (!PairStartTypes[type] && (type & 0xC0) != 0x40 &&
            ++rejected == TExFATDirectoryParser::MaxRejected)
            return k + 1;
    }
    return from;
}

bool isExFATBootSector(const uint8_t* data, int64_t size)
{
    if (!data || size < TExFATSuperBlock::SectorSize) return false;
    // The name decides most blocks before the boot sector is parsed: the
    // test runs on every block of a lost-volume scan.
    if (std::memcmp(data + 3, "EXFAT   ", 8) != 0) return false;
    TExFATSuperBlock boot;
    boot.readFromBuffer(data, TExFATSuperBlock::SectorSize);
    return boot.isValid();
}

bool isFATStart(const uint8_t* data, int64_t size)
{
    if (!data || size < 24) return false;
    if (LE32(data) != 0xFFFFFFF8 || LE32(data + 4) != kEndMark) return false;
    // The first clusters hold the bitmap, the up-case table and the root:
    // each entry ends its chain or names the next cluster (a table of two
    // clusters).
    for (uint32_t i = 2; i <= 4; ++i) {
        const uint32_t e = LE32(data + 4 * i);
        if (e != kEndMark && e != i + 1) return false;
    }
    const int64_t n = size / 4 - 1;
    int64_t freePairs = 0;
    int64_t chained = 0;
    int64_t endMarks = 0;
    for (int64_t i = 5; i < n; ++i) {
        const uint32_t e = LE32(data + 4 * i);
        const uint32_t next = LE32(data + 4 * (i + 1));
        if (e == 0 && next == 0)
            ++freePairs;
        else if (e == kEndMark || e == kBadMark)
            ++endMarks;
        else if (e + 1 == next)
            ++chained;
    }
    return freePairs * 10 >= 8 * n || (freePairs * 2 >= n && chained * 10 >= 2 * n) || endMarks > 0;
}

uint32_t bitmapBytesAtStart(const uint8_t* data, int64_t size)
{
    if (!data) return 0;
    const int64_t words = std::min<int64_t>(size, 4096) / 4;
    uint32_t count = 0;
    // A long run of ones is a bitmap, or data that is all ones, and both are
    // common: once the first two words are ones, the library's memcmp tests
    // the whole stretch at memory speed, and only a stretch whose ones end
    // inside it is walked, two words at a time.
    static constexpr std::array<uint8_t, 4096> ones = [] {
        std::array<uint8_t, 4096> bytes{};
        bytes.fill(0xFF);
        return bytes;
    }();
    if (words >= 2 && LE64(data) == ~uint64_t{0} &&
        std::memcmp(data, ones.data(), static_cast<size_t>(words) * 4) == 0)
        return static_cast<uint32_t>(words) * 4;
    while (count + 2 <= words && LE64(data + 4 * count) == ~uint64_t{0}) count += 2;
    while (count < words && LE32(data + 4 * count) == kEndMark) ++count;
    return 4 * count;
}

bool isUpcaseTableStart(const uint8_t* data, int64_t size)
{
    if (!data || size < 2 * 0x7B) return false;
    for (uint32_t i = 0; i <= 0x7A; ++i) {
        const uint16_t expected = i >= 0x61 ? static_cast<uint16_t>(i - 0x20) : static_cast<uint16_t>(i);
        if (LE16(data + 2 * i) != expected) return false;
    }
    return true;
}

}  // namespace exfatscan

// ---- TExFATLostFileScanVisitor -------------------------------------------------------------

void TExFATLostFileScanVisitor::visitLabel(const TExFATLabel& entry)
{
    label = entry;
    labelOfs = parser->currParserOfs;
    if (parser->rootEntryMask == 7) RootHeapFound();
}

void TExFATLostFileScanVisitor::visitBitmap()
{
    bitmapClus = parser->firstCluster;
    bitmapSize = static_cast<int64_t>(parser->dataLength);
    if (parser->rootEntryMask == 7) RootHeapFound();
}

void TExFATLostFileScanVisitor::visitUpcaseTable(uint32_t)
{
    upcaseClus = parser->firstCluster;
    if (parser->rootEntryMask == 7) RootHeapFound();
}

void TExFATLostFileScanVisitor::visitFileEntrySet()
{
    const bool folder = (parser->attributes & 0x10) != 0;
    if (folder && sequence)
        sequence->containers.push_back({parser->firstCluster, parser->entryOfs, parser->dataLength,
                                        (parser->secondaryFlags & 0x02) != 0});
    TRecovery* engine = analyser->owner;
    if (!engine || !engine->FStatistic) return;
    if (folder)
        ++engine->FStatistic->TotalFoldersFound;
    else
        ++engine->FStatistic->TotalFilesFound;
}

void TExFATLostFileScanVisitor::RootHeapFound()
{
    LogFmt(TLogLevel::Info,
           "TExFATLostFileScanVisitor.RootHeapFound:  currParserOfs=%d, lastFoundFATOfs=%d, bitmapOfs=%d, "
           "bitmapClus=%d, upcaseOfs=%d, upcaseStartClus=%d, RootHeapFirstEntryOfs=%d",
           parser->currParserOfs, analyser->lastFoundFATOfs, analyser->bitmapOfs, bitmapClus, analyser->upcaseOfs,
           upcaseClus, parser->RootHeapFirstEntryOfs);
    const int64_t first = parser->RootHeapFirstEntryOfs;
    const bool bitmapOK = analyser->bitmapOfs > 0 && bitmapClus != 0 && analyser->bitmapOfs < first;
    const bool upcaseOK = analyser->upcaseOfs > 0 && upcaseClus != 0 && analyser->upcaseOfs < first;
    if (!upcaseOK)
        Log(TLogLevel::Error, "TExFATLostFileScanVisitor.RootHeapFound: upcase table invalid => discarding volume");
    else
        analyser->openRebuiltVolume(*this, bitmapOK);
    analyser->bitmapOfs = 0;
    analyser->upcaseOfs = 0;
    labelOfs = 0;
    bitmapClus = 0;
    bitmapSize = 0;
    upcaseClus = 0;
}

// ---- TexFATAnalyser ------------------------------------------------------------------------

TexFATAnalyser::TexFATAnalyser(TRecovery* owner) : TAbstractAnalyser(owner) {}

TexFATAnalyser::~TexFATAnalyser() = default;

void TexFATAnalyser::ScanBegin()
{
    lastFoundFATOfs = skipUntilOfs = upcaseOfs = bitmapOfs = bitmapRunStart = lastSeqStartOfs = 0;
    bitmapRunBytes = minDiff = minCount = maxDiff = maxCount = 0;
    foundVolumes.clear();
    retired_.clear();
    currVolOwned_.reset();
    currVol = nullptr;
    runParser_.reset();
    runSequence_.reset();
    diskBlockSize_ = 0;
    listedVolumes_.clear();
    listedFolders_.clear();
    if (!owner || !owner->getDisk()) return;
    if (owner->scanType == TScanType::scanDeletedFiles) listScannedVolumes();
    diskBlockSize_ = owner->getDisk()->getBlockSize();
    currVolOwned_ = std::make_unique<TExFATVolume>(owner->getDisk(), owner->FScanParams.get());
    currVol = currVolOwned_.get();
    // Runs found before any root directory lie, in a scan of a mounted
    // volume, in that volume: its geometry places their files' clusters.
    if (auto* scanned = dynamic_cast<TExFATVolume*>(owner->AnalyseVolume.get());
        scanned && scanned->hasFlag(TVolume::flag_mountSuccess) && scanned->disk == owner->getDisk()) {
        currVol->superBlock = scanned->superBlock;
        currVol->setDiskOffset(scanned->diskOffset);
        currVol->setAllocationBlockSize(scanned->getAllocationBlockSize());
        // Its allocation is the one the files found there are held against.
        currVol->bitmap = scanned->bitmap;
    } else if (!listedVolumes_.empty()) {
        TExFATVolume& listed = *listedVolumes_.front();
        currVol->superBlock = listed.superBlock;
        currVol->setDiskOffset(listed.diskOffset);
        currVol->setAllocationBlockSize(listed.getAllocationBlockSize());
        currVol->bitmap = listed.bitmap;
    }
    currVol->name = "exFAT " + owner->translate("Lost");
    auto* root = new TExFATVolumeItem(currVol->name, currVol, 0, 0, true);
    currVol->setRootItem(root);
    root->setFlag(TVolumeItem::IS_FS_ROOT | TVolumeItem::LOST, true);
}

void TexFATAnalyser::ScanEnd()
{
    if (owner && (owner->scanType == TScanType::scanDeletedFiles || owner->scanType == TScanType::scanLostFiles)) {
        try {
            handOverListedVolumes();
            CloseCurrVol();
            finishFoundVolumes();
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "TexFATAnalyser.scanEnd: EXCEPTION occured: %s", e.what());
        }
    }
    // What was not handed to the engine is freed here, in every scan type.
    currVol = nullptr;
    currVolOwned_.reset();
    retired_.clear();
    runParser_.reset();
    runSequence_.reset();
    listedVolumes_.clear();
    listedFolders_.clear();
}

void TexFATAnalyser::listScannedVolumes()
{
    TDisk* disk = owner->getDisk();
    std::vector<int64_t> offsets;
    if (auto* scanned = dynamic_cast<TExFATVolume*>(owner->AnalyseVolume.get())) {
        if (scanned->hasFlag(TVolume::flag_mountSuccess) && !scanned->hasFlag(TVolume::flag_fsreconstructed) &&
            scanned->disk == disk)
            offsets.push_back(scanned->diskOffset);
    } else {
        offsets = owner->partitionOffsetsOfUnmountedDisk();
    }
    for (const int64_t offset : offsets) {
        auto volume = std::make_unique<TExFATVolume>(disk, owner->FScanParams.get());
        volume->setDiskOffset(offset);
        if (volume->diskOffset != offset || !volume->mount(true)) continue;
        LogFmt(TLogLevel::Info, "deleted entries of exFAT volume %s at ofs %d are listed from its root folder",
               volume->name, offset);
        listVolume(std::move(volume));
    }
    std::sort(listedFolders_.begin(), listedFolders_.end());
}

void TexFATAnalyser::listVolume(std::unique_ptr<TExFATVolume> volume)
{
    std::vector<uint64_t> clusters;
    volume->folderClusters = &clusters;
    // Depth first with bounds: addChildren marks a folder that holds itself
    // or one above it, no path is deeper than its names allow, and a folder
    // cluster that many entries lead to (folders that lead to one another
    // twice over) is listed a few times, not a number that doubles with
    // each level.
    constexpr size_t kMaxDepth = 128;
    constexpr int kMaxListingsOfACluster = 16;
    std::unordered_map<uint64_t, int> listings;
    std::vector<std::pair<TVolumeItem*, size_t>> pending{{volume->rootItem, 0}};
    uint64_t folderCount = 0;
    while (!pending.empty()) {
        auto [folder, depth] = pending.back();
        pending.pop_back();
        auto* item = dynamic_cast<TExFATVolumeItem*>(folder);
        if (!item) continue;
        if (++listings[item->firstCluster] > kMaxListingsOfACluster) {
            LogFmt(TLogLevel::Warning, "folder %s at cluster %d is not listed: listed too often", item->name,
                   item->firstCluster);
            item->setFlag(TVolumeItem::NOADDCHILDREN, true);
            continue;
        }
        item->addChildren(0);
        // Stopped by the user, the folders not listed fill when opened.
        if (++folderCount % 64 == 0 && !owner->fireProgressEvent(false, -1)) break;
        if (depth + 1 >= kMaxDepth) continue;
        for (uint32_t i = 0; i < item->getChildCount(true); ++i) {
            TVolumeItem* child = item->getChild(i, true);
            if (child && child->isContainer() && !child->hasFlag(TVolumeItem::NOADDCHILDREN))
                pending.push_back({child, depth + 1});
        }
    }
    volume->folderClusters = nullptr;
    const int64_t clusterSize = volume->superBlock.clustersize;
    for (const uint64_t cluster : clusters) {
        const int64_t start = volume->clusterDiskOfs(cluster);
        listedFolders_.emplace_back(start, start + clusterSize);
    }
    listedVolumes_.push_back(std::move(volume));
}

bool TexFATAnalyser::inListedFolder(int64_t diskOfs) const
{
    const auto after = std::upper_bound(listedFolders_.begin(), listedFolders_.end(),
                                        std::pair<int64_t, int64_t>{diskOfs, std::numeric_limits<int64_t>::max()});
    return after != listedFolders_.begin() && diskOfs < std::prev(after)->second;
}

void TexFATAnalyser::handOverListedVolumes()
{
    for (auto& owned : listedVolumes_) {
        TExFATVolume* volume = owned.get();
        if (!owner->addVolume(TFileSystemType::ExFAT, std::move(owned))) continue;
        std::vector<TVolumeItem*> pending{volume->rootItem};
        while (!pending.empty()) {
            TVolumeItem* folder = pending.back();
            pending.pop_back();
            for (uint32_t i = 0; folder && i < folder->getChildCount(true); ++i) {
                TVolumeItem* child = folder->getChild(i, true);
                if (!child) continue;
                if (child->isDeleted()) fireObjectFound(child);
                if (child->isContainer()) pending.push_back(child);
            }
        }
        owner->fireItemChanged(owner->getRootItem());
    }
    listedVolumes_.clear();
}

uint32_t TexFATAnalyser::getPreferredAnalyseSize()
{
    const int32_t size = owner && owner->AnalyseVolume ? owner->AnalyseVolume->getAllocationBlockSize() : 0;
    return static_cast<uint32_t>(std::max(size, 0));
}

void TexFATAnalyser::scan()
{
    if (!owner) return;
    const uint8_t* data = owner->FDataBlock.data();
    const int64_t size = owner->FDataBlock.getSize();
    if (!data || owner->scanEngineBlockSize < 512 || size < 512) {
        Log(TLogLevel::Debug, "buf too small! nothing to do!");
        return;
    }
    if (owner->scanType == TScanType::scanLostVolumes) {
        // A block of zeros is no boot sector.
        if (!owner->scanBlockIsZero()) scanForBootSector(data, size);
        return;
    }
    if (owner->scanType != TScanType::scanDeletedFiles && owner->scanType != TScanType::scanLostFiles) return;
    if (static_cast<int64_t>(owner->scanDiskOfs) >= skipUntilOfs) scanForStructures(data, size);
    quietBlocksAfter = quietBlocksAfterBlock(data, size);
}

uint64_t TexFATAnalyser::quietBlocksAfterBlock(const uint8_t* data, int64_t size)
{
    const int64_t blockBytes = owner->scanEngineBlockSize;
    if (!currVol || !owner->getDisk() || blockBytes < diskBlockSize_) return 0;
    const uint64_t clusters = currVol->superBlock.clustercount;
    uint64_t quiet = 0;
    bool endsBitmapRun = false;
    const auto scanOfs = static_cast<int64_t>(owner->scanDiskOfs);
    // The blocks are judged over the bytes that lie in memory from this
    // one on, which reach past its own read, and each one only as far as
    // its own read would bring: size bytes from it, up to the disk's end.
    const int64_t diskBytesAfter = std::max<int64_t>(owner->getDisk()->getSize() - scanOfs, 0);
    const int64_t inMemory = std::min(std::max<int64_t>(size, owner->scanBytesInPlace), diskBytesAfter);
    const auto readReach = [&](int64_t at) { return std::min({at + size, inMemory, diskBytesAfter}); };
    // A bitmap run this call keeps open is ended by the next block's call,
    // and a block the driver is not to hand over (a used or skipped one)
    // leaves it open: past this read a block is judged only once the run
    // is closed, when ending it again changes nothing.
    const bool runOpen = bitmapRunBytes != 0;
    // Each block is judged as scanForStructures would take it: one in front
    // of skipUntilOfs is not looked at; one whose walks all find nothing
    // only ends a bitmap run. A walk judged here has no more bytes after it
    // than the block's own read would give, and where it runs out of them
    // the block is left to its call.
    // Where no pair that a walk needs lies ahead, and every walk from a
    // block ends before the next pair (or the bytes' end), the block needs
    // no walk: the pairs are rare in data that holds no folder.
    constexpr int64_t slotBytes = TExFATDirectoryParser::EntrySize;
    int64_t pairSlot = -1;  // the next pair from the block on, once looked for
    int64_t walksEnd = 0;   // blocks that end by this slot need no walk
    const int64_t lookedAtFrom = skipUntilOfs - scanOfs;
    for (int64_t at = blockBytes; inMemory - at >= blockBytes; at += blockBytes, ++quiet) {
        if (at + blockBytes > size && runOpen && !endsBitmapRun) break;
        const uint8_t* block = data + at;
        if (at < lookedAtFrom) continue;
        if (MayStartTable(LE32(block))) break;
        const int64_t endSlot = (at + blockBytes) / slotBytes;
        // Most blocks lie in front of the walks' end found for an earlier one.
        if (endSlot <= walksEnd) {
            endsBitmapRun = true;
            continue;
        }
        const int64_t diskOfs = scanOfs + at;
        const int64_t firstSlot = at / slotBytes;
        const int64_t reach = readReach(at);
        if (pairSlot < firstSlot) {
            // Bounded by this block's reach, which a later block's passes.
            const int64_t slots = reach / slotBytes;
            pairSlot = exfatscan::firstPairSlot(data, firstSlot, slots);
            walksEnd = exfatscan::walksEndBefore(data, firstSlot, pairSlot);
        }
        if (endSlot <= walksEnd) {
            endsBitmapRun = true;
            // The blocks after it up to the walks' end, all looked at (they
            // lie past skipUntilOfs), need the first-word test alone.
            const int64_t quietEnd = walksEnd * slotBytes;
            while (at + 2 * blockBytes <= quietEnd && !MayStartTable(LE32(data + at + blockBytes))) {
                at += blockBytes;
                ++quiet;
            }
            continue;
        }
        if (AnyRunStartSlot(block, blockBytes / TExFATDirectoryParser::EntrySize)) {
            const int64_t bytesFromBlock = reach - at;
            const bool findsNothing =
                forEachRunStart(block, blockBytes, diskOfs, [&](int64_t slotOfs) -> int64_t {
                    const int64_t entries = TExFATDirectoryParser::EntriesOfAWalkThatFindsNothing(
                        block + slotOfs, bytesFromBlock - slotOfs, clusters);
                    return entries >= 0 ? entries + 1 : 0;
                });
            if (!findsNothing) break;
        }
        endsBitmapRun = true;
    }
    if (endsBitmapRun) {
        bitmapRunStart = 0;
        bitmapRunBytes = 0;
    }
    return quiet;
}

void TexFATAnalyser::passZeroBlocks(uint64_t count)
{
    if (!owner || count == 0 || owner->scanEngineBlockSize < 512) return;
    if (owner->scanType != TScanType::scanDeletedFiles && owner->scanType != TScanType::scanLostFiles) return;
    // The blocks in front of skipUntilOfs are not looked at; any after it
    // ends the run, as scanForStructures does.
    const uint64_t last = owner->scanDiskOfs + (count - 1) * owner->scanEngineBlockSize;
    if (static_cast<int64_t>(last) < skipUntilOfs) return;
    bitmapRunStart = 0;
    bitmapRunBytes = 0;
}

void TexFATAnalyser::scanForBootSector(const uint8_t* data, int64_t size)
{
    if (!exfatscan::isExFATBootSector(data, size)) return;
    TDisk* disk = owner->getDisk();
    TDisk* base = disk ? disk->getUnfilteredDisk() : nullptr;
    if (!base || base->getBlockSize() == 0) return;
    TExFATSuperBlock boot;
    boot.readFromBuffer(data, TExFATSuperBlock::SectorSize);
    const auto ofs = static_cast<int64_t>(owner->scanDiskOfs);
    const int64_t backupDistance = kBackupBootSectors << boot.blockbits;
    // The backup boot region repeats the main one 12 sectors in: when the
    // main one is there, this is its twin; when it is gone, the volume
    // starts 12 sectors before.
    int64_t start = ofs;
    if (ofs >= backupDistance) {
        TExFATSuperBlock before;
        if (before.readFromDisk(disk, ofs - backupDistance) && before.isValid()) return;
        uint8_t fat[512];
        const int64_t fatOfs = static_cast<int64_t>(boot.fatblockstart << boot.blockbits);
        const auto fatAt = [&](int64_t volumeStart) {
            return volumeStart + fatOfs + int64_t{sizeof fat} <= disk->getSize() &&
                   disk->read(sizeof fat, fat, volumeStart + fatOfs) && exfatscan::isFATStart(fat, sizeof fat);
        };
        if (!fatAt(ofs) && fatAt(ofs - backupDistance)) start = ofs - backupDistance;
    }
    const int64_t blockSize = base->getBlockSize();
    if (start % blockSize != 0) return;
    TExFATVolume trial(disk, owner->FScanParams.get());
    trial.setDiskOffset(start);
    if (trial.diskOffset != start || !trial.mount(true)) return;
    const int64_t volumeBytes = static_cast<int64_t>(boot.blockcount << boot.blockbits);
    const int64_t firstBlock = start / blockSize;
    const int64_t lastBlock = std::min(firstBlock + (volumeBytes + blockSize - 1) / blockSize, base->getBlockCount()) - 1;
    if (lastBlock < firstBlock) return;
    std::unique_ptr<TDisk> partition = std::make_unique<TPartition>(trial.name, base, firstBlock, lastBlock);
    partition->setLost(true);
    TDisk* added = partition.get();
    if (!disk->addPartition(partition)) {
        LogFmt(TLogLevel::Info, "lost volume at block %d is already known", firstBlock);
        return;
    }
    LogFmt(TLogLevel::Info, "adding lost volume at block: %d", firstBlock);
    fireObjectFound(added);
    owner->fireDiskListChanged();
}

void TexFATAnalyser::scanForStructures(const uint8_t* data, int64_t size)
{
    // A zeroed engine block starts no FAT, no bitmap, no up-case table and
    // no entry run, so it only ends a bitmap run.
    if (owner->scanBlockIsZero()) {
        bitmapRunStart = 0;
        bitmapRunBytes = 0;
        return;
    }
    const auto diskOfs = static_cast<int64_t>(owner->scanDiskOfs);
    // A FAT, a bitmap and an up-case table each have their own first four
    // bytes: a block that starts with none of them is tested for entries
    // alone.
    if (!MayStartTable(LE32(data))) {
        bitmapRunStart = 0;
        bitmapRunBytes = 0;
        if (detectAndSaveItemEntries(data, size))
            LogFmt(TLogLevel::Debug, "exFAT entries sequence found: %d - %d", lastSeqStartOfs, skipUntilOfs);
        return;
    }
    if (exfatscan::isFATStart(data, size)) {
        const int64_t blockSize = std::max<int64_t>(owner->getDisk()->getBlockSize(), 1);
        const int64_t ofs = diskOfs / blockSize * blockSize;
        LogFmt(TLogLevel::Debug, "exFAT begin at block=%d (ofs=%d)", owner->scanDiskBlock, ofs);
        lastFoundFATOfs = ofs;
        skipUntilOfs = diskOfs + size;
        return;
    }
    const uint32_t bitmapBytes = exfatscan::bitmapBytesAtStart(data, size);
    if (bitmapBytes >= 512) {
        if (bitmapRunBytes == 0) bitmapRunStart = diskOfs;
        const bool reached = bitmapRunBytes < 1024 && bitmapRunBytes + bitmapBytes >= 1024;
        bitmapRunBytes += bitmapBytes;
        if (reached) {
            bitmapOfs = bitmapRunStart;
            LogFmt(TLogLevel::Debug, "exFAT bitmap found at ofs=%d", bitmapOfs);
        }
        return;
    }
    bitmapRunStart = 0;
    bitmapRunBytes = 0;
    if (exfatscan::isUpcaseTableStart(data, size)) {
        upcaseOfs = diskOfs;
        return;
    }
    if (detectAndSaveItemEntries(data, size))
        LogFmt(TLogLevel::Debug, "exFAT entries sequence found: %d - %d", lastSeqStartOfs, skipUntilOfs);
}

bool TexFATAnalyser::detectAndSaveItemEntries(const uint8_t* data, int64_t size)
{
    // The disk's block size is the one read when the scan began.
    if (!currVol || !owner->getDisk() || owner->scanEngineBlockSize < diskBlockSize_) return false;
    const int64_t bytes = std::min<int64_t>(size, owner->scanEngineBlockSize);
    bool stored = false;
    forEachRunStart(data, bytes, static_cast<int64_t>(owner->scanDiskOfs),
                    [&](int64_t slotOfs) { return walkRunAt(data, size, slotOfs, stored); });
    return stored;
}

template <typename Walk>
bool TexFATAnalyser::forEachRunStart(const uint8_t* block, int64_t bytes, int64_t diskOfs, Walk&& walk) const
{
    const int64_t slots = bytes / TExFATDirectoryParser::EntrySize;
    // The slots whose type may start a run are gathered 64 at a time into a
    // mask without a branch; on most blocks none is, and a walk of the slots
    // with a test each costs more than the few walks of the parser.
    int64_t next = 0;  // the first slot that no walk has covered yet
    for (int64_t batch = 0; batch < slots; batch += 64) {
        uint64_t candidates = RunStartSlots(block + batch * TExFATDirectoryParser::EntrySize,
                                            std::min<int64_t>(slots, batch + 64) - batch);
        for (; candidates != 0; candidates &= candidates - 1) {
            const int64_t i = batch + std::countr_zero(candidates);
            const int64_t slotOfs = i * TExFATDirectoryParser::EntrySize;
            if (!listedFolders_.empty() && inListedFolder(diskOfs + slotOfs)) continue;
            if (i < next) continue;
            const int64_t covered = walk(slotOfs);
            if (covered <= 0) return false;
            next = i + covered;
        }
    }
    return true;
}

// Out of the slot test's frame: the parser, the visitor and the handler of
// their exceptions would make every block pay for a frame that few use.
[[gnu::noinline]] int64_t TexFATAnalyser::walkRunAt(const uint8_t* data, int64_t size, int64_t slotOfs, bool& stored)
{
    // Most slots of data that holds no folder need no walk to tell.
    if (const int64_t entries = TExFATDirectoryParser::EntriesOfAWalkThatFindsNothing(
            data + slotOfs, size - slotOfs, currVol->superBlock.clustercount);
        entries >= 0)
        return entries + 1;
    const auto diskOfs = static_cast<int64_t>(owner->scanDiskOfs);
    // The run may go on past the engine block: the parser reads on in what
    // the scan read, and from the disk only beyond it.
    if (runParser_)
        runParser_->restartForBuffer(currVol, diskOfs + slotOfs, data + slotOfs, size - slotOfs);
    else
        runParser_ = TExFATDirectoryParser::CreateForBuffer(currVol, diskOfs + slotOfs, data + slotOfs, size - slotOfs);
    if (runSequence_) {
        std::vector<TContainerInfo> folders = std::move(runSequence_->containers);
        *runSequence_ = TDirEntriesSeq{};
        folders.clear();
        runSequence_->containers = std::move(folders);
    } else {
        runSequence_ = std::make_unique<TDirEntriesSeq>();
    }
    TExFATDirectoryParser& parser = *runParser_;
    TExFATLostFileScanVisitor visitor(&parser, this);
    visitor.sequence = runSequence_.get();
    try {
        parser.parse(&visitor, true);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "detectAndSaveItemEntries EXCEPTION occured: %s", e.what());
    }
    if (parser.setsReported > 0 && currVol) {
        runSequence_->entryCount = parser.entriesProcessed;
        runSequence_->setCount = static_cast<uint32_t>(parser.setsReported);
        runSequence_->startOfs = diskOfs + slotOfs;
        runSequence_->firstSetOfs = parser.firstReportedSetOfs;
        runSequence_->endOfs = parser.nextEntryOfs;
        lastSeqStartOfs = runSequence_->startOfs;
        skipUntilOfs = parser.nextEntryOfs + TExFATDirectoryParser::EntrySize;
        currVol->addSequence(std::move(runSequence_));
        stored = true;
    }
    // The walk has ended: volumes it still read through may go.
    retired_.clear();
    return parser.entriesProcessed + 1;
}

void TexFATAnalyser::openRebuiltVolume(TExFATLostFileScanVisitor& visitor, bool bitmapOK)
{
    CloseCurrVol();
    auto v = std::make_unique<TExFATVolume>(owner->getDisk(), owner->FScanParams.get());
    v->setFlag(TVolume::flag_fsreconstructed, true);
    v->rootOfs = visitor.parser->RootHeapFirstEntryOfs;
    if (bitmapOK) {
        v->bitmapClus = visitor.bitmapClus;
        v->bitmapOfs = bitmapOfs;
    }
    v->bitmapEntryClus = visitor.bitmapClus;
    v->bitmapSize = visitor.bitmapSize;
    v->upcaseClus = visitor.upcaseClus;
    v->upcaseOfs = upcaseOfs;
    v->labelOfs = visitor.labelOfs;
    const int64_t before = v->rootOfs - (int64_t{512} << v->superBlock.blockbits);
    v->setDiskOffset(before > 0 ? before : 0);
    v->name = visitor.label.text();
    auto* root = new TExFATVolumeItem(v->name, v.get(), 0, 0, true);
    v->setRootItem(root);
    root->setFlag(TVolumeItem::IS_FS_ROOT | TVolumeItem::LOST, true);
    LogFmt(TLogLevel::Info, "TExFATLostFileScanVisitor.RootHeapFound: created new volume \"%s\" at %d (rootOfs=%d, labelOfs=%d)",
           v->name, v->diskOffset, v->rootOfs, v->labelOfs);
    if (visitor.sequence) visitor.sequence->flags |= TDirEntriesSeq::flagRoot;
    if (lastFoundFATOfs > 0) {
        // The FAT begins the volume.
        v->setDiskOffset(lastFoundFATOfs);
        v->superBlock.fatblockstart = 0;
        v->superBlock.fatcount = 1;
        lastFoundFATOfs = 0;
    }
    currVolOwned_ = std::move(v);
    currVol = currVolOwned_.get();
}

void TexFATAnalyser::CloseCurrVol()
{
    if (!currVol) return;
    currVol->endOfs = static_cast<int64_t>(owner->scanDiskOfs) - 1;
    if (!currVol->entrySequences.empty()) {
        LogFmt(TLogLevel::Info, "TExFATLostFileScanVisitor.CloseCurrVol: adding exFAT volume \"%s\" at %d to GUI",
               currVol->name, currVol->diskOffset);
        TExFATVolume* handed = currVol;
        if (owner->addVolume(TFileSystemType::ExFAT, std::move(currVolOwned_))) {
            foundVolumes.push_back(handed);
            owner->fireItemChanged(owner->getRootItem());
            fireObjectFound(handed);
        }
    } else {
        // The walk that opened the next volume may still read through this one.
        retired_.push_back(std::move(currVolOwned_));
    }
    currVolOwned_.reset();
    currVol = nullptr;
}

void TexFATAnalyser::finishFoundVolumes()
{
    LogFmt(TLogLevel::Info, "TexFATAnalyser.finishFoundVolumes: processing %d volumes", foundVolumes.size());
    for (TExFATVolume* v : foundVolumes)
        if (v && !v->entrySequences.empty()) finishVolume(*v);
}

void TexFATAnalyser::finishVolume(TExFATVolume& v)
{
    LogFmt(TLogLevel::Info, "TexFATAnalyser.finishFoundVolumes: processing volume \"%s\", ofs=%d", v.name, v.diskOffset);
    LogFmt(TLogLevel::Info, "diskOfs=%d, status=%d, endOfs=%d, bitmapOfs=%d, upcaseOfs=%d, rootOfs=%d, labelOfs=%d",
           v.diskOffset, v.flags, v.endOfs, v.bitmapOfs, v.upcaseOfs, v.rootOfs, v.labelOfs);
    const int64_t diskOfsOrig = v.diskOffset;
    TExFATSuperBlock& sb = v.superBlock;

    int64_t best = 0;
    if (v.upcaseClus && v.bitmapClus && v.upcaseClus != v.bitmapClus) {
        best = std::llabs(v.upcaseOfs - v.bitmapOfs) /
               std::llabs(int64_t{v.upcaseClus} - int64_t{v.bitmapClus});
        if (!IsValidClusterSize(best)) best = 0;
    }
    if (best == 0) {
        int64_t size = v.endOfs - diskOfsOrig;
        if (size < 0) size = v.disk->getSize();
        std::vector<int32_t> candidates;
        BuildClusterSizeCandidates(&candidates, size);
        std::vector<std::pair<int32_t, int64_t>> results;
        int64_t bestHits = 0;
        for (const int32_t c : candidates) {
            int64_t hits = 0;
            if (adaptVolumeToClusterSize(v, diskOfsOrig, c))
                for (const auto& sequence : v.entrySequences)
                    for (const TContainerInfo& folder : sequence->containers)
                        if (folder.firstCluster >= 2 && v.findSequence(v.clusterDiskOfs(folder.firstCluster))) ++hits;
            results.emplace_back(c, hits);
            if (hits > bestHits) {
                bestHits = hits;
                best = c;
            }
        }
        if (bestHits == 0) {
            best = CalcClusterSize(v);
            LogFmt(TLogLevel::Info, "Cluster probing failed. Using estimated bestClusterSize=%d", best);
        } else {
            Log(TLogLevel::Info, "Cluster probing results:");
            for (const auto& [c, hits] : results) LogFmt(TLogLevel::Info, "clusSize=%d ; hits=%d", c, hits);
            LogFmt(TLogLevel::Info, "BestClusterSize=%d", best);
        }
    }
    LogFmt(TLogLevel::Info, "Setting bestClusterSize=%d", best);
    if (!adaptVolumeToClusterSize(v, diskOfsOrig, best))
        LogFmt(TLogLevel::Warning, "Setting bestClusterSize=%d failed!", best);

    auto* root = dynamic_cast<TExFATVolumeItem*>(v.rootItem);
    const int64_t heapOfs = static_cast<int64_t>(sb.clusterblockstart << sb.blockbits);
    if (v.rootOfs >= v.diskOffset + heapOfs) {
        const uint64_t rootCluster = (static_cast<uint64_t>(v.rootOfs - v.diskOffset - heapOfs) >> sb.blockbits >>
                                      sb.blocksperclusterbits) + 2;
        if (root) root->firstCluster = rootCluster;
        sb.rootdircluster = rootCluster;
        LogFmt(TLogLevel::Info, "Root cluster=%d, rootOfs=%d, diskOfs=%d", rootCluster, v.rootOfs, v.diskOffset);
    } else {
        LogFmt(TLogLevel::Error, "rootOfs=%d < diskOfs=%d !", v.rootOfs, v.diskOffset);
    }

    // Its deleted files are held against the allocation its root names.
    v.readBitmapOfEntry();

    LogFmt(TLogLevel::Info, "Sorting/marking %d sequences", v.entrySequences.size());
    markFolderContents(v);
    // Where the table holds the root's chain, the root is read through it,
    // as a mount reads it: the runs found in its clusters are its, with the
    // entry sets that its cluster ends cut in two, and the clusters behind
    // them are not.
    const auto rootClusters = root ? rootChainRanges(v) : std::vector<std::pair<int64_t, int64_t>>{};
    if (!rootClusters.empty()) root->addChildren(0);
    // Where a run's own entries end: one that starts in a root cluster is
    // the root's (0); one that starts in front of a root cluster and runs on
    // into it is another folder's, or a file's bytes that pass for entries,
    // only up to that cluster's start, as no folder's entries go on into
    // the root's.
    const auto ownEnd = [&](const TDirEntriesSeq& sequence) {
        int64_t end = std::max(sequence.endOfs, sequence.startOfs + 1);
        for (const auto& [first, last] : rootClusters) {
            if (sequence.startOfs >= first && sequence.startOfs < last) return int64_t{0};
            if (sequence.startOfs < first && end > first) end = first;
        }
        return end;
    };
    std::vector<std::unique_ptr<TDirEntriesSeq>> runFronts;
    // The folders the root and its tree list are that bitmap's live files;
    // those whose entries lie outside them (a format took the root that
    // named them) are lost, and none of its: they are held against it too.
    const bool rootFound = std::any_of(v.entrySequences.begin(), v.entrySequences.end(), [](const auto& sequence) {
        return (sequence->flags & TDirEntriesSeq::flagRoot) != 0;
    });
    v.allocationOfAnother = rootFound && !v.bitmap.empty();

    LogFmt(TLogLevel::Info, "Adding root volume items in %d sequences", v.entrySequences.size());
    const size_t count = v.entrySequences.size();
    // The folders whose entry is gone (a format took the root) stay apart:
    // each orphaned cluster of entries, with the ones that run on from it
    // into the clusters after it, is a folder of its own, named by its
    // first cluster.
    std::vector<TDirEntriesSeq*> orphaned;
    for (size_t k = 0; k < count; ++k) {
        if (k % 512 == 0) LogFmt(TLogLevel::Info, "checking exFAT sequence %d/%d", k, count);
        TDirEntriesSeq& sequence = *v.entrySequences[k];
        if (sequence.flags & TDirEntriesSeq::flagFolderContent) continue;
        sequence.flags |= TDirEntriesSeq::flagListed;
        if (!root) continue;
        const int64_t end = ownEnd(sequence);
        if (end == 0) continue;
        if (sequence.flags & TDirEntriesSeq::flagRoot) {
            root->addChildrenFromSequence(sequence, 0);
        } else if (end < sequence.endOfs) {
            if (auto front = runFront(v, sequence, end)) {
                orphaned.push_back(front.get());
                runFronts.push_back(std::move(front));
            }
        } else {
            orphaned.push_back(&sequence);
        }
    }
    std::stable_sort(orphaned.begin(), orphaned.end(),
                     [](const TDirEntriesSeq* a, const TDirEntriesSeq* b) { return a->startOfs < b->startOfs; });
    const int64_t clusterSize = static_cast<int64_t>(v.superBlock.clustersize);
    const int64_t heapStart = v.clusterDiskOfs(2);
    TVolumeItem* folder = nullptr;
    int64_t folderEnd = 0;
    for (TDirEntriesSeq* sequence : orphaned) {
        // Entries in the cluster of the folder's last ones, or right behind
        // a cluster the folder filled, are more of that folder.
        const auto clusterOf = [&](int64_t offset) { return (offset - heapStart) / clusterSize; };
        const bool runsOn = folder && clusterSize > 0 && sequence->startOfs >= heapStart && folderEnd > heapStart &&
                            (clusterOf(sequence->startOfs) == clusterOf(folderEnd - 1) ||
                             ((folderEnd - heapStart) % clusterSize == 0 && sequence->startOfs == folderEnd));
        if (!runsOn) {
            if (!v.orphanedFolder) {
                auto orphans = std::make_unique<TExFATVolumeItem>(owner->translate("OrphanedFolders"), &v, 0, 0, true);
                orphans->setFlag(TVolumeItem::DELETED, true);
                if (root->addChild(orphans.get())) v.orphanedFolder = orphans.release();
            }
            if (!v.orphanedFolder) break;
            // Named by the cluster of its first set: the bytes in front of
            // a folder's first cluster (a file's tail) may pass for free
            // entries that run on into it.
            const int64_t firstEntry = sequence->firstSetOfs >= 0 ? sequence->firstSetOfs : sequence->startOfs;
            const int64_t cluster =
                clusterSize > 0 && firstEntry >= heapStart ? (firstEntry - heapStart) / clusterSize + 2 : 0;
            auto made = std::make_unique<TExFATVolumeItem>(
                owner->translateNumbered("LostFolderAtCluster", "Cluster %d", cluster), &v, 0, 0, true);
            made->setFlag(TVolumeItem::LOST | TVolumeItem::NOADDCHILDREN, true);
            if (!v.orphanedFolder->addChild(made.get())) continue;
            folder = made.release();
        }
        static_cast<TExFATVolumeItem*>(folder)->addChildrenFromSequence(*sequence, TVolumeItem::LOST);
        folderEnd = std::max(folderEnd, sequence->endOfs);
    }
    Log(TLogLevel::Info, "----volume finished----");
}

namespace {

// Counts the sets a walk reports.
class TSetCounter final : public TExFATDirectoryVisitor {
public:
    using TExFATDirectoryVisitor::TExFATDirectoryVisitor;
    void visitLabel(const TExFATLabel&) override {}
    void visitBitmap() override {}
    void visitUpcaseTable(uint32_t) override {}
    void visitFileEntrySet() override { ++sets; }

    int64_t sets = 0;
};

}  // namespace

std::unique_ptr<TDirEntriesSeq> TexFATAnalyser::runFront(TExFATVolume& v, const TDirEntriesSeq& sequence, int64_t end)
{
    constexpr int64_t entrySize = TExFATDirectoryParser::EntrySize;
    if (end <= sequence.startOfs || end > sequence.endOfs) return nullptr;
    auto front = std::make_unique<TDirEntriesSeq>();
    front->startOfs = sequence.startOfs;
    front->firstSetOfs = sequence.firstSetOfs;
    front->endOfs = end;
    front->flags = sequence.flags;
    // A walk takes one slot a step: the slots in front of end are its
    // entries, and a set that end cuts is not reported.
    front->entryCount = static_cast<uint32_t>(std::min<int64_t>((end - sequence.startOfs) / entrySize,
                                                                sequence.entryCount));
    auto parser = TExFATDirectoryParser::CreateForOffset(&v, false, front->startOfs);
    parser->maxEntries = front->entryCount;
    TSetCounter counter(parser.get());
    parser->parse(&counter, true);
    if (counter.sets == 0) return nullptr;
    front->setCount = static_cast<uint32_t>(counter.sets);
    return front;
}

std::vector<std::pair<int64_t, int64_t>> TexFATAnalyser::rootChainRanges(TExFATVolume& v)
{
    std::vector<std::pair<int64_t, int64_t>> ranges;
    const int64_t clusterSize = v.superBlock.clustersize;
    if (clusterSize <= 0 || v.superBlock.fatcount == 0) return ranges;
    // A folder holds at most 256 MiB of entries.
    const uint64_t maxClusters =
        std::min<uint64_t>((uint64_t{1} << 28) / static_cast<uint64_t>(clusterSize) + 1, v.superBlock.clustercount);
    TExFATFatWindow fat(&v);
    uint64_t cluster = v.superBlock.rootdircluster;
    for (uint64_t n = 0; n < maxClusters && v.inHeap(cluster); ++n) {
        const int64_t start = v.clusterDiskOfs(cluster);
        ranges.emplace_back(start, start + clusterSize);
        // Only a link the table holds leads on, up to its end mark: a root
        // has no length to take the clusters after it by.
        const uint32_t next = fat.entry(cluster);
        if (next == 0xFFFFFFFF) return ranges;
        if (next < 2 || next >= 0xFFFFFFF7) break;
        cluster = next;
    }
    return {};
}

void TexFATAnalyser::markFolderContents(TExFATVolume& v)
{
    std::vector<TDirEntriesSeq*> byStart;
    byStart.reserve(v.entrySequences.size());
    for (const auto& sequence : v.entrySequences) byStart.push_back(sequence.get());
    std::sort(byStart.begin(), byStart.end(),
              [](const TDirEntriesSeq* a, const TDirEntriesSeq* b) { return a->startOfs < b->startOfs; });
    const auto markIn = [&](int64_t from, int64_t to) {
        auto it = std::lower_bound(byStart.begin(), byStart.end(), from,
                                   [](const TDirEntriesSeq* s, int64_t ofs) { return s->startOfs < ofs; });
        for (; it != byStart.end() && (*it)->startOfs < to; ++it)
            if (!((*it)->flags & TDirEntriesSeq::flagRoot)) (*it)->flags |= TDirEntriesSeq::flagFolderContent;
    };
    const int64_t clusterSize = v.superBlock.clustersize;
    // A folder holds at most 256 MiB of entries.
    const uint64_t maxClusters = (uint64_t{1} << 28) / static_cast<uint64_t>(clusterSize) + 1;
    TExFATFatWindow fat(&v);
    for (const auto& sequence : v.entrySequences) {
        for (const TContainerInfo& folder : sequence->containers) {
            if (folder.firstCluster < 2) continue;
            // A folder's later clusters are where its chain (or, without
            // one, the clusters that follow) leads, as its listing reads them.
            const uint64_t clusters = std::clamp<uint64_t>(
                (folder.dataLength + static_cast<uint64_t>(clusterSize) - 1) / static_cast<uint64_t>(clusterSize), 1,
                std::min<uint64_t>(maxClusters, v.superBlock.clustercount));
            const bool chained = !folder.contiguous && v.superBlock.fatcount > 0;
            uint64_t cluster = folder.firstCluster;
            for (uint64_t n = 0; n < clusters && v.inHeap(cluster); ++n) {
                const int64_t start = v.clusterDiskOfs(cluster);
                markIn(start, start + clusterSize);
                if (!chained) {
                    ++cluster;
                    continue;
                }
                bool end = false;
                cluster = NextChainCluster(fat.entry(cluster), cluster, end);
                if (end) break;
            }
        }
        sequence->containers = {};
    }
}

bool TexFATAnalyser::adaptVolumeToClusterSize(TExFATVolume& v, int64_t diskOfsOrig, int64_t c)
{
    int64_t anyOfs = 0;
    int64_t anyClus = 0;
    if (v.upcaseOfs > 0 && v.upcaseClus != 0) {
        anyOfs = v.upcaseOfs - diskOfsOrig;
        anyClus = v.upcaseClus;
    } else if (v.bitmapOfs > 0 && v.bitmapClus != 0) {
        anyOfs = v.bitmapOfs - diskOfsOrig;
        anyClus = v.bitmapClus;
    } else if (v.rootOfs > 0) {
        anyOfs = v.rootOfs - diskOfsOrig;
        anyClus = 4;
    } else {
        return false;
    }
    if (anyOfs < 0 || anyClus < 2) {
        LogFmt(TLogLevel::Error,
               "adaptVolumeToClusterSize: anyOfs=%d < diskOfsOrig=%d OR anyClus=%d < 2; probeClusterSize=%d => discarded",
               anyOfs, diskOfsOrig, anyClus, c);
        return false;
    }
    if (!IsValidClusterSize(c)) return false;
    const int64_t clusStartOfs = anyOfs - (anyClus - 2) * c;
    LogFmt(TLogLevel::Info, "adaptVolumeToClusterSize: anyOfs=%d, anyClus=%d => clusStartOfs=%d", anyOfs, anyClus,
           clusStartOfs);
    if (clusStartOfs < 0) {
        LogFmt(TLogLevel::Error, "adaptVolumeToClusterSize: clusStartOfs=%d < 0 ; probeClusterSize=%d", clusStartOfs, c);
        return false;
    }
    TExFATSuperBlock& sb = v.superBlock;
    sb.clusterblockstart = static_cast<uint64_t>(clusStartOfs / sb.blocksizeLogical);
    const int64_t r = clusStartOfs % sb.blocksizeLogical;
    if (r != 0) LogFmt(TLogLevel::Info, "adaptVolumeToClusterSize: changing diskOfs to block boundary=%d", diskOfsOrig + r);
    v.diskOffset = diskOfsOrig + r;
    sb.setClusterSize(c);
    v.setAllocationBlockSize(static_cast<int32_t>(c));
    sb.clustercount = static_cast<uint64_t>(v.disk->getSize() / c);
    LogFmt(TLogLevel::Info, "clusterBlockStart=%d, clusCount=%d", sb.clusterblockstart, sb.clustercount);
    return true;
}

int64_t TexFATAnalyser::CalcClusterSize(TExFATVolume& v)
{
    LogFmt(TLogLevel::Info, "TexFATAnalyser.CalcClusterSize: determining best clustersize via %d sequence offsets",
           v.entrySequences.size());
    std::map<uint32_t, uint32_t> histogram;
    for (size_t i = 1; i < v.entrySequences.size(); ++i) {
        const int64_t earlier = v.entrySequences[i - 1]->startOfs;
        const int64_t d = v.entrySequences[i]->startOfs - earlier;
        if (earlier <= 0 || d <= 0 || d >= (int64_t{1} << 31)) continue;
        ++histogram[static_cast<uint32_t>(d)];
    }
    minDiff = minCount = maxDiff = maxCount = 0;
    if (!histogram.empty()) {
        minDiff = histogram.begin()->first;
        minCount = histogram.begin()->second;
        maxDiff = histogram.rbegin()->first;
        maxCount = histogram.rbegin()->second;
    }
    int64_t best = 32768;
    if (minDiff > 0 && IsValidClusterSize(minDiff)) {
        best = minDiff;
        LogFmt(TLogLevel::Info, "using minimum difference between sequences for clustersize=%d", best);
    } else if (maxDiff > 0 && IsValidClusterSize(maxDiff)) {
        best = maxDiff;
        LogFmt(TLogLevel::Info, "using histogram maximum for clustersize=%d", best);
    } else {
        LogFmt(TLogLevel::Info, "All detected clustersizes invalid. Using default value for clustersize=%d", best);
    }
    LogFmt(TLogLevel::Info, "TexFATAnalyser.CalcClusterSize: best-clustersize=%d ; min=%d, minCount=%d, max=%d; maxCount=%d",
           best, minDiff, minCount, maxDiff, maxCount);
    return best;
}

}  // namespace vestrel
