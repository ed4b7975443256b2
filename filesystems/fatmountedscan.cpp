// SPDX-License-Identifier: GPL-3.0-or-later
// The deleted-file scan of FAT volumes that mount. A volume rebuilt from the
// directories of its free clusters needs two of them with "." entries to
// tell its cluster size and data start; a volume whose deleted files lie in
// its root folder or in folders still in use has none, and its used
// clusters, where those folders lie, are not scanned at all. A volume that
// mounts brings its own geometry, FAT and root folder: it is listed from the
// root down, every folder with its deleted entries, and the directories the
// scan found in its free clusters fill in what no listed folder holds.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "disks/disks.h"
#include "engine/recovery.h"
#include "filesystems/fat.h"

namespace vestrel {

namespace {

// A FAT path holds at most 260 characters, so no folder of a sound volume
// lies deeper than this.
constexpr size_t kMaxFolderDepth = 130;
// A folder cluster that several entries lead to (a copied entry, a deleted
// folder whose cluster a live one took over) is listed under each of them,
// up to this many times: folders that lead to one another twice over would
// otherwise be listed a number of times that doubles with each level.
constexpr int kMaxListingsOfACluster = 16;

// Lists every folder below the root, deleted folders included, and reports
// each deleted item. Answers the listed folders by their first cluster (the
// first folder listed from each); cancelled turns true when the user stops
// it, and the folders not listed by then fill when they are opened.
TFATFolderMap ListFolders(TAbstractAnalyser& analyser, TRecovery& engine, TFATVolume& volume, bool& cancelled)
{
    TFATFolderMap listed;
    auto* root = dynamic_cast<TFATVolumeItem*>(volume.rootItem);
    if (!root) return listed;
    std::vector<std::pair<TFATVolumeItem*, size_t>> pending{{root, 0}};
    std::map<uint32_t, int> listings{{root->dataCluster, 1}};
    listed[root->dataCluster] = root;
    uint64_t folderCount = 0;
    while (!pending.empty() && !cancelled) {
        auto [folder, depth] = pending.back();
        pending.pop_back();
        if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
        if (++folderCount % 64 == 0 && !engine.fireProgressEvent(false, -1)) cancelled = true;
        for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
            auto* child = dynamic_cast<TFATVolumeItem*>(folder->getChild(i, true));
            if (!child) continue;
            if (child->isDeleted()) analyser.fireObjectFound(child);
            if (!child->isContainer() || child->hasFlag(TVolumeItem::NOADDCHILDREN)) continue;
            // A folder inside itself was marked when its parent was filled.
            if (depth + 1 >= kMaxFolderDepth || ++listings[child->dataCluster] > kMaxListingsOfACluster) {
                LogFmt(TLogLevel::Warning, "folder %s at cluster %d is not listed: too deep or listed too often",
                       child->name, child->dataCluster);
                child->setFlag(TVolumeItem::NOADDCHILDREN, true);
                continue;
            }
            listed.emplace(child->dataCluster, child);
            pending.push_back({child, depth + 1});
        }
    }
    return listed;
}

// Whether the found directory lies where the volume keeps the cluster that
// its "." entry names.
bool IsClusterOf(const TFATVolume& volume, const TFATDir& dir, int64_t blockSize)
{
    return dir.cluster != 0 && volume.isDataCluster(dir.cluster) &&
           volume.diskOffset + volume.clusterOffset(dir.cluster) == dir.block * blockSize;
}

// The cluster of the volume that starts at the disk offset; -1 for none.
int64_t ClusterAtDiskOffset(const TFATVolume& volume, int64_t diskOffset)
{
    const int64_t inData = diskOffset - volume.diskOffset - volume.DataOfs;
    if (inData < 0 || volume.clusterSize() <= 0 || inData % volume.clusterSize() != 0) return -1;
    const int64_t cluster = inData / volume.clusterSize() + 2;
    return volume.isDataCluster(cluster) ? cluster : -1;
}

// Places each found free directory cluster without "." entries as a
// lost-file scan does: in disk order, a folder cluster that no end mark
// ended is open, and the next continuation goes on the one opened last.
// Answers each placed continuation's cluster with the first cluster of its
// folder.
std::unordered_map<int64_t, int64_t> PlaceContinuations(const TFATVolume& volume,
                                                         const std::vector<std::unique_ptr<TFATDir>>& dirList,
                                                         const std::vector<int64_t>& continuationOffsets,
                                                         int64_t blockSize)
{
    struct TFound {
        int64_t cluster;
        int64_t folder;  // 0 for a continuation
        bool open;
    };
    std::vector<TFound> found;
    if (!volume.fat || blockSize <= 0) return {};
    const auto isFree = [&](int64_t cluster) {
        return cluster >= 0 && classifyFATEntry(volume.fat->fatType, volume.fat->getFATEntry(cluster)) == fesFree;
    };
    for (const auto& dir : dirList) {
        const int64_t cluster = ClusterAtDiskOffset(volume, dir->block * blockSize);
        if (isFree(cluster)) found.push_back({cluster, dir->cluster, dir->endsOpen});
    }
    // A last cluster that holds only a set whose first byte a driver zeroed
    // was noted without a directory of its own; it ends its folder.
    for (int64_t offset : continuationOffsets) {
        const int64_t cluster = ClusterAtDiskOffset(volume, offset);
        if (isFree(cluster)) found.push_back({cluster, 0, false});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const TFound& a, const TFound& b) { return a.cluster < b.cluster; });
    std::unordered_map<int64_t, int64_t> placed;
    std::vector<int64_t> open;
    for (size_t i = 0; i < found.size(); ++i) {
        // A cluster found both as a directory and as a continuation is one.
        if (i > 0 && found[i].cluster == found[i - 1].cluster) continue;
        int64_t folder = found[i].folder;
        if (folder < 2) {
            if (open.empty()) continue;
            folder = open.back();
            open.pop_back();
            placed.emplace(found[i].cluster, folder);
        }
        if (found[i].open) open.push_back(folder);
    }
    return placed;
}

}  // namespace

