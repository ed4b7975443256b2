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

// A loop device's data is a file: its path as sysfs gives it, empty for
// any other device.
std::string LoopBackingFile(const TDeviceNumber& number, const TSystemPaths& paths)
{
    const fs::path folder = SysfsFolder(number, paths);
    if (folder.empty()) return {};
    std::ifstream in(folder / "loop" / "backing_file");
    std::string backing;
    if (!in || !std::getline(in, backing)) return {};
    return backing;
}

std::vector<TDeviceNumber> SlavesOf(const TDeviceNumber& number, const TSystemPaths& paths)
{
    std::vector<TDeviceNumber> slaves;
    const fs::path folder = SysfsFolder(number, paths);
    if (folder.empty()) return slaves;
    std::error_code error;
    for (const auto& slave : fs::directory_iterator(folder / "slaves", error)) {
        TDeviceNumber below;
        if (ReadDeviceFile(slave.path() / "dev", below)) slaves.push_back(below);
    }
    return slaves;
}

struct TFileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const TFileId&) const = default;
};

template <typename T>
struct TNamed {
    T what;
    std::string how;  // the chain that led to it, for the refusal's text
};

template <typename T>
const TNamed<T>* Find(const std::vector<TNamed<T>>& list, const T& what)
{
    for (const auto& entry : list)
        if (entry.what == what) return &entry;
    return nullptr;
}

// Stacked devices and loop files can chain; the bound ends a loop of them.
constexpr size_t MaxReachEntries = 512;

// What a disk's reads depend on: the block devices it reads (with its
// partitions, its parent and what it is stacked on), the files it reads
// (an image file, the backing files of loop devices among them) and the
// devices that hold the file systems of those files.
class TReadReach {
public:
    explicit TReadReach(const TSystemPaths& paths) : paths_(paths) {}

    void addDevice(const TDeviceNumber& device, const std::string& how)
    {
        if (!device.valid() || Find(devices, device) || size() > MaxReachEntries) return;
        devices.push_back({device, how});
        for (const TDeviceNumber& slave : SlavesOf(device, paths_))
            addDevice(slave, how + ", which is stacked on " + NumberText(slave));
        const std::string backing = LoopBackingFile(device, paths_);
        if (!backing.empty()) addFile(backing, how + ", which is backed by " + backing);
    }
    void addFile(const std::string& path, const std::string& how)
    {
        TFileId id;
        if (!FileIdentity(path, id.device, id.inode) || Find(files, id) || size() > MaxReachEntries) return;
        files.push_back({id, how});
        for (const TDeviceNumber& device : DevicesBelowPath(path, paths_)) {
            if (Find(holders, device)) continue;
            holders.push_back({device, how + ", whose file system lies on " + NumberText(device)});
            const std::string backing = LoopBackingFile(device, paths_);
            if (!backing.empty()) addFile(backing, how + ", on " + NumberText(device) + " backed by " + backing);
        }
    }

    std::vector<TNamed<TDeviceNumber>> devices;
    std::vector<TNamed<TFileId>> files;
    std::vector<TNamed<TDeviceNumber>> holders;

private:
    size_t size() const { return devices.size() + files.size() + holders.size(); }
    const TSystemPaths& paths_;
};

// What writing a target can change: block devices written as a whole (the
// target device, what it is stacked on), block devices written through a
// file system (those below a target file), and files (a target file, the
// backing files of loop devices among the above).
class TWriteReach {
public:
    explicit TWriteReach(const TSystemPaths& paths) : paths_(paths) {}

    void addDevice(const TDeviceNumber& device, bool whole, const std::string& how)
    {
        auto& list = whole ? wholeDevices : fileSystemDevices;
        if (!device.valid() || Find(list, device) || size() > MaxReachEntries) return;
        list.push_back({device, how});
        for (const TDeviceNumber& slave : SlavesOf(device, paths_))
            addDevice(slave, whole, how + ", which is stacked on " + NumberText(slave));
        const std::string backing = LoopBackingFile(device, paths_);
        if (!backing.empty()) addFile(backing, how + ", which is backed by " + backing);
    }
    void addFile(const std::string& path, const std::string& how)
    {
        TFileId id;
        if (FileIdentity(path, id.device, id.inode) && !Find(files, id)) files.push_back({id, how});
        if (size() > MaxReachEntries) return;
        for (const TDeviceNumber& device : DevicesBelowPath(path, paths_))
            addDevice(device, false, how + ", which lies on a file system of " + NumberText(device));
    }

    std::vector<TNamed<TDeviceNumber>> wholeDevices;
    std::vector<TNamed<TDeviceNumber>> fileSystemDevices;
    std::vector<TNamed<TFileId>> files;

private:
    size_t size() const { return wholeDevices.size() + fileSystemDevices.size() + files.size(); }
    const TSystemPaths& paths_;
};

