// SPDX-License-Identifier: GPL-3.0-or-later
// The item windows as the main window's commands open them on the results
// of a FAT32 image made by mtools: the viewer and the properties window show
// the current item, follow it, and let go of it when a new scan replaces the
// results; the properties summary added to the scan report comes back in
// the scan report window; a wipe that writes a report shows it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTreeView>
#include <QTimer>
#include <filesystem>

#include "browsers/binhexview.h"
#include "browsers/propertieswindow.h"
#include "browsers/userprompt.h"
#include "browsers/viewerwindow.h"
#include "core/logging.h"
#include "disks/diskmanager.h"
#include "engine/params.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "tools/reportwindow.h"
#include "tools/wipereportwindow.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizard/resulttreemodel.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

class TYesPrompt final : public IUserPrompt {
public:
    TPromptButton ask(TPromptKind, const std::string&, const std::string&, const std::vector<TPromptButton>&) override
    {
        return TPromptButton::Yes;
    }
    std::optional<std::string> chooseFolder(const std::string&, const std::string&) override { return std::nullopt; }
};

TVolumeItem* ChildNamed(TVolumeItem* folder, const std::string& name)
{
    if (!folder) return nullptr;
    if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i)
        if (folder->getChild(i, true)->name == name) return folder->getChild(i, true);
    return nullptr;
}

class ItemWindowsTest : public ::testing::Test {
protected:
    // Opens the image as the explore scenario does.
    void open(const fs::path& image)
    {
        form = std::make_unique<TForm1>();
        form->setProgressForm(new TProgressForm(form.get()));
        form->setUserPrompt(&prompt);
        form->FormActivate();
        TDisk* disk = form->DiskManager->addImageDisk(image.string(), false);
        ASSERT_NE(disk, nullptr);
        form->SourceDisk = disk;
        form->Recovery->setDisk(disk);
        form->Recovery->openDiskAsVolume(true);
        form->setTreeModel(std::make_unique<TVolumeTreeModel>(form->Recovery.get()));
        ASSERT_NE(form->Recovery->getRootItem(), nullptr);
    }
    TVolumeItem* root() const { return form->Recovery->getRootItem(); }

    test::TWindowEnvironment environment;
    TYesPrompt prompt;
    std::unique_ptr<TForm1> form;
};

TEST_F(ItemWindowsTest, WindowsShowTheCurrentItemAndLetGoOfItWhenTheResultsGo)
{
    open(test::FixturePath("item_windows", "fat32.img"));
    TVolumeItem* item = ChildNamed(root(), "data.bin");
    TVolumeItem* other = ChildNamed(root(), "small.txt");
    ASSERT_TRUE(item && other);
    form->setCurrItem(item);
    form->ActionViewExecute();
    form->ActionPropertiesExecute();
    ASSERT_NE(form->ViewerForm, nullptr);
    ASSERT_NE(form->FormProperties, nullptr);
    EXPECT_TRUE(form->ViewerForm->isVisible());
    EXPECT_TRUE(form->FormProperties->isVisible());
    EXPECT_EQ(form->FormProperties->valueOf("prop_itemname"), "data.bin");
    const std::string bytes = test::ReadWholeFile(test::FixturePath("item_windows", "src/data.bin"));
    const std::vector<QString> page = form->ViewerForm->viewer()->pageLines();
    ASSERT_FALSE(page.empty());
    EXPECT_TRUE(page.front().contains(QString::asprintf("%02X %02X", static_cast<uint8_t>(bytes[0]),
                                                        static_cast<uint8_t>(bytes[1]))))
        << page.front().toStdString();

    // The open properties window follows the current item.
    form->setCurrItem(other);
    EXPECT_EQ(form->FormProperties->item(), other);

    // A new scan frees the results: both windows are empty, and repainting
    // or copying reads nothing of the old items.
    form->clearResultViews();
    EXPECT_EQ(form->FormProperties->item(), nullptr);
    EXPECT_EQ(form->ViewerForm->stream(), nullptr);
    EXPECT_TRUE(form->ViewerForm->viewer()->pageLines().empty());
    form->ViewerForm->repaint();
    form->FormProperties->MenuItemCopyAllToClipbrdClick();
    form->FormProperties->ButtonAddClick();
}

TEST_F(ItemWindowsTest, PropertiesAddedToTheScanReportComeBackInTheReportWindow)
{
    test::TempDir dir;
    const std::string logFile = (dir / "scan.log").string();
    TLogger logger;
    logger.SetLogLevel(TLogLevel::Info);
    logger.AddSink(std::make_unique<TTextFileLogSink>(TLogLevel::Debug, logFile, false, false));
    TLogger* previous = globalLogger;
    globalLogger = &logger;
    struct TRestore {
        TLogger* previous;
        ~TRestore() { globalLogger = previous; }
    } restore{previous};

    open(test::FixturePath("item_windows", "fat32.img"));
    TVolumeItem* item = ChildNamed(root(), "small.txt");
    ASSERT_NE(item, nullptr);
    form->setCurrItem(item);
    form->ActionPropertiesExecute();
    form->FormProperties->ButtonAddClick();
    Log(TLogLevel::Info, "an INFO line that stays out");
    form->action("ActionViewScanReport")->trigger();
    ASSERT_NE(form->FormReport, nullptr);
    EXPECT_TRUE(form->FormReport->isVisible());
    std::vector<std::string> lines;
    for (const QString& line : form->FormReport->lines()) lines.push_back(line.toStdString());
    std::string summary = form->FormProperties->itemSummary();
    std::vector<std::string> summaryLines;
    for (size_t start = 0; start <= summary.size();) {
        size_t end = summary.find("\r\n", start);
        if (end == std::string::npos) end = summary.size();
        summaryLines.push_back(summary.substr(start, end - start));
        start = end + 2;
    }
    // The first summary line is empty: the entry's line holds nothing else.
    ASSERT_GE(summaryLines.size(), 10u);
    const auto at = std::find(lines.begin(), lines.end(), summaryLines[1]);
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(at[-1], "");
    EXPECT_EQ(std::vector<std::string>(at, at + static_cast<long>(summaryLines.size() - 1)),
              std::vector<std::string>(summaryLines.begin() + 1, summaryLines.end()));
    for (const std::string& line : lines) EXPECT_EQ(line.find("an INFO line"), std::string::npos);
}

