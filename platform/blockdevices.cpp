// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/blockdevices.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

namespace vestrel {

namespace fs = std::filesystem;

namespace {

// sysfs and proc files are small; anything longer than this is not theirs.
constexpr size_t kMaxSystemFileSize = 4 * 1024 * 1024;

// A path that can't be opened gives the same empty string as an empty file, so callers see a
// missing attribute as an empty one.
std::string ReadSystemFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text;
    char chunk[4096];
    // The last chunk is usually short: that read() sets the stream's fail state, but gcount()
    // still counts its bytes, so they are appended, and the next pass gets 0 and ends. The size
    // test comes before each chunk, so a longer file is cut off at the limit without an error.
    while (text.size() < kMaxSystemFileSize && in.read(chunk, sizeof chunk).gcount() > 0)
        text.append(chunk, static_cast<size_t>(in.gcount()));
    return text;
}

// Leading and trailing blanks and control characters removed, as devices pad
// their identification strings.
std::string TrimDeviceText(std::string_view text)
{
    size_t first = 0;
    size_t last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) < 33) ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) < 33) --last;
    // Text made of blanks alone leaves first equal to last and gives an empty string. Bytes of
    // 0x80 and above are kept, because the comparisons go through unsigned char.
    return std::string(text.substr(first, last - first));
}

// The trimming also takes off the newline that ends a sysfs value; ParseNumber and the comparison
// in ReadFlag would fail with it still there.
std::string ReadAttribute(const fs::path& path) { return TrimDeviceText(ReadSystemFile(path)); }

// Succeeds if the whole text is one number: "12" passes, while "", "12x" and "+12" fail. After a
// partial match such as "12x" the value already holds 12, so callers have to test the result
// before using it.
template <typename T>
bool ParseNumber(std::string_view text, T& value)
{
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

// Turns a sysfs count into bytes, for example 2048 into 1048576. A missing, malformed, negative or
// overflowing count gives 0, which callers can't tell from a real 0.
int64_t ReadSectorCount(const fs::path& path)
{
    int64_t sectors = 0;
    if (!ParseNumber(ReadAttribute(path), sectors) || sectors < 0) return 0;
    // sysfs counts 512-byte units whatever the device's sector size.
    if (sectors > std::numeric_limits<int64_t>::max() / 512) return 0;
    return sectors * 512;
}

bool ReadFlag(const fs::path& path) { return ReadAttribute(path) == "1"; }

// A missing, malformed or zero size becomes 512, so code that divides by the sector size never
// gets 0 from here.
uint32_t ReadSectorSize(const fs::path& path)
{
    uint32_t size = 0;
    if (!ParseNumber(ReadAttribute(path), size) || size == 0) return 512;
    return size;
}

// Tests the single character at the given position; a position past the end gives false.
bool StartsWithDigits(std::string_view text, size_t from)
{
    return from < text.size() && std::isdigit(static_cast<unsigned char>(text[from]));
}

// Empty text is false, which makes IsListedDiskName refuse a bare prefix such as "sr" or "loop".
bool AllDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Orders "loop2" before "loop10" and "sdb" before "sdaa".
bool NaturalLess(const std::string& a, const std::string& b)
{
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        bool digitA = std::isdigit(static_cast<unsigned char>(a[i]));
        bool digitB = std::isdigit(static_cast<unsigned char>(b[j]));
        // Where both names have a digit at the current position, the two whole digit runs are
        // compared as numbers, and the scan goes on behind them if they are equal.
        if (digitA && digitB) {
            size_t endA = i;
            size_t endB = j;
            while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA]))) ++endA;
            while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB]))) ++endB;
            std::string_view numA(a.data() + i, endA - i);
            std::string_view numB(b.data() + j, endB - j);
            while (numA.size() > 1 && numA[0] == '0') numA.remove_prefix(1);
            while (numB.size() > 1 && numB[0] == '0') numB.remove_prefix(1);
            // With leading zeros gone, the run with more digits is the larger number, and runs of
            // equal length compare correctly as text. Nothing is converted, so a long run can't
            // overflow. "loop2" against "loop10" is decided here by 1 < 2.
            if (numA.size() != numB.size()) return numA.size() < numB.size();
            if (numA != numB) return numA < numB;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // One name has run out. The one with less text left sorts first, so "sda" comes before "sda1";
    // names that differ just in leading zeros, such as "a01" and "a1", count as equal.
    return a.size() - i < b.size() - j;
}

// "\040" and the other three-digit octal escapes of the kernel's text files.
std::string DecodeOctalEscapes(std::string_view text)
{
    auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && isOctal(text[i + 1]) && isOctal(text[i + 2]) &&
            isOctal(text[i + 3])) {
            // For "\040" this is 0*64 + 4*8 + 0 = 32, a space. Three octal digits can reach 511,
            // so values that don't fit a byte are left in the text as they stand.
            int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
            if (value < 256) {
                result += static_cast<char>(value);
                // Skips the three digits; the loop's own increment steps over the backslash.
                i += 3;
                continue;
            }
        }
        result += text[i];
    }
    return result;
}

