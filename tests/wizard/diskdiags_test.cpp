// SPDX-License-Identifier: GPL-3.0-or-later
// The diagnostics page over a disk of 1000 blocks whose blocks 500..509
// cannot be read and whose read of a chosen block waits until the test lets
// it go, so that stop and pause land on a known block while the worker
// reads: the map's cells, the status texts, the buttons, and a resume that
// goes on from the same block with the burst chosen anew.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTextEdit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "browsers/graphmap.h"
#include "browsers/texts.h"
#include "browsers/userprompt.h"
#include "core/lang.h"
#include "core/texts.h"
#include "disks/badblocks.h"
#include "disks/disks.h"
#include "engine/recoverydiags.h"
#include "wizard/chooser.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizard/wizardnav.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

class TGatedDisk final : public TDisk {
    VESTREL_FINAL_CLASS(TGatedDisk)
public:
    explicit TGatedDisk(int64_t blocks)
    {
        setBlockSize(512);
        setBlockCount(blocks);
        setName("gated");
        setWholePhysicalDisk(true);
    }
    // The next read that covers the block waits in the worker until release.
    void gateAt(int64_t block)
    {
        std::lock_guard guard(lock);
        gate = block;
        waiting = false;
    }
    bool waitUntilGated()
    {
        return test::QtPumpUntil([&] {
            std::lock_guard guard(lock);
            return waiting;
        });
    }
    void release()
    {
        std::lock_guard guard(lock);
        gate = -1;
        wake.notify_all();
    }
    std::vector<std::pair<int64_t, uint32_t>> reads()
    {
        std::lock_guard guard(lock);
        return calls;
    }

protected:
    bool openImpl(bool) override { return true; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t first) override
    {
        std::unique_lock guard(lock);
        calls.emplace_back(first, count);
        if (gate >= first && gate < first + count) {
            waiting = true;
            wake.wait(guard, [&] { return gate < 0; });
        }
        std::memset(buffer, 0x5A, size_t{count} * 512);
        for (int64_t b = first; b < first + count; ++b)
            if (b >= 500 && b <= 509) {
                addErrors(1);
                return false;
            }
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, int64_t) override { return false; }

private:
    std::mutex lock;
    std::condition_variable wake;
    int64_t gate = -1;
    bool waiting = false;
    std::vector<std::pair<int64_t, uint32_t>> calls;
};

class DiskDiagsTest : public ::testing::Test {
protected:
    DiskDiagsTest()
    {
        form = std::make_unique<TForm1>();
        form->setProgressForm(new TProgressForm(form.get()));
        form->FormActivate();
        form->resize(1000, 700);
        form->PageControlWizardContent->setCurrentWidget(form->TabSheetWizardDiskDiags);
        form->updateWizardNavControls();
        form->show();
        test::QtPumpUntil([&] { return form->DiskMap->width() > 100; });
        form->prepareDiskDiags(&disk);
        // One block a read, so that the gates fall on single blocks.
        form->ComboBoxScanBurst->setCurrentIndex(0);
    }
    ~DiskDiagsTest() override
    {
        disk.release();
        form->stopDiskDiags();
        form.reset();
    }

    bool scanEnded()
    {
        return test::QtPumpUntil([&] { return !form->diagsBusy() && form->ComboBoxScanBurst->isEnabled(); });
    }
    // Starts the scan and pauses it while the block is read: the scan
    // stands after that block.
    void pauseAfter(int64_t block)
    {
        disk.gateAt(block);
        form->ButtonStartStopScan->click();
        ASSERT_TRUE(disk.waitUntilGated());
        form->ButtonPauseResumeScan->click();
        disk.release();
        ASSERT_TRUE(scanEnded());
        ASSERT_TRUE(form->Diags->isPaused());
    }
    QString status(const std::string& text) const { return QString::fromStdString(TranslateFmt("diskdiag_lblstatus", text)); }

    test::TWindowEnvironment environment;
    TGatedDisk disk{1000};
    std::unique_ptr<TForm1> form;
};

