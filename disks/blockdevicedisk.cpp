// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/blockdevicedisk.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "platform/scsi.h"

namespace vestrel {

namespace {

// Presents the machine's block devices as disks and moves blocks between them and the caller. Each
// disk opens its device once while it is constructed, to learn its geometry, and later opens
// arrive through the base class at openImpl. Block requests become byte offsets or SCSI commands,
// and failed transfers add to the disk's error count. Writing needs a claimed device, and
// finishWriteOperationImpl gives the claim up again. The manager must list the whole disks before
// it scans for volumes, because each volume looks for its parent among them.
std::string KernelName(const std::string& devicePath)
{
    return std::filesystem::path(devicePath).filename().string();
}

// The mount point, as a drive letter names a volume elsewhere; a swap area
// has none.
std::string VolumeName(const TBlockVolume& volume)
{
    // A volume on sda2 mounted at /home is named "/home (sda2)"; an unmounted sda3 with no known
    // type becomes "sda3 (swap)".
    const std::string device = KernelName(volume.devicePath);
    if (volume.mountPoint.empty()) return device + " (" + (volume.fsType.empty() ? "swap" : volume.fsType) + ")";
    return volume.mountPoint + " (" + device + ")";
}

}  // namespace

// ---- TWinDisk ---------------------------------------------------------------------

TWinDisk::TWinDisk(const TBlockDisk& disk, const TSystemPaths& paths)
    : diskKind(dkPhysicalDrive), device(disk.device), diskDevice(disk.device), paths_(paths)
{
    // A starting value that identify replaces. It stays only when the device cannot be opened for
    // a reason other than missing rights.
    setPhysicalBlockSize(512);
    setDevicePath(disk.devicePath);
    setName(disk.displayName());
    setDiskType(static_cast<uint32_t>(disk.type));
    // Comes last because it opens the device by the path set above and looks at the disk type. The
    // base class can already reach openImpl of this class here, since all members are constructed
    // before the body runs.
    identify(disk.sizeBytes, disk.sectorSize);
}

TWinDisk::TWinDisk(const TBlockDisk& disk, const TBlockVolume& volume, const TSystemPaths& paths)
    : diskKind(dkVolume), device(volume.device), diskDevice(disk.device), startOnDisk(volume.startBytes), paths_(paths)
{
    setPhysicalBlockSize(512);
    setDevicePath(volume.devicePath);
    setMountPoint(volume.mountPoint);
    setName(VolumeName(volume));
    // A volume takes the type of its disk, so one on an optical disc has its last session looked
    // up as well.
    setDiskType(static_cast<uint32_t>(disk.type));
    IsSystemVolume = volume.isSystemVolume;
    ContainsPageFile = volume.containsPageFile;
    identify(volume.sizeBytes, disk.sectorSize);
}

TWinDisk::~TWinDisk() = default;

void TWinDisk::identify(int64_t listedSize, uint32_t listedSectorSize)
{
    if (!TDisk::open(false)) {
        LogFmt(TLogLevel::Error, "Error: Cannot open %s", getDevicePath());
        const int error = device_.lastOpenErrno();
        NoReadPermission = error == EACCES || error == EPERM;
        if (!NoReadPermission) {
            // With no blocks the size is zero, by which scanForPartitions recognises and drops
            // such a volume.
            setBlockCount(0);
            return;
        }
        // The system still tells its size; the disk lists with it, and
        // every read of it fails as the open did.
        LogFmt(TLogLevel::Warning, "%s may not be read without the rights to read disks", getDevicePath());
        setPhysicalBlockSize(listedSectorSize);
        // The division drops a partial last block: 1,000,000 bytes in blocks of 512 give 1953
        // blocks, leaving out 64 bytes. A negative listed size counts as 0.
        setBlockCount(std::max<int64_t>(listedSize, 0) / getBlockSize());
        return;
    }
    const int64_t size = device_.sizeBytes();
    setPhysicalBlockSize(device_.sectorSize());
    setBlockCount(size / getBlockSize());
    LogFmt(TLogLevel::Debug, "physicalBlockSize=%d, BlockSize=%d, BlockCount=%d, Size=%d", getPhysicalBlockSize(),
           getBlockSize(), getBlockCount(), getSize());
    if (getDiskType() == dtCD_DVD && size > 0) {
        TSgIoScsiDevice scsi(device_.fd());
        ScsiInquiry(scsi);
        int64_t lastSessionStart = 0;
        // The session start is a block number and the offset is in bytes: block 12,000 with blocks
        // of 2048 gives 24,576,000. A start of 0 or one beyond the disk leaves the offset alone.
        if (ReadLastSessionStart(device_.fd(), lastSessionStart) && lastSessionStart > 0 &&
            lastSessionStart < getBlockCount())
            setFileSystemOffset(lastSessionStart * getBlockSize());
    }
    // Only the geometry is kept; the device is not held open between identification and use.
    TDisk::close();
}

bool TWinDisk::openImpl(bool writable)
{
    Authorize = true;
    if (!device_.open(getDevicePath(), writable, paths_)) {
        LogFmt(TLogLevel::Error, "Error opening %s", getDevicePath());
        return false;
    }
    LogFmt(TLogLevel::Info, "openImpl on %s (writable=%d, claimed=%d)", getName(), writable ? 1 : 0,
           isClaimed() ? 1 : 0);
    return true;
}

void TWinDisk::closeImpl()
{
    device_.close();
}

void TWinDisk::finishWriteOperationImpl()
{
    LogFmt(TLogLevel::Info, "finishWriteOperationImpl on %s (claimed=%d)", getName(), isClaimed() ? 1 : 0);
    // Without a claim there is nothing to flush or to release, and readers keep their open device.
    if (!isClaimed()) return;
    // What was written reaches the medium and replaces the kernel's cached
    // view of it, partition table included, before anyone else reads it.
    if (!device_.flushWrites()) addErrors(1);
    // Only a whole disk carries the table from which the kernel derives its partitions.
    if (getDiskKind() == dkPhysicalDrive) device_.rereadPartitionTable();
    // Releasing the claim lets the system use the device again; the disk
    // stays open, for reading only, by as many openers as before.
    const uint32_t openers = FLockCount;
    // Closes the device directly, not through the counting close, so that other openers keep their
    // place. With 3 openers, the count goes to 0, the reopening for reading starts afresh, and 3
    // is put back; if the reopening fails, the old count is not restored.
    device_.close();
    FLockCount = 0;
    openedForWriting = false;
    if (TDisk::open(false)) FLockCount = std::max<uint32_t>(openers, 1);
}

bool TWinDisk::byteRange(uint32_t count, int64_t firstBlock, int64_t& offset, size_t& bytes) const
{
    const auto blockSize = static_cast<int64_t>(physicalBlockSize);
    // Checked by division, since the product itself could overflow: with 512-byte blocks, the
    // highest block accepted is 18,014,398,509,481,983.
    if (firstBlock < 0 || blockSize <= 0 || firstBlock > std::numeric_limits<int64_t>::max() / blockSize) return false;
    offset = firstBlock * blockSize;
    // Widened before multiplying, so a large count is not cut to 32 bits where size_t has 64.
    bytes = static_cast<size_t>(count) * static_cast<size_t>(blockSize);
    return true;
}

bool TWinDisk::readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock)
{
    bool ok;
    if (UseIOCTLscsi) {
        // SCSI commands address blocks by number, so this way needs no byte range.
        TSgIoScsiDevice scsi(device_.fd());
        ok = device_.isOpen() &&
             ScsiReadBlocks(scsi, static_cast<uint32_t>(physicalBlockSize), count, buffer, firstBlock);
    } else {
        int64_t offset = 0;
        size_t bytes = 0;
        ok = byteRange(count, firstBlock, offset, bytes) && device_.read(offset, buffer, bytes);
    }
    if (!ok) {
        addErrors(1);
        // A vanished device is recorded as removed, to tell it from a disk with a few unreadable
        // blocks.
        if (device_.gone()) noteRemoved(getDevicePath() + " no longer answers");
    }
    return ok;
}

