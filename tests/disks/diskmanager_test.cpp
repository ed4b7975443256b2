// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/diskmanager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "disks/blockdevicedisk.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/simulateddisks.h"
#include "disktestsupport.h"
#include "support/testsupport.h"

// The loop-device and image helpers of the platform tests, built into this
// test program once, here.
#include "support/loopdevice.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::ListedDevice;
using test::TempDir;

// The base manager with no devices of a platform.
class TImagesOnlyManager final : public TDiskManager {
public:
    // Left empty so that the manager holds just what the base scan finds and what a test adds
    // itself.
    void scanForPartitions() override {}
};

// Sets or clears an environment variable for its life.
class TEnvironment {
public:
    // Keeps the pointer to the name, not a copy, so the name must outlive the object; the tests
    // pass string literals. A value of nullopt removes the variable for the life of the object.
    TEnvironment(const char* name, const std::optional<std::string>& value) : name_(name)
    {
        // The old value is copied before the change, because a later setenv or unsetenv may
        // invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // Puts back what the constructor found. A test that declares its folder first and this object
    // after it gets the variable restored before the folder is removed.
    ~TEnvironment()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    // Holds nullopt if the variable was not set, which is not the same as set to an empty string:
    // the first is undone by unsetenv, the second by setenv.
    std::optional<std::string> old_;
};

// A failed ASSERT in here ends this helper, not the test that called it, so the test runs on
// without a usable image.
void MakeFatImage(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    // With -C the tool creates the file itself and counts its size in units of 1024 bytes, so 1024
    // gives an image of 1 MiB, or 2048 blocks of 512 bytes.
    auto made = test::RunTool({"mkfs.fat", "-C", path.string(), "1024"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
}

// Two partitions: blocks 2048..4095 and 4096 to the end (16383 at the
// size of 8 MiB) of 512 bytes.
void MakePartitionedImage(const fs::path& path, int64_t size = 8 * 1024 * 1024)
{
    fs::create_directories(path.parent_path());
    test::CreateImage(path, size);
    // The fields are start, size and type, in sectors. The first partition starts at 2048 with
    // 2048 sectors and so ends at 4095; the second has an empty size field and takes the rest. For
    // 8 MiB that is 16384 sectors, the last of them 16383.
    auto made = test::RunToolWithInput({"sfdisk", "--quiet", path.string()}, "label: dos\n2048,2048,c\n4096,,83\n");
    ASSERT_EQ(made.exitCode, 0) << made.output;
}

// Gives each test a new folder with one image without a partition table and one with two
// partitions, and a manager to which nothing has been added yet.
class DiskManagerImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeFatImage(dir_ / "bare.img");
        MakePartitionedImage(dir_ / "parted.img");
    }
    // Declared before the manager, so it is destroyed after it: the disks of the list are gone
    // before their image files are removed.
    TempDir dir_;
    TImagesOnlyManager manager_;
};

// addDisk takes the owning pointer by reference and empties it only when it accepts the disk. The
// returned bool and the state of the pointer must agree, or a refused disk would be lost or owned
// twice.
TEST_F(DiskManagerImages, AddDiskRefusesADuplicateIDAndTheCallerKeepsTheDisk)
{
    test::TLogCapture log;
    std::unique_ptr<TDisk> first = std::make_unique<TImageDisk>((dir_ / "bare.img").string());
    // The plain pointer is taken before addDisk empties the owner; the later checks compare
    // addresses with it.
    TDisk* listed = first.get();
    ASSERT_TRUE(manager_.addDisk(first));
    EXPECT_EQ(first, nullptr);

    std::unique_ptr<TDisk> second = std::make_unique<TImageDisk>((dir_ / "bare.img").string());
    EXPECT_FALSE(manager_.addDisk(second));
    ASSERT_NE(second, nullptr) << "a refused disk stays with the caller";
    // The ID is built from the file name without its folder, and the message names the disk
    // already in the list, not the refused one.
    EXPECT_TRUE(log.contains("addDisk - ID=ImageDisk_bare.img already exists with name " + listed->getName()));

    EXPECT_EQ(manager_.getDiskCount(), 1);
    EXPECT_EQ(manager_.getDisk(0), listed);
    // With one disk listed, 0 is the only valid index. One past the end and a negative index both
    // give null instead of failing.
    EXPECT_EQ(manager_.getDisk(1), nullptr);
    EXPECT_EQ(manager_.getDisk(-1), nullptr);
    EXPECT_EQ(manager_.findDiskByID("ImageDisk_bare.img"), listed);
    EXPECT_EQ(manager_.findDiskByID("ImageDisk_other.img"), nullptr);
}

TEST_F(DiskManagerImages, AddImageDiskListsPartitionsAndReusesAListedImage)
{
    TDisk* parted = manager_.addImageDisk((dir_ / "parted.img").string(), true);
    ASSERT_NE(parted, nullptr);
    EXPECT_TRUE(parted->isWholePhysicalDisk());
    ASSERT_EQ(parted->getPartitionCount(), 2u);
    // The block range is asked of TPartition, while getPartition hands out the base type. The
    // ASSERT below stops the test before a failed cast is dereferenced.
    auto* first = dynamic_cast<TPartition*>(parted->getPartition(0));
    auto* second = dynamic_cast<TPartition*>(parted->getPartition(1));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->getFirstBlock(), 2048);
    EXPECT_EQ(first->getLastBlock(), 4095);
    EXPECT_EQ(second->getFirstBlock(), 4096);
    EXPECT_EQ(second->getLastBlock(), 16383);
    // Partitions are not top-level disks.
    EXPECT_EQ(manager_.findDiskByID(first->getID()), nullptr);

