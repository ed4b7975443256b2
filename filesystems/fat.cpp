// SPDX-License-Identifier: GPL-3.0-or-later
#include "filesystems/fat.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>

#include "core/numbers.h"
#include "disks/disks.h"
#include "engine/params.h"
#include "engine/recoveryutils.h"

namespace vestrel {

namespace {

bool IsUsedOrEOF(uint32_t state) noexcept
{
    return (state & (fesUsed | fesEOF)) != 0;
}

constexpr uint32_t kDeletedOrLost = static_cast<uint32_t>(TVolumeItem::DELETED | TVolumeItem::LOST);

// The largest disk block that a file's last bytes are read through in the
// same device call as the blocks before them.
constexpr size_t kLastBlockBytes = 4096;

}  // namespace

const char* FatTypeName(TFatType type) noexcept
{
    switch (type) {
    case TFatType::FAT12: return "FAT12";
    case TFatType::FAT16: return "FAT16";
    case TFatType::FAT32: return "FAT32";
    default: return "FAT n/a";
    }
}

TFATEntryState classifyFATEntry(TFatType fatType, int64_t value) noexcept
{
    if (value == 0) return fesFree;
    int64_t eof = 0;
    int64_t bad = 0;
    switch (fatType) {
    case TFatType::FAT12:
        eof = 0xFF8;
        bad = 0xFF1;
        break;
    case TFatType::FAT16:
        eof = 0xFFF8;
        bad = 0xFFF1;
        break;
    case TFatType::FAT32:
        eof = 0x0FFFFFF8;
        bad = 0x0FFFFFF1;
        break;
    default: return fesUsed;
    }
    if (value >= eof) return fesEOF;
    if (value >= bad) return fesBad;
    return fesUsed;
}

const char* FATEntryStateName(uint32_t state) noexcept
{
    switch (state) {
    case fesUsed: return "used";
    case fesFree: return "free";
    case fesBad: return "bad";
    case fesEOF: return "eof";
    default: return "";
    }
}

// ---- TFATReverseLookupTable ---------------------------------------------------

void TFATReverseLookupTable::add(int64_t firstCluster, int64_t lastCluster, uint32_t ownerCreated)
{
    ownerTimes_.push_back(ownerCreated);
    ranges_.Add(&ownerTimes_.back(), firstCluster, lastCluster);
}

bool TFATReverseLookupTable::find(int64_t cluster, int64_t& lastCluster, uint32_t& ownerCreated) const
{
    int64_t remaining = 0;
    const int64_t index = ranges_.Find(cluster, remaining);
    if (index < 0) return false;
    const TRange& range = ranges_.Get(index);
    lastCluster = range.last;
    ownerCreated = *static_cast<const uint32_t*>(range.data);
    return true;
}

// ---- TFAT ---------------------------------------------------------------------

TFAT::TFAT(TFATVolume* volume, TFatType fatType, int64_t fatOfs, int64_t fatSize, uint32_t fatCount)
    : fatType(fatType), fatOfs(fatOfs), fatSize(fatSize), fatCount(fatCount), volume_(volume)
{
    const uint32_t blockSize = volume && volume->disk ? volume->disk->getBlockSize() : 512;
    sectorBuffer_.assign(size_t{kWindowBlocks + 1} * std::max<uint32_t>(blockSize, 1), 0);
}

int64_t TFAT::entryOffset(int64_t cluster) const noexcept
{
    switch (fatType) {
    case TFatType::FAT12: return cluster * 3 / 2;
    case TFatType::FAT16: return cluster * 2;
    case TFatType::FAT32: return cluster * 4;
    default: return -1;
    }
}

int64_t TFAT::getFATEntry(int64_t cluster)
{
    if (useFat == 0) return cluster + 1;
    if (!volume_) return 0;
    std::lock_guard guard(volume_->accessLock());
    return readEntry(cluster);
}

int64_t TFAT::entryWhileLocked(int64_t cluster)
{
    return useFat == 0 ? cluster + 1 : readEntry(cluster);
}

bool TFAT::loadWindow(int64_t sector)
{
    const int64_t blockSize = volume_->disk->getBlockSize();
    // The window ends with the table copy (and the block after it, which
    // a FAT12 entry at its very end reaches into) and with the disk.
    int64_t blocks = kWindowBlocks + 1;
    if (fatSize > 0) {
        const int64_t copyEnd = fatSize * useFat + fatOfs;
        blocks = std::min(blocks, (copyEnd + blockSize - 1) / blockSize + 1 - sector);
    }
    const int64_t volumeBytes = volume_->disk->getSize() - volume_->diskOffset;
    blocks = std::min(blocks, volumeBytes / blockSize - sector);
    if (sector >= singleSectorsUntil_ && blocks > 2 &&
        volume_->read(static_cast<uint32_t>(blocks * blockSize), sectorBuffer_.data(), sector * blockSize)) {
        windowSectors_ = blocks - 1;
        return true;
    }
    if (sector >= singleSectorsUntil_ && blocks > 2) singleSectorsUntil_ = sector + kWindowBlocks;
    windowSectors_ = 1;
    // Two blocks, so that a FAT12 entry across a block boundary is whole;
    // the last block of a disk has no successor to read.
    if (volume_->read(static_cast<uint32_t>(2 * blockSize), sectorBuffer_.data(), sector * blockSize)) return true;
    std::fill(sectorBuffer_.begin(), sectorBuffer_.end(), 0);
    return volume_->read(static_cast<uint32_t>(blockSize), sectorBuffer_.data(), sector * blockSize);
}

int64_t TFAT::readEntry(int64_t cluster)
{
    if (cluster < 0 || !volume_ || !volume_->disk) return 0;
    const int64_t entryOfs = entryOffset(cluster);
    if (entryOfs < 0) return 0;
    // An entry beyond the table is not part of it: it reads as free.
    if (fatSize > 0 && entryOfs >= fatSize) return 0;
    const int64_t volumeOfs = fatSize * (useFat - 1) + fatOfs + entryOfs;
    // The window lies inside the disk, which was checked as it was loaded:
    // the entries of a walk or a pass over the table are mostly read from
    // the window before, without asking the disk its size again.
    if (cachedSector_ >= 0) {
        const int64_t inWindow = volumeOfs - cachedSector_ * windowBlockSize_;
        if (inWindow >= 0 && inWindow < windowSectors_ * windowBlockSize_)
            return decodeEntry(sectorBuffer_.data() + inWindow, cluster);
    }
    // Nor is one past the disk's end (a table the boot sector makes larger
    // than an image cut short holds): no read could find it.
    if (volumeOfs >= volume_->disk->getSize() - volume_->diskOffset) return 0;
    const int64_t blockSize = volume_->disk->getBlockSize();
    const int64_t sector = volumeOfs / blockSize;
    // A walk asks for many entries of one sector in a row: a sector that
    // could not be read is not read (and logged) again for each of them.
    if (sector == failedSector_) return 0;
    // An entry inside the window was read above: this one needs its own.
    if (!loadWindow(sector)) {
        Log(TLogLevel::Error, "error reading FAT");
        cachedSector_ = -1;
        failedSector_ = sector;
        return 0;
    }
    cachedSector_ = sector;
    windowBlockSize_ = blockSize;
    failedSector_ = -1;
    return decodeEntry(sectorBuffer_.data() + (volumeOfs - sector * blockSize), cluster);
}

int64_t TFAT::decodeEntry(const uint8_t* p, int64_t cluster) const noexcept
{
    switch (fatType) {
    case TFatType::FAT12: {
        const uint16_t word = LE16(p);
        return (cluster & 1) ? (word >> 4) : (word & 0xFFF);
    }
    case TFatType::FAT16: return LE16(p);
    case TFatType::FAT32: return LE32(p) & 0x0FFFFFFF;
    default: return 0;
    }
}

bool TFAT::startsInChainMode(int64_t startValue, uint32_t itemFlags) const noexcept
{
    return IsUsedOrEOF(classifyFATEntry(fatType, startValue)) && (itemFlags & kDeletedOrLost) == 0;
}

bool TFAT::ownedByOlderFile(const TFATReverseLookupTable* owners, int64_t cluster, int64_t entryValue,
                            uint32_t ownerStamp, int64_t& lastOwned) const
{
    if (!owners || !IsUsedOrEOF(classifyFATEntry(fatType, entryValue))) return false;
    uint32_t ownerCreated = 0;
    if (!owners->find(cluster, lastOwned, ownerCreated)) return false;
    return ownerCreated < ownerStamp;
}

bool TFAT::getClusterAtOffset(int64_t& cluster, uint32_t ownerStamp, uint32_t itemFlags, int64_t offset,
                              int64_t startCluster, const TFATReverseLookupTable* owners)
{
    const int64_t clusterSize = volume_ ? volume_->clusterSize() : 0;
    if (clusterSize <= 0 || offset < 0) return false;
    std::lock_guard guard(volume_->accessLock());
    const int64_t target = (offset / clusterSize) * clusterSize;
    // No file holds more clusters than the volume: a chain that seems to
    // reach further loops.
    const int64_t clusterCount = volume_->ClusterCount;
    if (clusterCount > 0 && offset / clusterSize >= clusterCount) return false;
    const bool chainAtStart = startsInChainMode(startCluster, itemFlags);

    int64_t cur = startCluster;
    int64_t pos = 0;
    bool chainMode = chainAtStart;
    if (walk_.valid && walk_.startCluster == startCluster && walk_.ownerStamp == ownerStamp &&
        walk_.chainModeAtStart == chainAtStart && walk_.ownerTable == owners && walk_.position <= target) {
        cur = walk_.cluster;
        pos = walk_.position;
        chainMode = walk_.chainMode;
    }
    // Every step either advances pos by a cluster or moves cur strictly
    // forward past a finite range, so the walk ends.
    while (pos < target) {
        const int64_t entry = entryWhileLocked(cur);
        const TFATEntryState state = classifyFATEntry(fatType, entry);
        if (chainMode) {
            if (state == fesUsed) {
                cur = entry;
                pos += clusterSize;
                continue;
            }
            if (state == fesBad) {
                ++cur;
                pos += clusterSize;
                continue;
            }
            if (state == fesEOF) {
                walk_.valid = false;
                return false;
            }
            chainMode = false;
        }
        ++cur;
        pos += clusterSize;
        // The cluster the walk arrives at is tested too, also the last one:
        // a range of an older file is never taken for this file's data.
        int64_t lastOwned = 0;
        while (ownedByOlderFile(owners, cur, entryWhileLocked(cur), ownerStamp, lastOwned)) cur = lastOwned + 1;
        // Past the data area there is nothing more of this file.
        if (!volume_->isDataCluster(cur)) {
            walk_.valid = false;
            return false;
        }
    }
    walk_ = {true, startCluster, ownerStamp, chainAtStart, owners, pos, cur, chainMode};
    cluster = cur;
    return true;
}

int64_t TFAT::countContiguousClusters(int64_t& runLength, uint32_t ownerStamp, uint32_t itemFlags, int64_t maxRun,
                                      int64_t startCluster, const TFATReverseLookupTable* owners)
{
    runLength = 1;
    if (!volume_) return 0;
    std::lock_guard guard(volume_->accessLock());
    // No run is longer than the volume, whatever the caller asks.
    if (volume_->ClusterCount > 0) maxRun = std::min<int64_t>(maxRun, volume_->ClusterCount);
    int64_t cur = startCluster;
    int64_t entry = entryWhileLocked(cur);
    if (maxRun <= 1) return entry;
    bool chainMode = startsInChainMode(entry, itemFlags);
    for (;;) {
        const TFATEntryState state = classifyFATEntry(fatType, entry);
        int64_t next = cur + 1;
        if (chainMode) {
            if (state == fesUsed)
                next = entry;
            else if (state == fesEOF)
                return entry;
            else if (state == fesFree)
                chainMode = false;
        } else if (cur != startCluster) {
            // The cluster belongs to an older existing file: the run ends
            // before it, and the walk goes on after that file's range.
            int64_t lastOwned = 0;
            if (ownedByOlderFile(owners, cur, entry, ownerStamp, lastOwned)) {
                --runLength;
                return lastOwned + 1;
            }
        }
        if (next != cur + 1) return entry;
        ++runLength;
        if (runLength >= maxRun) return entry;
        cur = next;
        entry = entryWhileLocked(cur);
    }
}

int64_t TFAT::nextInChain(int64_t cluster)
{
    const int64_t entry = entryWhileLocked(cluster);
    int64_t next = -1;
    switch (classifyFATEntry(fatType, entry)) {
    case fesUsed: next = entry; break;
    case fesBad: next = cluster + 1; break;
    default: return -1;
    }
    return volume_->isDataCluster(next) ? next : -1;
}

int64_t TFAT::clustersBeforeLoop(int64_t startCluster, int64_t maxClusters)
{
    if (!volume_ || maxClusters < 2 || !volume_->isDataCluster(startCluster)) return -1;
    std::lock_guard guard(volume_->accessLock());
    const TChainShape shape = chainShape(startCluster);
    return shape.loops && shape.clusters < maxClusters ? shape.clusters : -1;
}

TFAT::TChainShape TFAT::chainShape(int64_t startCluster)
{
    if (walked_.empty() || shapesOfCopy_ != useFat) {
        // A chain never holds more clusters than the volume, and nothing
        // past the disk's end can be read: a cluster past either ends it.
        // So a boot sector that overstates the count sizes no bitmap.
        const int64_t clusterBytes = std::max<int64_t>(volume_->clusterSize(), 1);
        const int64_t onDisk = volume_->disk ? volume_->disk->getSize() / clusterBytes : 0;
        const auto clusters = static_cast<size_t>(std::min(volume_->maxClustersOfFile(), onDisk) + 2);
        walked_.assign(clusters, false);
        onLoop_.assign(clusters, false);
        shapes_.clear();
        shapesOfCopy_ = useFat;
    }
    const auto inVolume = [&](int64_t cluster) {
        return cluster >= 0 && static_cast<size_t>(cluster) < walked_.size();
    };
    if (!inVolume(startCluster)) return {1, false};
    if (walked_[static_cast<size_t>(startCluster)]) return shapeOfWalked(startCluster);

    // Every cluster joins one path only: the walk stops at the first
    // cluster that this or an earlier walk passed.
    std::vector<int64_t> path;
    int64_t next = startCluster;
    while (inVolume(next) && !walked_[static_cast<size_t>(next)]) {
        walked_[static_cast<size_t>(next)] = true;
        path.push_back(next);
        next = nextInChain(next);
    }
    const auto length = static_cast<int64_t>(path.size());
    int64_t loopStart = length;
    TChainShape after;
    if (inVolume(next)) {
        const auto at = std::find(path.begin(), path.end(), next);
        if (at != path.end()) {
            loopStart = at - path.begin();
            for (int64_t i = loopStart; i < length; ++i) onLoop_[static_cast<size_t>(path[static_cast<size_t>(i)])] = true;
        } else {
            after = shapeOfWalked(next);
        }
    }
    const int64_t loopLength = length - loopStart;
    for (int64_t i = 0; i < length; ++i) {
        if (i % kShapeSpacing != 0 && i != length - 1 && i != loopStart) continue;
        TChainShape shape{length - i + after.clusters, after.loops};
        if (loopLength > 0) shape = {std::max<int64_t>(loopStart - i, 0) + loopLength, true};
        shapes_[path[static_cast<size_t>(i)]] = shape;
    }
    return shapes_[startCluster];
}

TFAT::TChainShape TFAT::shapeOfWalked(int64_t cluster)
{
    // A loop's clusters all hold the loop; a cluster in front of it holds
    // its steps to the loop besides.
    int64_t toLoop = -1;
    const auto limit = static_cast<int64_t>(walked_.size());
    for (int64_t steps = 0; steps < limit; ++steps) {
        const auto at = static_cast<size_t>(cluster);
        if (toLoop < 0 && onLoop_[at]) toLoop = steps;
        if (const auto kept = shapes_.find(cluster); kept != shapes_.end()) {
            if (toLoop >= 0) return {toLoop + kept->second.clusters, true};
            return {steps + kept->second.clusters, kept->second.loops};
        }
        cluster = nextInChain(cluster);
        // A table that reads otherwise now (a block that failed once) ends
        // the chain where it leaves what was walked.
        if (cluster < 0 || static_cast<size_t>(cluster) >= walked_.size() || !walked_[static_cast<size_t>(cluster)])
            return {steps + 1, false};
    }
    return {limit, false};
}

void TFAT::dump()
{
    Log(TLogLevel::Debug, "--------TFAT.dump--------");
    LogFmt(TLogLevel::Debug, "fatType:  %s", FatTypeName(fatType));
    LogFmt(TLogLevel::Debug, "fatOfs:   %d", fatOfs);
    LogFmt(TLogLevel::Debug, "fatSize:  %d", fatSize);
    LogFmt(TLogLevel::Debug, "fatCount: %d", fatCount);
    LogFmt(TLogLevel::Debug, "useFat:   %d", useFat);
    if (!LogPasses(TLogLevel::Info)) return;
    for (int64_t cluster = 0; cluster < 20; ++cluster) {
        const int64_t value = getFATEntry(cluster);
        LogFmt(TLogLevel::Info, "cluster %d: %08X (%s)", cluster, value,
               FATEntryStateName(classifyFATEntry(fatType, value)));
    }
}

// ---- TFATVolume -----------------------------------------------------------------

namespace fatboot {
bool hasBootSignature(const uint8_t* sector) noexcept
{
    const uint8_t media = sector[21];
    return sector[510] == 0x55 && sector[511] == 0xAA && (media == 0xF0 || media >= 0xF8);
}

int64_t totalSectors(const uint8_t* sector) noexcept
{
    if (const uint16_t count16 = LE16(sector + 19)) return count16;
    if (const uint32_t count32 = LE32(sector + 32)) return count32;
    // A FAT32 volume too large for 32 bits keeps its count in 64 bits where
    // the type text "FAT32   " stands otherwise. Counts far past what 2^28
    // clusters of 128 sectors and two full FATs take are not a FAT's.
    constexpr uint64_t MaxSectors64 = uint64_t{1} << 40;
    if (LE16(sector + 22) != 0 || std::memcmp(sector + 82, "FAT32   ", 8) == 0) return 0;
    const uint64_t count64 = LE64(sector + 82);
    return count64 <= MaxSectors64 ? static_cast<int64_t>(count64) : 0;
}
}  // namespace fatboot

TFATVolume::TFATVolume(TDisk* disk, TScanParams* scanParams) : TVolume(disk, scanParams)
{
    if (disk) setAllocationBlockSize(static_cast<int32_t>(disk->getBlockSize()));
    kindCode = kind::FAT;
}

TFATVolume::~TFATVolume()
{
    reverseLookup_.reset();
    // A root that hangs in a result tree belongs to that tree.
    if (rootItem && !rootItem->parent) delete rootItem;
    fat.reset();
}

bool TFATVolume::isDataCluster(int64_t cluster) const noexcept
{
    if (cluster < 2) return false;
    return ClusterCount == 0 || cluster <= int64_t{ClusterCount} + 1;
}

int64_t TFATVolume::maxClustersOfFile() const noexcept
{
    if (ClusterCount > 0) return ClusterCount;
    const int64_t cs = clusterSize();
    return disk && cs > 0 ? disk->getSize() / cs : 0;
}

bool TFATVolume::isAllocationBlockUsed(int64_t cluster)
{
    if (!liveTreeClusters.empty())
        return cluster >= 0 && cluster < static_cast<int64_t>(liveTreeClusters.size()) &&
               liveTreeClusters[static_cast<size_t>(cluster)];
    if (!fat) return false;
    return IsUsedOrEOF(classifyFATEntry(fat->fatType, fat->getFATEntry(cluster)));
}

int64_t TFATVolume::getAllocationBlockEnd()
{
    if (!liveTreeClusters.empty()) return static_cast<int64_t>(liveTreeClusters.size());
    if (!fat || fat->useFat == 0 || ClusterCount <= 0) return 0;
    return int64_t{ClusterCount} + 2;
}

std::string TFATVolume::getFileSystemName()
{
    return fatType() == TFatType::FATnone ? std::string("FAT") : std::string(FatTypeName(fatType()));
}

int64_t TFATVolume::getTotalClusterCount()
{
    return ClusterCount;
}

bool TFATVolume::mapFSStructuresToCollection(TRangeCollection& ranges)
{
    if (!fat || !disk) return false;
    if (volStartBlock != -1) ranges.Add(this, volStartBlock, volStartBlock);
    if (BootBCopyLoc != -1) ranges.Add(this, BootBCopyLoc, BootBCopyLoc);
    const int64_t blockSize = disk->getBlockSize();
    const int64_t tablesBytes = int64_t{fat->fatCount} * fat->fatSize;
    if (blockSize > 0 && tablesBytes > 0) {
        const int64_t first = (fat->fatOfs + diskOffset) / blockSize;
        const int64_t last = (fat->fatOfs + diskOffset + tablesBytes - 1) / blockSize;
        ranges.Add(this, first, last);
    }
    return false;
}

bool TFATVolume::mount(bool addRootItem)
{
    TVolume::mount(addRootItem);
    return mount(addRootItem, false, false);
}

bool TFATVolume::mount(bool addRootItem, bool force, bool withoutBootSector)
{
    const bool mounted = mountGeometry(force, withoutBootSector);
    if (mounted) {
        if (addRootItem && !rootItem) setRootItem(new TFATVolumeItem(name, this, true));
        if (rootItem) {
            rootItem->name = name;
            rootItem->setFlag(TVolumeItem::IS_FS_ROOT, true);
            if (auto* root = dynamic_cast<TFATVolumeItem*>(rootItem)) {
                root->dataCluster = RootDirCluster;
                root->dataOfs = RootDirOfs;
            }
        }
    }
    setFlag(flag_bsondisk, !withoutBootSector);
    setFlag(flag_mountSuccess, mounted);
    if (mounted) setFlag(flag_notyetmounted, false);
    return mounted;
}

bool TFATVolume::mountGeometry(bool force, bool withoutBootSector)
{
    if (!disk) {
        Log(TLogLevel::Error, "mount: no disk assigned");
        return false;
    }
    auto failed = [&](TLogLevel level, auto... formatAndArgs) {
        LogFmt(level, formatAndArgs...);
        return !force;
    };

    uint8_t boot[fatboot::BootSectorSize] = {};
    const bool withBoot = !withoutBootSector;
    if (withBoot) {
        if (!read(sizeof boot, boot, bootSectorOfs)) {
            Log(TLogLevel::Error, "error reading bootblock");
            return false;
        }
        if (!fatboot::hasBootSignature(boot) && bootSectorOfs == 0) {
            const int64_t backup = findBackupBootSector(boot);
            if (backup > 0) {
                LogFmt(TLogLevel::Info, "primary boot sector missing; using the backup at volume offset %d", backup);
                bootSectorOfs = backup;
            } else if (!read(sizeof boot, boot, 0)) {
                return false;
            }
        }
        LogFmt(TLogLevel::Debug, "FATVolume::mount sig: %02X, %02X, media: %02X", boot[510], boot[511], boot[21]);
        if (!fatboot::hasBootSignature(boot)) {
            Log(TLogLevel::Debug, "$55AA bootblock signature is missing");
            if (!force) return false;
        }
        LogFmt(TLogLevel::Info, "BPB_BytesPSec: %d, BPB_SecPerClus: %d", LE16(boot + 11), boot[13]);
        LogFmt(TLogLevel::Info, "BPB_RootEntCnt: %d, BPB_FATsz16: %d, BPB_FATsz32: %d", LE16(boot + 17),
               LE16(boot + 22), LE32(boot + 36));
        LogFmt(TLogLevel::Info, "BPB_TotSec16: %d, BPB_TotSec32: %d, BPB_NumFATs: %d, BPB_RootClus: %d",
               LE16(boot + 19), LE32(boot + 32), boot[16], LE32(boot + 44));
    }
    const int64_t diskBlockSize = disk->getBlockSize();

    int64_t sectorSize = withBoot ? LE16(boot + 11) : diskBlockSize;
    // Sectors are 512, 1024, 2048 or 4096 bytes: every offset below is a
    // multiple of them, and a disk block never straddles two.
    if (sectorSize < 512 || sectorSize > 4096 || !IsSingleBit(static_cast<uint64_t>(sectorSize))) {
        if (failed(TLogLevel::Error, "bootb blockSize=%d => exiting", sectorSize)) return false;
        sectorSize = 512;
    }

    int64_t secPerClus = withBoot ? boot[13] : (diskBlockSize > 0 ? allocationBlockSize / diskBlockSize : 0);
    if (secPerClus < 1 || secPerClus > 128 || !IsSingleBit(static_cast<uint64_t>(secPerClus))) {
        if (failed(TLogLevel::Error, "secPerClus=%d => exiting", secPerClus)) return false;
        secPerClus = 8;
    }
    setAllocationBlockSize(static_cast<int32_t>(sectorSize * secPerClus));
    const int64_t clusterBytes = allocationBlockSize;

    BlockCount = withBoot ? fatboot::totalSectors(boot) : disk->getBlockCount();
    if (BlockCount <= 0) {
        if (failed(TLogLevel::Error, "fBlockCount=0 => exiting")) return false;
        BlockCount = disk->getBlockCount();
    }
    const int64_t volumeBytes = sectorSize * BlockCount;
    declaredBytes = withBoot ? volumeBytes : 0;

    int64_t rootEntries = 0;
    if (withBoot)
        rootEntries = LE16(boot + 17);
    else if (fat && fat->fatType != TFatType::FAT32)
        rootEntries = 64;
    int64_t rootDirSize = (rootEntries * FATDirEntrySize + sectorSize - 1) / sectorSize * sectorSize;
    if (rootDirSize >= volumeBytes) {
        if (failed(TLogLevel::Error, "fRootDirSize=%d => exiting", rootDirSize)) return false;
        rootDirSize = 0;
    }
    RootDirSize = static_cast<uint32_t>(rootDirSize);

    int64_t fatSize = 0;
    int64_t reservedBytes = 0;
    int64_t fatCount = 1;
    if (withBoot) {
        fatSize = (LE16(boot + 22) != 0 ? LE16(boot + 22) : int64_t{LE32(boot + 36)}) * sectorSize;
        reservedBytes = int64_t{LE16(boot + 14)} * sectorSize;
        fatCount = boot[16];
        // The boot sector itself is reserved: with none, the FAT would be read
        // from the boot sector.
        if (reservedBytes == 0) {
            if (failed(TLogLevel::Error, "reservedSectors=0 => exiting")) return false;
            reservedBytes = sectorSize;
        }
    }
    if (fatSize > volumeBytes) {
        if (failed(TLogLevel::Error, "fatSize=%d => exiting", fatSize)) return false;
        fatSize = 0;
    }
    if (fatCount != 1 && fatCount != 2) {
        if (failed(TLogLevel::Error, "fatCount=%d => exiting", fatCount)) return false;
        fatCount = 2;
    }

    if (withBoot) DataOfs = reservedBytes + fatCount * fatSize + RootDirSize;
    firstAllocBlockOfs = std::max<int64_t>(DataOfs - 2 * clusterBytes, 0);

    int64_t clusters = (BlockCount - DataOfs / sectorSize) / secPerClus;
    if (clusters <= 0) {
        LogFmt(TLogLevel::Error, "not a FAT volume (countOfclusters=%d)!", clusters);
        if (!force) return false;
        clusters = BlockCount / secPerClus;
    }
    if (clusters > MaxClusterCount) {
        LogFmt(TLogLevel::Warning, "countOfClusters %d is more than FAT can address; using %d", clusters,
               MaxClusterCount);
        clusters = MaxClusterCount;
    }
    ClusterCount = static_cast<uint32_t>(clusters);
    const TFatType type = clusters < 4085 ? TFatType::FAT12 : (clusters < 65525 ? TFatType::FAT16 : TFatType::FAT32);
    LogFmt(TLogLevel::Info, "countOfClusters: %d", clusters);

    volStartBlock = diskBlockSize > 0 ? diskOffset / diskBlockSize : 0;
    if (type == TFatType::FAT32) {
        if (withBoot) {
            RootDirCluster = LE32(boot + 44);
            if (!isDataCluster(RootDirCluster)) {
                // Cluster 0 would make the boot sector read as the root folder.
                if (failed(TLogLevel::Error, "rootDirCluster=%d => exiting", RootDirCluster)) return false;
                RootDirCluster = 2;
            }
            // The backup boot sector's place is counted in sectors; 0 and
            // 0xFFFF mean there is none.
            const int64_t backupSector = LE16(boot + 50);
            if (diskBlockSize > 0 && backupSector != 0 && backupSector != 0xFFFF)
                BootBCopyLoc = (diskOffset + backupSector * sectorSize) / diskBlockSize;
        }
        RootDirOfs = 0;
    } else {
        RootDirCluster = 0;
        if (withBoot) RootDirOfs = reservedBytes + fatCount * fatSize;
    }
    LogFmt(TLogLevel::Info, "FRootDirCluster=%d, FBootBCopyLoc=%d, FRootDirOfs=%d", RootDirCluster, BootBCopyLoc,
           RootDirOfs);

    if (withBoot) {
        fat = std::make_unique<TFAT>(this, type, reservedBytes, fatSize, static_cast<uint32_t>(fatCount));
        fat->dump();
        name = shortNameToName(boot + (type == TFatType::FAT32 ? 71 : 43), false);
        label_ = labelBytesToText(boot + (type == TFatType::FAT32 ? 71 : 43));
    } else {
        name = Format("Block %d", DataOfs / sectorSize);
        label_.clear();
    }

    {
        // The label entry of the root directory wins over the boot sector's.
        TFATDirParser labelParser(this, false, false, RootDirOfs, RootDirCluster,
                                  static_cast<uint32_t>(clusterBytes));
        if (!labelParser.volumeLabel.empty()) name = labelParser.volumeLabel;
        if (!labelParser.volumeLabelText.empty()) label_ = labelParser.volumeLabelText;
    }
    if (label_ == "NO NAME") label_.clear();
    if (name.empty()) name = Format("%d - %s", diskOffset, disk->getName());
    dump();
    return true;
}

int64_t TFATVolume::findBackupBootSector(uint8_t* boot)
{
    constexpr int64_t kBackupSector = 6;
    for (int64_t sectorSize = 512; sectorSize <= 4096; sectorSize *= 2) {
        if (!read(fatboot::BootSectorSize, boot, kBackupSector * sectorSize)) continue;
        if (fatboot::hasBootSignature(boot) && LE16(boot + 11) == sectorSize && LE16(boot + 22) == 0 &&
            LE16(boot + 50) == kBackupSector)
            return kBackupSector * sectorSize;
    }
    return -1;
}

bool TFATVolume::readBytes(void* buffer, int64_t count, int64_t offset)
{
    auto* target = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const auto piece = static_cast<uint32_t>(std::min<int64_t>(count, TDisk::MaxByteTransfer));
        if (!read(piece, target, offset)) return false;
        target += piece;
        offset += piece;
        count -= piece;
    }
    return true;
}

