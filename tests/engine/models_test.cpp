// SPDX-License-Identifier: GPL-3.0-or-later
// The folder tree and the item table over the engine's result tree.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/recovery.h"
#include "engine/volumemodel.h"
#include "enginetest.h"
#include "recoverytestsupport.h"

namespace vestrel {
namespace {

using test::TFakeItem;
using test::TLogCapture;

// Knows one ending only: 7 for ".jpg", -1 for any other name, so a test can tell a desktop icon
// from one of the table's own images. The switch is a plain member, so it can be flipped while a
// table holds the list.
class TIconList : public ISystemImageList {
public:
    bool systemIconsEnabled() const override { return enabled; }
    int32_t GetFileIconIndex(const std::string& fileName) override
    {
        return fileName.ends_with(".jpg") ? 7 : -1;
    }
    bool enabled = true;
};

// A folder with 3 files and 2 subfolders, under the engine's root.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine_.setListener(&listener_);
        // Items are plain pointers that hang below the root. The engine gets the root at the end
        // of SetUp and TearDown has it delete the tree, so a test adds items and never frees them.
        root_ = new TFakeItem("Deleted", &volume_, true);
        folder_ = root_->add("docs", true);
        // Added unsorted and files first, so a list that comes out sorted with folders first shows
        // the model's order and not this one.
        folder_->add("zeta.txt", false, 0);
        folder_->add("alpha.jpg", false, 1);
        folder_->add("beta.bin", false, 1025);
        folder_->add("sub1", true);
        folder_->add("sub2", true);
        engine_.setRootItem(root_);
    }
    void TearDown() override
    {
        engine_.deleteRootItem();
        engine_.setListener(nullptr);
    }

    // The text starts as "unset", so a test that expects "" proves that the model emptied it and
    // did not just leave it alone.
    std::string cell(TVolumeTableModel& model, int32_t row, int32_t column)
    {
        std::string text = "unset";
        model.getCellText(row, column, text);
        return text;
    }

    test::TRecordingListener listener_;
    // The volume gives the items their sort order.
    test::TFakeVolume volume_{nullptr, nullptr};
    // Members are destroyed in reverse order: declared after the listener and the volume, the
    // engine goes before both.
    TRecovery engine_;
    TFakeItem* root_ = nullptr;
    TFakeItem* folder_ = nullptr;
};

TEST_F(ModelTest, TreeShowsFoldersOnlyAndCountsEveryChild)
{
    TVolumeTreeModel tree(&engine_);
    ASSERT_EQ(tree.getRoot(), root_);
    // Two numbers for one folder: the tree counts the 2 subfolders it can show, the text in
    // brackets all 5 children.
    EXPECT_EQ(tree.getChildCount(folder_), 2);
    EXPECT_FALSE(tree.isLeaf(folder_));
    std::string text;
    tree.getText(folder_, text);
    EXPECT_EQ(text, "docs (5)");
    auto* sub = dynamic_cast<TVolumeItem*>(tree.getChild(folder_, 0));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->name, "sub1");
    // The index runs over the subfolders only, so 2 is already past the end although the folder
    // has 5 children.
    EXPECT_EQ(tree.getChild(folder_, 2), nullptr);
    EXPECT_TRUE(tree.isLeaf(sub));

    // With this flag set the bracket holds the skip text in place of the count.
    folder_->setFlag(TVolumeItem::SKIPFOREACH, true);
    tree.getText(folder_, text);
    EXPECT_EQ(text, "docs (core_skip)");
}