// Runs of blanks and tabs count as one separator, so no field is empty. The fields are views into
// the line and are valid as long as its text lives.
std::vector<std::string_view> SplitFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        size_t end = pos;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > pos) fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

// A last line without a newline is still handed over, and a final newline adds no empty line after
// it. Empty lines in between do reach the handler, so handlers must cope with them.
template <typename Handler>
void ForEachLine(std::string_view text, Handler handler)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        handler(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

TDeviceNumber ToDeviceNumber(dev_t dev) { return {major(dev), minor(dev)}; }

bool ReadDeviceNumber(const fs::path& path, TDeviceNumber& number)
{
    return ParseDeviceNumber(ReadAttribute(path), number);
}

const char* TypeText(TBlockDeviceType type)
{
    switch (type) {
    case TBlockDeviceType::Removable: return "Removable";
    case TBlockDeviceType::CD_DVD: return "CD_DVD";
    case TBlockDeviceType::Fixed: return "Fixed";
    default: return "Unknown";
    }
}

// The error_code overload reports a failed lookup as false instead of throwing; a device can
// vanish during a scan. Exists works the same way.
bool IsDirectory(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool Exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

// The subfolders of a disk's sysfs folder that are its partitions.
std::vector<fs::path> PartitionFolders(const fs::path& diskFolder)
{
    // The "partition" attribute tells partitions from other subfolders such as "queue" and
    // "holders". The result is in directory order, which is unspecified, so ScanBlockDevices sorts
    // what it builds from it.
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(diskFolder, ec), end; !ec && it != end; it.increment(ec)) {
        if (IsDirectory(it->path()) && Exists(it->path() / "partition")) folders.push_back(it->path());
    }
    return folders;
}

// Size and sector sizes from the device itself when its node is the device
// sysfs describes; false leaves the sysfs values in place.
bool QueryDeviceNode(const fs::path& node, TDeviceNumber expected, TBlockDisk& disk)
{
    // O_NONBLOCK lets a CD drive without a disc be opened instead of failing for want of a medium.
    int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // The node is matched by device number and not by name, so a stale or foreign node in the
    // device folder can't supply the sizes of another disk.
    bool ok = fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ToDeviceNumber(st.st_rdev) == expected;
    // Each query stands alone: one that fails or gives an unusable value leaves its sysfs value in
    // the disk. The result says whether the node matched, not whether the queries worked.
    if (ok) {
        uint64_t size = 0;
        int logical = 0;
        unsigned int physical = 0;
        if (ioctl(fd, BLKGETSIZE64, &size) == 0 && size <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            disk.sizeBytes = static_cast<int64_t>(size);
        if (ioctl(fd, BLKSSZGET, &logical) == 0 && logical > 0) disk.sectorSize = static_cast<uint32_t>(logical);
        if (ioctl(fd, BLKPBSZGET, &physical) == 0 && physical > 0) disk.physicalSectorSize = physical;
    }
    ::close(fd);
    return ok;
}

TBlockDeviceType DeviceType(const std::string& name, const fs::path& folder, bool removable)
{
    // SCSI peripheral type 5 is a CD/DVD drive, whatever the driver calls it.
    if (name.starts_with("sr") || ReadAttribute(folder / "device" / "type") == "5") return TBlockDeviceType::CD_DVD;
    // The CD/DVD test has to come first, because such drives usually set the removable flag too.
    return removable ? TBlockDeviceType::Removable : TBlockDeviceType::Fixed;
}

// Refers to a disk by its index in the scanned list, so the list must not be reordered while these
// are in use. Partition number 0 stands for the whole disk.
struct TDeviceRef {
    size_t disk;
    int partitionNumber;
};

// Maps every disk and partition by device number, then creates volumes from the mounts and swap
// areas whose device is in that map. A partition that is neither mounted nor used as swap gets no
// volume. Mounts are handled before swaps, because a swap file can mark only a volume that already
// exists.
void AttachVolumes(std::vector<TBlockDisk>& disks, const TSystemPaths& paths)
{
    std::map<std::pair<uint32_t, uint32_t>, TDeviceRef> byDevice;
    auto key = [](TDeviceNumber n) { return std::make_pair(n.major, n.minor); };
    for (size_t d = 0; d < disks.size(); ++d) {
        byDevice[key(disks[d].device)] = {d, 0};
        for (const auto& p : disks[d].partitions) byDevice[key(p.device)] = {d, p.number};
    }
    // Finds the volume of a device or creates it, and returns nullptr for a device outside the
    // scanned disks, such as tmpfs. The pointer leads into disk.volumes, where a later push_back
    // may move the elements, so it must not be kept across calls.
    auto volumeFor = [&](TDeviceNumber number) -> TBlockVolume* {
        auto found = byDevice.find(key(number));
        if (found == byDevice.end()) return nullptr;
        TBlockDisk& disk = disks[found->second.disk];
        for (auto& v : disk.volumes)
            if (v.device == number) return &v;
        TBlockVolume volume;
        volume.device = number;
        volume.partitionNumber = found->second.partitionNumber;
        // A file system or swap area directly on the disk, without a partition table, takes its
        // path and size from the disk and starts at offset 0.
        if (volume.partitionNumber == 0) {
            volume.devicePath = disk.devicePath;
            volume.sizeBytes = disk.sizeBytes;
        } else {
            for (const auto& p : disk.partitions) {
                if (p.number != volume.partitionNumber) continue;
                volume.devicePath = p.devicePath;
                volume.startBytes = p.startBytes;
                volume.sizeBytes = p.sizeBytes;
            }
        }
        disk.volumes.push_back(volume);
        return &disk.volumes.back();
    };

    // A device mounted at several places is one volume; its own root beats
    // a bind mount of one of its folders.
    std::map<std::pair<uint32_t, uint32_t>, bool> hasRootMount;
    for (const auto& m : ParseMountInfo(ReadSystemFile(paths.mountInfo))) {
        TBlockVolume* volume = volumeFor(m.device);
        if (!volume) continue;
        // operator[] starts a new device at false, and the reference lets the end of this pass
        // record that a root mount was seen.
        bool& rootSeen = hasRootMount[key(m.device)];
        // The first mount fills the empty entry, and the first mount of the file system's own root
        // may replace it. With "/data" mounted at /srv and then "/" at /mnt, the volume shows
        // /mnt; further root mounts change nothing.
        if (volume->mountPoint.empty() || (!rootSeen && m.root == "/")) {
            volume->mountPoint = m.mountPoint;
            volume->fsType = m.fsType;
        }
        if (m.root == "/") rootSeen = true;
        // Set whichever mount point was kept above, so a system volume that is also mounted
        // elsewhere is still recognised.
        if (m.mountPoint == "/") volume->isSystemVolume = true;
    }

    for (const auto& s : ParseSwaps(ReadSystemFile(paths.swaps))) {
        struct stat st {};
        if (stat(s.fileName.c_str(), &st) != 0) continue;
        if (S_ISBLK(st.st_mode)) {
            if (TBlockVolume* volume = volumeFor(ToDeviceNumber(st.st_rdev))) {
                // A swap area isn't mounted, so volumeFor normally creates its volume here, with
                // no file system type yet.
                if (volume->fsType.empty()) volume->fsType = "swap";
                volume->containsPageFile = true;
            }
        } else if (S_ISREG(st.st_mode)) {
            // For a swap file, st_dev is the device of the file system that holds it. No volume is
            // created here: the mount pass has already made one if that device belongs to a
            // scanned disk.
            auto found = byDevice.find(key(ToDeviceNumber(st.st_dev)));
            if (found == byDevice.end()) continue;
            for (auto& v : disks[found->second.disk].volumes)
                if (v.device == ToDeviceNumber(st.st_dev)) v.containsPageFile = true;
        }
    }

    // Volumes were added in mount order. Sorting puts them in partition order, with a whole-disk
    // volume (number 0) first.
    for (auto& disk : disks)
        std::sort(disk.volumes.begin(), disk.volumes.end(),
                  [](const TBlockVolume& a, const TBlockVolume& b) { return a.partitionNumber < b.partitionNumber; });
}

}  // namespace

// Reads "8:1" as major 8, minor 1. Both halves must be complete numbers, so "8:1:2" fails, and the
// output is assigned after both have parsed, so a failure leaves it unchanged.
bool ParseDeviceNumber(std::string_view text, TDeviceNumber& number)
{
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    TDeviceNumber parsed;
    if (!ParseNumber(text.substr(0, colon), parsed.major) || !ParseNumber(text.substr(colon + 1), parsed.minor))
        return false;
    number = parsed;
    return true;
}

std::vector<TMountEntry> ParseMountInfo(std::string_view text)
{
    std::vector<TMountEntry> entries;
    ForEachLine(text, [&](std::string_view line) {
        auto fields = SplitFields(line);
        // id, parent, major:minor, root, mount point, options, optional
        // fields, "-", type, source, super options.
        auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // The number of optional fields varies, so the type and source are found from the "-" and
        // not by a fixed index. At least six fields must precede it and two follow it; without a
        // "-" the distance to the end is 0 and the line is skipped.
        if (fields.size() < 6 || separator - fields.begin() < 6 || fields.end() - separator < 3) return;
        TMountEntry entry;
        if (!ParseDeviceNumber(fields[2], entry.device)) return;
        entry.root = DecodeOctalEscapes(fields[3]);
        entry.mountPoint = DecodeOctalEscapes(fields[4]);
        entry.fsType = DecodeOctalEscapes(separator[1]);
        entry.source = DecodeOctalEscapes(separator[2]);
        // Split before decoding: a comma inside a value is escaped ("\054").
        if (fields.end() - separator > 3) {
            // "rw,size=10k" gives "rw" and "size=10k". Without a further comma, substr(0, npos)
            // takes all that is left and the empty view ends the loop, so a trailing comma adds no
            // empty option.
            for (std::string_view rest = separator[3]; !rest.empty();) {
                const size_t comma = rest.find(',');
                entry.superOptions.push_back(DecodeOctalEscapes(rest.substr(0, comma)));
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
        entries.push_back(std::move(entry));
    });
    return entries;
}

std::vector<TSwapEntry> ParseSwaps(std::string_view text)
{
    std::vector<TSwapEntry> entries;
    ForEachLine(text, [&](std::string_view line) {
        auto fields = SplitFields(line);
        // The header names the columns; every entry is an absolute path.
        if (fields.size() < 2 || !fields[0].starts_with("/")) return;
        entries.push_back({DecodeOctalEscapes(fields[0]), std::string(fields[1])});
    });
    return entries;
}

std::string TBlockDisk::displayName() const { return model.empty() ? name : name + " (" + model + ")"; }

bool IsListedDiskName(std::string_view name)
{
    // Prefix plus at least one digit to the end: "mmcblk0" passes, "mmcblk0p1" and "mmcblk0boot0"
    // don't.
    auto numberedAfter = [&](std::string_view prefix) {
        return name.starts_with(prefix) && AllDigits(name.substr(prefix.size()));
    };
    // Prefix plus at least one lowercase letter to the end: "sda" and "sdaa" pass, while the
    // partition "sda1" fails on its digit.
    auto lettersAfter = [&](std::string_view prefix) {
        if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
        return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                           [](char c) { return c >= 'a' && c <= 'z'; });
    };
    if (lettersAfter("sd") || lettersAfter("vd")) return true;
    if (numberedAfter("mmcblk") || numberedAfter("sr") || numberedAfter("loop")) return true;
    // nvme<controller>n<namespace>; the per-path nodes nvme0c1n1 are not disks.
    if (name.starts_with("nvme") && StartsWithDigits(name, 4)) {
        // The search starts at 4 to pass over the "n" of "nvme". In "nvme0n1" it finds index 5,
        // with "0" before and "1" after it; "nvme0n1p1" fails because "1p1" isn't all digits.
        size_t n = name.find('n', 4);
        return n != std::string_view::npos && AllDigits(name.substr(4, n - 4)) && AllDigits(name.substr(n + 1));
    }
    return false;
}

// A disk folder is first read from sysfs, then corrected from its device node, and its partitions
// are added. Once all disks are collected and sorted, AttachVolumes adds the volumes. A sysfs
// folder that can't be read gives an empty list, not an error.
std::vector<TBlockDisk> ScanBlockDevices(const TSystemPaths& paths)
{
    std::vector<TBlockDisk> disks;
    std::error_code ec;
    for (fs::directory_iterator it(paths.sysBlock, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!IsListedDiskName(name)) continue;
        const fs::path folder = it->path();
        if (ReadFlag(folder / "hidden")) continue;
        TBlockDisk disk;
        disk.name = name;
        if (name.starts_with("loop")) {
            disk.backingFile = ReadAttribute(folder / "loop" / "backing_file");
            // Without a backing file the loop device is not attached to anything, so there is
            // nothing to list.
            if (disk.backingFile.empty()) continue;
        }
        // The device number is what links a disk to its node, mounts and swap areas, so a disk
        // without one is left out.
        if (!ReadDeviceNumber(folder / "dev", disk.device)) {
            LogFmt(TLogLevel::Warning, "ScanBlockDevices: %s has no device number", name);
            continue;
        }
        disk.devicePath = (paths.devFolder / name).string();
        disk.removable = ReadFlag(folder / "removable");
        disk.readOnly = ReadFlag(folder / "ro");
        disk.rotational = ReadFlag(folder / "queue" / "rotational");
        disk.model = ReadAttribute(folder / "device" / "model");
        disk.vendor = ReadAttribute(folder / "device" / "vendor");
        disk.serial = ReadAttribute(folder / "device" / "serial");
        // Some drivers, virtio among them, put the serial number in the disk's own folder instead
        // of its device folder.
        if (disk.serial.empty()) disk.serial = ReadAttribute(folder / "serial");
        disk.type = DeviceType(name, folder, disk.removable);
        disk.sizeBytes = ReadSectorCount(folder / "size");
        disk.sectorSize = ReadSectorSize(folder / "queue" / "logical_block_size");
        disk.physicalSectorSize = ReadSectorSize(folder / "queue" / "physical_block_size");
        // Runs after the sysfs values are set, since it overwrites just those that the device
        // answers. Failure is normal without the right to open the node.
        if (!QueryDeviceNode(disk.devicePath, disk.device, disk))
            LogFmt(TLogLevel::Debug, "ScanBlockDevices: %s not queried, sizes from sysfs", disk.devicePath);

        for (const auto& partFolder : PartitionFolders(folder)) {
            TBlockPartition part;
            part.name = partFolder.filename().string();
            // Number 0 has to be kept out, because AttachVolumes uses it to mean the whole disk.
            if (!ParseNumber(ReadAttribute(partFolder / "partition"), part.number) || part.number <= 0) continue;
            if (!ReadDeviceNumber(partFolder / "dev", part.device)) continue;
            part.devicePath = (paths.devFolder / part.name).string();
            part.startBytes = ReadSectorCount(partFolder / "start");
            part.sizeBytes = ReadSectorCount(partFolder / "size");
            disk.partitions.push_back(std::move(part));
        }
        std::sort(disk.partitions.begin(), disk.partitions.end(),
                  [](const TBlockPartition& a, const TBlockPartition& b) { return a.number < b.number; });
        disks.push_back(std::move(disk));
    }
    std::sort(disks.begin(), disks.end(), [](const TBlockDisk& a, const TBlockDisk& b) { return NaturalLess(a.name, b.name); });
    AttachVolumes(disks, paths);
    for (const auto& d : disks)
        LogFmt(TLogLevel::Info, "ScanBlockDevices: %s (%s) %s, size=%d, sectorSize=%d, partitions=%d, volumes=%d",
               d.devicePath, d.displayName(), TypeText(d.type), d.sizeBytes, d.sectorSize,
               static_cast<uint64_t>(d.partitions.size()), static_cast<uint64_t>(d.volumes.size()));
    return disks;
}

// Returns a sentence naming the first use found, or an empty string if none was. A path that isn't
// a block device, an image file for instance, gives an empty string as well, and open() then goes
// on.
std::string DescribeDeviceUse(const fs::path& devicePath, const TSystemPaths& paths)
{
    struct stat st {};
    if (stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    const TDeviceNumber number = ToDeviceNumber(st.st_rdev);
    std::error_code ec;
    // The entry for a device number is a link; resolving it gives the device's real sysfs folder.
    // On failure the folder is empty, and the mount and swap checks still work by number.
    fs::path folder = fs::canonical(paths.sysDevBlock / Format("%d:%d", number.major, number.minor), ec);

    struct TTarget {
        TDeviceNumber device;
        std::string path;
        fs::path folder;
    };
    std::vector<TTarget> targets{{number, devicePath.string(), folder}};
    // Writing to a whole disk would also hit its partitions, so they are checked too. For a disk
    // with two partitions there are three targets, and a mounted first partition is enough to
    // report the disk as in use. A partition is checked by itself.
    if (!ec && !Exists(folder / "partition")) {
        for (const auto& partFolder : PartitionFolders(folder)) {
            TDeviceNumber partNumber;
            if (ReadDeviceNumber(partFolder / "dev", partNumber))
                targets.push_back({partNumber, (paths.devFolder / partFolder.filename()).string(), partFolder});
        }
    }

    const auto mounts = ParseMountInfo(ReadSystemFile(paths.mountInfo));
    // Holds swap areas on block devices. A swap file needs no entry, since the file system it lies
    // on shows up among the mounts.
    std::vector<TDeviceNumber> swapDevices;
    for (const auto& s : ParseSwaps(ReadSystemFile(paths.swaps))) {
        struct stat swapStat {};
        if (stat(s.fileName.c_str(), &swapStat) == 0 && S_ISBLK(swapStat.st_mode))
            swapDevices.push_back(ToDeviceNumber(swapStat.st_rdev));
    }
    for (const auto& target : targets) {
        for (const auto& m : mounts)
            if (m.device == target.device) return Format("%s is mounted at %s", target.path, m.mountPoint);
        if (std::find(swapDevices.begin(), swapDevices.end(), target.device) != swapDevices.end())
            return Format("%s is an active swap area", target.path);
        // An empty folder joined with "holders" would be a relative path and be looked up in the
        // working directory.
        if (target.folder.empty()) continue;
        // Holders are the block devices built on top of this one, such as device-mapper or RAID
        // devices. They claim it without any mount or swap entry under its own number.
        std::string holders;
        for (fs::directory_iterator it(target.folder / "holders", ec), end; !ec && it != end; it.increment(ec))
            holders += (holders.empty() ? "" : ", ") + it->path().filename().string();
        if (!holders.empty()) return Format("%s is held by %s", target.path, holders);
    }
    return {};
}

// A writable device is flushed here through close(), where a failed flush can only be logged.
TBlockDevice::~TBlockDevice() { close(); }

void TBlockDevice::fail(TLogLevel level, const std::string& text)
{
    lastError_ = text;
    // The text is passed as an argument and not as the format, so a percent sign in a path is
    // printed as it is.
    LogFmt(level, "%s", text);
}

// Closes the current device first, so after a failed open the object is closed and lastError_ has
// the reason. lastOpenErrno_ stays 0 when the refusal came from a check here and not from a failed
// stat or open call.
bool TBlockDevice::open(const fs::path& path, bool writable, const TSystemPaths& paths)
{
    close();
    path_ = path;
    lastError_.clear();
    lastOpenErrno_ = 0;
    // Kept until after the open, where it is compared with what was really opened.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        lastOpenErrno_ = errno;
        fail(TLogLevel::Error, Format("Error opening %s: %s", path.string(), std::strerror(lastOpenErrno_)));
        return false;
    }
    const bool blockDevice = S_ISBLK(st.st_mode);
    if (!blockDevice && !S_ISREG(st.st_mode)) {
        fail(TLogLevel::Error, Format("Error opening %s: neither a block device nor a file", path.string()));
        return false;
    }
    // O_CLOEXEC keeps the descriptor out of programs started later.
    int flags = O_CLOEXEC | O_NONBLOCK;
    if (writable) {
        if (std::string use = DescribeDeviceUse(path, paths); !use.empty()) {
            fail(TLogLevel::Error, Format("Refusing to open %s for writing: %s", path.string(), use));
            return false;
        }
        // The exclusive claim makes the kernel refuse a mount or another
        // claim of the device, or of a partition of it, while it is open.
        flags |= O_RDWR | (blockDevice ? O_EXCL : 0);
    } else {
        flags |= O_RDONLY;
    }
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        // Saved at once, because the formatting and logging that follow may change errno.
        int error = errno;
        lastOpenErrno_ = error;
        if (writable && error == EBUSY)
            fail(TLogLevel::Error, Format("Refusing to open %s for writing: it is in use by the system", path.string()));
        else
            fail(TLogLevel::Error, Format("Error opening %s: %s", path.string(), std::strerror(error)));
        return false;
    }
    // The type and in-use checks were made on the path. If the path now leads to another device or
    // file, those checks say nothing about the opened one, so the descriptor must match in file
    // system, inode and device number.
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
        opened.st_rdev != st.st_rdev) {
        ::close(fd);
        fail(TLogLevel::Error, Format("Error opening %s: the path changed while it was opened", path.string()));
        return false;
    }
    // The members are set once all checks have passed. fd_ has to be set before sectorSize() is
    // called below, which returns its 512 default on a closed device.
    fd_ = fd;
    writable_ = writable;
    paths_ = paths;
    // A writable device and an image file get no direct descriptor, so read() uses fd_ for them
    // and sees data just written through it.
    if (blockDevice && !writable) {
        // Devices without direct I/O are read through the page cache as before.
        directFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_DIRECT);
        directAlignment_ = std::max<uint32_t>(sectorSize(), 512);
    }
    LogFmt(TLogLevel::Debug, "open %s (writable=%d, direct=%d)", path.string(), writable ? 1 : 0,
           directFd_ >= 0 ? 1 : 0);
    return true;
}

