// SPDX-License-Identifier: GPL-3.0-or-later
// The lost-volume scan: every NTFS boot sector whose volume mounts becomes a
// lost partition of the whole disk.
#include <algorithm>

#include "core/byteorder.h"
#include "core/format.h"
#include "core/logging.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "ntfs/ntfsanalyser.h"
#include "ntfs/ntfsvolume.h"

namespace vestrel {

// Walks a scanned buffer in boot sector strides and tests each NTFS candidate by mounting a trial
// volume at its place on the disk. The sector's own fields give the partition's length, which is
// cut to the disk and turned into whole blocks. A volume that mounts goes to the whole disk's
// partition list, and listeners hear of it when the list accepts it. The trial mounts on the disk
// chosen here: the owner's own, or the whole disk when the scan runs through a partition or the
// owner has none.
TDisk* TNTFSAnalyser::volumeDisk() const
{
    if (!place_.throughPartition && owner->getDisk()) return owner->getDisk();
    return place_.wholeDisk;
}

void TNTFSAnalyser::FindLostVolumesScan(const uint8_t* data, int64_t size, int64_t step, int64_t stepOffset)
{
    TDisk* whole = place_.wholeDisk;
    TDisk* disk = volumeDisk();
    if (!data || !whole || !disk || whole->getBlockSize() == 0) return;
    const int64_t blockSize = whole->getBlockSize();
    // A std::exception from a mount or from adding a partition ends the walk over this buffer: it
    // is logged, the sectors after it are not tried, and the caller does not see it.
    try {
        for (int64_t pos = 0; pos + NTFSBootSectorSize <= std::min(step, size); pos += NTFSBootSectorSize) {
            const uint8_t* sector = data + pos;
            if (!IsNTFSBootSector(sector)) continue;
            const int64_t start = stepOffset + pos;
            const uint64_t totalSectors = LE64(sector + 0x28);
            const int64_t bytesPerSector = LE16(sector + 0x0B);
            // The backup boot sector lies in the sector past the counted
            // ones: the partition ends with it, and never past the disk.
            const int64_t diskBytes = whole->getSize();
            // Comparing the count with the disk's sectors first keeps the product below from
            // overflowing on a damaged count. On a disk of 1048576 bytes, a start of 65536 and 999
            // sectors of 512 bytes give min(983040, 1000 * 512) = 512000.
            const int64_t span = totalSectors >= static_cast<uint64_t>(diskBytes / bytesPerSector)
                                     ? diskBytes - start
                                     : std::min(diskBytes - start, (static_cast<int64_t>(totalSectors) + 1) * bytesPerSector);
            const int64_t startBlock = start / blockSize;
            // The end block is inclusive and the span rounds up to whole blocks. With blocks of
            // 4096 bytes, start 65536 and span 512000 give blocks 16 to 16 + 125 - 1 = 140.
            const int64_t endBlock = startBlock + (span + blockSize - 1) / blockSize - 1;
            LogFmt(TLogLevel::Info,
                   "FindLostVolumesScan: NTFS bootsector found. Trying to mount volume at startblock %d, endblock %d",
                   startBlock, endBlock);
            // A partition is described in whole blocks, so a start between two blocks cannot be
            // expressed. The span is 0 or less when the sector lies at or past the disk's reported
            // end.
            if (start % blockSize != 0 || span <= 0) continue;
            TNTFSVolume trial(disk, owner->FScanParams.get());
            trial.setDiskOffset(start);
            if (trial.diskOffset != start || !trial.mount(true)) {
                Log(TLogLevel::Info, "FindLostVolumesScan: mount error!");
                continue;
            }
            const std::string name = trial.name.empty() ? Format("NTFS BS at block %d", startBlock) : trial.name;
            LogFmt(TLogLevel::Info, "FindLostVolumesScan: Mount successfull. Volume name=%s", name);
            std::unique_ptr<TDisk> partition = std::make_unique<TPartition>(name, whole, startBlock, endBlock);
            partition->setLost(true);
            // Taken before addPartition, which receives the unique_ptr itself and may leave it
            // empty; the notification below still needs the object.
            TDisk* added = partition.get();
            // A partition the disk lists already is dropped here.
            if (!whole->addPartition(partition)) continue;
            owner->fireDiskListChanged();
            fireObjectFound(added);
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "FindLostVolumesScan: EXCEPTION occured: %s at address %p", e.what(),
               static_cast<const void*>(this));
    }
}

}  // namespace vestrel