TEST_F(ItemWindowsTest, AWipeThatWritesAReportShowsIt)
{
    test::TempDir dir;
    const fs::path image = dir / "wipe.img";
    fs::copy_file(test::FixturePath("item_windows", "wipe.img"), image);
    open(image);
    TVolumeItem* gone = nullptr;
    for (uint32_t i = 0; i < root()->getChildCount(true) && !gone; ++i)
        if (root()->getChild(i, true)->isDeleted()) gone = root()->getChild(i, true);
    ASSERT_NE(gone, nullptr);
    const std::string goneName = gone->name;
    // The root shown in the table and the deleted file's row selected.
    form->PageControlWizardContent->setCurrentWidget(form->TabSheetWizardRecover);
    TResultTreeModel& tree = *form->FolderTreeModel;
    if (tree.canFetchMore({})) tree.fetchMore({});
    form->refreshFolderTree();
    QModelIndex node;
    for (int row = 0; row < tree.rowCount({}) && !node.isValid(); ++row)
        if (tree.objectAt(tree.index(row, 0, {})) == root()) node = tree.index(row, 0, {});
    ASSERT_TRUE(node.isValid());
    form->FolderTree->setCurrentIndex(node);
    ASSERT_TRUE(form->TableModel);
    int32_t goneRow = 0;
    for (int32_t i = 0; i < form->TableModel->getRowCount(); ++i)
        if (form->tableItem(i) == gone) goneRow = i + 1;
    ASSERT_GT(goneRow, 0);
    form->NewfileListGridSelectCell(1, goneRow, Qt::NoModifier);
    form->Recovery->FWipeParams->createWipeReport = true;
    std::vector<std::string> shown;
    bool closed = false;
    // The report window is modal: read it and close it once it is up.
    std::function<void()> closeReport = [&] {
        if (form->FormWipeReport && form->FormWipeReport->isVisible()) {
            shown = form->FormWipeReport->lines();
            form->FormWipeReport->ButtonCloseClick();
            closed = true;
            return;
        }
        QTimer::singleShot(20, form.get(), closeReport);
    };
    QTimer::singleShot(20, form.get(), closeReport);
    form->ActionWipeItemExecute();
    EXPECT_TRUE(closed);
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                            [&](const std::string& line) { return line.find(goneName) != std::string::npos; }));
}

// Under a virtual X display (itemwindows_x11.sh): the properties of a file
// and its bytes in the viewer's hex mode, each window kept as a screenshot.
TEST_F(ItemWindowsTest, ScreenshotsOfThePropertiesAndTheHexViewer)
{
    const char* shots = std::getenv("VESTREL_ITEMWINDOWS_SCREENSHOTS");
    if (!shots || QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under itemwindows_x11.sh only";
    open(test::FixturePath("item_windows", "fat32.img"));
    TVolumeItem* item = ChildNamed(root(), "text.txt");
    ASSERT_NE(item, nullptr);
    form->resize(1024, 768);
    form->show();
    form->setCurrItem(item);
    const auto keep = [&](QWidget* window, const std::string& name) {
        window->raise();
        window->activateWindow();
        test::QtPumpUntil([&] { return false; }, 1000);
        const test::ToolResult taken = test::RunTool(
            {"import", "-window", std::to_string(window->winId()), std::string(shots) + "/" + name});
        ASSERT_EQ(taken.exitCode, 0) << taken.output;
    };
    form->ActionPropertiesExecute();
    ASSERT_TRUE(form->FormProperties->isVisible());
    EXPECT_EQ(form->FormProperties->valueOf("prop_itemname"), "text.txt");
    keep(form->FormProperties, "item_properties.png");
    form->FormProperties->hide();
    form->ActionViewExecute();
    ASSERT_TRUE(form->ViewerForm->isVisible());
    // A text file opens as text; the hex rows are one click away.
    EXPECT_TRUE(form->ViewerForm->RadioButtonText->isChecked());
    form->ViewerForm->RadioButtonHex->click();
    ASSERT_TRUE(form->ViewerForm->RadioButtonHex->isChecked());
    EXPECT_TRUE(form->ViewerForm->viewer()->pageLines().front().contains("54 68 65"));
    keep(form->ViewerForm, "item_viewer_hex.png");
}

}  // namespace
}  // namespace vestrel