TEST_F(DiskDiagsTest, AWholeScanPaintsTheUnreadableBlocksRedAndEndsFinished)
{
    form->ButtonStartStopScan->click();
    EXPECT_FALSE(form->ActionGoBack->isEnabled()) << "no way back while the disk is read";
    EXPECT_FALSE(form->action("ActionRefreshDiskTree")->isEnabled()) << "no rescan under the scan";
    ASSERT_TRUE(scanEnded());
    const TGraphMapLayout& layout = form->DiskMap->layout();
    ASSERT_FALSE(layout.layoutPending());
    const uint64_t perCell = layout.getBlocksPerCell();
    for (int32_t cell = 0; cell < layout.getCellCount(); ++cell) {
        const uint64_t first = static_cast<uint64_t>(cell) * perCell;
        const bool holdsBad = first <= 509 && first + perCell > 500;
        ASSERT_NE(layout.cellAt(cell), nullptr) << cell;
        EXPECT_EQ(layout.cellAt(cell)->getColor() == 0xFF0000u, holdsBad) << "cell " << cell;
    }
    EXPECT_EQ(form->LabelStatus->text(),
              status(TranslateFmt("diskdiag_scanfinished", SizeToText(512000), int64_t{1000})));
    EXPECT_EQ(form->ProgressBar1->value(), 100) << "every block was read";
    EXPECT_TRUE(form->ActionGoBack->isEnabled());
    EXPECT_EQ(form->ButtonStartStopScan->text(), QText("diskdiag_startscan"));
    EXPECT_FALSE(form->ButtonPauseResumeScan->isEnabled());
    EXPECT_TRUE(disk.getBadBlocks().getCount() > 0) << "the failed reads are listed as bad";
    // The box under the map tells the scan in sentences, each behind its
    // time: its start, the blocks that could not be read, its end; no log
    // line of the program's.
    const QStringList lines = form->MemoLog->toPlainText().split('\n');
    ASSERT_GE(lines.size(), 3) << form->MemoLog->toPlainText().toStdString();
    const QRegularExpression timed(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d  (.*)$"));
    QStringList sentences;
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = timed.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        sentences << match.captured(1);
    }
    EXPECT_EQ(sentences.front().toStdString(), TranslateFmt("diskdiag_say_started", int64_t{1000},
                                                             form->ComboBoxScanBurst->currentText().toStdString()));
    EXPECT_EQ(sentences.back().toStdString(),
              TranslateFmt("diskdiag_say_finished", SizeToText(512000), int64_t{1000}));
    int64_t badSaid = 0;
    for (const QString& sentence : sentences) {
        long long from = 0, to = 0;
        if (std::sscanf(sentence.toStdString().c_str(), "Blocks %lld to %lld could not be read.", &from, &to) == 2)
            badSaid += to - from + 1;
        else if (std::sscanf(sentence.toStdString().c_str(), "Block %lld could not be read.", &from) == 1)
            ++badSaid;
        EXPECT_FALSE(sentence.contains("TForm1") || sentence.contains("INFO") || sentence.contains("Status"))
            << sentence.toStdString();
    }
    EXPECT_EQ(badSaid, 10) << form->MemoLog->toPlainText().toStdString();
}

// A language chosen once the check has ended says its status line again.
TEST_F(DiskDiagsTest, TheStatusLineFollowsALanguageChosenAfterTheScan)
{
    form->ButtonStartStopScan->click();
    ASSERT_TRUE(scanEnded());
    ASSERT_TRUE(globalLanguage->setLocale("de"));
    form->applyLanguage();
    const QString german = status(TranslateFmt("diskdiag_scanfinished", SizeToText(512000), int64_t{1000}));
    ASSERT_TRUE(globalLanguage->setLocale("en"));
    form->applyLanguage();
    EXPECT_TRUE(german.contains("Blöcken")) << german.toStdString();
    ASSERT_TRUE(globalLanguage->setLocale("de"));
    form->applyLanguage();
    EXPECT_EQ(form->LabelStatus->text(), german);
    ASSERT_TRUE(globalLanguage->setLocale("en"));
    form->applyLanguage();
    EXPECT_EQ(form->LabelStatus->text(),
              status(TranslateFmt("diskdiag_scanfinished", SizeToText(512000), int64_t{1000})));
}

