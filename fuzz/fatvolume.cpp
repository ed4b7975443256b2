// SPDX-License-Identifier: GPL-3.0-or-later
// A FAT volume mounted from the input's boot sector (plainly, then forced
// past failed checks) and again from a rebuilt geometry as a scan sets it,
// each time with the tree listed.
// Parser sources: filesystems/fat.cpp filesystems/fatdir.cpp filesystems/fatitem.cpp
// Max length: 1048576
#include "engine/params.h"
#include "filesystems/fat.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

namespace {

constexpr int maxItems = 2000;

void RebuiltMount(TDisk* disk, const TFATVolume& reference, int clusterShift)
{
    TScanParams params(0);
    TFATVolume volume(disk, &params);
    volume.DataOfs = reference.DataOfs;
    volume.RootDirOfs = reference.RootDirOfs;
    volume.setAllocationBlockSize(static_cast<int32_t>(reference.clusterSize() << clusterShift));
    const TFAT& fat = *reference.fat;
    volume.fat = std::make_unique<TFAT>(&volume, fat.fatType, fat.fatOfs, fat.fatSize, fat.fatCount);
    if (volume.mount(true, false, true)) fuzz::WalkTree(volume.rootItem, maxItems, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    fuzz::TFuzzDiskChain disk(data, size);
    for (const bool force : {false, true}) {
        TScanParams params(0);
        TFATVolume volume(disk.cached.get(), &params);
        if (!volume.mount(true, force, false)) continue;
        fuzz::WalkTree(volume.rootItem, maxItems, false);
        if (!volume.fat) continue;
        // The geometry a reconstruction would find, and one with a cluster
        // size it guessed wrong.
        RebuiltMount(disk.cached.get(), volume, 0);
        RebuiltMount(disk.cached.get(), volume, 1 + (size % 3));
        break;
    }
    return 0;
}
