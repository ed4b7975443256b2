// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/savingpath.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Overlays stacked on overlays are few; the bound ends a loop of them.
constexpr int MaxOverlayDepth = 8;

// The folders an overlay's files live in: its upper, work and lower layers,
// from its options as the mount table shows them ("lowerdir=/a:/b"; a "\:"
// is part of a name).
std::vector<std::string> OverlayLayers(const std::vector<std::string>& options)
{
    std::vector<std::string> layers;
    for (const std::string& option : options) {
        const size_t equals = option.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = option.substr(0, equals);
        const std::string value = option.substr(equals + 1);
        if (key == "upperdir" || key == "workdir") {
            layers.push_back(value);
        } else if (key == "lowerdir" || key == "lowerdir+" || key == "datadir+") {
            std::string lower;
            for (size_t i = 0; i <= value.size(); ++i) {
                if (i < value.size() && value[i] == '\\' && i + 1 < value.size()) {
                    lower.push_back(value[++i]);
                } else if (i == value.size() || value[i] == ':') {
                    if (!lower.empty()) layers.push_back(lower);
                    lower.clear();
                } else {
                    lower.push_back(value[i]);
                }
            }
        }
    }
    return layers;
}

std::vector<TDeviceNumber> DevicesBelowPath(const std::string& path, const TSystemPaths& paths, int overlayDepth);

// The file system's own device and every block device below it: the mount
// table's source for file systems with a device number of their own
// (btrfs and the like), the devices of an overlay's layers, then what
// device mapper and md build on.
std::vector<TDeviceNumber> DevicesBelowPath(const std::string& path, const TSystemPaths& paths)
{
    return DevicesBelowPath(path, paths, 0);
}

std::vector<TDeviceNumber> DevicesBelowPath(const std::string& path, const TSystemPaths& paths, int overlayDepth)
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
        if (mount.device != pending.front()) continue;
        TDeviceNumber source;
        if (BlockDeviceNumber(mount.source, source)) pending.push_back(source);
        // What is written into an overlay lands in its upper layer, and the
        // lower ones are what it reads.
        if (mount.fsType == "overlay" && overlayDepth < MaxOverlayDepth)
            for (const std::string& layer : OverlayLayers(mount.superOptions))
                for (const TDeviceNumber& device : DevicesBelowPath(layer, paths, overlayDepth + 1))
                    pending.push_back(device);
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

// A loop device's data: the file or block device it is attached to, as
// sysfs names it, and the window of it that the loop device shows. Empty
// path for any other device.
struct TLoopBacking {
    std::string path;
    int64_t offset = 0;
    int64_t sizeLimit = 0;  // 0: to the end
};

int64_t ReadNumberFile(const fs::path& file)
{
    std::ifstream in(file);
    int64_t value = 0;
    return in >> value && value > 0 ? value : 0;
}

