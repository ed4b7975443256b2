// SPDX-License-Identifier: GPL-3.0-or-later
// The FAT walkers: entries, cluster lookups by offset and contiguous runs
// from every start a folder names, the reverse lookup table of the live
// files, and reads of every file, live and deleted.
// Parser sources: filesystems/fat.cpp filesystems/fatitem.cpp
// Max length: 1048576
#include "engine/params.h"
#include "filesystems/fat.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

namespace {

constexpr int maxItems = 500;
constexpr int64_t maxClustersProbed = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    fuzz::TFuzzDiskChain disk(data, size);
    TScanParams params(0);
    TFATVolume volume(disk.cached.get(), &params);
    if (!volume.mount(true, true, false) || !volume.fat) return 0;
    TFAT& fat = *volume.fat;
    const TFATReverseLookupTable* owners = volume.CreateReverseLookupTable();
    const int64_t clusters = std::min<int64_t>(volume.ClusterCount + 2, maxClustersProbed);
    for (int64_t cluster = 0; cluster < clusters; ++cluster) {
        const int64_t value = fat.getFATEntry(cluster);
        int64_t run = 0;
        fat.countContiguousClusters(run, 0, 0, 16, cluster, owners);
        int64_t at = cluster;
        fat.getClusterAtOffset(at, 0, 0, (value & 0xFF) * volume.clusterSize(), cluster, owners);
    }
    fuzz::WalkTree(volume.rootItem, maxItems, true);
    return 0;
}
