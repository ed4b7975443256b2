// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <chrono>

#include "disks/blockdevicedisk.h"
#include "disktestsupport.h"
#include "platform/devicechange.h"
#include "support/loopdevice.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// The window's use of device events: every arrival or removal rescans the
// disk list. Where the kernel sends no broadcasts, the rescan by hand must
// show the same changes.
TEST(DeviceRefresh, ArrivalAndRemovalOfALoopDiskReachTheDiskList)
{
    test::TempDir dir;
    const fs::path image = dir / "plugged.img";
    // A size no other test's image has.
    const int64_t size = 4 * 1024 * 1024 + 37 * 512;
    test::CreateImage(image, size);

    TWinDiskManager manager;
    manager.scanPartitionTables = false;
    TDeviceChange change;
    int rescans = 0;
    auto rescan = [&] {
        ++rescans;
        manager.scanForDisks();
        manager.scanForPartitions();
    };
    // As in the window, the broadcasts that came together rescan once: the
    // devices of the tests beside this one may send dozens at a time.
    bool heard = false;
    change.OnArrival = [&](TDeviceChange&) { heard = true; };
    change.OnRemove = [&](TDeviceChange&) { heard = true; };
    // The device is told apart by its image's size.
    auto lists = [&](const std::string& device) { return test::ListedDevice(manager, device, size) != nullptr; };
    // Waits until the list shows the device as expected, rescanning after
    // each batch of broadcasts, or by hand where none come.
    auto settle = [&](const std::string& device, bool listed) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (lists(device) != listed && std::chrono::steady_clock::now() < deadline) {
            heard = false;
            if (!change.listening() || !change.waitAndProcess(200) || heard) rescan();
        }
        return lists(device) == listed;
    };

    std::optional<test::TLoopDevice> loop(std::in_place, image);
    if (loop->device().empty()) GTEST_SKIP() << "loop devices unavailable: " << loop->error();
    const std::string device = loop->device();
    ASSERT_TRUE(settle(device, true)) << device << " never appeared in the disk list";
    EXPECT_GT(rescans, 0);

    loop.reset();
    ASSERT_TRUE(settle(device, false)) << device << " stayed in the disk list after it was detached";
}

}  // namespace
}  // namespace vestrel
