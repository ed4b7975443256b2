// SPDX-License-Identifier: GPL-3.0-or-later
// The disk manager's list as a tree: the manager is the root, its disks are
// its children and a disk's partitions and volumes are the disk's children.
// The tree views of the window and the manager's own log dump read it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/models.h"
#include "engine/recoveryutils.h"

namespace vestrel {

class TDisk;
class TDiskManager;

class TDiskManagerTreeModel final : public TTreeModelInterface {
public:
    // Image indices of the disk pictures.
    static constexpr int32_t ImageOther = 11;
    static constexpr int32_t ImageFixedDisk = 9;
    static constexpr int32_t ImageFixedDiskLost = 10;
    static constexpr int32_t ImageOtherDisk = 11;
    static constexpr int32_t ImageOtherDiskLost = 12;
    static constexpr int32_t ImagePartition = 13;
    static constexpr int32_t ImagePartitionLost = 14;

    // The manager is not owned.
    TDiskManagerTreeModel(TDiskManager* diskManager, bool showDiskType, bool showAttributes);

    TBaseObject* getRoot() override;
    bool isLeaf(TBaseObject* node) override;
    // "Disks" for the root; name, size and, as chosen, type and attributes
    // for a disk; empty for anything else.
    void getText(TBaseObject* node, std::string& text) override;
    int32_t getChildCount(TBaseObject* node) override;
    // Nil for a root index outside the list; a partition index outside a
    // disk's list raises EBadIndex.
    TBaseObject* getChild(TBaseObject* node, int32_t index) override;
    int32_t getAuxIndex(TBaseObject* node, int32_t value) override;
    int32_t getImageIndex(TBaseObject* node, bool selected) override;

    TDiskManager* diskManager;
    bool showDiskType;
    bool showAttributes;
};

// What the disk list tells of the file system on a disk, a partition or a
// volume that a scan found.
struct TDiskVolumeFacts {
    TFileSystemType type = TFileSystemType::None;  // None: nothing mounts
    std::string fileSystem;                         // "FAT32", "ext3", ...
    std::string label;                              // empty where it has none
    // A found volume that no entry of the partition table covers: its entry
    // was deleted.
    bool deleted = false;
    // A found volume that no longer mounts from its start, or only from the
    // backup of its boot sector or superblock.
    bool damaged = false;
    // A volume of a kind this program does not read (ext4, XFS, ...):
    // fileSystem names the kind.
    bool unsupported = false;
    // The bytes the volume says it spans and the bytes the disk holds from
    // its start: a copy that ended early holds fewer (0: not known).
    int64_t declaredBytes = 0;
    int64_t diskBytes = 0;
    bool truncated() const noexcept { return declaredBytes > 0 && diskBytes > 0 && diskBytes < declaredBytes; }
};

// Mounts the disk's file system for a moment (the disk is left opened as
// often as before) and tells what it found.
TDiskVolumeFacts DescribeDiskVolume(TDisk& disk);

// "SAMPLE32 (FAT32)"; the kind alone where the volume has no label; empty
// where nothing mounts.
std::string VolumeFactsText(const TDiskVolumeFacts& facts);

// Gives the manager what only the engine knows: the probe that tells a bare
// volume image from a whole disk (by mounting it) and the dump of its tree.
// The program calls it once after making the manager.
void InstallDiskManagerServices(TDiskManager& manager);

}  // namespace vestrel
