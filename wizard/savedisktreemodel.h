// SPDX-License-Identifier: GPL-3.0-or-later
// The destination tree's model: the mounted volumes that found files may be
// written to, below the physical disks that hold them. What may be listed is
// decided once per fill and kept as a snapshot, so that the view never asks
// the disk list anything between two fills.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/models.h"

namespace vestrel {

class TDisk;
class TDiskManager;

// Disks that are no place to write recovered files to: image files (raw and
// VMDK), RAID sets, the simulated disks of the test-image mode.
bool IsExcludedSaveDiskClass(TDisk& disk);

// What the fill needs to know of the engine and the settings.
struct TSaveTargetPolicy {
    // The name of the disk the engine has open; empty without one.
    std::string openDiskName;
    // False when writing below the folder could change the disk being read.
    std::function<bool(const std::string& folder)> pathSafe;
    bool showFixed = true;
};

class TSaveDiskTreeModel final : public TTreeModelInterface {
public:
    // Picture indices of the volume-type list.
    static constexpr int32_t ImageVolume = 0;
    static constexpr int32_t ImageHardDisk = 1;
    static constexpr int32_t ImageVolumeLost = 2;
    static constexpr int32_t ImageCD = 3;
    static constexpr int32_t ImageRemovable = 4;

    // The manager is not owned; the snapshot is empty until the first fill.
    explicit TSaveDiskTreeModel(TDiskManager* diskManager);

    // Takes the manager's disks anew under the policy.
    void fill(const TSaveTargetPolicy& policy);
    // Drops the snapshot, before the disks behind it go.
    void clear();

    TBaseObject* getRoot() override;
    bool isLeaf(TBaseObject* node) override;
    void getText(TBaseObject* node, std::string& text) override;
    int32_t getChildCount(TBaseObject* node) override;
    TBaseObject* getChild(TBaseObject* node, int32_t index) override;
    int32_t getAuxIndex(TBaseObject* node, int32_t value) override;
    int32_t getImageIndex(TBaseObject* node, bool selected) override;

private:
    struct TRow {
        TDisk* disk;
        std::vector<TDisk*> volumes;
    };
    const TRow* rowOf(TBaseObject* node) const;

    TDiskManager* diskManager_;
    std::vector<TRow> rows_;
};

}  // namespace vestrel
