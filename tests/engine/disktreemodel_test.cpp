// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/disktreemodel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "core/containers.h"
#include "disks/diskmanager.h"
#include "engine/recoverymounter.h"
#include "enginetest.h"
#include "filesystems/registration.h"
#include "ntfs/registration.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TMemoryDisk;

// These tests check the disk tree model, the probe that tells a bare volume image from a
// partitioned disk, and the volume facts a listing shows: file system, label, deleted, damaged,
// unsupported. They work on a manager whose partition scan does nothing, so the disks it lists are
// the images a test adds. Images come from mkfs and partitioning tools run into temporary
// directories, or from shared fixtures. Where a volume is described, blkid reads the same image
// and its answer is the expected value. The tree tests use no registered file systems, while the
// two fixtures further down register theirs before a test runs.
class TImagesOnlyManager final : public TDiskManager {
public:
    void scanForPartitions() override {}
};

// With -C, mkfs.fat creates the file itself and counts the size in blocks of 1024 bytes, so 1024
// makes a 1 MiB image. A failing ASSERT leaves just this helper: the calling test is marked failed
// but goes on.
void MakeFatImage(const fs::path& path)
{
    auto made = test::RunTool({"mkfs.fat", "-C", path.string(), "1024"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
}

// 8 MiB with two GPT partitions.
void MakePartitionedImage(const fs::path& path)
{
    // resize_file needs an existing file, so an empty one is written first; the growth then reads
    // as zeros.
    test::WriteWholeFile(path, "");
    fs::resize_file(path, 8 * 1024 * 1024);
    // Partition 1 covers sectors 2048 to 4095, which is 1 MiB. Partition 2 starts right behind it,
    // and its end of 0 means the last usable sector.
    auto made = test::RunTool({"sgdisk", "-n", "1:2048:4095", "-n", "2:4096:0", path.string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
}

// 512 times 2048 bytes is 1 MiB, which is why the expected texts say 1.00M.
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

// Each case is traced from the disk's settings to one line: name, size, then the type and the
// attributes if the model was built to show them.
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
    // The attributes are letters with no gap before "mnt=": w for a whole disk, l for a lost one.
    // A whole disk without a mount point thus gives "attr=wmnt=", and a lost partition mounted at
    // /mnt/usb gives "attr=lmnt=/mnt/usb". An empty name is shown as Unknown.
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
        // The old content must be replaced; a getText that appended, or left the text alone, would
        // fail here.
        std::string text = "stale";
        model.getText(disk.get(), text);
        EXPECT_EQ(text, c.text);
    }
    TDiskManagerTreeModel model(&manager, true, true);
    std::string text;
    model.getText(&manager, text);
    EXPECT_EQ(text, "Disks");
    // An object that is neither manager nor disk has an empty text. The variable still holds
    // "Disks" from the call before, so this also shows that it is cleared.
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
    // Lost adds one to the index of the plain kind: a whole fixed disk is 9 and becomes 10 when
    // lost, whole removable and CD disks share 11 and 12. A disk that is not whole takes 13 or 14,
    // with fixed and removable types in the same pair.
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
    // Objects that are no disk, and null, fall back to 11, the index a whole removable disk has
    // too.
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
    // The model is built while the manager is still empty, so the later counts show that it reads
    // the manager's list at each call and keeps no copy.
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
    // Under the manager an index outside the list gives null, on either side. Under a disk an
    // index past the end throws EBadIndex instead, as checked below.
    EXPECT_EQ(model.getChild(&manager, 2), nullptr);
    EXPECT_EQ(model.getChild(&manager, -1), nullptr);

    EXPECT_FALSE(model.isLeaf(parted));
    ASSERT_EQ(model.getChildCount(parted), 2);
    // Children count from zero, so index 1 is the second partition of the image.
    TBaseObject* partition = model.getChild(parted, 1);
    ASSERT_NE(dynamic_cast<TPartition*>(partition), nullptr);
    EXPECT_TRUE(model.isLeaf(partition));
    EXPECT_EQ(model.getChildCount(partition), 0);
    EXPECT_EQ(model.getImageIndex(partition, false), 13);
    EXPECT_THROW(model.getChild(parted, 2), EBadIndex);
    // The bare image has no partitions, so it is a leaf although it is a disk.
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
    // Mounts on the content of the first 512 bytes alone; a sector that cannot be read counts as
    // no volume.
    bool mount(bool) override
    {
        uint8_t boot[512] = {};
        if (!disk->read(sizeof boot, boot, 0)) return false;
        // FAT12 and FAT16 keep their type text at 0x36, so four characters match both; FAT32 keeps
        // it at 0x52. The text is needed beside the 0x55 0xAA ending, because the boot sector of a
        // partitioned disk ends the same way.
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

    // Declared before the manager so that it is destroyed after it: the manager and its image
    // disks go first, then the directory that holds the files.
    TempDir dir_;
    TImagesOnlyManager manager_;
};

// Three images separate the cases: a file system from the first sector on is no whole disk, while
// a partition table, or nothing at all, leaves the image a whole disk.
TEST_F(DiskManagerServices, ABareVolumeImageIsNoWholeDisk)
{
    MakeFatImage(dir_ / "bare.img");
    MakePartitionedImage(dir_ / "parted.img");
    // 1 MiB of zeros has neither a table nor a boot sector. It is never mounted successfully, so
    // its lock count serves as the measure for the bare image.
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

// The bracketed numbers are the path of child indices from the root: 0.0 is the first disk and
// 0.0.1 its second partition. With two partitions in the image, 0.0.2 must not appear.
TEST_F(DiskManagerServices, TheTreeDumpLogsEveryNode)
{
    MakePartitionedImage(dir_ / "parted.img");
    manager_.addImageDisk((dir_ / "parted.img").string(), true);
    // The capture has to exist before the dump, or its lines would be missed.
    test::TLogCapture log(TLogLevel::Info);
    manager_.dumpTree();
    EXPECT_TRUE(log.contains("+-[0]- Disks"));
    EXPECT_TRUE(log.contains("+-[0.0]- Image file (parted.img), 8.00M (Unknown), attr=wmnt="));
    EXPECT_TRUE(log.contains("+-[0.0.1]- "));
    EXPECT_FALSE(log.contains("+-[0.0.2]- "));
}

// What blkid finds at a byte offset of an image: its export lines by name,
// with the blanks it escapes put back.
std::map<std::string, std::string> Blkid(const fs::path& image, int64_t offset = 0)
{
    // -p probes the image directly and bypasses blkid's cache; the export format prints one
    // NAME=value per line.
    std::vector<std::string> argv{"blkid", "-p", "-o", "export"};
    if (offset > 0) argv.insert(argv.end(), {"-O", std::to_string(offset)});
    argv.push_back(image.string());
    const test::ToolResult result = test::RunTool(argv);
    std::map<std::string, std::string> values;
    std::stringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        // Lines without an equals sign are passed over, so output with no values ends as an empty
        // map.
        if (equals == std::string::npos) continue;
        std::string value;
        for (size_t i = equals + 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        values[line.substr(0, equals)] = value;
    }
    return values;
}

// The file system's name as blkid's type and version give it.
std::string BlkidFileSystemName(const std::map<std::string, std::string>& found)
{
    const std::string type = found.count("TYPE") ? found.at("TYPE") : "";
    // blkid calls FAT12, FAT16 and FAT32 all vfat; the version tells them apart and is already the
    // name wanted.
    if (type == "vfat") return found.count("VERSION") ? found.at("VERSION") : "";
    const std::map<std::string, std::string> names{{"ext2", "ext2"},   {"ext3", "ext3"},       {"ntfs", "NTFS"},
                                                   {"exfat", "exFAT"}, {"iso9660", "ISO 9660"}, {"hfsplus", "HFS+"},
                                                   {"hfs", "HFS"}};
    const auto name = names.find(type);
    // A type outside the table gives an empty name, which callers must not mistake for a match.
    return name == names.end() ? "" : name->second;
}

class DiskVolumeFacts : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterFileSystems();
        RegisterNTFS();
    }
    TImagesOnlyManager manager_;
};

TEST_F(DiskVolumeFacts, EachFileSystemGivesTheLabelAndKindThatBlkidReads)
{
    struct Case {
        const char* script;
        const char* image;
    };
    // Labelled volumes of every file system, and unlabelled ones (mkfs.fat's
    // "NO NAME", mkfs.exfat's empty label entry, no $Volume name, an empty
    // s_volume_name).
    const Case cases[] = {
        {"disk_info", "fat12.img"},        {"disk_info", "fat16.img"},         {"disk_info", "fat32.img"},
        {"disk_info", "exfat.img"},        {"disk_info", "ntfs.img"},          {"disk_info", "ext3.img"},
        {"disk_info", "joliet.iso"},       {"iso_images", "x_jr.iso"},         {"hfs_images", "journaled.img"},
        {"hfs_images", "plus512.img"},     {"hfs_images", "wrap4096.img"},     {"hfs_images", "plain_hfs.img"},
        {"wizard_road", "probe/fat.img"},  {"wizard_road", "probe/exfat.img"}, {"wizard_road", "probe/ntfs.img"},
        {"wizard_road", "probe/ext3.img"}, {"ext2_images", "ext2_1k_128.img"}, {"wizard_road", "probe/iso.iso"},
    };
    for (const Case& c : cases) {
        const fs::path image = test::FixturePath(c.script, c.image);
        const std::map<std::string, std::string> theirs = Blkid(image);
        // Without this check an image blkid cannot name would compare empty with empty.
        ASSERT_FALSE(BlkidFileSystemName(theirs).empty()) << image;
        // Images of one file name are one disk to a manager.
        TImagesOnlyManager manager;
        TDisk* disk = manager.addImageDisk(image.string(), true);
        ASSERT_NE(disk, nullptr) << image;
        // Taken before the description, since that mounts the volume and must leave the count as
        // it found it.
        const uint32_t opens = disk->getLockCount();
        const TDiskVolumeFacts facts = DescribeDiskVolume(*disk);
        EXPECT_NE(facts.type, TFileSystemType::None) << image;
        EXPECT_EQ(facts.fileSystem, BlkidFileSystemName(theirs)) << image;
        EXPECT_EQ(facts.label, theirs.count("LABEL") ? theirs.at("LABEL") : "") << image;
        EXPECT_FALSE(facts.deleted || facts.damaged) << image;
        EXPECT_EQ(disk->getLockCount(), opens) << image << ": the mount gives its open back";
        const std::string text = VolumeFactsText(facts);
        // A label comes first with the kind in brackets, such as "PARTFAT (FAT32)"; without a
        // label the kind stands alone.
        EXPECT_EQ(text, facts.label.empty() ? facts.fileSystem : facts.label + " (" + facts.fileSystem + ")");
    }
}

// Volumes of kinds the program does not read, made at test time: each is
// listed with the kind blkid names, marked not supported; a volume that
// mounts is never marked so.
TEST_F(DiskVolumeFacts, AVolumeOfAKindNotReadIsNamedByItsKindAndMarkedUnsupported)
{
    const test::TempDir dir;
    struct Case {
        std::vector<std::string> make;  // the image's path is the last argument
        const char* file;
        const char* kind;
    };
    const Case cases[] = {{{"mkfs.ext4", "-q", "-F"}, "ext4.img", "ext4"}, {{"mkswap"}, "swap.img", "swap"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A case whose tool is not installed is passed over and does not fail the test.
        if (!test::HaveTool(c.make.front())) continue;
        const fs::path image = dir / c.file;
        ASSERT_EQ(test::RunTool({"truncate", "-s", "16M", image.string()}).exitCode, 0);
        std::vector<std::string> make = c.make;
        make.push_back(image.string());
        ASSERT_EQ(test::RunTool(make).exitCode, 0);
        const std::map<std::string, std::string> theirs = Blkid(image);
        // Makes sure that the tool produced the kind the case is about before the program's answer
        // is judged.
        ASSERT_EQ(theirs.count("TYPE") ? theirs.at("TYPE") : "", c.kind);
        TImagesOnlyManager manager;
        TDisk* disk = manager.addImageDisk(image.string(), true);
        ASSERT_NE(disk, nullptr);
        const uint32_t opens = disk->getLockCount();
        const TDiskVolumeFacts facts = DescribeDiskVolume(*disk);
        // The type stays None because no reader took the volume; the kind is carried by the name
        // alone.
        EXPECT_EQ(facts.type, TFileSystemType::None);
        EXPECT_EQ(facts.fileSystem, c.kind);
        EXPECT_TRUE(facts.unsupported);
        EXPECT_EQ(disk->getLockCount(), opens);
    }
    TImagesOnlyManager manager;
    // The counterpart: ext3 does mount, so it must not be marked.
    TDisk* ext3 = manager.addImageDisk(test::FixturePath("disk_info", "ext3.img").string(), true);
    ASSERT_NE(ext3, nullptr);
    EXPECT_FALSE(DescribeDiskVolume(*ext3).unsupported);
}

// part.img holds FAT32 PARTFAT at block 2048 and ext2 partext at 75776. Its
// table loses the ext2 entry (sfdisk --delete) and the FAT32 volume its
// boot sector; the found volumes are added as a lost-volume scan adds them.
TEST_F(DiskVolumeFacts, FoundVolumesOutsideTheTableAreDeletedAndThoseThatNoLongerMountDamaged)
{
    test::TempDir dir;
    const fs::path original = test::FixturePath("disk_info", "part.img");
    const fs::path image = dir / "part.img";
    // The test damages its image, so it works on a copy and leaves the shared fixture as it is.
    fs::copy_file(original, image);
    const test::ToolResult deleted = test::RunTool({"sfdisk", "--quiet", "--delete", image.string(), "2"});
    ASSERT_EQ(deleted.exitCode, 0) << deleted.output;
    {
        // Opening for both reading and writing keeps the content; output alone would truncate the
        // file. The block closes the stream, so the zeros are in the file before the manager opens
        // it.
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(2048 * 512);
        file.write(std::string(512, '\0').data(), 512);
    }
    // Asked of the untouched original, because the copy has just lost this boot sector and the
    // ext2 table entry.
    const std::map<std::string, std::string> fat = Blkid(original, 2048 * 512);
    const std::map<std::string, std::string> ext = Blkid(original, int64_t{75776} * 512);
    ASSERT_EQ(fat.at("LABEL"), "PARTFAT");
    ASSERT_EQ(ext.at("LABEL"), "partext");

    TDisk* disk = manager_.addImageDisk(image.string(), true);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->getPartitionCount(), 1u) << "the table keeps the FAT32 entry alone";
    TDisk* listed = disk->getPartition(0);
    // Adds a lost partition as a scan would. The plain pointer is taken before the call because
    // addPartition receives the owning pointer itself; null means that the disk refused the
    // partition.
    const auto found = [&](const std::string& name, int64_t first, int64_t last) -> TDisk* {
        std::unique_ptr<TDisk> partition = std::make_unique<TPartition>(name, disk, first, last);
        partition->setLost(true);
        TDisk* kept = partition.get();
        return disk->addPartition(partition) ? kept : nullptr;
    };
    // Both block numbers are inclusive: 16384 blocks from 75776 end at 92159, and the next range
    // starts at 92160.
    TDisk* extFound = found("partext", 75776, 75776 + 16384 - 1);
    TDisk* nothing = found("zeros", 92160, 98303);
    // The name matches the real volume, yet an empty label is expected: the label must come from a
    // mounted volume, never from the partition's name.
    TDisk* insideListed = found("PARTFAT", 4096, 75775);
    TDisk* atStart = found("start", 0, 98303);
    ASSERT_TRUE(extFound && nothing && insideListed && atStart);

    struct Expected {
        TDisk* disk;
        std::string fileSystem;
        std::string label;
        bool deleted;
        bool damaged;
    };
    // Deleted and damaged are independent. The ext2 volume is deleted but still mounts, the listed
    // FAT32 is damaged but not deleted, and the range named zeros is both.
    const Expected expected[] = {
        // A listed volume read from its backup boot sector.
        {listed, BlkidFileSystemName(fat), fat.at("LABEL"), false, true},
        {extFound, BlkidFileSystemName(ext), ext.at("LABEL"), true, false},
        {nothing, "", "", true, true},
        // Over a listed partition: an older volume, not a deleted entry.
        {insideListed, "", "", false, true},
        // The disk's own start: no table lies before it.
        {atStart, "", "", false, true},
    };
    for (const Expected& e : expected) {
        const TDiskVolumeFacts facts = DescribeDiskVolume(*e.disk);
        EXPECT_EQ(facts.fileSystem, e.fileSystem) << e.disk->getName();
        EXPECT_EQ(facts.label, e.label) << e.disk->getName();
        EXPECT_EQ(facts.deleted, e.deleted) << e.disk->getName();
        EXPECT_EQ(facts.damaged, e.damaged) << e.disk->getName();
    }
}

}  // namespace
}  // namespace vestrel
