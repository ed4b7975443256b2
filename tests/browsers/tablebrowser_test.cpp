// SPDX-License-Identifier: GPL-3.0-or-later
// The file table's own selection bytes, its check-box column and its cell
// events, on a grid over a plain Qt model of a few rows.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QPainter>
#include <QStandardItemModel>
#include <QTest>
#include <vector>

#include "browsers/tablebrowser.h"
#include "browserstest.h"

namespace vestrel {
namespace {

// Counts the paint events of the grid's cells.
class TTableBrowserPaintCounter final : public QObject {
public:
    int paints = 0;

protected:
    // Returning false passes the event on, so the viewport still paints as it would without the
    // counter.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

class TableBrowserTest : public ::testing::Test {
protected:
    // The rows of the model and the item count of the grid are set separately, and a test that
    // changes one must see to the other. The default of 5 is what the case tables below rely on:
    // their valid indexes are 0 to 4.
    explicit TableBrowserTest(int rows = 5) : model(rows, 7)
    {
        grid.setModel(&model);
        grid.setItemCount(rows);
        grid.resize(400, 300);
    }

    // Walks the selection as a caller would, from the first selected index on until -1, so the
    // tests that compare its result check the walk as well as the stored selection.
    std::vector<int32_t> selectedIndexes() const
    {
        std::vector<int32_t> indexes;
        for (int32_t i = grid.getFirstSelected(); i >= 0; i = grid.getNextSelected(i)) indexes.push_back(i);
        return indexes;
    }