    // Without a probe the manager cannot tell a bare volume: the image stays
    // a whole disk.
    TDisk* bare = manager_.addImageDisk((dir_ / "bare.img").string(), true);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->getPartitionCount(), 0u);
    EXPECT_TRUE(bare->isWholePhysicalDisk());

    // The same file name elsewhere has the same ID: the listed disk comes
    // back, and the new one is freed (ASan sees a leak otherwise).
    MakeFatImage(dir_ / "again" / "bare.img");
    EXPECT_EQ(manager_.addImageDisk((dir_ / "again" / "bare.img").string(), true), bare);
    // Three calls added two disks, as the last one found its ID taken.
    EXPECT_EQ(manager_.getDiskCount(), 2);
    EXPECT_EQ(parted->getPartitionCount(), 2u);
}

// The probe answers whether an image without partitions is itself a volume. A true answer means it
// is not a whole physical disk; a false one, or an exception, leaves it a whole disk.
TEST_F(DiskManagerImages, TheVolumeProbeDecidesForImagesWithoutPartitions)
{
    int probed = 0;
    manager_.volumeProbe = [&](TDisk& disk) {
        ++probed;
        return disk.getID() == "ImageDisk_bare.img";
    };
    TDisk* parted = manager_.addImageDisk((dir_ / "parted.img").string(), true);
    EXPECT_EQ(probed, 0) << "an image with partitions is a disk without probing";
    TDisk* bare = manager_.addImageDisk((dir_ / "bare.img").string(), true);
    EXPECT_EQ(probed, 1);
    EXPECT_TRUE(parted->isWholePhysicalDisk());
    EXPECT_FALSE(bare->isWholePhysicalDisk());

    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void. The exception must stay inside addImageDisk, and the image must still be
    // listed.
    manager_.volumeProbe = [](TDisk&) -> bool { throw std::runtime_error("mount failed badly"); };
    MakeFatImage(dir_ / "third.img");
    TDisk* third = nullptr;
    EXPECT_NO_THROW(third = manager_.addImageDisk((dir_ / "third.img").string(), true));
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(third->isWholePhysicalDisk());
    EXPECT_EQ(manager_.getDiskCount(), 3);
}

