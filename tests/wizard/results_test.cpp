// SPDX-License-Identifier: GPL-3.0-or-later
// The result browser over a deleted-files scan of a FAT image made by
// mkfs.fat and mcopy: the table of the folder chosen in the tree, its
// selection rules and the list of selected items the commands act on.
// One file although it is long: every case runs on the scan that the
// fixture below makes through the main window, and the fixtures of the
// check boxes, the wipe, the thumbnails and the rescue save build on it.
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QTabWidget>
#include <QStackedWidget>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QGuiApplication>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "browsers/propertieswindow.h"
#include "browsers/tablebrowser.h"
#include "browsers/thumbbrowser.h"
#include "browsers/userprompt.h"
#include "disks/diskmanager.h"
#include "engine/recoverythreads.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "support/writablefiledisk.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizard/qtmodels.h"
#include "wizard/resulttreemodel.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

class TResultsQuietPrompt final : public IUserPrompt {
public:
    TPromptButton ask(TPromptKind, const std::string&, const std::string& text,
                      const std::vector<TPromptButton>& buttons) override
    {
        asked.push_back(text);
        const bool yes = std::find(buttons.begin(), buttons.end(), TPromptButton::Yes) != buttons.end();
        return sayYes && yes ? TPromptButton::Yes : TPromptButton::OK;
    }
    bool sayYes = false;
    std::vector<std::string> asked;
    // The destination the save dialogs answer; none cancels them.
    std::optional<std::string> folder, file;
    int32_t foldersAsked = 0, filesAsked = 0;
    std::string offeredName;
    std::optional<std::string> chooseFolder(const std::string&, const std::string&) override
    {
        ++foldersAsked;
        return folder;
    }
    std::optional<std::string> chooseSaveFile(const std::string&, const std::string&, const std::string& fileName,
                                              const std::string&) override
    {
        ++filesAsked;
        offeredName = fileName;
        return file;
    }
};

// The window after a deleted-files scan of the image.
class ResultsTest : public ::testing::Test {
protected:
    void scan(const std::string& image)
    {
        makeForm();
        TDisk* disk = form->DiskManager->addImageDisk(image, false);
        ASSERT_NE(disk, nullptr) << image;
        scanDisk(disk);
    }

    void makeForm()
    {
        form = std::make_unique<TForm1>();
        form->setProgressForm(new TProgressForm(form.get()));
        form->setUserPrompt(&prompt);
        form->FormActivate();
    }

    void scanDisk(TDisk* disk)
    {
        form->SourceDisk = disk;
        ASSERT_TRUE(form->Recovery->setDisk(disk));
        form->Recovery->scanType = TScanType::scanDeletedFiles;
        form->Recovery->fileSystems = FileSystemBit(TFileSystemType::FAT);
        form->runLongCommand("op_deletedscan", "gui_progress", [&] { return form->Recovery->startScan(); });
        form->setTreeModel(std::make_unique<TVolumeTreeModel>(form->Recovery.get()));
        form->PageControlWizardContent->setCurrentWidget(form->TabSheetWizardRecover);
    }

    // Makes the tree node of the folder at the path below the result root
    // current, opening the nodes on the way.
    TVolumeItem* openFolder(const std::vector<std::string>& path)
    {
        TResultTreeModel& tree = *form->FolderTreeModel;
        QModelIndex node = tree.index(0, 0);
        for (const std::string& name : path) {
            if (tree.canFetchMore(node)) tree.fetchMore(node);
            form->refreshFolderTree();
            QModelIndex next;
            for (int row = 0; row < tree.rowCount(node) && !next.isValid(); ++row) {
                auto* item = dynamic_cast<TVolumeItem*>(tree.objectAt(tree.index(row, 0, node)));
                if (item && item->name == name) next = tree.index(row, 0, node);
            }
            if (!next.isValid()) return nullptr;
            node = next;
        }
        form->FolderTree->setCurrentIndex(node);
        return dynamic_cast<TVolumeItem*>(tree.objectAt(node));
    }

    // The names from below the root down to the folder that holds a child
    // of the name; empty when none does.
    static std::vector<std::string> pathToFolderHolding(TVolumeItem* folder, const std::string& child, int depth = 0)
    {
        if (depth > 8) return {};
        for (uint32_t i = 0; i < folder->getChildCount(true); ++i)
            if (folder->getChild(i, true)->name == child) return {""};
        for (uint32_t i = 0; i < folder->getChildCount(false); ++i) {
            TVolumeItem* sub = folder->getChild(i, false);
            std::vector<std::string> below = pathToFolderHolding(sub, child, depth + 1);
            if (below.empty()) continue;
            if (below.back().empty()) below.pop_back();
            below.insert(below.begin(), sub->name);
            return below;
        }
        return {};
    }

    std::vector<std::string> selectionNames()
    {
        TVolumeItemList list(16);
        form->GetSelectionItemList(list);
        std::vector<std::string> names;
        for (uint32_t i = 0; i < list.Count(); ++i) names.push_back(list.Get(i)->name);
        return names;
    }

    // The names of the table's rows, in order.
    std::vector<std::string> rowNames()
    {
        std::vector<std::string> names;
        for (int32_t i = 0; i < form->TableModel->getRowCount(); ++i) names.push_back(form->tableItem(i)->name);
        return names;
    }

    TVolumeItem* openResultsFolder(const std::string& name)
    {
        const std::vector<std::string> path = pathToFolderHolding(form->Recovery->getRootItem(), name);
        return path.empty() ? nullptr : openFolder(path);
    }

    // The row of the item named so in the table.
    int32_t rowOf(const std::string& name)
    {
        for (int32_t i = 0; i < form->TableModel->getRowCount(); ++i)
            if (form->tableItem(i)->name == name) return i + 1;
        return 0;
    }

    test::TWindowEnvironment environment;
    TResultsQuietPrompt prompt;
    // A disk of the test's own; it outlives the window's engine.
    std::unique_ptr<TDisk> ownDisk;
    std::unique_ptr<TForm1> form;
};

std::string ResultsImage() { return test::FixturePath("results_images", "fat/results.img").string(); }

std::string RoadImage() { return test::FixturePath("wizard_road", "road/images/road_fat.img").string(); }

TEST_F(ResultsTest, TheSelectionIsTheTablesRowsElseTheFolder)
{
    scan(RoadImage());
    TVolumeItem* root = form->Recovery->getRootItem();
    ASSERT_NE(root, nullptr);
    // The scan rebuilds Docs (NOTES.TXT and the deleted OLD.TXT, whose first
    // letter mdel took) and Pics from their directory clusters.
    const std::vector<std::string> docsPath = pathToFolderHolding(root, "NOTES.TXT");
    const std::vector<std::string> picsPath = pathToFolderHolding(root, "B.JPG");
    ASSERT_FALSE(docsPath.empty());
    ASSERT_FALSE(picsPath.empty());
    TVolumeItem* docs = openFolder(docsPath);
    ASSERT_NE(docs, nullptr);
    ASSERT_NE(form->TableModel, nullptr) << "a tree change installs the folder's table";
    EXPECT_EQ(form->NewFileListGrid->itemCount(), 2);
    EXPECT_EQ(form->CurrentItem, docs);
    EXPECT_EQ(selectionNames(), (std::vector<std::string>{docs->name})) << "nothing selected: the folder itself";

    const int32_t notes = rowOf("NOTES.TXT"), old = rowOf("_LD.TXT");
    ASSERT_GT(notes, 0);
    ASSERT_GT(old, 0);
    form->NewfileListGridSelectCell(1, old, Qt::NoModifier);
    EXPECT_EQ(selectionNames(), (std::vector<std::string>{"_LD.TXT"}));
    EXPECT_EQ(form->CurrentItem->name, "_LD.TXT");
    form->NewfileListGridSelectCell(1, notes, Qt::ControlModifier);
    const std::vector<std::string> both = notes < old ? std::vector<std::string>{"NOTES.TXT", "_LD.TXT"}
                                                      : std::vector<std::string>{"_LD.TXT", "NOTES.TXT"};
    EXPECT_EQ(selectionNames(), both) << "in row order";
    form->NewfileListGridSelectCell(1, old, Qt::ControlModifier);
    EXPECT_EQ(selectionNames(), (std::vector<std::string>{"NOTES.TXT"}));
    form->NewfileListGridSelectCell(1, notes, Qt::ControlModifier);
    EXPECT_EQ(selectionNames(), (std::vector<std::string>{docs->name})) << "the last row toggled off";
    EXPECT_EQ(form->CurrentItem, nullptr);

    // Another folder starts with nothing selected.
    form->NewfileListGridSelectCell(1, notes, Qt::NoModifier);
    TVolumeItem* pics = openFolder(picsPath);
    ASSERT_NE(pics, nullptr);
    EXPECT_EQ(form->NewFileListGrid->getSelectedCount(), 0);
    EXPECT_EQ(selectionNames(), (std::vector<std::string>{pics->name}));
}

