// SPDX-License-Identifier: GPL-3.0-or-later
// The machine's block devices as the kernel shows them: whole disks from
// sysfs with their partitions, the file systems mounted from them and the
// swap areas in use, and a handle that reads and writes a device with whole
// transfers only. Mounted volumes stand in for drive letters; a device that is
// mounted, swapped on or held by another driver is never opened for writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/baseobject.h"
#include "core/memory.h"

namespace vestrel {

// Where the kernel's views of the system are read. The defaults are the live
// system; tests point them at trees of their own.
struct TSystemPaths {
    std::filesystem::path sysBlock = "/sys/block";
    std::filesystem::path sysDevBlock = "/sys/dev/block";
    std::filesystem::path devFolder = "/dev";
    std::filesystem::path mountInfo = "/proc/self/mountinfo";
    std::filesystem::path swaps = "/proc/swaps";
};

struct TDeviceNumber {
    uint32_t major = 0;
    uint32_t minor = 0;
    bool operator==(const TDeviceNumber&) const = default;
    bool valid() const { return major != 0 || minor != 0; }
};

// "8:1" as sysfs and mountinfo write it; false for anything else.
bool ParseDeviceNumber(std::string_view text, TDeviceNumber& number);

// The values are the disk-type indices of the disk layer.
enum class TBlockDeviceType : uint32_t { Unknown = 0, Removable = 1, CD_DVD = 2, Fixed = 3 };

// One line of /proc/self/mountinfo.
struct TMountEntry {
    TDeviceNumber device;
    std::string root;        // the folder of the file system that is mounted ("/" unless a bind mount)
    std::string mountPoint;
    std::string fsType;
    std::string source;
    // The file system's own options, one by one ("upperdir=/u", "lowerdir=/a:/b" for an overlay).
    std::vector<std::string> superOptions;
};

// One line of /proc/swaps.
struct TSwapEntry {
    std::string fileName;
    std::string type;  // "partition" or "file"
};

// Malformed lines are skipped; octal escapes ("\040") are decoded.
std::vector<TMountEntry> ParseMountInfo(std::string_view text);
std::vector<TSwapEntry> ParseSwaps(std::string_view text);

struct TBlockPartition {
    std::string name;        // "sda1"
    std::string devicePath;  // "/dev/sda1"
    TDeviceNumber device;
    int number = 0;
    int64_t startBytes = 0;  // from the start of its disk
    int64_t sizeBytes = 0;
};

// A mounted file system or an active swap area on a disk: what a drive letter
// is elsewhere.
struct TBlockVolume {
    std::string devicePath;
    TDeviceNumber device;
    int partitionNumber = 0;  // 0: it fills the whole disk
    std::string mountPoint;   // empty for a swap area
    std::string fsType;       // as mounted; "swap" for a swap area
    int64_t startBytes = 0;   // its partition's extent (the whole disk for number 0)
    int64_t sizeBytes = 0;
    bool isSystemVolume = false;    // mounted at "/"
    bool containsPageFile = false;  // a swap area, or holds an active swap file
};

struct TBlockDisk {
    std::string name;        // kernel name: "sda", "nvme0n1", "sr0", "loop3"
    std::string devicePath;  // "/dev/sda"
    TDeviceNumber device;
    TBlockDeviceType type = TBlockDeviceType::Unknown;
    std::string model;
    std::string vendor;
    std::string serial;
    std::string backingFile;  // the image behind a loop device
    bool removable = false;
    bool rotational = false;
    bool readOnly = false;
    int64_t sizeBytes = 0;
    uint32_t sectorSize = 512;
    uint32_t physicalSectorSize = 512;
    std::vector<TBlockPartition> partitions;  // by number
    std::vector<TBlockVolume> volumes;        // by partition number

    // The kernel name, then " (" model ")" when the device reports one.
    std::string displayName() const;
};

// Kernel names of the disk kinds that are listed: sd, vd, nvme namespaces,
// mmcblk cards, sr optical drives and loop devices (ram, zram, device-mapper,
// md and the like are not).
bool IsListedDiskName(std::string_view name);

// Every listed whole disk, ordered by name with numbers compared by value.
// Loop devices are listed only while an image is attached, hidden devices
// never.
std::vector<TBlockDisk> ScanBlockDevices(const TSystemPaths& paths = {});

// Why a device must not be opened for writing: it, or for a whole disk one of
// its partitions, is mounted, an active swap area or held by another driver.
// Empty when nothing uses it.
std::string DescribeDeviceUse(const std::filesystem::path& devicePath, const TSystemPaths& paths = {});

struct TDriveGeometry {
    uint32_t heads = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t cylinders = 0;
    uint64_t startSector = 0;
};

// An open block device. Reads and writes move the whole count or fail: a
// short transfer is a failed one, and the bytes a read could not fill are
// zero.
// After a failed read of fd (with the system's error number error): whether
// the device or file is gone rather than unreadable there. Gone are a device
// the system no longer has (ENODEV, ENXIO), a file system that no longer
// answers (ENOTCONN, ESHUTDOWN), a size that dropped to 0, and a loop device
// whose backing file is gone in one of these ways.
bool ReadSourceGone(int fd, int error, const TSystemPaths& paths = {});

class TBlockDevice final : public TBaseObject {
    VESTREL_FINAL_CLASS(TBlockDevice)
public:
    TBlockDevice() = default;
    ~TBlockDevice() override;
    TBlockDevice(const TBlockDevice&) = delete;
    TBlockDevice& operator=(const TBlockDevice&) = delete;

    // Read-only unless writable. A writable open is refused while the device
    // is in use (DescribeDeviceUse) and claims it exclusively, so that
    // nothing mounts or claims it while it is open.
    bool open(const std::filesystem::path& path, bool writable, const TSystemPaths& paths = {});
    void close();

    bool isOpen() const { return fd_ >= 0; }
    bool writable() const { return writable_; }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    const std::string& lastError() const { return lastError_; }
    // The system's error number of the last failed open; 0 after a success.
    int lastOpenErrno() const { return lastOpenErrno_; }

    // A block device open for reading only is read around the page cache,
    // in whole logical sectors, so that an unreadable sector fails alone
    // and not with the page around it; buffers and ranges that are not
    // aligned to the sector go through an aligned buffer.
    bool read(int64_t offset, void* buffer, size_t count);
    // After a failed read: the device is gone (ReadSourceGone).
    bool gone();
    bool write(int64_t offset, const void* buffer, size_t count);
    // After writing: the data on the medium (fsync) and, for a block device,
    // the kernel's buffers of it dropped, so that readers see what was
    // written; false when either fails.
    bool flushWrites();
    // Makes the kernel read the partition table of a whole disk again; false
    // where it cannot (a partition, a device without partition scanning).
    bool rereadPartitionTable();

    // Size in bytes, 0 when unknown.
    int64_t sizeBytes();
    // Logical and physical sector sizes; 512 when the device does not say.
    uint32_t sectorSize();
    uint32_t physicalSectorSize();
    // False for devices without a geometry (loop, nvme, optical).
    bool geometry(TDriveGeometry& geometry);

private:
    void fail(TLogLevel level, const std::string& text);

    bool readDirect(int64_t offset, uint8_t* bytes, size_t count);

    int fd_ = -1;
    int directFd_ = -1;  // the same device opened with O_DIRECT, or -1
    uint32_t directAlignment_ = 512;
    TPageBuffer bounce_;
    int lastReadErrno_ = 0;
    TSystemPaths paths_;
    bool writable_ = false;
    std::filesystem::path path_;
    std::string lastError_;
    int lastOpenErrno_ = 0;
};

}  // namespace vestrel