// Compares addresses and reads nothing through the pointer. A disk that is not listed gives -1,
// and getDisk(-1) gives null, so a missing disk fails a check instead of crashing the test.
int32_t IndexOf(TDiskManager& manager, const TDisk* disk)
{
    for (int32_t i = 0; i < manager.getDiskCount(); ++i)
        if (manager.getDisk(i) == disk) return i;
    return -1;
}

// Another program attaches a loop device and detaches one while the list
// shows: the list read again keeps what the user had where it was.
TEST(DiskManagerRescan, KeepsLoadedFilesFoundVolumesAndPlacesAcrossDevices)
{
    // Declared before the loop devices, so that they are detached before the folder with their
    // image files is removed.
    TempDir dir;
    for (const char* name : {"spare.img", "first.img", "arrived.img"})
        MakePartitionedImage(dir.path() / name);
    // The gone device's number may be another test's again at once: the
    // device is told apart by the size of its image, which no other has.
    const int64_t goneSize = 8 * 1024 * 1024 + 37 * 512;
    MakePartitionedImage(dir.path() / "gone.img", goneSize);
    MakeFatImage(dir.path() / "loaded.img");
    // The spare takes the lowest free number and leaves it to the device
    // that arrives, which the system then lists before the first.
    std::optional<test::TLoopDevice> spare(std::in_place, dir.path() / "spare.img");
    test::TLoopDevice first(dir.path() / "first.img");
    std::optional<test::TLoopDevice> gone(std::in_place, dir.path() / "gone.img");
    if (spare->device().empty() || first.device().empty() || gone->device().empty())
        GTEST_SKIP() << "loop devices unavailable: " << first.error();
    // Copied while the device is attached, since the name is needed for lookups after it is gone.
    const std::string goneDevice = gone->device();
    spare->detach();

    TWinDiskManager manager;
    manager.scanForDisks();
    manager.scanForPartitions();
    TDisk* firstDisk = ListedDevice(manager, first.device());
    ASSERT_NE(firstDisk, nullptr);
    ASSERT_EQ(firstDisk->getPartitionCount(), 2u);
    TDisk* loaded = manager.addImageDisk((dir.path() / "loaded.img").string(), true);
    ASSERT_NE(loaded, nullptr);
    // What a lost-volume scan adds: a window of the disk, marked lost.
    std::unique_ptr<TDisk> found = std::make_unique<TPartition>("found", firstDisk, 2048, 4095);
    found->setLost(true);
    // Noted before addPartition takes the object over. The same ID must find the volume again on
    // the disk object that replaces this one.
    const std::string foundID = found->getID();
    ASSERT_TRUE(firstDisk->addPartition(found));
    std::unique_ptr<TDisk> foundOnImage = std::make_unique<TPartition>("found on image", loaded, 0, 99);
    foundOnImage->setLost(true);
    ASSERT_TRUE(loaded->addPartition(foundOnImage));
    // The set has one member that survives the rescan and one that goes, so that both outcomes
    // show in the same set.
    auto set = std::make_unique<TRAIDDisk>("hwraid0");
    set->setRAIDParameters(TRAIDParameters(rtRAID0, 2, 0, 128, prNone));
    set->setMemberDisk(0, firstDisk);
    set->setMemberDisk(1, ListedDevice(manager, goneDevice, goneSize));
    TRAIDDisk* raid = manager.addRAIDDisk(set, false);
    ASSERT_NE(raid, nullptr);

    // One device comes and another goes between two scans, so a single rescan has to deal with
    // both changes.
    test::TLoopDevice arrived(dir.path() / "arrived.img");
    ASSERT_FALSE(arrived.device().empty()) << arrived.error();
    gone->detach();
    // With true the found volumes are carried over. Scanned disks are listed as new objects, so
    // firstDisk must not be used from here on, while loaded and raid remain the same objects.
    manager.rescanDisks(true);

    TDisk* firstAgain = ListedDevice(manager, first.device());
    ASSERT_NE(firstAgain, nullptr);
    TDisk* arrivedDisk = ListedDevice(manager, arrived.device());
    ASSERT_NE(arrivedDisk, nullptr);
    EXPECT_EQ(ListedDevice(manager, goneDevice, goneSize), nullptr);
    EXPECT_EQ(manager.getDisk(IndexOf(manager, loaded)), loaded) << "the loaded file is the same disk";
    EXPECT_NE(IndexOf(manager, raid), -1);
    // The expected order is first, loaded, raid, arrived. The arriving device is meant to get the
    // lower number that the spare left, so a list simply rebuilt in the system's order would put
    // it before the first and fail here.
    EXPECT_LT(IndexOf(manager, firstAgain), IndexOf(manager, loaded));
    EXPECT_LT(IndexOf(manager, loaded), IndexOf(manager, raid));
    EXPECT_GT(IndexOf(manager, arrivedDisk), IndexOf(manager, raid)) << "a new device comes after the listed ones";

    // The found volume reads the first device through its new disk.
    ASSERT_EQ(firstAgain->getPartitionCount(), 3u);
    auto* kept = dynamic_cast<TPartition*>(firstAgain->findPartitionByID(foundID));
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->isLost());
    // The volume was made on the old disk object, so the rescan has to point it to the new one;
    // otherwise its reads would go through a disk no longer listed.
    EXPECT_EQ(kept->getParentDisk(), firstAgain);
    std::vector<uint8_t> bytes(512);
    ASSERT_TRUE(kept->open(false));
    EXPECT_TRUE(kept->readBlocks(1, bytes.data(), 0));
    kept->close();
    // Block 0 of the volume is block 2048 of the device, so the bytes must equal those at offset
    // 2048 * 512 = 1048576 of the image.
    EXPECT_EQ(bytes, test::FileBytes(dir.path() / "first.img", 2048 * 512, 512));
    // Members of a set are moved to the new disk objects in the same way, and the slot of a device
    // that went becomes null while the set stays listed.
    EXPECT_EQ(raid->getMemberDisk(0, false), firstAgain);
    EXPECT_EQ(raid->getMemberDisk(1, false), nullptr) << "the member that is gone";
    EXPECT_EQ(loaded->getPartitionCount(), 1u);

    // Read again without them: the found volumes go, the loaded files stay.
    manager.rescanDisks(false);
    firstAgain = ListedDevice(manager, first.device());
    ASSERT_NE(firstAgain, nullptr);
    EXPECT_EQ(firstAgain->getPartitionCount(), 2u);
    EXPECT_EQ(firstAgain->findPartitionByID(foundID), nullptr);
    EXPECT_NE(IndexOf(manager, loaded), -1);
    // The image has no partition table, so its one partition was the found volume. The disk object
    // stays, but the volume is taken off it.
    EXPECT_EQ(loaded->getPartitionCount(), 0u);
    EXPECT_EQ(raid->getMemberDisk(0, false), firstAgain);
}