TLoopBacking LoopBacking(const TDeviceNumber& number, const TSystemPaths& paths)
{
    const fs::path folder = SysfsFolder(number, paths);
    if (folder.empty()) return {};
    std::ifstream in(folder / "loop" / "backing_file");
    TLoopBacking backing;
    if (!in || !std::getline(in, backing.path)) return {};
    backing.offset = ReadNumberFile(folder / "loop" / "offset");
    backing.sizeLimit = ReadNumberFile(folder / "loop" / "sizelimit");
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

// The bytes of a device or file that a chain reaches; partitions and loop
// devices at an offset narrow it, so that neighbours stay apart.
struct TWindow {
    int64_t first = 0;
    int64_t end = std::numeric_limits<int64_t>::max();

    bool overlaps(const TWindow& other) const { return first < other.end && other.first < end; }
    bool covers(const TWindow& other) const { return first <= other.first && other.end <= end; }
    // This window of a device that shows the bytes from offset on, at most
    // count of them (0: all), as a window of what lies below it.
    TWindow below(int64_t offset, int64_t count) const
    {
        const auto add = [](int64_t a, int64_t b) {
            return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
        };
        TWindow window{add(first, offset), add(end, offset)};
        if (count > 0) window.end = std::min(window.end, add(offset, count));
        return window;
    }
};

TWindow WindowOf(int64_t first, int64_t count)
{
    return TWindow{}.below(std::max<int64_t>(first, 0), count > 0 ? count : 0);
}

// A partition's bytes lie in its disk: the disk and where in it, from sysfs
// (start and size are in 512-byte units whatever the sector size).
bool PartitionPlace(const TDeviceNumber& number, const TSystemPaths& paths, TDeviceNumber& disk, int64_t& start,
                    int64_t& size)
{
    const fs::path folder = SysfsFolder(number, paths);
    if (folder.empty() || !fs::exists(folder / "partition")) return false;
    start = ReadNumberFile(folder / "start") * 512;
    size = ReadNumberFile(folder / "size") * 512;
    return ReadDeviceFile(folder.parent_path() / "dev", disk);
}

template <typename T>
struct TNamed {
    T what;
    TWindow window;
    std::string how;  // the chain that led to it, for the refusal's text
};

template <typename T>
const TNamed<T>* Find(const std::vector<TNamed<T>>& list, const T& what, const TWindow& window)
{
    for (const auto& entry : list)
        if (entry.what == what && entry.window.overlaps(window)) return &entry;
    return nullptr;
}

template <typename T>
bool Known(const std::vector<TNamed<T>>& list, const T& what, const TWindow& window)
{
    for (const auto& entry : list)
        if (entry.what == what && entry.window.covers(window)) return true;
    return false;
}

// Stacked devices and loop files can chain; the bound ends a loop of them.
constexpr size_t MaxReachEntries = 512;

// The devices and files below a device: what it is stacked on, the disk of
// a partition, and the file or device a loop device is attached to, at any
// depth. visitDevice and visitFile get each with the window of it that the
// device's window reaches; they say whether to go on below it.
class TDeviceChain {
public:
    using TDeviceVisit = std::function<bool(const TDeviceNumber&, const TWindow&, const std::string&)>;
    using TFileVisit = std::function<void(const std::string&, const TWindow&, const std::string&)>;

    TDeviceChain(const TSystemPaths& paths, TDeviceVisit visitDevice, TFileVisit visitFile)
        : paths_(paths), visitDevice_(std::move(visitDevice)), visitFile_(std::move(visitFile))
    {
    }

    void follow(const TDeviceNumber& device, const TWindow& window, const std::string& how)
    {
        if (!device.valid() || !visitDevice_(device, window, how)) return;
        for (const TDeviceNumber& slave : SlavesOf(device, paths_))
            follow(slave, TWindow{}, how + ", which is stacked on " + NumberText(slave));
        TDeviceNumber disk;
        int64_t start = 0;
        int64_t size = 0;
        if (PartitionPlace(device, paths_, disk, start, size))
            follow(disk, window.below(start, size), how + ", a partition of " + NumberText(disk));
        const TLoopBacking backing = LoopBacking(device, paths_);
        if (backing.path.empty()) return;
        const TWindow backed = window.below(backing.offset, backing.sizeLimit);
        const std::string backedHow = how + ", which is backed by " + backing.path;
        TDeviceNumber backingDevice;
        if (BlockDeviceNumber(backing.path, backingDevice))
            follow(backingDevice, backed, backedHow + " (" + NumberText(backingDevice) + ")");
        else
            visitFile_(backing.path, backed, backedHow);
    }

private:
    const TSystemPaths& paths_;
    TDeviceVisit visitDevice_;
    TFileVisit visitFile_;
};

// What a disk's reads depend on: the block devices it reads (with what
// they are stacked on or backed by), the files it reads (an image file, the
// backing files of loop devices among them) and the devices that hold the
// file systems of those files.
class TReadReach {
public:
    explicit TReadReach(const TSystemPaths& paths)
        : paths_(paths),
          chain_(
              paths,
              [this](const TDeviceNumber& device, const TWindow& window, const std::string& how) {
                  if (Known(devices, device, window) || size() > MaxReachEntries) return false;
                  devices.push_back({device, window, how});
                  return true;
              },
              [this](const std::string& path, const TWindow& window, const std::string& how) {
                  addFile(path, window, how);
              })
    {
    }

    void addDevice(const TDeviceNumber& device, const TWindow& window, const std::string& how)
    {
        chain_.follow(device, window, how);
    }
    void addFile(const std::string& path, const TWindow& window, const std::string& how)
    {
        TFileId id;
        if (!FileIdentity(path, id.device, id.inode) || Known(files, id, window) || size() > MaxReachEntries) return;
        files.push_back({id, window, how});
        for (const TDeviceNumber& device : DevicesBelowPath(path, paths_)) {
            // Writing anywhere on the file system can move the file's blocks.
            if (Known(holders, device, TWindow{})) continue;
            const std::string held = how + ", whose file system lies on " + NumberText(device);
            TDeviceChain(
                paths_,
                [this](const TDeviceNumber& below, const TWindow& window, const std::string& chain) {
                    if (Known(holders, below, window) || size() > MaxReachEntries) return false;
                    holders.push_back({below, window, chain});
                    return true;
                },
                [this](const std::string& file, const TWindow& window, const std::string& chain) {
                    addFile(file, window, chain);
                })
                .follow(device, TWindow{}, held);
        }
    }

    std::vector<TNamed<TDeviceNumber>> devices;
    std::vector<TNamed<TFileId>> files;
    std::vector<TNamed<TDeviceNumber>> holders;

private:
    size_t size() const { return devices.size() + files.size() + holders.size(); }
    const TSystemPaths& paths_;
    TDeviceChain chain_;
};

// What writing a target can change: block devices written as a whole (the
// target device, what it is stacked on or backed by), block devices written
// through a file system (those below a target file), and files (a target
// file, the backing files of loop devices among the above).
class TWriteReach {
public:
    explicit TWriteReach(const TSystemPaths& paths) : paths_(paths) {}

    void addDevice(const TDeviceNumber& device, bool whole, const TWindow& window, const std::string& how)
    {
        auto& list = whole ? wholeDevices : fileSystemDevices;
        TDeviceChain(
            paths_,
            [this, &list](const TDeviceNumber& below, const TWindow& reached, const std::string& chain) {
                if (Known(list, below, reached) || size() > MaxReachEntries) return false;
                list.push_back({below, reached, chain});
                return true;
            },
            [this](const std::string& file, const TWindow& reached, const std::string& chain) {
                addFile(file, reached, chain);
            })
            .follow(device, window, how);
    }
    void addFile(const std::string& path, const TWindow& window, const std::string& how)
    {
        TFileId id;
        if (FileIdentity(path, id.device, id.inode)) {
            if (Known(files, id, window)) return;
            files.push_back({id, window, how});
        }
        if (size() > MaxReachEntries) return;
        for (const TDeviceNumber& device : DevicesBelowPath(path, paths_))
            addDevice(device, false, TWindow{}, how + ", which lies on a file system of " + NumberText(device));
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
        if (const auto* read = Find(reads.files, written.what, written.window)) return refuse(written.how, read->how);
    for (const auto& written : writes.wholeDevices) {
        if (const auto* read = Find(reads.devices, written.what, written.window)) return refuse(written.how, read->how);
        if (const auto* read = Find(reads.holders, written.what, written.window)) return refuse(written.how, read->how);
    }
    for (const auto& written : writes.fileSystemDevices)
        if (const auto* read = Find(reads.devices, written.what, written.window)) return refuse(written.how, read->how);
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

void AddReadsOf(TDisk* disk, TReadReach& reads)
{
    TDiskStorage storage;
    if (!FindStorage(disk, storage)) return;
    const TWindow window = WindowOf(storage.firstByte, storage.byteCount);
    if (storage.blockDevice)
        reads.addDevice(FromDev(storage.device), window,
                        "it reads " + storage.path + " (" + NumberText(FromDev(storage.device)) + ")");
    else if (storage.inode != 0)
        reads.addFile(storage.path, window, "it reads " + storage.path);
}

void AddWritesOf(TDisk* disk, TWriteReach& writes)
{
    TDiskStorage storage;
    if (!FindStorage(disk, storage)) return;
    const TWindow window = WindowOf(storage.firstByte, storage.byteCount);
    if (storage.blockDevice)
        writes.addDevice(FromDev(storage.device), true, window,
                         "writing " + storage.path + " (" + NumberText(FromDev(storage.device)) + ")");
    else if (storage.inode != 0)
        writes.addFile(storage.path, window, "writing " + storage.path);
}

void AddWritesOf(const std::string& path, TWriteReach& writes)
{
    struct stat status {};
    if (!path.empty() && stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode))
        writes.addDevice(FromDev(status.st_rdev), true, TWindow{},
                         "writing " + path + " (" + NumberText(FromDev(status.st_rdev)) + ")");
    else
        writes.addFile(path, TWindow{}, "writing " + path);
}

void AddReadsOf(const std::string& path, TReadReach& reads)
{
    struct stat status {};
    if (!path.empty() && stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode))
        reads.addDevice(FromDev(status.st_rdev), TWindow{},
                        "it reads " + path + " (" + NumberText(FromDev(status.st_rdev)) + ")");
    else
        reads.addFile(path, TWindow{}, "it reads " + path);
}

// Writing the path can change what the disk reads, or writing the disk can
// change the file at path.
bool PathAndDiskReachEachOther(const std::string& path, TDisk* disk, std::string& reason, const TSystemPaths& paths)
{
    TWriteReach pathWrites(paths);
    AddWritesOf(path, pathWrites);
    TReadReach diskReads(paths);
    AddReadsOf(disk, diskReads);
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
    AddReadsOf(read, reads);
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
    writes.addFile(path, TWindow{}, "writing below " + path);
    TReadReach reads(paths);
    AddReadsOf(selected, reads);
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
        const std::string backing = LoopBacking(FromDev(storage.device), paths).path;
        if (!FileIdentity(backing, device, inode) || device != status.st_dev || inode != status.st_ino)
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
