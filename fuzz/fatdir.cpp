// SPDX-License-Identifier: GPL-3.0-or-later
// One folder's clusters through the directory parser: the root as the
// volume finds it, then the same bytes in offset mode as a scan reads them.
// Parser sources: filesystems/fatdir.cpp
#include "engine/params.h"
#include "filesystems/fat.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    fuzz::TFuzzDiskChain disk(data, size);
    TScanParams params(0);
    TFATVolume volume(disk.cached.get(), &params);
    if (!volume.mount(false, true, false)) return 0;
    const uint32_t bufferSize = static_cast<uint32_t>(std::max<int64_t>(volume.clusterSize(), 512));
    {
        TFATDirParser whole(&volume, true, true, volume.RootDirOfs, volume.RootDirCluster, bufferSize);
        whole.getRecords();
    }
    for (const int64_t offset : {volume.RootDirOfs, volume.DataOfs}) {
        TFATDirParser scan(&volume, false, true, offset, 0, bufferSize);
        scan.getRecords();
        scan.readDir(offset + bufferSize, 0);
        scan.getRecords();
    }
    return 0;
}
