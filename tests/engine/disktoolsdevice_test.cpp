// SPDX-License-Identifier: GPL-3.0-or-later
// The disk tools on loop devices over real images, checked with the tools
// that made them: cmp, fsck.fat and mdir for the FAT volume, sha256sum and
// the image bytes for the ext2 clean-up. They need root; without loop
// devices they are skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "disks/blockdevicedisk.h"
#include "disks/imagedisk.h"
#include "disktoolstest.h"
#include "enginetest.h"
#include "support/loopdevice.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

namespace fs = std::filesystem;

// Text searched for in the raw bytes of the ext2 image, outside the file system: it has to be
// there before the clean-up and gone after it.
constexpr const char* Marker = "VESTREL-CLEANUP-MARKER-";

// Entries that are not a TWinDisk drop out at the cast, so a null result means the path is not
// listed as a device disk. The manager keeps ownership of what is returned.
TWinDisk* FindDisk(TDiskManager& manager, const std::string& devicePath)
{
    for (int32_t i = 0; i < manager.getDiskCount(); ++i) {
        auto* disk = dynamic_cast<TWinDisk*>(manager.getDisk(i));
        if (disk && disk->getDevicePath() == devicePath) return disk;
    }
    return nullptr;
}

// Looks at a disk before its partitions, since a file system can sit on the whole device as well
// as in a partition. The comparison is by exact text, so pass the path in the form it was mounted
// with.
TDisk* FindMounted(TDiskManager& manager, const std::string& mountPoint)
{
    for (int32_t i = 0; i < manager.getDiskCount(); ++i) {
        TDisk* disk = manager.getDisk(i);
        if (disk->getMountPoint() == mountPoint) return disk;
        for (uint32_t p = 0; p < disk->getPartitionCount(); ++p)
            if (disk->getPartition(p)->getMountPoint() == mountPoint) return disk->getPartition(p);
    }
    return nullptr;
}

// With -s, cmp reports through its exit code alone: 0 means identical, while a difference or an
// unreadable file gives another code and so counts as not the same.
bool SameFiles(const fs::path& a, const fs::path& b) { return RunTool({"cmp", "-s", a, b}).exitCode == 0; }

void FillFile(const fs::path& path, size_t size, char byte) { WriteWholeFile(path, std::string(size, byte)); }

