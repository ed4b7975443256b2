// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/blockdevices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "support/loopdevice.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteWholeFile;

constexpr int64_t kMiB = 1024 * 1024;

// Seven lines go in and four entries come out. The lines kept carry one, two or no optional fields
// before the lone dash, so the file system type has to be found from that dash and not at a fixed
// position.
TEST(MountInfo, ParsesFieldsEscapesAndSkipsMalformedLines)
{
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "35 22 8:2 /data /srv/my\\040data rw master:3 shared:4 - vfat /dev/sda2 rw,fmask=0022\n"
        "36 22 0:5 / /proc rw - proc proc rw\n"
        "garbage line without separator\n"
        "37 22 bad / /x rw - ext2 /dev/x rw\n"
        "38 22 7:0 / /y rw -\n"
        "39 22 0:40 / /o rw - overlay overlay rw,lowerdir=/l\\054a:/m,upperdir=/u\\040v,workdir=/w\n";
    auto entries = ParseMountInfo(text);
    // Dropped are the line without a separator, the one whose device number is "bad", and the one
    // that ends right after its dash. This has to be an ASSERT, because the checks below index up
    // to entries[3].
    ASSERT_EQ(entries.size(), 4u);
    // Split at the commas first: one inside a name is escaped.
    EXPECT_EQ(entries[3].superOptions,
              (std::vector<std::string>{"rw", "lowerdir=/l,a:/m", "upperdir=/u v", "workdir=/w"}));
    // The "8:1" field becomes major 8, minor 1; FakeSystem's mounts are matched to partitions by
    // this pair.
    EXPECT_EQ(entries[0].device, (TDeviceNumber{8, 1}));
    EXPECT_EQ(entries[0].mountPoint, "/");
    EXPECT_EQ(entries[0].fsType, "ext4");
    EXPECT_EQ(entries[0].source, "/dev/sda1");
    EXPECT_EQ(entries[1].root, "/data");
    // The octal escape \040 in the text is decoded to a space.
    EXPECT_EQ(entries[1].mountPoint, "/srv/my data");
    EXPECT_EQ(entries[1].fsType, "vfat");
    EXPECT_EQ(entries[2].device, (TDeviceNumber{0, 5}));
}

