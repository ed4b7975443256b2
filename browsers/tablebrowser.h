// SPDX-License-Identifier: GPL-3.0-or-later
// TRecoveryDrawGrid: the file table of the result browser. One row per found
// item of the shown folder under one header row. Qt's own selection is off:
// the grid keeps one selection byte per item, which the owner sets by the
// selection rules of the result browser, and an optional check-box column
// whose states belong to the items and are read and written through the two
// check-box events. The grid holds no item data; the owner paints every cell
// through OnDrawCell (row 0 is the header, item i is row i + 1).
#pragma once

#include <QTableView>
#include <cstdint>
#include <functional>
#include <vector>

class QLineEdit;

namespace vestrel {

class TRecoveryDrawGrid : public QTableView {
    Q_OBJECT
public:
    // The check states of the check-box column.
    static constexpr int32_t CheckUnchecked = 0;
    static constexpr int32_t CheckChecked = 1;
    static constexpr int32_t CheckGrayed = 2;
    // Bits of the flag word of changeSelection.
    static constexpr uint32_t SelectFlag = 1;
    static constexpr uint32_t RepaintFlag = 2;

    explicit TRecoveryDrawGrid(QWidget* parent = nullptr);

    // Resizes the selection to n items: the remaining ones keep their byte,
    // new ones are unselected. With no items the header goes too.
    void setItemCount(int32_t n);
    int32_t itemCount() const { return static_cast<int32_t>(Selected.size()); }

    bool isSelected(int32_t index) const;
    int32_t getSelectedCount() const;
    // -1 when none.
    int32_t getFirstSelected() const;
    // The lowest selected index after pos; -1 when none, and at once for a
    // position outside the items (so -1 does not start from the top).
    int32_t getNextSelected(int32_t pos) const;
    // index -1 means every item.
    void setSelected(int32_t index, bool selected);
    void setSelectedState(int32_t index, bool selected, bool repaint);
    void changeSelection(int32_t index, uint32_t flags);
    // Selects or unselects the items from first to last, both included;
    // the part outside the items is left out.
    void setSelectedRange(int32_t first, int32_t last, bool selected, bool repaint);
    using QAbstractItemView::selectAll;
    void selectAll(bool selected, bool repaint);

    // Draws the standard check-box picture of the state in the rectangle.
    void DrawCellCheckBox(QPainter& painter, int32_t column, int32_t row, const QRect& rect, int32_t state);
    // The check-box state of a row as the owner answers it.
    int32_t getCheckboxState(int32_t column, int32_t row) const;
    // The current cell's check box turns checked, or unchecked when it was
    // checked (a grayed row becomes checked).
    void toggleCheckbox();
    // Space: the selected rows are all ticked when any of them is not, else
    // all cleared; a current row outside the selection toggles alone.
    void toggleSelectedCheckboxes();

    // The grid row of the current cell, 0 without one; setting it moves the
    // current cell there, which selects like a click without modifiers.
    int32_t currentRow() const;
    void setCurrentRow(int32_t row);

    // The in-place editor over the cell of the grid row and column, holding
    // the text. It closes on Return or when it loses the focus, and then
    // hands its text to OnEditingDone; an emptied text is the owner's sign
    // that nothing is to be applied.
    void showCellEditor(int32_t row, int32_t column, const QString& text);
    bool editorOpen() const { return editor_ != nullptr; }
    // The open editor; none when closed.
    QLineEdit* cellEditor() const { return editor_; }
    // Closes the open editor and hands its text on.
    void finishEditing();

    // Column 0 shows check boxes; a click on it toggles the current row's
    // state, Space the selected rows' states.
    bool CheckBoxColumn = false;

    // Answers a row's check state; unchecked 0, checked 1, grayed 2.
    std::function<int32_t(int32_t column, int32_t row)> OnGetCheckboxState;
    std::function<void(int32_t column, int32_t row, int32_t state)> OnSetCheckboxState;
    // A cell became current, by the mouse (with its modifiers) or the keys.
    std::function<void(int32_t column, int32_t row, Qt::KeyboardModifiers modifiers)> OnSelectCell;
    // Paints one cell; row 0 is the header row.
    std::function<void(QPainter& painter, int32_t column, int32_t row, const QRect& rect)> OnDrawCell;
    std::function<void(int32_t column)> OnHeaderClick;
    std::function<void()> OnClick;
    std::function<void()> OnDblClick;
    std::function<void()> OnResize;
    // A key that the grid itself does not use for moving; true when taken.
    std::function<bool(QKeyEvent* event)> OnKeyDown;
    // A typed character.
    std::function<void(const QString& text)> OnKeyPress;
    // The editor of the column closed with the text.
    std::function<void(int32_t column, const QString& text)> OnEditingDone;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    // Keys typed into the editor reach OnKeyDown first.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void invalidateRow(int32_t index);

    // One byte per item: 1 selected.
    std::vector<uint8_t> Selected;
    // Set while the current cell moves without a selection event of its own.
    bool mouseSelecting_ = false;
    QLineEdit* editor_ = nullptr;
    int32_t editorColumn_ = -1;
};

}  // namespace vestrel
