// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTest>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeView>
#include <atomic>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "browsers/picturehelpers.h"
#include "core/lang.h"
#include "core/memory.h"
#include "core/texts.h"
#include "disks/blockdevicedisk.h"
#include "disks/diskmanager.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "engine/disktreemodel.h"
#include "engine/params.h"
#include "engine/recoverythreads.h"
#include "tools/diskinfowindow.h"
#include "tools/scansummary.h"
#include "wizard/logfeed.h"
#include "wizard/mainwindow.h"
#include <QCheckBox>

#include "browsers/userprompt.h"
#include "wizard/progresswindow.h"
#include "wizard/qtmodels.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

using namespace std::chrono_literals;

// A worker that runs what the test gives it on the engine's own thread.
class TFakeWorker final : public TRecoveryThread {
public:
    TFakeWorker(TRecovery* owner, std::function<void(TFakeWorker&)> operation)
        : TRecoveryThread(owner), operation_(std::move(operation))
    {
    }
    const char* className() const noexcept override { return "TFakeWorker"; }

protected:
    bool runOperation() override
    {
        operation_(*this);
        return true;
    }

private:
    std::function<void(TFakeWorker&)> operation_;
};

// Answers every question of the window with its first button and keeps
// the texts it was asked.
class TFormTestPrompt final : public IUserPrompt {
public:
    TPromptButton ask(TPromptKind, const std::string&, const std::string& text,
                      const std::vector<TPromptButton>& buttons) override
    {
        texts.push_back(text);
        if (onAsk) onAsk();
        return buttons.empty() ? TPromptButton::None : buttons.front();
    }
    std::vector<std::string> texts;
    // Sees the window as it stands behind the question.
    std::function<void()> onAsk;
    std::optional<std::string> chooseFolder(const std::string&, const std::string&) override { return std::nullopt; }
};

// The main window with a hook into one of its engine events.
class TTestForm final : public TForm1 {
public:
    bool RecoveryProgress(double percent) override
    {
        if (onProgress) onProgress(percent);
        return TForm1::RecoveryProgress(percent);
    }
    std::function<void(double)> onProgress;
};

// The main window and its progress dialog, in the test-image mode over the
// sample disks.
class FormTest : public ::testing::Test {
protected:
    explicit FormTest(const std::string& locale = "en") : environment(locale)
    {
        // The window's log feed joins the logger as the program's does.
        previousLogger_ = globalLogger;
        globalLogger = &logger_;
        logger_.SetLogLevel(TLogLevel::Info);
        form = std::make_unique<TTestForm>();
        progress = new TProgressForm(form.get());
        form->setProgressForm(progress);
        form->setUserPrompt(&prompt_);
        form->FormActivate();
        // Welcome, then the medium (hard drive), then the volume page, which
        // lists the disks.
        form->WizardContinue();
        form->WizardContinue();
    }
    ~FormTest() override
    {
        form.reset();
        globalLogger = previousLogger_;
    }

    // The index path of every row of the Qt model with its object.
    void CollectQt(const QModelIndex& parent, std::vector<std::pair<TBaseObject*, std::string>>& rows)
    {
        TQtTreeModel& model = *form->SourceDiskModel;
        for (int row = 0; row < model.rowCount(parent); ++row) {
            const QModelIndex index = model.index(row, 0, parent);
            rows.emplace_back(model.objectAt(index), model.data(index).toString().toStdString());
            CollectQt(index, rows);
        }
    }
    // The rows of the manager's tree below the node that the list offers:
    // on the sample disks no device of the machine is one.
    void CollectInterface(TDiskManagerTreeModel& model, TBaseObject* node, std::vector<TBaseObject*>& rows)
    {
        for (int32_t i = 0; i < model.getChildCount(node); ++i) {
            TBaseObject* child = model.getChild(node, i);
            auto* disk = dynamic_cast<TDisk*>(child);
            if (node == model.getRoot() && disk && !OfferedAsSourceDisk(*disk)) continue;
            rows.push_back(child);
            CollectInterface(model, child, rows);
        }
    }

    test::TWindowEnvironment environment;
    std::unique_ptr<TTestForm> form;
    TProgressForm* progress = nullptr;
    TFormTestPrompt prompt_;

private:
    TLogger logger_;
    TLogger* previousLogger_ = nullptr;
    test::TSampleDisksRoot sampleRoot_{test::FixturePath("wizard_images", "").string()};
};

