// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPixmap>
#include <QTableWidget>
#include <QTest>
#include <regex>

#include "core/lang.h"
#include "core/texts.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "tools/diskinfowindow.h"
#include "toolstest.h"

namespace vestrel::test {
namespace {

// Checks the rows that the disk information window shows for a disk against the reports of
// independent tools and against values set by the tests. The fixture makes a window with the
// internal rows on; a test builds a disk, hands it to show(), which waits until the window is
// filled, and then looks rows up by key through value() or values(). ToolValue() takes the
// expected number from a saved report or from a tool run on the spot. A lookup that fails in
// value() or ToolValue() answers a text in angle brackets naming the key or pattern, so the failed
// comparison tells what was missing.
std::filesystem::path Image(const std::string& name) { return FixturePath("disk_info", name); }

// The number after "label" on a line of a tool's report.
std::string ToolValue(const std::string& report, const std::string& pattern)
{
    std::smatch match;
    if (!std::regex_search(report, match, std::regex(pattern))) return "<" + pattern + " not in report>";
    // The answer is the first capture group, so each pattern needs one. The text for a miss starts
    // with "<", on which std::stoll throws where a caller goes on to calculate.
    return match[1].str();
}

class DiskInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here leaves form null, which does no harm as the test body is then not run.
        if (!std::filesystem::exists(Image("part.img"))) GTEST_SKIP() << "fixture disk_info missing";
        form = std::make_unique<TFormDiskInfo>();
        // The whole table, as the program started with -debug shows it.
        form->ShowInternals = true;
    }

    // Fills the window for the disk and answers the values of the rows with
    // the key, in table order.
    void show(TDisk* disk)
    {
        form->SetDisk(disk);
        // Filling goes on after SetDisk() returns, so events are pumped until it ends; rows read
        // earlier could be missing. A failed assertion leaves only show(), not the test that
        // called it.
        ASSERT_TRUE(QtPumpUntil([&] { return !form->isFilling(); }));
    }
    std::vector<std::string> values(const std::string& key) const
    {
        std::vector<std::string> found;
        const QString name = QString::fromStdString(vestrel::tr(key));
        // Column 1 holds the label in the current language and column 2 the value. A label can
        // come back, once for each partition for instance, so every match is kept.
        for (int row = 0; row < form->StringGrid1->rowCount(); ++row)
            if (form->StringGrid1->item(row, 1)->text() == name)
                found.push_back(form->StringGrid1->item(row, 2)->text().toStdString());
        return found;
    }
    std::string value(const std::string& key) const
    {
        auto found = values(key);
        // Exactly one row is wanted: asking for a key that two partitions both show gives "<2 rows
        // of ...>" instead of silently picking the first.
        return found.size() == 1 ? found[0] : "<" + std::to_string(found.size()) + " rows of " + key + ">";
    }

    // Declared before form, so it is built earlier and outlives the window.
    TWindowEnvironment environment;
    std::unique_ptr<TFormDiskInfo> form;
};

