// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QTest>
#include <QToolButton>

#include "wizard/chooser.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

// 400 x 80 with 30-pixel scroll buttons: items of 80 pixels from x = 60,
// three of them drawn.
class ChooserTest : public ::testing::Test {
protected:
    // Five items with three drawn leave something to scroll to. Tags run from 10 to 14, so a tag
    // cannot be mistaken for an index. The chooser has to be shown, because the scroll buttons
    // count as visible only inside a visible parent.
    void SetUp() override
    {
        chooser.resize(400, 80);
        for (int i = 0; i < 5; ++i) {
            TChooserItem* item = chooser.addItem();
            item->Caption = "item " + std::to_string(i);
            item->Tag = 10 + i;
        }
        chooser.OnChange = [this](TChooser&) { ++changes; };
        chooser.OnHoverChange = [this](TChooser&) { ++hoverChanges; };
        chooser.OnItemDblClick = [this](TChooser&) { ++doubleClicks; };
        chooser.show();
        ASSERT_TRUE(test::QtPumpUntil([&] { return chooser.isVisible(); }));
    }
    // A height of 40 is the middle of the 80-pixel chooser, so only x decides what is hit.
    void Press(int x) { QTest::mousePress(&chooser, Qt::LeftButton, {}, QPoint(x, 40)); }
    void Move(int x) { QTest::mouseMove(&chooser, QPoint(x, 40)); }

    TChooser chooser;
    int changes = 0;
    int hoverChanges = 0;
    int doubleClicks = 0;
};

TEST_F(ChooserTest, LayoutAndHitTest)
{
    EXPECT_EQ(chooser.firstItemLeft(), 60);
    EXPECT_EQ(chooser.drawnItemCount(), 3);
    struct {
        // Drawn item n covers x from 60 + 80n to 139 + 80n, and firstVisible is added to n. With
        // firstVisible 1, x 299 lies in the third place, n = 2, and gives item 3. With
        // firstVisible 3, x 220 is also in the third place but would be item 5 of five, so the
        // answer is -1.
        int firstVisible, x, index;
    } cases[] = {
        {0, 60, 0},   {0, 139, 0}, {0, 140, 1}, {0, 299, 2},
        {0, 40, 0},   // the gap after the back button belongs to the first item
        {0, 300, -1}, // right of the last drawn item lies nothing
        {0, 399, -1}, {1, 60, 1},  {1, 299, 3}, {3, 140, 4}, {3, 220, -1},
    };
    for (const auto& c : cases) {
        chooser.FirstVisible = c.firstVisible;
        EXPECT_EQ(chooser.ItemIndexAt(c.x, 0), c.index) << "first " << c.firstVisible << ", x " << c.x;
    }
}

TEST_F(ChooserTest, MouseDownSelectsEnabledItemsOnce)
{
    chooser.GetItem(1)->Enabled = false;
    Press(70);
    EXPECT_EQ(chooser.SelectedItem, chooser.GetItem(0));
    EXPECT_EQ(changes, 1);
    // Another pixel of the same item, so the comparison has to be by item and not by position.
    Press(75);
    EXPECT_EQ(changes, 1) << "the selected item again fires nothing";
    Press(150);
    EXPECT_EQ(chooser.SelectedItem, chooser.GetItem(0)) << "a disabled item cannot be selected";
    Press(330);
    EXPECT_EQ(chooser.SelectedItem, chooser.GetItem(0)) << "no undrawn item is selected";
    EXPECT_EQ(changes, 1);
    // Item 0 is already selected. The mouse stays silent in that case, while the call from code
    // reports again, so a handler must bear being told of the same item twice.
    chooser.SetSelected(chooser.GetItem(0));
    EXPECT_EQ(changes, 2) << "SetSelected always reports";
    EXPECT_EQ(chooser.GetSelectedIndex(), 0);
}