TEST(DiskManagerTestRoot, WithoutTheVariableOnlyTheScanLinesAreLogged)
{
    // Clears a value that may be set where the tests run, which would otherwise bring other images
    // into the list.
    TEnvironment unset("DVTESTROOT", std::nullopt);
    test::TLogCapture log;
    TImagesOnlyManager manager;
    manager.scanForDisks();
    EXPECT_EQ(manager.getDiskCount(), 0);
    EXPECT_TRUE(log.contains("TDiskManager.scanForDisks - entered"));
    EXPECT_TRUE(log.contains("scanForDisks: looking for test images"));
    EXPECT_TRUE(log.contains("TDiskManager.scanForDisks - done"));
    EXPECT_FALSE(log.contains("DVTESTROOT="));
}

TEST(DiskManagerTestRoot, AMissingImagesFolderIsLoggedAndAddsNothing)
{
    TempDir root;
    // The variable names a folder that exists but has no subfolder for images, and the scan must
    // log that and go on.
    TEnvironment set("DVTESTROOT", root.path().string());
    test::TLogCapture log;
    TImagesOnlyManager manager;
    manager.scanForDisks();
    EXPECT_EQ(manager.getDiskCount(), 0);
    EXPECT_TRUE(log.contains("imagesPath=" + (root / "images").string() + " does not exist"));
}

