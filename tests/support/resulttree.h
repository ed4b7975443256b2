// SPDX-License-Identifier: GPL-3.0-or-later
// The walk over a scan's result tree that the tests share: each test keeps
// what it needs of the items through its own visitor.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/volumes.h"

namespace vestrel::test {

// Calls visit(holder, item) for every item below folder, folders included,
// each before what it holds, the folders filled as the window fills them
// when the user opens them. A tree deeper than any the fixtures make fails
// the test: a folder that holds itself would walk for ever.
template <typename Visit>
void WalkResultTree(TVolumeItem* folder, Visit&& visit, int depth = 0)
{
    ASSERT_LT(depth, 64) << folder->name;
    if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        TVolumeItem* child = folder->getChild(i, true);
        if (!child) continue;
        visit(folder, child);
        if (child->isContainer()) WalkResultTree(child, visit, depth + 1);
    }
}

// Every file (not folder) of the result tree below folder, in the walk's
// order.
inline void CollectFiles(TVolumeItem* folder, std::vector<TVolumeItem*>& files)
{
    WalkResultTree(folder, [&files](TVolumeItem*, TVolumeItem* item) {
        if (!item->isContainer()) files.push_back(item);
    });
}

}  // namespace vestrel::test
