// SPDX-License-Identifier: GPL-3.0-or-later
// Loop devices over image files for the tests that need real block devices,
// and a mount that is undone when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace vestrel::test {

// Makes a sparse file of the size.
void CreateImage(const std::filesystem::path& path, int64_t size);

// Detaches the loop device and waits, ten seconds at most, until the kernel
// has let go of the image it held; false when it still holds it.
bool DetachLoopDevice(const std::string& device);

// A loop device attached to an image, detached when it goes.
class TLoopDevice {
public:
    // sectorSize 0 keeps the default; offset is where in the image the
    // device begins. An empty device() means it could not be attached, with
    // the reason in error(). The image may be a block device itself.
    TLoopDevice(const std::filesystem::path& image, unsigned sectorSize = 0, int64_t offset = 0);
    ~TLoopDevice();
    TLoopDevice(const TLoopDevice&) = delete;
    TLoopDevice& operator=(const TLoopDevice&) = delete;

    const std::string& device() const { return device_; }
    const std::string& error() const { return error_; }
    std::string name() const { return std::filesystem::path(device_).filename().string(); }
    std::string partition(int number) const { return device_ + "p" + std::to_string(number); }
    // Writes a partition table with sfdisk and makes the kernel list its
    // partitions (through partx where the kernel reads no tables itself).
    bool partition(const std::string& sfdiskScript);
    void detach();

private:
    std::string device_;
    std::string error_;
};

// A mount point that is unmounted and removed when it goes.
class TMount {
public:
    TMount(const std::string& device, const std::filesystem::path& mountPoint, const std::vector<std::string>& options);
    ~TMount();
    TMount(const TMount&) = delete;
    TMount& operator=(const TMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::filesystem::path mountPoint_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace vestrel::test
