// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/byteorder.h"
#include "core/texts.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "filesystems/fat.h"

namespace vestrel {

namespace {

// The cluster sizes, in disk blocks, that a pair of directories may imply.
constexpr int64_t kClusterSizes[] = {1, 2, 4, 8, 16, 32, 64, 128};
constexpr size_t kClusterSizeCount = std::size(kClusterSizes);
// A fixed root folder (no "." entry) lies before the data area, at most as
// far as the largest root that a FAT12/16 boot sector can declare.
constexpr int64_t kLargestFixedRoot = int64_t{65535} * FATDirEntrySize;

// A volume being rebuilt: where its data starts, and its directories.
struct TRebuiltVolume {
    TFATVolume* volume = nullptr;
    int64_t dataStartBlock = 0;
    std::vector<size_t> dirs;
};

// The directories that share one implied geometry: cluster size index and
// data start. Each disk block holds at most one found directory, so the
// members of a group have distinct clusters and any two of them pair.
struct TGeometryGroup {
    std::vector<size_t> members;  // in dirList order
    bool consumed = false;
};

using TGroupKey = std::pair<size_t, int64_t>;

// With no boot sector left, a FAT32 volume still shows its geometry: two
// copies of its table one after the other give the table's size and the
// start of the data area behind the second (FAT32 has no fixed root), and a
// folder that names its own cluster in its "." entry gives the cluster size.
// Each such geometry puts its root folder at cluster 2, where mkfs.fat puts
// it and where the table's entry 2 starts a chain.
void AddGeometriesOfFATCopies(const std::vector<TFATStart>& fatStarts,
                              const std::vector<std::unique_ptr<TFATDir>>& dirList, const std::vector<bool>& assigned,
                              int64_t blockSize, std::vector<TFATGeometry>& geometries)
{
    if (blockSize <= 0) return;
    for (size_t k = 0; k + 1 < fatStarts.size(); ++k) {
        const TFATStart& first = fatStarts[k];
        const TFATStart& second = fatStarts[k + 1];
        const int64_t fatBytes = second.diskOffset - first.diskOffset;
        if (first.fatType != TFatType::FAT32 || second.fatType != TFatType::FAT32 || fatBytes <= 0 ||
            fatBytes % blockSize != 0)
            continue;
        const int64_t dataStart = second.diskOffset + fatBytes;
        const bool known = std::any_of(geometries.begin(), geometries.end(),
                                       [&](const TFATGeometry& g) { return g.dataStart == dataStart; });
        if (known) continue;
        for (size_t i = 0; i < dirList.size(); ++i) {
            const TFATDir& dir = *dirList[i];
            const int64_t inData = dir.block * blockSize - dataStart;
            if (assigned[i] || dir.cluster < 3 || inData <= 0 || inData % (int64_t{dir.cluster} - 2) != 0) continue;
            const int64_t clusterBytes = inData / (int64_t{dir.cluster} - 2);
            if (clusterBytes % blockSize != 0 ||
                std::find(std::begin(kClusterSizes), std::end(kClusterSizes), clusterBytes / blockSize) ==
                    std::end(kClusterSizes))
                continue;
            LogFmt(TLogLevel::Info, "FAT copies at %d and %d with folder at cluster %d: data at %d, clusters of %d",
                   first.diskOffset, second.diskOffset, dir.cluster, dataStart, clusterBytes);
            TFATGeometry geometry{dataStart, clusterBytes, fatBytes / 4 - 2};
            geometry.rootStart = dataStart;
            geometry.fatType = TFatType::FAT32;
            geometry.fatStart = first.diskOffset;
            geometries.push_back(geometry);
            break;
        }
    }
}

// A long name whose parts the end of a folder's cluster cuts in two was read
// with the cluster that holds its short entry alone, which knew only the
// short name. Its first parts close the cluster the table names before
// this one: where they are there, with their ordinals in turn up to the one
// marked last and the short entry's checksum, the item takes the long name.
void TakeLongNameCutByClusterEnd(TFATVolume& volume, TFATDir& dir, int64_t previousCluster, int64_t blockSize)
{
    TDisk* disk = volume.disk;
    const int64_t clusterBytes = volume.clusterSize();
    if (!disk || dir.items.empty() || previousCluster < 2 || clusterBytes < 2 * int64_t{FATDirEntrySize}) return;
    uint8_t head[(FATMaxLongNameParts + 1) * FATDirEntrySize];
    uint8_t tail[(FATMaxLongNameParts + 1) * FATDirEntrySize];
    const int64_t slots = std::min<int64_t>(clusterBytes / FATDirEntrySize, int64_t{FATMaxLongNameParts} + 1);
    const int64_t span = slots * FATDirEntrySize;
    const int64_t headOfs = dir.block * blockSize;
    const int64_t tailOfs = volume.diskOffset + volume.clusterOffset(previousCluster) + clusterBytes - span;
    if (headOfs < 0 || tailOfs < 0 || headOfs + span > disk->getSize() || tailOfs + span > disk->getSize()) return;
    // The parts at the cluster's start, in front of the short entry; the
    // cut may also fall right in front of the short entry.
    int64_t parts = 0;
    if (!disk->read(static_cast<uint32_t>(span), head, headOfs)) return;
    while (parts < slots && isLongNameEntry(head + parts * FATDirEntrySize)) ++parts;
    if (parts == slots) return;
    const uint8_t* shortEntry = head + parts * FATDirEntrySize;
    if (shortEntry[0] == 0 || shortEntry[0] == FATDeletedMark || !hasNoReservedAttrBits(shortEntry)) return;
    const int64_t shortOfs = headOfs + parts * FATDirEntrySize;
    const auto item = std::find_if(dir.items.begin(), dir.items.end(), [&](const TFATVolumeItem* candidate) {
        return candidate && candidate->entryDiskOffset == shortOfs && candidate->longNameDiskOffsets.empty();
    });
    if (item == dir.items.end()) return;
    const uint8_t checksum = shortNameChecksum(shortEntry);
    const auto isPart = [&](const uint8_t* e, int64_t ordinal) {
        return isLongNameEntry(e) && e[0] != FATDeletedMark && (e[0] & 0x1F) == ordinal && e[13] == checksum &&
               LE16(e + 26) == 0 && isPlausibleLongNameEntry(e);
    };
    // A name read in parts 1, 2, ... from the short entry back; on the disk
    // the parts lie the other way round.
    std::u16string name;
    std::vector<int64_t> offsets;
    for (int64_t i = parts - 1; i >= 0; --i) {
        const uint8_t* e = head + i * FATDirEntrySize;
        if (!isPart(e, parts - i) || (e[0] & 0x40)) return;
        name += longNamePartToText(e);
        offsets.push_back(headOfs + i * FATDirEntrySize);
    }
    if (!disk->read(static_cast<uint32_t>(span), tail, tailOfs)) return;
    bool complete = false;
    for (int64_t i = slots - 1, ordinal = parts + 1; i >= 0 && ordinal <= int64_t{FATMaxLongNameParts} && !complete;
         --i, ++ordinal) {
        const uint8_t* e = tail + i * FATDirEntrySize;
        if (!isPart(e, ordinal)) return;
        name += longNamePartToText(e);
        offsets.push_back(tailOfs + i * FATDirEntrySize);
        complete = (e[0] & 0x40) != 0;
    }
    const std::string text = complete ? WideStringToText(name, false) : std::string();
    if (text.empty()) return;
    LogFmt(TLogLevel::Debug, "long name \"%s\" begins in the cluster before block %d", text, dir.block);
    (*item)->name = text;
    (*item)->longNameDiskOffsets.assign(offsets.rbegin(), offsets.rend());
}

// Whether the cluster may be a folder's: its entries pass the directory
// test, or it starts with an end mark. A cluster of a file's data fails it.
bool ClusterMayHoldEntries(TFATVolume& volume, int64_t cluster)
{
    const int64_t clusterBytes = volume.clusterSize();
    TDisk* disk = volume.disk;
    const int64_t at = volume.diskOffset + volume.clusterOffset(cluster);
    if (!disk || clusterBytes < int64_t{FATDirEntrySize} || clusterBytes > TDisk::MaxByteTransfer || at < 0 ||
        at + clusterBytes > disk->getSize())
        return true;
    std::vector<uint8_t> bytes(static_cast<size_t>(clusterBytes));
    if (!disk->read(static_cast<uint32_t>(clusterBytes), bytes.data(), at)) return true;
    const int32_t test = testDirCluster(bytes.data(), static_cast<uint32_t>(clusterBytes), TFATVolume::MaxClusterCount);
    return test == 0 || test == 7;
}

// A found directory without "." entries that continues a folder is joined
// by the volume's table where the table still chains it: the entry that
// names its cluster, and so on back through the folder's other such
// clusters, leads to the folder's first cluster (or the root's). The items
// of the continuation then name that folder. Those the table does not
// chain (a table zeroed or made anew) keep the folder the guess before
// gave them. One the table chains on from a cluster of a file's data is the
// last block of that file, whose few last bytes before its zeros passed
// for entries: its items go. One pass over the table's entries finds every
// link asked for.
void JoinContinuationsByTable(TFATVolume& volume, const std::vector<std::unique_ptr<TFATDir>>& dirList,
                              const std::vector<size_t>& dirs, const std::vector<bool>& continuation, int64_t blockSize)
{
    TFAT* fat = volume.fat.get();
    const int64_t clusterBytes = volume.clusterSize();
    if (!fat || !volume.disk || clusterBytes <= 0 || blockSize <= 0) return;
    const int64_t dataOfs = volume.DataOfs + volume.diskOffset;
    const auto clusterOf = [&](const TFATDir& dir) -> int64_t {
        const int64_t inData = dir.block * blockSize - dataOfs;
        return inData >= 0 && inData % clusterBytes == 0 ? inData / clusterBytes + 2 : -1;
    };
    // A folder's first cluster, by where it lies, and the cluster its items
    // name as their folder (0 for the root).
    std::unordered_map<int64_t, uint32_t> folderAt;
    // A continuation's cluster and the first cluster whose entry names it.
    std::unordered_map<int64_t, int64_t> namedBy;
    int64_t highest = 0;
    for (size_t index : dirs) {
        const int64_t cluster = clusterOf(*dirList[index]);
        if (cluster < 2) continue;
        if (continuation[index]) {
            namedBy.emplace(cluster, 0);
            highest = std::max(highest, cluster);
        } else {
            folderAt.emplace(cluster, dirList[index]->cluster);
        }
    }
    if (namedBy.empty() || folderAt.empty()) return;
    // The entries that lie between the table's start and the data, and no
    // more clusters than the disk holds behind the data start.
    const int64_t tableStart = volume.diskOffset + fat->fatOfs;
    const int64_t entryBits = fat->fatType == TFatType::FAT12 ? 12 : fat->fatType == TFatType::FAT16 ? 16 : 32;
    const int64_t lastCluster =
        std::min({(dataOfs - tableStart) * 8 / entryBits - 1, (volume.disk->getSize() - dataOfs) / clusterBytes + 1,
                  TFATVolume::MaxClusterCount});
    {
        std::lock_guard guard(volume.accessLock());
        for (int64_t cluster = 2; cluster <= lastCluster; ++cluster) {
            const int64_t next = fat->entryWhileLocked(cluster);
            if (next < 2 || next > highest || next == cluster) continue;
            // The lowest entry that names a cluster is the table's own; a
            // second copy read on as the first's tail names it again later.
            if (auto link = namedBy.find(next); link != namedBy.end() && link->second == 0) link->second = cluster;
        }
    }
    for (size_t index : dirs) {
        if (!continuation[index]) continue;
        TFATDir& dir = *dirList[index];
        int64_t at = clusterOf(dir);
        const auto named = namedBy.find(at);
        const int64_t previous = named != namedBy.end() ? named->second : 0;
        bool joined = false;
        for (size_t steps = 0; steps <= namedBy.size() && !joined; ++steps) {
            const auto link = namedBy.find(at);
            if (link == namedBy.end() || link->second < 2) break;
            if (const auto folder = folderAt.find(link->second); folder != folderAt.end()) {
                LogFmt(TLogLevel::Debug, "directory at block %d continues the folder at cluster %d by the table",
                       dir.block, folder->second);
                dir.cluster = folder->second;
                TakeLongNameCutByClusterEnd(volume, dir, previous, blockSize);
                joined = true;
            }
            at = link->second;
        }
        if (joined || previous < 2 || namedBy.count(previous) != 0 || folderAt.count(previous) != 0 ||
            ClusterMayHoldEntries(volume, previous))
            continue;
        LogFmt(TLogLevel::Debug, "directory at block %d follows a cluster of data in the table: no folder's",
               dir.block);
        for (TFATVolumeItem* item : dir.items)
            if (item && !item->parent) delete item;
        dir.items.clear();
    }
}

// What the live tree of a volume mounted from its boot sector holds: the
// clusters its folders and files own, one bit each from cluster 0, and the
// disk offsets of its short entries, sorted.
struct TFATLiveTree {
    std::vector<bool> clusters;
    std::vector<int64_t> entryOffsets;
};

// Walks the live tree from the root through the table: the chain of every
// folder and of every file whose entry a live folder holds. Each cluster is
// taken once, so a chain that loops or runs into another ends there and the
// walk reads each of the tree's folder clusters once.
TFATLiveTree WalkLiveTree(TFATVolume& volume)
{
    TFATLiveTree tree;
    TFAT* fat = volume.fat.get();
    const int64_t clusterBytes = volume.clusterSize();
    if (!fat || fat->useFat == 0 || volume.ClusterCount == 0 || clusterBytes < int64_t{FATDirEntrySize} ||
        clusterBytes > TDisk::MaxByteTransfer || volume.RootDirSize > TDisk::MaxByteTransfer)
        return tree;
    const int64_t end = int64_t{volume.ClusterCount} + 2;
    tree.clusters.assign(static_cast<size_t>(end), false);
    const auto taken = [&](int64_t cluster) { return tree.clusters[static_cast<size_t>(cluster)]; };
    std::lock_guard guard(volume.accessLock());
    const auto takeChain = [&](int64_t first, std::vector<int64_t>* chain) {
        int64_t cluster = first;
        for (int64_t steps = 0; steps < end && volume.isDataCluster(cluster) && !taken(cluster); ++steps) {
            tree.clusters[static_cast<size_t>(cluster)] = true;
            if (chain) chain->push_back(cluster);
            const int64_t next = fat->entryWhileLocked(cluster);
            if (classifyFATEntry(fat->fatType, next) != fesUsed) break;
            cluster = next;
        }
    };
    std::vector<int64_t> folders;
    std::vector<uint8_t> bytes;
    // The entries of count bytes of a folder at a volume offset; false at
    // the folder's end mark. A folder cluster that cannot be read leaves its
    // entries unknown: their files are not held against anything.
    const auto takeEntries = [&](int64_t at, int64_t count) {
        bytes.resize(static_cast<size_t>(count));
        if (!volume.read(static_cast<uint32_t>(count), bytes.data(), at)) return true;
        for (int64_t i = 0; i + int64_t{FATDirEntrySize} <= count; i += FATDirEntrySize) {
            const uint8_t* entry = bytes.data() + i;
            if (entry[0] == 0) return false;
            const uint8_t attributes = entry[11];
            if (entry[0] == FATDeletedMark || entry[0] == '.' || (attributes & 0x3F) == FATAttrLongName ||
                (attributes & FATAttrVolume))
                continue;
            tree.entryOffsets.push_back(volume.diskOffset + at + i);
            int64_t first = entryFirstCluster(entry);
            // FAT12 and FAT16 keep other data in the high word.
            if (fat->fatType != TFatType::FAT32) first &= 0xFFFF;
            if (!(attributes & FATAttrDirectory))
                takeChain(first, nullptr);
            else if (volume.isDataCluster(first) && !taken(first))
                folders.push_back(first);
        }
        return true;
    };
    if (fat->fatType == TFatType::FAT32)
        folders.push_back(volume.RootDirCluster);
    else if (volume.RootDirSize > 0)
        takeEntries(volume.RootDirOfs, volume.RootDirSize);
    std::vector<int64_t> chain;
    while (!folders.empty()) {
        const int64_t folder = folders.back();
        folders.pop_back();
        if (!volume.isDataCluster(folder) || taken(folder)) continue;
        chain.clear();
        takeChain(folder, &chain);
        for (int64_t cluster : chain)
            if (!takeEntries(volume.clusterOffset(cluster), clusterBytes)) break;
    }
    std::sort(tree.entryOffsets.begin(), tree.entryOffsets.end());
    return tree;
}

}  // namespace

void TFATAnalyser::holdAgainstLiveTree(TFATVolume& volume, const TFATGeometry& geometry,
                                       const std::vector<size_t>& dirs)
{
    if (geometry.volumeOffset < 0 || geometry.clusterBytes != volume.clusterSize()) return;
    const std::unique_ptr<TFATVolume> live = mountTrialVolume(geometry.volumeOffset, geometry.bootOffset, false);
    if (!live || live->diskOffset + live->DataOfs != volume.diskOffset + volume.DataOfs ||
        live->clusterSize() != volume.clusterSize())
        return;
    TFATLiveTree tree = WalkLiveTree(*live);
    if (tree.clusters.empty()) return;
    int64_t lost = 0;
    for (size_t index : dirs)
        for (TFATVolumeItem* item : dirList[index]->items) {
            // A file whose entry is not known to lie outside the tree is
            // taken for one of its own.
            if (!item || item->isContainer() || item->isDeleted() || item->entryDiskOffset < 0 ||
                std::binary_search(tree.entryOffsets.begin(), tree.entryOffsets.end(), item->entryDiskOffset))
                continue;
            item->setFlag(TVolumeItem::LOST, true);
            ++lost;
        }
    const auto owned = std::count(tree.clusters.begin(), tree.clusters.end(), true);
    LogFmt(TLogLevel::Info,
           "volume %s: %d of its files lie outside the live tree of the volume at %d (%d files, %d clusters), "
           "and are held against it",
           volume.name, lost, geometry.volumeOffset, tree.entryOffsets.size(), owned);
    volume.liveTreeClusters = std::move(tree.clusters);
    // Its lost files are none of the live tree's: they are measured too.
    volume.allocationOfAnother = true;
}

void dumpFolderMap(const TFATParentList& parentList, const TFATFolderMap& folderMap)
{
    if (!LogPasses(TLogLevel::Debug)) return;
    Log(TLogLevel::Debug, "---------dumpFolderMap begin---------");
    for (const auto& [cluster, folder] : folderMap) LogFmt(TLogLevel::Debug, "folderMap %d: %s", cluster, folder->name);
    for (const auto& [item, cluster] : parentList)
        LogFmt(TLogLevel::Debug, "parentList %s, cluster: %d", item->name, cluster);
    Log(TLogLevel::Debug, "---------dumpFolderMap end---------");
}

void linkItems(TRecovery& engine, TFATVolume& volume, TFATParentList& parentList, TFATFolderMap& folderMap)
{
    if (parentList.empty() || !volume.rootItem) return;
    LogFmt(TLogLevel::Info, "linking %d items...", parentList.size());
    engine.fireProgressEvent(false, -1);
    int64_t linked = 0;
    int64_t orphaned = 0;
    TVolumeItem* orphanedFolders = nullptr;
    for (auto& [item, parentCluster] : parentList) {
        item->setVolume(&volume);
        item->reconstructHighCluster();
        // A folder without a first cluster of its own has nothing to list.
        if (item->isContainer() && item->dataCluster < 2) item->setFlag(TVolumeItem::NOADDCHILDREN, true);
        TVolumeItem* parent = nullptr;
        if (parentCluster == 0) {
            // Cluster 0 names the root folder.
            parent = volume.rootItem;
            ++linked;
        } else if (auto found = folderMap.find(parentCluster); found != folderMap.end()) {
            parent = found->second;
            ++linked;
            if (parent->isInParentChain(item)) parent = volume.rootItem;
        } else {
            ++orphaned;
            if (!orphanedFolders) orphanedFolders = volume.rootItem->getOrAddFolder(engine.translate("OrphanedFolders"));
            auto* folder = new TFATVolumeItem(engine.translateNumbered("LostFolderAtCluster", "Cluster %d", parentCluster),
                                              &volume, true);
            // The folder stands for one that was not found: there is no
            // cluster of it to read its entries from.
            folder->setFlag(TVolumeItem::NOADDCHILDREN, true);
            orphanedFolders->addChild(folder);
            folderMap[parentCluster] = folder;
            parent = folder;
        }
        if (!parent->addChild(item))
            LogFmt(TLogLevel::Warning, "linkItems: %s cannot join %s", item->name, parent->name);
    }
    LogFmt(TLogLevel::Info, "nonOrphanedItemCount: %d", linked);
    LogFmt(TLogLevel::Info, "orphanedItemCount:    %d", orphaned);
    Log(TLogLevel::Info, "done!");
}

void linkDirectories(TRecovery& engine, TFATVolume& volume, const std::vector<std::unique_ptr<TFATDir>>& dirList,
                     const std::vector<size_t>& dirs, TFATFolderMap folderMap)
{
    TFATParentList parentList;
    for (size_t index : dirs) {
        TFATDir& dir = *dirList[index];
        for (TFATVolumeItem* item : dir.items) {
            if (!item || item->parent) continue;
            // The first cluster of a deleted FAT32 folder is whole again
            // before the folder is looked up by it.
            item->setVolume(&volume);
            item->reconstructHighCluster();
            if (item->isContainer() && item->size != 0 && !item->confirmSizedFolder()) continue;
            if (item->isContainer() && !folderMap.count(item->dataCluster)) folderMap[item->dataCluster] = item;
            parentList.push_back({item, dir.cluster});
        }
    }
    dumpFolderMap(parentList, folderMap);
    linkItems(engine, volume, parentList, folderMap);
}

std::vector<TFATGeometry> TFATAnalyser::bootSectorGeometries()
{
    TRecovery& engine = *owner;
    std::vector<TFATGeometry> geometries;
    TDisk* disk = engine.FDisk.get();
    if (!disk) return geometries;
    const int64_t blockSize = disk->getBlockSize();
    auto add = [&](const TFATVolume& volume) {
        TFATGeometry geometry{volume.diskOffset + volume.DataOfs, volume.clusterSize(), volume.ClusterCount};
        if (blockSize <= 0 || geometry.clusterBytes <= 0 || geometry.dataStart % blockSize != 0 ||
            geometry.clusterBytes % blockSize != 0)
            return;
        for (const TFATGeometry& known : geometries)
            if (known.dataStart == geometry.dataStart) return;
        geometry.rootStart = volume.fatType() == TFatType::FAT32
                                 ? volume.diskOffset + volume.clusterOffset(volume.RootDirCluster)
                                 : volume.diskOffset + volume.RootDirOfs;
        if (volume.fat) {
            geometry.fatType = volume.fat->fatType;
            geometry.fatStart = volume.diskOffset + volume.fat->fatOfs;
        }
        geometry.volumeOffset = volume.diskOffset;
        geometry.bootOffset = volume.bootSectorOfs;
        geometries.push_back(geometry);
    };
    auto* analysed = dynamic_cast<TFATVolume*>(engine.AnalyseVolume.get());
    if (analysed && analysed->hasFlag(TVolume::flag_mountSuccess) && analysed->hasFlag(TVolume::flag_bsondisk) &&
        !analysed->hasFlag(TVolume::flag_fsreconstructed)) {
        add(*analysed);
        return geometries;
    }
    for (int64_t offset : engine.partitionOffsetsOfUnmountedDisk())
        if (std::unique_ptr<TFATVolume> volume = mountTrialVolume(offset, 0, false)) add(*volume);
    for (int64_t offset : bootSectorOffsets_) {
        uint8_t boot[512];
        if (!disk->read(sizeof boot, boot, offset)) continue;
        int64_t volumeOffset = offset;
        if (!testBootSector(boot, sizeof boot, offset, volumeOffset)) continue;
        if (std::unique_ptr<TFATVolume> volume = mountTrialVolume(volumeOffset, offset - volumeOffset, false))
            add(*volume);
    }
    return geometries;
}

void TFATAnalyser::rebuildVolumes()
{
    TRecovery& engine = *owner;
    LogFmt(TLogLevel::Debug, "comparing %d items...", dirList.size());
    TDisk* disk = engine.FDisk.get();
    if (!disk || dirList.empty()) return;
    const int64_t blockSize = disk->getBlockSize();
    TVolume* analysed = engine.AnalyseVolume.get();
    const int64_t diskBlocks = analysed && analysed->disk ? analysed->disk->getBlockCount() : disk->getBlockCount();
    const size_t n = dirList.size();

    // Two directories with clusters c1, c2 at blocks b1, b2 imply a cluster
    // size s = (b1 - b2) / (c1 - c2), when that divides exactly, and the data
    // start b - (c - 2) * s. Grouping by (s, data start) for each size finds
    // every such pair in O(n log n) instead of comparing all pairs.
    std::map<TGroupKey, TGeometryGroup> groups;
    auto dataStartOf = [&](size_t dir, size_t sizeIndex) {
        return dirList[dir]->block - (int64_t{dirList[dir]->cluster} - 2) * kClusterSizes[sizeIndex];
    };
    for (size_t i = 0; i < n; ++i) {
        if (dirList[i]->cluster == 0) continue;
        for (size_t k = 0; k < kClusterSizeCount; ++k) {
            const int64_t start = dataStartOf(i, k);
            if (start >= 0 && start < diskBlocks) groups[{k, start}].members.push_back(i);
        }
    }

    std::vector<bool> assigned(n, false);
    std::vector<size_t> orphans;
    std::vector<TRebuiltVolume> volumes;
    std::map<int64_t, size_t> volumeOfStart;
    auto volumeFor = [&](int64_t start, int64_t clusterBlocks) -> TRebuiltVolume* {
        if (auto found = volumeOfStart.find(start); found != volumeOfStart.end()) return &volumes[found->second];
        LogFmt(TLogLevel::Debug, "new FAT volume - dirfirstDataBlk=%d", start);
        auto* volume = dynamic_cast<TFATVolume*>(engine.addVolume(TFileSystemType::FAT));
        if (!volume) return nullptr;
        volume->setFlag(TVolume::flag_fsreconstructed, true);
        volume->DataOfs = start * blockSize;
        volume->setAllocationBlockSize(static_cast<int32_t>(clusterBlocks * blockSize));
        volume->parseDeleted = DefaultParseDeleted;
        volume->mount(false, true, true);
        // Without a boot sector there is no label: the volume is named by
        // where its data starts, in the window's words.
        volume->name = engine.translateNumbered("LostFATVolumeAtBlock", "Block %d", start);
        if (volume->rootItem) volume->rootItem->name = volume->name;
        engine.fireItemChanged(engine.getRootItem());
        volumeOfStart[start] = volumes.size();
        volumes.push_back({volume, start, {}});
        return &volumes.back();
    };

    for (size_t i = 0; i < n; ++i) {
        if (assigned[i]) continue;
        if (dirList[i]->cluster == 0) {
            orphans.push_back(i);
            assigned[i] = true;
            continue;
        }
        // The groups in which i has a later, unassigned partner, in the
        // order of that first partner, so volumes appear as pairs are met.
        std::vector<std::pair<size_t, TGroupKey>> partners;
        for (size_t k = 0; k < kClusterSizeCount; ++k) {
            const TGroupKey key{k, dataStartOf(i, k)};
            auto group = groups.find(key);
            if (group == groups.end() || group->second.consumed) continue;
            const auto& members = group->second.members;
            auto later = std::upper_bound(members.begin(), members.end(), i);
            while (later != members.end() && assigned[*later]) ++later;
            if (later != members.end()) partners.push_back({*later, key});
        }
        std::sort(partners.begin(), partners.end());
        for (const auto& [first, key] : partners) {
            TGeometryGroup& group = groups[key];
            group.consumed = true;
            TRebuiltVolume* target = volumeFor(key.second, kClusterSizes[key.first]);
            if (!target) break;
            if (!assigned[i]) {
                target->dirs.push_back(i);
                assigned[i] = true;
            }
            for (size_t j : group.members) {
                if (j <= i || assigned[j]) continue;
                target->dirs.push_back(j);
                assigned[j] = true;
            }
        }
    }

    // A directory that pairs with none (a formatted volume keeps only the
    // folders below its old root, often only one) still lies where the
    // geometry of a boot sector on the disk puts its cluster: a volume
    // formatted again with its old geometry, which mounts.
    std::vector<TFATGeometry> geometries = bootSectorGeometries();
    if (engine.scanType == TScanType::scanLostFiles)
        AddGeometriesOfFATCopies(fatStarts, dirList, assigned, blockSize, geometries);
    for (size_t i = 0; i < n && !geometries.empty(); ++i) {
        const TFATDir& dir = *dirList[i];
        if (assigned[i] || dir.cluster < 2) continue;
        for (const TFATGeometry& geometry : geometries) {
            if (dir.cluster > geometry.clusterCount + 1 ||
                dir.block * blockSize != geometry.dataStart + (int64_t{dir.cluster} - 2) * geometry.clusterBytes)
                continue;
            TRebuiltVolume* target = volumeFor(geometry.dataStart / blockSize, geometry.clusterBytes / blockSize);
            if (!target) break;
            LogFmt(TLogLevel::Info,
                   "folder at cluster %d (block %d) joins volume %s by the geometry of its boot sector", dir.cluster,
                   dir.block, target->volume->name);
            target->dirs.push_back(i);
            assigned[i] = true;
            break;
        }
    }

    // A root folder has no "." entry: one found where a boot sector puts
    // the root is that volume's, even when no other folder was found. A
    // deleted-file scan listed the roots of the volumes that mount already.
    const bool placesRoots = engine.scanType == TScanType::scanLostFiles;
    for (size_t& orphan : orphans) {
        if (!placesRoots) break;
        const int64_t position = dirList[orphan]->block * blockSize;
        for (const TFATGeometry& geometry : geometries) {
            if (geometry.rootStart != position) continue;
            TRebuiltVolume* target = volumeFor(geometry.dataStart / blockSize, geometry.clusterBytes / blockSize);
            if (!target) break;
            LogFmt(TLogLevel::Info, "root folder at block %d joins volume %s by its boot sector",
                   dirList[orphan]->block, target->volume->name);
            target->dirs.push_back(orphan);
            orphan = n;
            break;
        }
    }
    orphans.erase(std::remove(orphans.begin(), orphans.end(), n), orphans.end());

    // A found directory without a "." entry that is no root continues a
    // folder whose clusters lie apart: the nearest one before it that no
    // entry ended. Its items join that folder, unless the volume's table
    // names another below.
    std::vector<bool> continuation(n, false);
    for (size_t orphan : orphans) continuation[orphan] = true;
    if (placesRoots) {
        std::vector<size_t> open;
        for (size_t i = 0; i < n; ++i) {
            TFATDir& dir = *dirList[i];
            const bool orphan = std::find(orphans.begin(), orphans.end(), i) != orphans.end();
            if (orphan && !open.empty()) {
                const TFATDir& folder = *dirList[open.back()];
                LogFmt(TLogLevel::Debug, "directory at block %d continues the folder at cluster %d", dir.block,
                       folder.cluster);
                dir.cluster = folder.cluster;
                dir.parentCluster = folder.parentCluster;
                dir.takeLongNameCutAt(folder);
                open.pop_back();
            }
            if (dir.cluster >= 2 && dir.endsOpen) open.push_back(i);
        }
    }

    // A root folder of FAT12/16 lies just before its volume's data, a FAT32
    // root inside it: each goes to the volume whose data start is nearest,
    // looking back from the data start at most the largest fixed root. Where
    // a boot sector tells a volume's type and size, a block past its end,
    // or in front of the data of a FAT32 volume, is none of its folders.
    LogFmt(TLogLevel::Debug, "orphanedDirList: %d", orphans.size());
    for (size_t orphan : orphans) {
        const int64_t position = dirList[orphan]->block * blockSize;
        TRebuiltVolume* best = nullptr;
        int64_t bestDistance = std::numeric_limits<int64_t>::max();
        for (TRebuiltVolume& candidate : volumes) {
            const int64_t dataOfs = candidate.volume->DataOfs + candidate.volume->diskOffset;
            if (dataOfs - kLargestFixedRoot > position) continue;
            const auto booted = std::find_if(geometries.begin(), geometries.end(), [&](const TFATGeometry& g) {
                return g.dataStart == dataOfs && g.fatType != TFatType::FATnone && g.clusterCount > 0;
            });
            if (booted != geometries.end() &&
                ((booted->fatType == TFatType::FAT32 && position < dataOfs) ||
                 position >= dataOfs + booted->clusterCount * booted->clusterBytes))
                continue;
            const int64_t distance = std::llabs(position - dataOfs);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = &candidate;
            }
        }
        if (best)
            best->dirs.push_back(orphan);
        else
            LogFmt(TLogLevel::Debug, "could not assign orphaned item index: %d", orphan);
    }