TEST_F(FormTest, OpensOnTheVolumePageWithEveryDiskTheManagerOffers)
{
    EXPECT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
    EXPECT_FALSE(form->ActionContinue->isEnabled()) << "until a disk is chosen";
    EXPECT_TRUE(form->BitBtnWizardBack->isEnabled());

    TDiskManagerTreeModel reference(form->DiskManager.get(), false, false);
    std::vector<TBaseObject*> expected;
    CollectInterface(reference, reference.getRoot(), expected);
    std::vector<std::pair<TBaseObject*, std::string>> shown;
    CollectQt({}, shown);
    ASSERT_EQ(shown.size(), expected.size());
    std::vector<std::string> names;
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].first, expected[i]) << "row " << i;
        auto* disk = dynamic_cast<TDisk*>(expected[i]);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(shown[i].second, DiskRowName(*disk, form->volumeFactsOf(*disk)));
        names.push_back(disk->getName());
    }
    // Both sample images and the partitions of the partitioned one.
    const auto listed = [&](const std::string& part) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(listed("sample_fat16"));
    EXPECT_TRUE(listed("sample_disk"));
    // The simulated disks are for testing the program (-debug): a user
    // knows none of them.
    EXPECT_EQ(form->DiskManager->findDiskByID("FSSIM"), nullptr);
    TDisk* partitioned = nullptr;
    for (int32_t i = 0; i < form->DiskManager->getDiskCount(); ++i)
        if (form->DiskManager->getDisk(i)->getName().find("sample_disk") != std::string::npos)
            partitioned = form->DiskManager->getDisk(i);
    ASSERT_NE(partitioned, nullptr);
    EXPECT_EQ(partitioned->getPartitionCount(), 2u) << "as sfdisk wrote them";
    const QModelIndex first = form->SourceDiskModel->index(0, 0);
    EXPECT_FALSE(form->SourceDiskModel->data(form->SourceDiskModel->index(0, 2, {})).toString().isEmpty());
    EXPECT_EQ(form->SourceDiskModel->headerData(0, Qt::Horizontal).toString().toStdString(), "Disks and volumes");
    EXPECT_TRUE(first.isValid());
}

TEST_F(FormTest, ARescanWhilePaintingReadsNothingFreed)
{
    form->show();
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->isVisible(); }));
    TDisk* disk = form->DiskManager->getDisk(0);
    ASSERT_NE(disk, nullptr);
    ASSERT_TRUE(form->Recovery->setDisk(disk));
    form->SourceDiskTree->expandAll();
    form->SourceDiskTree->grab();
    // The view paints again right after the reset, over the new disks only.
    const QMetaObject::Connection repaint = QObject::connect(
        form->SourceDiskModel, &QAbstractItemModel::modelReset, [&] { form->SourceDiskTree->grab(); });
    form->refreshdiskTreeSelVol();
    EXPECT_EQ(form->Recovery->getDisk(), nullptr) << "the engine let go of its disk";
    // The rescan lists the machine's disks anew, and a test beside this one
    // may have attached or mounted one meanwhile: the view shows what the
    // manager holds now.
    TDiskManagerTreeModel rescanned(form->DiskManager.get(), false, false);
    int offered = 0;
    for (int32_t i = 0; i < rescanned.getChildCount(rescanned.getRoot()); ++i)
        if (auto* listed = dynamic_cast<TDisk*>(rescanned.getChild(rescanned.getRoot(), i)))
            offered += OfferedAsSourceDisk(*listed) ? 1 : 0;
    EXPECT_EQ(form->SourceDiskModel->rowCount(), offered);
    form->SourceDiskTree->grab();
    form->SourceDiskModel->beginRescan();
    EXPECT_EQ(form->SourceDiskModel->rowCount(), 0);
    EXPECT_EQ(form->SourceDiskModel->objectAt(form->SourceDiskModel->index(0, 0)), nullptr);
    form->SourceDiskModel->endRescan();
    QObject::disconnect(repaint);
}

// The disk information command shows the volume chosen in the source tree,
// follows the choice while open, and lets go of its disk before a rescan
// frees the disk list (ASan reports a freed disk read by the fill).
TEST_F(FormTest, DiskInfoShowsTheChosenVolumeAndLetsGoOfItBeforeARescan)
{
    form->FormDiskInfo = new TFormDiskInfo(form.get());
    TDisk* partitioned = nullptr;
    TDisk* single = nullptr;
    for (int32_t i = 0; i < form->DiskManager->getDiskCount(); ++i) {
        TDisk* disk = form->DiskManager->getDisk(i);
        if (disk->getName().find("sample_disk") != std::string::npos) partitioned = disk;
        if (disk->getName().find("sample_fat16") != std::string::npos) single = disk;
    }
    ASSERT_NE(partitioned, nullptr);
    ASSERT_NE(single, nullptr);
    ASSERT_GE(partitioned->getPartitionCount(), 1u);
    TDisk* volume = partitioned->getPartition(0);

    QAction* command = form->action("ActionDiskInfo");
    command->setEnabled(true);
    command->trigger();
    EXPECT_FALSE(form->FormDiskInfo->isVisible()) << "no source disk, nothing to show";

    ASSERT_TRUE(form->selectSourceDisk(volume));
    command->trigger();
    ASSERT_TRUE(form->FormDiskInfo->isVisible());
    form->FormDiskInfo->waitForFill();
    const std::string shown = form->FormDiskInfo->GetInfoText();
    EXPECT_NE(shown.find(volume->getName()), std::string::npos) << shown;
    // The label mkfs.fat wrote into the partition's boot sector.
    EXPECT_NE(shown.find("SAMPLE32"), std::string::npos) << shown;

    // While open, the window follows the source tree.
    ASSERT_TRUE(form->selectSourceDisk(single));
    form->FormDiskInfo->waitForFill();
    const std::string followed = form->FormDiskInfo->GetInfoText();
    EXPECT_NE(followed.find("SAMPLE16"), std::string::npos) << followed;
    EXPECT_EQ(followed.find("SAMPLE32"), std::string::npos);

    // A rescan frees every disk: the window holds none of the old ones after.
    form->FormDiskInfo->ShowDiskInfo();
    form->refreshdiskTreeSelVol();
    form->FormDiskInfo->waitForFill();
    if (form->SourceDisk == nullptr) {
        EXPECT_TRUE(form->FormDiskInfo->GetInfoText().empty());
    } else {
        EXPECT_NE(form->FormDiskInfo->GetInfoText().find(form->SourceDisk->getName()), std::string::npos);
    }
    form->FormDiskInfo->MenuItemDumpToLogClick();
    form->FormDiskInfo->close();
}