TEST_F(ResultsTest, TenThousandRowsShowTheDeletedPictureForEveryFileMdelRemoved)
{
    scan(ResultsImage());
    TVolumeItem* many = openResultsFolder("K0001.TXT");
    ASSERT_NE(many, nullptr);
    // mdir's count of the live files, the rest are the deleted ones.
    std::istringstream mdir(
        test::RunTool({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-b", "-i", ResultsImage(), "::/MANY"}).output);
    int live = 0;
    for (std::string line; std::getline(mdir, line);)
        if (line.find("/K") != std::string::npos) ++live;
    ASSERT_EQ(live, 5000);
    ASSERT_EQ(form->TableModel->getRowCount(), 10000);
    int deleted = 0;
    for (int32_t i = 0; i < 10000; ++i) {
        TVolumeItem* item = form->tableItem(i);
        const int32_t picture = TForm1::mapImageIndex(form->TableModel->getRowImageIndex(i));
        if (item->isDeleted()) {
            ++deleted;
            EXPECT_EQ(picture, 7) << item->name;
        } else {
            EXPECT_TRUE(picture == 6 || picture >= 9) << item->name << " " << picture;
        }
    }
    EXPECT_EQ(deleted, 10000 - live);
    form->show();
    EXPECT_FALSE(form->NewFileListGrid->grab().isNull());
}

// The keys and clicks of a user over a table of 10,000 rows: Ctrl+A selects
// every row, a click one row, Shift+click on the last row every row from
// the first; the commands follow the count.
TEST_F(ResultsTest, CtrlAAndShiftClickSelectEveryRowOfTenThousandAndAClickOneRow)
{
    scan(ResultsImage());
    ASSERT_NE(openResultsFolder("K0001.TXT"), nullptr);
    ASSERT_EQ(form->TableModel->getRowCount(), 10000);
    form->show();
    form->updateToolbar();
    TRecoveryDrawGrid& grid = *form->NewFileListGrid;
    grid.setFocus();
    ASSERT_TRUE(test::QtPumpUntil([&] { return grid.hasFocus(); }));
    const auto clickRow = [&](int32_t row, Qt::KeyboardModifiers modifiers) {
        const QModelIndex cell = grid.model()->index(row - 1, 1);
        grid.scrollTo(cell);
        QApplication::processEvents();
        QTest::mouseClick(grid.viewport(), Qt::LeftButton, modifiers, grid.visualRect(cell).center());
    };

    QTest::keyClick(&grid, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(grid.getSelectedCount(), 10000);
    EXPECT_EQ(form->SelectedCount, 10000);
    EXPECT_EQ(selectionNames(), rowNames());
    EXPECT_EQ(form->CurrentItem, form->tableItem(0));
    EXPECT_TRUE(form->action("ActionSave")->isEnabled()) << "many rows: Save applies";
    EXPECT_FALSE(form->action("ActionView")->isEnabled()) << "many rows: no single file to view";

    // A file row: the rows selected before let go of their selection.
    int32_t file = 1;
    while (file < 10000 && form->tableItem(file - 1)->isContainer()) ++file;
    clickRow(file, Qt::NoModifier);
    EXPECT_EQ(grid.getSelectedCount(), 1);
    EXPECT_EQ(form->SelectedCount, 1);
    EXPECT_EQ(selectionNames(), (std::vector<std::string>{form->tableItem(file - 1)->name}));
    EXPECT_TRUE(form->action("ActionView")->isEnabled()) << "one file: View applies";

    clickRow(1, Qt::NoModifier);
    clickRow(10000, Qt::ShiftModifier);
    EXPECT_EQ(grid.getSelectedCount(), 10000);
    EXPECT_EQ(form->SelectedCount, 10000);
    EXPECT_EQ(selectionNames(), rowNames()) << "every row from the first to the last, in row order";
    EXPECT_EQ(form->CurrentItem, form->tableItem(0)) << "the first selected row stays the current item";
}

class ResultsChecksTest : public ResultsTest {
protected:
    void SetUp() override
    {
        environment.config().SetValue("main", "useCheckBoxes", "true");
        scan(ResultsImage());
        fruit = openResultsFolder("APPLE.TXT");
        ASSERT_NE(fruit, nullptr);
        node = form->FolderTree->currentIndex();
        ASSERT_EQ(rowNames(), (std::vector<std::string>{"SEEDS", "APPLE.TXT", "APRICOT.TXT", "AVOCADO.TXT",
                                                        "BANANA.TXT", "CHERRY.TXT"}))
            << "folders first, then by name";
    }

    Qt::CheckState nodeState(const QModelIndex& index) const
    {
        return static_cast<Qt::CheckState>(form->FolderTreeModel->data(index, Qt::CheckStateRole).toInt());
    }

    TVolumeItem* fruit = nullptr;
    QModelIndex node;
};

TEST_F(ResultsChecksTest, TheFolderNodeFollowsItsRows)
{
    ASSERT_TRUE(form->NewFileListGrid->CheckBoxColumn);
    for (int32_t row = 1; row <= 5; ++row) form->SetItemCheckState(row, TRecoveryDrawGrid::CheckChecked);
    EXPECT_EQ(nodeState(node), Qt::PartiallyChecked);
    EXPECT_TRUE(fruit->isCheckedMixed());
    form->SetItemCheckState(6, TRecoveryDrawGrid::CheckChecked);
    EXPECT_EQ(nodeState(node), Qt::Checked) << "the last unchecked row checks the node";
    EXPECT_TRUE(fruit->isChecked());
    EXPECT_FALSE(fruit->isCheckedMixed());
    EXPECT_EQ(form->GetItemCheckState(2), TRecoveryDrawGrid::CheckChecked);
    form->SetItemCheckState(3, TRecoveryDrawGrid::CheckUnchecked);
    EXPECT_EQ(nodeState(node), Qt::PartiallyChecked) << "one unchecked: mixed";
    for (int32_t row = 1; row <= 6; ++row) form->SetItemCheckState(row, TRecoveryDrawGrid::CheckUnchecked);
    EXPECT_EQ(nodeState(node), Qt::Unchecked);
    EXPECT_FALSE(fruit->isChecked());
    EXPECT_FALSE(fruit->isCheckedMixed());
    EXPECT_EQ(form->GetItemCheckState(0), 0);
    EXPECT_EQ(form->GetItemCheckState(99), 0);
}

// The keys as a user presses them: Space on a row and on the folder's node,
// Ctrl+A in the table.
TEST_F(ResultsChecksTest, SpaceTogglesRowsAndFoldersAndCtrlASelectsEveryRow)
{
    form->show();
    form->updateToolbar();
    TRecoveryDrawGrid& grid = *form->NewFileListGrid;
    grid.setFocus();
    ASSERT_TRUE(test::QtPumpUntil([&] { return grid.hasFocus(); }));
    grid.setCurrentRow(rowOf("APPLE.TXT"));
    QTest::keyClick(&grid, Qt::Key_Space);
    EXPECT_TRUE(form->tableItem(1)->isChecked());
    EXPECT_EQ(nodeState(node), Qt::PartiallyChecked);
    QTest::keyClick(&grid, Qt::Key_Space);
    EXPECT_FALSE(form->tableItem(1)->isChecked());
    EXPECT_EQ(nodeState(node), Qt::Unchecked);

    // A mixed folder row turns checked.
    TVolumeItem* seeds = form->tableItem(0);
    seeds->setCheckedMixed(true);
    EXPECT_EQ(form->GetItemCheckState(1), TRecoveryDrawGrid::CheckGrayed);
    grid.setCurrentRow(1);
    QTest::keyClick(&grid, Qt::Key_Space);
    EXPECT_EQ(form->GetItemCheckState(1), TRecoveryDrawGrid::CheckChecked);
    EXPECT_FALSE(seeds->isChecked() && seeds->isCheckedMixed());

    QTest::keyClick(&grid, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(grid.getSelectedCount(), 6);
    EXPECT_EQ(selectionNames().size(), 6u);
    EXPECT_TRUE(form->action("ActionSave")->isEnabled()) << "several rows: Save applies";
    // Space after Ctrl+A ticks every selected row, though one was ticked,
    // and again unticks them.
    ASSERT_EQ(form->GetItemCheckState(1), TRecoveryDrawGrid::CheckChecked);
    QTest::keyClick(&grid, Qt::Key_Space);
    for (int32_t i = 0; i < 6; ++i) EXPECT_TRUE(form->tableItem(i)->isChecked()) << form->tableItem(i)->name;
    EXPECT_EQ(nodeState(node), Qt::Checked);
    QTest::keyClick(&grid, Qt::Key_Space);
    for (int32_t i = 0; i < 6; ++i) EXPECT_FALSE(form->tableItem(i)->isChecked()) << form->tableItem(i)->name;

    // Space on the folder's node checks the node and every row below it.
    form->FolderTree->setFocus();
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->FolderTree->hasFocus(); }));
    form->FolderTree->setCurrentIndex(node);
    QTest::keyClick(form->FolderTree, Qt::Key_Space);
    EXPECT_EQ(nodeState(node), Qt::Checked);
    for (int32_t i = 0; i < 6; ++i) EXPECT_TRUE(form->tableItem(i)->isChecked()) << form->tableItem(i)->name;
    QTest::keyClick(form->FolderTree, Qt::Key_Space);
    for (int32_t i = 0; i < 6; ++i) EXPECT_FALSE(form->tableItem(i)->isChecked()) << form->tableItem(i)->name;
}

// "*" on a closed node opens its whole branch, down to folders never shown.
TEST_F(ResultsTest, AsteriskOnTheTreeOpensTheWholeBranch)
{
    scan(ResultsImage());
    form->show();
    QTreeView& view = *form->FolderTree;
    TResultTreeModel& tree = *form->FolderTreeModel;
    view.collapseAll();
    const QModelIndex top = tree.index(0, 0);
    view.setFocus();
    ASSERT_TRUE(test::QtPumpUntil([&] { return view.hasFocus(); }));
    view.setCurrentIndex(top);
    QTest::keyClick(&view, Qt::Key_Asterisk);

    // Every node with children is open and shows them, down to SEEDS in
    // FRUIT.
    int opened = 0;
    bool seedsShown = false;
    std::vector<std::pair<QModelIndex, int>> pending{{top, 0}};
    while (!pending.empty()) {
        const auto [index, depth] = pending.back();
        pending.pop_back();
        ASSERT_LT(depth, 16);
        auto* item = dynamic_cast<TVolumeItem*>(tree.objectAt(index));
        if (item && item->name == "SEEDS") seedsShown = true;
        if (!tree.hasChildren(index)) continue;
        EXPECT_TRUE(view.isExpanded(index)) << (item ? item->name : std::string());
        EXPECT_GT(tree.rowCount(index), 0) << (item ? item->name : std::string());
        ++opened;
        for (int row = 0; row < tree.rowCount(index); ++row) pending.emplace_back(tree.index(row, 0, index), depth + 1);
    }
    EXPECT_TRUE(seedsShown);
    EXPECT_GE(opened, 3);
}

// The bytes icat extracts from the image for the file at the path.
std::string IcatOf(const std::string& image, const std::string& path)
{
    const test::ToolResult listing = test::RunTool({"fls", "-f", "fat", "-r", "-p", image});
    EXPECT_EQ(listing.exitCode, 0) << listing.output;
    const std::regex line(R"(^r/r (\d+):\t(.*)$)");
    std::istringstream lines(listing.output);
    std::string text;
    while (std::getline(lines, text)) {
        std::smatch match;
        if (!std::regex_match(text, match, line) || match[2].str() != path) continue;
        return test::RunTool({"icat", "-f", "fat", image, match[1].str()}).output;
    }
    ADD_FAILURE() << "fls lists no " << path;
    return {};
}

// Save on the tool bar takes the checked items, wherever they are, into
// the folder chosen; several offer no file name.
TEST_F(ResultsChecksTest, SaveOnTheToolBarSavesEveryCheckedItem)
{
    form->show();
    form->updateToolbar();
    TRecoveryDrawGrid& grid = *form->NewFileListGrid;
    grid.setFocus();
    ASSERT_TRUE(test::QtPumpUntil([&] { return grid.hasFocus(); }));
    const auto clickCheckBox = [&](int32_t row) {
        QTest::mouseClick(grid.viewport(), Qt::LeftButton, {},
                          grid.visualRect(form->FileListModel->index(row - 1, 0)).center());
    };
    clickCheckBox(rowOf("APPLE.TXT"));
    clickCheckBox(rowOf("CHERRY.TXT"));
    clickCheckBox(rowOf("SEEDS"));
    ASSERT_TRUE(form->tableItem(rowOf("CHERRY.TXT") - 1)->isChecked());
    // The selection is one other row; the checks decide.
    form->NewfileListGridSelectCell(1, rowOf("BANANA.TXT"), Qt::NoModifier);

    const test::TempDir out;
    prompt.folder = out.path().string();
    QToolButton* save = form->ToolButtons["ToolButtonSave"].button;
    ASSERT_TRUE(save->isVisible()) << form->action("ActionSave")->isVisible();
    ASSERT_TRUE(save->isEnabled());
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_EQ(prompt.foldersAsked, 1);
    EXPECT_EQ(prompt.filesAsked, 0) << "no file name offered for several items";
    for (const char* path : {"APPLE.TXT", "CHERRY.TXT", "SEEDS/PIP.TXT"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(test::ReadWholeFile(out.path() / path), IcatOf(ResultsImage(), std::string("FRUIT/") + path));
    }
    EXPECT_FALSE(std::filesystem::exists(out.path() / "BANANA.TXT"));
    EXPECT_FALSE(std::filesystem::exists(out.path() / "AVOCADO.TXT"));

    // One checked file is offered under its name, and saved under the one typed.
    clickCheckBox(rowOf("APPLE.TXT"));
    clickCheckBox(rowOf("SEEDS"));
    prompt.file = (out.path() / "single" / "RENAMED.TXT").string();
    std::filesystem::create_directories(out.path() / "single");
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_EQ(prompt.filesAsked, 1);
    EXPECT_EQ(prompt.offeredName, "CHERRY.TXT");
    EXPECT_EQ(test::ReadWholeFile(out.path() / "single" / "RENAMED.TXT"), IcatOf(ResultsImage(), "FRUIT/CHERRY.TXT"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path() / "single"), {}), 1);
}

// A tick is whole, in the tree as in the table: it reaches everything below,
// and every folder above reads whole, mixed or clear from its children.
TEST_F(ResultsChecksTest, ATickReachesEverythingBelowAndTheFoldersAboveFollow)
{
    TResultTreeModel& tree = *form->FolderTreeModel;
    TVolumeItem* seeds = form->tableItem(0);
    if (tree.canFetchMore(node)) tree.fetchMore(node);
    form->refreshFolderTree();
    const QModelIndex seedsNode = form->treeChildOf(node, seeds);
    ASSERT_TRUE(seedsNode.isValid()) << "the tree shows the folder, not a file the sort moved to its place";
    TVolumeItem* pip = seeds->getChild(0, true);
    ASSERT_NE(pip, nullptr);
    const QModelIndex top = tree.index(0, 0);

    // The folder's node ticked as the view ticks it.
    ASSERT_TRUE(tree.setData(node, Qt::Checked, Qt::CheckStateRole));
    for (int32_t i = 0; i < 6; ++i) EXPECT_TRUE(form->tableItem(i)->isChecked()) << form->tableItem(i)->name;
    EXPECT_TRUE(pip->isChecked()) << "a grandchild is ticked too";
    EXPECT_EQ(nodeState(seedsNode), Qt::Checked);
    EXPECT_EQ(nodeState(top), Qt::PartiallyChecked) << "MANY beside FRUIT is not ticked";

    // The one file of SEEDS cleared: SEEDS clears, FRUIT and the top turn mixed.
    ASSERT_TRUE(openFolder(pathToFolderHolding(form->Recovery->getRootItem(), "PIP.TXT")));
    const int32_t pipRow = rowOf("PIP.TXT");
    form->SetItemCheckState(pipRow, TRecoveryDrawGrid::CheckUnchecked);
    EXPECT_EQ(form->GetItemCheckState(pipRow), TRecoveryDrawGrid::CheckUnchecked);
    EXPECT_EQ(nodeState(form->FolderTree->currentIndex()), Qt::Unchecked);
    EXPECT_EQ(nodeState(node), Qt::PartiallyChecked);
    EXPECT_TRUE(fruit->isCheckedMixed());
    EXPECT_EQ(nodeState(top), Qt::PartiallyChecked);

    // Cleared from the top: nothing stays ticked anywhere.
    ASSERT_TRUE(tree.setData(top, Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_EQ(nodeState(node), Qt::Unchecked);
    EXPECT_FALSE(fruit->isChecked() || fruit->isCheckedMixed());
    TVolumeItemList checked(16);
    form->GetCheckedItemList(checked);
    EXPECT_EQ(checked.Count(), 0u);
}

TEST_F(ResultsChecksTest, TypeAheadWrapsAndEditsKeepABadSize)
{
    form->show();
    form->NewFileListGrid->setFocus();
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->NewFileListGrid->hasFocus(); }));
    const auto current = [&] { return form->CurrentItem ? form->CurrentItem->name : std::string("none"); };
    form->NewfileListGridSelectCell(1, 4, Qt::NoModifier);
    ASSERT_EQ(current(), "AVOCADO.TXT");
    struct TStep {
        const char* key;
        const char* expected;
    };
    for (const TStep& step : {TStep{"a", "APPLE.TXT"}, TStep{"A", "APRICOT.TXT"}, TStep{"b", "BANANA.TXT"},
                              TStep{"s", "SEEDS"}, TStep{"z", "SEEDS"}, TStep{"c", "CHERRY.TXT"}}) {
        QTest::keyClicks(form->NewFileListGrid, step.key);
        EXPECT_EQ(current(), step.expected) << step.key;
        EXPECT_EQ(form->NewFileListGrid->getSelectedCount(), 1);
        EXPECT_EQ(form->tableItem(form->NewFileListGrid->getFirstSelected())->name, current());
    }

    struct TEdit {
        const char* text;
        int64_t size;
    };
    ASSERT_EQ(form->CurrentItem->getSize(), 5000);
    for (const TEdit& edit : {TEdit{"-5", 5000}, TEdit{"abc", 5000}, TEdit{"", 5000}, TEdit{"12x", 5000},
                              TEdit{"42", 42}, TEdit{"0", 0}}) {
        form->NewfileListGridEditingDone(TVolumeTableModel::colSize, edit.text);
        EXPECT_EQ(form->CurrentItem->getSize(), edit.size) << edit.text;
    }
}

TEST_F(ResultsChecksTest, HeaderClicksSortTheShownFolderByItsOwnVolume)
{
    TVolume* volume = fruit->volume;
    ASSERT_NE(volume, nullptr);
    const std::vector<std::string> ascending = rowNames();
    form->NewfileListGridHeaderClick(TVolumeTableModel::colName);
    const std::vector<std::string> descending = rowNames();
    EXPECT_EQ(descending, std::vector<std::string>(ascending.rbegin(), ascending.rend()))
        << "the whole order turns, folders included";
    EXPECT_EQ(volume->sortOrder, 1);
    form->NewfileListGridHeaderClick(TVolumeTableModel::colType);
    EXPECT_EQ(rowNames(), descending) << "the type column does not sort";
    form->NewfileListGridHeaderClick(TVolumeTableModel::colSize);
    EXPECT_EQ(volume->sortColumn, 2);
    EXPECT_EQ(volume->sortOrder, 1) << "another column keeps the direction";
    form->NewfileListGridHeaderClick(TVolumeTableModel::colName);
    form->NewfileListGridHeaderClick(TVolumeTableModel::colName);
    EXPECT_EQ(volume->sortOrder, 0);
    EXPECT_EQ(rowNames(), ascending);
    EXPECT_EQ(form->NewFileListGrid->getSelectedCount(), 0) << "a new table starts unselected";
}

TEST_F(ResultsTest, TheTablesEditorRenamesAndResizesTheItemAndEscapeAppliesNothing)
{
    scan(ResultsImage());
    ASSERT_NE(openResultsFolder("APPLE.TXT"), nullptr);
    form->ExpertMode = true;
    TVolumeItem* banana = form->tableItem(rowOf("BANANA.TXT") - 1);
    ASSERT_NE(banana, nullptr);
    const auto shownName = [&] {
        std::string text;
        form->TableModel->getCellText(rowOf(banana->name) - 1, TVolumeTableModel::colName, text);
        return text;
    };
    struct TEdit {
        Qt::Key key;
        const char* typed;
        Qt::Key close;
        const char* opened;
        const char* name;
        int64_t size;
    };
    for (const TEdit& edit : {TEdit{Qt::Key_F2, "PEAR.TXT", Qt::Key_Return, "BANANA.TXT", "PEAR.TXT", 5000},
                              TEdit{Qt::Key_F4, "42", Qt::Key_Return, "5000", "PEAR.TXT", 42},
                              TEdit{Qt::Key_F4, "-5", Qt::Key_Return, "42", "PEAR.TXT", 42},
                              TEdit{Qt::Key_F4, "7", Qt::Key_Escape, "42", "PEAR.TXT", 42},
                              TEdit{Qt::Key_F2, "GONE.TXT", Qt::Key_Escape, "PEAR.TXT", "PEAR.TXT", 42}}) {
        SCOPED_TRACE(edit.typed);
        QString opened;
        ASSERT_TRUE(test::EditInPlace(*form, banana, edit.key, edit.typed, edit.close, &opened));
        EXPECT_EQ(opened.toStdString(), edit.opened) << "the editor starts with the name or the decimal size";
        EXPECT_EQ(banana->name, edit.name);
        EXPECT_EQ(banana->getSize(), edit.size);
        EXPECT_EQ(shownName(), edit.name);
        EXPECT_TRUE(form->NewFileListGrid->hasFocus()) << "the table has the focus back";
    }
    EXPECT_EQ(form->tableItem(rowOf("APPLE.TXT") - 1)->name, "APPLE.TXT") << "only the current item changes";

    // Not over a folder's size, nor without the table's focus.
    TVolumeItem* seeds = form->tableItem(rowOf("SEEDS") - 1);
    EXPECT_FALSE(test::EditInPlace(*form, seeds, Qt::Key_F4, "1", Qt::Key_Return));
    EXPECT_FALSE(form->NewFileListGrid->editorOpen());
    form->FolderTree->setFocus();
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->FolderTree->hasFocus(); }));
    form->ActionRenameItemExecute();
    EXPECT_FALSE(form->NewFileListGrid->editorOpen());
}