TEST_F(DiskInfoTest, PartitionedDiskListsDiskPartitionsAndTheirVolumes)
{
    TImageDisk disk(Image("part.img").string());
    disk.scanPartitionTable();
    show(&disk);
    const std::string fsstat = ReadWholeFile(Image("part_p1.fsstat"));
    const std::string dumpe2fs = ReadWholeFile(Image("part_p2.dumpe2fs"));
    // The table is read by sfdisk from the same image during the test, while the reports on the
    // two volumes were saved with the fixture.
    const std::string sfdisk = RunTool({"sfdisk", "-d", Image("part.img").string()}).output;

    EXPECT_EQ(value("diskinfo_diskbytesize"), std::to_string(48 << 20));
    // 48 MiB are 50331648 bytes, or 98304 blocks of 512.
    EXPECT_EQ(value("diskinfo_blockcount"), std::to_string((48 << 20) / 512));
    EXPECT_EQ(value("diskinfo_imagefilename"), Image("part.img").string());
    EXPECT_EQ(value("diskinfo_numberofPartitions"), "2");
    // The window counts partitions from 0 and sfdisk from 1, so its part.img2 is partition 1 here.
    EXPECT_EQ(values("diskinfo_partitionNo"), (std::vector<std::string>{"0", "1"}));
    // The partitions' places as sfdisk reads the table.
    const std::string start1 = ToolValue(sfdisk, R"(part.img1 : start= *(\d+))");
    const std::string start2 = ToolValue(sfdisk, R"(part.img2 : start= *(\d+))");
    const std::string size2 = ToolValue(sfdisk, R"(part.img2 : start= *\d+, size= *(\d+))");
    EXPECT_EQ(values("diskinfo_FirstBlock"), (std::vector<std::string>{start1, start2}));
    // The last block is inclusive: a partition that starts at 2048 and has 1000 sectors ends at
    // 3047.
    EXPECT_EQ(values("diskinfo_LastBlock")[1], std::to_string(std::stoll(start2) + std::stoll(size2) - 1));
    // The whole disk holds no volume; each partition its own.
    EXPECT_EQ(values("diskinfo_volumefs"), (std::vector<std::string>{"FAT", "EXT2/3"}));
    EXPECT_EQ(value("diskinfo_FATType"), "FAT32");
    // The line end in the pattern takes only a line that stops after the number, not one where a
    // range goes on.
    EXPECT_EQ(value("diskinfo_FATRootDirCluster"), ToolValue(fsstat, R"(Root Directory: (\d+)\n)"));
    // fsstat gives the place in sectors and the window in bytes, hence the 512.
    EXPECT_EQ(value("diskinfo_FATDataOfs"), std::to_string(std::stoll(ToolValue(fsstat, R"(Data Area: (\d+))")) * 512));
    const int64_t lastCluster = std::stoll(ToolValue(fsstat, R"(Total Cluster Range: 2 - (\d+))"));
    // FAT numbers its data clusters from 2, so a range of 2 - 101 has 100 of them, one less than
    // the last number.
    EXPECT_EQ(value("diskinfo_FATClusterCount"), std::to_string(lastCluster - 1));
    EXPECT_EQ(value("diskinfo_EXT2blockcount"), ToolValue(dumpe2fs, R"(Block count: +(\d+))"));
    EXPECT_EQ(value("diskinfo_EXT2InodesCount"), ToolValue(dumpe2fs, R"(Inode count: +(\d+))"));
    EXPECT_EQ(value("diskinfo_EXT2BlocksPerGroup"), ToolValue(dumpe2fs, R"(Blocks per group: +(\d+))"));
    EXPECT_EQ(value("diskinfo_EXT2INodeSize"), ToolValue(dumpe2fs, R"(Inode size:\s+(\d+))"));

    // The text: header, the title row's empty line, the rows, separators as
    // empty lines, and the grid's empty last row.
    const std::string text = form->GetInfoText();
    const std::string header = vestrel::trFmt("diskinfo_dumpheader", disk.getName()) + "\r\n\r\n\r\n";
    ASSERT_EQ(text.substr(0, header.size()), header);
    EXPECT_NE(text.find(vestrel::tr("diskinfo_numberofPartitions") + ": 2\r\n"), std::string::npos);
    // The second partition's rows must follow an empty line, which proves the separator between
    // the blocks.
    EXPECT_NE(text.find("\r\n\r\n" + vestrel::tr("diskinfo_partitionNo") + ": 1\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    EXPECT_EQ(form->StringGrid1->item(form->StringGrid1->rowCount() - 1, 1)->text(), "");

    // The window as it looks, kept beside the build.
    form->resize(666, 595);
    std::filesystem::create_directories(std::string(VESTREL_BINARY_DIR) + "/screenshots");
    // grab() renders the widget into a pixmap, so the window need not be on the screen.
    EXPECT_TRUE(form->grab().save(QString(VESTREL_BINARY_DIR) + "/screenshots/diskinfo_partitioned.png"));

    // Copy all and copy row; with no row chosen nothing is copied.
    form->MenuItemCopyClick();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), text);
    // The clipboard still holds the whole text, so a known one replaces it: only then can a copy
    // that did nothing be told from one that copied again.
    QApplication::clipboard()->setText("untouched");
    form->StringGrid1->setCurrentCell(-1, -1);
    form->MenuItemCopyRowClick();
    EXPECT_EQ(QApplication::clipboard()->text(), "untouched");
    form->StringGrid1->setCurrentCell(0, 1);
    form->MenuItemCopyRowClick();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), vestrel::tr("diskinfo_name") + ": " + disk.getName());
}

