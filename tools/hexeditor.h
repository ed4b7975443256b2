// SPDX-License-Identifier: GPL-3.0-or-later
// THexEditor: the grid of the disk viewer. It shows a byte stream of any
// length as rows of 16 bytes (offset in hexadecimal and decimal, the bytes
// as pairs and as characters) and holds only the rows on screen: one window
// of bytes, read anew whenever the view moves. Its vertical scroll bar maps
// the whole stream onto a fixed range, so terabytes scroll with one control.
// Beside viewing it keeps a cursor and a selection counted in byte offsets,
// marks block boundaries with a red line, searches the whole stream
// (THexSearch) and makes a text dump of a range from the bytes themselves.
#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/hexview.h"

namespace vestrel {

class TStream;

class THexEditor : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int ScrollRange = 65535;

    explicit THexEditor(QWidget* parent = nullptr);
    ~THexEditor() override;

    // With a stream the view starts at offset 0; with none the stream is
    // only forgotten. The stream is not owned.
    void SetStream(TStream* stream);
    // As SetStream, with the view and the cursor where they stood over the
    // same bytes before (the disk reopened after a device event), as far as
    // the new stream reaches; the selection stays.
    void SetStreamAt(TStream* stream, int64_t top, int64_t cursor);
    TStream* Stream() const { return stream_; }
    int64_t StreamSize() const;
    // Reads the window again, for when the bytes under the same offsets
    // changed (a new block shift of the disk).
    void Reload();

    int64_t TopOffset() const { return topOffset_; }
    int32_t PageBytes() const { return pageBytes_; }
    int64_t BigStep() const { return bigStep_; }
    // Rows of the grid, the header row included.
    int32_t RowCount() const { return rowCount_; }

    // Block size of the red marks and of the search's block-offset rule;
    // -1 switches both off.
    int32_t BlockSize() const { return Searcher.BlockSize; }
    void SetBlockSize(int32_t size);

    // The byte under the cursor; -1 without a stream.
    int64_t CursorOffset() const { return cursorOffset_; }
    // Where the cursor stands on screen; -1 when its byte is not in view.
    int CursorColumn() const;
    int CursorRow() const;
    int64_t SelStart() const { return selStart_; }
    int64_t SelEnd() const { return selEnd_; }
    void SetSelStart(int64_t offset);
    void SetSelEnd(int64_t offset);
    // While set, every cursor move extends the selection.
    bool SelectionActive = false;

    // Makes the offset visible (the view stays when it is in view already)
    // and puts the cursor on it; OnJump tells where the cursor went.
    void GotoOffset(int64_t offset);

    // The view moves, each clamped to the stream.
    void RowDown();
    void RowUp();
    void PagesDown(int64_t pages);
    void PagesUp(int64_t pages);
    void Home();
    void End();

    // The search over the stream; its flags are set by the owner.
    THexSearch Searcher;
    void SetSearchPos(int64_t offset);
    int64_t SearchPos() const { return Searcher.SearchPos; }
    int32_t SearchPercent() const;
    void Search(const std::string& pattern);

    // The dump of lo..hi as the grid would show it, computed from the bytes;
    // the view does not move.
    std::string DumpRange(int64_t lo, int64_t hi) const;
    // The column widths in characters that a dump pads to.
    THexColumnChars ColumnChars() const;

    QFont FontOffset() const { return fontOffset_; }
    QFont FontHex() const { return fontHex_; }
    QFont FontData() const { return fontData_; }
    void SetFontOffset(const QFont& font);
    void SetFontHex(const QFont& font);
    void SetFontData(const QFont& font);

    // The text of a cell as it is drawn (row 0 is the header).
    QString CellText(int column, int row) const;
    // The cell's rectangle in the viewport.
    QRect CellRect(int column, int row) const;
    bool IsCellSelected(int column, int row) const;
    // The byte a cell shows; -1 for a cell that shows none.
    int64_t CellToOffset(int column, int row) const;

    // Fired when the user moves the cursor (not when the grid moves it);
    // the offset is SelStart after the move.
    std::function<void(int64_t offset)> OnCursorMove;
    std::function<void(int64_t selStart, int64_t selEnd)> OnSelectionChange;
    // Fired when GotoOffset has put the cursor on its byte.
    std::function<void(int64_t offset)> OnJump;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void measure();
    // The widths of a row's columns, laid out in full or closed up.
    std::vector<int> rowWidths(bool compact) const;
    void updateLayout();
    void loadWindow(int64_t offset);
    // Moves the view; repaints and updates the bar when it changed.
    void moveTop(int64_t top);
    int64_t maxTop() const;
    void updateScrollBar();
    void scrollBarAction(int action);
    void scrollBarValue(int value);
    // A cursor move made by the user; extend: the selection follows it.
    void userMovesCursor(int64_t offset, bool extend);
    void moveCursorToOffset(int64_t offset);
    void scrollIntoView(int64_t offset);
    int16_t windowByte(int64_t offset) const;
    // The cell under a viewport point; false outside the data cells.
    bool cellAt(const QPoint& point, int& column, int& row) const;
    int columnLeft(int column) const;
    void selectionChanged();

    TStream* stream_ = nullptr;
    int64_t topOffset_ = 0;
    int32_t pageBytes_ = 0;
    int64_t bigStep_ = 1;
    int32_t rowCount_ = 1;
    int rowHeight_ = 0;
    std::vector<int16_t> window_;
    int64_t cursorOffset_ = -1;
    bool cursorInChars_ = false;
    int64_t selStart_ = -1;
    int64_t selEnd_ = -1;
    // The bar position this editor set itself, which its value change ignores.
    int pendingBarValue_ = -1;
    // The widths the dump is laid out by, and those drawn: on a viewer too
    // narrow for them (a screen of 800 pixels), the decimal offsets give
    // way (the side panel shows the cursor's offset in decimal) and the
    // characters and pairs close up, so that no byte lies out of sight.
    std::vector<int> columnWidths_;
    std::vector<int> shownWidths_;
    std::vector<int> compactWidths_;
    bool compact_ = false;
    QFont fontOffset_, fontHex_, fontData_;
};

}  // namespace vestrel
