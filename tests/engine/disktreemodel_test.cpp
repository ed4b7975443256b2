#include "engine/disktreemodel.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/gcommon.h"
#include "disks/diskmanager.h"
#include "enginetest.h"
#include "engine/recoverymounter.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TMemoryDisk;

class TImagesOnlyManager final : public TDiskManager {
public:
    void scanForPartitions() override {}
};

void MakeFatImage(const fs::path& path)
{
    auto made = test::RunTool({"mkfs.fat", "-C", path.string(), "1024"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
}

// 8 MiB with two GPT partitions.
void MakePartitionedImage(const fs::path& path)
{
    test::WriteWholeFile(path, "");
    fs::resize_file(path, 8 * 1024 * 1024);
    auto made = test::RunTool({"sgdisk", "-n", "1:2048:4095", "-n", "2:4096:0", path.string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
}

std::unique_ptr<TMemoryDisk> Disk(const std::string& name, uint32_t type, bool whole, bool lost,
                                  const std::string& mountPoint)
{
    auto disk = std::make_unique<TMemoryDisk>(512, 2048);
    disk->setName(name);
    disk->setDiskType(type);
    disk->setWholePhysicalDisk(whole);
    disk->setLost(lost);
    disk->setMountPoint(mountPoint);
    return disk;
}

TEST(DiskTreeModel, DiskTextsFollowTheChosenParts)
{
    struct Case {
        std::string name;
        uint32_t type;
        bool whole;
        bool lost;
        std::string mountPoint;
        bool showType;
        bool showAttributes;
        std::string text;
    };
    const Case cases[] = {
        {"DISK00", dtFixed, true, false, "", true, true, "DISK00, 1.00M (Fixed), attr=wmnt="},
        {"/mnt/usb (sdb1)", dtRemovable, false, true, "/mnt/usb", false, true,
         "/mnt/usb (sdb1), 1.00M, attr=lmnt=/mnt/usb"},
        {"sr0", dtCD_DVD, true, true, "", true, false, "sr0, 1.00M (CD_DVD)"},
        {"", dtUnknown, true, false, "", false, false, "Unknown, 1.00M"},
        // Text from a device is no format.
        {"100%s d", dtFixed, true, false, "", false, false, "100%s d, 1.00M"},
    };
    TImagesOnlyManager manager;
    for (const Case& c : cases) {
        auto disk = Disk(c.name, c.type, c.whole, c.lost, c.mountPoint);
        TDiskManagerTreeModel model(&manager, c.showType, c.showAttributes);
        std::string text = "stale";
        model.getText(disk.get(), text);
        EXPECT_EQ(text, c.text);
    }
    TDiskManagerTreeModel model(&manager, true, true);
    std::string text;
    model.getText(&manager, text);
    EXPECT_EQ(text, "Disks");
    TRecoveryMounter other(nullptr);
    model.getText(&other, text);
    EXPECT_EQ(text, "");
}

TEST(DiskTreeModel, ImagesShowKindAndLoss)
{
    struct Case {
        uint32_t type;
        bool whole;
        bool lost;
        int32_t image;
    };
    const Case cases[] = {
        {dtFixed, true, false, 9},     {dtFixed, true, true, 10},   {dtRemovable, true, false, 11},
        {dtCD_DVD, true, true, 12},    {dtFixed, false, false, 13}, {dtRemovable, false, true, 14},
    };
    TImagesOnlyManager manager;
    TDiskManagerTreeModel model(&manager, true, true);
    for (const Case& c : cases) {
        auto disk = Disk("d", c.type, c.whole, c.lost, "");
        EXPECT_EQ(model.getImageIndex(disk.get(), false), c.image) << c.type << c.whole << c.lost;
    }
    TRecoveryMounter other(nullptr);
    EXPECT_EQ(model.getImageIndex(&other, true), 11);
    EXPECT_EQ(model.getImageIndex(nullptr, false), 11);
}

TEST(DiskTreeModel, TheTreeIsTheManagersDisksAndTheirPartitions)
{
    TempDir dir;
    MakePartitionedImage(dir / "parted.img");
    MakeFatImage(dir / "bare.img");
    TImagesOnlyManager manager;
    TDiskManagerTreeModel model(&manager, true, true);
    EXPECT_EQ(model.getRoot(), &manager);
    EXPECT_TRUE(model.isLeaf(&manager)) << "an empty list";
    EXPECT_EQ(model.getChildCount(&manager), 0);

    TDisk* parted = manager.addImageDisk((dir / "parted.img").string(), true);
    TDisk* bare = manager.addImageDisk((dir / "bare.img").string(), true);
    ASSERT_TRUE(parted && bare);
    EXPECT_FALSE(model.isLeaf(&manager));
    ASSERT_EQ(model.getChildCount(&manager), 2);
    EXPECT_EQ(model.getChild(&manager, 0), parted);
    EXPECT_EQ(model.getChild(&manager, 1), bare);
    EXPECT_EQ(model.getChild(&manager, 2), nullptr);
    EXPECT_EQ(model.getChild(&manager, -1), nullptr);

    EXPECT_FALSE(model.isLeaf(parted));
    ASSERT_EQ(model.getChildCount(parted), 2);
    TBaseObject* partition = model.getChild(parted, 1);
    ASSERT_NE(dynamic_cast<TPartition*>(partition), nullptr);
    EXPECT_TRUE(model.isLeaf(partition));
    EXPECT_EQ(model.getChildCount(partition), 0);
    EXPECT_EQ(model.getImageIndex(partition, false), 13);
    EXPECT_THROW(model.getChild(parted, 2), EBadIndex);
    EXPECT_TRUE(model.isLeaf(bare));
    EXPECT_EQ(model.getAuxIndex(parted, 5), 0);

    TRecoveryMounter other(nullptr);
    EXPECT_TRUE(model.isLeaf(&other));
    EXPECT_EQ(model.getChildCount(&other), 0);
    EXPECT_EQ(model.getChild(&other, 0), nullptr);
}

// A FAT stand-in for the mount probe: it mounts where the boot sector
// carries a FAT type text, as every mkfs.fat volume does.
class TBootSectorVolume : public TVolume {
public:
    using TVolume::TVolume;
    bool isAllocationBlockUsed(int64_t) override { return false; }
    bool mount(bool) override
    {
        uint8_t boot[512] = {};
        if (!disk->read(sizeof boot, boot, 0)) return false;
        const bool fat = std::memcmp(boot + 0x36, "FAT1", 4) == 0 || std::memcmp(boot + 0x52, "FAT32", 5) == 0;
        return fat && boot[510] == 0x55 && boot[511] == 0xAA;
    }
};

class DiskManagerServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerVolumeClass(TFileSystemType::FAT, [](TDisk* disk, TScanParams* params) -> std::unique_ptr<TVolume> {
            return std::make_unique<TBootSectorVolume>(disk, params);
        });
        InstallDiskManagerServices(manager_);
    }
    void TearDown() override { registerVolumeClass(TFileSystemType::FAT, {}); }

    TempDir dir_;
    TImagesOnlyManager manager_;
};

TEST_F(DiskManagerServices, ABareVolumeImageIsNoWholeDisk)
{
    MakeFatImage(dir_ / "bare.img");
    MakePartitionedImage(dir_ / "parted.img");
    test::WriteWholeFile(dir_ / "empty.img", std::string(1024 * 1024, '\0'));

    TDisk* bare = manager_.addImageDisk((dir_ / "bare.img").string(), true);
    TDisk* parted = manager_.addImageDisk((dir_ / "parted.img").string(), true);
    TDisk* empty = manager_.addImageDisk((dir_ / "empty.img").string(), true);
    ASSERT_TRUE(bare && parted && empty);
    EXPECT_FALSE(bare->isWholePhysicalDisk());
    EXPECT_TRUE(parted->isWholePhysicalDisk());
    EXPECT_TRUE(empty->isWholePhysicalDisk());
    // The probe gives back the open its mount made: only the image's own remains.
    EXPECT_EQ(bare->getLockCount(), empty->getLockCount());
    EXPECT_EQ(bare->getLockCount(), 1u);
}

TEST_F(DiskManagerServices, TheTreeDumpLogsEveryNode)
{
    MakePartitionedImage(dir_ / "parted.img");
    manager_.addImageDisk((dir_ / "parted.img").string(), true);
    test::TLogCapture log(TLogLevel::Info);
    manager_.dumpTree();
    EXPECT_TRUE(log.contains("+-[0]- Disks"));
    EXPECT_TRUE(log.contains("+-[0.0]- Image file (parted.img), 8.00M (Unknown), attr=wmnt="));
    EXPECT_TRUE(log.contains("+-[0.0.1]- "));
    EXPECT_FALSE(log.contains("+-[0.0.2]- "));
}

}  // namespace
}  // namespace vestrel