bool TFATAnalyser::continuesMountedFolder(const TFATDir& dir) const
{
    if (dir.cluster != 0 || !owner->FDisk) return false;
    const int64_t offset = dir.block * int64_t{owner->FDisk->getBlockSize()};
    for (const auto& volume : mountedVolumes_)
        if (ClusterAtDiskOffset(*volume, offset) >= 0) return true;
    return false;
}

void TFATAnalyser::mountScannedVolumes()
{
    TRecovery& engine = *owner;
    mountedVolumes_.clear();
    if (!engine.FDisk) return;
    std::vector<std::pair<int64_t, int64_t>> starts;
    TVolume* analysed = engine.AnalyseVolume.get();
    if (auto* fatVolume = dynamic_cast<TFATVolume*>(analysed)) {
        if (fatVolume->hasFlag(TVolume::flag_mountSuccess) && fatVolume->hasFlag(TVolume::flag_bsondisk) &&
            !fatVolume->hasFlag(TVolume::flag_fsreconstructed))
            starts.push_back({fatVolume->diskOffset, fatVolume->bootSectorOfs});
    } else {
        for (int64_t offset : engine.partitionOffsetsOfUnmountedDisk()) starts.push_back({offset, 0});
    }
    for (const auto& [volumeOffset, bootOffset] : starts) {
        std::unique_ptr<TFATVolume> volume = mountTrialVolume(volumeOffset, bootOffset, true);
        if (!volume) continue;
        LogFmt(TLogLevel::Info, "deleted entries of FAT volume %s at ofs %d are listed from its root folder",
               volume->name, volumeOffset);
        volume->parseDeleted = true;
        mountedVolumes_.push_back(std::move(volume));
    }
}

