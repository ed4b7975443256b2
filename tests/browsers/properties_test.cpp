// SPDX-License-Identifier: GPL-3.0-or-later
// The properties window over items of real images: the rows of a FAT32 file
// made by mtools (its cluster as The Sleuth Kit's istat gives it), the edit
// of the cluster's high word that makes the item read another cluster, the
// edits that are refused, the totals of a folder, the summary for the scan
// report, an NTFS file's record number as ifind gives it, and the window
// letting go of its item.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <fstream>

#include "browsers/propertieswindow.h"
#include "browserstest.h"
#include "core/filetimes.h"
#include "core/texts.h"
#include "filesystems/fat.h"
#include "itemwindowstest.h"
#include "ntfs/ntfsvolume.h"

namespace vestrel::test {
namespace {

std::filesystem::path Fixture(const std::string& name) { return FixturePath("item_windows", name); }

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

class PropertiesTest : public ::testing::Test {
protected:
    PropertiesTest() : fat(Fixture("fat32.img"))
    {
        // The whole table, as the program started with -debug shows it.
        form.ShowInternals = true;
        form.ShowRefusal = [this](const std::string&, const std::string& text) { refusals.push_back(text); };
    }

    TWindowEnvironment environment;
    MountedVolume<TFATVolume> fat;
    TFormProperties form;
    std::vector<std::string> refusals;
};

TEST_F(PropertiesTest, FatFileShowsItsClusterAndTheHighWordEditMovesItsData)
{
    ASSERT_TRUE(fat.mounted);
    TVolumeItem* item = ItemAt(fat.root(), "small.txt");
    ASSERT_NE(item, nullptr);
    form.SetItem(item);
    EXPECT_TRUE(form.isVisible());
    // The sector istat lists for the file (the fixture kept it).
    const int64_t smallSector = std::stoll(ReadWholeFile(Fixture("small.sector")));
    EXPECT_EQ(form.valueOf("prop_firstdataCluster"), "5");
    EXPECT_EQ(form.valueOf("prop_firstdataClusterhigh"), "0 / 0x0");
    EXPECT_EQ(form.valueOf("prop_firstdataClusterLow"), "5 / 0x5");
    EXPECT_EQ(form.valueOf("prop_itemname"), "small.txt");
    EXPECT_EQ(form.valueOf("prop_itemsize"), "28 (" + SizeToText(28) + ")");
    EXPECT_EQ(form.valueOf("prop_itemClass"), "TFATVolumeItem");
    EXPECT_EQ(form.valueOf("prop_volClass"), "TFATVolume");
    EXPECT_EQ(form.valueOf("prop_VolName"), "ITEMS");
    EXPECT_EQ(form.valueOf("prop_volClusSize"), "512");
    EXPECT_EQ(form.valueOf("prop_fattype"), "FAT32");
    EXPECT_EQ(form.valueOf("prop_fat_usefatno"), "1");

    form.editValue(form.rowOf("prop_firstdataClusterhigh"), "2");
    EXPECT_TRUE(refusals.empty());
    EXPECT_EQ(form.valueOf("prop_firstdataCluster"), "131077");
    EXPECT_EQ(item->getFirstDataCluster(), 131077);
    // Its 28 bytes now come from the sector 131072 clusters further on,
    // which the fixture filled with the marker.
    std::string data(28, '\0');
    ASSERT_EQ(item->readfileAt(data.data(), 28, 0), 28);
    const std::vector<uint8_t> onDisk = ReadBytes(Fixture("fat32.img"), (smallSector + 131072) * 512, 28);
    EXPECT_EQ(data, std::string(onDisk.begin(), onDisk.end()));
    EXPECT_EQ(data, ReadWholeFile(Fixture("marker.bin")).substr(0, 28));
}

TEST_F(PropertiesTest, UnsoundEditsAreRefusedAndChangeNothing)
{
    ASSERT_TRUE(fat.mounted);
    TVolumeItem* item = ItemAt(fat.root(), "small.txt");
    ASSERT_NE(item, nullptr);
    form.SetItem(item);
    struct Case {
        const char* key;
        const char* text;
    };
    const Case refused[] = {
        {"prop_volClusSize", "0"},           {"prop_volClusSize", "-512"},
        {"prop_volClusSize", "1000"},        {"prop_volClusSize", "many"},
        {"prop_volClusSize", "4294967296"},  {"prop_firstdataClusterhigh", "65536"},
        {"prop_firstdataClusterhigh", "-1"}, {"prop_firstdataClusterhigh", "two"},
        {"prop_VolDiskOfs", "-1"},           {"prop_VolDiskOfs", "83886080"},
    };
    for (const Case& c : refused) {
        const std::string before = form.valueOf(c.key);
        refusals.clear();
        form.editValue(form.rowOf(c.key), c.text);
        EXPECT_EQ(refusals.size(), 1u) << c.key << "=" << c.text;
        EXPECT_EQ(form.valueOf(c.key), before) << c.key << "=" << c.text;
    }
    EXPECT_EQ(fat.volume->getAllocationBlockSize(), 512);
    EXPECT_EQ(fat.volume->diskOffset, 0);
    EXPECT_EQ(item->getFirstDataCluster(), 5);

    // Sound values take effect; a row that is not editable keeps the text
    // typed and changes nothing.
    refusals.clear();
    form.editValue(form.rowOf("prop_volClusSize"), "4096");
    form.editValue(form.rowOf("prop_VolDiskOfs"), "0x200");
    form.editValue(form.rowOf("prop_itemname"), "other");
    EXPECT_TRUE(refusals.empty());
    EXPECT_EQ(fat.volume->getAllocationBlockSize(), 4096);
    EXPECT_EQ(fat.volume->diskOffset, 512);
    EXPECT_EQ(item->name, "small.txt");
}

TEST_F(PropertiesTest, FolderTotalsCountWhatLiesBelowIt)
{
    ASSERT_TRUE(fat.mounted);
    TVolumeItem* docs = ItemAt(fat.root(), "Docs");
    ASSERT_NE(docs, nullptr);
    form.SetItem(docs);
    // src/Docs holds the files the fixture copied: 1500 + 2500 + 6 + 700 bytes.
    EXPECT_EQ(form.valueOf("prop_file_count"), "4");
    EXPECT_EQ(form.valueOf("prop_folder_count"), "1");
    EXPECT_EQ(form.valueOf("prop_overallsize"), SizeToText(1500 + 2500 + 6 + 700));
}

TEST_F(PropertiesTest, ASecondItemDuringTheTotalsEndsTheFirstCalculation)
{
    ASSERT_TRUE(fat.mounted);
    TVolumeItem* root = fat.root();
    TVolumeItem* docs = ItemAt(root, "Docs");
    ASSERT_NE(docs, nullptr);
    // The main window shows a newly selected item while the totals of the
    // first one still process events.
    bool shown = false;
    QTimer::singleShot(0, &form, [&] {
        if (form.totalsRunning()) form.SetItem(docs);
        shown = true;
    });
    form.SetItem(root);
    ASSERT_TRUE(shown);
    EXPECT_EQ(form.item(), docs);
    EXPECT_EQ(form.valueOf("prop_itemname"), "Docs");
    EXPECT_EQ(form.valueOf("prop_file_count"), "4");
    EXPECT_EQ(form.valueOf("prop_folder_count"), "1");
}

TEST_F(PropertiesTest, EscapeStopsTheTotalsAndHidingEndsThem)
{
    ASSERT_TRUE(fat.mounted);
    TVolumeItem* root = fat.root();
    // Without a stop the root counts 10 files in 2 folders.
    form.SetItem(root);
    ASSERT_EQ(form.valueOf("prop_file_count"), "10");
    for (bool byEscape : {true, false}) {
        QTimer::singleShot(0, &form, [&] {
            if (byEscape) {
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(&form, &escape);
            } else {
                form.hide();
            }
        });
        form.SetItem(root);
        EXPECT_NE(form.valueOf("prop_file_count"), "10") << byEscape;
        EXPECT_EQ(form.isVisible(), byEscape);
    }
}

TEST_F(PropertiesTest, AUserSeesWhereTheItemIsAndNotTheProgramsBookkeeping)
{
    ASSERT_TRUE(fat.mounted);
    TVolumeItem* item = ItemAt(fat.root(), "Docs/Inner/four.bin");
    ASSERT_NE(item, nullptr);
    form.SetItem(item);
    const std::string cluster = form.valueOf("prop_firstdataCluster");
    const std::string attributes = form.valueOf("prop_attributes");
    form.ShowInternals = false;
    form.SetItem(item);
    EXPECT_EQ(form.valueOf("prop_itemname"), "four.bin");
    EXPECT_EQ(form.valueOf("prop_itemPath"), form.valueOf("prop_VolName") + "/Docs/Inner/four.bin");
    EXPECT_EQ(form.valueOf("prop_firstdataCluster"), cluster);
    EXPECT_EQ(form.valueOf("prop_attributes"), attributes);
    for (const char* shown : {"prop_itemsize", "prop_DateModified", "prop_itemStatus", "prop_VolName",
                              "prop_volClusSize", "prop_fattype"})
        EXPECT_GT(form.rowOf(shown), 0) << shown;
    for (const char* internal : {"prop_itemId", "prop_itemClass", "prop_DBID", "prop_DBParentID", "prop_volClass",
                                 "prop_volDBID", "prop_volPhysicalBlockOfs", "prop_firstdataClusterhigh"})
        EXPECT_EQ(form.rowOf(internal), -1) << internal;
    // No row names a class of the program.
    EXPECT_EQ(form.gridText().find("TFAT"), std::string::npos) << form.gridText();

    // The value column takes the width the names leave and no more, so
    // the list does not scroll sideways; its title stands where it starts,
    // and each value is read whole in its tip too.
    form.show();
    const auto* grid = form.findChild<QTableWidget*>();
    ASSERT_NE(grid, nullptr);
    const QHeaderView* header = grid->horizontalHeader();
    const int valueStart = header->sectionViewportPosition(TFormProperties::ColumnValue);
    EXPECT_EQ(valueStart + header->sectionSize(TFormProperties::ColumnValue), header->viewport()->width());
    EXPECT_EQ(grid->horizontalScrollBar()->maximum(), 0);
    EXPECT_TRUE(header->defaultAlignment() & Qt::AlignLeft) << "the value's title is centred out of sight";
    EXPECT_LT(valueStart + header->fontMetrics().horizontalAdvance(QStringLiteral("Value")),
              header->viewport()->width());
    for (int row = 0; row < grid->rowCount(); ++row)
        if (const QTableWidgetItem* cell = grid->item(row, TFormProperties::ColumnValue))
            EXPECT_EQ(cell->toolTip(), cell->text()) << row;
    form.hide();
}

// A FAT entry keeps the day of the last access and no time: a time of day
// shown would be made up. Rows with nothing to say are left out, and the
// volume's state is said in words, without the program's flag bits.
TEST_F(PropertiesTest, AUserIsToldOnlyWhatTheVolumeKeeps)
{
    ASSERT_TRUE(fat.mounted);
    TVolumeItem* item = ItemAt(fat.root(), "small.txt");
    ASSERT_NE(item, nullptr);
    form.ShowInternals = false;
    form.SetItem(item);
    ASSERT_NE(item->getDateLastAccess(), 0u) << "mtools dates what it copies";
    EXPECT_EQ(form.valueOf("prop_DateLastAccess"), UnixDateToText(item->getDateLastAccess()));
    EXPECT_EQ(form.valueOf("prop_DateLastAccess").find(':'), std::string::npos) << form.valueOf("prop_DateLastAccess");
    EXPECT_NE(form.valueOf("prop_DateModified").find(':'), std::string::npos) << "a write time keeps its clock";
    ASSERT_TRUE(item->mimeType.empty());
    EXPECT_EQ(form.rowOf("prop_MimeType"), -1);
    EXPECT_EQ(form.valueOf("prop_volStatus"), tr("flag_mountSuccess") + ", " + tr("flag_bsondisk"));
}

// A volume a scan found lies in a partition of its own that starts where
// the volume does: the row gives its offset on the disk, and an edit there
// means an offset on the disk too.
TEST(PropertiesFoundVolumeTest, AVolumeInAFoundPartitionShowsWhereItLiesOnTheDisk)
{
    TWindowEnvironment environment;
    TempDir dir;
    constexpr int64_t start = 1024 * 1024;
    const std::filesystem::path image = dir / "moved.img";
    {
        const std::string volumeBytes = ReadWholeFile(Fixture("fat32.img"));
        std::ofstream out(image, std::ios::binary);
        out.seekp(start);
        out.write(volumeBytes.data(), static_cast<std::streamsize>(volumeBytes.size()));
    }
    // blkid finds the volume at that offset of the file, by its label.
    EXPECT_NE(RunTool({"blkid", "-p", "-O", std::to_string(start), "-s", "LABEL", "-o", "value", image.string()})
                  .output.find("ITEMS"),
              std::string::npos);
    TImageDisk disk(image.string());
    ASSERT_TRUE(disk.open(false));
    TPartition found("ITEMS", &disk, start / 512, disk.getBlockCount() - 1);
    found.setLost(true);
    TScanParams params(0);
    TFATVolume volume(&found, &params);
    ASSERT_TRUE(volume.mount(true));
    TDummyVolumeItem holder("holder", &volume, true);
    holder.addChild(volume.rootItem);
    TFormProperties form;
    std::vector<std::string> refusals;
    form.ShowRefusal = [&](const std::string&, const std::string& text) { refusals.push_back(text); };
    form.SetItem(volume.rootItem);
    EXPECT_EQ(form.valueOf("prop_VolDiskOfs"), std::to_string(start));
    form.editValue(form.rowOf("prop_VolDiskOfs"), std::to_string(start + 512));
    EXPECT_EQ(volume.diskOffset, 512);
    form.editValue(form.rowOf("prop_VolDiskOfs"), std::to_string(start - 512));
    EXPECT_EQ(refusals.size(), 1u) << "before the partition";
    EXPECT_EQ(volume.diskOffset, 512);
    form.SetItem(nullptr);
    disk.close();
}

// The state a user reads is the file's (deleted, lost ...) in the window's
// words, never the program's own flags; a date the file system keeps none of
// says so in the window's language.
TEST_F(PropertiesTest, StateAndMissingDatesAreSaidInTheWindowsWords)
{
    ASSERT_TRUE(fat.mounted);
    TVolumeItem* item = ItemAt(fat.root(), "Docs/Inner/four.bin");
    ASSERT_NE(item, nullptr);
    item->flags |= TVolumeItem::CHECKED | TVolumeItem::ADDEDTOGUI | TVolumeItem::DELETED;
    form.ShowInternals = false;
    form.SetItem(item);
    EXPECT_EQ(form.valueOf("prop_itemStatus"), vestrel::tr("core_Deleted"));
    EXPECT_EQ(form.gridText().find("CHECKED"), std::string::npos) << form.gridText();
    ASSERT_EQ(item->getDateLastWrite(), 0u) << "FAT keeps no separate write time";
    EXPECT_EQ(form.valueOf("prop_DateLastWrite"), vestrel::tr("core_notAvailable"));
    EXPECT_NE(form.valueOf("prop_DateModified"), vestrel::tr("core_notAvailable"));
    item->flags &= ~(TVolumeItem::CHECKED | TVolumeItem::ADDEDTOGUI | TVolumeItem::DELETED);
}

TEST_F(PropertiesTest, EscapeAndReturnCloseTheWindowOnceTheTotalsAreDone)
{
    ASSERT_TRUE(fat.mounted);
    for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
        form.SetItem(ItemAt(fat.root(), "small.txt"));
        ASSERT_TRUE(form.isVisible());
        QTest::keyClick(&form, key);
        EXPECT_FALSE(form.isVisible()) << key;
    }
}

TEST_F(PropertiesTest, SummaryForTheScanReport)
{
    ASSERT_TRUE(fat.mounted);
    TVolumeItem* item = ItemAt(fat.root(), "small.txt");
    ASSERT_NE(item, nullptr);
    form.SetItem(item);
    const std::string rule = "\r\n" + std::string(40, '-');
    const std::string expected =
        rule + "\r\nItem properties of small.txt, size: 28 bytes (" + SizeToText(28) + "):" +
        "\r\nID=5, Parent ID=" + std::to_string(item->getParentID()) + ", Database ID=0, Database Parent ID=0" +
        "\r\nFile system entry offset=" + std::to_string(item->getFSRefOffset()) + ", Classname=TFATVolumeItem" +
        "\r\nCreation date: " + UnixTimeToText(item->getDateCreated()) +
        ", Modification date: " + UnixTimeToText(item->getDateModified()) +
        "\r\nDate of last write operation: " + UnixTimeToText(item->getDateLastWrite()) +
        ", Date of last access: " + UnixTimeToText(item->getDateLastAccess()) +
        "\r\nFirst data block=" + std::to_string(item->getFirstDataBlock()) +
        "\r\nMime type: ; Status=" + item->getStatusText() +
        "\r\nFile Attributes: " + item->getAttributesText() +
        "\r\nForks / Alternative Data Streams: " + item->getForkADSInfo() +
        "\r\nThis item is located on volume: ITEMS" +
        "\r\nVolume class: TFATVolume, volume disk offset=0, byte offset/shifting=0" +
        "\r\nAllocation block size=512, Allocation block count=" +
        std::to_string(fat.volume->getTotalClusterCount()) + "\r\nVolume status: " + fat.volume->getStatusText() +
        "\r\n" + rule;
    EXPECT_EQ(form.itemSummary(), expected);
    // mcopy -m kept the file's time: the modification row shows it.
    EXPECT_EQ(item->getDateModified(), static_cast<uint32_t>(std::stoll(Trimmed(
                                           RunTool({"date", "-d", "2021-05-06 07:08:10", "+%s"}).output))));
}

TEST_F(PropertiesTest, CopiesRowsButNeitherHeaderNorLastRow)
{
    ASSERT_TRUE(fat.mounted);
    TVolumeItem* item = ItemAt(fat.root(), "small.txt");
    form.SetItem(item);
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText("untouched");
    form.MenuItemCopyRowToClipbrdClick(0);
    const int last = form.rowOf("prop_fat_usefatno");
    form.MenuItemCopyRowToClipbrdClick(last);
    EXPECT_EQ(clipboard->text().toStdString(), "untouched");
    form.MenuItemCopyRowToClipbrdClick(form.rowOf("prop_itemname"));
    EXPECT_EQ(clipboard->text().toStdString(), "Properties of small.txt\r\n\tName\tsmall.txt\r\n");
    form.MenuItemCopyAllToClipbrdClick();
    EXPECT_EQ(clipboard->text().toStdString(), "Properties of small.txt\r\n" + form.gridText());
}

TEST_F(PropertiesTest, ItemWithoutVolumeHasNoTotalsAndADroppedItemIsForgotten)
{
    TDummyVolumeItem loose("loose", nullptr, true);
    form.SetItem(&loose);
    EXPECT_EQ(form.rowOf("prop_volClass"), -1);
    EXPECT_EQ(form.rowOf("prop_folder_count"), 25) << "after the item rows, the flags among them; no MIME type row for an item without one";
    EXPECT_EQ(form.valueOf("prop_file_count"), "");
    form.dropItem();
    EXPECT_EQ(form.item(), nullptr);
    EXPECT_EQ(form.rowOf("prop_itemname"), -1);
    QGuiApplication::clipboard()->setText("untouched");
    form.MenuItemCopyAllToClipbrdClick();
    form.ButtonAddClick();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "untouched");
}

