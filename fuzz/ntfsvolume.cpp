// SPDX-License-Identifier: GPL-3.0-or-later
// An NTFS volume mounted from the input, its tree listed from the folder
// indexes and every file read, and its structure map built.
// Parser sources: ntfs
// Max length: 2097153
#include "core/ranges.h"
#include "engine/params.h"
#include "fuzz/support/fuzzsupport.h"
#include "ntfs/ntfsvolume.h"

using namespace vestrel;

namespace {

constexpr int maxItems = 2000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    fuzz::TFuzzDiskChain disk(data, size);
    TScanParams params(0);
    TNTFSVolume volume(disk.cached.get(), &params);
    if (!volume.mount(true)) return 0;
    fuzz::WalkTree(volume.rootItem, maxItems, true);
    TRangeCollection ranges;
    volume.mapFSStructuresToCollection(ranges);
    (void)volume.LoadMFTBitmap();
    return 0;
}