    for (TRebuiltVolume& rebuilt : volumes) {
        TFATVolume& volume = *rebuilt.volume;
        LogFmt(TLogLevel::Info, "processing volume %s", volume.name);
        const int64_t dataOfs = volume.DataOfs + volume.diskOffset;
        const TFATStart* nearest = nullptr;
        for (const TFATStart& start : fatStarts) {
            const int64_t distance = dataOfs - start.diskOffset;
            if (distance > 0 && (!nearest || distance < dataOfs - nearest->diskOffset)) nearest = &start;
        }
        const TFATGeometry* booted = nullptr;
        for (const TFATGeometry& geometry : geometries)
            if (geometry.dataStart == dataOfs && geometry.fatType != TFatType::FATnone) booted = &geometry;
        if (!nearest && booted) {
            // A table formatted again holds no links to find; its boot sector
            // still tells where it lies.
            volume.fat = std::make_unique<TFAT>(&volume, booted->fatType, booted->fatStart - volume.diskOffset, 0, 1);
            LogFmt(TLogLevel::Info, "FAT at %d (type=%s) of the boot sector assigned to volume %s", booted->fatStart,
                   FatTypeName(booted->fatType), volume.name);
        } else if (!nearest) {
            LogFmt(TLogLevel::Error, "could not assign FAT to volume %s", volume.name);
        } else {
            volume.fat =
                std::make_unique<TFAT>(&volume, nearest->fatType, nearest->diskOffset - volume.diskOffset, 0, 1);
            volume.fat->dump();
            LogFmt(TLogLevel::Info, "FAT at %d (type=%s) assigned to volume %s", nearest->diskOffset,
                   FatTypeName(nearest->fatType), volume.name);
        }

        if (placesRoots) JoinContinuationsByTable(volume, dirList, rebuilt.dirs, continuation, blockSize);
        if (placesRoots && booted) holdAgainstLiveTree(volume, *booted, rebuilt.dirs);
        linkDirectories(engine, volume, dirList, rebuilt.dirs, {});
        engine.fireItemChanged(engine.getRootItem());
    }
}

}  // namespace vestrel