TEST_F(DiskInfoTest, AUserSeesWhatTheDiskIsAndItsPartitionsButNoInternals)
{
    TImageDisk disk(Image("part.img").string());
    disk.scanPartitionTable();
    // SetUp() turned the internal rows on; they are turned off before the window is filled.
    form->ShowInternals = false;
    show(&disk);
    const std::string sfdisk = RunTool({"sfdisk", "-d", Image("part.img").string()}).output;
    EXPECT_EQ(value("diskinfo_kind"), vestrel::tr("diskinfo_kind_image"));
    EXPECT_EQ(value("diskinfo_imagefilename"), Image("part.img").string());
    // The size stands twice, in readable form and as exact bytes: 50331648 for this image.
    EXPECT_EQ(value("diskinfo_disksize"), SizeToText(48 << 20) + " (" + std::to_string(48 << 20) + " bytes)");
    EXPECT_EQ(value("diskinfo_numberofPartitions"), "2");
    const std::string size2 = ToolValue(sfdisk, R"(part.img2 : start= *\d+, size= *(\d+))");
    // sfdisk counts in sectors of 512 bytes, the row in bytes.
    const uint64_t bytes2 = std::stoull(size2) * 512;
    EXPECT_EQ(values("diskinfo_partsize").at(1), SizeToText(bytes2) + " (" + std::to_string(bytes2) + " bytes)");
    EXPECT_EQ(values("diskinfo_volumefs"), (std::vector<std::string>{"FAT", "EXT2/3"}));
    EXPECT_EQ(value("diskinfo_FATType"), "FAT32");
    // One of these keys, diskinfo_FATRootDirCluster, is found for the same image when the
    // internals are on, so its absence here comes from the switch and not from the disk.
    for (const char* internal : {"diskinfo_disktype", "diskinfo_id", "diskinfo_isfilteredDisk", "diskinfo_lockcount",
                                 "diskinfo_physicalblockofs", "diskinfo_AutoAddBadBlocks", "diskinfo_parentBaseBlock",
                                 "diskinfo_volumeUseMarkerBitmap", "diskinfo_FATRootDirCluster"})
        EXPECT_TRUE(values(internal).empty()) << internal;

    // Escape closes it, and so does Return, on its OK button.
    for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
        // The key before has closed the window, so it is shown anew for each one.
        form->show();
        form->activateWindow();
        // The window system activates a window in its own time, so the key is held back until that
        // has happened.
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
        // The key goes to the table and not to the button, as it would while a user looks through
        // the rows.
        QTest::keyClick(form->StringGrid1, key);
        EXPECT_FALSE(form->isVisible()) << key;
    }
}

// One volume per image, each row checked against what the formatter's
// companion tool reads.
TEST_F(DiskInfoTest, FatVolumesMatchFsck)
{
    // The same text picks the image and its reports and makes up the expected type, "FAT12" for
    // "12".
    for (const char* bits : {"12", "16", "32"}) {
        SCOPED_TRACE(bits);
        TImageDisk disk(Image(std::string("fat") + bits + ".img").string());
        show(&disk);
        const std::string fsck = ReadWholeFile(Image(std::string("fat") + bits + ".fsck"));
        const std::string minfo = ReadWholeFile(Image(std::string("fat") + bits + ".minfo"));
        EXPECT_EQ(value("diskinfo_FATType"), std::string("FAT") + bits);
        EXPECT_EQ(value("diskinfo_volumefs"), "FAT");
        EXPECT_EQ(value("diskinfo_FATClusterCount"), ToolValue(fsck, R"((\d+) data clusters)"));
        EXPECT_EQ(value("diskinfo_FATDataOfs"), ToolValue(fsck, R"(Data area starts at byte (\d+))"));
        EXPECT_EQ(value("diskinfo_volumeallocblocksize"), ToolValue(fsck, R"((\d+) bytes per cluster)"));
        // FAT32 keeps its root directory in a cluster chain like any other folder; only FAT12 and
        // FAT16 have one of fixed place and size.
        if (std::string(bits) != "32") {
            EXPECT_EQ(value("diskinfo_FATRootDirOfs"), ToolValue(fsck, R"(Root directory starts at byte (\d+))"));
            // A directory entry takes 32 bytes, so 512 slots would make 16384 bytes.
            EXPECT_EQ(std::stoll(value("diskinfo_FATRootDirSize")),
                      32 * std::stoll(ToolValue(minfo, R"(max available root directory slots: (\d+))")));
        }
        EXPECT_EQ(value("diskinfo_FATenableReverseLookupTable"), "1");
        // These images hold a volume from their first sector on and no partition table: the count
        // is 0 and no partition row may appear.
        EXPECT_EQ(value("diskinfo_numberofPartitions"), "0");
        EXPECT_TRUE(values("diskinfo_partitionNo").empty());
    }
}