TEST_F(FormTest, DeviceEventsBlockNavigationUntilTheCountdownRunsOut)
{
    form->ActionContinue->setEnabled(true);
    form->DevicePlugInOutEvent();
    form->TimerUSBUpdateTimer();
    form->TimerUSBUpdateTimer();
    EXPECT_EQ(form->DeviceRefreshCountdown, 3);
    // A burst of a dozen events waits five ticks after its last event, not
    // five per event.
    for (int event = 0; event < 12; ++event) form->DevicePlugInOutEvent();
    EXPECT_EQ(form->DeviceRefreshCountdown, 5);
    EXPECT_FALSE(form->ActionContinue->isEnabled());
    EXPECT_FALSE(form->BitBtnWizardContinue->isEnabled());
    EXPECT_TRUE(form->TimerDeviceRefresh->isActive()) << "one rescan after the burst, not one per event";
    EXPECT_TRUE(form->TimerDeviceRefresh->isSingleShot());
    for (int tick = 0; tick < 5; ++tick) form->TimerUSBUpdateTimer();
    EXPECT_EQ(form->DeviceRefreshCountdown, 0);
    EXPECT_FALSE(form->ActionContinue->isEnabled()) << "still blocked on the last tick";
    form->TimerUSBUpdateTimer();
    EXPECT_FALSE(form->TimerUSBUpdate->isActive());
    EXPECT_TRUE(form->ActionContinue->isEnabled()) << "restored";
    EXPECT_TRUE(form->BitBtnWizardContinue->isEnabled());
    EXPECT_TRUE(form->ActionGoBack->isEnabled()) << "restored to its own earlier state";

    environment.config().SetValue("main", "autoRefreshDevices", false);
    form->DevicePlugInOutEvent();
    EXPECT_EQ(form->DeviceRefreshCountdown, 0);
}

TEST_F(FormTest, CaptionAndStatusBar)
{
    environment.config().SetValue("appname", "long", "Sample Product");
    // The build's one version, which the package carries too; the
    // configuration holds none that could differ from it.
    environment.config().SetValue("version", "major", 2);
    form->updateCaption();
    const std::string title = std::string("Sample Product (") + VESTREL_VERSION + ")";
    EXPECT_EQ(form->windowTitle().toStdString(), title);
    ASSERT_TRUE(form->Recovery->setDisk(form->DiskManager->getDisk(0)));
    form->SourceDisk = form->DiskManager->getDisk(0);
    form->updateCaption();
    EXPECT_EQ(form->windowTitle().toStdString(), title + " - " + form->SourceDisk->getName());
    // A volume is named as the disk list names it, by its label.
    for (int32_t i = 0; i < form->DiskManager->getDiskCount(); ++i)
        if (form->DiskManager->getDisk(i)->getName().find("sample_disk") != std::string::npos)
            form->SourceDisk = form->DiskManager->getDisk(i)->getPartition(0);
    ASSERT_NE(form->SourceDisk, nullptr);
    ASSERT_TRUE(form->Recovery->setDisk(form->SourceDisk));
    form->updateCaption();
    EXPECT_EQ(form->windowTitle().toStdString(), title + " - SAMPLE32 (FAT32)");
    form->TimerStatusTimer();
    EXPECT_EQ(form->StatusPanels[0]->text().toStdString(), "Disk errors: 0");
    EXPECT_TRUE(form->StatusPanels[1]->text().startsWith("Free memory: "));
    uint64_t totalSwap = 0, freeSwap = 0;
    ASSERT_TRUE(GetSwapStatus(totalSwap, freeSwap));
    EXPECT_EQ(form->StatusPanels[2]->text().toStdString(), TForm1::swapStatusText(totalSwap, freeSwap));
    // A machine without swap has no size to show.
    EXPECT_EQ(TForm1::swapStatusText(0, 0), "No swap space");
    EXPECT_EQ(TForm1::swapStatusText(2u << 30, 1u << 30), "Free swap: " + SizeProgressText(1 << 30, 2ll << 30));
    EXPECT_TRUE(std::regex_match(form->StatusPanels[4]->text().toStdString(), std::regex("[0-9]+ log lines, 0 errors")));
    // The test programs carry no build stamp (core/buildstamp.h): the platform alone.
    EXPECT_TRUE(form->StatusPanels[3]->text().startsWith("Linux-")) << form->StatusPanels[3]->text().toStdString();
}

