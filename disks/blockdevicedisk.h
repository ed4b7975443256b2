// SPDX-License-Identifier: GPL-3.0-or-later
// The machine's own disks: every listed block device as a whole disk, and
// every mounted file system or active swap area on one as a volume (what a
// drive letter is elsewhere), placed below its disk. Reads go through the
// platform's block device; optical discs can be read with SCSI commands. A
// device that is mounted, swapped on or held is never opened for writing,
// and while one is open for writing the kernel lets nothing mount it.
#pragma once

#include <cstdint>
#include <string>

#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "platform/blockdevices.h"

namespace vestrel {

class TWinDisk final : public TDisk {
    VESTREL_FINAL_CLASS(TWinDisk)
public:
    enum TDiskKind : int32_t { dkVolume = 0, dkPhysicalDrive = 1 };

    // A whole disk, identified at once (size, sector size, the last session
    // of an optical disc).
    explicit TWinDisk(const TBlockDisk& disk, const TSystemPaths& paths = {});
    // A volume of the disk: its partition's device, or the disk's own when
    // the file system fills the whole disk.
    TWinDisk(const TBlockDisk& disk, const TBlockVolume& volume, const TSystemPaths& paths = {});
    ~TWinDisk() override;

    int32_t getDiskKind() const noexcept { return diskKind; }
    // The device this disk reads.
    TDeviceNumber getDevice() const noexcept { return device; }
    // The whole disk it lies on: itself for a disk.
    TDeviceNumber getDiskDevice() const noexcept { return diskDevice; }
    // A volume's first byte on its disk, 0 for a disk.
    int64_t getStartOnDisk() const noexcept { return startOnDisk; }
    void setParentBaseBlock(int64_t block) noexcept { ParentBaseBlock = block; }
    // Open for writing, with the device claimed exclusively.
    bool isClaimed() const noexcept { return device_.isOpen() && device_.writable(); }
    // Why the last open, read or write failed.
    const std::string& lastError() const noexcept { return device_.lastError(); }
    int getLastOpenError() override { return device_.lastOpenErrno(); }

    // Blocks are read and written with SCSI READ(10)/WRITE(10) commands.
    bool UseIOCTLscsi = false;
    // Set by every open; shown by the disk information window.
    bool Authorize = false;
    // Mounted at "/".
    bool IsSystemVolume = false;
    // An active swap area, or holds an active swap file.
    bool ContainsPageFile = false;

protected:
    void finishWriteOperationImpl() override;
    bool openImpl(bool writable) override;
    void closeImpl() override;
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override;
    bool writeBlocksImpl(uint32_t count, const void* buffer, int64_t firstBlock) override;

private:
    // Size and sector size from the device, or the ones the system lists
    // when it cannot be opened.
    void identify(int64_t listedSize, uint32_t listedSectorSize);
    // The byte range of a block request, false when it overflows.
    bool byteRange(uint32_t count, int64_t firstBlock, int64_t& offset, size_t& bytes) const;

    int32_t diskKind;
    TDeviceNumber device;
    TDeviceNumber diskDevice;
    int64_t startOnDisk = 0;
    TSystemPaths paths_;
    TBlockDevice device_;
};

// The platform's disk manager: the test images of the base class, then
// every listed block device, then the volumes on them.
class TWinDiskManager final : public TDiskManager {
    VESTREL_FINAL_CLASS(TWinDiskManager)
public:
    explicit TWinDiskManager(TSystemPaths paths = {});

    void scanForDisks() override;
    void scanForPartitions() override;

    // Copied into every optical drive found (setting main/UseIOCTLSCSI_FORCD).
    bool UseIOCTLSCSI_FORCD = false;

private:
    // The listed whole disk that is the device, nil when none is.
    TWinDisk* findPhysicalDisk(TDeviceNumber device);

    TSystemPaths paths_;
};

// Whether the user is offered the listed disk to read or write. On the
// sample disks the machine's devices (other programs' loop devices among
// them) are not: the disk lists show the sample images only, and the
// machine's mounted volumes stay listed as places to save found files to.
bool OfferedAsSourceDisk(TDisk& disk);

}  // namespace vestrel