// A deleted-files scan of a copy of a FAT image that the wipe may write;
// every wipe is confirmed.
class ResultsWipeTest : public ResultsTest {
protected:
    void SetUp() override
    {
        std::filesystem::copy_file(test::FixturePath("fat_images", "fat16_512_s4.img"), image);
        liveBefore = mdir();
        makeForm();
        ownDisk = std::make_unique<test::TWritableFileDisk>(image);
        scanDisk(ownDisk.get());
        form->show();
        prompt.sayYes = true;
    }

    std::string mdir() const
    {
        return test::RunTool({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-/", "-a", "-i", image, "::/"}).output;
    }

    test::TempDir dir;
    const std::string image = (dir / "wipe.img").string();
    std::string liveBefore;
};

TEST_F(ResultsWipeTest, WipedItemsLeaveTheViewsAndAWipedFolderGivesWayToItsParent)
{
    const std::vector<std::string> rootPath = pathToFolderHolding(form->Recovery->getRootItem(), "deleted file.bin");
    ASSERT_FALSE(rootPath.empty());
    TVolumeItem* root = openFolder(rootPath);
    ASSERT_NE(root, nullptr);
    const QModelIndex rootNode = form->FolderTree->currentIndex();
    std::vector<std::string> expected = rowNames();
    TVolumeItem* gone = nullptr;
    std::vector<std::string> deletedFiles;
    for (int32_t i = 0; i < form->TableModel->getRowCount(); ++i) {
        TVolumeItem* item = form->tableItem(i);
        if (item->isDeleted() && item->isContainer()) gone = item;
        if (item->isDeleted() && !item->isContainer()) deletedFiles.push_back(item->name);
    }
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(deletedFiles.size(), 2u) << "deleted file.bin and DELSHORT.TXT";

    // Two deleted files of the table.
    form->NewfileListGridSelectCell(1, rowOf(deletedFiles[0]), Qt::NoModifier);
    form->NewfileListGridSelectCell(1, rowOf(deletedFiles[1]), Qt::ControlModifier);
    form->ActionWipeItemExecute();
    ASSERT_FALSE(prompt.asked.empty());
    for (const std::string& name : deletedFiles) std::erase(expected, name);
    EXPECT_EQ(rowNames(), expected) << "the wiped files leave the table, the rest stays";
    EXPECT_EQ(form->FolderTree->currentIndex(), rootNode);
    EXPECT_EQ(form->CurrentItem, root);

    // The deleted folder shown in the tree, nothing selected in its table:
    // the folder itself goes and its parent is shown.
    std::vector<std::string> gonePath = rootPath;
    gonePath.push_back(gone->name);
    ASSERT_EQ(openFolder(gonePath), gone);
    ASSERT_EQ(form->TableModel->getRowCount(), 1) << "inner.txt";
    form->ActionWipeItemExecute();
    std::erase(expected, gone->name);
    EXPECT_EQ(form->FolderTree->currentIndex(), rootNode);
    EXPECT_EQ(form->CurrentItem, root);
    EXPECT_EQ(rowNames(), expected);
    EXPECT_FALSE(form->FolderTreeModel->indexOf(gone).isValid()) << "the tree lists the folder no more";
    for (int row = 0; row < form->FolderTreeModel->rowCount(rootNode); ++row)
        EXPECT_NE(form->FolderTreeModel->index(row, 0, rootNode).data().toString().toStdString(), gone->name);
    // Everything shown is painted once more: nothing freed is read.
    EXPECT_FALSE(form->NewFileListGrid->grab().isNull());
    EXPECT_FALSE(form->FolderTree->grab().isNull());
    form.reset();
    EXPECT_EQ(mdir(), liveBefore) << "the live entries stay as mdir lists them";
}

TEST_F(ResultsWipeTest, AFolderAndAFileInsideItBothFoundBySearchAreWipedOnce)
{
    // "one" within one edit: the deleted folder Gone and its inner.txt,
    // whose first letter the deletion took.
    form->action("ActionFuzzySearch")->setChecked(true);
    form->EditSearch->setText("one");
    form->ActionSearchExecute();
    ASSERT_EQ(form->selectedFolder(), form->Recovery->FSearchResultsFolder);
    const int32_t gone = rowOf("Gone"), inner = rowOf("_nner.txt");
    ASSERT_GT(gone, 0);
    ASSERT_GT(inner, 0);
    TVolumeItem* goneItem = form->tableItem(gone - 1);
    TVolumeItem* parent = goneItem->parent;
    form->NewfileListGridSelectCell(1, gone, Qt::NoModifier);
    form->NewfileListGridSelectCell(1, inner, Qt::ControlModifier);
    ASSERT_EQ(selectionNames().size(), 2u);
    // Under AddressSanitizer a second wipe of the freed file is caught.
    form->ActionWipeItemExecute();
    EXPECT_EQ(form->TableModel->getRowCount(), 0) << "the wipe empties the search results";
    for (uint32_t i = 0; i < parent->getChildCount(true); ++i) EXPECT_NE(parent->getChild(i, true)->name, "Gone");
    form.reset();
    EXPECT_EQ(mdir(), liveBefore);
}

TEST_F(ResultsTest, ASearchShowsItsResultsFolderInTreeAndTable)
{
    scan(ResultsImage());
    ASSERT_NE(openResultsFolder("APPLE.TXT"), nullptr);
    const QModelIndex first = form->FolderTreeModel->index(0, 0);
    const QModelIndex opened = form->FolderTree->currentIndex().parent();
    ASSERT_TRUE(opened.isValid());
    form->FolderTree->expand(opened);
    // Started by Return in the tool bar's search field, then by a click on
    // the picture beside it.
    for (const char* text : {"APRICOT", "apple.t"}) {
        SCOPED_TRACE(text);
        form->EditSearch->setText(text);
        if (std::string(text) == "APRICOT") {
            QTest::keyClick(form->EditSearch, Qt::Key_Return);
        } else {
            QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(form->ImageSearch, &release);
        }
        TVolumeItem* results = form->Recovery->FSearchResultsFolder;
        ASSERT_NE(results, nullptr);
        EXPECT_EQ(form->selectedFolder(), results);
        EXPECT_EQ(form->CurrentItem, results);
        EXPECT_EQ(form->FolderTree->currentIndex().parent(), first) << "below the first top-level node";
        EXPECT_EQ(rowNames(), (std::vector<std::string>{std::string(text) == "APRICOT" ? "APRICOT.TXT" : "APPLE.TXT"}));
        for (int row = 0; row < form->FolderTreeModel->rowCount(first); ++row)
            EXPECT_FALSE(form->FolderTree->isExpanded(form->FolderTreeModel->index(row, 0, first)));
    }
}

// Under a virtual X display (results_x11.sh): the browser after the scan,
// kept as a screenshot of the whole screen.
TEST_F(ResultsTest, ScreenshotOfTheBrowserAfterADeletedFilesScan)
{
    const char* shot = std::getenv("VESTREL_RESULTS_SCREENSHOT");
    if (!shot || QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under results_x11.sh only";
    scan(RoadImage());
    form->resize(1024, 768);
    form->show();
    ASSERT_NE(openFolder(pathToFolderHolding(form->Recovery->getRootItem(), "NOTES.TXT")), nullptr);
    form->FolderTree->expandAll();
    form->NewfileListGridSelectCell(1, 1, Qt::NoModifier);
    test::QtPumpUntil([&] { return false; }, 1500);
    const test::ToolResult taken = test::RunTool({"import", "-window", "root", shot});
    ASSERT_EQ(taken.exitCode, 0) << taken.output;
    // The table shows the folder's two files under the header.
    EXPECT_EQ(form->NewFileListGrid->itemCount(), 2);
    EXPECT_TRUE(form->NewFileListGrid->isVisible());
}

// The thumbnail collector asks from its own thread while the window
// switches folders and finally drops the results; ASan and TSan watch.
TEST_F(ResultsTest, TheCollectorReadsWhileTheFoldersChange)
{
    scan(ResultsImage());
    TVolumeItem* fruit = openResultsFolder("APPLE.TXT");
    ASSERT_NE(fruit, nullptr);
    const QModelIndex fruitNode = form->FolderTree->currentIndex();
    const QModelIndex manyNode = form->FolderTreeModel->indexOf(openResultsFolder("K0001.TXT"));
    ASSERT_TRUE(manyNode.isValid());
    std::atomic<bool> stop{false}, done{false};
    std::atomic<int> answers{0}, pictures{0};
    std::thread collector([&] {
        for (int32_t i = 0; !stop; i = (i + 1) % 12) {
            if (!form->OnThumbRequestBitmap(i).isNull()) ++pictures;
            if (!form->OnThumbRequestCaption(i).isEmpty()) ++answers;
        }
        done = true;
    });
    for (int round = 0; round < 1000; ++round) {
        form->FolderTree->setCurrentIndex(round % 2 ? manyNode : fruitNode);
        QApplication::processEvents();
    }
    form->clearResultViews();
    const int before = answers;
    stop = true;
    // The collector may be waiting for an icon from this thread.
    EXPECT_TRUE(test::QtPumpUntil([&] { return done.load(); }));
    collector.join();
    EXPECT_GT(before, 0);
    EXPECT_GT(pictures.load(), 0);
    EXPECT_EQ(form->TableModel, nullptr);
    EXPECT_TRUE(form->OnThumbRequestBitmap(0).isNull());
}

std::string ThumbnailImage() { return test::FixturePath("thumbnail_images", "thumbs.img").string(); }

// The window with thumbnails on, after a deleted-files scan of the FAT image
// of pictures, its PICS folder shown on the Thumbnails tab.
class ThumbnailResults : public ResultsTest {
protected:
    TVolumeItem* showPictures()
    {
        environment.config().SetValue("thumbnailbrowser", "enable", true);
        environment.config().SetValue("main", "useCheckBoxes", true);
        scan(ThumbnailImage());
        if (::testing::Test::HasFatalFailure() || !form->ThumbBrowser) return nullptr;
        form->resize(1024, 768);
        form->show();
        form->PageControlRecover->setCurrentWidget(form->TabSheetThumbnails);
        const std::vector<std::string> path = pathToFolderHolding(form->Recovery->getRootItem(), "PHOTO.JPG");
        return path.empty() ? nullptr : openFolder(path);
    }

    TThumbBrowser& thumbs() { return *form->ThumbBrowser; }

    // Every cell's picture made and stored.
    bool allPicturesStored()
    {
        return test::QtPumpUntil([&] {
            thumbs().viewport()->repaint();
            return thumbs().pendingRequests() == 0 && thumbs().storedCount() == thumbs().thumbCount();
        }, 30000);
    }

    int32_t indexOf(const std::string& name)
    {
        const int32_t row = rowOf(name);
        return row > 0 ? row - 1 : -1;
    }
};

TEST_F(ThumbnailResults, OneCellPerFoundFileWithItsPictureCaptionAndTheTablesCheck)
{
    if (!std::filesystem::exists(ThumbnailImage())) GTEST_SKIP() << "fixture thumbnail_images missing";
    TVolumeItem* pics = showPictures();
    ASSERT_NE(pics, nullptr);
    // The six files, the text and the deleted picture, as the table lists them.
    ASSERT_EQ(form->TableModel->getRowCount(), 7);
    EXPECT_EQ(thumbs().thumbCount(), 7);
    for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(form->OnThumbRequestCaption(i).toStdString(), form->tableItem(i)->name);
    ASSERT_TRUE(allPicturesStored());

    // The pictures are those of the files' data: the photo at its size, the
    // large PNG fitted into 260 x 260, the deleted PNG read back from its
    // clusters; the text shows its icon or the default picture.
    EXPECT_EQ(thumbs().lookUp(indexOf("PHOTO.JPG"), false).size(), QSize(200, 150));
    EXPECT_EQ(thumbs().lookUp(indexOf("BIG.PNG"), false).size(), QSize(260, 195));
    EXPECT_EQ(thumbs().lookUp(indexOf("_ELETED.PNG"), false).size(), QSize(64, 64));
    EXPECT_FALSE(thumbs().lookUp(indexOf("NOTES.TXT"), false).isNull());
    if (!form->FrameGrabber.program.empty())
        EXPECT_EQ(thumbs().lookUp(indexOf("CLIP.MP4"), false).size(), QSize(160, 120));

    // A click on a cell's check box checks the item for the table too, and
    // a check in the table shows on the cell.
    const int32_t photo = indexOf("PHOTO.JPG");
    ASSERT_TRUE(thumbs().ShowCheckBoxes);
    thumbs().viewport()->repaint();
    QTest::mouseClick(thumbs().viewport(), Qt::LeftButton, Qt::NoModifier,
                      thumbs().cellRect(photo, false).topLeft() + thumbs().checkBoxRect().center());
    EXPECT_TRUE(form->tableItem(photo)->isChecked());
    EXPECT_EQ(form->GetItemCheckState(photo + 1), TRecoveryDrawGrid::CheckChecked);
    EXPECT_EQ(thumbs().getSelectedCount(), 0);
    const int32_t big = indexOf("BIG.PNG");
    form->SetItemCheckState(big + 1, TRecoveryDrawGrid::CheckChecked);
    EXPECT_EQ(thumbs().OnGetCheckState(big), 1);

    // Selected thumbnails are what the commands act on.
    QTest::mouseClick(thumbs().viewport(), Qt::LeftButton, Qt::NoModifier, thumbs().cellRect(big, false).center());
    EXPECT_EQ(selectionNames(), (std::vector<std::string>{"BIG.PNG"}));
    EXPECT_EQ(form->CurrentItem, form->tableItem(big));
}

// The collector makes pictures on its own thread while the user moves
// between two folders as fast as the window lets them; at the end every
// kept picture is one of the folder shown. ASan and TSan watch.
TEST_F(ThumbnailResults, TheCollectorThreadKeepsOnlyTheShownFoldersPictures)
{
    if (!std::filesystem::exists(ThumbnailImage())) GTEST_SKIP() << "fixture thumbnail_images missing";
    TVolumeItem* pics = showPictures();
    ASSERT_NE(pics, nullptr);
    const QModelIndex picsNode = form->FolderTree->currentIndex();
    const QModelIndex rootNode = picsNode.parent();
    ASSERT_TRUE(rootNode.isValid());
    for (int round = 0; round < 1000; ++round) {
        form->FolderTree->setCurrentIndex(round % 2 ? picsNode : rootNode);
        thumbs().viewport()->repaint();
        QApplication::processEvents();
    }
    form->FolderTree->setCurrentIndex(picsNode);
    ASSERT_EQ(thumbs().thumbCount(), 7);
    ASSERT_TRUE(allPicturesStored());
    for (int32_t i = 0; i < 7; ++i)
        EXPECT_EQ(thumbs().lookUp(i, false), form->OnThumbRequestBitmap(i)) << form->tableItem(i)->name;
    form->clearResultViews();
    EXPECT_EQ(thumbs().thumbCount(), 0);
}

// Under a virtual X display (results_x11.sh): the thumbnails of the pictures
// folder after the scan, kept as a screenshot of the whole screen.
TEST_F(ThumbnailResults, ScreenshotOfTheThumbnailsAfterADeletedFilesScan)
{
    const char* shot = std::getenv("VESTREL_THUMBNAILS_SCREENSHOT");
    if (!shot || QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under results_x11.sh only";
    ASSERT_NE(showPictures(), nullptr);
    ASSERT_TRUE(allPicturesStored());
    test::QtPumpUntil([&] { return false; }, 1000);
    const test::ToolResult taken = test::RunTool({"import", "-window", "root", shot});
    ASSERT_EQ(taken.exitCode, 0) << taken.output;
    EXPECT_TRUE(thumbs().isVisible());
    EXPECT_EQ(thumbs().storedCount(), 7);
}

// The stick made by tests/wizard/rescue_image.sh: DOCS (with OLD), PICS and
// MUSIC, 45 files of which mdel removed 16.
std::filesystem::path MakeRescueImage(const test::TempDir& dir)
{
    const std::filesystem::path image = dir.path() / "rescue.img";
    const test::ToolResult made =
        test::RunTool({"bash", std::string(VESTREL_SOURCE_DIR) + "/tests/wizard/rescue_image.sh", image.string()});
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return image;
}

// Every file fls lists on the image (deleted ones too) by its path, with
// icat's bytes of it.
std::map<std::string, std::string> FilesByFls(const std::filesystem::path& image)
{
    const test::ToolResult listing = test::RunTool({"fls", "-f", "fat", "-r", "-p", image.string()});
    EXPECT_EQ(listing.exitCode, 0) << listing.output;
    const std::regex line(R"(^r/r (\* )?(\d+):\t(.*)$)");
    std::map<std::string, std::string> files;
    std::istringstream lines(listing.output);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (!std::regex_match(text, match, line)) continue;
        const std::string path = match[3].str();
        if (path.starts_with("$") || path.find("(Volume Label Entry)") != std::string::npos) continue;
        files[path] = test::RunTool({"icat", "-f", "fat", image.string(), match[2].str()}).output;
    }
    return files;
}

// Every file below the folder by its path there, with its bytes.
std::map<std::string, std::string> FilesBelow(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), folder).string()] = test::ReadWholeFile(entry.path());
    return files;
}

