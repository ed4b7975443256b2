// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/tablebrowser.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <algorithm>
#include <utility>

namespace vestrel {

namespace {

// Hands every item cell to the grid's painter.
class TGridCellDelegate final : public QStyledItemDelegate {
public:
    // The grid is the parent as well as the target, so Qt deletes the delegate along with the grid
    // and grid_ stays valid for the delegate's whole life.
    explicit TGridCellDelegate(TRecoveryDrawGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

    // Model rows start at 0 while grid row 0 is the header, so model row 0 goes to the owner as
    // grid row 1. Without a painter the cell stays blank; the item's own text is not drawn.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        if (!grid_->OnDrawCell) return;
        // One painter serves many cells in turn. Saving and restoring it keeps a pen, font or clip
        // set for one cell out of the next.
        painter->save();
        grid_->OnDrawCell(*painter, index.column(), index.row() + 1, option.rect);
        painter->restore();
    }

private:
    TRecoveryDrawGrid* grid_;
};

// The header row, painted by the grid's painter as row 0.
class TGridHeader final : public QHeaderView {
public:
    explicit TGridHeader(TRecoveryDrawGrid* grid) : QHeaderView(Qt::Horizontal, grid), grid_(grid) {}

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override
    {
        if (!grid_->OnDrawCell) {
            // Unlike the cells, the header falls back to Qt's own drawing while no painter is set.
            QHeaderView::paintSection(painter, rect, logicalIndex);
            return;
        }
        painter->save();
        grid_->OnDrawCell(*painter, logicalIndex, 0, rect);
        painter->restore();
    }

private:
    TRecoveryDrawGrid* grid_;
};

}  // namespace

TRecoveryDrawGrid::TRecoveryDrawGrid(QWidget* parent) : QTableView(parent)
{
    // Qt's selection model still tracks the current cell, but what counts as selected is held in
    // Selected alone.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setItemDelegate(new TGridCellDelegate(this));
    auto* header = new TGridHeader(this);
    // A header view built by hand does not react to clicks until told to; without this
    // sectionClicked would not fire and OnHeaderClick would stay silent.
    header->setSectionsClickable(true);
    header->setHighlightSections(false);
    setHorizontalHeader(header);
    verticalHeader()->hide();
    // Fixed rows cannot be dragged to another height by the user.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setShowGrid(false);
    setWordWrap(false);
    connect(header, &QHeaderView::sectionClicked, this, [this](int column) {
        if (OnHeaderClick) OnHeaderClick(column);
    });
}

void TRecoveryDrawGrid::setItemCount(int32_t n)
{
    // A negative count is taken as 0, which empties the selection.
    Selected.resize(static_cast<size_t>(std::max(n, 0)), 0);
    horizontalHeader()->setVisible(n > 0);
    viewport()->update();
}

bool TRecoveryDrawGrid::isSelected(int32_t index) const
{
    return index >= 0 && index < itemCount() && Selected[static_cast<size_t>(index)] != 0;
}

int32_t TRecoveryDrawGrid::getSelectedCount() const
{
    // Counting the value 1 is enough because the grid stores no other byte than 0 and 1.
    return static_cast<int32_t>(std::count(Selected.begin(), Selected.end(), uint8_t{1}));
}

int32_t TRecoveryDrawGrid::getFirstSelected() const
{
    const auto found = std::find(Selected.begin(), Selected.end(), uint8_t{1});
    return found == Selected.end() ? -1 : static_cast<int32_t>(found - Selected.begin());
}

int32_t TRecoveryDrawGrid::getNextSelected(int32_t pos) const
{
    // The last item is a valid position: the search then starts at the end and gives -1. With the
    // bytes 0, 1, 0, 1, position 1 gives 3 and position 3 gives -1.
    if (pos < 0 || pos >= itemCount()) return -1;
    const auto found = std::find(Selected.begin() + pos + 1, Selected.end(), uint8_t{1});
    return found == Selected.end() ? -1 : static_cast<int32_t>(found - Selected.begin());
}

void TRecoveryDrawGrid::setSelected(int32_t index, bool selected) { setSelectedState(index, selected, true); }

void TRecoveryDrawGrid::setSelectedState(int32_t index, bool selected, bool repaint)
{
    // Packs the two switches into the flag word: selecting with a repaint gives 1 | 2 = 3,
    // unselecting without one gives 0.
    changeSelection(index, (selected ? SelectFlag : 0u) | (repaint ? RepaintFlag : 0u));
}

void TRecoveryDrawGrid::selectAll(bool selected, bool repaint) { setSelectedState(-1, selected, repaint); }

void TRecoveryDrawGrid::changeSelection(int32_t index, uint32_t flags)
{
    const bool selected = (flags & SelectFlag) != 0;
    const bool repaint = (flags & RepaintFlag) != 0;
    // One item, or all of them for -1; any other index matches none.
    if (index == -1)
        setSelectedRange(0, itemCount() - 1, selected, repaint);
    else if (index >= 0)
        setSelectedRange(index, index, selected, repaint);
}

void TRecoveryDrawGrid::setSelectedRange(int32_t first, int32_t last, bool selected, bool repaint)
{
    // The range is cut to the items: with 5 items, -2 to 9 becomes 0 to 4. With no items last
    // becomes -1, so the check below returns before any iterator is formed.
    first = std::max(first, 0);
    last = std::min(last, itemCount() - 1);
    if (first > last) return;
    const uint8_t wanted = selected ? 1 : 0;
    const auto begin = Selected.begin() + first;
    const auto end = Selected.begin() + last + 1;
    // Looks for the first byte that would really change. When there is none nothing is painted,
    // even if the caller asked for a repaint.
    const auto differs = std::find_if(begin, end, [wanted](uint8_t stored) { return stored != wanted; });
    if (differs == end) return;
    std::fill(differs, end, wanted);
    // A single row repaints its own cells; a range repaints what shows of
    // the table at once, however many rows it holds.
    if (first == last)
        invalidateRow(first);
    else
        viewport()->update();
    // The updates above are only queued for the event loop; this paints before the call returns.
    if (repaint) viewport()->repaint();
}

void TRecoveryDrawGrid::invalidateRow(int32_t index)
{
    // The selection is sized by setItemCount and the model by its owner, so an item may have no
    // model row yet. The index is not negative here, as setSelectedRange has cut it to the items.
    if (!model() || index >= model()->rowCount()) return;
    // Uniting the first and the last cell's rectangle covers the whole row between them.
    viewport()->update(visualRect(model()->index(index, 0)).united(visualRect(model()->index(index, model()->columnCount() - 1))));
}

void TRecoveryDrawGrid::DrawCellCheckBox(QPainter& painter, int32_t, int32_t, const QRect& rect, int32_t state)
{
    QStyleOptionButton option;
    option.initFrom(this);
    const QSize box = style()->sizeFromContents(QStyle::CT_CheckBox, &option, QSize(), this);
    // The box is a square of the smallest side, so it never spills out of a low row. A 20 x 16 box
    // in a 30 x 14 cell gives an edge of 14, placed 8 pixels from the left and 0 from the top.
    const int edge = std::min({box.width(), box.height(), rect.width(), rect.height()});
    option.rect = QRect(rect.left() + (rect.width() - edge) / 2, rect.top() + (rect.height() - edge) / 2, edge, edge);
    // The state is added to the bits initFrom has set, such as enabled, rather than replacing
    // them.
    option.state |= state == CheckChecked  ? QStyle::State_On
                    : state == CheckGrayed ? QStyle::State_NoChange
                                           : QStyle::State_Off;
    style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter, this);
}

