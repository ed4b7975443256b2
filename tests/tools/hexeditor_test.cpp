// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/hexeditor.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <memory>

#include "core/files.h"
#include "disks/diskmanager.h"
#include "disks/imagedisk.h"
#include "support/testsupport.h"
#include "toolstest.h"

namespace vestrel {
namespace {

using test::FixturePath;
using test::RunTool;
using test::TempDir;

// A shown grid over an image file as a disk, or over a plain file when it
// is no disk (shorter than a block), sized to the data rows asked for.
class TGridOverImage {
public:
    // Opens the file either through a disk and its stream or directly as a file, then grows the
    // window until it shows the rows asked for.
    TGridOverImage(const std::string& file, int dataRows, bool asDisk = true)
    {
        if (asDisk) {
            disk = std::make_unique<TImageDisk>(file);
            stream = std::make_unique<TDiskStream>(disk.get());
        } else {
            stream = std::make_unique<TFileStreamUNC>(file, fmOpenRead);
        }
        editor.resize(900, 200);
        editor.show();
        editor.SetStream(stream.get());
        // The row height is not known here, so the height is found by trying. The heading row
        // counts too, hence the + 1. The search ends at 2000 pixels without an error, so a test
        // that depends on the number checks RowCount itself.
        for (int height = 60; height < 2000 && editor.RowCount() != dataRows + 1; ++height)
            editor.resize(900, height);
        QApplication::processEvents();
    }