// Save on the tool bar after ticks at each level of a deleted-files scan of
// the stick: what lands in the folder chosen is what fls and icat give for
// the ticked part, under the names the tree shows, and nothing else.
class RescueSaveTest : public ResultsTest {
protected:
    void SetUp() override
    {
        environment.config().SetValue("main", "useCheckBoxes", true);
        environment.config().SetValue("thumbnailbrowser", "enable", true);
        image = MakeRescueImage(imageDir);
        expected = FilesByFls(image);
        ASSERT_EQ(expected.size(), 45u);
        scan(image.string());
        form->resize(1024, 768);
        form->show();
        form->updateToolbar();
        volumePath = pathToFolderHolding(form->Recovery->getRootItem(), "DOCS");
        ASSERT_EQ(volumePath.size(), 1u) << "the volume's folder below the root";
    }

    Qt::CheckState nodeState(const QModelIndex& index) const
    {
        return static_cast<Qt::CheckState>(form->FolderTreeModel->data(index, Qt::CheckStateRole).toInt());
    }

    // The node's check box as the tree view ticks it.
    void tickNode(const QModelIndex& index, Qt::CheckState state)
    {
        ASSERT_TRUE(form->FolderTreeModel->setData(index, state, Qt::CheckStateRole));
    }

    // A click on the row's check box in the shown folder.
    void clickCheckBox(const std::string& name)
    {
        const int32_t row = rowOf(name);
        ASSERT_GT(row, 0) << name;
        TRecoveryDrawGrid& grid = *form->NewFileListGrid;
        QTest::mouseClick(grid.viewport(), Qt::LeftButton, {},
                          grid.visualRect(form->FileListModel->index(row - 1, 0)).center());
    }