int32_t TRecoveryDrawGrid::getCheckboxState(int32_t column, int32_t row) const
{
    // With no handler the state reads as grayed.
    return OnGetCheckboxState ? OnGetCheckboxState(column, row) : CheckGrayed;
}

void TRecoveryDrawGrid::toggleCheckbox()
{
    const int32_t row = currentRow();
    // Row 0 means that there is no current cell.
    if (row < 1 || !OnSetCheckboxState) return;
    const int32_t column = currentIndex().column();
    const int32_t state = getCheckboxState(column, row);
    OnSetCheckboxState(column, row, state == CheckChecked ? CheckUnchecked : CheckChecked);
    viewport()->repaint();
}

void TRecoveryDrawGrid::toggleSelectedCheckboxes()
{
    const int32_t row = currentRow();
    if (row < 1 || !OnSetCheckboxState) return;
    // The current row counts from 1 because of the header, the selection from 0.
    if (!isSelected(row - 1)) {
        toggleCheckbox();
        return;
    }
    // The selection ends alike instead of each row flipping on its own: all
    // ticked when any was not, else all cleared.
    const int32_t column = currentIndex().column();
    // The first pass only reads and stops at the first row that is not checked; writing starts
    // once the common state is settled. Checked, grayed, checked therefore becomes three checked
    // rows, and the next Space clears all three.
    bool allChecked = true;
    for (int32_t index = getFirstSelected(); index >= 0 && allChecked; index = getNextSelected(index))
        allChecked = getCheckboxState(column, index + 1) == CheckChecked;
    const int32_t state = allChecked ? CheckUnchecked : CheckChecked;
    for (int32_t index = getFirstSelected(); index >= 0; index = getNextSelected(index))
        OnSetCheckboxState(column, index + 1, state);
    viewport()->repaint();
}

int32_t TRecoveryDrawGrid::currentRow() const
{
    const QModelIndex current = currentIndex();
    return current.isValid() ? current.row() + 1 : 0;
}

void TRecoveryDrawGrid::setCurrentRow(int32_t row)
{
    // The header row 0 is refused along with the rows past the end.
    if (!model() || row < 1 || row > model()->rowCount()) return;
    const int column = std::max(currentIndex().column(), 0);
    // The change reaches currentChanged, which reports it through OnSelectCell. A row that is
    // already current changes nothing and reports nothing.
    setCurrentIndex(model()->index(row - 1, column));
    scrollTo(currentIndex());
}