TEST(PropertiesNtfsTest, NtfsFileShowsItsRecordNumberAsIfindGivesIt)
{
    TWindowEnvironment environment;
    const std::filesystem::path image = FixturePath("ntfs_images", "c4096.img");
    const ToolResult ifind = RunTool({"ifind", "-n", "/big.bin", image.string()});
    if (ifind.exitCode != 0) GTEST_SKIP() << "the NTFS image needs root and FUSE";
    MountedVolume<TNTFSVolume> ntfs(image);
    ASSERT_TRUE(ntfs.mounted);
    TVolumeItem* item = ItemAt(ntfs.root(), "big.bin");
    ASSERT_NE(item, nullptr);
    TFormProperties form;
    form.ShowInternals = true;
    form.SetItem(item);
    EXPECT_EQ(form.valueOf("prop_itemId"), Trimmed(ifind.output));
    EXPECT_EQ(form.valueOf("prop_volClass"), "TNTFSVolume");
    EXPECT_EQ(form.valueOf("prop_volBytesPerFileRec"), "1024");
    EXPECT_EQ(form.valueOf("prop_volClusSize"), "4096");
    EXPECT_EQ(form.rowOf("prop_fattype"), -1);
    // A file that is not FAT takes a high word without effect.
    form.editValue(form.rowOf("prop_firstdataClusterhigh"), "3");
    EXPECT_EQ(form.valueOf("prop_itemId"), Trimmed(ifind.output));
}

}  // namespace
}  // namespace vestrel::test