TEST_F(ChooserTest, HoverFollowsTheMouseButSkipsDisabledItems)
{
    chooser.GetItem(1)->Enabled = false;
    Move(70);
    EXPECT_EQ(chooser.HotItem, chooser.GetItem(0));
    Move(150);
    EXPECT_EQ(chooser.HotItem, chooser.GetItem(0)) << "moving onto a disabled item keeps the hot one";
    Move(230);
    EXPECT_EQ(chooser.HotItem, chooser.GetItem(2));
    Move(330);
    EXPECT_EQ(chooser.HotItem, nullptr);
    // The three changes are none to item 0, item 0 to item 2, and item 2 to none. The move onto
    // the disabled item adds nothing.
    EXPECT_EQ(hoverChanges, 3);
}

TEST_F(ChooserTest, ScrollButtonsShowWhereMoreItemsLie)
{
    EXPECT_FALSE(chooser.BackButton->isVisible());
    EXPECT_TRUE(chooser.ForwardButton->isVisible());
    // Two steps bring FirstVisible to 2, which draws items 2, 3 and 4.
    chooser.OnForwardClick();
    chooser.OnForwardClick();
    EXPECT_TRUE(chooser.BackButton->isVisible());
    EXPECT_FALSE(chooser.ForwardButton->isVisible()) << "the last item is drawn";
    // The handler goes on past the point where the button disappears. From 2 it stops at 4, the
    // last index, where the last item stands alone, and the remaining clicks change nothing.
    for (int i = 0; i < 5; ++i) chooser.OnForwardClick();
    EXPECT_EQ(chooser.FirstVisible, 4);
    // Six steps back from 4 are two more than needed, so this also checks the stop at 0.
    for (int i = 0; i < 6; ++i) chooser.OnBackClick();
    EXPECT_EQ(chooser.FirstVisible, 0);
    EXPECT_EQ(changes, 0) << "scrolling never selects";
}

TEST_F(ChooserTest, DoubleClickFiresOnTheSelectedItemOnly)
{
    // Nothing is selected beforehand, so the one double click must both select item 1 and fire for
    // it.
    QTest::mouseDClick(&chooser, Qt::LeftButton, {}, QPoint(150, 40));
    EXPECT_EQ(chooser.SelectedItem, chooser.GetItem(1));
    EXPECT_EQ(doubleClicks, 1);
    chooser.GetItem(2)->Enabled = false;
    // Item 1 is still selected here. Firing now would report item 1 for a double click that landed
    // on item 2.
    QTest::mouseDClick(&chooser, Qt::LeftButton, {}, QPoint(230, 40));
    EXPECT_EQ(doubleClicks, 1) << "a disabled item stays unselected, so nothing fires";
}

// After Clear the selected item is no longer in the list but can still be read: its tag is 13,
// from 10 + 3. SelectedItem being set therefore does not mean that the item is listed;
// GetSelectedIndex tells that with -1.
TEST_F(ChooserTest, ClearKeepsThePreviousSelectionReadable)
{
    chooser.SetSelected(chooser.GetItem(3));
    chooser.Clear();
    EXPECT_EQ(chooser.itemCount(), 0);
    ASSERT_NE(chooser.SelectedItem, nullptr);
    EXPECT_EQ(chooser.SelectedItem->Tag, 13);
    EXPECT_EQ(chooser.GetSelectedIndex(), -1);
    EXPECT_EQ(chooser.ItemIndexAt(70, 0), -1);
}

