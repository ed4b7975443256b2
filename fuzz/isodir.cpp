// SPDX-License-Identifier: GPL-3.0-or-later
// ISO 9660 directory records from the input: the test a scan applies to a
// block, then the listing of the block as a directory of the size its "."
// record claims, and the root named by a descriptor set.
// Parser sources: filesystems/isovolume.cpp
#include "filesystems/isovolume.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    fuzz::TFuzzDiskChain disk(data, size);
    const std::vector<uint8_t>& bytes = disk.raw.bytes();
    int64_t ownExtent = 0;
    int64_t parentExtent = 0;
    (void)TISOAnalyser::isDirectoryBlock(bytes.data(), static_cast<uint32_t>(bytes.size()), ownExtent, parentExtent);
    for (const TISONameEncoding encoding : {TISONameEncoding::Guess, TISONameEncoding::UCS2}) {
        std::vector<std::unique_ptr<TISOVolumeItem>> items;
        TISOAnalyser::parseDir(disk.cached.get(), items, 0, 0, encoding);
    }
    return 0;
}