TEST_F(FormTest, TheWindowFitsItsScreen)
{
    // With its frame and title bar (some 10 and 40 pixels) the window lies
    // on the screen whole; it takes 1024 x 768, or what of it the screen
    // holds.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const int32_t width = std::min(1024, screen.width() - 10), height = std::min(768, screen.height() - 40);
    EXPECT_LE(form->width(), screen.width() - 10);
    EXPECT_LE(form->height(), screen.height() - 40);
    EXPECT_LE(form->minimumWidth(), 790);
    EXPECT_LE(form->minimumHeight(), 560);
    EXPECT_EQ(form->width(), std::max(width, std::min(790, screen.width() - 10)));
    EXPECT_EQ(form->height(), std::max(height, std::min(560, screen.height() - 40)));
}

// ---- Long commands ---------------------------------------------------------

TEST_F(FormTest, AWorkerThatEndsBeforeTheDialogShowsLeavesNothingOpen)
{
    std::atomic<bool> ran{false};
    form->runLongCommand("op_deletedscan", "gui_progress",
                         [&] { return form->Recovery->startThread<TFakeWorker>([&](TFakeWorker&) { ran = true; }); });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(progress->isVisible());
    EXPECT_EQ(form->Recovery->getActiveRecoveryThread(), nullptr) << "the worker is gone when the command returns";
    EXPECT_EQ(form->PageControlWizardNavigation->currentWidget(), form->TabSheetWizardNavigation);
}

TEST_F(FormTest, TheDialogStaysUntilTheWorkerEndsWhatEverTheUserCloses)
{
    // What the worker reads belongs to the caller; it is freed right after
    // the command returns, so ASan sees any read after an early return.
    auto data = std::make_unique<std::vector<int>>(4096, 1);
    std::atomic<int64_t> sum{0};
    std::atomic<bool> sawCancel{false};
    std::atomic<int> readsWhilePaused{-1};
    std::vector<std::string> checks;
    // Set once Pause was pressed: a progress report that begins after that
    // must hold the worker, so no round may begin once the worker sees it.
    // (A round under way as Pause is pressed may end however slow the
    // machine is.)
    std::atomic<bool> pausePressed{false};
    std::atomic<int> roundsBegunAfterPause{0};
    const auto operation = [&](TFakeWorker& worker) {
        for (;;) {
            const bool pausedBefore = pausePressed;
            if (!worker.owner->fireProgressEvent(true, 10)) break;
            if (pausedBefore) ++roundsBegunAfterPause;
            for (int value : *data) sum += value;
            std::this_thread::sleep_for(2ms);
        }
        sawCancel = true;
        // Still reading after the cancel, as a worker winds down.
        for (int round = 0; round < 20; ++round) {
            for (int value : *data) sum += value;
            std::this_thread::sleep_for(2ms);
        }
    };
    QTimer driver;
    int step = 0;
    driver.setInterval(20);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (!progress->isVisible()) return;
        switch (step++) {
        case 0:
            progress->close();
            checks.push_back(progress->isVisible() ? "close box ignored" : "closed by the close box");
            progress->BitBtnPause->click();
            pausePressed = true;
            checks.push_back(progress->BitBtnCancel->isEnabled() ? "cancel enabled while paused" : "pause disables cancel");
            break;
        case 5:
            readsWhilePaused = roundsBegunAfterPause.load();
            // Cancel while paused: the worker must see it without a Resume.
            progress->BitBtnCancel->click();
            progress->close();
            checks.push_back(progress->isVisible() ? "close box ignored after cancel" : "closed after cancel");
            break;
        case 100:
            // Two seconds on, the worker still waits: a Resume ends the test.
            checks.push_back("cancel left the paused worker waiting");
            form->Recovery->getActiveRecoveryThread()->continueOperation();
            break;
        default:
            break;
        }
    });
    driver.start();
    form->runLongCommand("op_deletedscan", "gui_progress",
                         [&] { return form->Recovery->startThread<TFakeWorker>(operation); });
    driver.stop();
    data.reset();
    EXPECT_TRUE(sawCancel);
    EXPECT_EQ(readsWhilePaused, 0) << "the paused worker waits at its progress report";
    EXPECT_EQ(checks,
              (std::vector<std::string>{"close box ignored", "cancel enabled while paused", "close box ignored after cancel"}));
    EXPECT_FALSE(progress->isVisible());
    EXPECT_GT(sum.load(), 0);
}

}  // namespace
}  // namespace vestrel

