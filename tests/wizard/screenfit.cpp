// SPDX-License-Identifier: GPL-3.0-or-later
#include "screenfit.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTableView>
#include <QTreeView>
#include <functional>

#include "wizard/elidedlabel.h"

namespace vestrel::test {

// Checks that the texts of a shown window are not cut, measuring them with the widgets' own fonts
// and reporting each cut text as a non-fatal expectation prefixed with the caller's `where`, so
// one call can list several. Hidden widgets are skipped, so the window must be shown and laid out
// first, or little is measured. The label and column checks search the window's children, while
// the wrapped-table and combo checks take one widget. For lists, ExpectColumnsFit finds a view's
// horizontal header and passes both to ExpectViewFits, which gets each cell's needed width from
// CellWidth.
void ExpectLabelsFit(QWidget* window, const std::string& where)
{
    // A box's or a choice's text beside its mark.
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (!button->isVisible() || button->text().isEmpty()) continue;
        // Push buttons and tool buttons are not measured here. For a box or a choice the size hint
        // covers the mark and the text, so whole widths can be compared.
        if (!qobject_cast<QCheckBox*>(button) && !qobject_cast<QRadioButton*>(button)) continue;
        EXPECT_LE(button->sizeHint().width(), button->width()) << where << ": " << button->text().toStdString() << " is cut";
    }
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty() || !label->pixmap().isNull()) continue;
        if (auto* elided = qobject_cast<TElidedLabel*>(label)) {
            // The tip follows the text when the label paints, before a user
            // can point at it; a text set since then is painted first.
            elided->repaint();
            EXPECT_TRUE(elided->shownText() == elided->text() || elided->toolTip() == elided->text())
                << where << ": " << label->text().toStdString();
            continue;
        }
        // The contents rectangle leaves out the label's frame and margins, which the text cannot
        // use.
        const QRect place = label->contentsRect();
        if (label->wordWrap()) {
            EXPECT_LE(label->heightForWidth(label->width()), label->height())
                << where << ": " << label->text().toStdString() << " loses a line";
        } else if (label->textFormat() != Qt::RichText && !Qt::mightBeRichText(label->text())) {
            // Rich text is left out because its tags would be measured as if they were drawn
            // characters.
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), place.width())
                << where << ": " << label->text().toStdString() << " is cut";
        }
    }
}