// Lists the whole tree by bare path names, hidden files included, straight from the image without
// mounting it. The environment setting keeps mtools from rejecting an image over its geometry
// checks.
std::string MdirListing(const fs::path& image)
{
    return RunTool({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-/", "-b", "-a", "-i", image.string(), "::/"}).output;
}

class DeviceToolTest : public DiskToolTest {
protected:
    // A skip or a failed assertion here returns from this function alone. A derived SetUp that
    // calls it goes on running unless it checks for the skip itself.
    void SetUp() override
    {
        if (geteuid() != 0 || !fs::exists("/dev/loop-control")) GTEST_SKIP() << "loop devices need root";
        fat_ = FixturePath("disk_tools", "fat.img");
        ext2_ = FixturePath("disk_tools", "ext2.img");
        ASSERT_TRUE(fs::exists(fat_) && fs::exists(ext2_)) << "fixture disk_tools missing";
    }
    // A loop device over a file of the temporary folder, or a skip.
    std::unique_ptr<TLoopDevice> attach(const fs::path& file, unsigned sectorSize = 0)
    {
        auto loop = std::make_unique<TLoopDevice>(file, sectorSize);
        // A failed attach marks the test as failed but still hands back the object. Callers
        // therefore test device().empty() and return, rather than work on a device that is not
        // there.
        if (loop->device().empty()) ADD_FAILURE() << loop->error();
        return loop;
    }
    // Scans again on each call, so the loop must be attached before it. After a further call on
    // the same manager, look up the other disks again instead of keeping earlier pointers.
    TWinDisk* diskOf(TWinDiskManager& manager, const TLoopDevice& loop)
    {
        manager.scanForDisks();
        return FindDisk(manager, loop.device());
    }

    // Declared in the base fixture, so it outlives the loop devices that tests and derived
    // fixtures hold over files inside it.
    TempDir dir_;
    fs::path fat_;
    fs::path ext2_;
};

// Takes one FAT image through three trips: disk to image file, image file to a second disk, and
// disk to disk from 512-byte to 4096-byte sectors and back. The results are compared as plain
// files, so the engine's own reading is not what vouches for its writing.
TEST_F(DeviceToolTest, AFatDiskIsImagedRestoredAndCopiedAcrossSectorSizes)
{
    const fs::path source = dir_ / "source.img";
    fs::copy_file(fat_, source);
    // Three blocks more than 8 MiB: the copy onto 4096-byte sectors ends inside a block.
    const size_t tail = 1536;
    {
        std::string content = ReadWholeFile(source);
        // The tail differs both from the zeros expected as padding and from the 0xFF the targets
        // start with, so a lost or misplaced tail shows up in the comparison.
        content.append(tail, '\x5A');
        WriteWholeFile(source, content);
    }
    const size_t size = fs::file_size(source);
    auto sourceLoop = attach(source);
    if (sourceLoop->device().empty()) return;
    TWinDiskManager manager;
    TWinDisk* sourceDisk = diskOf(manager, *sourceLoop);
    ASSERT_NE(sourceDisk, nullptr);

    const fs::path image = dir_ / "created.img";
    EXPECT_TRUE(engine.doCreateImageFile(sourceDisk, image.string()));
    EXPECT_TRUE(SameFiles(image, source));

    const fs::path restored = dir_ / "restored.img";
    // Same length as the source but all zeros, so whatever fsck.fat and mdir find in it later was
    // put there by the restore.
    FillFile(restored, size, '\0');
    auto restoredLoop = attach(restored);
    if (restoredLoop->device().empty()) return;
    TWinDisk* restoredDisk = diskOf(manager, *restoredLoop);
    sourceDisk = FindDisk(manager, sourceLoop->device());
    ASSERT_NE(restoredDisk, nullptr);
    EXPECT_TRUE(engine.doRestoreImageFile(restoredDisk, image.string()));
    EXPECT_EQ(restoredDisk->getLockCount(), 0u);
    // Detached before the checks, so that they read the file with no device left over it.
    restoredLoop->detach();
    const ToolResult fsck = RunTool({"fsck.fat", "-n", restored.string()});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    // Compared with the fixture and not with the lengthened source: the added tail lies behind the
    // FAT volume and must not change its listing.
    EXPECT_EQ(MdirListing(restored), MdirListing(fat_));

    const fs::path wide = dir_ / "wide.img";
    const fs::path back = dir_ / "back.img";
    // Rounds up to whole 4096-byte sectors. 8 MiB and 1536 bytes are 8390144 bytes, or 2048.375
    // sectors, so the result is 2049 sectors or 8392704 bytes, which leaves 2560 bytes of padding.
    const size_t wideSize = (size + 4095) / 4096 * 4096;
    // Filled with 0xFF so that zeros in the padding can come from the copy alone and not from a
    // fresh file.
    FillFile(wide, wideSize, '\xFF');
    FillFile(back, wideSize, '\xFF');
    auto wideLoop = attach(wide, 4096);
    auto backLoop = attach(back);
    if (wideLoop->device().empty() || backLoop->device().empty()) return;
    TWinDiskManager second;
    second.scanForDisks();
    TWinDisk* from = FindDisk(second, sourceLoop->device());
    TWinDisk* wideDisk = FindDisk(second, wideLoop->device());
    TWinDisk* backDisk = FindDisk(second, backLoop->device());
    ASSERT_TRUE(from && wideDisk && backDisk);
    // Without the larger sectors the copy would not end inside a block, and the padding check
    // would prove nothing.
    ASSERT_EQ(wideDisk->getBlockSize(), 4096u);
    EXPECT_TRUE(engine.doCopyDisk(from, wideDisk));
    // Copies the padded size, a whole number of sectors on both sides: 2049 sectors of 4096 bytes
    // are 16392 blocks of 512. The zeros written as padding in the first copy are ordinary data
    // here.
    EXPECT_TRUE(engine.doCopyDisk(wideDisk, backDisk));
    wideLoop->detach();
    backLoop->detach();
    const std::string original = ReadWholeFile(source);
    for (const fs::path& copy : {wide, back}) {
        const std::string content = ReadWholeFile(copy);
        // The first size bytes must be the source, and the rest, 2560 bytes in the example above,
        // must be zeros in both copies.
        EXPECT_EQ(content.substr(0, size), original) << copy;
        EXPECT_EQ(content.substr(size), std::string(wideSize - size, '\0')) << copy << ": the padded tail";
    }
}

// Names the disk as its own target in three ways: by its device node, by the file behind the loop,
// and by a path on the file system it carries. The byte comparison at the end shows that no
// refusal came after a write.
TEST_F(DeviceToolTest, TargetsOnTheDiskOrOfTheDiskItselfAreRefused)
{
    const fs::path backing = dir_ / "backing.img";
    fs::copy_file(ext2_, backing);
    auto loop = attach(backing);
    if (loop->device().empty()) return;
    TWinDiskManager manager;
    TWinDisk* disk = diskOf(manager, *loop);
    ASSERT_NE(disk, nullptr);

    TLogCapture log;
    EXPECT_FALSE(engine.doCreateImageFile(disk, loop->device()));
    EXPECT_FALSE(engine.doCreateImageFile(disk, backing.string()));
    EXPECT_TRUE(log.contains("is the backing file of"));
    {
        const fs::path mountPoint = dir_ / "mnt";
        // Mounted read-only because a writable ext2 mount updates the superblock, and the final
        // comparison with the fixture would then fail through no act of the engine.
        TMount mount(loop->device(), mountPoint, {"-t", "ext2", "-o", "ro"});
        ASSERT_TRUE(mount.mounted()) << mount.error();
        const fs::path onDisk = mountPoint / "image.img";
        EXPECT_FALSE(engine.doCreateImageFile(disk, onDisk.string()));
        EXPECT_FALSE(fs::exists(onDisk));
        // The other direction: the image to restore lies on the disk to be overwritten, so the
        // restore would destroy its own input while reading it.
        EXPECT_FALSE(engine.doRestoreImageFile(disk, (mountPoint / "photo.jpg").string()));
        EXPECT_TRUE(log.contains("lies on device"));
        // Mounted: the wipe cannot open it for writing.
        EXPECT_FALSE(engine.doWipeDisk(disk));
        EXPECT_TRUE(log.contains("unable to open disk"));
    }
    // Runs after the block above has closed, when the mount is no longer in place.
    EXPECT_TRUE(SameFiles(backing, ext2_));
    EXPECT_EQ(disk->getLockCount(), 0u);
}

// The partition starts at sector 2048 and has 8192 sectors, so it covers 1 MiB to 5 MiB of the 16
// MiB disk. Copying in either direction would read blocks that the same run overwrites.
TEST_F(DeviceToolTest, ACopyOntoAPartitionOfTheSourceIsRefused)
{
    const fs::path backing = dir_ / "parted.img";
    CreateImage(backing, 16 << 20);
    auto loop = attach(backing);
    if (loop->device().empty()) return;
    ASSERT_TRUE(loop->partition("label: dos\nstart=2048, size=8192, type=83\n")) << loop->error();
    // Taken after partitioning, so that the new partition table belongs to the expected content.
    const std::string before = ReadWholeFile(backing);
    TWinDiskManager manager;
    TWinDisk* disk = diskOf(manager, *loop);
    ASSERT_NE(disk, nullptr);
    ASSERT_GE(disk->getPartitionCount(), 1u);
    TLogCapture log;
    EXPECT_FALSE(engine.doCopyDisk(disk, disk->getPartition(0)));
    // Size gives no reason to refuse this direction, as 4 MiB fit into 16 MiB. What is left to
    // refuse it is the overlap.
    EXPECT_FALSE(engine.doCopyDisk(disk->getPartition(0), disk));
    EXPECT_TRUE(log.contains("share blocks"));
    EXPECT_EQ(ReadWholeFile(backing), before);
}

// The digest is the first 32 characters of the output, ahead of the file name. Comparing digests
// keeps whole images out of failure messages.
std::string Md5(const fs::path& file) { return RunTool({"md5sum", file.string()}).output.substr(0, 32); }

// Covers two indirect ways to write over the source: a target loop backed by the source file
// itself, and a target loop backed by a file that lives on the file system of the source disk.
// Writing through the second would change blocks of the source while it is being copied.
TEST_F(DeviceToolTest, ACopyOntoALoopOverTheSourceOrOverAFileOnItsFileSystemIsRefused)
{
    const fs::path source = dir_ / "source.img";
    fs::copy_file(ext2_, source);
    const std::string before = Md5(source);
    TLogCapture log;
    {
        // The source read as an image file, the target a loop device over that very file.
        TImageDisk image(source.string());
        auto overSource = attach(source);
        if (overSource->device().empty()) return;
        TWinDiskManager manager;
        TWinDisk* target = diskOf(manager, *overSource);
        ASSERT_NE(target, nullptr);
        EXPECT_FALSE(engine.doCopyDisk(&image, target));
        // The message has to carry the path of the file, so a refusal on other grounds does not
        // satisfy the test.
        EXPECT_TRUE(log.contains("which is backed by " + source.string())) << testing::PrintToString(log.linesWith("refused"));
    }
    EXPECT_EQ(Md5(source), before);

    // The source a mounted loop device, the target a loop device over a file of its file system.
    auto sourceLoop = attach(source);
    if (sourceLoop->device().empty()) return;
    const fs::path mountPoint = dir_ / "mnt";
    // With noatime, reading files does not update their access times, which would otherwise change
    // the source image.
    TMount mount(sourceLoop->device(), mountPoint, {"-t", "ext2", "-o", "noatime"});
    ASSERT_TRUE(mount.mounted()) << mount.error();
    const fs::path inside = mountPoint / "target.bin";
    FillFile(inside, 1 << 20, '\0');
    // Read-only from here, so that the file system writes nothing of its
    // own (a late write-back of its metadata) into the source meanwhile.
    ASSERT_EQ(RunTool({"mount", "-o", "remount,ro", mountPoint.string()}).exitCode, 0);
    // A new baseline, because mounting the file system and creating the target file have already
    // changed the image. The digest taken at the start no longer applies.
    const std::string mounted = Md5(source);
    // Attached after the remount: a file held open for writing would keep the file system from
    // turning read-only.
    auto insideLoop = attach(inside);
    if (insideLoop->device().empty()) return;
    TWinDiskManager manager;
    TWinDisk* from = diskOf(manager, *sourceLoop);
    // No further scan is needed, since both loops were attached before the one in diskOf.
    TWinDisk* onto = FindDisk(manager, insideLoop->device());
    ASSERT_TRUE(from && onto);
    EXPECT_FALSE(engine.doCopyDisk(from, onto));
    EXPECT_TRUE(log.contains("lies on a file system of")) << testing::PrintToString(log.linesWith("refused"));
    insideLoop->detach();
    EXPECT_EQ(Md5(source), mounted);
}

// A partitioned image with an ext2 file system in its first partition, and
// the loop devices stacked over it: the whole image with its partitions
// (losetup -P), the image from its first partition on, a loop over the
// whole-image loop and a loop over the partition loop.
class SourceChainTest : public DeviceToolTest {
protected:
    void SetUp() override
    {
        DeviceToolTest::SetUp();
        // The base SetUp may have skipped the test, and its return does not end this function.
        // Going on would try to attach loops without the rights to do so.
        if (IsSkipped()) return;
        source_ = dir_ / "a.img";
        CreateImage(source_, 32 << 20);
        whole_ = attach(source_);
        // The attach has already recorded the failure. The tests of this fixture check for the
        // same empty name first, because the other loops are then null.
        if (whole_->device().empty()) return;
        // In 512-byte sectors, the first partition runs from 2048 up to 18432, which is 1 MiB to 9
        // MiB. The second starts right there and takes the rest, up to the end of the 32 MiB
        // image.
        ASSERT_TRUE(whole_->partition("label: dos\nstart=2048, size=16384, type=83\nstart=18432, type=83\n"))
            << whole_->error();
        ASSERT_TRUE(fs::exists(whole_->partition(2))) << "the kernel lists no partitions of " << whole_->device();
        const ToolResult made = RunTool({"mke2fs", "-q", "-F", "-t", "ext2", whole_->partition(1)});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        // The offset of 1 MiB is the start of the first partition, 2048 * 512 bytes. With no end
        // given, this loop reaches over the second partition too.
        atOffset_ = std::make_unique<TLoopDevice>(source_, 0, 1 << 20);
        overWhole_ = attach(whole_->device());
        overPartition_ = attach(whole_->partition(1));
        ASSERT_FALSE(atOffset_->device().empty() || overWhole_->device().empty() || overPartition_->device().empty())
            << atOffset_->error();
        // Scanned once, after all loops are attached, so that manager_ lists the whole stack.
        manager_.scanForDisks();
    }
    // The engine belongs to the base fixture and outlives manager_ and partitions_. Its selected
    // disk is cleared here, also when an assertion ended a test early, so that it does not keep a
    // pointer to a destroyed one.
    void TearDown() override { engine.setDisk(nullptr); }

    TDisk* disk(const std::string& devicePath)
    {
        // A missing device is reported here by name and null is returned, so the tables in the
        // tests can be built first and the case asserted later.
        TDisk* found = FindDisk(manager_, devicePath);
        EXPECT_NE(found, nullptr) << devicePath << " is not listed";
        return found;
    }
    // A partition's own block device, as a volume on it is read.
    TDisk* partitionDevice(const std::string& diskPath, int number)
    {
        for (const TBlockDisk& found : ScanBlockDevices()) {
            if (found.devicePath != diskPath) continue;
            for (const TBlockPartition& partition : found.partitions) {
                if (partition.number != number) continue;
                // Carries over the start and size of the partition on its disk, which tie the
                // volume's blocks to those of the disk around it.
                TBlockVolume volume;
                volume.devicePath = partition.devicePath;
                volume.device = partition.device;
                volume.partitionNumber = number;
                volume.startBytes = partition.startBytes;
                volume.sizeBytes = partition.sizeBytes;
                // The fixture owns the disk and the caller gets a plain pointer. It stays good
                // when the vector grows, because only the unique_ptr moves and not the disk it
                // points to.
                return partitions_.emplace_back(std::make_unique<TWinDisk>(found, volume)).get();
            }
        }
        ADD_FAILURE() << diskPath << " has no partition " << number;
        return nullptr;
    }

    fs::path source_;
    // The loops are declared from the bottom of the stack up. Members are destroyed in reverse, so
    // the loops over whole_ go before whole_ itself, and the disks below go before any loop.
    std::unique_ptr<TLoopDevice> whole_;
    std::unique_ptr<TLoopDevice> atOffset_;
    std::unique_ptr<TLoopDevice> overWhole_;
    std::unique_ptr<TLoopDevice> overPartition_;
    TWinDiskManager manager_;
    std::vector<std::unique_ptr<TWinDisk>> partitions_;
};

// Refused, with the chain that leads to the source named.
template <typename Run>
void ExpectRefusedThroughItsChain(const char* tool, Run run)
{
    // A capture of its own for each call, so that a refusal logged by an earlier tool cannot pass
    // for this one.
    TLogCapture log;
    EXPECT_FALSE(run()) << tool;
    EXPECT_TRUE(log.contains("refused") && (log.contains("which is backed by") || log.contains("backing file of")))
        << tool << ": " << testing::PrintToString(log.linesWith("refused"));
}

// Tries five tools on pairs of disks whose device names differ but whose bytes end in the same
// file. A check that compares names, or looks one loop deep, would miss them.
TEST_F(SourceChainTest, NoToolWritesTheSourceThroughLoopsOverLoopsOrPartitions)
{
    if (whole_->device().empty()) return;
    const std::string before = Md5(source_);
    TImageDisk image(source_.string());
    struct Pair {
        const char* what;
        TDisk* source;
        TDisk* target;
    };
    // In each pair the two sides overlap in the image. The loop at the offset, for example, covers
    // 1 MiB to the end, and the partition loop covers 1 MiB to 9 MiB, so they share 8 MiB.
    const Pair pairs[] = {
        {"the image from its partition on, onto a loop over its loop", disk(atOffset_->device()),
         disk(overWhole_->device())},
        {"the image from its partition on, onto a loop over its partition loop", disk(atOffset_->device()),
         disk(overPartition_->device())},
        {"the image file, onto a loop over its loop", &image, disk(overWhole_->device())},
        {"the image file, onto a loop over its partition loop", &image, disk(overPartition_->device())},
        {"the image file, onto its losetup -P partition", &image, partitionDevice(whole_->device(), 2)},
        {"a loop over its loop, onto its loop at an offset", disk(overWhole_->device()), disk(atOffset_->device())},
        {"a partition of a loop over its loop, onto a loop over its partition loop",
         partitionDevice(overWhole_->device(), 1), disk(overPartition_->device())},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.what);
        ASSERT_TRUE(pair.source && pair.target);
        ExpectRefusedThroughItsChain("copy", [&] { return engine.doCopyDisk(pair.source, pair.target); });
        ExpectRefusedThroughItsChain("restore",
                                     [&] { return engine.doRestoreImageFile(pair.target, source_.string()); });
        // Here the target of the pair is the disk being read, and the file to be written is the
        // image at the bottom of its chain.
        ExpectRefusedThroughItsChain("create image",
                                     [&] { return engine.doCreateImageFile(pair.target, source_.string()); });
        // The source open for reading, another disk of its chain written.
        ASSERT_TRUE(engine.setDisk(pair.source));
        ExpectRefusedThroughItsChain("wipe", [&] { return engine.doWipeDisk(pair.target); });
        ExpectRefusedThroughItsChain("refresh", [&] { return engine.doRefreshDisk(pair.target); });
        // Lets go of the source, so that the next pair's copy starts without a selected disk.
        engine.setDisk(nullptr);
        // Checked per pair, so that a stray write is reported with the pair that caused it.
        EXPECT_EQ(Md5(source_), before);
    }

    // Neighbours on one image stay apart, through the loops over them too.
    TLogCapture log;
    // The counterpart that must succeed: the loop covers 1 MiB to 9 MiB, and the second partition
    // begins at 9 MiB with 23 MiB of room. It has to come last, because it really writes to the
    // image and the digest from the start no longer holds after it.
    EXPECT_TRUE(engine.doCopyDisk(disk(overPartition_->device()), partitionDevice(overWhole_->device(), 2)));
    EXPECT_EQ(log.count("refused"), 0u) << testing::PrintToString(log.linesWith("refused"));
}

// Mounts the ext2 file system of the first partition through different loops, selects a disk to
// read, and asks whether a file may be saved there. The answer must depend on shared bytes and not
// on which device the mount names.
TEST_F(SourceChainTest, NoSaveOrCleanUpLandsOnTheSourceThroughAFileSystemMountedFromItsChain)
{
    if (whole_->device().empty()) return;
    TImageDisk image(source_.string());
    struct Case {
        const char* what;
        std::string mounted;  // the device the ext2 file system is mounted from
        TDisk* source;
        bool safe;
    };
    // The one safe case reads the second partition, which begins at 9 MiB where the mounted file
    // system's partition ends. In the others the disk read includes that partition. The "p1"
    // suffix is how the kernel names the first partition of a device whose name ends in a digit.
    const Case cases[] = {
        {"mounted from a loop over the partition loop, the image file read", overPartition_->device(), &image, false},
        {"mounted from a loop over the partition loop, the image read from its partition on",
         overPartition_->device(), disk(atOffset_->device()), false},
        {"mounted from a loop over the partition loop, the whole loop read", overPartition_->device(),
         disk(whole_->device()), false},
        {"mounted from a loop over the partition loop, the second partition read", overPartition_->device(),
         partitionDevice(whole_->device(), 2), true},
        {"mounted from a partition of a loop over the loop, the image file read", overWhole_->device() + "p1",
         &image, false},
        {"mounted from a partition of a loop over the loop, its losetup -P partition read",
         overWhole_->device() + "p1", partitionDevice(whole_->device(), 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.source, nullptr);
        const fs::path mountPoint = dir_ / "mnt";
        TMount mount(c.mounted, mountPoint, {"-t", "ext2", "-o", "noatime"});
        ASSERT_TRUE(mount.mounted()) << mount.error();
        ASSERT_TRUE(engine.setDisk(c.source));
        TLogCapture log;
        // The file does not exist yet, so the answer has to come from the folder it would be
        // created in.
        EXPECT_EQ(engine.isSavingPathSafe((mountPoint / "found").string()), c.safe);
        if (!c.safe) {
            EXPECT_TRUE(log.contains("which is backed by")) << testing::PrintToString(log.linesWith("safe"));
            // Nor does the free-space clean-up of that file system write there.
            TWinDiskManager volumes;
            volumes.scanForDisks();
            volumes.scanForPartitions();
            TDisk* volume = FindMounted(volumes, mountPoint.string());
            ASSERT_NE(volume, nullptr);
            EXPECT_FALSE(engine.doCleanupDisk(volume));
            EXPECT_TRUE(log.contains("clean-up of")) << testing::PrintToString(log.linesWith("refused"));
            // Not even the work folder may be made, since creating it would already write to the
            // source.
            EXPECT_FALSE(fs::exists(mountPoint / "cufiles"));
        }
        // Done before the mount of this round goes out of scope, and before the next case selects
        // its own source.
        engine.setDisk(nullptr);
    }
}

// Where content first differs from bytes all equal to byte; npos when none.
size_t FirstOtherByte(const std::string& content, char byte)
{
    const auto other = std::find_if(content.begin(), content.end(), [byte](char c) { return c != byte; });
    return other == content.end() ? std::string::npos : static_cast<size_t>(other - content.begin());
}

// Gives 1 for a block of one repeated byte and at most 256. Empty content gives 0.
size_t DistinctBytes(const std::string& content) { return std::set<char>(content.begin(), content.end()).size(); }

TEST_F(DeviceToolTest, AWipedDiskReadsBackAsTheChosenMethodWrites)
{
    const std::string original = ReadWholeFile(fat_);
    // Wipes a fresh copy of the fixture and returns what the backing file then holds. On a failed
    // attach or lookup it returns an empty string, which the size checks of the callers turn into
    // a failure.
    const auto wiped = [&](int32_t method) -> std::string {
        const fs::path backing = dir_ / "wipe.img";
        fs::remove(backing);
        fs::copy_file(fat_, backing);
        auto loop = attach(backing);
        if (loop->device().empty()) return {};
        TWinDiskManager manager;
        TWinDisk* disk = diskOf(manager, *loop);
        EXPECT_NE(disk, nullptr);
        if (!disk) return {};
        engine.FWipeParams->burstSize = 0x100000;
        engine.FWipeParams->wipeMethod = method;
        EXPECT_TRUE(engine.doWipeDisk(disk));
        EXPECT_EQ(disk->getLockCount(), 0u);
        loop->detach();
        return ReadWholeFile(backing);
    };
    // A method outside the table writes the pattern, as the item wipe does.
    for (const auto& [method, byte] : {std::pair{TWipeParams::wipeZeros, '\0'}, {TWipeParams::wipePattern, '\xAA'},
                                       {7, '\xAA'}}) {
        SCOPED_TRACE(method);
        const std::string content = wiped(method);
        // Has to stand before the byte check: empty content has no differing byte either and would
        // pass it.
        ASSERT_EQ(content.size(), original.size());
        EXPECT_EQ(FirstOtherByte(content, byte), std::string::npos);
    }
    const std::string first = wiped(TWipeParams::wipeRandom);
    const std::string second = wiped(TWipeParams::wipeRandom);
    ASSERT_EQ(first.size(), original.size());
    ASSERT_EQ(second.size(), original.size());
    // In 8 MiB of random bytes each value is expected about 32768 times, so a missing one points
    // to a source that is not random.
    EXPECT_EQ(DistinctBytes(first), 256u);
    EXPECT_NE(first, original);
    EXPECT_NE(first, second);
}

// The disk is filled with 0x77 and gets a partition at 1 MiB that is 2 MiB long. After the wipe,
// the pattern may stand inside those bounds alone.
TEST_F(DeviceToolTest, AWipedPartitionLeavesTheRestOfItsDiskAndReleasesItsClaim)
{
    const fs::path backing = dir_ / "parted.img";
    FillFile(backing, 8 << 20, '\x77');
    auto loop = attach(backing);
    if (loop->device().empty()) return;
    ASSERT_TRUE(loop->partition("label: dos\nstart=2048, size=4096, type=83\n")) << loop->error();
    TWinDiskManager manager;
    TWinDisk* disk = diskOf(manager, *loop);
    ASSERT_NE(disk, nullptr);
    ASSERT_GE(disk->getPartitionCount(), 1u);
    // Held open for reading, as the engine holds its selected disk.
    ASSERT_TRUE(disk->open(false));
    EXPECT_TRUE(engine.doWipeDisk(disk->getPartition(0)));
    EXPECT_FALSE(disk->isClaimed());
    // One open remains, the one made above. The wipe has to give back its own without closing that
    // of the holder.
    EXPECT_EQ(disk->getLockCount(), 1u);
    disk->close();
    loop->detach();
    const std::string content = ReadWholeFile(backing);
    ASSERT_EQ(content.size(), size_t{8} << 20);
    EXPECT_EQ(FirstOtherByte(content.substr(1 << 20, 2 << 20), static_cast<char>(TWipeParams::patternByte)), std::string::npos)
        << "the default method";
    EXPECT_EQ(FirstOtherByte(content.substr(3 << 20), '\x77'), std::string::npos);
    // Starts at byte 1024 to step over the partition table in the first sector, and ends after 512
    // KiB, still short of the partition at 1 MiB.
    EXPECT_EQ(FirstOtherByte(content.substr(1024, 1 << 19), '\x77'), std::string::npos);
}

// Maps relative paths to digests, so comparing two maps also reveals files that were added,
// removed or renamed. The digest is the first 64 characters of the output.
std::map<std::string, std::string> Checksums(const fs::path& root)
{
    std::map<std::string, std::string> sums;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const ToolResult sum = RunTool({"sha256sum", entry.path().string()});
        sums[fs::relative(entry.path(), root).string()] = sum.output.substr(0, 64);
    }
    return sums;
}

// Runs the clean-up on a mounted volume through write errors, a cancel, a name already taken and
// normal runs. After each it looks at the work folder, and at the end at the files, the raw image
// and the file system's structure.
TEST_F(DeviceToolTest, TheCleanupOverwritesFreeSpaceAndLeavesFilesAsTheyWere)
{
    const fs::path backing = dir_ / "ext2.img";
    fs::copy_file(ext2_, backing);
    // Without the marker at the start, its absence at the end would say nothing.
    ASSERT_NE(ReadWholeFile(backing).find(Marker), std::string::npos) << "the deleted marker is not in the image";
    auto loop = attach(backing);
    if (loop->device().empty()) return;
    const fs::path mountPoint = dir_ / "mnt";
    {
        TMount mount(loop->device(), mountPoint, {"-t", "ext2"});
        ASSERT_TRUE(mount.mounted()) << mount.error();
        TWinDiskManager manager;
        manager.scanForDisks();
        manager.scanForPartitions();
        TDisk* volume = FindMounted(manager, mountPoint.string());
        ASSERT_NE(volume, nullptr);
        const auto sums = Checksums(mountPoint);
        ASSERT_GE(sums.size(), 3u);

        // Write errors other than a full volume fail the run; a full one does not.
        engine.cleanupWrite = [](int, const void*, size_t) -> ssize_t {
            errno = EIO;
            return -1;
        };
        EXPECT_FALSE(engine.doCleanupDisk(volume));
        // The work folder has to be removed after a failed run too, or its files would go on
        // taking up the user's space.
        EXPECT_FALSE(fs::exists(mountPoint / "cufiles"));
        engine.cleanupWrite = [](int, const void*, size_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        };
        EXPECT_TRUE(engine.doCleanupDisk(volume));
        EXPECT_FALSE(fs::exists(mountPoint / "cufiles"));
        // Real writes from here on. The earlier runs wrote no data, so overwriting the marker is
        // left to the runs below.
        engine.cleanupWrite = nullptr;

        listener.progressAnswer = false;
        EXPECT_FALSE(engine.doCleanupDisk(volume));
        EXPECT_FALSE(fs::exists(mountPoint / "cufiles"));
        listener.progressAnswer = true;

        // A file of the user's own with a clean-up name is left alone.
        fs::create_directory(mountPoint / "cufiles");
        WriteWholeFile(mountPoint / "cufiles" / "cufile.0", "mine");
        EXPECT_TRUE(engine.doCleanupDisk(volume));
        EXPECT_EQ(ReadWholeFile(mountPoint / "cufiles" / "cufile.0"), "mine");
        // One entry means that the run removed the files it made beside the user's own.
        EXPECT_EQ(std::distance(fs::directory_iterator(mountPoint / "cufiles"), fs::directory_iterator()), 1);
        fs::remove_all(mountPoint / "cufiles");
        // With the folder out of the way, this run makes and removes its own again.
        EXPECT_TRUE(engine.doCleanupDisk(volume));
        EXPECT_FALSE(fs::exists(mountPoint / "cufiles"));
        EXPECT_EQ(Checksums(mountPoint), sums);
    }
    loop->detach();
    // Read after unmounting and detaching, so the search sees what reached the backing file.
    EXPECT_EQ(ReadWholeFile(backing).find(Marker), std::string::npos) << "the deleted marker is still on the device";
    const ToolResult fsck = RunTool({"e2fsck", "-fn", backing.string()});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

// The free blocks of an ext2 image as dumpe2fs lists them per group.
struct TFreeBlocks {
    size_t blockSize = 0;
    std::vector<std::pair<size_t, size_t>> ranges;  // first and last block
};

// Gathers the ranges of all groups into one list of inclusive block numbers. The image must be
// unmounted and detached, so that the bitmaps in the file are up to date.
TFreeBlocks FreeBlocks(const fs::path& image)
{
    const ToolResult dump = RunTool({"dumpe2fs", image.string()});
    EXPECT_EQ(dump.exitCode, 0) << dump.output;
    TFreeBlocks free;
    const std::regex blockSize(R"(^Block size:\s+(\d+))");
    // The leading space is needed: the summary at the top of the dump also has a "Free blocks:"
    // line, with a plain count, but it is not indented.
    const std::regex groupFree(R"(^\s+Free blocks: (.*)$)");
    const std::regex range(R"((\d+)(?:-(\d+))?)");
    std::stringstream lines(dump.output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, blockSize)) free.blockSize = std::stoul(m[1].str());
        if (!std::regex_match(line, m, groupFree)) continue;
        // Kept in a named string because the regex iterator refers to its characters while the
        // loop runs.
        const std::string list = m[1].str();
        for (auto it = std::sregex_iterator(list.begin(), list.end(), range); it != std::sregex_iterator(); ++it) {
            const size_t first = std::stoul((*it)[1].str());
            // A list such as "12-40, 57" gives the pairs 12 to 40 and 57 to 57: a lone number is a
            // range of one block.
            free.ranges.emplace_back(first, (*it)[2].matched ? std::stoul((*it)[2].str()) : first);
        }
    }
    return free;
}