namespace vestrel {
namespace {

// ---- A real scan, cancelled while a thread floods the log -------------------

TEST_F(FormTest, ACancelledScanEndsCleanlyWhileAThreadLogsTenThousandLines)
{
    TDisk* disk = form->DiskManager->addImageDisk(test::FixturePath("fat_images", "fat16_512_s4.img").string(), true);
    ASSERT_NE(disk, nullptr);
    ASSERT_TRUE(form->Recovery->setDisk(disk));
    form->Recovery->scanType = TScanType::scanDeletedFiles;
    form->Recovery->fileSystems = FileSystemBit(TFileSystemType::FAT);

    constexpr int lineCount = 10000;
    bool cancelClicked = false;
    // At the scan's first progress report, while the worker waits for the
    // window, a thread floods the log; once every line has reached the
    // dialog the user cancels.
    form->onProgress = [&](double) {
        if (cancelClicked) return;
        std::atomic<bool> loggingDone{false};
        std::thread logger([&] {
            for (int i = 0; i < lineCount; ++i) LogFmt(TLogLevel::Info, "logger line %d", i);
            loggingDone = true;
        });
        const bool delivered = test::QtPumpUntil(
            [&] { return loggingDone && form->LogFeed->pendingCount() == 0; }, 60000);
        logger.join();
        EXPECT_TRUE(delivered);
        progress->BitBtnCancel->click();
        cancelClicked = true;
    };
    form->runLongCommand("op_deletedscan", "gui_progress", [&] { return form->Recovery->startScan(); });

    ASSERT_TRUE(cancelClicked);
    const TRecoveryStatistic& found = *form->Recovery->FStatistic;
    EXPECT_EQ(prompt_.texts, std::vector<std::string>{tr("other_scan_cancelledmsg") + " " + FoundCountsText(found)})
        << "a cancelled scan says so, not that the search finished";
    EXPECT_EQ(form->Recovery->getActiveRecoveryThread(), nullptr);
    EXPECT_FALSE(progress->isVisible());
    const int count = progress->ListBoxLog->count();
    EXPECT_LE(count, TProgressForm::MaxLogLines);
    // The thread's lines kept their order, and its last one is there.
    int previous = -1;
    int last = -1;
    for (int row = 0; row < count; ++row) {
        const std::string text = progress->ListBoxLog->item(row)->text().toStdString();
        const std::string marker = "INFO: logger line ";
        if (text.rfind(marker, 0) != 0) continue;
        const int number = std::stoi(text.substr(marker.size()));
        EXPECT_GT(number, previous) << "row " << row;
        previous = last = number;
    }
    EXPECT_EQ(last, lineCount - 1);
}

// ---- What the dialog counts ------------------------------------------------------

// The files, deleted files, folders and volumes that the tree below the root
// holds, each folder read as the views read it.
struct TTreeCounts {
    int64_t files = 0, deleted = 0, folders = 0, volumes = 0;
    void add(TVolumeItem* folder, int depth = 0)
    {
        ASSERT_LT(depth, 64) << folder->name;
        if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
        for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
            TVolumeItem* child = folder->getChild(i, true);
            if (!child) continue;
            if (!child->isContainer()) {
                ++files;
                deleted += child->isDeleted() ? 1 : 0;
                continue;
            }
            ++(child->hasFlag(TVolumeItem::IS_FS_ROOT) ? volumes : folders);
            add(child, depth + 1);
        }
    }
};

// A deleted-file scan lists the whole FAT volume, live entries beside the
// deleted ones. Its counts are one number wherever they show: the progress
// page's last counts, the end message, the scan report and the tree, after a
// scan that ends and after one cancelled at its first report. The finished
// scan's counts are those of fls's listing of the image (its regular files
// and folders, not the volume label or the entries The Sleuth Kit makes up),
// on the one volume of the one disk.
TEST_F(FormTest, TheCountsOfAScanAreOneNumberWhereverTheyShow)
{
    if (!test::HaveTool("fls")) GTEST_SKIP() << "The Sleuth Kit is not installed";
    const std::string image = test::FixturePath("fat_images", "fat16_512_s4.img").string();
    int64_t flsFiles = 0, flsFolders = 0, flsDeleted = 0;
    std::istringstream listing(test::RunTool({"fls", "-f", "fat", "-r", image}).output);
    for (std::string line; std::getline(listing, line);) {
        if (line.find("(Volume Label Entry)") != std::string::npos) continue;
        if (line.find("r/r ") != std::string::npos) ++flsFiles;
        if (line.find("r/r * ") != std::string::npos) ++flsDeleted;
        if (line.find("d/d ") != std::string::npos) ++flsFolders;
    }
    ASSERT_GT(flsFiles, 0);
    ASSERT_GT(flsFolders, 0);

    TDisk* disk = form->DiskManager->addImageDisk(image, true);
    ASSERT_NE(disk, nullptr);
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "finished");
        prompt_.texts.clear();
        ASSERT_TRUE(form->Recovery->setDisk(disk));
        form->Recovery->scanType = TScanType::scanDeletedFiles;
        form->Recovery->fileSystems = FileSystemBit(TFileSystemType::FAT) | FileSystemBit(TFileSystemType::Raw);
        std::string headerAtMessage;
        prompt_.onAsk = [&] { headerAtMessage = form->LabelWizardHeaderText->text().toStdString(); };
        form->onProgress = [&](double) {
            if (cancel) progress->BitBtnCancel->click();
        };
        form->runLongCommand("op_deletedscan", "gui_progress", [&] { return form->Recovery->startScan(); });
        form->onProgress = nullptr;