    // Declared before the grid, which holds a plain pointer to it: members are destroyed in
    // reverse order, so the model outlives the grid.
    QStandardItemModel model;
    TRecoveryDrawGrid grid;
};

// Index -1 stands for all items, and with no items it must select nothing.
TEST_F(TableBrowserTest, EmptyGridHasNoSelectionAndNoHeader)
{
    grid.setItemCount(0);
    // Shown first, because the header of a grid that was not shown would count as invisible
    // anyway.
    grid.show();
    EXPECT_FALSE(grid.horizontalHeader()->isVisible());
    EXPECT_EQ(grid.getFirstSelected(), -1);
    EXPECT_EQ(grid.getNextSelected(0), -1);
    EXPECT_EQ(grid.getSelectedCount(), 0);
    grid.setSelected(-1, true);
    EXPECT_EQ(grid.getSelectedCount(), 0);
}

// The index -1 selects every item; other indexes outside 0 to 4 are ignored, and setting the same
// one twice counts it once.
struct TSelectionCase {
    const char* name;
    std::vector<int32_t> select;  // indexes set selected one after another
    std::vector<int32_t> expected;
};

class TableBrowserSelection : public TableBrowserTest, public ::testing::WithParamInterface<TSelectionCase> {};

TEST_P(TableBrowserSelection, KeepsOneByteForEachItem)
{
    for (int32_t index : GetParam().select) grid.setSelected(index, true);
    EXPECT_EQ(selectedIndexes(), GetParam().expected);
    EXPECT_EQ(grid.getSelectedCount(), static_cast<int32_t>(GetParam().expected.size()));
    // Runs past both ends of the five items, so an index such as -1 or 5 must answer false even
    // where "all" was selected.
    for (int32_t index = -2; index < 8; ++index)
        EXPECT_EQ(grid.isSelected(index),
                  std::count(GetParam().expected.begin(), GetParam().expected.end(), index) == 1)
            << index;
}

INSTANTIATE_TEST_SUITE_P(Cases, TableBrowserSelection,
                         ::testing::Values(TSelectionCase{"all", {-1}, {0, 1, 2, 3, 4}},
                                           TSelectionCase{"last", {4}, {4}},
                                           TSelectionCase{"firstAndLast", {0, 4}, {0, 4}},
                                           TSelectionCase{"beyondTheEnd", {5, 40}, {}},
                                           TSelectionCase{"negativeOtherThanAll", {-2}, {}},
                                           TSelectionCase{"twice", {2, 2}, {2}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TRangeCase {
    const char* name;
    int32_t first, last;
    bool selected;
    // The rows selected after the call. Where this is still 1 and 3, the test takes it that
    // nothing changed and expects no paint.
    std::vector<int32_t> expected;  // from rows 1 and 3 selected before
};

class TableBrowserRange : public TableBrowserTest, public ::testing::WithParamInterface<TRangeCase> {};

TEST_P(TableBrowserRange, ChangesTheRowsItCoversInsideTheItemsOnly)
{
    grid.show();
    // Lets the first paints of the shown grid pass before the counter is installed, otherwise they
    // would be counted too.
    test::BrowsersProcessEvents();
    grid.setSelected(1, true);
    grid.setSelected(3, true);
    TTableBrowserPaintCounter counter;
    // The cells are painted on the viewport, so the filter sits there and not on the grid itself.
    grid.viewport()->installEventFilter(&counter);
    grid.setSelectedRange(GetParam().first, GetParam().last, GetParam().selected, true);
    EXPECT_EQ(selectedIndexes(), GetParam().expected);
    EXPECT_EQ(grid.getSelectedCount(), static_cast<int32_t>(GetParam().expected.size()));
    const bool changed = GetParam().expected != std::vector<int32_t>{1, 3};
    EXPECT_EQ(counter.paints, changed ? 1 : 0) << "one paint for a change, however many rows";
}

// The range includes both ends and is cut to the items: clearing 2 to 99 clears row 3 and leaves
// row 1. A range whose first row is after its last is empty and is not turned round, so 3 to 0
// changes nothing.
INSTANTIATE_TEST_SUITE_P(Cases, TableBrowserRange,
                         ::testing::Values(TRangeCase{"inside", 0, 2, true, {0, 1, 2, 3}},
                                           TRangeCase{"overBothEnds", -7, 40, true, {0, 1, 2, 3, 4}},
                                           TRangeCase{"oneRow", 4, 4, true, {1, 3, 4}},
                                           TRangeCase{"unselectOverTheEnd", 2, 99, false, {1}},
                                           TRangeCase{"alreadySo", 1, 1, true, {1, 3}},
                                           TRangeCase{"backwards", 3, 0, true, {1, 3}},
                                           TRangeCase{"beyondTheEnd", 5, 9, true, {1, 3}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Row 0 is selected, yet asking for the one after -1 gives -1 and not 0. A walk therefore has to
// begin with getFirstSelected.
TEST_F(TableBrowserTest, NextSelectedNeverStartsFromTheTop)
{
    grid.setSelected(0, true);
    grid.setSelected(4, true);
    EXPECT_EQ(grid.getNextSelected(-1), -1);
    EXPECT_EQ(grid.getNextSelected(0), 4);
    EXPECT_EQ(grid.getNextSelected(4), -1);
    EXPECT_EQ(grid.getNextSelected(5), -1);
}

TEST_F(TableBrowserTest, GrowingKeepsTheSelectionAndAddsUnselectedRows)
{
    grid.setSelected(1, true);
    grid.setSelected(4, true);
    // The model keeps its nine rows from here on, so the cut to 3 below comes from the item count
    // alone. It drops row 4 and keeps row 1.
    model.setRowCount(9);
    grid.setItemCount(9);
    EXPECT_EQ(selectedIndexes(), (std::vector<int32_t>{1, 4}));
    grid.setItemCount(3);
    EXPECT_EQ(selectedIndexes(), (std::vector<int32_t>{1}));
    grid.setItemCount(9);
    EXPECT_EQ(selectedIndexes(), (std::vector<int32_t>{1})) << "a row cut off comes back unselected";
}

TEST_F(TableBrowserTest, OnlyAChangeWithTheRepaintFlagRepaintsAtOnce)
{
    grid.show();
    test::BrowsersProcessEvents();
    TTableBrowserPaintCounter counter;
    grid.viewport()->installEventFilter(&counter);
    grid.setSelected(2, true);
    // No events are processed between the call and this check, so a paint that was merely queued
    // would not be counted.
    EXPECT_EQ(counter.paints, 1) << "a change with the flag paints before it returns";
    grid.setSelected(2, true);
    // Row 17 lies beyond the five items, so nothing changes and nothing is painted.
    grid.setSelected(17, true);
    EXPECT_EQ(counter.paints, 1) << "no change, no paint";
    grid.setSelectedState(3, true, false);
    EXPECT_EQ(counter.paints, 1) << "without the flag the row waits for the next paint";
    EXPECT_TRUE(grid.isSelected(3));
}

TEST_F(TableBrowserTest, AnyButtonOnTheCheckColumnTogglesFromTheOwnersState)
{
    // The owner keeps the states: 0 is unchecked, 1 checked and 2 grayed. The clicks below turn 0
    // into 1, 1 into 0 and 2 into 1.
    std::vector<int32_t> states{0, 1, 2, 0, 0};
    std::vector<int32_t> selectedRows;
    grid.CheckBoxColumn = true;
    // Rows reach the callbacks counted from 1, while the vector counts from 0.
    grid.OnGetCheckboxState = [&](int32_t, int32_t row) { return states[static_cast<size_t>(row - 1)]; };
    grid.OnSetCheckboxState = [&](int32_t column, int32_t row, int32_t state) {
        EXPECT_EQ(column, 0);
        states[static_cast<size_t>(row - 1)] = state;
    };
    grid.OnSelectCell = [&](int32_t, int32_t row, Qt::KeyboardModifiers) { selectedRows.push_back(row); };
    grid.show();
    test::BrowsersProcessEvents();
    const auto cell = [&](int row, int column) { return grid.visualRect(model.index(row, column)).center(); };
    QTest::mouseClick(grid.viewport(), Qt::RightButton, {}, cell(0, 0));
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, cell(1, 0));
    QTest::mouseClick(grid.viewport(), Qt::MiddleButton, {}, cell(2, 0));
    // Column 2 is an ordinary cell: the click selects its row but leaves the state at 0.
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, cell(3, 2));
    EXPECT_EQ(states, (std::vector<int32_t>{1, 0, 1, 0, 0})) << "grayed becomes checked; other columns toggle nothing";
    EXPECT_EQ(selectedRows, (std::vector<int32_t>{1, 2, 3, 4})) << "grid rows count from 1";

    // Without the check-box column, a click in column 0 is like a click in any other cell.
    grid.CheckBoxColumn = false;
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, cell(4, 0));
    EXPECT_EQ(states[4], 0);
}

TEST_F(TableBrowserTest, KeysMoveTheCurrentRowAndTypedCharactersGoToTheOwner)
{
    std::vector<int32_t> selectedRows;
    QString typed;
    grid.OnSelectCell = [&](int32_t, int32_t row, Qt::KeyboardModifiers) { selectedRows.push_back(row); };
    grid.OnKeyPress = [&](const QString& text) { typed += text; };
    grid.show();
    // Setting the row in code notifies the owner just as a key does, which is why 2 comes before 3
    // in the expected list. The typed letters add no further row.
    grid.setCurrentRow(2);
    QTest::keyClick(&grid, Qt::Key_Down);
    QTest::keyClicks(&grid, "ab");
    EXPECT_EQ(selectedRows, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(grid.currentRow(), 3);
    EXPECT_EQ(typed, "ab");
}

}  // namespace
}  // namespace vestrel
