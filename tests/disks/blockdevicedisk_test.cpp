// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/blockdevicedisk.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "support/loopdevice.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr int64_t MiB = 1024 * 1024;
// Each start and size is a multiple of 4096, so it divides evenly into blocks of 512 and of 4096
// bytes. Partition 1 covers 1 to 9 MiB, a gap of 1 MiB follows, and partition 2 takes the last 14
// MiB.
constexpr int64_t ImageSize = 24 * MiB;
constexpr int64_t Part1Start = 1 * MiB;
constexpr int64_t Part1Size = 8 * MiB;
constexpr int64_t Part2Start = 10 * MiB;
constexpr int64_t Part2Size = ImageSize - Part2Start;

// Takes the first entry whose device path matches exactly and passes over entries of other
// classes. The result is null when nothing matches, so callers assert on it before use.
TWinDisk* FindDisk(TDiskManager& manager, const std::string& devicePath)
{
    for (int32_t i = 0; i < manager.getDiskCount(); ++i) {
        auto* disk = dynamic_cast<TWinDisk*>(manager.getDisk(i));
        if (disk && disk->getDevicePath() == devicePath) return disk;
    }
    return nullptr;
}

// Table partitions and mounted volumes share one list of children below a disk, so the class and
// the mount point together pick out the volume.
TWinDisk* FindVolumeBelow(TDisk& disk, const std::string& mountPoint)
{
    for (uint32_t i = 0; i < disk.getPartitionCount(); ++i) {
        auto* volume = dynamic_cast<TWinDisk*>(disk.getPartition(i));
        if (volume && volume->getMountPoint() == mountPoint) return volume;
    }
    return nullptr;
}

std::vector<uint8_t> ReadBlocks(TDisk& disk, int64_t first, uint32_t count)
{
    // The 0xCC fill keeps bytes that a read left untouched from passing for zeros. Widening count
    // first makes the multiplication run in size_t.
    std::vector<uint8_t> buffer(size_t{count} * disk.getBlockSize(), 0xCC);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns one. The disk is opened read-only and closed again here, so a call
    // leaves no open of its own behind.
    EXPECT_TRUE(disk.open(false));
    EXPECT_TRUE(disk.readBlocks(count, buffer.data(), first)) << disk.getName();
    disk.close();
    return buffer;
}

// The range is not checked against the file's length: offset + count must lie within it.
std::vector<uint8_t> FileBytes(const fs::path& path, int64_t offset, size_t count)
{
    std::string all = test::ReadWholeFile(path);
    return std::vector<uint8_t>(all.begin() + offset, all.begin() + offset + static_cast<ptrdiff_t>(count));
}

// A 24 MiB image on a loop device of the sector size, with a FAT partition
// at 1 MiB and an ext2 partition at 10 MiB.
class MachineDisks : public ::testing::TestWithParam<unsigned> {
protected:
    // The order matters: the image must exist before the loop device, the table before the
    // partition nodes, and the nodes before the file systems. What the machine cannot offer skips
    // the test, while a tool that fails is a failure. A skip in here keeps the test body from
    // running too.
    void SetUp() override
    {
        sectorSize_ = GetParam();
        image_ = dir_ / "machine.img";
        test::CreateImage(image_, ImageSize);
        loop_.emplace(image_, sectorSize_);
        if (loop_->device().empty()) GTEST_SKIP() << "loop devices unavailable: " << loop_->error();
        const int64_t ss = sectorSize_;
        // The script counts in sectors: at 512 bytes the lines are "2048,16384,c" and "20480,,83",
        // at 4096 bytes "256,2048,c" and "2560,,83". The empty size lets partition 2 run to the
        // end of the image, which Part2Size relies on.
        const std::string script = Format("label: dos\n%d,%d,c\n%d,,83\n", Part1Start / ss, Part1Size / ss,
                                          Part2Start / ss);
        ASSERT_TRUE(loop_->partition(script)) << loop_->error();
        // Writing the table does not ensure that the kernel offers nodes for its partitions, and
        // both mkfs calls below need them.
        if (!fs::exists(loop_->partition(2)))
            GTEST_SKIP() << "the kernel lists no partitions of " << loop_->device();
        auto fat = test::RunTool({"mkfs.fat", "-S", std::to_string(ss), loop_->partition(1)});
        ASSERT_EQ(fat.exitCode, 0) << fat.output;
        fs::create_directories(dir_ / "content");
        test::WriteWholeFile(dir_ / "content" / "hello.txt", "data on the mounted volume\n");
        // With -d the directory's content goes into the new file system without a mount, so this
        // step does not depend on the right to mount.
        auto ext2 = test::RunTool({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "4096", "-d",
                                   (dir_ / "content").string(), loop_->partition(2)});
        ASSERT_EQ(ext2.exitCode, 0) << ext2.output;
    }