TEST_F(DiskInfoTest, ExfatNtfsExt3IsoAndHfsVolumes)
{
    {
        TImageDisk disk(Image("exfat.img").string());
        show(&disk);
        const std::string fsstat = ReadWholeFile(Image("exfat.fsstat"));
        EXPECT_EQ(value("diskinfo_volumefs"), "ExFAT");
        // fsstat names the sector, the window the byte, so the number is multiplied by 512.
        EXPECT_EQ(value("diskInfo_exfat_fatOfs"), std::to_string(std::stoll(ToolValue(fsstat, R"(FAT 1: (\d+))")) * 512));
        EXPECT_EQ(value("diskInfo_exfat_rootOfs"),
                  std::to_string(std::stoll(ToolValue(fsstat, R"(Root Directory: (\d+))")) * 512));
    }
    {
        TImageDisk disk(Image("ntfs.img").string());
        show(&disk);
        const std::string ntfsinfo = ReadWholeFile(Image("ntfs.ntfsinfo"));
        const std::string fsstat = ReadWholeFile(Image("ntfs.fsstat"));
        EXPECT_EQ(value("diskinfo_volumefs"), "NTFS");
        EXPECT_EQ(value("diskinfo_NTFSBootSeecValid"), "1");
        // mkntfs keeps the last sector of the 1 GiB for the backup boot
        // sector: the boot sector counts one sector less.
        EXPECT_EQ(value("diskinfo_NTFSTotalSectors"),
                  std::to_string(std::stoll(ToolValue(fsstat, R"(Total Sector Range: 0 - (\d+))")) + 1));
        EXPECT_EQ(value("diskinfo_NTFSBytesPerClus"), ToolValue(ntfsinfo, R"(Cluster Size: (\d+))"));
        EXPECT_EQ(value("diskinfo_NTFSBytesPerFileRecord"), ToolValue(ntfsinfo, R"(MFT Record Size: (\d+))"));
        EXPECT_EQ(value("diskinfo_NTFSBytesPerIndexBlock"), ToolValue(ntfsinfo, R"(Index Block Size: (\d+))"));
        EXPECT_EQ(value("diskinfo_NTFSMetaMftStartLcn"), ToolValue(ntfsinfo, R"(LCN of Data Attribute for FILE_MFT: (\d+))"));
        EXPECT_EQ(value("diskinfo_NTFSMetaMftMirrorStartLcn"),
                  ToolValue(ntfsinfo, R"(LCN of Data Attribute for File_MFTMirr: (\d+))"));
        // Clusters are numbered from 0 here, so the count is the last number plus one: 0 - 99 are
        // 100 clusters.
        EXPECT_EQ(value("diskinfo_NTFSCountOfClusters"),
                  std::to_string(std::stoll(ToolValue(fsstat, R"(Total Cluster Range: 0 - (\d+))")) + 1));
        EXPECT_TRUE(values("diskinfo_NTFSRecordPoolPMFTNo").empty());
    }
    {
        TImageDisk disk(Image("ext3.img").string());
        show(&disk);
        const std::string dumpe2fs = ReadWholeFile(Image("ext3.dumpe2fs"));
        EXPECT_EQ(value("diskinfo_volumefs"), "EXT2/3");
        EXPECT_EQ(value("diskinfo_EXT2RevMajor"), ToolValue(dumpe2fs, R"(Filesystem revision #: +(\d+))"));
        EXPECT_EQ(value("diskinfo_EXT2blockcount"), ToolValue(dumpe2fs, R"(Block count: +(\d+))"));
        EXPECT_EQ(value("diskinfo_EXT2INodesPerGroup"), ToolValue(dumpe2fs, R"(Inodes per group: +(\d+))"));
        // The row is a flag, while dumpe2fs names the feature only where the volume has it;
        // finding the word gives the expected 1 or 0.
        EXPECT_EQ(value("diskinfo_EXT2SparseSuper"), dumpe2fs.find("sparse_super") != std::string::npos ? "1" : "0");
        EXPECT_EQ(value("diskinfo_volumeallocblocksize"), ToolValue(dumpe2fs, R"(Block size: +(\d+))"));
    }
    {
        TImageDisk disk(Image("joliet.iso").string());
        show(&disk);
        const std::string isoinfo = ReadWholeFile(Image("joliet.isoinfo"));
        EXPECT_EQ(value("diskinfo_volumefs"), "ISO");
        // CD001 is the identifier that ISO 9660 puts in its volume descriptors.
        EXPECT_EQ(value("diskinfo_ISOstd_id"), "CD001");
        // The Joliet descriptor is read: its texts are UCS-2, whose high NUL
        // bytes show as blanks, at the field's full length.
        EXPECT_EQ(value("diskinfo_ISOVD_typ"), "2");
        // Takes the second byte of each pair, the low one as Joliet stores the high byte first: "
        // V O L" becomes "VOL". The blanks that fill up the field are cut off, and a text of
        // blanks alone gives an empty one, since npos + 1 is 0. This fits only characters whose
        // high byte is zero.
        auto ucs2 = [](const std::string& shown) {
            std::string low;
            for (size_t i = 1; i < shown.size(); i += 2) low += shown[i];
            return low.substr(0, low.find_last_not_of(' ') + 1);
        };
        const std::string volumeId = value("diskinfo_ISOvol_id");
        // The field is 32 bytes long, room for 16 characters of two bytes, and is shown without
        // being cut.
        EXPECT_EQ(volumeId.size(), 32u);
        EXPECT_EQ(volumeId.find('\0'), std::string::npos);
        EXPECT_EQ(ucs2(volumeId), ToolValue(isoinfo, R"(Volume id: (.*)\n)"));
        EXPECT_EQ(value("diskinfo_ISOvol_spc_size"), ToolValue(isoinfo, R"(Volume size is: (\d+))"));
        EXPECT_EQ(value("diskinfo_ISOlog_blc_size"), ToolValue(isoinfo, R"(Logical block size is: (\d+))"));
        EXPECT_EQ(value("diskinfo_ISOvol_set_size"), ToolValue(isoinfo, R"(Volume set size is: (\d+))"));
        // Joliet's 128 bytes hold the first 64 characters of the name.
        EXPECT_EQ(ucs2(value("diskinfo_ISOdata_prep_id")),
                  ToolValue(isoinfo, R"(Data preparer id: (.*)\n)").substr(0, 64));
        // xorriso leaves the expiration date unset: all digits zero.
        EXPECT_EQ(value("diskinfo_ISOvol_expi_datime"), "N/A");
        // The counterpart of the line above: a date that is set must not show as missing.
        EXPECT_NE(value("diskinfo_ISOvol_creat_datime"), "N/A");
    }
    {
        const auto plus = FixturePath("hfs_images", "plus512.img");
        // This block stands last so that the four above it have run even where the other fixture
        // is missing.
        if (!std::filesystem::exists(plus)) GTEST_SKIP() << "fixture hfs_images missing";
        TImageDisk disk(plus.string());
        show(&disk);
        const std::string fsstat = RunTool({"fsstat", plus.string()}).output;
        EXPECT_EQ(value("diskinfo_volumefs"), "HFS");
        // The volume header of HFS Plus lies 1024 bytes from the start of the volume, which here
        // is the start of the image.
        EXPECT_EQ(value("diskinfo_HFSVolumeHeaderOfs"), "1024");
        EXPECT_EQ(value("diskinfo_volumeallocblocksize"), ToolValue(fsstat, R"(Block Size: (\d+))"));
        // Blocks count from 0, so the last number plus one is how many there are.
        EXPECT_EQ(std::stoll(value("diskinfo_HFSAllocBlockCount")),
                  std::stoll(ToolValue(fsstat, R"(Block Range: 0 - (\d+))")) + 1);
    }
}