    // The shown folder's rows in the table and the thumbnails all read so.
    void expectRows(int32_t state)
    {
        ASSERT_NE(form->TableModel, nullptr);
        for (int32_t row = 1; row <= form->TableModel->getRowCount(); ++row) {
            EXPECT_EQ(form->GetItemCheckState(row), state) << form->tableItem(row - 1)->name;
            EXPECT_EQ(form->ThumbBrowser->OnGetCheckState(row - 1), state) << form->tableItem(row - 1)->name;
        }
    }

    // Save on the tool bar into out; the saved files against fls's, each
    // mapped to where it should land (nothing for a file not ticked).
    void saveAndCompare(const std::function<std::optional<std::string>(const std::string&)>& placeOf)
    {
        prompt.folder = out.path().string();
        QToolButton* save = form->ToolButtons["ToolButtonSave"].button;
        ASSERT_TRUE(save->isEnabled());
        QTest::mouseClick(save, Qt::LeftButton);
        std::map<std::string, std::string> wanted;
        for (const auto& [path, bytes] : expected)
            if (const std::optional<std::string> place = placeOf(path)) wanted[*place] = bytes;
        ASSERT_FALSE(wanted.empty());
        const std::map<std::string, std::string> saved = FilesBelow(out.path());
        for (const auto& [path, bytes] : wanted) {
            const auto found = saved.find(path);
            if (found == saved.end())
                ADD_FAILURE() << "not saved: " << path;
            else
                EXPECT_TRUE(found->second == bytes) << "differs from icat's: " << path;
        }
        for (const auto& entry : saved)
            EXPECT_TRUE(wanted.count(entry.first)) << "saved though not ticked: " << entry.first;
    }