namespace {

// The width a cell's text and icon take, with the margins the style draws
// around them.
int CellWidth(const QAbstractItemView& view, const QModelIndex& index)
{
    const QString text = index.data(Qt::DisplayRole).toString();
    // With a style margin of 2, each side takes 3 pixels, so a text of 50 pixels needs 56.
    int width = view.fontMetrics().horizontalAdvance(text) + 2 * (view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
    if (!index.data(Qt::DecorationRole).isNull()) width += view.iconSize().width() + 4;
    if (index.data(Qt::CheckStateRole).isValid()) width += view.style()->pixelMetric(QStyle::PM_IndicatorWidth) + 4;
    return width;
}

void ExpectViewFits(const QAbstractItemView& view, const QHeaderView& header, const std::string& where)
{
    const QAbstractItemModel& model = *view.model();
    const auto* tree = qobject_cast<const QTreeView*>(&view);
    for (int column = 0; column < model.columnCount(); ++column) {
        // A column that takes no room cannot cut anything, so neither its title nor its cells are
        // judged.
        if (header.isSectionHidden(column) || header.sectionSize(column) == 0) continue;
        const QString title = model.headerData(column, Qt::Horizontal).toString();
        if (header.isVisible() && !title.isEmpty())
            EXPECT_LE(header.fontMetrics().horizontalAdvance(title) + 8, header.sectionSize(column))
                << where << ": the title " << title.toStdString() << " is cut";
    }
    // The rows on the first screen of the list, each level of a tree
    // indented as drawn.
    int rows = 0;
    // A std::function lets the walk call itself. The row count is shared by the levels, so the
    // limit of 40 holds for the whole tree and not for each branch.
    std::function<void(const QModelIndex&, int)> walk = [&](const QModelIndex& parent, int depth) {
        for (int row = 0; row < model.rowCount(parent) && rows < 40; ++row, ++rows) {
            for (int column = 0; column < model.columnCount(parent); ++column) {
                if (header.isSectionHidden(column) || header.sectionSize(column) == 0) continue;
                const QModelIndex index = model.index(row, column, parent);
                const QString text = index.data(Qt::DisplayRole).toString();
                if (text.isEmpty()) continue;
                int needed = CellWidth(view, index);
                // With an indentation of 20 and a decorated root, a cell at depth 1 loses 20 * (1
                // + 1) = 40 pixels to its indent.
                if (tree && column == 0) needed += tree->indentation() * (depth + (tree->rootIsDecorated() ? 1 : 0));
                if (needed <= header.sectionSize(column)) continue;
                EXPECT_EQ(index.data(Qt::ToolTipRole).toString(), text)
                    << where << ": \"" << text.toStdString() << "\" is cut in a column of " << header.sectionSize(column)
                    << " pixels (it needs " << needed << ") and has no tip";
            }
            // Rows under a collapsed node are not on screen, so only expanded nodes are entered.
            if (tree && tree->isExpanded(model.index(row, 0, parent))) walk(model.index(row, 0, parent), depth + 1);
        }
    };
    walk({}, 0);
}

}  // namespace

void ExpectColumnsFit(QWidget* window, const std::string& where)
{
    for (QAbstractItemView* view : window->findChildren<QAbstractItemView*>()) {
        if (!view->isVisible() || !view->model()) continue;
        const QHeaderView* header = nullptr;
        if (auto* tree = qobject_cast<QTreeView*>(view)) header = tree->header();
        // The search also returns headers nested deeper, so the parent is compared. A view left
        // without a horizontal header is not checked.
        for (QHeaderView* own : view->findChildren<QHeaderView*>())
            if (own->orientation() == Qt::Horizontal && own->parent() == view) header = own;
        if (header) ExpectViewFits(*view, *header, where + " (" + view->objectName().toStdString() + ")");
    }
}

void ExpectWrappedCellsWhole(const QTableView& table, const std::string& where)
{
    EXPECT_EQ(table.horizontalScrollBar()->maximum(), 0) << where << ": the list scrolls sideways";
    const QAbstractItemModel& model = *table.model();
    const QHeaderView& header = *table.horizontalHeader();
    const int margins = 2 * (table.style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
    const QFontMetrics metrics = table.fontMetrics();
    for (int column = 0; column < model.columnCount(); ++column) {
        if (table.isColumnHidden(column)) continue;
        // The titles need 8 pixels beyond their text, as in ExpectViewFits.
        const int width = header.sectionSize(column);
        const QString title = model.headerData(column, Qt::Horizontal).toString();
        EXPECT_LE(header.fontMetrics().horizontalAdvance(title) + 8, width)
            << where << ": the title " << title.toStdString() << " is cut";
        for (int row = 0; row < model.rowCount(); ++row) {
            const QString text = model.index(row, column).data(Qt::DisplayRole).toString();
            if (text.isEmpty()) continue;
            // The height of 100000 leaves the wrapping bound by width alone. A single word that
            // cannot be broken makes the result wider than the box: with 100 pixels to wrap in, a
            // word of 130 gives a width of 130 and fails below.
            const QRect needed =
                metrics.boundingRect(QRect(0, 0, width - margins, 100000), Qt::AlignLeft | Qt::TextWordWrap, text);
            EXPECT_TRUE(needed.width() <= width - margins && needed.height() <= table.rowHeight(row))
                << where << ": \"" << text.toStdString() << "\" needs " << needed.width() << "x" << needed.height()
                << " in a cell of " << width - margins << "x" << table.rowHeight(row);
        }
    }
}

void ExpectComboChoicesWhole(QComboBox& combo, const std::string& where)
{
    const int chosen = combo.currentIndex();
    for (int index = 0; index < combo.count(); ++index) {
        // Choosing an entry emits the combo's change signals, so slots connected to them run
        // during the check.
        combo.setCurrentIndex(index);
        QStyleOptionComboBox option;
        option.initFrom(&combo);
        option.editable = combo.isEditable();
        option.currentText = combo.currentText();
        // The style reports the edit field without the frame and the arrow, which is the room the
        // chosen text really has.
        const QRect field = combo.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &combo);
        EXPECT_LE(combo.fontMetrics().horizontalAdvance(combo.currentText()), field.width())
            << where << ": \"" << combo.currentText().toStdString() << "\" is cut in the closed list";
    }
    // The first choice is put back for the caller; an empty combo skips the loop and keeps its
    // index of -1.
    combo.setCurrentIndex(chosen);
}

}  // namespace vestrel::test