TEST_F(DiskDiagsTest, StopAtBlockFiveHundredShowsFiveHundredAndFifty)
{
    disk.gateAt(499);
    form->ButtonStartStopScan->click();
    ASSERT_TRUE(disk.waitUntilGated());
    EXPECT_TRUE(form->diagsBusy());
    EXPECT_EQ(form->ButtonStartStopScan->text(), QText("diskdiag_stopscan"));
    form->ButtonStartStopScan->click();
    disk.release();
    ASSERT_TRUE(scanEnded());
    EXPECT_EQ(form->Diags->getCurrentBlock(), 500);
    EXPECT_EQ(form->LabelStatus->text(), status(TranslateFmt("diskdiag_scanstopped", int64_t{500}, int64_t{50})));
    EXPECT_EQ(form->ButtonStartStopScan->text(), QText("diskdiag_startscan"));
    EXPECT_FALSE(form->ButtonPauseResumeScan->isEnabled());
    EXPECT_TRUE(form->ActionGoBack->isEnabled());
}

TEST_F(DiskDiagsTest, PauseThenResumeWithANewBurstGoesOnFromTheSameBlock)
{
    ASSERT_NO_FATAL_FAILURE(pauseAfter(299));
    EXPECT_EQ(form->Diags->getCurrentBlock(), 300);
    EXPECT_EQ(form->LabelStatus->text(), status(TranslateFmt("diskdiag_paused", int64_t{300}, int64_t{30})));
    EXPECT_EQ(form->ButtonPauseResumeScan->text(), QText("diskdiag_resumescan"));
    EXPECT_TRUE(form->ButtonPauseResumeScan->isEnabled());
    EXPECT_FALSE(form->ActionGoBack->isEnabled()) << "Back stays off while paused";

    const size_t readsBefore = disk.reads().size();
    form->ComboBoxScanBurst->setCurrentIndex(3);  // 8 blocks a read
    form->ButtonPauseResumeScan->click();
    ASSERT_TRUE(scanEnded());
    const auto reads = disk.reads();
    ASSERT_GT(reads.size(), readsBefore);
    EXPECT_EQ(reads[readsBefore], (std::pair<int64_t, uint32_t>{300, 8}));
    EXPECT_TRUE(form->Diags->isFinished());
}

TEST_F(DiskDiagsTest, StopWhilePausedStops)
{
    ASSERT_NO_FATAL_FAILURE(pauseAfter(99));
    form->ButtonStartStopScan->click();
    EXPECT_FALSE(form->Diags->isPaused());
    EXPECT_FALSE(form->diagsBusy());
    EXPECT_EQ(form->LabelStatus->text(), status(TranslateFmt("diskdiag_scanstopped", int64_t{100}, int64_t{10})));
    EXPECT_FALSE(form->ButtonPauseResumeScan->isEnabled());
    EXPECT_TRUE(form->ActionGoBack->isEnabled());
}

TEST_F(DiskDiagsTest, ProgressCountsAgainstTheLastBlockAndSmallDisksDivideByOne)
{
    form->OnDiagsProgress(3, 1000, 999);
    EXPECT_EQ(form->ProgressBar1->value(), 100);
    EXPECT_EQ(form->LabelStatus->text(),
              status(TranslateFmt("diskdiag_progress", int64_t{999}, int64_t{1000}, int64_t{100}, int32_t{3})));
    form->OnDiagsProgress(0, 1, 0);
    EXPECT_EQ(form->ProgressBar1->value(), 0);
    form->OnDiagsProgress(0, 0, 0);
    EXPECT_EQ(form->ProgressBar1->value(), 0);

    TGatedDisk single(1);
    form->prepareDiskDiags(&single);
    form->ButtonStartStopScan->click();
    ASSERT_TRUE(scanEnded());
    EXPECT_TRUE(form->Diags->isFinished());
    EXPECT_FALSE(form->DiskMap->grab().isNull());
    TGatedDisk none(0);
    form->prepareDiskDiags(&none);
    EXPECT_TRUE(form->DiskMap->layout().layoutPending());
    EXPECT_FALSE(form->DiskMap->grab().isNull());
    form->prepareDiskDiags(&disk);
}