    static std::optional<std::string> below(const std::string& path, const std::string& folder,
                                            const std::string& prefix)
    {
        if (!path.starts_with(folder)) return std::nullopt;
        return prefix + path.substr(folder.size());
    }

    test::TempDir imageDir, out;
    std::filesystem::path image;
    std::map<std::string, std::string> expected;
    std::vector<std::string> volumePath;
};

TEST_F(RescueSaveTest, TheTickedRootSavesEveryFindingAndShowsEveryRowTicked)
{
    const QModelIndex top = form->FolderTreeModel->index(0, 0);
    tickNode(top, Qt::Checked);
    EXPECT_EQ(nodeState(top), Qt::Checked);
    // Folders below folders, each by a file it holds.
    for (const char* file : {"D01.DAT", "OLD1.TXT", "M01.DAT"}) {
        SCOPED_TRACE(file);
        ASSERT_NE(openResultsFolder(file), nullptr);
        EXPECT_EQ(nodeState(form->FolderTree->currentIndex()), Qt::Checked);
        expectRows(TRecoveryDrawGrid::CheckChecked);
    }
    // The top is no folder of the volume: what it holds goes, each whole.
    saveAndCompare([&](const std::string& path) { return volumePath[0] + "/" + path; });
    EXPECT_EQ(prompt.foldersAsked, 1);
    EXPECT_EQ(prompt.filesAsked, 0) << "a folder is saved into a folder, with no file name asked";
}

