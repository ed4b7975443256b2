#include "engine/disktreemodel.h"

#include <memory>

#include "core/miscutils.h"
#include "disks/diskmanager.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"

namespace vestrel {

TDiskManagerTreeModel::TDiskManagerTreeModel(TDiskManager* diskManager, bool showDiskType, bool showAttributes)
    : diskManager(diskManager), showDiskType(showDiskType), showAttributes(showAttributes)
{
}

TBaseObject* TDiskManagerTreeModel::getRoot()
{
    return diskManager;
}

bool TDiskManagerTreeModel::isLeaf(TBaseObject* node)
{
    if (node && node == diskManager) return diskManager->getDiskCount() == 0;
    auto* disk = dynamic_cast<TDisk*>(node);
    if (!disk || dynamic_cast<TPartition*>(node)) return true;
    return disk->getPartitionCount() == 0;
}

void TDiskManagerTreeModel::getText(TBaseObject* node, std::string& text)
{
    text.clear();
    if (node && node == diskManager) {
        text = "Disks";
        return;
    }
    auto* disk = dynamic_cast<TDisk*>(node);
    if (!disk) return;
    const std::string name = disk->getName();
    text = Format("%s, %s", name.empty() ? std::string("Unknown") : name,
                  SizeToText(static_cast<uint64_t>(disk->getSize())));
    if (showDiskType) text += Format(" (%s)", DiskTypeName(disk->getDiskType()));
    if (showAttributes) {
        text += ", attr=";
        if (disk->isWholePhysicalDisk()) text += "w";
        if (disk->isLost()) text += "l";
        text += "mnt=" + disk->getMountPoint();
    }
}

int32_t TDiskManagerTreeModel::getChildCount(TBaseObject* node)
{
    if (node && node == diskManager) return diskManager->getDiskCount();
    auto* disk = dynamic_cast<TDisk*>(node);
    if (!disk || dynamic_cast<TPartition*>(node)) return 0;
    return static_cast<int32_t>(disk->getPartitionCount());
}

TBaseObject* TDiskManagerTreeModel::getChild(TBaseObject* node, int32_t index)
{
    if (node && node == diskManager) return diskManager->getDisk(index);
    auto* disk = dynamic_cast<TDisk*>(node);
    if (!disk) return nullptr;
    // A negative index becomes one far outside the list, which raises.
    return disk->getPartition(static_cast<uint32_t>(index));
}

int32_t TDiskManagerTreeModel::getAuxIndex(TBaseObject*, int32_t)
{
    return 0;
}

int32_t TDiskManagerTreeModel::getImageIndex(TBaseObject* node, bool)
{
    auto* disk = dynamic_cast<TDisk*>(node);
    if (!disk) return ImageOther;
    const bool lost = disk->isLost();
    if (!disk->isWholePhysicalDisk()) return lost ? ImagePartitionLost : ImagePartition;
    if (disk->getDiskType() == dtFixed) return lost ? ImageFixedDiskLost : ImageFixedDisk;
    return lost ? ImageOtherDiskLost : ImageOtherDisk;
}

void InstallDiskManagerServices(TDiskManager& manager)
{
    manager.volumeProbe = [](TDisk& disk) {
        TRecoveryMounter mounter(nullptr);
        TFileSystemType type = TFileSystemType::None;
        std::unique_ptr<TVolume> volume;
        if (!mounter.automount(&disk, false, type, volume)) return false;
        // The mount keeps the disk open for its volume; the probe needs
        // neither any longer.
        volume.reset();
        disk.close();
        return true;
    };
    manager.treeDumper = [](TDiskManager& owner) {
        TDiskManagerTreeModel model(&owner, true, true);
        dumpTreeModel(model, 99, TLogLevel::Info);
    };
}

}  // namespace vestrel
