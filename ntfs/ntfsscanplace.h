// SPDX-License-Identifier: GPL-3.0-or-later
// Where the disk that a scan reads lies on the disk below all partitions.
// The lost-volume and lost-file scans place everything they find in bytes
// of that whole disk, so that a scan of a partition and a scan of the
// disk name the same places.
#pragma once

#include <cstdint>

namespace vestrel {

class TDisk;

struct TScanPlace {
    // The disk below every cache and partition window.
    TDisk* wholeDisk = nullptr;
    // Bytes of the scanned disk's start on wholeDisk.
    int64_t baseOffset = 0;
    // The scanned disk is a partition window (not the whole disk).
    bool throughPartition = false;

    static TScanPlace Of(TDisk* scanned);
};

}  // namespace vestrel