    // Rounds down, which loses nothing for the layout constants above: Part2Start is block 20480
    // or 2560.
    int64_t blocks(int64_t bytes) const { return bytes / sectorSize_; }

    TempDir dir_;
    fs::path image_;
    unsigned sectorSize_ = 512;
    // Optional because the device can only be made in SetUp, once the image exists. Declared after
    // dir_, it is destroyed first, while the directory with its image is still there.
    std::optional<test::TLoopDevice> loop_;
};

TEST_P(MachineDisks, DiskAndPartitionsAreListedInItsSectors)
{
    TWinDiskManager manager;
    manager.scanForDisks();
    manager.scanForPartitions();
    TWinDisk* disk = FindDisk(manager, loop_->device());
    ASSERT_NE(disk, nullptr) << loop_->device() << " is not listed";
    EXPECT_EQ(disk->getDiskKind(), TWinDisk::dkPhysicalDrive);
    EXPECT_TRUE(disk->isWholePhysicalDisk());
    EXPECT_EQ(disk->getDiskType(), dtFixed);
    EXPECT_EQ(disk->getBlockSize(), sectorSize_);
    EXPECT_EQ(disk->getSize(), ImageSize);
    EXPECT_EQ(disk->getName(), loop_->name());

    ASSERT_EQ(disk->getPartitionCount(), 2u) << "nothing is mounted: no volumes below the disk";
    auto* first = dynamic_cast<TPartition*>(disk->getPartition(0));
    auto* second = dynamic_cast<TPartition*>(disk->getPartition(1));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->getFirstBlock(), blocks(Part1Start));
    EXPECT_EQ(first->getBlockCount(), blocks(Part1Size));
    EXPECT_EQ(second->getFirstBlock(), blocks(Part2Start));
    // 14 MiB: 28672 blocks of 512 bytes or 3584 of 4096.
    EXPECT_EQ(second->getBlockCount(), blocks(Part2Size));

    // The partition reads what the image holds there: the FAT boot sector.
    const auto boot = ReadBlocks(*first, 0, 1);
    EXPECT_EQ(boot, FileBytes(image_, Part1Start, sectorSize_));
    // The signature stays at bytes 510 and 511 with 4096-byte sectors too, so the indexes do not
    // depend on the sector size.
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);
}

// A disk this process may not read lists with the size the system reports
// and says why. A child process that gives up root's rights looks at the
// loop device, whose node only root and the disk group may read.
TEST_P(MachineDisks, AnUnreadableDiskListsWithTheSizeTheSystemReports)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give up its rights in a child";
    {
        // The counterpart to the child's look: the same disk is readable with root's rights, so a
        // refusal in the child comes from the rights it gave up.
        TWinDiskManager manager;
        manager.scanForDisks();
        TWinDisk* readable = FindDisk(manager, loop_->device());
        ASSERT_NE(readable, nullptr);
        EXPECT_FALSE(readable->NoReadPermission);
    }
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    // Expectations that fail in the child would not reach the parent's test result, so the child
    // sends its findings as text through the pipe and the parent compares them.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        std::string answer;
        // The groups go before the user, since after setuid the process may no longer change them.
        // Emptying the supplementary groups also drops a membership in the disk group.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            answer = "cannot give up the rights";
        } else {
            TWinDiskManager manager;
            manager.scanForDisks();
            TWinDisk* disk = FindDisk(manager, loop_->device());
            answer = !disk ? "not listed"
                           : Format("size %d, block %d, no rights %d, opens %d", disk->getSize(), disk->getBlockSize(),
                                    disk->NoReadPermission ? 1 : 0, disk->open(false) ? 1 : 0);
        }
        const ssize_t written = write(channel[1], answer.data(), answer.size());
        // _exit runs no destructors or exit handlers, so the child does not tear down the
        // fixture's loop device and directory, which the parent still uses.
        _exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    // While the parent holds its own copy of the write end, read would never report the end of the
    // data and the loop below would hang.
    close(channel[1]);
    std::string answer;
    char buffer[256];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(got));
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // For 512-byte sectors the text is "size 25165824, block 512, no rights 1, opens 0".
    EXPECT_EQ(answer, Format("size %d, block %d, no rights 1, opens 0", ImageSize, sectorSize_));
}

