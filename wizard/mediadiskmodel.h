// SPDX-License-Identifier: GPL-3.0-or-later
// The source disk tree's model: the disk manager's tree with only the disks
// that suit the chosen medium at the top; a disk's partitions and volumes
// come with it.
#pragma once

#include <functional>
#include <vector>

#include "engine/models.h"

namespace vestrel {

class TDisk;
class TDiskManagerTreeModel;

class TMediaDiskTreeModel final : public TTreeModelInterface {
public:
    // The tree is not owned; the filter decides on each top-level disk.
    TMediaDiskTreeModel(TDiskManagerTreeModel* tree, std::function<bool(TDisk&)> listed);

    TBaseObject* getRoot() override;
    bool isLeaf(TBaseObject* node) override;
    void getText(TBaseObject* node, std::string& text) override;
    int32_t getChildCount(TBaseObject* node) override;
    TBaseObject* getChild(TBaseObject* node, int32_t index) override;
    int32_t getAuxIndex(TBaseObject* node, int32_t value) override;
    int32_t getImageIndex(TBaseObject* node, bool selected) override;

private:
    // The listed disks of the root, taken anew for each question.
    std::vector<TBaseObject*> listedDisks();

    TDiskManagerTreeModel* tree_;
    std::function<bool(TDisk&)> listed_;
};

}  // namespace vestrel