bool TFATVolume::readClusters(void* buffer, int64_t firstCluster, int64_t clusters)
{
    const int64_t bytes = clusters * clusterSize();
    const int64_t diskByte = diskOffset + clusterOffset(firstCluster);
    const int64_t blockSize = disk->getBlockSize();
    if (diskByte < 0) return false;
    // A volume found at an odd offset, or clusters smaller than the disk's
    // blocks, cannot be read block-wise without reading other bytes.
    if (diskByte % blockSize != 0 || bytes % blockSize != 0) return readBytes(buffer, bytes, clusterOffset(firstCluster));
    auto* target = static_cast<uint8_t*>(buffer);
    int64_t block = diskByte / blockSize;
    int64_t blocks = bytes / blockSize;
    const int64_t maxBlocksPerCall = std::max<int64_t>(1, int64_t{1 << 30} / blockSize);
    while (blocks > 0) {
        const int64_t n = std::min(blocks, maxBlocksPerCall);
        if (!disk->readBlocks(static_cast<uint32_t>(n), target, block)) return false;
        target += n * blockSize;
        block += n;
        blocks -= n;
    }
    return true;
}

int64_t TFATVolume::readClusterBytes(void* buffer, int64_t firstCluster, int64_t bytes)
{
    const int64_t cs = clusterSize();
    if (bytes % cs == 0) return readClusters(buffer, firstCluster, bytes / cs) ? bytes : 0;
    auto* target = static_cast<uint8_t*>(buffer);
    const int64_t diskByte = diskOffset + clusterOffset(firstCluster);
    const uint32_t blockSize = disk->getBlockSize();
    // The whole blocks go straight into the buffer and the block that holds
    // the last bytes into one of this call, in a single device call where
    // the disk reads so; otherwise whole clusters, then the bytes after them.
    std::array<uint8_t, kLastBlockBytes> lastBlock;
    if (diskByte >= 0 && blockSize > 0 && blockSize <= lastBlock.size() && diskByte % blockSize == 0 &&
        bytes / blockSize < int64_t{std::numeric_limits<uint32_t>::max()}) {
        const auto wholeBlocks = static_cast<uint32_t>(bytes / blockSize);
        const int64_t wholeBytes = int64_t{wholeBlocks} * blockSize;
        TBlockTarget parts[2];
        size_t count = 0;
        if (wholeBlocks > 0) parts[count++] = {target, wholeBlocks};
        if (bytes > wholeBytes) parts[count++] = {lastBlock.data(), 1};
        if (disk->readBlocksScattered(std::span<const TBlockTarget>(parts, count), diskByte / blockSize)) {
            std::memcpy(target + wholeBytes, lastBlock.data(), static_cast<size_t>(bytes - wholeBytes));
            return bytes;
        }
    }
    const int64_t wholeClusters = bytes / cs;
    if (wholeClusters > 0 && !readClusters(target, firstCluster, wholeClusters)) return 0;
    const int64_t rest = bytes - wholeClusters * cs;
    return readBytes(target + wholeClusters * cs, rest, clusterOffset(firstCluster + wholeClusters)) ? bytes
                                                                                                    : bytes - rest;
}

