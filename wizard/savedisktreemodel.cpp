// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/savedisktreemodel.h"

#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/raidsim.h"
#include "disks/simulateddisks.h"
#include "disks/vmdkdisk.h"

namespace vestrel {

// Tests the run-time type, so classes derived from these five are excluded too. fill applies it to
// the disks, VolumeListed to their partitions.
bool IsExcludedSaveDiskClass(TDisk& disk)
{
    return dynamic_cast<TImageDisk*>(&disk) || dynamic_cast<TVmdkDisk*>(&disk) || dynamic_cast<TRAIDDisk*>(&disk) ||
           dynamic_cast<TFileSystemSimDisk*>(&disk) || dynamic_cast<TRAIDSimulatorDisk*>(&disk);
}

namespace {

// Without a pathSafe callback every folder passes.
bool Safe(const TSaveTargetPolicy& policy, const std::string& folder)
{
    return !policy.pathSafe || policy.pathSafe(folder);
}

// A volume that can take files: mounted, reachable as a device, not lost
// and not on the disk being read.
bool VolumeListed(TDisk& volume, const TSaveTargetPolicy& policy)
{
    if (IsExcludedSaveDiskClass(volume) || volume.isLost()) return false;
    const std::string mountPoint = volume.getMountPoint();
    if (mountPoint.empty() || volume.getDevicePath().empty()) return false;
    // With no disk open there is none to keep clear of, so neither the name nor the folder is
    // tested.
    if (policy.openDiskName.empty()) return true;
    return volume.getName() != policy.openDiskName && Safe(policy, mountPoint);
}

int32_t DiskPicture(TDisk& disk)
{
    switch (disk.getDiskType()) {
    case dtRemovable: return TSaveDiskTreeModel::ImageRemovable;
    case dtCD_DVD: return TSaveDiskTreeModel::ImageCD;
    default: return TSaveDiskTreeModel::ImageHardDisk;
    }
}

}  // namespace

TSaveDiskTreeModel::TSaveDiskTreeModel(TDiskManager* diskManager) : diskManager_(diskManager) {}

void TSaveDiskTreeModel::clear() { rows_.clear(); }

// Builds the rows from scratch: each disk that passes the filters becomes a row, holding those of
// its partitions that VolumeListed accepts. Without a manager the list ends up empty.
void TSaveDiskTreeModel::fill(const TSaveTargetPolicy& policy)
{
    rows_.clear();
    if (!diskManager_) return;
    const int32_t count = diskManager_->getDiskCount();
    for (int32_t i = 0; i < count; ++i) {
        TDisk* disk = diskManager_->getDisk(i);
        if (!disk || IsExcludedSaveDiskClass(*disk) || disk->isLost()) continue;
        if (!policy.openDiskName.empty() && disk->getName() == policy.openDiskName) continue;
        // showFixed hides only disks of type dtFixed; removable and optical ones are not affected.
        if (disk->getDiskType() == dtFixed && !policy.showFixed) continue;
        TRow row{disk, {}};
        const uint32_t partitions = disk->getPartitionCount();
        for (uint32_t p = 0; p < partitions; ++p) {
            TDisk* partition = disk->getPartition(p);
            if (VolumeListed(*partition, policy)) row.volumes.push_back(partition);
        }
        // A whole physical disk is listed only for the volumes below it, so without one it is
        // dropped; another kind of disk may stand as a row without children.
        if (disk->isWholePhysicalDisk()) {
            if (row.volumes.empty()) continue;
        } else if (!disk->getMountPoint().empty() && !policy.openDiskName.empty() &&
                   !Safe(policy, disk->getMountPoint())) {
            // A volume of its own, mounted on the disk being read.
            continue;
        }
        rows_.push_back(std::move(row));
    }
}

// Finds top-level rows only, by address. A volume gives null, which makes it a leaf in
// getChildCount and gives it a volume picture in getImageIndex. The returned pointer holds until
// the next fill or clear.
const TSaveDiskTreeModel::TRow* TSaveDiskTreeModel::rowOf(TBaseObject* node) const
{
    for (const TRow& row : rows_)
        if (row.disk == node) return &row;
    return nullptr;
}

TBaseObject* TSaveDiskTreeModel::getRoot() { return diskManager_; }

bool TSaveDiskTreeModel::isLeaf(TBaseObject* node) { return getChildCount(node) == 0; }

void TSaveDiskTreeModel::getText(TBaseObject* node, std::string& text)
{
    auto* disk = dynamic_cast<TDisk*>(node);
    text = disk ? disk->getName() : std::string();
}

int32_t TSaveDiskTreeModel::getChildCount(TBaseObject* node)
{
    if (node == getRoot()) return static_cast<int32_t>(rows_.size());
    const TRow* row = rowOf(node);
    return row ? static_cast<int32_t>(row->volumes.size()) : 0;
}

TBaseObject* TSaveDiskTreeModel::getChild(TBaseObject* node, int32_t index)
{
    // Rejected before the cast, since -1 as size_t would become a huge index; an index past the
    // end gives null further down.
    if (index < 0) return nullptr;
    const auto at = static_cast<size_t>(index);
    if (node == getRoot()) return at < rows_.size() ? rows_[at].disk : nullptr;
    const TRow* row = rowOf(node);
    return row && at < row->volumes.size() ? row->volumes[at] : nullptr;
}

int32_t TSaveDiskTreeModel::getAuxIndex(TBaseObject*, int32_t) { return -1; }

int32_t TSaveDiskTreeModel::getImageIndex(TBaseObject* node, bool)
{
    auto* disk = dynamic_cast<TDisk*>(node);
    if (!disk) return -1;
    if (rowOf(node)) return DiskPicture(*disk);
    // Asked of the disk itself, not of the snapshot: a volume lost since the fill gets the other
    // picture at the next call. The disks must therefore live as long as their rows.
    return disk->isLost() ? ImageVolumeLost : ImageVolume;
}

}  // namespace vestrel