// Of the eight files, three give image disks: the two named bare.img share one ID and count once,
// and the text file, the pipe and the two short files are passed over. The file fat_ok.img also
// gives a sparse disk, and FSSIM needs no file, which makes five IDs.
TEST(DiskManagerTestRoot, TestImagesAreListedOnceWithTheSimulatedDisks)
{
    TempDir root;
    const fs::path images = root / "images";
    MakeFatImage(images / "one" / "bare.img");
    MakeFatImage(images / "two" / "bare.img");
    MakePartitionedImage(images / "parted.img");
    MakeFatImage(images / "fat_ok.img");
    MakeFatImage(images / "notes.txt");
    // A FIFO that matches the mask is no image: opening it would block.
    ASSERT_EQ(mkfifo((images / "pipe.img").c_str(), 0600), 0);
    // Files too short to hold a block are no disks either.
    std::ofstream(images / "empty.img").flush();
    // With 300 bytes the file does not fill one block of 512, unlike the empty file above, which
    // has no bytes at all.
    std::ofstream(images / "short.img") << std::string(300, 'x');
    TEnvironment set("DVTESTROOT", root.path().string());

    TImagesOnlyManager manager;
    // The second scan runs on a filled list and must end with the same five IDs and the same two
    // partitions.
    for (int scan = 0; scan < 2; ++scan) {
        manager.scanForDisks();
        std::vector<std::string> ids;
        for (int32_t i = 0; i < manager.getDiskCount(); ++i) ids.push_back(manager.getDisk(i)->getID());
        // Sorted because the order in which a folder is read is not fixed; the test is about which
        // disks are listed, not where.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<std::string>{"FSSIM", "ImageDisk_bare.img", "ImageDisk_fat_ok.img",
                                                 "ImageDisk_parted.img", "SparseDisk_fat_ok.img"}))
            << "scan " << scan;
        TDisk* parted = manager.findDiskByID("ImageDisk_parted.img");
        ASSERT_NE(parted, nullptr);
        EXPECT_EQ(parted->getPartitionCount(), 2u);
        auto* sparse = dynamic_cast<TSparseDisk*>(manager.findDiskByID("SparseDisk_fat_ok.img"));
        ASSERT_NE(sparse, nullptr);
        // The position is a byte offset and is divided by 512 to give the block at which the image
        // starts on the sparse disk.
        EXPECT_EQ(sparse->getImageFirstBlock(), TSparseDisk::DefaultImagePosition / 512);
    }
}

