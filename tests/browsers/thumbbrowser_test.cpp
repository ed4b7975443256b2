// SPDX-License-Identifier: GPL-3.0-or-later
// The thumbnail grid as a user drives it with mouse and keys, and its
// collector thread: the picture cap, and no picture of a folder that is no
// longer shown.
#include "browsers/thumbbrowser.h"

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "browserstest.h"

namespace vestrel::test {
namespace {

// The constructor leaves the pixels uninitialised, so the fill is what gives the picture a
// definite colour.
QImage Filled(const QColor& colour, int width = 40, int height = 30)
{
    QImage picture(width, height, QImage::Format_ARGB32);
    picture.fill(colour);
    return picture;
}

// A browser of cells of 100 pixels, its viewport 400 x 300 (4 columns).
class ThumbBrowserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        browser = std::make_unique<TThumbBrowser>();
        browser->setThumbSize(100);
        browser->show();
        resizeViewport(400, 300);
        // Set last, so that notes holds just what the test itself causes.
        browser->OnSelectionChanged = [this](int32_t index, bool selected) { notes.emplace_back(index, selected); };
    }

    // The widget is larger than its viewport by its frame and any scroll bar. That difference is
    // measured on the shown widget and added back, and the events are processed so that the new
    // layout is in force on return.
    void resizeViewport(int width, int height)
    {
        const int extraWidth = browser->width() - browser->viewport()->width();
        const int extraHeight = browser->height() - browser->viewport()->height();
        browser->resize(width + extraWidth, height + extraHeight);
        QApplication::processEvents();
    }

    std::vector<int32_t> selection() const
    {
        std::vector<int32_t> indexes;
        for (int32_t i = browser->getFirstSelected(); i >= 0; i = browser->getNextSelected(i)) indexes.push_back(i);
        return indexes;
    }

    // The default point lies 30 pixels down the cell, well above the check box, which starts 64
    // pixels down in a cell of 100. A click without inCell therefore does not toggle a box.
    void click(int32_t index, Qt::KeyboardModifiers modifiers = Qt::NoModifier, QPoint inCell = {50, 30})
    {
        const QRect cell = browser->cellRect(index, false);
        QTest::mouseClick(browser->viewport(), Qt::LeftButton, modifiers, cell.topLeft() + inCell);
    }

    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(browser.get(), key, modifiers);
    }

    std::unique_ptr<TThumbBrowser> browser;
    // The notices in the order they came; an index of -1 speaks of the whole selection instead of
    // one thumbnail.
    std::vector<std::pair<int32_t, bool>> notes;
};

TEST_F(ThumbBrowserTest, CellSizesColumnsAndHitTests)
{
    browser->setThumbSize(50);
    // Sizes are held between 80 and 260 pixels.
    EXPECT_EQ(browser->thumbSize(), 80);
    browser->setThumbSize(300);
    EXPECT_EQ(browser->thumbSize(), 260);
    browser->setThumbSize(100);
    resizeViewport(150, 300);
    // At 100 pixels a cell, a width of 150 already gives two columns, while 140 still gives one.
    EXPECT_EQ(browser->columns(), 2);
    resizeViewport(140, 300);
    EXPECT_EQ(browser->columns(), 1);
    // Nothing to hit without thumbnails.
    EXPECT_EQ(browser->indexAt({10, 10}), -1);
    resizeViewport(400, 300);
    browser->setThumbCount(10);
    EXPECT_EQ(browser->indexAt({10, 10}), 0);
    // Column 1 of row 1, with four columns: 1 * 4 + 1 = 5.
    EXPECT_EQ(browser->indexAt({150, 120}), 5);
    // Column 2 of row 2 would be index 10, one past the last thumbnail.
    EXPECT_EQ(browser->indexAt({250, 250}), -1);  // after the last one
    EXPECT_EQ(browser->captionHeight(), 16);
    // The point is 5 pixels into the second cell and 5 below the top of its box, which is 20
    // pixels high and sits on the 16-pixel caption. The next point, 30 pixels into the cell, is to
    // the right of the box.
    EXPECT_TRUE(browser->checkBoxAt({105, 100 - 16 - 20 + 5}));
    EXPECT_FALSE(browser->checkBoxAt({130, 100 - 16 - 20 + 5}));
    // Scrolled by 3 steps: the rows move up by 30 pixels.
    browser->setThumbCount(40);
    browser->verticalScrollBar()->setValue(3);
    // The point at 75 is 105 pixels down the scrolled content, so it falls in the second row,
    // whose first index is 4.
    EXPECT_EQ(browser->indexAt({10, 75}), 4);
    // The enlarged cell at an edge sticks out by at most 10 pixels.
    const QRect last = browser->cellRect(3, true);
    // Cell 3 spans 300 to 400. Doubled about its centre it would reach 450, so it is moved left
    // until it ends at 410. The 1 is added because QRect::right() gives the last pixel inside.
    EXPECT_EQ(last.width(), 200);
    EXPECT_EQ(last.right() + 1, 410);
    EXPECT_EQ(browser->cellRect(0, true).left(), -10);
}