TEST_F(ModelTest, TreeFillsUnfilledChildrenOnceWhenAskedForOne)
{
    auto* lazy = root_->add("lazy", true);
    // Stands for a folder whose entries are still to be read. It removes itself first, so "inner"
    // is added by one read only.
    lazy->generator = [](TFakeItem& self) {
        self.generator = nullptr;
        self.add("inner", true);
    };
    TVolumeTreeModel tree(&engine_);
    TLogCapture log;
    auto* first = dynamic_cast<TVolumeItem*>(tree.getChild(lazy, 0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, "inner");
    // The second request has to be met from the children already there: still one log line and one
    // fill.
    tree.getChild(lazy, 0);
    EXPECT_EQ(log.count("addchildren of lazy"), 1u);
    EXPECT_EQ(lazy->fills, 1);
}

// A folder ticked whole before its children were read: the children it
// reads are ticked, as the save takes them; a mixed folder's are not.
TEST_F(ModelTest, ChildrenReadAfterAWholeTickAreTicked)
{
    auto* ticked = root_->add("ticked", true);
    auto* mixed = root_->add("mixed", true);
    for (TFakeItem* folder : {ticked, mixed})
        folder->generator = [](TFakeItem& self) {
            self.generator = nullptr;
            self.add("one.txt", false, 1);
            self.add("inner", true);
        };
    // Both ticks are set while the folders are unread, so there is no child yet to pass them on
    // to. That has to happen at the read, which the tree's child count below sets off.
    ticked->setChecked(true);
    mixed->setCheckedMixed(true);
    TVolumeTreeModel tree(&engine_);
    ASSERT_EQ(tree.getChildCount(ticked), 1);
    ASSERT_EQ(tree.getChildCount(mixed), 1);
    for (uint32_t i = 0; i < 2; ++i) {
        // Indexes 0 and 1 take in one.txt as well as inner, though the tree counts only inner: a
        // file the tree does not show must get the tick too.
        EXPECT_TRUE(ticked->getChild(i, true)->isChecked()) << ticked->getChild(i, true)->name;
        EXPECT_FALSE(mixed->getChild(i, true)->isChecked()) << mixed->getChild(i, true)->name;
    }
}

TEST_F(ModelTest, TreeImagesFollowTheFolderKind)
{
    TVolumeTreeModel tree(&engine_);
    auto* lost = root_->add("lost", true);
    lost->setFlag(TVolumeItem::LOST, true);
    auto* deleted = root_->add("del", true);
    deleted->setFlag(TVolumeItem::DELETED, true);
    auto* results = root_->add("SearchResults", true);
    // This folder carries neither flag; the engine's pointer to it is what the test sets up.
    engine_.FSearchResultsFolder = results;
    auto* file = root_->add("f.txt", false);
    struct Case {
        TVolumeItem* node;
        int32_t selected;
        int32_t unselected;
    };
    // Selected image first, then unselected. The order of the numbers differs by kind: a plain
    // folder has 2 and 1, a deleted one 7 and 8. Search results look the same either way, and a
    // file gets 0.
    const Case cases[] = {{folder_, 2, 1}, {deleted, 7, 8}, {lost, 17, 18}, {results, 15, 15}, {file, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node->name);
        EXPECT_EQ(tree.getImageIndex(c.node, true), c.selected);
        EXPECT_EQ(tree.getImageIndex(c.node, false), c.unselected);
    }
    EXPECT_EQ(tree.getImageIndex(nullptr, true), 0);
    EXPECT_TRUE(tree.isLeaf(nullptr));
}

TEST_F(ModelTest, TableListsEveryChildSortedFoldersFirst)
{
    TVolumeTableModel table(&engine_, folder_, nullptr);
    // Unlike the tree, the table has a row for each of the 5 children, files included.
    ASSERT_EQ(table.getRowCount(), 5);
    EXPECT_EQ(table.getColumnCount(), 7);
    std::vector<std::string> names;
    for (int32_t row = 0; row < 5; ++row) names.push_back(cell(table, row, TVolumeTableModel::colName));
    EXPECT_EQ(names, (std::vector<std::string>{"sub1", "sub2", "alpha.jpg", "beta.bin", "zeta.txt"}));
    // Rows are 0 to 4 and columns 0 to 6, so row 5 here and title 7 below are the first ones
    // outside. They give null or an empty text.
    EXPECT_EQ(table.getRowItem(5), nullptr);
    EXPECT_EQ(cell(table, 5, TVolumeTableModel::colName), "");

    std::string title;
    table.getColumnTitle(4, title);
    EXPECT_EQ(title, "Date Modified");
    table.getColumnTitle(7, title);
    EXPECT_EQ(title, "");

    // A table without a folder is valid and behaves as an empty one.
    TVolumeTableModel empty(&engine_, nullptr, nullptr);
    EXPECT_EQ(empty.getRowCount(), 0);
    EXPECT_EQ(empty.getRowItem(0), nullptr);
    EXPECT_EQ(empty.getRowImageIndex(0), 0);
}

TEST_F(ModelTest, SizeColumnIsKilobytesRoundedUp)
{
    auto* sizes = root_->add("sizes", true);
    // Values on both sides of a full kilobyte: 1024 stays 1 KB, 1025 starts a second. The last is
    // 5120 full kilobytes and one byte, hence 5121.
    const int64_t bytes[] = {0, 1, 1024, 1025, 5 * 1024 * 1024 + 1};
    const char* expected[] = {"0 KB", "1 KB", "1 KB", "2 KB", "5121 KB"};
    for (size_t i = 0; i < std::size(bytes); ++i) sizes->add("f" + std::to_string(i), false, bytes[i]);
    TVolumeTableModel table(&engine_, sizes, nullptr);
    for (int32_t row = 0; row < table.getRowCount(); ++row) {
        auto* item = dynamic_cast<TVolumeItem*>(table.getRowItem(row));
        ASSERT_NE(item, nullptr);
        // The digit in the name leads back to the expected text, so the check does not depend on
        // the order of the rows.
        const size_t index = std::stoul(item->name.substr(1));
        EXPECT_EQ(cell(table, row, TVolumeTableModel::colSize), expected[index]) << item->name;
    }
    TVolumeTableModel parent(&engine_, folder_, nullptr);
    // Row 0 is the folder sub1: its size cell is blank, not "0 KB".
    EXPECT_EQ(cell(parent, 0, TVolumeTableModel::colSize), "");
}

TEST_F(ModelTest, TextColumnsOfFilesAndFolders)
{
    auto* texts = root_->add("texts", true);
    auto* typed = texts->add("a.png", false, 10);
    typed->mimeType = "image/png";
    // Built directly to pass 1000000000 and 77 as last arguments; its row then shows a date and
    // the ID 77, while a.png has no date.
    auto* dated = new TFakeItem("b.txt", &volume_, false, 10, 1000000000, 77);
    texts->addChild(dated);
    auto* skipped = texts->add("c", false);
    skipped->setFlag(TVolumeItem::SKIPFOREACH, true);
    texts->add("d", true);
    TVolumeTableModel table(&engine_, texts, nullptr);
    // Rows: d (folder), a.png, b.txt, c.
    EXPECT_EQ(cell(table, 0, TVolumeTableModel::colType), "core_Folder");
    // A known MIME type is shown as it is; without one a file gets the general text, and the skip
    // flag puts its own text there.
    EXPECT_EQ(cell(table, 1, TVolumeTableModel::colType), "image/png");
    EXPECT_EQ(cell(table, 2, TVolumeTableModel::colType), "core_File");
    EXPECT_EQ(cell(table, 3, TVolumeTableModel::colType), "core_skip");
    EXPECT_EQ(cell(table, 1, TVolumeTableModel::colDateModified), "core_NotAvailable");
    const std::string date = cell(table, 2, TVolumeTableModel::colDateModified);
    EXPECT_FALSE(date.empty());
    EXPECT_NE(date, "core_NotAvailable");
    EXPECT_EQ(cell(table, 2, TVolumeTableModel::colID), "77");
    EXPECT_EQ(cell(table, 2, TVolumeTableModel::colMarked), "");
    // No language file names the class: the class name itself.
    EXPECT_EQ(cell(table, 2, TVolumeTableModel::colFilesystem), "TFakeItem");
    EXPECT_EQ(cell(table, 2, 9), "");
}

TEST_F(ModelTest, RowImagesUseDesktopIconsOnlyWhenSwitchedOn)
{
    auto* rows = root_->add("rows", true);
    rows->add("a.jpg", false);
    rows->add("b.bin", false);
    rows->add("c.jpg", false)->setFlag(TVolumeItem::DELETED, true);
    rows->add("d.jpg", false)->setFlag(TVolumeItem::LOST, true);
    rows->add("e", true)->setFlag(TVolumeItem::DELETED, true);
    rows->add("f", true)->setFlag(TVolumeItem::LOST, true);
    rows->add("g", true);
    TIconList icons;
    TVolumeTableModel table(&engine_, rows, &icons);
    // Looks the row up by name because sorting moves the folders e, f and g to the top. No image
    // is -100, so a missing name fails the check.
    auto imageOf = [&](const std::string& name) {
        for (int32_t row = 0; row < table.getRowCount(); ++row)
            if (cell(table, row, TVolumeTableModel::colName) == name) return table.getRowImageIndex(row);
        return -100;
    };
    // Desktop icons are numbered from 50 on in the table: 7 becomes 57. For b.bin the list answers
    // -1, so the table falls back to its own file image, 3.
    EXPECT_EQ(imageOf("a.jpg"), 57);
    EXPECT_EQ(imageOf("b.bin"), 3);
    // Deleted and lost files keep their own images although the list knows ".jpg": the state comes
    // before the desktop icon.
    EXPECT_EQ(imageOf("c.jpg"), 5);
    EXPECT_EQ(imageOf("d.jpg"), 16);
    // Folders get the images the tree uses for unselected ones: 8, 18 and 1.
    EXPECT_EQ(imageOf("e"), 8);
    EXPECT_EQ(imageOf("f"), 18);
    EXPECT_EQ(imageOf("g"), 1);
    // The same table has to follow the switch at the next question, so its state may not be kept
    // from construction.
    icons.enabled = false;
    EXPECT_EQ(imageOf("a.jpg"), 3);
}

}  // namespace
}  // namespace vestrel