TEST_F(DiskInfoTest, NulBytesOfFixedTextsShowAsBlanks)
{
    // A NUL between two letters and two at the end: the text must not stop at the first one, and
    // five bytes must stay five characters.
    const uint8_t bytes[] = {'A', 0, 'B', 0, 0};
    EXPECT_EQ(FixedText(bytes, sizeof bytes), "A B  ");
}

TEST_F(DiskInfoTest, RaidSetShowsItsLayout)
{
    TRAIDDisk raid("hwraid0");
    TRAIDParameters params(rtRAID5, 3, 0, 64, prBackwardDyn);
    params.setFirstSector(0, 63);
    // The number is above 2147483647, so a row that passed it through a signed 32-bit value would
    // show something else.
    params.setFirstSector(1, 3000000000LL);
    params.setDiskOrderText("3-1-2");
    raid.setRAIDParameters(params);
    show(&raid);
    EXPECT_EQ(value("diskinfo_RaidProductID"), "hwraid0");
    EXPECT_EQ(value("diskinfo_RaidType"), "RAID5");
    EXPECT_EQ(value("diskinfo_RaidNumOfRotDisks"), "3");
    // The order text counts disks from 1 and the row from 0, so "3-1-2" shows as 2, 0, 1. These
    // lists end each entry with a comma and a blank, the last one too.
    EXPECT_EQ(value("diskinfo_RaidRotationTranslation"), "2, 0, 1, ");
    // The third disk was given no first sector and shows 0.
    EXPECT_EQ(value("diskinfo_RaidFirstSectors"), "63, 3000000000, 0, ");
    EXPECT_EQ(value("diskinfo_RaidParityRotation"), "backwarddyn");
    EXPECT_EQ(value("diskinfo_RaidStripeSectors"), "64");
    // A RAID set is no image file, so the row with the file's name must be absent.
    EXPECT_TRUE(values("diskinfo_imagefilename").empty());
}