TEST_F(ChooserTest, ArrowKeysMoveTheChoiceOverDisabledItemsAndScrollItIntoView)
{
    EXPECT_EQ(chooser.focusPolicy(), Qt::StrongFocus) << "Tab reaches the chooser";
    chooser.setFocus();
    chooser.GetItem(1)->Enabled = false;
    chooser.SetSelected(chooser.GetItem(0));
    // The SetSelected above has reported a change of its own, which must not count among those of
    // the keys.
    changes = 0;
    // The view scrolls only as far as the choice needs. Item 3 needs first 1 (items 1 to 3) and
    // item 4 needs first 2. On the way back items 3 and 2 are still drawn, so nothing moves until
    // the step over disabled item 1 to item 0 brings first back to 0.
    struct {
        Qt::Key key;
        int selected, firstVisible;
    } steps[] = {
        {Qt::Key_Right, 2, 0},  // the disabled item is passed over
        {Qt::Key_Right, 3, 1},  // the fourth item is drawn only after a scroll
        {Qt::Key_Down, 4, 2},   {Qt::Key_Right, 4, 2},  // the last item stays
        {Qt::Key_Left, 3, 2},   {Qt::Key_Up, 2, 2},     {Qt::Key_Left, 0, 0},
        {Qt::Key_Left, 0, 0},
    };
    int expectedChanges = 0;
    int previous = 0;
    for (const auto& step : steps) {
        QTest::keyClick(&chooser, step.key);
        // Eight keys give six changes: the second Right on item 4 and the last Left on item 0 stay
        // where they are.
        if (step.selected != previous) ++expectedChanges;
        previous = step.selected;
        EXPECT_EQ(chooser.GetSelectedIndex(), step.selected) << "key " << step.key;
        EXPECT_EQ(chooser.FirstVisible, step.firstVisible) << "key " << step.key;
    }
    EXPECT_EQ(changes, expectedChanges) << "each move reports one change, a move at the end none";
    QTest::keyClick(&chooser, Qt::Key_Return);
    EXPECT_EQ(doubleClicks, 1) << "Return answers as a double click on the choice";
    // Disabled only after it was chosen, so the key handler must look at the item's state when the
    // key arrives.
    chooser.GetItem(0)->Enabled = false;
    QTest::keyClick(&chooser, Qt::Key_Enter);
    EXPECT_EQ(doubleClicks, 1) << "a disabled choice is not taken";
}

TEST_F(ChooserTest, ALongCaptionTakesTheLinesItNeedsAndThePictureYields)
{
    chooser.resize(400, 108);
    TChooserItem* item = chooser.GetItem(0);
    item->Caption = "Formatiertes oder beschädigtes Volume";
    const TChooser::TItemLayout layout = chooser.itemLayout(*item, 0);
    // The fit is checked along with the smaller picture, since shrinking the picture is of use
    // only if the whole caption then has room.
    EXPECT_TRUE(chooser.captionFits(*item));
    EXPECT_LT(layout.pictureSide, 64) << "three lines leave less room for the picture";
    EXPECT_GE(layout.caption.top(), 10 + layout.pictureSide) << "the caption starts below the picture";
    item->Caption = "Volume";
    // The layout is asked for again, because the copy taken above still describes the long
    // caption.
    EXPECT_EQ(chooser.itemLayout(*item, 0).pictureSide, 64) << "a short caption keeps the whole picture";
}

// A word too long for the item even in the smallest font would break
// anywhere ("Datenträgerdiagn" / "ose"): that caption does not fit, and the
// language text's soft hyphen gives the break a reader expects.
TEST_F(ChooserTest, ALongWordBreaksOnlyAtItsSoftHyphen)
{
    chooser.resize(400, 130);
    TChooserItem* item = chooser.GetItem(0);
    item->Caption = "Datenträgerdiagnosewerkzeug";
    EXPECT_FALSE(chooser.captionFits(*item)) << "broken mid-word";
    // The soft hyphens offer two breaks, so the longest piece to fit on one line is "Datenträger"
    // and no longer the whole word.
    item->Caption = "Datenträger\u00ADdiagnose\u00ADwerkzeug";
    EXPECT_TRUE(chooser.captionFits(*item));
    EXPECT_TRUE(chooser.itemLayout(*item, 0).textFlags & Qt::TextWordWrap);
}

}  // namespace
}  // namespace vestrel