bool TWinDisk::writeBlocksImpl(uint32_t count, const void* buffer, int64_t firstBlock)
{
    // The claim also implies an open device, so the SCSI way below needs no test of its own. A
    // refusal here is not counted as a disk error.
    if (!isClaimed()) {
        LogFmt(TLogLevel::Error, "write to %s refused: it is not open for writing", getName());
        return false;
    }
    bool ok;
    if (UseIOCTLscsi) {
        TSgIoScsiDevice scsi(device_.fd());
        ok = ScsiWriteBlocks(scsi, static_cast<uint32_t>(physicalBlockSize), count, buffer, firstBlock);
    } else {
        int64_t offset = 0;
        size_t bytes = 0;
        ok = byteRange(count, firstBlock, offset, bytes) && device_.write(offset, buffer, bytes);
    }
    if (!ok) addErrors(1);
    return ok;
}

// ---- TWinDiskManager --------------------------------------------------------------

TWinDiskManager::TWinDiskManager(TSystemPaths paths) : paths_(std::move(paths)) {}

TWinDisk* TWinDiskManager::findPhysicalDisk(TDeviceNumber number)
{
    for (TDisk* disk : disks) {
        // The list can hold disks of other classes, such as the test images, which have no device
        // number to compare. The result still belongs to the manager.
        auto* own = dynamic_cast<TWinDisk*>(disk);
        if (own && own->getDiskKind() == TWinDisk::dkPhysicalDrive && own->isWholePhysicalDisk() &&
            own->getDevice() == number)
            return own;
    }
    return nullptr;
}