// Writing through a file system changes the devices below it, but not the
// other files it holds; writing a device as a whole changes every file on it.
bool WriteReachesRead(const TWriteReach& writes, const TReadReach& reads, std::string& reason)
{
    const auto refuse = [&](const std::string& written, const std::string& read) {
        reason = written + "; the disk being read depends on it: " + read;
        return true;
    };
    for (const auto& written : writes.files)
        if (const auto* read = Find(reads.files, written.what)) return refuse(written.how, read->how);
    for (const auto& written : writes.wholeDevices) {
        if (const auto* read = Find(reads.devices, written.what)) return refuse(written.how, read->how);
        if (const auto* read = Find(reads.holders, written.what)) return refuse(written.how, read->how);
    }
    for (const auto& written : writes.fileSystemDevices)
        if (const auto* read = Find(reads.devices, written.what)) return refuse(written.how, read->how);
    return false;
}

bool RangesOverlap(const TDiskStorage& a, const TDiskStorage& b)
{
    const auto end = [](const TDiskStorage& s) {
        return s.byteCount < 0 ? std::numeric_limits<int64_t>::max() : s.firstByte + s.byteCount;
    };
    return a.firstByte < end(b) && b.firstByte < end(a);
}

// The same image file, object or device with overlapping windows, or a
// device and one of its partitions.
bool SharesStore(const TDiskStorage& a, const TDiskStorage& b, std::string& reason, const TSystemPaths& paths)
{
    if (a.blockDevice != b.blockDevice) return false;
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

void AddReadsOf(TDisk* disk, TReadReach& reads, const TSystemPaths& paths)
{
    TDiskStorage storage;
    if (!FindStorage(disk, storage)) return;
    if (storage.blockDevice) {
        for (const TDeviceNumber& device : DevicesOfSelection(FromDev(storage.device), paths))
            reads.addDevice(device, "it reads " + storage.path + " (" + NumberText(device) + ")");
    } else if (storage.inode != 0) {
        reads.addFile(storage.path, "it reads " + storage.path);
    }
}

void AddWritesOf(TDisk* disk, TWriteReach& writes)
{
    TDiskStorage storage;
    if (!FindStorage(disk, storage)) return;
    if (storage.blockDevice)
        writes.addDevice(FromDev(storage.device), true, "writing " + storage.path);
    else if (storage.inode != 0)
        writes.addFile(storage.path, "writing " + storage.path);
}

void AddWritesOf(const std::string& path, TWriteReach& writes)
{
    struct stat status {};
    if (!path.empty() && stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode))
        writes.addDevice(FromDev(status.st_rdev), true, "writing " + path);
    else
        writes.addFile(path, "writing " + path);
}

void AddReadsOf(const std::string& path, TReadReach& reads)
{
    struct stat status {};
    if (!path.empty() && stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode))
        reads.addDevice(FromDev(status.st_rdev), "it reads " + path);
    else
        reads.addFile(path, "it reads " + path);
}

// Writing the path can change what the disk reads, or writing the disk can
// change the file at path.
bool PathAndDiskReachEachOther(const std::string& path, TDisk* disk, std::string& reason, const TSystemPaths& paths)
{
    TWriteReach pathWrites(paths);
    AddWritesOf(path, pathWrites);
    TReadReach diskReads(paths);
    AddReadsOf(disk, diskReads, paths);
    if (WriteReachesRead(pathWrites, diskReads, reason)) return true;
    TWriteReach diskWrites(paths);
    AddWritesOf(disk, diskWrites);
    TReadReach pathReads(paths);
    AddReadsOf(path, pathReads);
    return WriteReachesRead(diskWrites, pathReads, reason);
}

bool DiskReachesDisk(TDisk* written, TDisk* read, std::string& reason, const TSystemPaths& paths)
{
    TWriteReach writes(paths);
    AddWritesOf(written, writes);
    TReadReach reads(paths);
    AddReadsOf(read, reads, paths);
    return WriteReachesRead(writes, reads, reason);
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
    TDisk* const selected = disk;
    for (int step = 0; disk && step < MaxDiskChain; ++step) {
        const std::string devicePath = disk->getDevicePath();
        TDeviceNumber number;
        if (BlockDeviceNumber(devicePath, number)) {
            if (PathLiesOnDevice(path, devicePath, reason, paths)) return true;
            break;
        }
        if (auto* partition = dynamic_cast<TPartition*>(disk))
            disk = partition->getParentDisk();
        else
            disk = disk->getFilteredDisk();
    }
    if (!selected) return false;
    // Through loop devices and their backing files.
    TWriteReach writes(paths);
    writes.addFile(path, "writing below " + path);
    TReadReach reads(paths);
    AddReadsOf(selected, reads, paths);
    return WriteReachesRead(writes, reads, reason);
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
    return PathIsDiskItself(path, disk, reason, paths) || PathLiesOnDisk(path, disk, reason, paths) ||
           PathAndDiskReachEachOther(path, disk, reason, paths);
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
    if (!FindStorage(first, a) || !FindStorage(second, b)) return false;
    if (SharesStore(a, b, reason, paths)) return true;
    // Windows of one store that do not overlap are apart whatever else holds.
    const bool oneStore = a.blockDevice == b.blockDevice && a.device == b.device &&
                          (a.blockDevice || (a.inode != 0 ? a.inode == b.inode : a.base == b.base));
    if (oneStore) return false;
    // Different stores: a loop device over the other's file, a file on a
    // file system of the other, a device the other is stacked on.
    return DiskReachesDisk(second, first, reason, paths) || DiskReachesDisk(first, second, reason, paths);
}

}  // namespace vestrel