        TTreeCounts tree;
        tree.add(form->Recovery->getRootItem());
        if (!cancel) {
            EXPECT_EQ(tree.files, flsFiles);
            EXPECT_EQ(tree.deleted, flsDeleted);
            EXPECT_EQ(tree.folders, flsFolders);
        }
        EXPECT_EQ(tree.volumes, 1);
        const auto files = [](int64_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); };
        const auto folders = [](int64_t count) {
            return std::to_string(count) + (count == 1 ? " folder" : " folders");
        };
        const std::string filesText =
            files(tree.files) + (tree.deleted > 0 ? " (" + std::to_string(tree.deleted) + " deleted)" : "");
        EXPECT_EQ(progress->Label4->text().toStdString(), "Found " + filesText + " in " + folders(tree.folders));
        EXPECT_EQ(progress->Label5->text().toStdString(), "Found 1 volume on 1 disk");
        const std::string begin = cancel ? tr("other_scan_cancelledmsg") : tr("other_scandeletedfiles_finishedmsg");
        EXPECT_EQ(prompt_.texts, std::vector<std::string>{begin + " Found: " + filesText + " in " +
                                                          folders(tree.folders) + ", 1 volume."})
            << "the end message gives the counts";
        EXPECT_NE(headerAtMessage, tr("wiz_scanning_hint"))
            << "the header says the search is over when the message does";
        TScanLogFacts facts;
        facts.scanType = "scanDeletedFiles";
        facts.started = "10:00:00";
        facts.finished = "10:00:05";
        facts.cancelled = cancel;
        std::string report;
        for (const std::string& line : ScanSummaryLines(form->Recovery.get(), facts)) report += line + "\n";
        EXPECT_NE(report.find("Found files: " + std::to_string(tree.files) + " ("), std::string::npos) << report;
        EXPECT_NE(report.find("of them deleted: " + std::to_string(tree.deleted) +
                              "; folders: " + std::to_string(tree.folders) + "; volumes: 1\n"),
                  std::string::npos)
            << report;
    }
    // A disk chosen after the scan is not the one the report names.
    TDisk* other = form->DiskManager->addImageDisk(test::FixturePath("fat_images", "fat12_512_s1.img").string(), true);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(form->Recovery->setDisk(other));
    TScanLogFacts facts;
    facts.scanType = "scanDeletedFiles";
    facts.started = "10:00:00";
    facts.finished = "10:00:05";
    const std::vector<std::string> report = ScanSummaryLines(form->Recovery.get(), facts);
    ASSERT_GE(report.size(), 2u);
    EXPECT_EQ(report[1].rfind("Scanned: image file " + image + ", ", 0), 0u) << report[1];
}

// The counts in words, one and many, in both languages; a count of the
// deleted files shows only when there are any.
TEST(FoundCountsText, CountsOfOneAreSingularInEnglishAndGerman)
{
    TRecoveryStatistic one;
    one.TotalFilesFound = 1;
    one.TotalDeletedFound = 1;
    one.TotalFoldersFound = 1;
    one.TotalVolumesFound = 1;
    one.TotalDisksFound = 1;
    TRecoveryStatistic many;
    many.TotalFilesFound = 24;
    many.TotalFoldersFound = 3;
    many.TotalVolumesFound = 2;
    many.TotalDisksFound = 1;
    struct TCase {
        const char* language;
        const TRecoveryStatistic& counts;
        const char* message;
        const char* volumes;
    };
    for (const TCase& c : {TCase{"en", one, "Found: 1 file (1 deleted) in 1 folder, 1 volume.", "1 volume on 1 disk"},
                           TCase{"en", many, "Found: 24 files in 3 folders, 2 volumes.", "2 volumes on 1 disk"},
                           TCase{"de", one, "Gefunden: 1 Datei (davon 1 gelöscht) in 1 Ordner, 1 Volume.",
                                 "1 Volume auf 1 Datenträger"},
                           TCase{"de", many, "Gefunden: 24 Dateien in 3 Ordnern, 2 Volumes.",
                                 "2 Volumes auf 1 Datenträger"}}) {
        test::TWindowEnvironment environment(c.language);
        EXPECT_EQ(FoundCountsText(c.counts), c.message);
        EXPECT_EQ(FoundVolumesText(c.counts), c.volumes);
    }
    // An ext4 volume met twice (its superblock and a copy at the same
    // volume) is one volume passed over.
    many.notePassedOver("ext4", 1048576);
    many.notePassedOver("ext4", 1048576);
    for (const auto& [language, sentence] : {std::pair{"en", " ext4 is not supported: 1 volume passed over."},
                                             std::pair{"de", " ext4 wird nicht unterstützt: 1 Volume übergangen."}}) {
        test::TWindowEnvironment environment(language);
        const std::string text = FoundCountsText(many);
        EXPECT_TRUE(text.ends_with(sentence)) << text;
    }
}