// A window holds a disk by its ID across rescans: each rescan lists new
// objects of the scanned disks, and the held disk is the one of the list as
// it stands, partitions included, or none once it is gone.
TEST(DiskManagerTestRoot, AHeldDiskIsTheListedDiskOfItsIDAfterEachRescan)
{
    TempDir root;
    const fs::path images = root / "images";
    MakePartitionedImage(images / "parted.img");
    MakeFatImage(images / "leaves.img");
    MakeFatImage(root / "loaded.img");
    TEnvironment set("DVTESTROOT", root.path().string());

    TImagesOnlyManager manager;
    manager.listSimulatedDisks = false;
    manager.scanForDisks();
    // This image lies outside the scanned folder, so it is in the list only because it was added
    // here.
    TDisk* loaded = manager.addImageDisk((root / "loaded.img").string(), true);
    TDisk* parted = manager.findDiskByID("ImageDisk_parted.img");
    ASSERT_NE(parted, nullptr);
    ASSERT_EQ(parted->getPartitionCount(), 2u);
    const TListedDisk heldDisk(&manager, parted);
    const TListedDisk heldPartition(&manager, parted->getPartition(1));
    const TListedDisk heldLeaving(&manager, manager.findDiskByID("ImageDisk_leaves.img"));
    const TListedDisk heldLoaded(&manager, loaded);
    const TListedDisk none(&manager, nullptr);
    // Copied before the first rescan, because parted and its partitions are replaced by new
    // objects then.
    const std::string partitionID = parted->getPartition(1)->getID();
    EXPECT_EQ(heldDisk.get(), parted);
    EXPECT_EQ(heldPartition.id(), partitionID);
    ASSERT_NE(heldLeaving.get(), nullptr);

    for (int rescan = 0; rescan < 3; ++rescan) {
        SCOPED_TRACE("rescan " + std::to_string(rescan));
        // The file goes before the second rescan. The first round still finds the disk, and the
        // last two check that it is gone and stays gone.
        if (rescan == 1) fs::remove(images / "leaves.img");
        // The generation must grow with each rescan, even in the rounds where no file has changed.
        const uint64_t before = manager.listGeneration();
        manager.rescanDisks(true);
        EXPECT_GT(manager.listGeneration(), before);
        TDisk* again = manager.findDiskByID("ImageDisk_parted.img");
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(heldDisk.get(), again);
        ASSERT_NE(heldPartition.get(), nullptr);
        EXPECT_EQ(heldPartition.get()->getID(), partitionID);
        // A partition is not in the top-level list, so the holder has to reach it through its
        // disk, and must end at the disk object of the latest scan.
        EXPECT_EQ(heldPartition.get(), again->findPartitionByID(partitionID));
        EXPECT_EQ(heldLoaded.get(), loaded) << "a loaded image stays the same object";
        EXPECT_EQ(heldLeaving.get() != nullptr, rescan == 0) << "an image that went is held as none";
        EXPECT_EQ(none.get(), nullptr);
        EXPECT_TRUE(none.empty());
    }
}

// Sets the user assembles are named one after another, however many sets
// were made for dialogs that were cancelled in between.
TEST(DiskManagerTestRoot, AssembledSetsAreNumberedAsTheyAreListed)
{
    TImagesOnlyManager manager;
    std::vector<std::string> names;
    for (int set = 0; set < 3; ++set) {
        auto listed = std::make_unique<TRAIDDisk>("hwraid0");
        // Built after the set that gets listed and dropped at the end of the round. If numbers
        // were drawn on construction, the listed sets would get 0, 2 and 4; the expected 0, 1 and
        // 2 need the number to be given by addRAIDDisk.
        const TRAIDDisk cancelled("hwraid0");
        listed->setRAIDParameters(TRAIDParameters(rtRAID0, 2, 0, 8, prNone));
        TRAIDDisk* added = manager.addRAIDDisk(listed, false);
        ASSERT_NE(added, nullptr);
        names.push_back(added->getID());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"RAID00", "RAID01", "RAID02"}));
}

TEST(DiskManagerTestRoot, SimulatedDisksAreListedOnlyWhenAsked)
{
    TempDir root;
    MakeFatImage(root / "images" / "bare.img");
    TEnvironment set("DVTESTROOT", root.path().string());
    for (const bool simulated : {true, false}) {
        TImagesOnlyManager manager;
        manager.listSimulatedDisks = simulated;
        manager.scanForDisks();
        EXPECT_NE(manager.findDiskByID("ImageDisk_bare.img"), nullptr) << simulated;
        EXPECT_EQ(manager.findDiskByID("FSSIM") != nullptr, simulated);
    }
}