// A disk whose every read raises, as a failing driver may.
class TRaisingDisk : public TImageDisk {
public:
    using TImageDisk::TImageDisk;
    // The image's own scattered reads would go round the raising reads.
    bool readBlocksScattered(std::span<const TBlockTarget>, int64_t) override { return false; }

protected:
    // Throws where a failed read would answer false, so the window has to cope with an exception
    // while it looks for a volume.
    bool readBlocksImpl(uint32_t, void*, int64_t) override { throw std::runtime_error("device gone"); }
};

TEST_F(DiskInfoTest, ADiskWhoseReadsRaiseShowsItsRowsWithoutVolume)
{
    TRaisingDisk disk(Image("fat16.img").string());
    show(&disk);
    // The size, 16777216 bytes, is known without reading blocks, so this row shows although the
    // reads raise.
    EXPECT_EQ(value("diskinfo_diskbytesize"), std::to_string(16 << 20));
    EXPECT_TRUE(values("diskinfo_volumefs").empty());
    // The same image with working reads, in the same window: the exception must not have left it
    // unable to show the next disk.
    TImageDisk good(Image("fat16.img").string());
    show(&good);
    EXPECT_EQ(value("diskinfo_FATType"), "FAT16");
}

TEST_F(DiskInfoTest, NoDiskGivesNoTextAndAnUnreadableImageNoVolume)
{
    // No disk has been set yet at this point, so there is not even a header line.
    EXPECT_EQ(form->GetInfoText(), "");
    // Nothing makes this file; the disk over it counts 0 blocks, and the window still fills its
    // rows.
    TImageDisk missing((environment.dir() / "absent.img").string());
    show(&missing);
    EXPECT_EQ(value("diskinfo_blockcount"), "0");
    EXPECT_TRUE(values("diskinfo_volumefs").empty());
    EXPECT_EQ(value("diskinfo_numberofPartitions"), "0");
}

}  // namespace
}  // namespace vestrel::test