// A copy that ended early: the first MiB of a 64 MiB FAT32 volume. Its row
// says so and choosing it tells how much is missing, in the window's
// language; a whole copy says nothing of the kind.
void ExpectATruncatedImageIsSaidSo(TForm1& form, const std::string& mark, const std::string& ends)
{
    test::TempDir dir;
    const std::string whole = (dir / "whole.img").string();
    const std::string cut = (dir / "photos.img").string();
    ASSERT_EQ(test::RunTool({"mkfs.fat", "-F", "32", "-n", "PHOTOS", "-C", whole, "65536"}).exitCode, 0);
    ASSERT_EQ(test::RunTool({"cp", whole, cut}).exitCode, 0);
    ASSERT_EQ(test::RunTool({"truncate", "-s", "1M", cut}).exitCode, 0);
    // blkid still reads the boot sector's label from the copy's first MiB.
    ASSERT_NE(test::RunTool({"blkid", "-p", "-s", "LABEL_FATBOOT", "-o", "value", cut}).output.find("PHOTOS"),
              std::string::npos);
    for (const auto& [file, truncated] : {std::pair{whole, false}, std::pair{cut, true}}) {
        TDisk* disk = form.DiskManager->addImageDisk(file, true);
        ASSERT_NE(disk, nullptr);
        form.updateDiskTreeSelVol();
        QModelIndex row;
        for (int i = 0; i < form.SourceDiskModel->rowCount(); ++i)
            if (form.SourceDiskModel->objectAt(form.SourceDiskModel->index(i, 0)) == disk)
                row = form.SourceDiskModel->index(i, 0);
        ASSERT_TRUE(row.isValid()) << file;
        const std::string kind = form.SourceDiskModel->data(row.siblingAtColumn(1)).toString().toStdString();
        EXPECT_EQ(kind.find(mark) != std::string::npos, truncated) << kind;
        form.SelectVolumeTreeListViewClick(row);
        const std::string hint = form.LabelWizardSelectVolumeImportant->text().toStdString();
        EXPECT_EQ(hint.find(ends + " " + SizeToText(1024 * 1024)) != std::string::npos, truncated) << hint;
        if (truncated) EXPECT_NE(hint.find(SizeToText(64ull * 1024 * 1024)), std::string::npos) << hint;
    }
}

TEST_F(FormTest, ATruncatedImageIsSaidSo)
{
    ExpectATruncatedImageIsSaidSo(*form, "ends early", "The image ends at");
}

// A set is counted from 1 as the user assembled it and named by its kind,
// not by the program's own numbering from "RAID00".
TEST_F(FormTest, ARAIDSetIsNamedByItsKindAndMembers)
{
    auto raid = std::make_unique<TRAIDDisk>("winraid5");
    raid->setRAIDParameters(TRAIDParameters(rtRAID5, 3, 63, 128, prBackwardDyn));
    const std::string id = raid->getID();
    ASSERT_TRUE(std::regex_match(id, std::regex("RAID[0-9]{2,}")));
    EXPECT_EQ(DiskDisplayName(*raid),
              "RAID set " + std::to_string(std::stoi(id.substr(4)) + 1) + " (RAID5 of 3 disks)");
}

// ---- Every visible text in German -------------------------------------------

class GermanFormTest : public FormTest {
protected:
    GermanFormTest() : FormTest("de") {}
};

TEST_F(GermanFormTest, NoVisibleTextIsABareKey)
{
    form->show();
    progress->show();
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->isVisible() && progress->isVisible(); }));
    std::vector<std::string> keys = test::EnglishKeys();
    ASSERT_FALSE(keys.empty());
    const std::regex keyLike("[a-z]+_[A-Za-z0-9_]+");
    std::vector<std::string> texts;
    for (QWidget* window : {static_cast<QWidget*>(form.get()), static_cast<QWidget*>(progress)}) {
        texts.push_back(window->windowTitle().toStdString());
        for (QLabel* label : window->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
        for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) texts.push_back(button->text().toStdString());
        for (QAction* action : window->findChildren<QAction*>()) texts.push_back(action->text().toStdString());
    }
    for (int column = 0; column < form->SourceDiskModel->columnCount(); ++column) {
        texts.push_back(form->SourceDiskModel->headerData(column, Qt::Horizontal).toString().toStdString());
        texts.push_back(form->SourceDiskModel->data(form->SourceDiskModel->index(0, column)).toString().toStdString());
    }
    progress->setPercent(50);
    texts.push_back(progress->Label3->text().toStdString());
    for (const std::string& text : texts) {
        EXPECT_EQ(std::find(keys.begin(), keys.end(), text), keys.end()) << "bare key: " << text;
        EXPECT_FALSE(std::regex_match(text, keyLike)) << "looks like a key: " << text;
        EXPECT_EQ(text.find("{0}"), std::string::npos) << text;
    }
    EXPECT_EQ(form->LabelWizardSelectVolumeAvailableDisks->text().toStdString(), "Verfügbare Datenträger und Volumes");
    EXPECT_EQ(progress->BitBtnCancel->text().toStdString(), "Abbrechen");
    progress->Close();
}

// ---- The disk list's volumes ------------------------------------------------

// What blkid reads at a byte offset of an image: its label and, for FAT, the
// FAT type.
std::pair<std::string, std::string> BlkidLabelAndVersion(const std::string& image, int64_t offset)
{
    const test::ToolResult found = test::RunTool(
        {"blkid", "-p", "-O", std::to_string(offset), "-s", "LABEL", "-s", "VERSION", "-o", "export", image});
    std::smatch label, version;
    std::regex_search(found.output, label, std::regex("LABEL=(\\S+)"));
    std::regex_search(found.output, version, std::regex("VERSION=(\\S+)"));
    return {label.size() > 1 ? label[1].str() : "", version.size() > 1 ? version[1].str() : ""};
}

using TDiskListRow = std::pair<std::string, std::string>;