bool TFATVolume::read(uint32_t count, void* buffer, int64_t offset)
{
    std::lock_guard guard(accessLock_);
    return TVolume::read(count, buffer, offset);
}

bool TFATVolume::readFileAt(void* buffer, bool useFAT, int64_t startCluster, int64_t offset, int64_t count,
                            uint32_t ownerStamp, uint32_t itemFlags, bool useOwners)
{
    if (count < 0) return false;
    return readFileBytes(buffer, useFAT, startCluster, offset, count, ownerStamp, itemFlags, useOwners) == count;
}

int64_t TFATVolume::readFileBytes(void* buffer, bool useFAT, int64_t startCluster, int64_t offset, int64_t count,
                                  uint32_t ownerStamp, uint32_t itemFlags, bool useOwners)
{
    std::lock_guard guard(accessLock_);
    const TFATReverseLookupTable* owners = useOwners ? CreateReverseLookupTable() : nullptr;
    if (!disk || count <= 0 || offset < 0) return 0;
    const int64_t cs = clusterSize();
    if (cs <= 0 || startCluster * cs >= disk->getSize()) return 0;
    if (!isDataCluster(startCluster)) {
        LogFmt(TLogLevel::Debug, "readFileAt: cluster %d is not in the data area", startCluster);
        return 0;
    }
    if (!fat || !useFAT) {
        Log(TLogLevel::Debug, "readFileAt warning: no FAT assigned!");
        return readBytes(buffer, count, clusterOffset(startCluster) + offset) ? count : 0;
    }

    if (ownerStamp == 0 || (itemFlags & kDeletedOrLost) == 0) owners = nullptr;
    auto* destination = static_cast<uint8_t*>(buffer);
    int64_t remaining = count;
    int64_t inCluster = offset % cs;
    while (remaining > 0) {
        int64_t cluster = 0;
        if (!fat->getClusterAtOffset(cluster, ownerStamp, itemFlags, offset, startCluster, owners)) {
            LogFmt(TLogLevel::Info, "readFileAt error: cannot get data offset: %d", offset);
            break;
        }
        if (!isDataCluster(cluster)) {
            LogFmt(TLogLevel::Info, "readFileAt error: cluster %d lies outside the volume", cluster);
            break;
        }
        int64_t n = 0;
        if (inCluster > 0) {
            n = std::min(cs - inCluster, remaining);
            if (!read(static_cast<uint32_t>(n), destination, clusterOffset(cluster) + inCluster)) break;
        } else {
            // The run takes in the cluster of a partial end too, so that a
            // file that lies in one piece is read in one go.
            const int64_t wanted = (remaining + cs - 1) / cs;
            int64_t run = 1;
            if (wanted > 1) fat->countContiguousClusters(run, ownerStamp, itemFlags, wanted, cluster, owners);
            run = std::max<int64_t>(1, run);
            // The run never reaches beyond the last cluster of the volume.
            if (ClusterCount > 0) run = std::min<int64_t>(run, int64_t{ClusterCount} + 2 - cluster);
            n = std::min(run * cs, remaining);
            const int64_t got = readClusterBytes(destination, cluster, n);
            if (got < n) {
                remaining -= got;
                break;
            }
        }
        offset += n;
        remaining -= n;
        destination += n;
        inCluster = 0;
    }
    return count - remaining;
}

