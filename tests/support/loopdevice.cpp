// SPDX-License-Identifier: GPL-3.0-or-later
#include "loopdevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace vestrel::test {

namespace {

// The image a loop device holds, as the kernel names it; empty when none.
std::string BackingFileOf(const std::string& device)
{
    std::ifstream attribute(std::filesystem::path("/sys/block") / std::filesystem::path(device).filename() / "loop" /
                            "backing_file");
    std::string line;
    std::getline(attribute, line);
    return line;
}

}  // namespace

void CreateImage(const std::filesystem::path& path, int64_t size)
{
    { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
}

TLoopDevice::TLoopDevice(const std::filesystem::path& image, unsigned sectorSize, int64_t offset)
{
    if (geteuid() != 0) {
        error_ = "loop devices need root";
        return;
    }
    if (!std::filesystem::exists("/dev/loop-control") || !HaveTool("losetup")) {
        error_ = "no loop devices on this machine";
        return;
    }
    std::vector<std::string> argv{"losetup", "--find", "--show", "--partscan"};
    if (sectorSize != 0) {
        argv.push_back("--sector-size");
        argv.push_back(std::to_string(sectorSize));
    }
    if (offset != 0) {
        argv.push_back("--offset");
        argv.push_back(std::to_string(offset));
    }
    argv.push_back(image.string());
    ToolResult attached = RunTool(argv);
    std::string device = attached.output.substr(0, attached.output.find('\n'));
    if (attached.exitCode != 0 || !device.starts_with("/dev/loop")) {
        error_ = "losetup failed: " + attached.output;
        return;
    }
    device_ = device;
    // The kernel may list partitions of an image that already has a table
    // only once partx tells it of them.
    RunTool({"partx", "--update", device_});
}

TLoopDevice::~TLoopDevice() { detach(); }

bool TLoopDevice::partition(const std::string& sfdiskScript)
{
    ToolResult written = RunToolWithInput({"sfdisk", "--quiet", "--no-reread", device_}, sfdiskScript);
    if (written.exitCode != 0) {
        error_ = "sfdisk failed: " + written.output;
        return false;
    }
    ToolResult updated = RunTool({"partx", "--update", device_});
    if (updated.exitCode != 0) {
        error_ = "partx failed: " + updated.output;
        return false;
    }
    return true;
}

bool DetachLoopDevice(const std::string& device)
{
    const std::string held = BackingFileOf(device);
    RunTool({"losetup", "--detach", device});
    // While another process has the device open (a test beside this one
    // reading the disk list), the kernel only marks it and lets go at the
    // last close: until then the device is still listed and its image held.
    // The number may be another image's by the time it is looked at again.
    for (int wait = 0; !held.empty() && wait < 200; ++wait) {
        if (BackingFileOf(device) != held) return true;
        ::usleep(50000);
    }
    return held.empty() || BackingFileOf(device) != held;
}

void TLoopDevice::detach()
{
    if (device_.empty()) return;
    DetachLoopDevice(device_);
    device_.clear();
}

TMount::TMount(const std::string& device, const std::filesystem::path& mountPoint,
               const std::vector<std::string>& options)
    : mountPoint_(mountPoint)
{
    std::filesystem::create_directories(mountPoint_);
    std::vector<std::string> argv{"mount"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(device);
    argv.push_back(mountPoint_.string());
    ToolResult result = RunTool(argv);
    mounted_ = result.exitCode == 0;
    if (!mounted_) error_ = result.output;
}

TMount::~TMount()
{
    if (mounted_) RunTool({"umount", mountPoint_.string()});
}

}  // namespace vestrel::test
