// SPDX-License-Identifier: GPL-3.0-or-later
// An exFAT volume mounted from the input's boot sector (or its backup), its
// tree listed and every file read; the scan's block tests on the input.
// Parser sources: filesystems/fattypes.cpp filesystems/exfatvolume.cpp filesystems/exfatanalyser.cpp
// Max length: 1048576
#include "engine/params.h"
#include "filesystems/exfatvolume.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    fuzz::TFuzzDiskChain disk(data, size);
    const std::vector<uint8_t>& bytes = disk.raw.bytes();
    const auto length = static_cast<int64_t>(bytes.size());
    (void)exfatscan::isExFATBootSector(bytes.data(), length);
    (void)exfatscan::isFATStart(bytes.data(), length);
    (void)exfatscan::bitmapBytesAtStart(bytes.data(), length);
    (void)exfatscan::isUpcaseTableStart(bytes.data(), length);
    TScanParams params(0);
    TExFATVolume volume(disk.cached.get(), &params);
    if (volume.mount(true)) fuzz::WalkTree(volume.rootItem, 2000, true);
    return 0;
}
