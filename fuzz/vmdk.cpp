// SPDX-License-Identifier: GPL-3.0-or-later
// A VMDK file opened as a disk: the input is the disk's own file (a sparse
// extent with its header, embedded descriptor and tables, or a text
// descriptor), and sectors are read at the start, the middle and the end.
// Parser sources: disks/vmdkdisk.cpp
#include <algorithm>
#include <vector>

#include "disks/vmdkdisk.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    fuzz::TScratchDir dir;
    TVmdkDisk disk(dir.write("disk.vmdk", data, size).string());
    const int64_t blocks = disk.getBlockCount();
    std::vector<uint8_t> buffer(64 * 512);
    for (const int64_t at : {int64_t{0}, blocks / 2, blocks - 64, blocks - 1}) {
        if (at < 0 || blocks <= 0) continue;
        const auto count = static_cast<uint32_t>(std::min<int64_t>(64, blocks - at));
        disk.readBlocks(count, buffer.data(), at);
        disk.readSector(buffer.data(), at);
    }
    return 0;
}
