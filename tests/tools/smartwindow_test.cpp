// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <array>
#include <thread>

#include "browsers/diskname.h"
#include "core/byteorder.h"
#include "core/lang.h"
#include "core/logging.h"
#include "disks/imagedisk.h"
#include "disks/smart.h"
#include "disks/smartdb.h"
#include "platform/atapassthrough.h"
#include "tools/smartwindow.h"
#include "toolstest.h"

namespace vestrel::test {
namespace {

// Feeds the SMART window made-up drive data and checks the grid, the log view and the clipboard. A
// test lists attributes as TEntry values, TSectors lays them out as the two sectors, and useDrive
// puts a simulated drive behind the reader, so that SetDisk runs the whole way from opening the
// device to the coloured cells. The fixture makes its own logger the global one, since the window
// takes its log lines from there. Those lines arrive later than they are logged, so tests call
// deliverLogLines or run the event loop before they read the memo.
struct TEntry {
    uint8_t id;
    uint8_t current;
    uint8_t worst;
    std::array<uint8_t, 6> raw;
    uint8_t threshold;
};

// The two SMART sectors as a drive returns them: revision, then 30 entries
// of 12 bytes; attribute and threshold entries belong together by place.
struct TSectors {
    // Zeroed, so the places after the last entry carry ID 0; the grid must not make rows of them.
    std::array<uint8_t, 512> attributes{};
    std::array<uint8_t, 512> thresholds{};
    // Takes at most 30 entries: the last one then ends at byte 2 + 12 * 30 = 362 of 512. The count
    // is not checked here.
    explicit TSectors(const std::vector<TEntry>& entries)
    {
        PutLE16(attributes.data(), 16);
        PutLE16(thresholds.data(), 16);
        for (size_t i = 0; i < entries.size(); ++i) {
            // Entry 3 starts at 2 + 12 * 3 = 38. The raw value fills bytes 5 to 10 of the entry;
            // bytes 1, 2 and 11 stay zero.
            uint8_t* a = attributes.data() + 2 + 12 * i;
            a[0] = entries[i].id;
            a[3] = entries[i].current;
            a[4] = entries[i].worst;
            std::copy(entries[i].raw.begin(), entries[i].raw.end(), a + 5);
            // The same i as for the attribute, because the two tables are matched by place.
            uint8_t* t = thresholds.data() + 2 + 12 * i;
            t[0] = entries[i].id;
            t[1] = entries[i].threshold;
        }
    }
};

// The IDs are out of order on purpose of the checks on row order. 194 has the raw byte 0x23 = 35,
// 9 uses the highest raw byte, 5 stands exactly at its threshold, and 197 has a raw value of two
// bytes.
const std::vector<TEntry> kEntries = {
    {194, 35, 52, {0x23, 0, 0, 0, 0, 0}, 0},
    {9, 87, 87, {0x01, 0, 0, 0, 0, 0x01}, 0},
    {5, 100, 100, {0, 0, 0, 0, 0, 0}, 100},
    {197, 200, 199, {2, 1, 0, 0, 0, 0}, 51},
};

class SmartFormTest : public ::testing::Test {
protected:
    // The window's sink joins a logger of the test's own, as the program's
    // logger.
    SmartFormTest()
    {
        previousLogger_ = globalLogger;
        // Has to come before SetUp builds the form, whose sink joins whatever logger is global
        // then.
        globalLogger = &logger_;
        logger_.SetLogLevel(TLogLevel::Info);
    }
    ~SmartFormTest() override
    {
        // The window goes first, while the logger its sink has joined is still the global one.
        form.reset();
        globalLogger = previousLogger_;
    }
    void SetUp() override
    {
        form = std::make_unique<TFormSMART>();
        // Names and descriptions of the attributes come from this database; the checks for
        // "Temperature" and the description text rest on it.
        ReadsmartAttrsListFromPath(std::string(VESTREL_SOURCE_DIR) + "/resources/smart/smart.db");
        ASSERT_GT(smartAttrsCount, 10);
    }
    // The row must exist, as the item is dereferenced unchecked; tests therefore assert the row
    // count first.
    QString cell(int row, int column) const { return form->StringGrid1->item(row, column)->text(); }
    // A simulated SATA drive answering the reader's commands with the sectors.
    void useDrive(const TSectors& sectors, std::vector<std::string>* paths = nullptr)
    {
        // Shared, because the opener may be called more than once and each call has to reach the
        // same drive.
        auto drive = std::make_shared<TSimulatedAtaDrive>();
        drive->attributeSector = sectors.attributes;
        drive->thresholdSector = sectors.thresholds;
        // Answers for whatever path it is asked and notes it in paths, when given. The vector must
        // outlive the reader's use of the opener.
        form->reader().deviceOpener = [drive, paths](const std::string& path, int&) -> std::unique_ptr<IScsiDevice> {
            if (paths) paths->push_back(path);
            // The opener gives its device away as a unique_ptr, so it hands out a small proxy that
            // passes each request on to the shared drive.
            struct TProxy final : IScsiDevice {
                std::shared_ptr<TSimulatedAtaDrive> drive;
                uint32_t execute(TScsiRequest& request) override { return drive->execute(request); }
            };
            auto proxy = std::make_unique<TProxy>();
            proxy->drive = drive;
            return proxy;
        };
    }

