// SPDX-License-Identifier: GPL-3.0-or-later
// An NTFS volume's boot sector and $MFT from the input, then the first
// records loaded by number with their attributes, lists and runs, and the
// unnamed data of each read within bounds, compressed units included.
// Parser sources: ntfs
#include "engine/params.h"
#include "fuzz/support/fuzzsupport.h"
#include "ntfs/ntfsrecords.h"
#include "ntfs/ntfsvolume.h"

using namespace vestrel;

namespace {

constexpr int64_t recordsRead = 48;
constexpr uint32_t piece = 64 * 1024;
constexpr int64_t maxDataRead = 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    fuzz::TFuzzDiskChain disk(data, size);
    TScanParams params(0);
    TNTFSVolume volume(disk.cached.get(), &params);
    if (!volume.ReadBootSector() || !volume.CreateMFTandVolumeInfo()) return 0;
    std::vector<uint8_t> buffer(piece);
    for (int64_t mftNo = 0; mftNo < recordsRead; ++mftNo) {
        auto record = TFileRecord::CreateFromMFTNo(&volume, mftNo, 0);
        if (!record || !record->isValid()) continue;
        (void)record->getFileName();
        (void)record->getParentMFTNo();
        if (!record->SelectDataStream("")) continue;
        int64_t pos = 0;
        while (pos < maxDataRead) {
            uint32_t bytesRead = 0;
            const int64_t before = pos;
            if (!record->ReadData(pos, piece, buffer.data(), piece, bytesRead, true) || pos <= before) break;
        }
    }
    return 0;
}