// The header line gives no entry, and "broken" is dropped because it has no fields after the name.
// Columns are separated by runs of spaces and tabs, so a space inside a file name arrives as \040
// and is decoded only after the split.
TEST(Swaps, ParsesEntriesAfterTheHeader)
{
    auto entries = ParseSwaps(
        "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
        "/dev/sdb2                               partition\t8388604\t\t0\t\t-2\n"
        "/var/my\\040swap                         file\t\t1048572\t\t0\t\t-3\n"
        "broken\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].fileName, "/dev/sdb2");
    EXPECT_EQ(entries[0].type, "partition");
    EXPECT_EQ(entries[1].fileName, "/var/my swap");
    EXPECT_EQ(entries[1].type, "file");
}

TEST(DiskNames, OnlyTheListedKindsPass)
{
    // Names of the right family still fail when they are incomplete ("sd", "loop", "nvme0"), when
    // they name a partition ("sda1", "nvme0n1p1", "mmcblk0p1"), or when something else follows the
    // number ("mmcblk0boot0").
    const std::pair<const char*, bool> cases[] = {
        {"sda", true},        {"sdab", true},       {"vdb", true},     {"nvme0n1", true},  {"nvme12n3", true},
        {"mmcblk0", true},    {"sr0", true},        {"loop7", true},   {"sd", false},      {"sda1", false},
        {"nvme0c1n1", false}, {"nvme0n1p1", false}, {"nvme0", false},  {"mmcblk0p1", false},
        {"mmcblk0boot0", false}, {"ram0", false},   {"zram0", false},  {"dm-0", false},    {"md127", false},
        {"loop", false},      {"srx", false},       {"", false},
    };
    for (const auto& [name, listed] : cases) EXPECT_EQ(IsListedDiskName(name), listed) << name;
}

// A sysfs tree of devices this machine does not have, with mounts that name
// them by device number.
class FakeSystem : public ::testing::Test {
protected:
    // Builds the whole tree before a test scans it. Sector counts are in 512-byte units, and
    // several disks are there only to be left out of the list.
    void SetUp() override
    {
        paths_.sysBlock = dir_ / "block";
        paths_.devFolder = dir_ / "dev";  // no nodes: sizes come from sysfs
        paths_.mountInfo = dir_ / "mountinfo";
        paths_.swaps = dir_ / "swaps";
        fs::create_directories(paths_.devFolder);
        // 2097152 units of 512 bytes are 1 GiB. The padding and newline in the model, vendor and
        // serial are deliberate: the scan must trim them.
        addDisk("sda", "8:0", 2097152, {{"removable", "0"}, {"queue/rotational", "1"},
                                        {"device/model", "  QEMU HARDDISK   \n"}, {"device/vendor", "ATA     "},
                                        {"device/serial", "QM0001\n"}});
        // Partition 2 is created before partition 1, so the expected order by number cannot come
        // from the order of creation. It starts at 2048 + 1048576 = 1050624, right behind
        // partition 1, and its 1046528 sectors reach the end of the disk.
        addPartition("sda", "sda2", 2, "8:2", 1050624, 1046528);
        addPartition("sda", "sda1", 1, "8:1", 2048, 1048576);
        addDisk("sdb", "8:16", 65536, {{"removable", "1"}});
        // A drive without a medium has size 0 and must still be listed, unlike the empty loop0
        // below.
        addDisk("sr0", "11:0", 0, {{"removable", "1"}});
        addDisk("nvme0n1", "259:0", 8388608, {{"queue/logical_block_size", "4096"},
                                              {"queue/physical_block_size", "4096"}});
        addDisk("nvme0c0n1", "259:9", 8388608, {{"hidden", "1"}});
        // The name vda has a listed form, so only the hidden attribute keeps this disk out. The
        // hidden nvme0c0n1 above would also fail by its name.
        addDisk("vda", "254:0", 8192, {{"hidden", "1"}});
        // With no backing file and size 0 this loop device is unused and is not listed; loop1 and
        // loop10 have both a file and a size.
        addDisk("loop0", "7:0", 0, {});
        addDisk("loop1", "7:1", 4096, {{"loop/backing_file", "/images/disk one.img\n"}});
        addDisk("loop10", "7:10", 4096, {{"loop/backing_file", "/images/ten.img\n"}});
        addDisk("ram0", "1:0", 8192, {});
        addDisk("zram0", "252:0", 8192, {});
        addDisk("dm-0", "253:0", 8192, {});
        addDisk("mmcblk0", "179:0", 4096, {});
        // Device 8:2 is mounted twice, first with the folder /share as its root and then with its
        // own root. Device 0:30 belongs to no disk in the tree, so its mount must not become a
        // volume anywhere.
        WriteWholeFile(paths_.mountInfo,
                       "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                       "40 22 8:2 /share /srv/share rw - vfat /dev/sda2 rw\n"
                       "41 22 8:2 / /mnt/my\\040disk rw - vfat /dev/sda2 rw\n"
                       "42 22 0:30 / /run rw - tmpfs tmpfs rw\n");
        // Only the header, so no volume here counts as swap.
        WriteWholeFile(paths_.swaps, "Filename Type Size Used Priority\n");
    }

    // Writes dev and size for every disk and the rest from attributes, whose names are paths
    // relative to the disk's folder. Values are written as given, so a caller that wants the
    // trailing newline must include it.
    void addDisk(const std::string& name, const std::string& dev, int64_t sectors,
                 const std::vector<std::pair<std::string, std::string>>& attributes)
    {
        fs::path folder = paths_.sysBlock / name;
        fs::create_directories(folder / "queue");
        WriteWholeFile(folder / "dev", dev + "\n");
        WriteWholeFile(folder / "size", std::to_string(sectors) + "\n");
        for (const auto& [file, value] : attributes) {
            // Attributes such as device/model or loop/backing_file lie in subfolders that do not
            // exist yet; only queue was made above.
            fs::create_directories((folder / file).parent_path());
            WriteWholeFile(folder / file, value);
        }
    }

    // A partition is a folder inside its disk's folder, recognisable by its partition file. Start
    // and size are in 512-byte units, as for the disk.
    void addPartition(const std::string& disk, const std::string& name, int number, const std::string& dev,
                      int64_t start, int64_t size)
    {
        fs::path folder = paths_.sysBlock / disk / name;
        fs::create_directories(folder);
        WriteWholeFile(folder / "partition", std::to_string(number) + "\n");
        WriteWholeFile(folder / "dev", dev + "\n");
        WriteWholeFile(folder / "start", std::to_string(start) + "\n");
        WriteWholeFile(folder / "size", std::to_string(size) + "\n");
    }

    TempDir dir_;
    TSystemPaths paths_;
};

TEST_F(FakeSystem, ListsTheDiskKindsTypedSizedAndInOrder)
{
    auto disks = ScanBlockDevices(paths_);
    std::vector<std::string> names;
    for (const auto& d : disks) names.push_back(d.name);
    // Compares the order as well as the members. Missing from the fourteen disks are the unused
    // loop0, the two hidden ones, and ram0, zram0 and dm-0, whose names are not listed.
    EXPECT_EQ(names, (std::vector<std::string>{"loop1", "loop10", "mmcblk0", "nvme0n1", "sda", "sdb", "sr0"}));

    auto find = [&](const std::string& name) {
        return *std::find_if(disks.begin(), disks.end(), [&](const TBlockDisk& d) { return d.name == name; });
    };
    const TBlockDisk sda = find("sda");
    EXPECT_EQ(sda.type, TBlockDeviceType::Fixed);
    EXPECT_EQ(sda.displayName(), "sda (QEMU HARDDISK)");
    EXPECT_EQ(sda.vendor, "ATA");
    EXPECT_EQ(sda.serial, "QM0001");
    EXPECT_TRUE(sda.rotational);
    // The path is built from devFolder even though no such node exists there.
    EXPECT_EQ(sda.devicePath, (paths_.devFolder / "sda").string());
    EXPECT_EQ(sda.sizeBytes, 1024 * kMiB);
    ASSERT_EQ(sda.partitions.size(), 2u);
    // Sorted by partition number: start 2048 * 512 is 1 MiB, size 1048576 * 512 is 512 MiB.
    EXPECT_EQ(sda.partitions[0].number, 1);
    EXPECT_EQ(sda.partitions[0].startBytes, 1 * kMiB);
    EXPECT_EQ(sda.partitions[0].sizeBytes, 512 * kMiB);
    EXPECT_EQ(sda.partitions[1].number, 2);
    EXPECT_EQ(sda.partitions[1].devicePath, (paths_.devFolder / "sda2").string());

    EXPECT_EQ(find("sdb").type, TBlockDeviceType::Removable);
    EXPECT_EQ(find("sr0").type, TBlockDeviceType::CD_DVD);
    EXPECT_EQ(find("sr0").sizeBytes, 0);
    const TBlockDisk nvme = find("nvme0n1");
    EXPECT_EQ(nvme.sectorSize, 4096u);
    EXPECT_EQ(nvme.physicalSectorSize, 4096u);
    // sysfs counts 512-byte units even on a 4096-byte-sector disk.
    EXPECT_EQ(nvme.sizeBytes, 4096 * kMiB);
    // The trailing newline is cut off, but the space inside the path stays.
    EXPECT_EQ(find("loop1").backingFile, "/images/disk one.img");
}

TEST_F(FakeSystem, MountedPartitionsBecomeVolumesOfTheirDisk)
{
    auto disks = ScanBlockDevices(paths_);
    auto sda = std::find_if(disks.begin(), disks.end(), [](const TBlockDisk& d) { return d.name == "sda"; });
    ASSERT_NE(sda, disks.end());
    ASSERT_EQ(sda->volumes.size(), 2u);
    const TBlockVolume& root = sda->volumes[0];
    EXPECT_EQ(root.partitionNumber, 1);
    EXPECT_EQ(root.mountPoint, "/");
    EXPECT_EQ(root.fsType, "ext4");
    // The system volume is the one mounted at "/"; the one at /mnt/my disk is not.
    EXPECT_TRUE(root.isSystemVolume);
    EXPECT_EQ(root.startBytes, 1 * kMiB);
    EXPECT_EQ(root.sizeBytes, 512 * kMiB);
    const TBlockVolume& data = sda->volumes[1];
    // The device's own root wins over an earlier bind mount of one of its folders.
    EXPECT_EQ(data.mountPoint, "/mnt/my disk");
    EXPECT_FALSE(data.isSystemVolume);
    EXPECT_FALSE(data.containsPageFile);
    // The tmpfs mount has a device number that matches no disk or partition, so it must not turn
    // up under any of them.
    for (const auto& d : disks) {
        if (d.name != "sda") {
            EXPECT_TRUE(d.volumes.empty()) << d.name;
        }
    }
}

// --- real loop devices -----------------------------------------------------

struct TLoopLayout {
    // Logical sector size in bytes that the tests expect the attached device to report.
    unsigned sectorSize;
    bool partitionImageFirst;  // the image has its table before it is attached
};

// Runs each test on a real loop device in two layouts: 512-byte sectors with the table written
// into the image file, and 4096-byte sectors with the table written through the device. A skip or
// failed ASSERT in SetUp keeps the test body from running, so the bodies can rely on both
// partitions being there.
class LoopDisk : public ::testing::TestWithParam<TLoopLayout> {
protected:
    // A 64 MiB disk: partition 1 at 1 MiB of 10 MiB, partition 2 from
    // 11 MiB to the end.
    void SetUp() override
    {
        const unsigned ss = GetParam().sectorSize;
        image_ = dir_ / "disk.img";
        test::CreateImage(image_, 64 * kMiB);
        // The script counts in logical sectors, so its numbers depend on ss: partition 1 is
        // 2048,20480 with 512-byte sectors and 256,2560 with 4096-byte ones. The empty size of
        // partition 2 means up to the end of the disk.
        const std::string script = "label: dos\n" + std::to_string(kMiB / ss) + "," + std::to_string(10 * kMiB / ss) +
                                   ",c\n" + std::to_string(11 * kMiB / ss) + ",,83\n";
        // In a plain file sfdisk assumes 512-byte sectors, so only the 512-byte layout can be
        // written this way. The other has to wait until a device with 4096-byte sectors exists.
        if (GetParam().partitionImageFirst) {
            auto written = test::RunToolWithInput({"sfdisk", "--quiet", image_.string()}, script);
            ASSERT_EQ(written.exitCode, 0) << written.output;
        }
        loop_.emplace(image_, GetParam().partitionImageFirst ? 0 : ss);
        if (loop_->device().empty()) GTEST_SKIP() << "loop devices unavailable: " << loop_->error();
        if (!GetParam().partitionImageFirst) {
            ASSERT_TRUE(loop_->partition(script)) << loop_->error();
        }
        // The kernel makes the partition nodes, and the tests open them by path. Partition 2 is
        // the last one in the table, so its node is the one checked.
        ASSERT_TRUE(fs::exists(loop_->partition(2))) << "the kernel lists no partitions of " << loop_->device();
    }

    // Scans afresh on every call, so mounts made since the last call are seen. Without an argument
    // it uses the default paths, those of the running machine; the disk is returned as a copy
    // because the list ends with the loop.
    std::optional<TBlockDisk> findDisk(const TSystemPaths& paths = {})
    {
        for (auto& d : ScanBlockDevices(paths))
            if (d.devicePath == loop_->device()) return d;
        return std::nullopt;
    }

    TempDir dir_;
    fs::path image_;
    // Optional, because the device can be attached only after SetUp has made the image. Members
    // are destroyed in reverse order, so the device goes before the folder that holds its image.
    std::optional<test::TLoopDevice> loop_;
};

TEST_P(LoopDisk, ListsTheDiskAndItsPartitionsInBytes)
{
    const unsigned ss = GetParam().sectorSize;
    auto disk = findDisk();
    ASSERT_TRUE(disk.has_value()) << loop_->device() << " not listed";
    EXPECT_EQ(disk->type, TBlockDeviceType::Fixed);
    EXPECT_EQ(disk->backingFile, image_.string());
    EXPECT_EQ(disk->sizeBytes, 64 * kMiB);
    EXPECT_EQ(disk->sectorSize, ss);
    ASSERT_EQ(disk->partitions.size(), 2u);
    EXPECT_EQ(disk->partitions[0].number, 1);
    EXPECT_EQ(disk->partitions[0].devicePath, loop_->partition(1));
    EXPECT_EQ(disk->partitions[0].startBytes, 1 * kMiB);
    EXPECT_EQ(disk->partitions[0].sizeBytes, 10 * kMiB);
    EXPECT_EQ(disk->partitions[1].startBytes, 11 * kMiB);
    // Partition 2 runs from 11 MiB to the end at 64 MiB, which leaves 53 MiB.
    EXPECT_EQ(disk->partitions[1].sizeBytes, 53 * kMiB);
    EXPECT_TRUE(disk->volumes.empty());

    // The opened handle must report the same size and sector size as the scan did.
    TBlockDevice device;
    ASSERT_TRUE(device.open(loop_->device(), false));
    EXPECT_EQ(device.sizeBytes(), 64 * kMiB);
    EXPECT_EQ(device.sectorSize(), ss);
    // Only a lower bound: a physical sector may be larger than a logical one, but not smaller.
    EXPECT_GE(device.physicalSectorSize(), ss);
}

TEST_P(LoopDisk, MountedVolumeIsListedRefusesWritesAndReadsLikeItsImage)
{
    if (!test::HaveTool("mke2fs")) GTEST_SKIP() << "mke2fs missing";
    const fs::path content = dir_ / "content";
    fs::create_directories(content);
    const std::string text = "recovered through the disk\n";
    WriteWholeFile(content / "hello.txt", text);
    // 4096-byte blocks suit both sector sizes.
    const fs::path fsImage = dir_ / "ext2.img";
    // The option -d fills the file system from the folder without a mount, and 10M makes the image
    // exactly as long as partition 1.
    auto made = test::RunTool(
        {"mke2fs", "-q", "-F", "-t", "ext2", "-b", "4096", "-d", content.string(), fsImage.string(), "10M"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string fsBytes = test::ReadWholeFile(fsImage);
    ASSERT_EQ(static_cast<int64_t>(fsBytes.size()), 10 * kMiB);
    {
        // The partition is free, so it opens for writing.
        TBlockDevice partition;
        ASSERT_TRUE(partition.open(loop_->partition(1), true)) << partition.lastError();
        ASSERT_TRUE(partition.write(0, fsBytes.data(), fsBytes.size()));
    }

    // Mounted read-only, so that the kernel changes nothing on the partition and its bytes can
    // still be compared with fsBytes at the end.
    test::TMount mount(loop_->partition(1), dir_ / "mnt", {"-t", "ext2", "-o", "ro"});
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount here: " << mount.error();
    ASSERT_EQ(test::ReadWholeFile(dir_ / "mnt" / "hello.txt"), text);

    auto disk = findDisk();
    ASSERT_TRUE(disk.has_value());
    ASSERT_EQ(disk->volumes.size(), 1u);
    const TBlockVolume& volume = disk->volumes[0];
    EXPECT_EQ(volume.partitionNumber, 1);
    EXPECT_EQ(volume.devicePath, loop_->partition(1));
    EXPECT_EQ(volume.mountPoint, (dir_ / "mnt").string());
    EXPECT_EQ(volume.fsType, "ext2");
    EXPECT_EQ(volume.startBytes, 1 * kMiB);
    EXPECT_EQ(volume.sizeBytes, 10 * kMiB);
    EXPECT_FALSE(volume.isSystemVolume);

    // The whole disk is refused as well, since writing to it could change the mounted partition
    // under the file system. A refused open must also leave the object closed.
    for (const std::string& busy : {loop_->partition(1), loop_->device()}) {
        TBlockDevice device;
        EXPECT_FALSE(device.open(busy, true)) << busy;
        EXPECT_NE(device.lastError().find("mounted at"), std::string::npos) << device.lastError();
        EXPECT_FALSE(device.isOpen());
    }
    {
        // The other partition is not in use.
        TBlockDevice other;
        EXPECT_TRUE(other.open(loop_->partition(2), true)) << other.lastError();
    }

    TBlockDevice whole;
    // Reading stays possible while a partition is mounted; only opening for writing is refused.
    ASSERT_TRUE(whole.open(loop_->device(), false));
    std::string read(fsBytes.size(), '\x55');
    // Partition 1 begins 1 MiB into the disk, so its first byte is read at that offset. The buffer
    // was filled with another value, so a read that does nothing cannot pass.
    ASSERT_TRUE(whole.read(1 * kMiB, read.data(), read.size()));
    EXPECT_TRUE(read == fsBytes) << "the partition's bytes differ from the file system image";
}

TEST_P(LoopDisk, SwapAreasAreVolumesThatRefuseWrites)
{
    // A swaps list naming the real partition stands in for swapon, which
    // would hand the test's device to the machine's memory manager.
    TSystemPaths paths;
    // Only the swaps list is replaced; the device tree and the mounts are still the machine's own.
    paths.swaps = dir_ / "swaps";
    WriteWholeFile(paths.swaps, "Filename Type Size Used Priority\n" + loop_->partition(2) + " partition 54268 0 -2\n");
    auto disk = findDisk(paths);
    ASSERT_TRUE(disk.has_value());
    ASSERT_EQ(disk->volumes.size(), 1u);
    EXPECT_EQ(disk->volumes[0].partitionNumber, 2);
    EXPECT_EQ(disk->volumes[0].fsType, "swap");
    EXPECT_TRUE(disk->volumes[0].containsPageFile);
    // Swap is a volume without a mount point, so code that lists volumes must cope with an empty
    // one.
    EXPECT_TRUE(disk->volumes[0].mountPoint.empty());

    for (const std::string& busy : {loop_->partition(2), loop_->device()}) {
        TBlockDevice device;
        // The same paths go to open, which has to find the swap entry itself; with the default
        // paths it would read the machine's real list.
        EXPECT_FALSE(device.open(busy, true, paths)) << busy;
        EXPECT_NE(device.lastError().find("swap"), std::string::npos) << device.lastError();
    }
    TBlockDevice first;
    // Swap on partition 2 blocks that partition and the whole disk, but not its neighbour.
    EXPECT_TRUE(first.open(loop_->partition(1), true, paths)) << first.lastError();
}

// The names become Sector512 and Sector4096. They come from the sector size alone, so a second
// layout with the same size would need a different naming.
INSTANTIATE_TEST_SUITE_P(SectorSizes, LoopDisk,
                         ::testing::Values(TLoopLayout{512, true}, TLoopLayout{4096, false}),
                         [](const auto& info) { return "Sector" + std::to_string(info.param.sectorSize); });

// A loop device without partitions over a 4 MiB image whose content is also kept in pattern_, so
// reads and writes can be checked byte by byte.
class LoopHandle : public ::testing::Test {
protected:
    void SetUp() override
    {
        image_ = dir_ / "plain.img";
        std::string pattern(4 * kMiB, '\0');
        // The i / 512 term makes neighbouring sectors differ: sector 0 starts with byte 0, sector
        // 1 with 1, and the sequence repeats only after 256 sectors. A read that is off by one
        // sector is therefore noticed.
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 + i / 512);
        WriteWholeFile(image_, pattern);
        pattern_ = pattern;
        loop_.emplace(image_);
        if (loop_->device().empty()) GTEST_SKIP() << "loop devices unavailable: " << loop_->error();
    }

    TempDir dir_;
    fs::path image_;
    std::string pattern_;
    std::optional<test::TLoopDevice> loop_;
};

TEST_F(LoopHandle, ReadsWholeRangesAndFailsShortOnesWithZeros)
{
    TBlockDevice device;
    ASSERT_TRUE(device.open(loop_->device(), false));
    const int64_t size = device.sizeBytes();
    ASSERT_EQ(size, 4 * kMiB);

    std::string last(512, '\0');
    ASSERT_TRUE(device.read(size - 512, last.data(), last.size()));
    EXPECT_EQ(last, pattern_.substr(static_cast<size_t>(size - 512)));

    // Half of it lies past the end: a failure, and nothing past the end is
    // handed out as data.
    std::string straddling(1024, '\x55');
    // The range ends 512 bytes past the device. The call reports failure, yet the half that exists
    // is still delivered and the other half is overwritten with zeros.
    EXPECT_FALSE(device.read(size - 512, straddling.data(), straddling.size()));
    EXPECT_EQ(straddling.substr(0, 512), pattern_.substr(static_cast<size_t>(size - 512)));
    EXPECT_EQ(straddling.substr(512), std::string(512, '\0'));

    std::string beyond(512, '\x55');
    EXPECT_FALSE(device.read(size, beyond.data(), beyond.size()));
    EXPECT_EQ(beyond, std::string(512, '\0'));
    // A negative offset is refused as well.
    EXPECT_FALSE(device.read(-512, beyond.data(), beyond.size()));

    // A read-only open never writes.
    EXPECT_FALSE(device.write(0, last.data(), last.size()));
    EXPECT_EQ(test::ReadWholeFile(image_), pattern_);
}

TEST_F(LoopHandle, WritesAreExclusiveAndReachTheImage)
{
    TBlockDevice writer;
    ASSERT_TRUE(writer.open(loop_->device(), true)) << writer.lastError();
    TBlockDevice second;
    // The refusal holds even within one process, so two writers cannot share a device by accident.
    EXPECT_FALSE(second.open(loop_->device(), true));
    EXPECT_NE(second.lastError().find("in use"), std::string::npos) << second.lastError();

    const std::string block(4096, 'W');
    ASSERT_TRUE(writer.write(8192, block.data(), block.size()));
    std::string beyond(1024, 'X');
    // 512 of these 1024 bytes would fit, but a write that cannot be completed counts as failed.
    EXPECT_FALSE(writer.write(4 * kMiB - 512, beyond.data(), beyond.size()));
    writer.close();
    ASSERT_TRUE(second.open(loop_->device(), true)) << "a closed device opens again: " << second.lastError();
    second.close();
    // The image is read only once the device is detached, so nothing is attached to it any more
    // when its bytes are compared.
    loop_->detach();

    std::string expected = pattern_;
    expected.replace(8192, block.size(), block);
    std::string written = test::ReadWholeFile(image_);
    // The refused write past the end must not have made the image longer.
    ASSERT_EQ(written.size(), expected.size());
    // The refused write may have put its first half on the last sector
    // before it hit the end; everything before that is exact.
    EXPECT_TRUE(written.substr(0, 4 * kMiB - 512) == expected.substr(0, 4 * kMiB - 512));
}

TEST(BlockDevice, RefusesWhatIsNoDeviceOrFile)
{
    TempDir dir;
    TBlockDevice device;
    EXPECT_FALSE(device.open(dir.path(), false));
    EXPECT_FALSE(device.open(dir / "missing", false));
    // A character device exists and can be opened by the system, but it is neither a block device
    // nor a regular file.
    EXPECT_FALSE(device.open("/dev/null", false));
    char byte = 0;
    // After three failed opens the object is still closed, and reading from it must fail and not
    // crash.
    EXPECT_FALSE(device.read(0, &byte, 1));
}

}  // namespace
}  // namespace vestrel
