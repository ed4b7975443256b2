// SPDX-License-Identifier: GPL-3.0-or-later
#include "ntfs/ntfsscanplace.h"

#include "disks/disks.h"

namespace vestrel {

namespace {

// Windows inside windows inside caches: deeper chains are not built.
constexpr int MaxNesting = 32;

}  // namespace

// Walks from the scanned disk through windows and caches to the disk beneath them, adding each
// window's start in bytes: one starting at block 2048 of 512-byte blocks adds 1048576. A null disk
// gives a null wholeDisk and offset 0.
TScanPlace TScanPlace::Of(TDisk* scanned)
{
    TScanPlace place;
    TDisk* disk = scanned;
    for (int depth = 0; disk && depth < MaxNesting; ++depth) {
        if (auto* window = dynamic_cast<TPartition*>(disk)) {
            place.baseOffset += window->getFirstBlock() * int64_t{window->getBlockSize()};
            place.throughPartition = true;
            disk = window->getParentDisk();
        } else if (disk->getFilteredDisk()) {
            disk = disk->getFilteredDisk();
        } else {
            break;
        }
    }
    place.wholeDisk = disk;
    return place;
}

}  // namespace vestrel