void TBlockDevice::close()
{
    // Makes a second call do nothing, so the destructor may follow an explicit close().
    if (fd_ < 0) return;
    // close() has no result, so a flush error ends up in the log alone. A caller that must know
    // whether the data arrived calls flushWrites() first.
    if (writable_ && fsync(fd_) != 0)
        LogFmt(TLogLevel::Error, "flushing %s failed: %s", path_.string(), std::strerror(errno));
    ::close(fd_);
    if (directFd_ >= 0) ::close(directFd_);
    fd_ = -1;
    directFd_ = -1;
    writable_ = false;
}

// Reads exactly count bytes or fails. On a failed read the bytes already read stay in the buffer
// and the rest is zeroed, so no stale data is left in it. A read that crosses the end of the
// device fails in the same way.
bool TBlockDevice::read(int64_t offset, void* buffer, size_t count)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    // The offset is tested for being negative before the subtraction, which then can't overflow;
    // it ensures that offset + count still fits an int64_t.
    if (!isOpen() || (count > 0 && !buffer) || offset < 0 ||
        count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - offset)) {
        fail(TLogLevel::Error, Format("read parameter mismatch (ofs=%d, size=%d)", offset, static_cast<uint64_t>(count)));
        if (bytes) std::memset(bytes, 0, count);
        return false;
    }
    // Kept for gone(), which judges the source by the last read error; 0 there means success or
    // the end of the device.
    lastReadErrno_ = 0;
    if (directFd_ >= 0) return readDirect(offset, bytes, count);
    size_t done = 0;
    while (done < count) {
        ssize_t n = pread(fd_, bytes + done, count - done, offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            lastReadErrno_ = n < 0 ? errno : 0;
            std::string reason = n < 0 ? std::strerror(errno) : "end of device";
            std::memset(bytes + done, 0, count - done);
            fail(TLogLevel::Debug, Format("read of %d bytes at ofs=%d from %s failed after %d bytes: %s",
                                          static_cast<uint64_t>(count), offset, path_.string(),
                                          static_cast<uint64_t>(done), reason));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Direct I/O needs the memory address, device offset and length aligned to the sector size.
// Aligned stretches are read straight into the caller's buffer, and the rest goes through bounce_.
// Each pass decides anew, so one request can use both ways, and a short read just continues from
// where it ended.
bool TBlockDevice::readDirect(int64_t offset, uint8_t* bytes, size_t count)
{
    constexpr size_t BounceSize = 1 << 20;
    const uint64_t align = directAlignment_;
    size_t done = 0;
    while (done < count) {
        const int64_t position = offset + static_cast<int64_t>(done);
        const size_t left = count - done;
        // The third condition sends a tail shorter than one sector through the bounce buffer.
        const bool aligned = reinterpret_cast<uintptr_t>(bytes + done) % align == 0 &&
                             static_cast<uint64_t>(position) % align == 0 && left >= align;
        uint8_t* into = bytes + done;
        int64_t from = position;
        // Rounded down to whole sectors: with 1300 bytes left and 512-byte sectors, 1024 are read
        // here and the last 276 through the bounce buffer.
        size_t want = aligned ? left / align * align : 0;
        size_t skip = 0;
        if (!aligned) {
            // Allocated at the first unaligned read and kept for later ones.
            if (!bounce_) bounce_ = TPageBuffer(BounceSize);
            if (!bounce_) {
                fail(TLogLevel::Error, "no memory for the aligned read buffer");
                std::memset(bytes + done, 0, left);
                return false;
            }
            // Rounds the start down and the end up to sectors. For 100 bytes at offset 1000 with
            // 512-byte sectors: from = 512, skip = 488 and want = 1024, which covers 1000 to 1099.
            // Larger requests are cut to BounceSize and take more passes; that size must stay a
            // multiple of the alignment.
            from = position / static_cast<int64_t>(align) * static_cast<int64_t>(align);
            skip = static_cast<size_t>(position - from);
            want = std::min<size_t>((skip + left + align - 1) / align * align, BounceSize);
            into = bounce_.data();
        }
        ssize_t n = pread(directFd_, into, want, from);
        if (n < 0 && errno == EINTR) continue;
        // Up to skip bytes lie before the requested position, so such a read brought nothing that
        // was asked for. This also covers an error (-1) and the end of the device (0).
        if (n <= static_cast<ssize_t>(skip)) {
            lastReadErrno_ = n < 0 ? errno : 0;
            const std::string reason = n < 0 ? std::strerror(errno) : "end of device";
            std::memset(bytes + done, 0, left);
            fail(TLogLevel::Debug, Format("read of %d bytes at ofs=%d from %s failed after %d bytes: %s",
                                          static_cast<uint64_t>(count), offset, path_.string(),
                                          static_cast<uint64_t>(done), reason));
            return false;
        }
        size_t got = static_cast<size_t>(n) - skip;
        if (!aligned) {
            // Rounding up reads past the request; in the example 1024 - 488 = 536 bytes are
            // available and 100 are copied. Without this limit memcpy would overrun the caller's
            // buffer.
            got = std::min(got, left);
            std::memcpy(bytes + done, bounce_.data() + skip, got);
        }
        done += got;
    }
    return true;
}

bool TBlockDevice::gone()
{
    return isOpen() && ReadSourceGone(fd_, lastReadErrno_, paths_);
}

// Tells a source that has disappeared from one with a bad spot. The error of the failed read may
// settle it; otherwise the descriptor is asked, and for a loop device the file system behind it.
bool ReadSourceGone(int fd, int error, const TSystemPaths& paths)
{
    if (error == ENODEV || error == ENXIO || error == ENOTCONN || error == ESHUTDOWN) return true;
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno == ENOTCONN || errno == ENODEV || errno == ENXIO;
    // An image file that has shrunk to nothing counts as gone.
    if (S_ISREG(st.st_mode)) return st.st_size == 0;
    if (!S_ISBLK(st.st_mode)) return false;
    uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0 || size == 0) return true;
    // A loop device keeps its size when the file system of its backing file
    // stops answering; the file tells.
    const std::string folder = (paths.sysDevBlock / (std::to_string(major(st.st_rdev)) + ":" +
                                                     std::to_string(minor(st.st_rdev))) / "loop" / "backing_file")
                                   .string();
    std::ifstream in(folder);
    std::string backing;
    // No backing file entry means this isn't a loop device, and since it still reports a size it
    // counts as present.
    if (!in || !std::getline(in, backing)) return false;
    // Asked of the file system, not of the file: a file's attributes may be
    // cached and answer long after the file system behind it has gone.
    struct statfs fileSystem {};
    // Just the errors of a vanished file system count. A backing file that was merely deleted
    // gives ENOENT, and the loop device can still read it.
    return statfs(backing.c_str(), &fileSystem) != 0 && (errno == ENOTCONN || errno == ENODEV || errno == ESHUTDOWN);
}

// Repeats pwrite until all bytes are taken. If it fails midway, the part already written stays on
// the device; the message gives its length.
bool TBlockDevice::write(int64_t offset, const void* buffer, size_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (!isOpen() || !writable_ || (count > 0 && !buffer) || offset < 0 ||
        count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - offset)) {
        fail(TLogLevel::Error, Format("write refused (ofs=%d, size=%d, writable=%d)", offset,
                                      static_cast<uint64_t>(count), writable_ ? 1 : 0));
        return false;
    }
    size_t done = 0;
    while (done < count) {
        ssize_t n = pwrite(fd_, bytes + done, count - done, offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 is treated as an error too, or the loop would never end.
        if (n <= 0) {
            std::string reason = n < 0 ? std::strerror(errno) : "end of device";
            fail(TLogLevel::Error, Format("write error (writing %d bytes at ofs=%d to %s, %d written): %s",
                                          static_cast<uint64_t>(count), offset, path_.string(),
                                          static_cast<uint64_t>(done), reason));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// fsync comes first, so a write error is reported before the cached blocks are dropped. Dropping
// them makes later reads come from the device and not from memory, which a verification needs. For
// an image file the fsync is all that is done.
bool TBlockDevice::flushWrites()
{
    if (!isOpen() || !writable_) return false;
    if (fsync(fd_) != 0) {
        fail(TLogLevel::Error, Format("flushing %s failed: %s", path_.string(), std::strerror(errno)));
        return false;
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISBLK(st.st_mode)) return true;
    if (ioctl(fd_, BLKFLSBUF, 0) != 0) {
        fail(TLogLevel::Error, Format("dropping the buffers of %s failed: %s", path_.string(), std::strerror(errno)));
        return false;
    }
    return true;
}

bool TBlockDevice::rereadPartitionTable()
{
    struct stat st {};
    if (!isOpen() || fstat(fd_, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    // The kernel refuses with EBUSY while a partition of the disk is in use, so a failure is
    // logged as information and says nothing about the data written.
    if (ioctl(fd_, BLKRRPART, 0) != 0) {
        fail(TLogLevel::Info, Format("partition table of %s not read again: %s", path_.string(), std::strerror(errno)));
        return false;
    }
    return true;
}

int64_t TBlockDevice::sizeBytes()
{
    if (!isOpen()) return 0;
    struct stat st {};
    if (fstat(fd_, &st) != 0) return 0;
    // st_size is the length of an image file, but 0 for a block device node, which has to be asked
    // by ioctl. A result of 0 can mean closed, failed or really empty.
    if (!S_ISBLK(st.st_mode)) return st.st_size;
    uint64_t size = 0;
    if (ioctl(fd_, BLKGETSIZE64, &size) != 0 || size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return 0;
    return static_cast<int64_t>(size);
}

uint32_t TBlockDevice::sectorSize()
{
    int size = 0;
    // An image file doesn't answer this ioctl and so gets 512, as does a closed device.
    if (!isOpen() || ioctl(fd_, BLKSSZGET, &size) != 0 || size <= 0) return 512;
    return static_cast<uint32_t>(size);
}

uint32_t TBlockDevice::physicalSectorSize()
{
    unsigned int size = 0;
    if (!isOpen() || ioctl(fd_, BLKPBSZGET, &size) != 0 || size == 0) return 512;
    return size;
}

// Fills the geometry from the kernel's answer; on failure, as with an image file, it is left
// unchanged. The kernel's cylinder field is 16 bits wide, so for large disks the count can't be
// used to work out the size; sizeBytes() gives that.
bool TBlockDevice::geometry(TDriveGeometry& geometry)
{
    hd_geometry geo {};
    if (!isOpen() || ioctl(fd_, HDIO_GETGEO, &geo) != 0) return false;
    geometry.heads = geo.heads;
    geometry.sectorsPerTrack = geo.sectors;
    geometry.cylinders = geo.cylinders;
    geometry.startSector = geo.start;
    return true;
}

}  // namespace vestrel