    TLogger logger_;
    TLogger* previousLogger_ = nullptr;
    TWindowEnvironment environment;
    std::unique_ptr<TFormSMART> form;
};

TEST_F(SmartFormTest, AttributesFillTheGridWithStatusRawValueAndColours)
{
    TSectors sectors(kEntries);
    useDrive(sectors);
    TImageDisk disk((environment.dir() / "drive.img").string());
    // The device path makes this image count as a drive of the machine; without one the window
    // asks no drive at all.
    disk.setDevicePath("/dev/sda");
    form->SetDisk(&disk);
    ASSERT_EQ(form->StringGrid1->rowCount(), 4);
    EXPECT_EQ(cell(0, 0), "0xC2/194");
    EXPECT_EQ(cell(0, 1), "Temperature");
    EXPECT_EQ(cell(1, 0), "0x09/  9");
    // Raw bytes 01 00 00 00 00 01: byte 5 is the lowest.
    EXPECT_EQ(cell(1, 6), QString::number((uint64_t{1} << 40) + 1));
    // Raw bytes 2 and 1, lowest first: 2 + 1 * 256 = 258.
    EXPECT_EQ(cell(3, 6), "258");
    // Current equal to the threshold is Bad, drawn red; above it Good.
    EXPECT_EQ(cell(2, 5), "Bad");
    EXPECT_EQ(cell(2, 4), "100");
    EXPECT_EQ(form->StringGrid1->item(2, 5)->foreground().color(), QColor(Qt::red));
    EXPECT_EQ(form->StringGrid1->item(2, 5)->data(TFormSMART::GoodRole).toInt(), 0);
    EXPECT_EQ(cell(3, 5), "Good");
    EXPECT_NE(form->StringGrid1->item(3, 5)->foreground().color(), QColor(Qt::red));
    // Attributes that point to failure have the light red background, Good or not.
    EXPECT_EQ(form->StringGrid1->item(3, 1)->background().color(), QColor(0xFF, 0x80, 0x80));
    EXPECT_NE(form->StringGrid1->item(0, 1)->background().color(), QColor(0xFF, 0x80, 0x80));
    // The description of the chosen attribute.
    form->StringGrid1SelectCell(0, 0);
    EXPECT_EQ(form->MemoDescr->toPlainText().toStdString(), GetSmartAttrEntry(194)->description);

    // The report reached the log view, one line per attribute in entry order.
    form->deliverLogLines();
    const QString memo = form->MemoDiskInfo->toPlainText();
    EXPECT_TRUE(memo.contains("TFormSMART.SetDisk: disk.name="));
    EXPECT_TRUE(memo.contains("SMART information for drive"));
    // 194 stands before 9 as in the sector, so the report is not sorted by ID.
    EXPECT_TRUE(memo.indexOf("0xC2/194") < memo.indexOf("0x09/  9"));
    EXPECT_TRUE(memo.contains("Attribute Structure Revision:    16"));

    form->MenuItemCopyClick();
    const QStringList lines = QApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
    // One heading line and four attributes; the columns are parted by tabs, and a break at the end
    // is skipped by the split.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_TRUE(lines[1].startsWith("0xC2/194\tTemperature\t35\t52\t0\tGood\t35"));
}

TEST_F(SmartFormTest, NoThresholdBytesLeaveTheThresholdColumnEmpty)
{
    TSectors sectors(kEntries);
    // Goes past SetDisk and the reader. With 0 passed for the thresholds, the cell of attribute 5
    // is empty, yet its status is still Bad, so the status does not hang on the cell being filled.
    form->ShowSMARTData(sectors.attributes.data(), sectors.thresholds.data(), "TEST DRIVE", 0, 512);
    EXPECT_EQ(cell(2, 4), "");
    EXPECT_EQ(cell(2, 5), "Bad");
}

TEST_F(SmartFormTest, APartitionIsReadThroughItsDiskAndADiskWithoutDataEmptiesTheGrid)
{
    const auto image = FixturePath("disk_info", "part.img");
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "fixture disk_info missing";
    TImageDisk disk(image.string());
    disk.scanPartitionTable();
    ASSERT_EQ(disk.getPartitionCount(), 2u);
    disk.setDevicePath("/dev/sdb");
    disk.getPartition(1)->setDevicePath("/dev/sdb2");
    std::vector<std::string> paths;
    useDrive(TSectors(kEntries), &paths);
    form->SetDisk(disk.getPartition(1));
    // Without an opened path the loop below would pass without checking anything.
    ASSERT_FALSE(paths.empty());
    for (const std::string& path : paths) EXPECT_EQ(path, "/dev/sdb");
    EXPECT_EQ(form->StringGrid1->rowCount(), 4);

    // A loop device answers no ATA commands: nothing of the last drive stays.
    TImageDisk other(image.string());
    other.setDevicePath("/dev/loop7");
    form->SetDisk(&other);
    EXPECT_EQ(form->StringGrid1->rowCount(), 0);
    // The message comes in through the event loop, so it has to be waited for.
    ASSERT_TRUE(QtPumpUntil([&] { return form->MemoDiskInfo->toPlainText().contains("no SMART data available"); }));
    // The lines about the partition shown before must have been cleared with the change of disk.
    EXPECT_FALSE(form->MemoDiskInfo->toPlainText().contains("TFormSMART.SetDisk: disk.name=" +
                                                            QString::fromStdString(disk.getPartition(1)->getName())));
}

// An image file, or a partition on one, is no drive of this machine: the
// window says so in a sentence and shows none of the program's log lines,
// and no drive is asked.
TEST_F(SmartFormTest, AnImageFileGetsASentenceAndNoLogLines)
{
    const auto image = FixturePath("disk_info", "part.img");
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "fixture disk_info missing";
    TImageDisk disk(image.string());
    disk.scanPartitionTable();
    ASSERT_EQ(disk.getPartitionCount(), 2u);
    std::vector<std::string> paths;
    useDrive(TSectors(kEntries), &paths);
    // The disk and its partition are shown one after the other in the same window, so the second
    // must replace the sentence of the first.
    for (TDisk* shown : {static_cast<TDisk*>(&disk), static_cast<TDisk*>(disk.getPartition(1))}) {
        SCOPED_TRACE(shown->getName());
        form->SetDisk(shown);
        Log(TLogLevel::Info, "a line logged while the window is open");
        // Both ways by which log lines can arrive are run, so that their absence means something.
        QApplication::processEvents();
        form->deliverLogLines();
        const QString memo = form->MemoDiskInfo->toPlainText();
        EXPECT_EQ(memo.toStdString(), vestrel::trFmt("smart_noDriveOfThisMachine", DiskDisplayName(*shown)));
        EXPECT_FALSE(memo.contains("TFormSMART")) << memo.toStdString();
        EXPECT_FALSE(memo.contains("Devicepath")) << memo.toStdString();
        EXPECT_FALSE(memo.contains("logged while")) << memo.toStdString();
        EXPECT_EQ(form->StringGrid1->rowCount(), 0);
    }
    // The simulated drive would have answered, so an empty list shows that it was never opened.
    EXPECT_TRUE(paths.empty());
}

TEST_F(SmartFormTest, LinesLoggedOnAnotherThreadReachTheViewOnTheMainThread)
{
    TImageDisk disk((environment.dir() / "none.img").string());
    // With a device path the view follows the log; for a plain image file it would show none of
    // these lines.
    disk.setDevicePath("/dev/loop7");
    form->SetDisk(&disk);
    constexpr int LineCount = 10000;
    std::thread worker([] {
        for (int i = 0; i < LineCount; ++i) LogFmt(TLogLevel::Info, "worker line %d", i);
    });
    // The window keeps working meanwhile.
    while (form->MemoDiskInfo->blockCount() < LineCount / 2) QApplication::processEvents();
    // A thread must be joined before its object is destroyed, or the program ends.
    worker.join();
    ASSERT_TRUE(QtPumpUntil([&] { return form->MemoDiskInfo->toPlainText().contains("worker line 9999"); }));
    // At least that many, as the view also holds the lines the window logged itself in SetDisk.
    EXPECT_GE(form->MemoDiskInfo->blockCount(), LineCount);
    // Hidden, the view stops; a window that has gone is never called.
    form->show();
    form->hide();
    Log(TLogLevel::Info, "after hiding");
    form->deliverLogLines();
    EXPECT_FALSE(form->MemoDiskInfo->toPlainText().contains("after hiding"));
    // After this a log line, or a delivery still waiting in the event loop, must not reach the
    // destroyed form; getting through the last two calls is the check.
    form.reset();
    Log(TLogLevel::Info, "after the window went");
    QApplication::processEvents();
}

}  // namespace
}  // namespace vestrel::test