TEST_P(MachineDisks, AMountedVolumeSitsBelowItsDiskAndBlocksWriting)
{
    const fs::path mountPoint = dir_ / "mnt";
    // Mounted read-only, so that the mount does not alter the file system that is compared with
    // the image file below. The object stays in scope through both managers' scans.
    test::TMount mount(loop_->partition(2), mountPoint, {"-t", "ext2", "-o", "ro"});
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount ext2 here: " << mount.error();

    TWinDiskManager manager;
    manager.scanForDisks();
    manager.scanForPartitions();
    TWinDisk* disk = FindDisk(manager, loop_->device());
    ASSERT_NE(disk, nullptr);
    TWinDisk* volume = FindVolumeBelow(*disk, mountPoint.string());
    ASSERT_NE(volume, nullptr) << "the mounted volume is not below " << loop_->device();
    // The two partitions of the table and the mounted volume, which is listed besides partition 2
    // and does not replace it.
    EXPECT_EQ(disk->getPartitionCount(), 3u);
    EXPECT_EQ(volume->getDiskKind(), TWinDisk::dkVolume);
    EXPECT_FALSE(volume->isWholePhysicalDisk());
    EXPECT_EQ(volume->getDevicePath(), loop_->partition(2));
    EXPECT_EQ(volume->getBlockSize(), sectorSize_);
    EXPECT_EQ(volume->getParentBaseBlock(), blocks(Part2Start));
    EXPECT_EQ(volume->getSize(), Part2Size);
    EXPECT_NE(volume->getName().find(mountPoint.string()), std::string::npos) << volume->getName();
    EXPECT_FALSE(volume->IsSystemVolume);
    EXPECT_EQ(manager.findDiskByID(volume->getID()), nullptr) << "a volume below its disk is not also top-level";

    // The mounted file system, read through the volume and through the
    // disk's partition, is the file system in the image: ext2's magic and
    // the first blocks byte for byte.
    const uint32_t count = static_cast<uint32_t>(65536 / sectorSize_);
    const auto throughVolume = ReadBlocks(*volume, 0, count);
    EXPECT_EQ(throughVolume, FileBytes(image_, Part2Start, 65536));
    // The superblock starts at byte 1024 and has its magic 0xEF53 at offset 56, stored low byte
    // first.
    EXPECT_EQ(throughVolume[1024 + 56], 0x53);
    EXPECT_EQ(throughVolume[1024 + 57], 0xEF);
    // Three routes to the same bytes: block 0 of the volume, block 0 of partition 2, and block
    // 20480 or 2560 of the whole disk.
    EXPECT_EQ(ReadBlocks(*disk->getPartition(1), 0, count), throughVolume);
    EXPECT_EQ(ReadBlocks(*disk, blocks(Part2Start), count), throughVolume);

    // Neither the mounted partition nor the disk that holds it opens for
    // writing; both still read afterwards.
    EXPECT_FALSE(volume->open(true));
    EXPECT_NE(volume->lastError().find("mounted"), std::string::npos) << volume->lastError();
    EXPECT_FALSE(disk->open(true));
    EXPECT_NE(disk->lastError().find("mounted"), std::string::npos) << disk->lastError();
    // A refused open must not count as one; otherwise the disk would stay locked with nobody to
    // close it.
    EXPECT_EQ(disk->getLockCount(), 0u);
    EXPECT_EQ(ReadBlocks(*volume, 0, count), throughVolume);

    // Without assignment the volume is a disk of the list of its own.
    TWinDiskManager flat;
    // Set before the scans, which build the list according to it.
    flat.fAssignLogVolToPhysDisk = false;
    flat.scanForDisks();
    flat.scanForPartitions();
    TWinDisk* flatDisk = FindDisk(flat, loop_->device());
    ASSERT_NE(flatDisk, nullptr);
    EXPECT_EQ(FindVolumeBelow(*flatDisk, mountPoint.string()), nullptr);
    bool topLevel = false;
    for (int32_t i = 0; i < flat.getDiskCount(); ++i)
        topLevel = topLevel || flat.getDisk(i)->getMountPoint() == mountPoint.string();
    EXPECT_TRUE(topLevel);
}