bool TFATVolume::isDirAtClus(int64_t cluster, int64_t& parentCluster)
{
    parentCluster = 0;
    // Only the "." and ".." entries are looked at, whatever the cluster size.
    uint8_t dots[2 * FATDirEntrySize] = {};
    if (!readFileAt(dots, true, cluster, 0, sizeof dots, 0, 0)) {
        LogFmt(TLogLevel::Error, "TFATVolume.isDirAtClus: error reading directory cluster %d", cluster);
        return false;
    }
    if (!startsWithDotEntries(dots)) return false;
    int64_t dotCluster = 0;
    getDotEntryClusters(dots, dotCluster, parentCluster);
    return dotCluster == cluster;
}

bool TFATVolume::reverseLookupEnabled() const noexcept
{
    return !(scanParams && (scanParams->options & opt::DisableFATReverseLookupTable));
}

const TFATReverseLookupTable* TFATVolume::CreateReverseLookupTable()
{
    std::lock_guard guard(accessLock_);
    if (reverseLookup_) return reverseLookup_.get();
    if (!fat || !rootItem) return nullptr;
    if (!reverseLookupEnabled()) return nullptr;
    LogFmt(TLogLevel::Info, "CreateReverseLookupTable: processing tree of %s", name);
    // Set before the walk: the folder reads of the walk find the table there
    // and do not start another one. They never use it, being of live items.
    reverseLookup_ = std::make_unique<TFATReverseLookupTable>();
    const int64_t cs = clusterSize();
    // Every cluster joins the table once, for the first file whose chain
    // reaches it: a chain that runs into clusters already taken (a loop, or
    // a chain cross-linked with another) ends there, so the whole table costs
    // one pass over the FAT however the chains are damaged.
    const int64_t bound = maxClustersOfFile();
    std::vector<bool> taken(static_cast<size_t>(bound) + 2, false);
    auto addItem = [&](TVolumeItem* child, bool&, bool&) {
        if (child->hasFlag(TVolumeItem::DELETED | TVolumeItem::LOST)) return;
        auto* item = dynamic_cast<TFATVolumeItem*>(child);
        if (!item) return;
        LogFmt(TLogLevel::Debug, "Processing %s", item->name);
        if (item->size <= 0 || item->dataCluster == 0) return;
        const int64_t clustersOfItem = std::min<int64_t>((item->size + cs - 1) / cs, bound);
        int64_t runFirst = -1;
        int64_t runLast = -1;
        int64_t cluster = item->dataCluster;
        for (int64_t steps = 0; steps < clustersOfItem && isDataCluster(cluster) && cluster < bound + 2 &&
                                !taken[static_cast<size_t>(cluster)];
             ++steps) {
            const int64_t entry = fat->entryWhileLocked(cluster);
            const TFATEntryState state = classifyFATEntry(fat->fatType, entry);
            if (!IsUsedOrEOF(state)) break;
            taken[static_cast<size_t>(cluster)] = true;
            if (cluster == runLast + 1) {
                runLast = cluster;
            } else {
                if (runFirst >= 0) reverseLookup_->add(runFirst, runLast, item->createdTime);
                runFirst = runLast = cluster;
            }
            if (state == fesEOF) break;
            cluster = entry;
        }
        if (runFirst >= 0) reverseLookup_->add(runFirst, runLast, item->createdTime);
    };
    bool anyKept = false;
    rootItem->forEachChild(addItem, false, true, 0, anyKept);
    LogFmt(TLogLevel::Info, "CreateReverseLookupTable - done. %d items in table.", reverseLookup_->rangeCount());
    return reverseLookup_.get();
}

void TFATVolume::dump()
{
    if (!LogPasses(TLogLevel::Debug)) return;
    LogFmt(TLogLevel::Debug, "--------TFATVolume.dump-- (%s on disk %s) ------", name, disk ? disk->getName() : "");
    LogFmt(TLogLevel::Debug, "diskOfs:        %d", diskOffset);
    LogFmt(TLogLevel::Debug, "allocBlockSize: %d", allocationBlockSize);
    LogFmt(TLogLevel::Debug, "rootDirCluster: %d", RootDirCluster);
    LogFmt(TLogLevel::Debug, "rootDirSize:    %d", RootDirSize);
    LogFmt(TLogLevel::Debug, "rootDirOfs:     %d", RootDirOfs);
    LogFmt(TLogLevel::Debug, "VolDataOfs:     %d", DataOfs);
    LogFmt(TLogLevel::Debug, "blockCount:     %d", BlockCount);
    Log(TLogLevel::Debug, "--------------------------------");
}

}  // namespace vestrel