    // The order matters at the end: members are destroyed in reverse, so the editor goes before
    // the stream it reads and the stream before its disk.
    std::unique_ptr<TImageDisk> disk;
    std::unique_ptr<TStream> stream;
    THexEditor editor;
};

void Key(THexEditor& editor, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(&editor, key, modifiers);
}

// The file has 100 bytes, fewer than the 20 * 16 = 320 of a page, so there is nowhere to scroll to
// and the cells behind byte 99 are filled with "#".
TEST(HexEditor, AShortStreamShowsItsEndAndDoesNotScroll)
{
    TGridOverImage grid(FixturePath("hexview_images", "small.bin").string(), 20, false);
    THexEditor& editor = grid.editor;
    ASSERT_EQ(editor.RowCount(), 21);
    EXPECT_EQ(editor.PageBytes(), 320);
    // Row 0 holds the headings, so row 7 starts at 6 * 16 = 96, or 60h. Columns 0 and 1 give the
    // offset in hexadecimal and decimal, the bytes start at column 2 and their characters at
    // column 19: byte 99 is in columns 5 and 22.
    EXPECT_EQ(editor.CellText(0, 7).trimmed(), QStringLiteral("60h"));
    EXPECT_EQ(editor.CellText(1, 7).trimmed(), QStringLiteral("96d"));
    EXPECT_EQ(editor.CellText(2, 7), QStringLiteral("7A")) << "byte 96 is a 'z'";
    EXPECT_EQ(editor.CellText(5, 7), QStringLiteral("7A")) << "byte 99, the last";
    EXPECT_EQ(editor.CellText(6, 7), QStringLiteral("##"));
    EXPECT_EQ(editor.CellText(22, 7), QStringLiteral("z"));
    EXPECT_EQ(editor.CellText(23, 7), QStringLiteral("#"));
    EXPECT_EQ(editor.CellText(2, 0), QStringLiteral("0"));
    EXPECT_EQ(editor.CellText(34, 0), QStringLiteral("15"));
    EXPECT_EQ(editor.CellText(2, 1), QStringLiteral("54")) << "the stream starts with 'T'";

    // The cursor goes to the last byte, 99, and the view stays at 0 because everything fits on the
    // page.
    Key(editor, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(editor.TopOffset(), 0);
    EXPECT_EQ(editor.CursorOffset(), 99);
    Key(editor, Qt::Key_PageDown);
    EXPECT_EQ(editor.TopOffset(), 0);
    Key(editor, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(editor.CursorOffset(), 0);
    Key(editor, Qt::Key_Up);
    EXPECT_EQ(editor.CursorOffset(), 0) << "Up on the first row at offset 0 does nothing";
    EXPECT_EQ(editor.TopOffset(), 0);
}

TEST(HexEditor, ATwoTerabyteStreamMovesByAHundredthAndNeverWraps)
{
    TempDir dir;
    const std::string file = (dir / "sparse.img").string();
    // The file is sparse, so its 2 TiB take up next to no space on the test machine.
    ASSERT_EQ(RunTool({"truncate", "-s", "2T", file}).exitCode, 0);
    TGridOverImage grid(file, 20);
    THexEditor& editor = grid.editor;
    const int64_t size = editor.StreamSize();
    ASSERT_EQ(size, int64_t{2} << 40);
    Key(editor, Qt::Key_PageDown, Qt::ControlModifier);
    const double share = static_cast<double>(editor.TopOffset()) / static_cast<double>(size);
    EXPECT_GT(share, 0.0095);
    EXPECT_LT(share, 0.0105);
    // The scroll bar counts in ScrollRange steps and not in bytes, since its int value could not
    // hold an offset of up to 2 to the power of 41.
    EXPECT_NEAR(editor.verticalScrollBar()->value(), THexEditor::ScrollRange / 100, 2);
    EXPECT_EQ(editor.CellText(1, 1).trimmed().toStdString(), std::to_string(editor.TopOffset()) + "d");
    int64_t previous = editor.TopOffset();
    // After the first hundredth, about 99 steps reach the end; 120 go beyond it, so the last ones
    // test that the view is held at the final page and does not wrap round.
    for (int i = 0; i < 120; ++i) {
        Key(editor, Qt::Key_PageDown, Qt::ControlModifier);
        ASSERT_GE(editor.TopOffset(), previous);
        ASSERT_LE(editor.TopOffset(), size - editor.PageBytes());
        previous = editor.TopOffset();
    }
    EXPECT_EQ(editor.TopOffset(), size - editor.PageBytes()) << "held at the last page";
    EXPECT_EQ(editor.CursorOffset(), editor.TopOffset()) << "the cursor stays on its row of the screen";
    Key(editor, Qt::Key_PageUp, Qt::ControlModifier);
    EXPECT_LT(editor.TopOffset(), size - editor.PageBytes());

    // A drag of the thumb to the middle.
    editor.verticalScrollBar()->setValue(THexEditor::ScrollRange / 2);
    EXPECT_NEAR(static_cast<double>(editor.TopOffset()) / static_cast<double>(size), 0.5, 0.001);
    // Wherever the thumb lands, the view begins on a row boundary.
    EXPECT_EQ(editor.TopOffset() % 16, 0);
}

TEST(HexEditor, MarksBlockBoundariesInRed)
{
    // Forty rows are needed to have offset 512 on view: it starts row 512 / 16 + 1 = 33.
    TGridOverImage grid(FixturePath("hexview_images", "random.img").string(), 40);
    THexEditor& editor = grid.editor;
    editor.SetBlockSize(512);
    // Paints the viewport into an image and samples the middle of the cell's top edge, where the
    // mark is drawn. The limits allow for shades of red.
    const auto redAtTopOf = [&](int row) {
        const QImage picture = editor.viewport()->grab().toImage();
        const QRect cell = editor.CellRect(8, row);
        const QColor colour = picture.pixelColor(cell.center().x(), cell.top());
        return colour.red() > 200 && colour.green() < 60 && colour.blue() < 60;
    };
    EXPECT_TRUE(redAtTopOf(1)) << "offset 0";
    EXPECT_FALSE(redAtTopOf(2));
    EXPECT_TRUE(redAtTopOf(33)) << "offset 512";
    // The view now starts at offset 16, so the mark of offset 512 moves up from row 33 to row 32.
    editor.RowDown();
    EXPECT_FALSE(redAtTopOf(1)) << "offset 16";
    EXPECT_TRUE(redAtTopOf(32));
    editor.SetBlockSize(-1);
    EXPECT_FALSE(redAtTopOf(32)) << "-1 switches the marks off";
}

TEST(HexEditor, CursorAndSelectionFollowKeysAndMouse)
{
    TGridOverImage grid(FixturePath("hexview_images", "random.img").string(), 20);
    THexEditor& editor = grid.editor;
    std::vector<int64_t> moves;
    std::vector<std::pair<int64_t, int64_t>> selections;
    editor.OnCursorMove = [&](int64_t offset) { moves.push_back(offset); };
    editor.OnSelectionChange = [&](int64_t start, int64_t end) { selections.emplace_back(start, end); };

    // Column 5 in row 1 is byte 5 - 2 = 3. A plain click sets the start and leaves the end at -1,
    // and the move is told exactly once.
    QTest::mouseClick(editor.viewport(), Qt::LeftButton, Qt::NoModifier, editor.CellRect(5, 1).center());
    EXPECT_EQ(editor.CursorOffset(), 3);
    EXPECT_EQ(editor.CursorColumn(), 5);
    EXPECT_EQ(moves, std::vector<int64_t>{3});
    EXPECT_EQ(editor.SelStart(), 3);
    EXPECT_EQ(editor.SelEnd(), -1);
    // Tab switches between the two forms of the same byte, columns 2 + 3 and 19 + 3, and leaves
    // the offset alone.
    Key(editor, Qt::Key_Tab);
    EXPECT_EQ(editor.CursorColumn(), 22) << "byte 3 as a character";
    Key(editor, Qt::Key_Tab);
    EXPECT_EQ(editor.CursorColumn(), 5);

    // Column 20 in row 2 is the character of byte 16 + 1 = 17. With Shift the start stays at 3 and
    // the click sets the end.
    QTest::mouseClick(editor.viewport(), Qt::LeftButton, Qt::ShiftModifier, editor.CellRect(20, 2).center());
    EXPECT_EQ(editor.SelStart(), 3);
    EXPECT_EQ(editor.SelEnd(), 17);
    ASSERT_FALSE(selections.empty());
    EXPECT_EQ(selections.back(), std::make_pair(int64_t{3}, int64_t{17}));
    EXPECT_TRUE(editor.IsCellSelected(2 + 3, 1));
    EXPECT_TRUE(editor.IsCellSelected(19 + 1, 2)) << "byte 17 as a character";
    // Bytes 2 and 18, just outside either end, must not be marked.
    EXPECT_FALSE(editor.IsCellSelected(2 + 2, 1));
    EXPECT_FALSE(editor.IsCellSelected(2 + 2, 2));

    // Down on the last row scrolls one row and keeps the cursor on it.
    editor.GotoOffset(0);
    QTest::mouseClick(editor.viewport(), Qt::LeftButton, Qt::NoModifier, editor.CellRect(2, 20).center());
    EXPECT_EQ(editor.CursorOffset(), 19 * 16);
    Key(editor, Qt::Key_Down);
    EXPECT_EQ(editor.TopOffset(), 16);
    EXPECT_EQ(editor.CursorOffset(), 20 * 16);
    EXPECT_EQ(editor.CursorRow(), 20);

    // A dump is made from the bytes; the view stays where it is.
    const int64_t top = editor.TopOffset();
    // This range lies far outside the page on view, so the dump cannot come from the cells on
    // screen.
    EXPECT_FALSE(editor.DumpRange(100000, 100100).empty());
    EXPECT_EQ(editor.TopOffset(), top);

    // GotoOffset moves the view only when the offset is out of view; the
    // cursor goes to the offset either way, and the jump is told.
    std::vector<int64_t> jumps;
    editor.OnJump = [&](int64_t offset) { jumps.push_back(offset); };
    // The view covers offsets 16 to 335, so 36 is already visible and only the cursor moves.
    editor.GotoOffset(top + 20);
    EXPECT_EQ(editor.TopOffset(), top);
    EXPECT_EQ(editor.CursorOffset(), top + 20);
    editor.SetSelStart(1000000);
    editor.GotoOffset(1000000);
    EXPECT_EQ(editor.TopOffset(), 1000000 / 16 * 16);
    EXPECT_EQ(editor.CursorOffset(), 1000000);
    // Both jumps are told, including the first, which did not move the view.
    EXPECT_EQ(jumps, (std::vector<int64_t>{top + 20, 1000000}));
}

}  // namespace
}  // namespace vestrel