TEST_F(RescueSaveTest, TheTickedVolumeSavesItsTree)
{
    ASSERT_NE(openFolder(volumePath), nullptr);
    tickNode(form->FolderTree->currentIndex(), Qt::Checked);
    expectRows(TRecoveryDrawGrid::CheckChecked);
    EXPECT_EQ(nodeState(form->FolderTreeModel->index(0, 0)), Qt::Checked) << "its only child ticks the root";
    saveAndCompare([&](const std::string& path) { return volumePath[0] + "/" + path; });
}

TEST_F(RescueSaveTest, ATickedFolderRowSavesTheFolder)
{
    ASSERT_NE(openFolder(volumePath), nullptr);
    clickCheckBox("DOCS");
    ASSERT_NE(openResultsFolder("D01.DAT"), nullptr);
    expectRows(TRecoveryDrawGrid::CheckChecked);
    saveAndCompare([&](const std::string& path) { return below(path, "DOCS/", "DOCS/"); });
    EXPECT_EQ(prompt.foldersAsked, 1);
    EXPECT_EQ(prompt.filesAsked, 0);
}

TEST_F(RescueSaveTest, ATickedDeletedFileIsOfferedUnderItsName)
{
    ASSERT_NE(openResultsFolder("P01.DAT"), nullptr);
    clickCheckBox("_09.DAT");
    prompt.file = (out.path() / "P09.DAT").string();
    saveAndCompare([&](const std::string& path) {
        return path == "PICS/_09.DAT" ? std::optional<std::string>("P09.DAT") : std::nullopt;
    });
    EXPECT_EQ(prompt.filesAsked, 1);
    EXPECT_EQ(prompt.offeredName, "_09.DAT");
}

TEST_F(RescueSaveTest, MixedTicksSaveWholeFoldersAndTheSingleTickedFiles)
{
    ASSERT_NE(openFolder(volumePath), nullptr);
    clickCheckBox("DOCS");
    clickCheckBox("PICS");
    ASSERT_NE(openResultsFolder("D01.DAT"), nullptr);
    clickCheckBox("D04.DAT");
    EXPECT_EQ(nodeState(form->FolderTree->currentIndex()), Qt::PartiallyChecked);
    ASSERT_NE(openResultsFolder("M01.DAT"), nullptr);
    clickCheckBox("M05.DAT");
    EXPECT_EQ(nodeState(form->FolderTree->currentIndex()), Qt::PartiallyChecked);
    EXPECT_EQ(nodeState(form->FolderTreeModel->index(0, 0)), Qt::PartiallyChecked);
    // The files ticked one by one go into the folder chosen, a folder
    // ticked whole goes with its tree.
    saveAndCompare([&](const std::string& path) -> std::optional<std::string> {
        if (path == "DOCS/D04.DAT") return std::nullopt;
        if (path == "MUSIC/M05.DAT") return "M05.DAT";
        if (path.starts_with("DOCS/OLD/")) return below(path, "DOCS/", "");
        if (path.starts_with("DOCS/")) return below(path, "DOCS/", "");
        return below(path, "PICS/", "PICS/");
    });
    EXPECT_EQ(prompt.foldersAsked, 1);
}

