#include "engine/savingpath.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"

namespace vestrel {

namespace fs = std::filesystem;

namespace {

// Devices stacked on each other are few; the bound ends a looping sysfs tree.
constexpr size_t MaxTracedDevices = 256;
constexpr int MaxDiskChain = 16;

std::string NumberText(const TDeviceNumber& number)
{
    return std::to_string(number.major) + ":" + std::to_string(number.minor);
}

TDeviceNumber FromDev(dev_t dev) { return TDeviceNumber{major(dev), minor(dev)}; }

bool BlockDeviceNumber(const std::string& devicePath, TDeviceNumber& number)
{
    struct stat status {};
    if (devicePath.empty() || stat(devicePath.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return false;
    number = FromDev(status.st_rdev);
    return true;
}

bool ReadDeviceFile(const fs::path& file, TDeviceNumber& number)
{
    std::ifstream in(file);
    std::string text;
    return in && std::getline(in, text) && ParseDeviceNumber(text, number);
}

// The device's folder below /sys/devices, empty when sysfs does not know it.
fs::path SysfsFolder(const TDeviceNumber& number, const TSystemPaths& paths)
{
    std::error_code error;
    fs::path folder = fs::canonical(paths.sysDevBlock / NumberText(number), error);
    return error ? fs::path() : folder;
}

bool Contains(const std::vector<TDeviceNumber>& list, const TDeviceNumber& number)
{
    for (const auto& entry : list)
        if (entry == number) return true;
    return false;
}

// The selected device, its partitions and, for a partition, its disk.
std::vector<TDeviceNumber> DevicesOfSelection(const TDeviceNumber& selected, const TSystemPaths& paths)
{
    std::vector<TDeviceNumber> devices{selected};
    const fs::path folder = SysfsFolder(selected, paths);
    if (folder.empty()) return devices;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        TDeviceNumber partition;
        if (fs::exists(entry.path() / "partition") && ReadDeviceFile(entry.path() / "dev", partition))
            devices.push_back(partition);
    }
    TDeviceNumber parent;
    if (fs::exists(folder / "partition") && ReadDeviceFile(folder.parent_path() / "dev", parent))
        devices.push_back(parent);
    return devices;
}

// The file system's own device and every block device below it: the mount
// table's source for file systems with a device number of their own
// (btrfs and the like), then what device mapper and md build on.
std::vector<TDeviceNumber> DevicesBelowPath(const std::string& path, const TSystemPaths& paths)
{
    fs::path existing = fs::absolute(fs::path(path));
    struct stat status {};
    while (stat(existing.c_str(), &status) != 0) {
        if (!existing.has_relative_path()) return {};
        existing = existing.parent_path();
    }
    std::deque<TDeviceNumber> pending{FromDev(status.st_dev)};
    std::ifstream mountInfo(paths.mountInfo);
    std::stringstream text;
    text << mountInfo.rdbuf();
    for (const TMountEntry& mount : ParseMountInfo(text.str())) {
        TDeviceNumber source;
        if (mount.device == pending.front() && BlockDeviceNumber(mount.source, source)) pending.push_back(source);
    }
    std::vector<TDeviceNumber> devices;
    while (!pending.empty() && devices.size() < MaxTracedDevices) {
        const TDeviceNumber device = pending.front();
        pending.pop_front();
        if (!device.valid() || Contains(devices, device)) continue;
        devices.push_back(device);
        const fs::path folder = SysfsFolder(device, paths);
        if (folder.empty()) continue;
        std::error_code error;
        for (const auto& slave : fs::directory_iterator(folder / "slaves", error)) {
            TDeviceNumber below;
            if (ReadDeviceFile(slave.path() / "dev", below)) pending.push_back(below);
        }
    }
    return devices;
}

// Where a disk of the disk layer keeps its data: a block device, an image
// file or, for a disk with neither, the disk object at the bottom of the
// chain; and the byte range of the disk inside it.
struct TDiskStorage {
    const TDisk* base = nullptr;
    bool blockDevice = false;
    dev_t device = 0;  // the device number of a block device, st_dev of a file
    ino_t inode = 0;   // of an image file
    std::string path;
    int64_t firstByte = 0;
    int64_t byteCount = -1;  // -1: to the end
};

bool FileIdentity(const std::string& path, dev_t& device, ino_t& inode)
{
    struct stat status {};
    if (path.empty() || stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    device = status.st_dev;
    inode = status.st_ino;
    return true;
}

// Follows partitions and wrappers down to the disk that has a device or an
// image file of its own, or to the last disk of the chain.
bool FindStorage(TDisk* disk, TDiskStorage& storage)
{
    int64_t offset = 0;
    int64_t count = disk ? disk->getSize() : -1;
    for (int step = 0; disk && step < MaxDiskChain; ++step) {
        struct stat status {};
        const std::string devicePath = disk->getDevicePath();
        if (!devicePath.empty() && stat(devicePath.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
            storage = {disk, true, status.st_rdev, 0, devicePath, offset, count};
            return true;
        }
        if (auto* image = dynamic_cast<TImageDisk*>(disk)) {
            dev_t device = 0;
            ino_t inode = 0;
            if (!FileIdentity(image->getFileName(), device, inode)) return false;
            storage = {disk, false, device, inode, image->getFileName(), offset, count};
            return true;
        }
        TDisk* below = nullptr;
        if (auto* partition = dynamic_cast<TPartition*>(disk)) {
            offset += partition->getFirstBlock() * static_cast<int64_t>(partition->getBlockSize());
            below = partition->getParentDisk();
        } else {
            below = disk->getFilteredDisk();
        }
        if (!below) {
            storage = {disk, false, 0, 0, disk->getName(), offset, count};
            return true;
        }
        disk = below;
    }
    return false;
}

bool RangesOverlap(const TDiskStorage& a, const TDiskStorage& b)
{
    const auto end = [](const TDiskStorage& s) {
        return s.byteCount < 0 ? std::numeric_limits<int64_t>::max() : s.firstByte + s.byteCount;
    };
    return a.firstByte < end(b) && b.firstByte < end(a);
}

}  // namespace

bool PathLiesOnDevice(const std::string& path, const std::string& devicePath, std::string& reason,
                      const TSystemPaths& paths)
{
    TDeviceNumber selected;
    if (!BlockDeviceNumber(devicePath, selected)) return false;
    const std::vector<TDeviceNumber> guarded = DevicesOfSelection(selected, paths);
    for (const TDeviceNumber& device : DevicesBelowPath(path, paths)) {
        if (Contains(guarded, device)) {
            reason = path + " lies on device " + NumberText(device) + ", which belongs to " + devicePath;
            return true;
        }
    }
    return false;
}

bool PathLiesOnDisk(const std::string& path, TDisk* disk, std::string& reason, const TSystemPaths& paths)
{
    for (int step = 0; disk && step < MaxDiskChain; ++step) {
        const std::string devicePath = disk->getDevicePath();
        TDeviceNumber number;
        if (BlockDeviceNumber(devicePath, number)) return PathLiesOnDevice(path, devicePath, reason, paths);
        if (auto* partition = dynamic_cast<TPartition*>(disk))
            disk = partition->getParentDisk();
        else
            disk = disk->getFilteredDisk();
    }
    return false;
}

}  // namespace vestrel

namespace vestrel {

bool PathIsDiskItself(const std::string& path, TDisk* disk, std::string& reason, const TSystemPaths& paths)
{
    TDiskStorage storage;
    if (!FindStorage(disk, storage) || (!storage.blockDevice && storage.inode == 0)) return false;
    struct stat status {};
    if (path.empty() || stat(path.c_str(), &status) != 0) return false;
    if (storage.blockDevice && S_ISREG(status.st_mode)) {
        // A loop device's data is its backing file.
        dev_t device = 0;
        ino_t inode = 0;
        const fs::path folder = SysfsFolder(FromDev(storage.device), paths);
        std::ifstream in(folder / "loop" / "backing_file");
        std::string backing;
        if (folder.empty() || !in || !std::getline(in, backing) || !FileIdentity(backing, device, inode) ||
            device != status.st_dev || inode != status.st_ino)
            return false;
        reason = path + " is the backing file of " + storage.path;
        return true;
    }
    if (storage.blockDevice) {
        if (!S_ISBLK(status.st_mode)) return false;
        const std::vector<TDeviceNumber> guarded = DevicesOfSelection(FromDev(storage.device), paths);
        if (!Contains(guarded, FromDev(status.st_rdev))) return false;
        reason = path + " is the device " + NumberText(FromDev(status.st_rdev)) + ", which belongs to " + storage.path;
        return true;
    }
    if (!S_ISREG(status.st_mode) || status.st_dev != storage.device || status.st_ino != storage.inode) return false;
    reason = path + " is the image file " + storage.path + " itself";
    return true;
}

bool FileEndangersDisk(const std::string& path, TDisk* disk, std::string& reason, const TSystemPaths& paths)
{
    return PathIsDiskItself(path, disk, reason, paths) || PathLiesOnDisk(path, disk, reason, paths);
}

bool DisksOverlap(TDisk* first, TDisk* second, std::string& reason, const TSystemPaths& paths)
{
    if (!first || !second) return false;
    if (first == second) {
        reason = "source and destination are the same disk";
        return true;
    }
    TDiskStorage a;
    TDiskStorage b;
    if (!FindStorage(first, a) || !FindStorage(second, b) || a.blockDevice != b.blockDevice) return false;
    if (!a.blockDevice) {
        const bool sameStore = a.inode != 0 ? a.device == b.device && a.inode == b.inode : a.base == b.base;
        if (!sameStore || !RangesOverlap(a, b)) return false;
        reason = "both disks are stored in " + a.path + " and share blocks";
        return true;
    }
    if (a.device == b.device) {
        if (!RangesOverlap(a, b)) return false;
        reason = "both disks lie on the device " + a.path + " and share blocks";
        return true;
    }
    // A partition lies inside its disk: the two always share blocks.
    if (!Contains(DevicesOfSelection(FromDev(a.device), paths), FromDev(b.device))) return false;
    reason = a.path + " and " + b.path + " are a disk and one of its partitions";
    return true;
}

}  // namespace vestrel
