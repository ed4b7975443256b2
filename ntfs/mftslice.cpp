// SPDX-License-Identifier: GPL-3.0-or-later
#include "ntfs/mftslice.h"

#include <algorithm>

#include "ntfs/ntfsrecords.h"
#include "ntfs/ntfsvolume.h"

namespace vestrel {

// Reads a stretch of $MFT into one buffer when constructed and then builds single file records
// from it on request. The stretch is bounded by MaxRecords, so 1024-byte records give at most
// 4096. If the bulk read comes up short, record() ignores the buffer and reads from the volume,
// which must outlive the slice.
uint32_t TMFTSlice::MaxRecords(const TNTFSVolume& volume)
{
    return std::max<uint32_t>(1, MaxBytes / volume.ntfsparams->BytesPerFileRecord);
}

TMFTSlice::TMFTSlice(TNTFSVolume& volume, int64_t first, int64_t count) : volume_(volume)
{
    const uint32_t recordSize = volume.ntfsparams->BytesPerFileRecord;
    TFileRecord* mft = volume.MFT.get();
    // Leaving here keeps count_ at 0, so record() answers nullptr for every number. Record 0
    // cannot start a slice.
    if (!mft || !mft->dataObj || first <= 0 || count <= 0) return;
    const int64_t records = mft->dataObj->getDataSize() / recordSize;
    if (first >= records) return;
    first_ = first;
    // With 10 records in $MFT, first 8 and count 5 give 2 records.
    count_ = std::min<int64_t>({count, MaxRecords(volume), records - first});
    const uint32_t bytes = static_cast<uint32_t>(count_) * recordSize;
    // Not zeroed first: a read that counts every byte wrote every byte, and
    // the bytes of one that does not are never looked at.
    bytes_ = std::make_unique_for_overwrite<uint8_t[]>(bytes);
    complete_ = ReadNonResidentBody(mft->dataObj, bytes_.get(), bytes, first_ * recordSize, bytes, false, false) ==
                bytes;
}

std::unique_ptr<TFileRecord> TMFTSlice::record(int64_t mftNo, uint32_t options) const
{
    if (mftNo < first_ || mftNo >= first_ + count_) return nullptr;
    if (!complete_) return TFileRecord::CreateFromMFTNo(&volume_, mftNo, options);
    const uint32_t recordSize = volume_.ntfsparams->BytesPerFileRecord;
    return TFileRecord::CreateFromMFTBytes(&volume_, mftNo,
                                           bytes_.get() + static_cast<size_t>(mftNo - first_) * recordSize,
                                           recordSize, options);
}

}  // namespace vestrel