// A file of one byte value as large as the volume lets it grow.
void FillVolume(const fs::path& path, char byte)
{
    // Written until a chunk no longer fits whole. The short last write is the sign of a full
    // volume and not an error here.
    const std::string chunk(65536, byte);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    while (std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size()) {
    }
    std::fclose(file);
}

// Fills the free space with a known byte, frees it, runs the clean-up, and then reads the blocks
// that dumpe2fs lists as free directly from the image.
TEST_F(DeviceToolTest, TheCleanupFillsTheFreeBlocksWithTheChosenMethodsBytes)
{
    constexpr char oldByte = '\x5C';
    for (const int32_t method : {TWipeParams::wipeZeros, TWipeParams::wipeRandom, TWipeParams::wipePattern}) {
        SCOPED_TRACE(method);
        const fs::path backing = dir_ / "cleanup.img";
        fs::remove(backing);
        fs::copy_file(ext2_, backing);
        auto loop = attach(backing);
        if (loop->device().empty()) return;
        {
            TMount mount(loop->device(), dir_ / "mnt", {"-t", "ext2"});
            ASSERT_TRUE(mount.mounted()) << mount.error();
            // Every free block first holds bytes that no method writes.
            FillVolume(dir_ / "mnt" / "old.bin", oldByte);
            // Deleting the file frees its blocks but leaves their bytes, which gives the clean-up
            // something to overwrite.
            fs::remove(dir_ / "mnt" / "old.bin");
            TWinDiskManager manager;
            manager.scanForDisks();
            manager.scanForPartitions();
            TDisk* volume = FindMounted(manager, (dir_ / "mnt").string());
            ASSERT_NE(volume, nullptr);
            engine.FWipeParams->wipeMethod = method;
            EXPECT_TRUE(engine.doCleanupDisk(volume));
        }
        loop->detach();
        const std::string content = ReadWholeFile(backing);
        const TFreeBlocks free = FreeBlocks(backing);
        ASSERT_EQ(free.blockSize, 1024u);
        size_t blocks = 0, old = 0, methods = 0, uniform = 0;
        // The random method has no byte to expect. It is judged by the count of uniform blocks
        // instead.
        const char byte = method == TWipeParams::wipeZeros ? '\0' : '\xAA';
        for (const auto& [first, last] : free.ranges) {
            // Block b lies at b * 1024, so block 100 is bytes 102400 to 103423. The second
            // condition stops at the end of the image, where substr would give a short block or
            // throw.
            for (size_t b = first; b <= last && (b + 1) * free.blockSize <= content.size(); ++b) {
                const std::string block = content.substr(b * free.blockSize, free.blockSize);
                ++blocks;
                if (FirstOtherByte(block, oldByte) == std::string::npos) ++old;
                if (FirstOtherByte(block, byte) == std::string::npos) ++methods;
                if (DistinctBytes(block) == 1) ++uniform;
            }
        }
        // Guards the percentages below, which mean nothing over a few blocks. With 4100 blocks,
        // fewer than 205 may be uniform after a random run, and more than 3895 must hold the
        // method's byte otherwise.
        ASSERT_GT(blocks, 4000u);
        EXPECT_EQ(old, 0u);
        // A few freed blocks held the clean-up file's block lists and folder.
        if (method == TWipeParams::wipeRandom)
            EXPECT_LT(uniform, blocks / 20);
        else
            EXPECT_GT(methods, blocks * 95 / 100);
    }
}

// Needs neither root nor a loop device: both refusals depend on what the disk reports about
// itself, before any folder is touched.
TEST(CleanupRefusals, AWholeDiskOrAnUnmountedVolumeIsRefused)
{
    TRecovery engine;
    TLogCapture log;
    TFaultDisk whole(512, 10);
    EXPECT_FALSE(engine.doCleanupDisk(&whole));
    EXPECT_TRUE(log.contains("Cannot cleanup a physical disk!"));
    TFaultDisk unmounted(512, 10);
    unmounted.setWholePhysicalDisk(false);
    EXPECT_FALSE(engine.doCleanupDisk(&unmounted));
    EXPECT_TRUE(log.contains("Cannot cleanup an unmounted volume!"));
    // Both refusals must still log a closing result line, as failures and not as cancels by the
    // user.
    EXPECT_EQ(log.count("Result=0; userCancel=0"), 2u);
}

}  // namespace
}  // namespace vestrel::test