TEST_F(ThumbBrowserTest, KeysSelectAsTheTableSays)
{
    browser->setThumbCount(10);
    browser->setFocus();
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(browser->getSelectedCount(), 10);
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(browser->getSelectedCount(), 0);
    // Selecting or clearing everything sends one notice, not ten.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], std::make_pair(-1, true));
    EXPECT_EQ(notes[1], std::make_pair(-1, false));

    click(1);
    key(Qt::Key_Down, Qt::ShiftModifier);  // one row on: 2 .. 5
    EXPECT_EQ(selection(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(browser->currentIndex(), 5);
    key(Qt::Key_Up, Qt::ShiftModifier);  // 5 .. 2 go, 1 stays
    EXPECT_EQ(selection(), (std::vector<int32_t>{1}));
    EXPECT_EQ(browser->currentIndex(), 1);
    // From the current index 1 this toggles 2 to 9, which with 1 makes nine.
    key(Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(selection().size(), 9u);
    EXPECT_EQ(browser->currentIndex(), 9);
    // Shift+Home toggles from the current one down to 0, then selects 0.
    click(3);
    key(Qt::Key_Home, Qt::ShiftModifier);
    EXPECT_EQ(selection(), (std::vector<int32_t>{0, 1, 2}));
    // Moves on from 0, which shows that Shift+Home left the current index there.
    key(Qt::Key_Right);
    EXPECT_EQ(selection(), (std::vector<int32_t>{1}));
    key(Qt::Key_End);
    EXPECT_EQ(selection(), (std::vector<int32_t>{9}));
}

TEST_F(ThumbBrowserTest, ClicksSelectAndCheck)
{
    browser->setThumbCount(10);
    // Every box starts as mixed, the state 2.
    std::vector<int32_t> states(10, 2);
    browser->OnGetCheckState = [&](int32_t index) { return states[static_cast<size_t>(index)]; };
    browser->OnSetCheckState = [&](int32_t index, int32_t state) { states[static_cast<size_t>(index)] = state; };

    click(2);
    click(6, Qt::ShiftModifier);
    EXPECT_EQ(selection(), (std::vector<int32_t>{2, 3, 4, 5, 6}));
    // Below the current one: those between go, the clicked one stays out.
    click(3, Qt::ShiftModifier);
    // The current one was 6, so 6, 5 and 4 are toggled off and 3 is not touched.
    EXPECT_EQ(selection(), (std::vector<int32_t>{2, 3}));
    click(8, Qt::ControlModifier);
    EXPECT_EQ(selection(), (std::vector<int32_t>{2, 3, 8}));
    // The empty area after the last cell: one notice, nothing selected.
    notes.clear();
    // This point would be index 11, past the last thumbnail at 9.
    QTest::mouseClick(browser->viewport(), Qt::LeftButton, Qt::NoModifier, {350, 250});
    EXPECT_TRUE(selection().empty());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], std::make_pair(-1, false));

    // With check boxes, a box click turns mixed into checked and keeps the
    // selection; Ctrl and Shift clicks act as plain ones.
    browser->ShowCheckBoxes = true;
    click(4);
    // The rectangle is relative to the cell, so its centre can serve as the offset that click adds
    // to the corner of the cell.
    const QPoint box = browser->checkBoxRect().center();
    click(5, Qt::NoModifier, box);
    EXPECT_EQ(states[5], 1);
    EXPECT_EQ(selection(), (std::vector<int32_t>{4}));
    click(5, Qt::NoModifier, box);
    EXPECT_EQ(states[5], 0);
    click(7, Qt::ShiftModifier);
    EXPECT_EQ(selection(), (std::vector<int32_t>{7}));
}

TEST_F(ThumbBrowserTest, ANewCountDropsPicturesSelectionAndScrollPosition)
{
    browser->setRequestBitmap([](int32_t) { return Filled(Qt::red); });
    browser->setThumbCount(40);
    browser->selectAll(true);
    browser->verticalScrollBar()->setValue(5);
    browser->viewport()->repaint();
    // Waits until pictures are really stored; otherwise the zero expected after the new count
    // would prove nothing.
    ASSERT_TRUE(QtPumpUntil([&] { return browser->storedCount() > 0 && browser->pendingRequests() == 0; }));
    browser->setThumbCount(20);
    EXPECT_EQ(browser->storedCount(), 0);
    EXPECT_EQ(browser->getSelectedCount(), 0);
    EXPECT_EQ(browser->verticalScrollBar()->value(), 0);
    EXPECT_EQ(browser->pendingRequests(), 0);
}

TEST_F(ThumbBrowserTest, AtMost200PicturesStayTheLastServed)
{
    // The request callback runs on the collector thread, so the list it fills needs the lock.
    std::mutex lock;
    std::vector<int32_t> served;
    browser->setRequestBitmap([&](int32_t index) {
        const std::lock_guard<std::mutex> guard(lock);
        served.push_back(index);
        return Filled(Qt::green);
    });
    // Hidden, so that painting does not mix its own look-ups with those made below.
    browser->hide();
    browser->setThumbCount(300);
    // With true a missing picture is requested; with false, as further down, the store is just
    // looked at.
    for (int32_t i = 0; i < 300; ++i) browser->lookUp(i, true);
    ASSERT_TRUE(QtPumpUntil([&] { return browser->pendingRequests() == 0; }));
    const std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(served.size(), 300u);
    // Of 300 pictures the first 100 served must be gone and the last 200 kept. The check goes by
    // the order recorded in served, so it does not assume that requests are answered in index
    // order.
    EXPECT_EQ(browser->storedCount(), 200);
    // The least recently stored went first.
    for (size_t k = 0; k < 300; ++k)
        EXPECT_EQ(browser->lookUp(served[k], false).isNull(), k < 100) << k;
}

// The collector is made to wait inside its request while the owner moves to
// another folder: the old folder's picture arrives late and is never drawn.
TEST_F(ThumbBrowserTest, APictureOfAFolderNoLongerShownIsNeverDrawn)
{
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    std::atomic<int> folder{1};
    std::atomic<bool> waiting{false};
    browser->setRequestBitmap([&](int32_t) {
        // The colour is chosen before the wait, so the held request still returns red after the
        // folder has changed.
        const QImage picture = Filled(folder == 1 ? Qt::red : Qt::blue, 80, 60);
        if (folder == 1) {
            waiting = true;
            std::unique_lock<std::mutex> guard(lock);
            // The condition is checked under the lock, so neither a spurious wake-up nor a
            // notification sent before the wait can upset it.
            changed.wait(guard, [&] { return release; });
        }
        return picture;
    });
    browser->setThumbCount(4);
    browser->viewport()->repaint();
    ASSERT_TRUE(QtPumpUntil([&] { return waiting.load(); }));
    const uint64_t before = browser->generation();
    // Changed before the new count is set, so that requests for the new folder find 2 and return
    // blue without waiting.
    folder = 2;
    // The count is again 4: the generation has to rise even when the number stays the same,
    // because it is the folder that changed.
    browser->setThumbCount(4);
    EXPECT_GT(browser->generation(), before);
    {
        const std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    changed.notify_all();
    browser->viewport()->repaint();
    ASSERT_TRUE(QtPumpUntil([&] { return browser->pendingRequests() == 0 && browser->storedCount() == 4; }));
    QApplication::processEvents();
    const QImage shown = browser->viewport()->grab().toImage();
    int blue = 0, red = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const QColor c = shown.pixelColor(x, y);
            if (c == QColor(Qt::blue)) ++blue;
            if (c == QColor(Qt::red)) ++red;
        }
    // A picture has 80 * 60 = 4800 pixels, so a thousand for each of the four leaves room for
    // captions and scaling, yet needs the pictures to be drawn.
    EXPECT_GT(blue, 4 * 1000);
    EXPECT_EQ(red, 0);
    // The stored pictures are checked too, since a late red one kept in the store could be drawn
    // at a later paint.
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(browser->lookUp(i, false).pixelColor(0, 0), QColor(Qt::blue));
}

TEST_F(ThumbBrowserTest, AnItemWithoutPictureShowsTheDefaultOnce)
{
    std::atomic<int> asked{0};
    browser->setRequestBitmap([&](int32_t) {
        ++asked;
        // A null image means there is no picture. The default is stored in its place, which is why
        // the stored count below reaches 2 and the second paint sends no new request.
        return QImage();
    });
    browser->setDefaultPicture(Filled(Qt::yellow, 520, 260));
    browser->setThumbCount(2);
    browser->viewport()->repaint();
    ASSERT_TRUE(QtPumpUntil([&] { return browser->storedCount() == 2 && browser->pendingRequests() == 0; }));
    // Fitted into 260 x 260; painting again asks no more.
    EXPECT_EQ(browser->lookUp(0, false).size(), QSize(260, 130));
    browser->viewport()->repaint();
    QApplication::processEvents();
    EXPECT_EQ(asked.load(), 2);
}

}  // namespace
}  // namespace vestrel::test