// A disk that tells which of its read paths a stream took.
class TCountingDisk final : public test::TMemoryDisk {
public:
    using TMemoryDisk::TMemoryDisk;
    // Counts calls from outside the byte path only, so a byte read that the base class serves by
    // reading blocks is not counted twice.
    bool readBlocks(uint32_t count, void* buffer, int64_t firstBlock) override
    {
        if (!insideByteRead) ++blockReads;
        return TMemoryDisk::readBlocks(count, buffer, firstBlock);
    }
    bool read(uint32_t count, void* buffer, int64_t byteOffset) override
    {
        ++byteReads;
        // Raised only around the base call, so that block reads made on behalf of this byte read
        // can be told from direct ones.
        insideByteRead = true;
        bool ok = TMemoryDisk::read(count, buffer, byteOffset);
        insideByteRead = false;
        return ok;
    }
    // Takes the expected bytes straight from memory and leaves the counters alone. The range must
    // lie inside the disk.
    std::vector<uint8_t> bytes(int64_t offset, size_t count) const
    {
        return std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + static_cast<ptrdiff_t>(count));
    }
    int blockReads = 0;
    int byteReads = 0;
    bool insideByteRead = false;
};

// The block path needs both the position and the count to be multiples of 512. A start at 512 with
// 1024 bytes is one block read; 1000 bytes from there, or 512 bytes from 100, go by bytes.
TEST(DiskStream, AlignedReadsGoByBlocksOthersByBytes)
{
    TCountingDisk disk(64);
    TDiskStream stream(&disk);
    struct Case {
        int64_t position;
        int32_t count;
        int blockReads;
        int byteReads;
    };
    for (const Case c : {Case{512, 1024, 1, 0}, Case{512, 1000, 0, 1}, Case{100, 512, 0, 1}, Case{0, 512, 1, 0}}) {
        // The disk is shared by the cases, so the counters start again from zero for each.
        disk.blockReads = disk.byteReads = 0;
        ASSERT_EQ(stream.Seek(c.position, TSeekOrigin::Beginning), c.position);
        std::vector<uint8_t> buffer(static_cast<size_t>(c.count));
        EXPECT_EQ(stream.Read(buffer.data(), c.count), c.count);
        EXPECT_EQ(buffer, disk.bytes(c.position, buffer.size())) << "at " << c.position;
        EXPECT_EQ(disk.blockReads, c.blockReads) << "at " << c.position << ", " << c.count;
        EXPECT_EQ(disk.byteReads, c.byteReads) << "at " << c.position << ", " << c.count;
        EXPECT_EQ(stream.GetPosition(), c.position + c.count);
    }
}

// By division, 8 leaves a remainder of 8 and goes by bytes, while 520 and 1040 are one and two
// whole blocks. A mask would have it the wrong way round: 8 & 519 is 0, but 520 & 519 is 512.
TEST(DiskStream, BlocksOfNoPowerOfTwoAreFoundByDivision)
{
    TCountingDisk disk(16, 520);
    TDiskStream stream(&disk);
    struct Case {
        int64_t position;
        int32_t count;
        int blockReads;
    };
    // Offset 8 lies inside block 0, though a mask of 519 calls it aligned.
    for (const Case c : {Case{8, 1040, 0}, Case{520, 1040, 1}}) {
        disk.blockReads = disk.byteReads = 0;
        ASSERT_EQ(stream.Seek(c.position, TSeekOrigin::Beginning), c.position);
        std::vector<uint8_t> buffer(static_cast<size_t>(c.count));
        EXPECT_EQ(stream.Read(buffer.data(), c.count), c.count);
        EXPECT_EQ(buffer, disk.bytes(c.position, buffer.size())) << "at " << c.position;
        EXPECT_EQ(disk.blockReads, c.blockReads) << "at " << c.position;
    }
}

