// SPDX-License-Identifier: GPL-3.0-or-later
// An HFS Plus, HFS wrapper or plain HFS volume over the input disk: the
// mount with its B-tree headers, the listing of every folder through the
// catalog and the reads of every file through its extents and the
// extents-overflow file, and the allocation bitmap.
// Parser sources: filesystems/hfsvolume.cpp filesystems/hfsbtree.cpp filesystems/hfsitem.cpp
// Max length: 1048576
#include "engine/params.h"
#include "filesystems/hfsvolume.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    fuzz::TFuzzDiskChain disk(data, size);
    TScanParams params(0);
    THFSVolume volume(disk.cached.get(), &params);
    if (!volume.mount(true)) return 0;
    for (int64_t block = 0; block < 4096; block += 7) (void)volume.isAllocationBlockUsed(block);
    if (volume.rootItem) fuzz::WalkTree(volume.rootItem, 2000, true);
    return 0;
}
