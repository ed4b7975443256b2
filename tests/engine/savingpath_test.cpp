// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a save folder lies on the disk being read, on real loop devices:
// a partitioned image attached with its partitions, one of them mounted.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "disks/disks.h"
#include "engine/recovery.h"
#include "engine/savingpath.h"
#include "enginetest.h"
// The loop-device and mount helpers of the platform tests.
#include "support/loopdevice.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr int64_t MiB = 1024 * 1024;

// The fixture mounts partition 1 of a loop device and puts the save folder there. The engine's own
// disk is a small in-memory one that merely carries a device path, so a test chooses the "disk
// being read" by changing that string.
class SavingPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path image = dir_ / "disk.img";
        test::CreateImage(image, 64 * MiB);
        // In 512-byte sectors: partition 1 starts at 2048 (1 MiB) and takes 20480 (10 MiB), so
        // partition 2 starts at 2048 + 20480 = 22528 and, with no size given, fills the rest of
        // the 64 MiB image.
        const std::string script = "label: dos\n2048,20480,83\n22528,,83\n";
        auto written = test::RunToolWithInput({"sfdisk", "--quiet", image.string()}, script);
        ASSERT_EQ(written.exitCode, 0) << written.output;
        disk_.emplace(image);
        if (disk_->device().empty()) GTEST_SKIP() << "loop devices unavailable: " << disk_->error();
        ASSERT_TRUE(fs::exists(disk_->partition(2))) << "the kernel lists no partitions of " << disk_->device();
        const fs::path other = dir_ / "other.img";
        test::CreateImage(other, 8 * MiB);
        other_.emplace(other);
        // An assertion rather than a skip, because the first image has already shown that loop
        // devices work here.
        ASSERT_FALSE(other_->device().empty()) << other_->error();

        auto made = test::RunTool({"mke2fs", "-q", "-F", "-t", "ext2", disk_->partition(1)});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        mount_.emplace(disk_->partition(1), dir_ / "mnt", std::vector<std::string>{"-t", "ext2"});
        if (!mount_->mounted()) GTEST_SKIP() << "cannot mount here: " << mount_->error();
        // Neither folder is created, so the check has to answer for a path that does not exist
        // yet.
        target_ = (dir_ / "mnt" / "found" / "deeper").string();
    }

    // Runs after a skipped or failed SetUp too, so it touches none of the optional members.
    void TearDown() override { engine_.setDisk(nullptr); }

    bool safeWith(const std::string& devicePath)
    {
        memoryDisk_.setDevicePath(devicePath);
        engine_.setDisk(&memoryDisk_);
        return engine_.isSavingPathSafe(target_);
    }

    // Members are destroyed in reverse order: the engine before the disk it points to, the mount
    // before its loop device, and the temporary folder last.
    TempDir dir_;
    std::optional<test::TLoopDevice> disk_;
    std::optional<test::TLoopDevice> other_;
    std::optional<test::TMount> mount_;
    std::string target_;
    test::TMemoryDisk memoryDisk_{512, 16};
    TRecovery engine_;
};

TEST_F(SavingPath, FolderOnAMountedPartitionIsUnsafeForItsDiskAndItself)
{
    struct Case {
        const char* what;
        std::string devicePath;
        bool safe;
    };
    // The whole disk contains the mounted partition, while partition 2 shares no sectors with it.
    // The image file is a regular file, not a device node, and is expected not to match although
    // it backs the loop device.
    const Case cases[] = {
        {"the whole disk", disk_->device(), false},
        {"the mounted partition", disk_->partition(1), false},
        {"the other partition of the same disk", disk_->partition(2), true},
        {"another disk", other_->device(), true},
        {"an image file", (dir_ / "disk.img").string(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(safeWith(c.devicePath), c.safe);
    }
    // A folder that is not on the loop devices at all.
    memoryDisk_.setDevicePath(disk_->device());
    engine_.setDisk(&memoryDisk_);
    EXPECT_TRUE(engine_.isSavingPathSafe((dir_ / "elsewhere").string()));
}

TEST_F(SavingPath, PartitionWithoutADeviceOfItsOwnGuardsItsWholeDisk)
{
    // Just the parent gets a device path, so the answer for the partition has to come from its
    // parent disk.
    memoryDisk_.setDevicePath(disk_->device());
    TPartition partition("part", &memoryDisk_, 1, 8);
    engine_.setDisk(&partition);
    EXPECT_FALSE(engine_.isSavingPathSafe(target_));
    // The partition is a local that dies before TearDown, so the engine must let go of it here.
    engine_.setDisk(nullptr);
}

// A file system on a device stacked on the selected disk's partition (as
// device mapper builds them) is traced down through the "slaves" links.
TEST_F(SavingPath, DeviceStackedOnAPartitionIsTracedToIt)
{
    struct stat selected {};
    struct stat partition {};
    struct stat folder {};
    ASSERT_EQ(stat(disk_->device().c_str(), &selected), 0);
    ASSERT_EQ(stat(disk_->partition(1).c_str(), &partition), 0);
    ASSERT_EQ(stat(dir_.path().c_str(), &folder), 0);
    // Formats a device number as sysfs does, for example "7:0" for major 7, minor 0. For a device
    // node that number is st_rdev; for the folder it is st_dev, the device its file system lies
    // on.
    auto number = [](dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); };

    // The imitation sysfs tree leads from the folder's device number to dm-0, through its "slaves"
    // link to the partition, and from there to the enclosing disk folder.
    const fs::path sys = dir_ / "sys";
    const fs::path diskFolder = sys / "devices" / "loop";
    const fs::path partitionFolder = diskFolder / "loopp1";
    const fs::path stacked = sys / "devices" / "dm-0";
    fs::create_directories(partitionFolder);
    fs::create_directories(stacked / "slaves");
    test::WriteWholeFile(diskFolder / "dev", number(selected.st_rdev) + "\n");
    test::WriteWholeFile(partitionFolder / "dev", number(partition.st_rdev) + "\n");
    // In sysfs this file marks a partition, whose parent directory is the whole disk.
    test::WriteWholeFile(partitionFolder / "partition", "1\n");
    test::WriteWholeFile(stacked / "dev", number(folder.st_dev) + "\n");
    fs::create_directory_symlink(partitionFolder, stacked / "slaves" / "loopp1");
    fs::create_directories(sys / "dev" / "block");
    fs::create_directory_symlink(diskFolder, sys / "dev" / "block" / number(selected.st_rdev));
    fs::create_directory_symlink(partitionFolder, sys / "dev" / "block" / number(partition.st_rdev));
    fs::create_directory_symlink(stacked, sys / "dev" / "block" / number(folder.st_dev));
    // Left empty so that no mount entry can supply the device; the link named after folder.st_dev
    // has to lead to it.
    test::WriteWholeFile(sys / "mountinfo", "");

    TSystemPaths paths;
    paths.sysDevBlock = sys / "dev" / "block";
    paths.mountInfo = sys / "mountinfo";
    std::string reason;
    EXPECT_TRUE(PathLiesOnDevice((dir_ / "out").string(), disk_->device(), reason, paths));
    EXPECT_NE(reason.find(number(partition.st_rdev)), std::string::npos) << reason;
    // The second loop device has no entry in this tree, so the trace cannot arrive at it.
    EXPECT_FALSE(PathLiesOnDevice((dir_ / "out").string(), other_->device(), reason, paths));
}

}  // namespace
}  // namespace vestrel
