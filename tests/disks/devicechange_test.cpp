// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <chrono>

#include "disks/blockdevicedisk.h"
#include "platform/devicechange.h"
#include "support/loopdevice.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

bool Lists(TDiskManager& manager, const std::string& devicePath)
{
    for (int32_t i = 0; i < manager.getDiskCount(); ++i)
        if (manager.getDisk(i)->getDevicePath() == devicePath) return true;
    return false;
}

// The window's use of device events: every arrival or removal rescans the
// disk list. Where the kernel sends no broadcasts, the rescan by hand must
// show the same changes.
TEST(DeviceRefresh, ArrivalAndRemovalOfALoopDiskReachTheDiskList)
{
    test::TempDir dir;
    const fs::path image = dir / "plugged.img";
    test::CreateImage(image, 4 * 1024 * 1024);

    TWinDiskManager manager;
    manager.scanPartitionTables = false;
    TDeviceChange change;
    int rescans = 0;
    auto rescan = [&](TDeviceChange&) {
        ++rescans;
        manager.scanForDisks();
        manager.scanForPartitions();
    };
    change.OnArrival = rescan;
    change.OnRemove = rescan;
    // Waits until the list shows the device as expected, rescanning on each
    // broadcast, or by hand where none come.
    auto settle = [&](const std::string& device, bool listed) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Lists(manager, device) != listed && std::chrono::steady_clock::now() < deadline) {
            if (!change.listening() || !change.waitAndProcess(200)) rescan(change);
        }
        return Lists(manager, device) == listed;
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