TEST(DiskStream, ReadsStopAtTheEndAndSeeksStayInside)
{
    TCountingDisk disk(8);
    const int64_t size = 8 * 512;
    TDiskStream stream(&disk);
    EXPECT_EQ(stream.GetSize(), size);

    // The position is 4096 - 100 = 3996, so a read of 1000 bytes finds only 100 and returns that
    // shorter count without an error.
    ASSERT_EQ(stream.Seek(-100, TSeekOrigin::End), size - 100);
    std::vector<uint8_t> buffer(1000, 0xAA);
    EXPECT_EQ(stream.Read(buffer.data(), 1000), 100);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 100), disk.bytes(size - 100, 100));
    EXPECT_EQ(buffer[100], 0xAA) << "nothing is written past the bytes read";
    // At the end a read returns 0 and does not raise, which keeps the end of the disk apart from a
    // failed read.
    EXPECT_EQ(stream.Read(buffer.data(), 1000), 0);
    EXPECT_EQ(stream.GetPosition(), size);

    ASSERT_EQ(stream.Seek(1000, TSeekOrigin::Beginning), 1000);
    // A refused seek returns -1 and leaves the position at 1000. The three targets are 4097, -1
    // and 4097; the size itself, 4096, is still a valid position, as the last seek shows.
    EXPECT_EQ(stream.Seek(size + 1, TSeekOrigin::Beginning), -1);
    EXPECT_EQ(stream.Seek(-1001, TSeekOrigin::Current), -1);
    EXPECT_EQ(stream.Seek(1, TSeekOrigin::End), -1);
    EXPECT_EQ(stream.GetPosition(), 1000);
    EXPECT_EQ(stream.Seek(0, TSeekOrigin::End), size);

    // The stream is for reading: a write reports 0 bytes taken, and setting the size changes
    // nothing.
    EXPECT_EQ(stream.Write(buffer.data(), 10), 0);
    stream.SetSize(0);
    EXPECT_EQ(stream.GetSize(), size);
}

TEST(DiskStream, AFailedReadRaisesAndKeepsThePosition)
{
    // The block path, then the byte path, each on a disk of its own: blocks
    // that failed once are listed bad and skipped afterwards.
    for (const int32_t count : {1024, 1000}) {
        TCountingDisk disk(16);
        // The bad blocks cover bytes 2048 to 3071. Both reads start at 2048, and the shorter one
        // ends at 3047, so it touches both blocks too.
        disk.unreadable = {4, 5};
        TDiskStream stream(&disk);
        ASSERT_EQ(stream.Seek(4 * 512, TSeekOrigin::Beginning), 4 * 512);
        std::vector<uint8_t> buffer(1024);
        EXPECT_THROW(stream.Read(buffer.data(), count), EReadError) << count << " bytes";
        // The position stays at the start of the failed read, so a caller that catches the error
        // knows where it stands.
        EXPECT_EQ(stream.GetPosition(), 4 * 512);
    }
}

TEST(DiskStream, LongUnalignedReadsAreSplitForTheBytePath)
{
    // Twice the largest transfer and 8 blocks more, so the read from offset 100 ends well inside
    // the disk and is not cut short by its end.
    const int64_t blocks = (TDisk::MaxByteTransfer / 512) * 2 + 8;
    TCountingDisk disk(blocks);
    TDiskStream stream(&disk);
    const int32_t count = static_cast<int32_t>(TDisk::MaxByteTransfer) + 4000;
    ASSERT_EQ(stream.Seek(100, TSeekOrigin::Beginning), 100);
    std::vector<uint8_t> buffer(static_cast<size_t>(count));
    ASSERT_EQ(stream.Read(buffer.data(), count), count);
    EXPECT_EQ(buffer, disk.bytes(100, buffer.size()));
    // The count is 4000 bytes over the largest transfer, so one call cannot serve it and two are
    // enough.
    EXPECT_EQ(disk.byteReads, 2);
}

// The lock count goes from 1 to 2 while the stream lives and back to 1 after it. The stream gives
// back the one open it took, so the disk stays open for the other user.
TEST(DiskStream, TheStreamHoldsItsOwnOpenOnly)
{
    TCountingDisk disk(8);
    ASSERT_TRUE(disk.open(false));
    {
        TDiskStream stream(&disk);
        EXPECT_EQ(disk.getLockCount(), 2u);
    }
    EXPECT_EQ(disk.getLockCount(), 1u);
    disk.close();
}

}  // namespace
}  // namespace vestrel