// Enter and a double click open a folder row whose tree node was never
// opened.
TEST_F(RescueSaveTest, AFolderRowOpensWhileItsNodeIsClosed)
{
    ASSERT_NE(openFolder(volumePath), nullptr);
    const QModelIndex volumeNode = form->FolderTree->currentIndex();
    ASSERT_TRUE(form->FolderTreeModel->canFetchMore(volumeNode)) << "the volume's node is not opened yet";
    TRecoveryDrawGrid& grid = *form->NewFileListGrid;
    grid.setFocus();
    ASSERT_TRUE(test::QtPumpUntil([&] { return grid.hasFocus(); }));
    form->NewfileListGridSelectCell(1, rowOf("DOCS"), Qt::NoModifier);
    grid.setCurrentRow(rowOf("DOCS"));
    QTest::keyClick(&grid, Qt::Key_Return);
    ASSERT_NE(form->selectedFolder(), nullptr);
    EXPECT_EQ(form->selectedFolder()->name, "DOCS");
    EXPECT_GT(rowOf("D01.DAT"), 0);
    EXPECT_TRUE(form->FolderTree->isExpanded(volumeNode)) << "the tree shows where the folder is";

    const QModelIndex docsNode = form->FolderTree->currentIndex();
    ASSERT_TRUE(form->FolderTreeModel->canFetchMore(docsNode));
    grid.setFocus();
    ASSERT_TRUE(test::QtPumpUntil([&] { return grid.hasFocus(); }));
    const QRect oldRow = grid.visualRect(form->FileListModel->index(rowOf("OLD") - 1, 1));
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, oldRow.center());
    QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, oldRow.center());
    ASSERT_NE(form->selectedFolder(), nullptr);
    EXPECT_EQ(form->selectedFolder()->name, "OLD");
    EXPECT_GT(rowOf("OLD1.TXT"), 0);
}

// A file whose cluster chain comes back to its first cluster lists with the
// clusters before the loop and says it is damaged, in its row and in its
// properties; its sound neighbour says nothing of the kind.
TEST_F(ResultsTest, AFileWhoseChainLoopsIsMarkedInTheTableAndItsProperties)
{
    const test::TempDir dir;
    const std::filesystem::path image = MakeRescueImage(dir);
    // D14.DAT holds several clusters, one after the other on the fresh
    // volume; the FAT entry of its second cluster is pointed back at its
    // first, in both FATs. Where it lies istat says.
    const std::string boot = test::ReadWholeFile(image).substr(0, 512);
    const auto le16 = [&](size_t at) { return static_cast<uint32_t>(uint8_t(boot[at]) | uint8_t(boot[at + 1]) << 8); };
    const uint32_t sectorBytes = le16(11), reserved = le16(14), fatSectors = le16(22);
    const uint32_t clusterSectors = uint8_t(boot[13]);
    const uint32_t clusterBytes = sectorBytes * clusterSectors;
    std::smatch found;
    const std::string listing = test::RunTool({"fls", "-f", "fat", "-r", "-p", image.string()}).output;
    ASSERT_TRUE(std::regex_search(listing, found, std::regex(R"(r/r (\d+):\tDOCS/D14\.DAT)"))) << listing;
    const std::string istat = test::RunTool({"istat", "-f", "fat", image.string(), found[1].str()}).output;
    std::smatch sized;
    ASSERT_TRUE(std::regex_search(istat, sized, std::regex(R"(\nSize: (\d+))"))) << istat;
    const std::string recordedSize = sized[1].str();
    ASSERT_TRUE(std::regex_search(istat, found, std::regex(R"(Sectors:\s*\n\s*(\d+))"))) << istat;
    const uint32_t dataStart = reserved + 2 * fatSectors + le16(17) * 32 / sectorBytes;
    const uint32_t first = (static_cast<uint32_t>(std::stoul(found[1].str())) - dataStart) / clusterSectors + 2;
    for (uint32_t copy = 0; copy < 2; ++copy)
        test::PatchBytes(image, (reserved + copy * fatSectors) * sectorBytes + (first + 1) * 2,
                         {uint8_t(first), uint8_t(first >> 8)});

    environment.config().SetValue("main", "useCheckBoxes", true);
    scan(image.string());
    ASSERT_NE(openResultsFolder("D14.DAT"), nullptr) << "DOCS, the folder of the damaged file";
    ASSERT_NE(form->TableModel, nullptr);
    const int32_t damaged = rowOf("D14.DAT") - 1, sound = rowOf("D11.DAT") - 1;
    ASSERT_GE(damaged, 0);
    ASSERT_GE(sound, 0);
    std::string type;
    form->TableModel->getCellText(damaged, TVolumeTableModel::colType, type);
    EXPECT_TRUE(type.starts_with("Damaged: ")) << type;
    EXPECT_EQ(form->tableItem(damaged)->getSize(), 2 * int64_t{clusterBytes}) << "the clusters before the loop";
    form->TableModel->getCellText(sound, TVolumeTableModel::colType, type);
    EXPECT_EQ(type.find("Damaged"), std::string::npos) << type;

    form->setCurrItem(form->tableItem(damaged));
    form->ActionPropertiesExecute();
    ASSERT_NE(form->FormProperties, nullptr);
    EXPECT_EQ(form->FormProperties->valueOf("prop_dataDamaged"), tr("prop_dataDamagedYes"));
    // The size the entry records stands beside the clusters listed.
    EXPECT_TRUE(form->FormProperties->valueOf("prop_recordedSize").starts_with(recordedSize + " ("))
        << form->FormProperties->valueOf("prop_recordedSize") << " against istat's " << recordedSize;
    // The open window follows the current item.
    form->setCurrItem(form->tableItem(sound));
    EXPECT_EQ(form->FormProperties->valueOf("prop_itemname"), "D11.DAT");
    EXPECT_EQ(form->FormProperties->rowOf("prop_dataDamaged"), -1);
    EXPECT_EQ(form->FormProperties->rowOf("prop_recordedSize"), -1);
    form->FormProperties->hide();
}

// The share of a deleted photo of overwritten_files/fat32.img that new
// photos took, as its truth file tells it: blocks, blocks in use.
std::pair<int64_t, int64_t> OverwrittenBlocks(const std::string& name)
{
    std::istringstream lines(test::ReadWholeFile(test::FixturePath("overwritten_files", "fat32.img.truth")));
    int64_t sector = 0, blocks = 0, inUse = 0;
    std::string path;
    while (lines >> sector >> blocks >> inUse >> path)
        if (path.ends_with("/" + name)) return {blocks, inUse};
    return {0, 0};
}

// On a camera card whose photos were deleted and new ones taken, a deleted
// photo that the new ones took clusters of says so with the share in its
// row and its properties, the scan's end message counts those photos, and
// an intact one says nothing of the kind.
TEST_F(ResultsTest, ADeletedFileThatNewFilesWroteOverShowsTheShareTheyTook)
{
    const auto image = test::FixturePath("overwritten_files", "fat32.img");
    ASSERT_TRUE(std::filesystem::exists(image));
    scan(image.string());
    ASSERT_FALSE(prompt.asked.empty());
    EXPECT_NE(prompt.asked.back().find(trFmt("other_scan_damagedcount", 6)), std::string::npos) << prompt.asked.back();

    ASSERT_NE(openResultsFolder("_SC00001.JPG"), nullptr);
    const auto [partBlocks, partInUse] = OverwrittenBlocks("_SC00006.JPG");
    ASSERT_GT(partInUse, 0);
    ASSERT_LT(partInUse, partBlocks);
    const int32_t percent = static_cast<int32_t>((partInUse * 100 + partBlocks - 1) / partBlocks);
    const struct {
        const char* name;
        std::string type;
        std::string property;
    } rows[] = {
        {"_SC00001.JPG", "Overwritten whole: ", tr("prop_dataOverwrittenWhole")},
        {"_SC00006.JPG", std::to_string(percent) + "% overwritten: ",
         trFmt("prop_dataOverwritten", percent)},
        {"_SC00007.JPG", "", ""},
    };
    for (const auto& row : rows) {
        const int32_t index = rowOf(row.name) - 1;
        ASSERT_GE(index, 0) << row.name;
        std::string type;
        form->TableModel->getCellText(index, TVolumeTableModel::colType, type);
        if (row.type.empty())
            EXPECT_EQ(type.find("overwritten"), std::string::npos) << row.name << ": " << type;
        else
            EXPECT_TRUE(type.starts_with(row.type)) << row.name << ": " << type;
        form->setCurrItem(form->tableItem(index));
        form->ActionPropertiesExecute();
        ASSERT_NE(form->FormProperties, nullptr);
        if (row.property.empty())
            EXPECT_EQ(form->FormProperties->rowOf("prop_dataDamaged"), -1) << row.name;
        else
            EXPECT_EQ(form->FormProperties->valueOf("prop_dataDamaged"), row.property) << row.name;
    }
    form->FormProperties->hide();
}

}  // namespace
}  // namespace vestrel