void TRecoveryDrawGrid::showCellEditor(int32_t row, int32_t column, const QString& text)
{
    // An editor still open hands over its text first, while editorColumn_ still names its own
    // column.
    finishEditing();
    if (!model() || row < 1 || row > model()->rowCount() || column < 0 || column >= model()->columnCount()) return;
    const QModelIndex cell = model()->index(row - 1, column);
    // The cell becomes current without a selection event: the row selected
    // stays the one edited.
    const bool quiet = std::exchange(mouseSelecting_, true);
    setCurrentIndex(cell);
    mouseSelecting_ = quiet;
    scrollTo(cell);
    // As a child of the viewport the editor shares the coordinates that visualRect answers in.
    editor_ = new QLineEdit(viewport());
    editorColumn_ = column;
    editor_->setGeometry(visualRect(cell));
    editor_->setText(text);
    editor_->selectAll();
    editor_->installEventFilter(this);
    // The signal comes on Return as well as on loss of focus, so both ways out end in
    // finishEditing.
    connect(editor_, &QLineEdit::editingFinished, this, &TRecoveryDrawGrid::finishEditing);
    editor_->show();
    editor_->setFocus(Qt::OtherFocusReason);
}

void TRecoveryDrawGrid::finishEditing()
{
    // Taken first: the closing editor's loss of focus finishes it again.
    QLineEdit* editor = std::exchange(editor_, nullptr);
    if (!editor) return;
    const QString text = editor->text();
    editor->removeEventFilter(this);
    editor->hide();
    // This may run inside a signal of the editor itself, so the object has to outlive the call.
    editor->deleteLater();
    setFocus(Qt::OtherFocusReason);
    // Called last, with editor_ already cleared, so the handler may open the next editor itself.
    if (OnEditingDone) OnEditingDone(editorColumn_, text);
}

bool TRecoveryDrawGrid::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != editor_) return QTableView::eventFilter(watched, event);
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
        return QTableView::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // Return and Escape end the editing: no shortcut of the window (Return
    // opens the item) takes them first.
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting the override makes Qt send the key again as an ordinary key press instead of
        // firing a shortcut. That press is offered to OnKeyDown and then left to the line edit.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Escape) {
            event->accept();
            return true;
        }
    } else if (OnKeyDown && OnKeyDown(key)) {
        return true;
    }
    return QTableView::eventFilter(watched, event);
}

void TRecoveryDrawGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QTableView::currentChanged(current, previous);
    // Reports moves made by the keys or by setCurrentRow. Moves made under mouseSelecting_, and a
    // current cell that is cleared, are not reported.
    if (mouseSelecting_ || !current.isValid() || !OnSelectCell) return;
    OnSelectCell(current.column(), current.row() + 1, QGuiApplication::keyboardModifiers());
}

void TRecoveryDrawGrid::focusInEvent(QFocusEvent* event)
{
    // Qt makes the first cell current when the focus comes to a view
    // without one; that alone selects nothing.
    const bool quiet = std::exchange(mouseSelecting_, true);
    QTableView::focusInEvent(event);
    mouseSelecting_ = quiet;
}

void TRecoveryDrawGrid::mousePressEvent(QMouseEvent* event)
{
    // The base class is not called, so none of Qt's own press handling runs. A press outside the
    // cells still reaches OnClick.
    const QModelIndex cell = indexAt(event->position().toPoint());
    // The focus and the current cell move first; the click itself is the
    // one selection event.
    mouseSelecting_ = true;
    setFocus(Qt::MouseFocusReason);
    if (cell.isValid()) setCurrentIndex(cell);
    mouseSelecting_ = false;
    // Called directly, because a click on the cell that is already current changes no current
    // index and would otherwise go unreported.
    if (cell.isValid() && OnSelectCell) OnSelectCell(cell.column(), cell.row() + 1, event->modifiers());
    // The click is known before its check toggles anything.
    if (OnClick) OnClick();
    // Any button toggles the check box.
    if (cell.isValid() && CheckBoxColumn && cell.column() == 0) toggleCheckbox();
}

void TRecoveryDrawGrid::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt sends this event in place of the second press, so mousePressEvent does not run again and
    // a double click toggles the check box once.
    if (event->button() == Qt::LeftButton && indexAt(event->position().toPoint()).isValid() && OnDblClick)
        OnDblClick();
}

void TRecoveryDrawGrid::keyPressEvent(QKeyEvent* event)
{
    if (OnKeyDown && OnKeyDown(event)) return;
    // Space toggles the check boxes of the selected rows, as a click does
    // the one row it selects.
    if (CheckBoxColumn && !editorOpen() && event->key() == Qt::Key_Space &&
        !(event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        toggleSelectedCheckboxes();
        return;
    }
    const QString text = event->text();
    // Shift is not among the excluded modifiers, so capital letters count as typed characters.
    const bool typed = !text.isEmpty() && text.at(0).isPrint() &&
                       !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    if (typed && OnKeyPress) {
        OnKeyPress(text);
        return;
    }
    // What is left, such as the arrow keys, moves the current cell in Qt and comes back through
    // currentChanged.
    QTableView::keyPressEvent(event);
}

void TRecoveryDrawGrid::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    if (OnResize) OnResize();
}

}  // namespace vestrel