TFATVolume* TFATAnalyser::mountedVolumeOf(const TFATDir& dir) const
{
    const int64_t blockSize = owner->FDisk ? int64_t{owner->FDisk->getBlockSize()} : 0;
    for (const auto& volume : mountedVolumes_)
        if (IsClusterOf(*volume, dir, blockSize)) return volume.get();
    return nullptr;
}

void TFATAnalyser::listMountedVolumes()
{
    std::vector<bool> taken(dirList.size(), false);
    std::vector<std::unique_ptr<TFATVolume>> volumes = std::move(mountedVolumes_);
    mountedVolumes_.clear();
    for (auto& volume : volumes) listMountedVolume(std::move(volume), taken);
    size_t kept = 0;
    for (size_t i = 0; i < dirList.size(); ++i)
        if (!taken[i]) dirList[kept++] = std::move(dirList[i]);
    dirList.resize(kept);
}

void TFATAnalyser::listMountedVolume(std::unique_ptr<TFATVolume> volume, std::vector<bool>& taken)
{
    TRecovery& engine = *owner;
    // Which found directories lie in this volume's clusters, told before the
    // engine takes the volume over.
    std::vector<size_t> inVolume;
    const int64_t blockSize = engine.FDisk ? int64_t{engine.FDisk->getBlockSize()} : 0;
    for (size_t i = 0; i < dirList.size(); ++i) {
        if (!taken[i] && IsClusterOf(*volume, *dirList[i], blockSize)) inVolume.push_back(i);
    }
    std::vector<int64_t> offered;
    if (volume->fat) {
        for (int64_t offset : continuationOffsets_) {
            const int64_t cluster = ClusterAtDiskOffset(*volume, offset);
            if (cluster >= 0 && classifyFATEntry(volume->fat->fatType, volume->fat->getFATEntry(cluster)) == fesFree)
                offered.push_back(cluster);
        }
    }
    for (int64_t cluster : offered) volume->foundDirClusters.emplace(cluster, 0);
    volume->placedDirClusters = PlaceContinuations(*volume, dirList, continuationOffsets_, blockSize);
    auto* listed = dynamic_cast<TFATVolume*>(engine.addVolume(TFileSystemType::FAT, std::move(volume)));
    if (!listed) return;
    LogFmt(TLogLevel::Info, "listing FAT volume %s", listed->name);
    engine.fireProgressEvent(false, -1);
    bool cancelled = false;
    TFATFolderMap folders = ListFolders(*this, engine, *listed, cancelled);
    // A found cluster that a folder took is listed there, not found again.
    // One that none took goes with the folder it is placed with, and
    // without one is a folder of its own: never another folder's entries.
    std::vector<size_t> unlisted;
    for (size_t i = 0; i < dirList.size(); ++i) {
        if (taken[i] || dirList[i]->cluster != 0) continue;
        const int64_t cluster = ClusterAtDiskOffset(*listed, dirList[i]->block * blockSize);
        const auto found = listed->foundDirClusters.find(cluster);
        if (found == listed->foundDirClusters.end()) continue;
        taken[i] = true;
        if (found->second != 0) continue;
        const auto placed = listed->placedDirClusters.find(cluster);
        const bool placedWithAFolder = placed != listed->placedDirClusters.end();
        dirList[i]->cluster = static_cast<uint32_t>(placedWithAFolder ? placed->second : cluster);
        unlisted.push_back(i);
        for (TFATVolumeItem* item : dirList[i]->items)
            if (item) fireObjectFound(item);
    }
    listed->foundDirClusters.clear();
    listed->placedDirClusters.clear();
    for (size_t index : inVolume) {
        taken[index] = true;
        if (folders.count(dirList[index]->cluster)) continue;
        unlisted.push_back(index);
        for (TFATVolumeItem* item : dirList[index]->items)
            if (item) fireObjectFound(item);
    }
    LogFmt(TLogLevel::Info, "%d folders listed, %d found folders that none of them holds", folders.size(),
           unlisted.size());
    linkDirectories(engine, *listed, dirList, unlisted, std::move(folders));
    engine.fireItemChanged(engine.getRootItem());
}

}  // namespace vestrel