// The name and type columns of each sample image's row and of its volumes'
// rows below it, by the image's row.
std::map<TDiskListRow, std::vector<TDiskListRow>> SampleDiskRows(TQtTreeModel& model)
{
    std::map<TDiskListRow, std::vector<TDiskListRow>> rows;
    const auto columns = [&](const QModelIndex& index) -> TDiskListRow {
        return {model.data(index).toString().toStdString(),
                model.data(index.siblingAtColumn(1)).toString().toStdString()};
    };
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex disk = model.index(row, 0);
        const TDiskListRow shown = columns(disk);
        if (shown.first.find("(sample_") == std::string::npos) continue;
        std::vector<TDiskListRow>& volumes = rows[shown];
        for (int below = 0; below < model.rowCount(disk); ++below) volumes.push_back(columns(model.index(below, 0, disk)));
    }
    return rows;
}

// The sample disks with two volumes a lost-volume scan would add to the
// partitioned one: a copy of its FAT32 volume, and blocks after the last
// partition where nothing mounts. Answers the sample images' paths.
std::pair<std::string, std::string> AddFoundVolumes(TForm1& form)
{
    TDisk* partitioned = nullptr;
    std::string single;
    for (int32_t i = 0; i < form.DiskManager->getDiskCount(); ++i) {
        auto* image = dynamic_cast<TImageDisk*>(form.DiskManager->getDisk(i));
        if (!image) continue;
        if (image->getFileName().ends_with("sample_disk.img")) partitioned = image;
        if (image->getFileName().ends_with("sample_fat16.img")) single = image->getFileName();
    }
    if (!partitioned) return {};
    for (auto [name, first, last] : {std::tuple<const char*, int64_t, int64_t>{"SAMPLE32", 2048, 83967},
                                     std::tuple<const char*, int64_t, int64_t>{"Block 129024", 129024, 131071}}) {
        std::unique_ptr<TDisk> found = std::make_unique<TPartition>(name, partitioned, first, last);
        found->setLost(true);
        partitioned->addPartition(found);
    }
    form.updateDiskTreeSelVol();
    return {single, dynamic_cast<TImageDisk*>(partitioned)->getFileName()};
}

// Each volume by its label and file system as blkid reads them, in the
// window's language; the found volumes marked.
void ExpectDiskListRows(TForm1& form, const std::string& imageFile, const std::string& volume,
                        const std::string& lostVolume, const std::string& disk, const std::string& marks,
                        const std::string& partition)
{
    const auto [single, partitioned] = AddFoundVolumes(form);
    ASSERT_FALSE(single.empty() || partitioned.empty());
    const auto [label16, fat16] = BlkidLabelAndVersion(single, 0);
    const auto [label32, fat32] = BlkidLabelAndVersion(partitioned, 2048 * 512);
    ASSERT_EQ(label16, "SAMPLE16");
    ASSERT_EQ(label32, "SAMPLE32");
    const std::map<TDiskListRow, std::vector<TDiskListRow>> expected{
        {{imageFile + " (sample_fat16.img): " + label16 + " (" + fat16 + ")", volume}, {}},
        {{imageFile + " (sample_disk.img)", disk},
         {{label32 + " (" + fat32 + ")", volume},
          {partition + " 2", volume},
          {label32 + " (" + fat32 + ")", lostVolume},
          {"Block 129024", lostVolume + marks}}},
    };
    EXPECT_EQ(SampleDiskRows(*form.SourceDiskModel), expected);
}

TEST_F(FormTest, TheDiskListNamesEachVolumeByLabelAndFileSystemAndMarksTheFoundOnes)
{
    ExpectDiskListRows(*form, "Image file", "Volume", "Lost volume", "Disk", " - deleted, damaged", "Partition");
}

TEST_F(GermanFormTest, ATruncatedImageIsSaidSo)
{
    ExpectATruncatedImageIsSaidSo(*form, "endet zu früh", "Die Abbilddatei endet bei");
}

TEST_F(GermanFormTest, TheDiskListNamesEachVolumeByLabelAndFileSystemAndMarksTheFoundOnes)
{
    ExpectDiskListRows(*form, "Abbilddatei", "Volume", "Verlorenes Volume", "Datenträger", " - gelöscht, beschädigt", "Partition");
}

// While a worker reads the disks the list mounts nothing: it shows the
// disks' own names until the worker is done.
TEST_F(FormTest, TheDiskListMountsNothingWhileAWorkerRuns)
{
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    form->Recovery->startThread<TFakeWorker>([&](TFakeWorker&) {
        running = true;
        while (!release) std::this_thread::sleep_for(1ms);
    });
    while (!running) std::this_thread::sleep_for(1ms);
    form->updateDiskTreeSelVol();
    const auto whileRunning = SampleDiskRows(*form->SourceDiskModel);
    release = true;
    form->Recovery->waitForActiveRecoveryThread();
    const auto partitionNames = [](const std::map<TDiskListRow, std::vector<TDiskListRow>>& rows) {
        std::vector<std::string> names;
        for (const auto& [disk, volumes] : rows)
            for (const TDiskListRow& volume : volumes) names.push_back(volume.first);
        return names;
    };
    EXPECT_EQ(partitionNames(whileRunning), (std::vector<std::string>{"Partition 1", "Partition 2"}));
    form->updateDiskTreeSelVol();
    EXPECT_EQ(partitionNames(SampleDiskRows(*form->SourceDiskModel)),
              (std::vector<std::string>{"SAMPLE32 (FAT32)", "Partition 2"}));
}

}  // namespace
}  // namespace vestrel