// A language chosen while the surface scan runs re-words the page only: the
// scan goes on from where it is, and its buttons keep the captions of its
// state, in the new words.
TEST_F(DiskDiagsTest, ALanguageChosenDuringTheScanKeepsItAndTheCaptionsOfItsState)
{
    // The page as the wizard opens it for the diagnostics scenario.
    TChooserItem* diagnostics = form->ChooserScenario->addItem();
    diagnostics->Tag = scenario::diskDiags;
    form->ChooserScenario->SelectedItem = diagnostics;
    form->SourceDisk = &disk;
    form->setWizardContentPage(form->TabSheetWizardDiskDiags);
    form->updateWizardPageContents();
    form->ComboBoxScanBurst->setCurrentIndex(0);
    const QString topLine = form->LabelDiskDiagsTop->text();
    const int burstCount = form->ComboBoxScanBurst->count();
    ASSERT_GT(burstCount, 1);
    const QString oneBlock = form->ComboBoxScanBurst->itemText(0);
    const QString twoBlocks = form->ComboBoxScanBurst->itemText(1);

    disk.gateAt(299);
    form->ButtonStartStopScan->click();
    ASSERT_TRUE(disk.waitUntilGated());
    // Should the new language stop the scan, the stop waits for the gated
    // read: it is let go in a while, so that the test fails, not hangs.
    std::thread letGo([&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        disk.release();
    });
    ASSERT_TRUE(globalLanguage->setLocale("de"));
    form->applyLanguage();
    EXPECT_TRUE(form->diagsBusy()) << "the scan goes on";
    EXPECT_EQ(form->ButtonStartStopScan->text().toStdString(), Translate("diskdiag_stopscan"));
    EXPECT_EQ(form->ButtonPauseResumeScan->text().toStdString(), Translate("diskdiag_pausescan"));
    EXPECT_EQ(form->LabelWizardHeaderTitle->text().toStdString(), Translate("wiz_diskdiags"));
    EXPECT_NE(form->LabelDiskDiagsTop->text(), topLine) << "the line above the map is re-worded";
    EXPECT_TRUE(form->LabelDiskDiagsTop->text().startsWith(QText("diskdiag_disksurface") + ", "))
        << "and keeps its block size";
    // The read sizes are said in the new language; the choice and the
    // list's greying while the scan runs stay.
    EXPECT_EQ(form->ComboBoxScanBurst->count(), burstCount);
    EXPECT_EQ(form->ComboBoxScanBurst->currentIndex(), 0);
    EXPECT_FALSE(form->ComboBoxScanBurst->isEnabled());
    EXPECT_NE(form->ComboBoxScanBurst->itemText(0), oneBlock);
    EXPECT_TRUE(form->ComboBoxScanBurst->itemText(0).contains(QText("diskdiag_burst_oneblock")))
        << form->ComboBoxScanBurst->itemText(0).toStdString();
    EXPECT_NE(form->ComboBoxScanBurst->itemText(1), twoBlocks);

    form->ButtonPauseResumeScan->click();
    letGo.join();
    ASSERT_TRUE(scanEnded());
    ASSERT_TRUE(globalLanguage->setLocale("en"));
    form->applyLanguage();
    EXPECT_TRUE(form->Diags->isPaused());
    EXPECT_EQ(form->Diags->getCurrentBlock(), 300) << "the scan stands where it paused";
    EXPECT_EQ(form->ButtonStartStopScan->text().toStdString(), Translate("diskdiag_stopscan"));
    EXPECT_EQ(form->ButtonPauseResumeScan->text().toStdString(), Translate("diskdiag_resumescan"));
    EXPECT_EQ(form->LabelDiskDiagsTop->text(), topLine);
    EXPECT_EQ(form->ComboBoxScanBurst->itemText(0), oneBlock);
    EXPECT_EQ(form->ComboBoxScanBurst->itemText(1), twoBlocks);
    form->SourceDisk = nullptr;
}

// Under a virtual X display (disktools_x11.sh): the page after a whole scan,
// kept as a screenshot of the screen.
TEST_F(DiskDiagsTest, ScreenshotOfThePageAfterAScan)
{
    const char* shot = std::getenv("VESTREL_DIAGS_SCREENSHOT");
    if (!shot || QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under disktools_x11.sh only";
    form->ButtonStartStopScan->click();
    ASSERT_TRUE(scanEnded());
    test::QtPumpUntil([&] { return false; }, 1000);
    const test::ToolResult taken = test::RunTool({"import", "-window", "root", shot});
    ASSERT_EQ(taken.exitCode, 0) << taken.output;
    EXPECT_TRUE(form->DiskMap->isVisible());
}

}  // namespace
}  // namespace vestrel
