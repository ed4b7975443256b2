// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/mediadiskmodel.h"

#include "disks/disks.h"
#include "engine/disktreemodel.h"

namespace vestrel {

// Wraps another tree model and filters only its top level: the root's leaf state, child count and
// children come from a list of disks built anew on each call, and everything else is forwarded
// unchanged. The wrapped tree is used on every call, so it must outlive this model.
TMediaDiskTreeModel::TMediaDiskTreeModel(TDiskManagerTreeModel* tree, std::function<bool(TDisk&)> listed)
    : tree_(tree), listed_(std::move(listed))
{
}

std::vector<TBaseObject*> TMediaDiskTreeModel::listedDisks()
{
    std::vector<TBaseObject*> disks;
    TBaseObject* root = tree_->getRoot();
    const int32_t count = tree_->getChildCount(root);
    for (int32_t i = 0; i < count; ++i) {
        TBaseObject* child = tree_->getChild(root, i);
        auto* disk = dynamic_cast<TDisk*>(child);
        // Root children that are not disks are dropped even without a filter. Order is kept: if
        // the second of three disks is rejected, index 1 gives the third.
        if (disk && (!listed_ || listed_(*disk))) disks.push_back(child);
    }
    return disks;
}

TBaseObject* TMediaDiskTreeModel::getRoot() { return tree_->getRoot(); }

bool TMediaDiskTreeModel::isLeaf(TBaseObject* node)
{
    if (node == tree_->getRoot()) return listedDisks().empty();
    return tree_->isLeaf(node);
}

void TMediaDiskTreeModel::getText(TBaseObject* node, std::string& text) { tree_->getText(node, text); }

int32_t TMediaDiskTreeModel::getChildCount(TBaseObject* node)
{
    if (node == tree_->getRoot()) return static_cast<int32_t>(listedDisks().size());
    return tree_->getChildCount(node);
}

TBaseObject* TMediaDiskTreeModel::getChild(TBaseObject* node, int32_t index)
{
    if (node != tree_->getRoot()) return tree_->getChild(node, index);
    const std::vector<TBaseObject*> disks = listedDisks();
    // The filter may answer differently since the caller's last count, so a stale index yields
    // null here.
    return index >= 0 && index < static_cast<int32_t>(disks.size()) ? disks[static_cast<size_t>(index)] : nullptr;
}

int32_t TMediaDiskTreeModel::getAuxIndex(TBaseObject* node, int32_t value) { return tree_->getAuxIndex(node, value); }

int32_t TMediaDiskTreeModel::getImageIndex(TBaseObject* node, bool selected)
{
    return tree_->getImageIndex(node, selected);
}

}  // namespace vestrel