void TWinDiskManager::scanForDisks()
{
    TDiskManager::scanForDisks();
    Log(TLogLevel::Info, "TWinDiskManager.scanForDisks");
    for (const TBlockDisk& found : ScanBlockDevices(paths_)) {
        auto disk = std::make_unique<TWinDisk>(found, paths_);
        // findPhysicalDisk accepts only disks with this mark, so without it no volume would find
        // its parent.
        disk->setWholePhysicalDisk(true);
        // Set before the partition table is scanned, so that those reads already go the chosen
        // way.
        if (disk->getDiskType() == dtCD_DVD) disk->UseIOCTLscsi = UseIOCTLSCSI_FORCD;
        if (scanPartitionTables) disk->scanPartitionTable();
        std::unique_ptr<TDisk> listed = std::move(disk);
        addDisk(listed);
    }
}

void TWinDiskManager::scanForPartitions()
{
    Log(TLogLevel::Info, "scanForPartitions - entered -------------");
    for (const TBlockDisk& found : ScanBlockDevices(paths_)) {
        for (const TBlockVolume& volumeInfo : found.volumes) {
            LogFmt(TLogLevel::Info, "trying open %s", volumeInfo.devicePath);
            auto volume = std::make_unique<TWinDisk>(found, volumeInfo, paths_);
            volume->setWholePhysicalDisk(false);
            // Catches volumes that could not be opened. One refused only for missing rights has
            // its listed size and stays.
            if (volume->getSize() == 0) {
                LogFmt(TLogLevel::Error, "%s has zero size. Freeing disk.", volume->getName());
                continue;
            }
            LogFmt(TLogLevel::Info, "volume %s lies on %s at byte %d. fAssignLogVolToPhysDisk=%d.",
                   volume->getName(), found.devicePath, volumeInfo.startBytes, fAssignLogVolToPhysDisk ? 1 : 0);
            std::unique_ptr<TDisk> owned = std::move(volume);
            // Kept to reach the members of TWinDisk after ownership moved to the base type; not to
            // be used once the volume is handed over.
            auto* own = static_cast<TWinDisk*>(owned.get());
            const std::string name = own->getName();
            const std::string id = own->getID();
            if (TWinDisk* physical = fAssignLogVolToPhysDisk ? findPhysicalDisk(found.device) : nullptr) {
                LogFmt(TLogLevel::Info, "adding %s (%s) as logical partition to physDisk %s", name, id,
                       physical->getName());
                // Bytes become blocks of the volume's own size: a start at byte 1,048,576 with
                // 512-byte blocks gives 2048. Must precede addPartition, which may take the volume
                // away.
                own->setParentBaseBlock(own->getStartOnDisk() / own->getBlockSize());
                // A volume listed below its disk already (a second scan) is freed.
                physical->addPartition(owned);
                continue;
            }
            LogFmt(TLogLevel::Info, "adding %s (%s) as a physical disk to global list", name, id);
            // Reached when no parent was found or the assignment is switched off; the volume then
            // stands beside the whole disks.
            addDisk(owned);
        }
    }
    Log(TLogLevel::Info, "scanForPartitions - done ---------");
}

bool OfferedAsSourceDisk(TDisk& disk)
{
    // Volumes are of this class too, so on the sample disks they are held back along with the
    // whole devices.
    return !TDiskManager::sampleDiskMode() || !dynamic_cast<TWinDisk*>(&disk);
}

std::unique_ptr<TDiskManager> CreateDiskManager()
{
    return std::make_unique<TWinDiskManager>();
}

}  // namespace vestrel
