#include "engine/savingpath.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "disks/disks.h"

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