TEST_P(MachineDisks, AWriteClaimsTheDiskUntilTheWriteOperationEnds)
{
    TWinDiskManager manager;
    manager.scanForDisks();
    TWinDisk* disk = FindDisk(manager, loop_->device());
    ASSERT_NE(disk, nullptr);

    ASSERT_TRUE(disk->open(true)) << disk->lastError();
    EXPECT_TRUE(disk->isClaimed());
    // While the disk is claimed, the system cannot mount its partitions.
    {
        test::TMount mount(loop_->partition(2), dir_ / "mnt", {"-t", "ext2", "-o", "ro"});
        EXPECT_FALSE(mount.mounted()) << "a partition of a disk open for writing was mounted";
    }

    std::vector<uint8_t> block(sectorSize_);
    // 31 is odd, so any 256 bytes in a row take 256 different values (7, 38, 69 and so on). Stale,
    // zeroed or shifted data would not match.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 31 + 7);
    // Byte 8 MiB of the disk, 1 MiB before the partition's end: block 16384 or 2048.
    const int64_t target = blocks(Part1Start + Part1Size - MiB);  // an unused stretch of the FAT partition
    ASSERT_TRUE(disk->writeBlocks(1, block.data(), target));

    disk->finishWriteOperation();
    EXPECT_FALSE(disk->isClaimed());
    EXPECT_FALSE(disk->isOpenedForWriting());
    // Ending the write operation gives up the claim but keeps the disk open for reading, so the
    // block can be read back before close.
    EXPECT_EQ(disk->getLockCount(), 1u);
    std::vector<uint8_t> back(sectorSize_);
    EXPECT_TRUE(disk->readBlocks(1, back.data(), target));
    EXPECT_EQ(back, block);
    disk->close();
    // Also looks past the disk object: the block must have reached the image file, at target
    // turned back into bytes.
    EXPECT_EQ(FileBytes(image_, target * sectorSize_, sectorSize_), block);
}

// Runs each MachineDisks test once per sector size, with the suffix sector512 or sector4096.
INSTANTIATE_TEST_SUITE_P(SectorSizes, MachineDisks, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return "sector" + std::to_string(info.param); });

TEST(MachineVolumes, TheRootFileSystemIsTheSystemVolume)
{
    struct stat rootStat {};
    ASSERT_EQ(stat("/", &rootStat), 0);
    const TDeviceNumber rootDevice{major(rootStat.st_dev), minor(rootStat.st_dev)};

    TWinDiskManager manager;
    manager.scanPartitionTables = false;
    manager.scanForDisks();
    manager.scanForPartitions();
    TWinDisk* system = nullptr;
    // Matches by device number and not by mount point, so that the mount point remains something
    // to check below.
    auto consider = [&](TDisk* disk) {
        auto* own = dynamic_cast<TWinDisk*>(disk);
        if (own && own->getDiskKind() == TWinDisk::dkVolume && own->getDevice() == rootDevice) system = own;
    };
    for (int32_t i = 0; i < manager.getDiskCount(); ++i) {
        TDisk* disk = manager.getDisk(i);
        consider(disk);
        // Looks at both levels, because a volume may sit below its disk or stand in the list
        // itself.
        for (uint32_t p = 0; p < disk->getPartitionCount(); ++p) consider(disk->getPartition(p));
    }
    if (!system)
        GTEST_SKIP() << "\"/\" is on no volume listed here: a container or network root, or a device this "
                        "process may not open";
    EXPECT_TRUE(system->IsSystemVolume);
    EXPECT_EQ(system->getMountPoint(), "/");
    EXPECT_GT(system->getSize(), 0);
    EXPECT_FALSE(system->open(true)) << "the system volume must never open for writing";
}

}  // namespace
}  // namespace vestrel
