// SPDX-License-Identifier: GPL-3.0-or-later
// Consecutive records of a volume's $MFT read in one piece, for walks that
// look at many records in a row (the deleted-file scan).
#pragma once

#include <cstdint>
#include <memory>

namespace vestrel {

class TFileRecord;
class TNTFSVolume;

class TMFTSlice {
public:
    // Bytes read at most in one piece.
    static constexpr uint32_t MaxBytes = 4 * 1024 * 1024;

    // The records a slice may hold on this volume (at least one).
    static uint32_t MaxRecords(const TNTFSVolume& volume);

    // Reads records first .. first + count - 1, count cut to MaxRecords and
    // to the records of $MFT.
    TMFTSlice(TNTFSVolume& volume, int64_t first, int64_t count);

    int64_t first() const noexcept { return first_; }
    int64_t count() const noexcept { return count_; }
    // Every byte of the slice was read.
    bool complete() const noexcept { return complete_; }

    // Record mftNo built from a copy of its bytes (the slice stays as read);
    // nullptr outside the slice. Where the slice could not be read whole, the
    // record is read on its own, so that an unreadable cluster costs only the
    // records in it.
    std::unique_ptr<TFileRecord> record(int64_t mftNo, uint32_t options) const;

private:
    TNTFSVolume& volume_;
    int64_t first_ = 0;
    int64_t count_ = 0;
    bool complete_ = false;
    // count_ records; read whole only where complete_.
    std::unique_ptr<uint8_t[]> bytes_;
};

}  // namespace vestrel
