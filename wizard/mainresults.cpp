// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: the result browser. The file table and the thumbnails over the
// folder chosen in the folder tree, their selection rules, the current item
// and the list of selected items that the item commands act on.
#include <QAction>
#include <QCheckBox>
#include <QSlider>
#include <QTabWidget>
#include <QGuiApplication>
#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QStackedWidget>
#include <QTreeView>
#include <QVBoxLayout>

#include <charconv>
#include <algorithm>
#include <array>

#include "browsers/picturehelpers.h"
#include "browsers/propertieswindow.h"
#include "browsers/tablebrowser.h"
#include "browsers/texts.h"
#include "browsers/thumbbrowser.h"
#include "browsers/windowpictures.h"
#include "core/config.h"
#include "core/logging.h"
#include "engine/volumeitemstream.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "wizard/gradientheader.h"
#include "wizard/mainwindow.h"
#include "wizard/qtmodels.h"
#include "wizard/resulttreemodel.h"

namespace vestrel {

namespace {

// With no configuration loaded, the caller's default decides, so the grid and the thumbnails can
// be set up while globalConfig is still null.
bool ResultsConfigBool(std::string_view section, std::string_view key, bool defaultValue)
{
    return globalConfig ? globalConfig->GetBool(section, key, defaultValue) : defaultValue;
}

// "*" on the folder tree opens the whole branch below the current node. The
// view's own "*" reads only the children already fetched, so with the tree's
// lazy rows it would stop at the first level.
class TBranchExpandKey final : public QObject {
public:
    // The tree passed as parent owns the filter, so the callback lives as long as the tree does
    // and nobody has to remove it.
    TBranchExpandKey(QObject* parent, std::function<void()> expandBranch)
        : QObject(parent), expandBranch_(std::move(expandBranch))
    {
        // The name is what initFileListGrid looks for among the tree's children to tell that a
        // filter is in place. Change both together.
        setObjectName(QStringLiteral("BranchExpandKey"));
    }

protected:
    // Returning true ends the event here, so the view's own "*" does not run after the branch has
    // been opened. Other events go on unchanged.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
        const auto* key = static_cast<QKeyEvent*>(event);
        // Shift is left out of the test because many keyboard layouts need it to type "*". With
        // Ctrl or Alt held the key passes on to the tree.
        if (key->key() != Qt::Key_Asterisk || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
            return QObject::eventFilter(watched, event);
        expandBranch_();
        return true;
    }

private:
    std::function<void()> expandBranch_;
};

// Deep enough for any folder tree a volume holds, and an end for one whose
// folders loop.
constexpr int32_t BranchDepthLimit = 256;

// The mixed flag is asked first and wins over the checked flag, in the same order as
// GetItemCheckState, so the tree and the table agree on an item.
Qt::CheckState ItemCheckState(const TVolumeItem& item)
{
    return item.isCheckedMixed() ? Qt::PartiallyChecked : item.isChecked() ? Qt::Checked : Qt::Unchecked;
}

// A tick is whole: the item and everything below it that is read so far.
// What a ticked folder reads later takes the tick from it.
void CheckWhole(TVolumeItem* item, bool on)
{
    // An explicit stack takes the place of recursion, so a deep volume cannot exhaust the call
    // stack. Each entry carries its depth below the starting item, which has depth 0.
    std::vector<std::pair<TVolumeItem*, int32_t>> pending{{item, 0}};
    while (!pending.empty()) {
        const auto [at, depth] = pending.back();
        pending.pop_back();
        // Both flags are written, since a leftover mixed flag would still show the item as partly
        // checked whatever its tick says.
        at->setCheckedMixed(false);
        at->setChecked(on);
        // An item at the limit still gets its tick, but its children are not queued. This is what
        // ends the walk when folders contain one another.
        if (depth >= TVolumeItem::walkMaxDepth) continue;
        const uint32_t count = at->getChildCount(true);
        for (uint32_t i = 0; i < count; ++i)
            if (TVolumeItem* child = at->getChild(i, true)) pending.emplace_back(child, depth + 1);
    }
}

// The folder and each folder above it read whole when every child is
// ticked whole, mixed when some are ticked, and clear otherwise.
void SettleChecksFrom(TVolumeItem* folder)
{
    // The walk goes from the inside out, since a folder's state is computed from children that
    // must be settled already. A null folder ends it at once, so callers may pass the parent of a
    // root item. The depth limit stops a parent chain that loops.
    for (int32_t depth = 0; folder && depth < TVolumeItem::walkMaxDepth; folder = folder->parent, ++depth) {
        const uint32_t count = folder->getChildCount(true);
        uint32_t whole = 0;
        bool some = false;
        for (uint32_t i = 0; i < count; ++i) {
            const TVolumeItem* child = folder->getChild(i, true);
            // A missing child still counts in count but not in whole, so a folder with one cannot
            // read as ticked whole.
            if (!child) continue;
            if (child->isCheckedMixed()) {
                some = true;
            } else if (child->isChecked()) {
                some = true;
                ++whole;
            }
        }
        // With three children of which two are ticked whole, whole is 2 and count is 3, so the
        // folder turns mixed. With three of three it is checked. An empty folder comes out clear,
        // which is why the callers start at the parent of the item just ticked: starting at an
        // empty folder would take its new tick away.
        const bool all = count > 0 && whole == count;
        folder->setChecked(all);
        folder->setCheckedMixed(some && !all);
    }
}

}  // namespace

// Builds the table and wires the tree and the focus to it. It has to run before the other grid
// methods, which use NewFileListGrid without a null check.
void TForm1::createFileListGrid()
{
    NewFileListGrid = new TRecoveryDrawGrid(PanelTableItems);
    auto* layout = new QVBoxLayout(PanelTableItems);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(NewFileListGrid);
    FileListModel = new TQtTableModel(nullptr, this);
    NewFileListGrid->setModel(FileListModel);
    NewFileListGrid->OnSelectCell = [this](int32_t column, int32_t row, Qt::KeyboardModifiers modifiers) {
        NewfileListGridSelectCell(column, row, modifiers);
    };
    // The connection belongs to the tree's present selection model. QTreeView::setModel installs a
    // new one, so the tree must have its model before this runs, or folder changes would go
    // unnoticed.
    connect(FolderTree->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { FolderTreeChange(current); });
    // The result view that has the keyboard focus decides which commands
    // apply; a menu or the table's own editor leaves the last one.
    FocusFollower = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // Qt reports a null widget when the application loses the focus. That case and a focus in
        // another window keep the last result view, while any other widget of this window sets
        // None.
        if (!now || now->window() != this) return;
        TResultFocus focus = TResultFocus::None;
        if (now == FolderTree)
            focus = TResultFocus::FolderTree;
        else if (now == NewFileListGrid || NewFileListGrid->isAncestorOf(now))
            focus = TResultFocus::FileTable;
        else if (ThumbBrowser && (now == ThumbBrowser || ThumbBrowser->isAncestorOf(now)))
            focus = TResultFocus::Thumbnails;
        // Moves inside one view, such as from the table to its viewport, change nothing, so the
        // commands are not worked out again.
        if (focus == ResultFocus) return;
        ResultFocus = focus;
        UpdateActionStatus();
    });
}

// Null when the tree's current node does not hold a volume item, so callers have to test the
// result.
TVolumeItem* TForm1::selectedFolder() const
{
    return dynamic_cast<TVolumeItem*>(FolderTreeModel->objectAt(FolderTree->currentIndex()));
}

// Takes over the model and makes it the source of the table and the thumbnails; null empties both.
// The current item is cleared on the way, so a caller that wants the folder as current item calls
// setCurrItem afterwards, as FolderTreeChange does.
void TForm1::setTableModel(std::unique_ptr<TVolumeTableModel> model)
{
    Log(TLogLevel::Info, "TForm1.setTableModel");
    // An open editor applies to the item it was opened for, not to the next.
    NewFileListGrid->finishEditing();
    // Both views drop to zero rows first, so neither asks for a row while the models are being
    // changed.
    NewFileListGrid->setItemCount(0);
    if (ThumbBrowser) ThumbBrowser->setThumbCount(0);
    // CurrentItem is a plain pointer into the engine's results. Clearing it here keeps the
    // commands from acting on an item of the folder being left.
    setCurrItem(nullptr);
    // The view and the collector let go of the old model before it is
    // freed: the Qt model is reset, the swap is made under the lock, and
    // only then does the old one go.
    FileListModel->setSource(model.get());
    std::unique_ptr<TVolumeTableModel> old;
    {
        // OnThumbRequestBitmap and OnThumbRequestCaption read TableModel under this same lock, so
        // they see either the old model or the new one and not a half-made swap.
        const std::lock_guard<std::mutex> guard(ModelLock);
        // Moving the unique_ptr does not move the model itself, so the raw pointer handed to
        // FileListModel just before stays good.
        old = std::exchange(TableModel, std::move(model));
    }
    // The old model is freed after the lock is let go, so a waiting thumbnail request is not held
    // up by its destruction.
    old.reset();
    if (!TableModel) return;
    // The count is read from the new model and given to both views, so a table row and a thumbnail
    // with the same index mean the same item.
    const int32_t rows = TableModel->getRowCount();
    LogFmt(TLogLevel::Info, "TForm1.setTableModel table model row count: %d", rows);
    NewFileListGrid->setItemCount(rows);
    NewFileListGrid->setSelected(-1, false);
    if (ThumbBrowser) ThumbBrowser->setThumbCount(rows);
    SelectedCount = 0;
    showSortIndicator();
    // The columns fit the folder's own cells.
    resizeFileListColumns();
}

void TForm1::showSortIndicator()
{
    // The header shows the order of the shown folder's own volume, which
    // the table model sorted its rows by.
    QHeaderView* header = NewFileListGrid->horizontalHeader();
    // Any link of this chain may be missing, for instance after setTableModel(nullptr). The header
    // then shows no sort mark.
    const TVolume* volume = TableModel && TableModel->folder ? TableModel->folder->volume : nullptr;
    int column = -1;
    if (volume) {
        // The volume's sort keys are not table columns: they are the numbers 1 to 4 that
        // NewfileListGridHeaderClick stores. A new sortable column needs a case in both switches.
        switch (volume->sortColumn) {
        case 1: column = TVolumeTableModel::colName; break;
        case 2: column = TVolumeTableModel::colSize; break;
        case 3: column = TVolumeTableModel::colDateModified; break;
        case 4: column = TVolumeTableModel::colID; break;
        default: break;
        }
    }
    header->setSortIndicatorShown(column >= 0);
    if (column >= 0) header->setSortIndicator(column, volume->sortOrder == 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
    header->viewport()->update();
}

void TForm1::setCurrItem(TVolumeItem* item)
{
    // Setting the same item again does nothing, not even a refresh of the commands. Callers whose
    // selection may have changed while the item stayed the same call UpdateActionStatus
    // themselves.
    if (item == CurrentItem) return;
    CurrentItem = item;
    if (item)
        LogFmt(TLogLevel::Info, "TForm1.setCurrItem=%s", item->name);
    else
        Log(TLogLevel::Info, "TForm1.setCurrItem=nil");
    UpdateActionStatus();
    // An open properties window follows the current item.
    if (item && FormProperties && FormProperties->isVisible()) FormProperties->SetItem(item);
}

void TForm1::FolderTreeChange(const QModelIndex& node)
{
    if (!TreeModel || !folderTreeReadable()) return;
    TVolumeItem* folder = dynamic_cast<TVolumeItem*>(FolderTreeModel->objectAt(node));
    if (!folder) return;
    // The new model comes first because setTableModel clears the current item; in the other order
    // the folder would be lost again as current item.
    setTableModel(std::make_unique<TVolumeTableModel>(Recovery.get(), folder, &RecoveryItemIcons));
    setCurrItem(folder);
}

// The index is a model row counted from 0, while grid rows count from 1 below the header. The
// method takes no lock itself: the thumbnail requests call it with ModelLock held, and a
// std::mutex must not be locked twice by one thread.
TVolumeItem* TForm1::tableItem(int32_t index) const
{
    return TableModel ? dynamic_cast<TVolumeItem*>(TableModel->getRowItem(index)) : nullptr;
}

void TForm1::NewfileListGridSelectCell(int32_t, int32_t row, Qt::KeyboardModifiers modifiers)
{
    // Row 0 is the header, so a click there leaves the selection alone.
    if (!TableModel || row < 1) return;
    const int32_t index = row - 1;
    TRecoveryDrawGrid& grid = *NewFileListGrid;
    const bool ctrl = modifiers & Qt::ControlModifier;
    const bool shift = modifiers & Qt::ShiftModifier;
    // With check boxes on, Ctrl and Shift are ignored and one row is selected at a time; choosing
    // several items is then left to the ticks.
    if (UseCheckBoxes || (!ctrl && !shift)) {
        // The former selection is cleared before the row is set, otherwise plain clicks would add
        // up.
        grid.setSelectedState(-1, false, false);
        grid.setSelected(index, true);
    } else if (shift) {
        // Shift extends from the first selected row and not from the last click. With row 7
        // selected, a Shift-click on row 3 gives the range 3 to 7, the ends being put in order by
        // min and max. With nothing selected there is no start, and the click does nothing.
        const int32_t first = grid.getFirstSelected();
        if (first >= 0) grid.setSelectedRange(std::min(first, index), std::max(first, index), true, true);
    } else {
        grid.setSelected(index, !grid.isSelected(index));
    }
    SelectedCount = grid.getSelectedCount();
    // The current item is the first selected row, not the clicked one: with index 2 selected, a
    // Ctrl-click on index 5 leaves item 2 current. Taking away the last selected row makes it
    // null.
    const int32_t first = grid.getFirstSelected();
    setCurrItem(first >= 0 ? tableItem(first) : nullptr);
    // Needed besides setCurrItem, which returns early when the first selected item is still the
    // same although the number of selected rows has changed.
    UpdateActionStatus();
}

// Appends to the list without clearing it. The shown view decides: its selected rows are taken if
// it has some, otherwise the folder chosen in the tree is the one item. Rows without a volume item
// are passed over, so the list can be shorter than the selection.
void TForm1::GetSelectionItemList(TVolumeItemList& list)
{
    Log(TLogLevel::Info, "TForm1.GetSelectionItemList");
    const bool tableShown = PageControlRecover->currentWidget() == TabSheetTable;
    if (thumbnailsShown() && TableModel && ThumbBrowser->getSelectedCount() > 0) {
        // A negative index from getNextSelected marks the end of the selection.
        for (int32_t i = ThumbBrowser->getFirstSelected(); i >= 0; i = ThumbBrowser->getNextSelected(i))
            if (TVolumeItem* item = tableItem(i)) list.PushBack(item);
    } else if (tableShown && TableModel && NewFileListGrid->getSelectedCount() > 0) {
        for (int32_t i = NewFileListGrid->getFirstSelected(); i >= 0; i = NewFileListGrid->getNextSelected(i))
            if (TVolumeItem* item = tableItem(i)) list.PushBack(item);
    } else if (TVolumeItem* folder = selectedFolder()) {
        list.PushBack(folder);
    }
    LogFmt(TLogLevel::Info, "items selected: %d", list.Count());
}

void TForm1::initFileListGrid()
{
    TRecoveryDrawGrid& grid = *NewFileListGrid;
    grid.CheckBoxColumn = UseCheckBoxes;
    if (UseCheckBoxes) {
        grid.OnGetCheckboxState = [this](int32_t, int32_t row) { return GetItemCheckState(row); };
        grid.OnSetCheckboxState = [this](int32_t, int32_t row, int32_t state) { SetItemCheckState(row, state); };
    } else {
        // The handlers are taken out as well as the column, so none set by an earlier run with
        // check boxes stays behind.
        grid.OnGetCheckboxState = nullptr;
        grid.OnSetCheckboxState = nullptr;
    }
    FolderTreeModel->checkable = UseCheckBoxes;
    grid.OnDrawCell = [this](QPainter& painter, int32_t column, int32_t row, const QRect& rect) {
        NewfileListGridDrawCell(painter, column, row, rect);
    };
    grid.OnHeaderClick = [this](int32_t column) { NewfileListGridHeaderClick(column); };
    grid.OnResize = [this] { resizeFileListColumns(); };
    grid.OnKeyPress = [this](const QString& text) { SelectNextItemBeginningWithChar(text); };
    grid.OnKeyDown = [this](QKeyEvent* event) { return NewfileListGridKeyDown(*event); };
    grid.OnEditingDone = [this](int32_t column, const QString& text) {
        // The handler runs inside Qt's event handling, which does not support exceptions passing
        // through it, so a failed edit is logged and ends here.
        try {
            NewfileListGridEditingDone(column, text.toStdString());
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "TForm1.NewfileListGridEditingDone: %s", std::string(e.what()));
        }
    };
    grid.OnDblClick = [this] {
        if (QAction* open = action("ActionOpenItem"); open && open->isEnabled()) open->trigger();
    };
    grid.setContextMenuPolicy(Qt::CustomContextMenu);
    connect(&grid, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenuBrowse->popup(NewFileListGrid->viewport()->mapToGlobal(at)); });
    // A later run finds the filter by its name and does not stack a second one on the tree.
    if (!FolderTree->findChild<QObject*>(QStringLiteral("BranchExpandKey"), Qt::FindDirectChildrenOnly))
        FolderTree->installEventFilter(new TBranchExpandKey(FolderTree, [this] {
            expandNode(FolderTree->currentIndex(), BranchDepthLimit);
        }));
    // The tree's codes go through the same mapping as the table's, so a folder has the same
    // picture in both.
    FolderTreeModel->picture = [this](int code) { return RecoveryItemIcons.image(mapImageIndex(code)); };
    FolderTreeModel->onChecked = [this](TBaseObject* object, Qt::CheckState state) {
        if (auto* folder = dynamic_cast<TVolumeItem*>(object)) FolderTreeChecked(folder, state);
    };
    // The tree keeps no check state of its own; it asks the items. A node that is not a volume
    // item reads as unchecked.
    FolderTreeModel->checkStateOf = [](TBaseObject* object) {
        const auto* item = dynamic_cast<const TVolumeItem*>(object);
        return item ? ItemCheckState(*item) : Qt::Unchecked;
    };

    // The item pictures, then the file-type icons the table asks for.
    if (RecoveryItemIcons.imageCount() == 0)
        for (const QImage& picture : ImageListRecoveryItem.images) RecoveryItemIcons.addImage(picture);
    RecoveryItemIcons.iconsEnabled = ResultsConfigBool("main", "SystemIconsEnabled", true);
    ThumbnailIconsEnabled = ResultsConfigBool("main", "SystemThumbsEnabled", true);
    ThumbnailGeneratorEnabled = ResultsConfigBool("main", "ThumbnailGeneratorEnabled", true);
    setFileListColumnTitles();
}

void TForm1::setFileListColumnTitles()
{
    // The order has to match the column numbers of TVolumeTableModel, since the drawing and the
    // width code use a column number as index into this list. Column 0 keeps its place, with an
    // empty title, when check boxes are off.
    FileListColumnTitles = {UseCheckBoxes ? QText("core_checked") : QString(), QText("core_Name"),
                            QText("core_Type"), QText("core_Size"), QText("core_Datemodified"),
                            QText("core_ID"), QText("core_Filesystem")};
    // The header's tips read the model's titles.
    if (FileListModel) FileListModel->setColumnTitles(QStringList(FileListColumnTitles.begin(), FileListColumnTitles.end()));
    resizeFileListColumns();
    NewFileListGrid->horizontalHeader()->viewport()->update();
}

// Shares the viewport's width among the columns in steps: measure titles and cells, settle the
// names, let the other columns grow, and scale everything down if even the titles do not fit. It
// runs on each resize, on a change of titles and on a change of model.
void TForm1::resizeFileListColumns()
{
    // The check column is as wide as its title, which would otherwise show
    // as its first letter; the other columns share what is left.
    int checkWidth = 0;
    if (UseCheckBoxes) {
        const QString title = FileListColumnTitles.empty() ? QString() : FileListColumnTitles.front();
        // A title 50 pixels wide gives a column of 62, and a very short one still gets 24, the
        // room a box needs being kept even without a title.
        checkWidth = std::max(24, NewFileListGrid->fontMetrics().horizontalAdvance(title) + 12);
    }
    NewFileListGrid->setColumnWidth(0, checkWidth);
    const int width = std::max(0, NewFileListGrid->viewport()->width() - checkWidth);
    // What each column needs: its title (the sorted one's with the sort
    // mark beside it) and the cells of the folder shown, the names with
    // their pictures.
    const QHeaderView* header = NewFileListGrid->horizontalHeader();
    const QFontMetrics titleMetrics = header->fontMetrics();
    // With no sort mark shown this is -1, which matches no column, so no title gets the wider
    // margin for the mark.
    const int sorted = header->isSortIndicatorShown() ? header->sortIndicatorSection() : -1;
    const QFontMetrics cellMetrics = NewFileListGrid->fontMetrics();
    // Measuring stops after 200 rows to bound the work in a large folder. A longer text further
    // down does not widen its column and is cut with an ellipsis when drawn.
    constexpr int kRowsMeasured = 200, kCellPadding = 12, kPictureWidth = 16 + 5;
    // Sized 7 so that a column number is the index; entry 0 stays zero because the check column
    // has been dealt with already.
    std::array<int, 7> titles{}, needs{};
    for (int column = 1; column <= 6; ++column) {
        const size_t index = static_cast<size_t>(column);
        const int margin = column == sorted ? 24 : kCellPadding;
        titles[index] = std::max(header->minimumSectionSize(),
                                 index < FileListColumnTitles.size() ? titleMetrics.horizontalAdvance(FileListColumnTitles[index]) + margin : 0);
        needs[index] = titles[index];
    }
    const int rows = FileListModel ? std::min(FileListModel->rowCount({}), kRowsMeasured) : 0;
    for (int row = 0; row < rows; ++row)
        for (int column = 1; column <= 6; ++column) {
            const QString text = FileListModel->data(FileListModel->index(row, column)).toString();
            const int cell = cellMetrics.horizontalAdvance(text) + kCellPadding + (column == 1 ? kPictureWidth : 0);
            needs[static_cast<size_t>(column)] = std::max(needs[static_cast<size_t>(column)], cell);
        }
    int shortTitles = 0, shortNeeds = 0;
    for (int column = 2; column <= 6; ++column) {
        shortTitles += titles[static_cast<size_t>(column)];
        shortNeeds += needs[static_cast<size_t>(column)];
    }
    // The names are whole where they leave the other columns what they
    // need: a short cell ("Folder", a two-digit ID) reads whole beside a
    // long name, which keeps a third of the table and its tip. They are
    // never so wide that another column's title is cut.
    std::array<int, 7> widths = titles;
    // With a width of 900, names needing 700 and other columns needing 500, the names get max(400,
    // 300), so 400. With a width of 600 the rest would be 100, and the third of the table, 200, is
    // used instead.
    widths[1] = std::min(needs[1], std::max(width - shortNeeds, width / 3));
    // Short names do not shrink the column below its own title, as long as the other titles leave
    // room for it.
    widths[1] = std::max(widths[1], std::min(titles[1], width - shortTitles));
    // The cap comes last so that it wins over the two steps before. With a width of 250 and other
    // titles of 300 it would be -50, so the names fall to 0 and spare becomes -50, which leads to
    // the proportional sharing at the end.
    widths[1] = std::max(0, std::min(widths[1], width - shortTitles));
    // The other columns then grow to their cells, the size, the date, the
    // ID and the file system before the type, whose texts may be long;
    // what is left goes to the names.
    int spare = width - widths[1] - shortTitles;
    // Taking the case of width 900, names 400 and other titles 300, spare is 200. If the other
    // columns need 500 in total, they grow by exactly 200 and nothing is left. With less to share,
    // the columns at the front of this list are served first.
    for (int column : {int{TVolumeTableModel::colSize}, int{TVolumeTableModel::colDateModified},
                       int{TVolumeTableModel::colID}, int{TVolumeTableModel::colFilesystem}, int{TVolumeTableModel::colType}}) {
        const size_t index = static_cast<size_t>(column);
        // std::clamp requires the upper bound not to lie below the lower one, hence the max with
        // 0. With a negative spare nothing grows, and it stays negative for the test below.
        const int grown = std::clamp(needs[index] - titles[index], 0, std::max(0, spare));
        widths[index] += grown;
        spare -= grown;
    }
    if (spare > 0) widths[1] += spare;
    // A table narrower than the titles shares its width by them.
    if (spare < 0 && shortTitles + titles[1] > 0)
        for (int column = 1; column <= 6; ++column)
            widths[static_cast<size_t>(column)] =
                width * titles[static_cast<size_t>(column)] / (shortTitles + titles[1]);
    // In the scaled case a title of 60 out of 360 in a width of 250 gets 250 * 60 / 360 = 41. The
    // division rounds down, so the columns may end a few pixels short of the edge but do not run
    // past it.
    for (int column = 1; column <= 6; ++column) NewFileListGrid->setColumnWidth(column, widths[static_cast<size_t>(column)]);
}

// Turns a picture code of the models into an index of RecoveryItemIcons. The results depend on the
// order in which initFileListGrid adds the pictures.
int32_t TForm1::mapImageIndex(int32_t code)
{
    // Codes from SystemIconBase upwards carry a ready index with the base added, so they must be
    // caught before the switch.
    if (code >= TVolumeTableModel::SystemIconBase) return code - TVolumeTableModel::SystemIconBase;
    switch (code) {
    case 1:
    case 2: return 2;
    case 3: return 6;
    case 5:
    case 16: return 7;
    case 7:
    case 8:
    case 17:
    case 18: return 5;
    case 15: return 8;
    // A code without a case is its own index: 4 gives 4.
    default: return code;
    }
}

void TForm1::NewfileListGridDrawCell(QPainter& painter, int32_t column, int32_t row, const QRect& rect)
{
    if (!TableModel) return;
    // Row 0 is the header, painted here in full, and the data rows start at 1. The method
    // therefore returns before the row is turned into a model index.
    if (row == 0) {
        const QColor base = TGradientHeaderControl::BaseColor();
        const int middle = rect.top() + rect.height() / 2;
        QLinearGradient upper(0, rect.top(), 0, middle);
        upper.setColorAt(0, ScaleColor(base, 1.25));
        upper.setColorAt(1, ScaleColor(base, 1.2));
        painter.fillRect(QRect(rect.left(), rect.top(), rect.width(), middle - rect.top()), upper);
        QLinearGradient lower(0, middle, 0, rect.bottom());
        lower.setColorAt(0, ScaleColor(base, 1.15));
        lower.setColorAt(1, ScaleColor(base, 1.1));
        // QRect::bottom is the last row inside the rectangle, so the 1 is needed to cover it. For
        // a top of 0 and a height of 21, middle is 10: the upper half paints rows 0 to 9 and the
        // lower half 11 rows, 10 to 20.
        painter.fillRect(QRect(rect.left(), middle, rect.width(), rect.bottom() - middle + 1), lower);
        painter.setPen(palette().color(QPalette::WindowText));
        const QString title =
            column >= 0 && column < static_cast<int32_t>(FileListColumnTitles.size()) ? FileListColumnTitles[column] : QString();
        // The text starts 20 pixels above the bottom edge, or at the top edge when the header is
        // lower than that.
        const int textTop = std::max(rect.top(), rect.bottom() - 20);
        const int sortColumn = NewFileListGrid->horizontalHeader()->sortIndicatorSection();
        QRect titleRect = rect;
        if (column == sortColumn && NewFileListGrid->horizontalHeader()->isSortIndicatorShown()) {
            // The order the shown folder is sorted in: a small triangle at
            // the right of its column's title.
            const int side = 8;
            // The triangle is 8 wide and 4 high, with 5 pixels kept free at the right.
            const int left = rect.right() - side - 5;
            const int top = rect.top() + (rect.height() - side / 2) / 2;
            QPolygon arrow;
            if (NewFileListGrid->horizontalHeader()->sortIndicatorOrder() == Qt::AscendingOrder)
                arrow << QPoint(left, top + side / 2) << QPoint(left + side, top + side / 2) << QPoint(left + side / 2, top);
            else
                arrow << QPoint(left, top) << QPoint(left + side, top) << QPoint(left + side / 2, top + side / 2);
            // The brush and the smoothing are put back afterwards, so they do not carry over to
            // what this painter draws next.
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.setBrush(palette().color(QPalette::WindowText));
            painter.drawPolygon(arrow);
            painter.restore();
            // The title ends 2 pixels before the triangle and is shortened there instead of
            // running under it.
            titleRect.setRight(left - 2);
        }
        TextRectEllipsis(painter, titleRect, rect.left() + 5, textTop, title.toStdString());
        return;
    }
    const int32_t index = row - 1;
    // A row the model does not have is left unpainted, so the calls below get a valid index.
    if (index < 0 || index >= TableModel->getRowCount()) return;
    const bool selected = NewFileListGrid->isSelected(index);
    painter.fillRect(rect, selected ? palette().color(QPalette::Highlight) : QColor(Qt::white));
    painter.setPen(selected ? palette().color(QPalette::HighlightedText) : palette().color(QPalette::WindowText));
    // The red pen replaces the one set just before, and only in the type column of files. A
    // selected row keeps the highlight's text colour.
    if (column == TVolumeTableModel::colType && !selected)
        if (TVolumeItem* item = tableItem(index); item && !item->isContainer() && item->isDataDamaged())
            painter.setPen(QColor(170, 0, 0));
    std::string text;
    TableModel->getCellText(index, column, text);
    QRect room = rect.adjusted(5, 0, 0, 0);
    if (column == 0 && UseCheckBoxes) {
        NewFileListGrid->DrawCellCheckBox(painter, column, row, rect, NewFileListGrid->getCheckboxState(column, row));
        return;
    }
    if (column == 1) {
        const QImage picture = RecoveryItemIcons.image(mapImageIndex(TableModel->getRowImageIndex(index)));
        if (!picture.isNull()) {
            painter.drawImage(room.left(), room.top() + (room.height() - picture.height()) / 2, picture);
            // The text begins after the picture and a gap of 5. This is the room that
            // resizeFileListColumns adds to the names as kPictureWidth, so the two have to change
            // together.
            room.setLeft(room.left() + picture.width() + 5);
        }
    }
    room.setRight(room.right() - 5);
    const Qt::Alignment alignment =
        (column == TVolumeTableModel::colSize || column == TVolumeTableModel::colID ? Qt::AlignRight : Qt::AlignLeft) |
        Qt::AlignVCenter;
    // The text is shortened to the room left after margins and picture, so a long name does not
    // spill into the next cell.
    painter.drawText(room, alignment, EllipsisText(painter.fontMetrics(), QString::fromStdString(text), room.width()));
}

// Takes a grid row counted from 1. The thumbnails, which count from 0, pass their index plus 1.
// The header and rows without an item read as unchecked.
int32_t TForm1::GetItemCheckState(int32_t row)
{
    TVolumeItem* item = row >= 1 ? tableItem(row - 1) : nullptr;
    if (!item) return TRecoveryDrawGrid::CheckUnchecked;
    if (item->isCheckedMixed()) return TRecoveryDrawGrid::CheckGrayed;
    return item->isChecked() ? TRecoveryDrawGrid::CheckChecked : TRecoveryDrawGrid::CheckUnchecked;
}

// Looks through the rows the tree already has under the node and fetches none, so an invalid
// result can also mean that the children are not fetched yet.
QModelIndex TForm1::treeChildOf(const QModelIndex& node, const TVolumeItem* item) const
{
    for (int row = 0; row < FolderTreeModel->rowCount(node); ++row) {
        const QModelIndex child = FolderTreeModel->index(row, 0, node);
        if (FolderTreeModel->objectAt(child) == item) return child;
    }
    return {};
}

QModelIndex TForm1::folderNode(TVolumeItem* folder)
{
    // Up to the nearest folder the tree has shown, then down through the
    // nodes not opened yet.
    std::vector<TVolumeItem*> below;
    QModelIndex node;
    // Collects the folders the tree does not know, innermost first. For A/B/C with only A known,
    // below holds C and B, and node is A. If no folder on the way up is known, node stays invalid
    // and so does the result. The size test ends a parent chain that loops.
    for (TVolumeItem* at = folder; at && below.size() <= TVolumeItem::walkMaxDepth; at = at->parent) {
        node = FolderTreeModel->indexOf(at);
        if (node.isValid()) break;
        below.push_back(at);
    }
    // Going backwards visits the outermost folder first, B and then C. A folder that is not found
    // makes node invalid, which ends the loop.
    for (auto at = below.rbegin(); node.isValid() && at != below.rend(); ++at) {
        // The rows must be fetched before treeChildOf looks for the child, since it sees only rows
        // that are present.
        if (FolderTreeModel->canFetchMore(node)) FolderTreeModel->fetchMore(node);
        node = treeChildOf(node, *at);
    }
    return node;
}

// To be called after the items' flags are final: the views hold no copy of the check states and
// just read them again when painted.
void TForm1::showCheckMarks()
{
    refreshFolderTree();
    NewFileListGrid->viewport()->update();
    if (ThumbBrowser) ThumbBrowser->viewport()->update();
    UpdateActionStatus();
}

void TForm1::SetItemCheckState(int32_t row, int32_t state)
{
    const QModelIndex node = FolderTree->currentIndex();
    TVolumeItem* item = row >= 1 ? tableItem(row - 1) : nullptr;
    // Nothing is ticked without a current tree node, which is needed below to open the branch.
    if (!node.isValid() || !item) return;
    // The row's new state is whole: a mixed folder turns checked or not,
    // and so does everything in it.
    CheckWhole(item, state == TRecoveryDrawGrid::CheckChecked);
    // Runs after CheckWhole, since it counts the children's new states. It starts at the parent,
    // because settling an empty folder itself would clear the tick it has just been given.
    SettleChecksFrom(item->parent);
    // The search results list items of other folders: their own folder
    // follows above, the shown one here.
    if (TableModel->folder && TableModel->folder != item->parent) SettleChecksFrom(TableModel->folder);
    // Opens the shown folder's node when the ticked row is a folder listed under it, so that its
    // tick can be seen in the tree as well.
    if (item->isContainer() && item->indexInParent != -1 && treeChildOf(node, item).isValid()) FolderTree->expand(node);
    showCheckMarks();
}

void TForm1::FolderTreeChecked(TVolumeItem* folder, Qt::CheckState state)
{
    // A mixed node the user toggles turns whole.
    CheckWhole(folder, state != Qt::Unchecked);
    // The folder's own state was set whole above, so the settling starts one level up.
    SettleChecksFrom(folder->parent);
    showCheckMarks();
}

// Stores the wanted order in the volume and then builds a new table model, which sorts its rows by
// it. The volume therefore has to be changed first.
void TForm1::NewfileListGridHeaderClick(int32_t column)
{
    LogFmt(TLogLevel::Debug, "TForm1.NewfileListGridHeaderClick Header column %d for sorting clicked", column);
    int32_t key = 0;
    switch (column) {
    case TVolumeTableModel::colName: key = 1; break;
    case TVolumeTableModel::colSize: key = 2; break;
    case TVolumeTableModel::colDateModified: key = 3; break;
    case TVolumeTableModel::colID: key = 4; break;
    // The check, type and file system columns have no sort key, so a click on them changes
    // nothing.
    default: return;
    }
    // The shown folder's own volume holds the order: a rebuilt volume is
    // not the engine's opened one.
    TVolumeItem* folder = TableModel ? TableModel->folder : nullptr;
    TVolume* volume = folder ? folder->volume : nullptr;
    if (!volume) return;
    // A second click on a column reverses the order, while a click on another column keeps it.
    // Sorted by size descending, a click on the name gives names descending, and the next click
    // gives names ascending.
    if (volume->sortColumn == key) volume->sortOrder = volume->sortOrder == 0 ? 1 : 0;
    volume->sortColumn = key;
    // The folder was copied from the old model beforehand, as that model is freed in this call.
    setTableModel(std::make_unique<TVolumeTableModel>(Recovery.get(), folder, &RecoveryItemIcons));
    // The folder's children moved: the tree reads that folder's rows anew.
    refreshFolderTree();
}

void TForm1::NewfileListGridEditingDone(int32_t column, const std::string& text)
{
    Log(TLogLevel::Info, "TForm1.NewfileListGridEditingDone");
    // The edit goes to the current item, so an editor must be closed before that item changes. An
    // empty text means no change, which NewfileListGridKeyDown relies on to cancel an edit.
    if (!CurrentItem || text.empty()) return;
    if (column == TVolumeTableModel::colName) CurrentItem->name = text;
    if (column == TVolumeTableModel::colSize) {
        int64_t size = CurrentItem->getSize();
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
        // The whole text has to be a number. For "12 KB" from_chars yields 12 but stops at the
        // space, so the item's present size is taken again. A number too large for 64 bits ends
        // the same way.
        if (error != std::errc() || end != text.data() + text.size()) size = CurrentItem->getSize();
        // A negative entry such as "-5" parses well but is not stored.
        if (size >= 0) CurrentItem->sizeCache = size;
    }
    NewFileListGrid->viewport()->update();
    // A renamed folder shows its new name in the tree too.
    refreshFolderTree();
}

bool TForm1::NewfileListGridKeyDown(const QKeyEvent& event)
{
    const bool plain = !(event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier));
    if (event.key() != Qt::Key_Escape || !plain || !NewFileListGrid->editorOpen()) return false;
    // Escape cancels by emptying the editor before closing it, since NewfileListGridEditingDone
    // ignores an empty text. Closing it without this step would apply what was typed.
    NewFileListGrid->cellEditor()->clear();
    NewFileListGrid->finishEditing();
    return true;
}

// Takes wiped items out of the results and shows the folder again. The order matters: remember the
// node, release the table, detach the items, refresh the tree, and only then build a new model on
// the shortened child list.
void TForm1::ReInitAndUpdateSelectedItems(const TVolumeItemList& wiped)
{
    Log(TLogLevel::Info, "TForm1.ReInitAndUpdateSelectedItems");
    QModelIndex node = FolderTree->currentIndex();
    TVolumeItem* folder = selectedFolder();
    // The table and the collector let go of the folder before its child
    // list changes.
    setTableModel(nullptr);
    for (TVolumeItem* item : wiped) {
        // Items that were not wiped, and those without a parent to be detached from, are left in
        // place.
        if (!item || !item->hasFlag(TVolumeItem::WIPED) || !item->parent) continue;
        // When the shown folder is itself being removed, its parent takes its place. This is
        // settled before the detaching, while the node can still be followed upwards.
        if (item == folder) {
            node = node.parent();
            folder = dynamic_cast<TVolumeItem*>(FolderTreeModel->objectAt(node));
        }
        Recovery->detachWipedItem(item);
    }
    // The node stays while its wiped children leave it: the tree drops the
    // rows of every folder whose children changed and reads them anew.
    if (node != FolderTree->currentIndex()) FolderTree->setCurrentIndex(node);
    refreshFolderTree();
    // Without a volume item at the node that is left, the table stays empty, as
    // setTableModel(nullptr) made it.
    if (!folder) return;
    setTableModel(std::make_unique<TVolumeTableModel>(Recovery.get(), folder, &RecoveryItemIcons));
    setCurrItem(folder);
}

void TForm1::SelectNextItemBeginningWithChar(const QString& character)
{
    // The key itself is logged at INFO as it is typed (FormKeyPress).
    Log(TLogLevel::Debug, "TForm1.SelectNextItemBeginningWithChar");
    TVolumeItem* folder = selectedFolder();
    if (!TreeModel || !TableModel || !CurrentItem || !CurrentItem->parent || !folder || character.isEmpty()) return;
    const int32_t n = static_cast<int32_t>(folder->getChildCount(true));
    const bool thumbnailsFocused = ThumbBrowser && ThumbBrowser->hasFocus();
    const bool tableFocused = !thumbnailsFocused && NewFileListGrid->hasFocus();
    // With no selection, or with the focus in neither view, p is -1 and the search starts at the
    // first child.
    const int32_t p = thumbnailsFocused ? ThumbBrowser->getFirstSelected()
                      : tableFocused    ? NewFileListGrid->getFirstSelected()
                                        : -1;
    if (n == 0 || p >= n) return;
    const QString wanted = character.left(1).toUpper();
    const auto matches = [&](int32_t i) {
        // Compares the first character without regard to case. An empty name matches nothing.
        const std::string& name = folder->getChild(static_cast<uint32_t>(i), true)->name;
        return !name.empty() && QString::fromStdString(name).left(1).toUpper() == wanted;
    };
    int32_t match = -1;
    // The search starts behind the selected row and then wraps round to it. With p at 3 of 6
    // children it looks at 4 and 5, then 0 to 3, so typing the same letter again steps through the
    // matches, and a sole match finds itself.
    for (int32_t i = p + 1; i < n && match < 0; ++i)
        if (matches(i)) match = i;
    for (int32_t i = 0; i <= std::min(p, n - 1) && match < 0; ++i)
        if (matches(i)) match = i;
    if (match < 0) return;
    if (thumbnailsFocused) {
        ThumbBrowser->setSelected(-1, false);
        ThumbBrowser->setSelected(match, true);
    }
    if (tableFocused) {
        // The grid counts from 1 because of its header row, hence match + 1. Moving to the row may
        // already have selected it; the selection handler is called only if it has not.
        NewFileListGrid->setCurrentRow(match + 1);
        if (!NewFileListGrid->isSelected(match)) NewfileListGridSelectCell(1, match + 1, Qt::NoModifier);
        NewFileListGrid->viewport()->repaint();
    }
    setCurrItem(folder->getChild(static_cast<uint32_t>(match), true));
}

QImage TForm1::OnThumbRequestBitmap(int32_t index)
{
    // The engine keeps its results for the whole request; the table model
    // is read under its lock only. The icon is fetched after both are let
    // go, since it may wait for the main thread.
    std::string name;
    bool isFolder = false, lostOrDeleted = false, found = false;
    QImage picture;
    // Taken before ModelLock, as in OnThumbRequestCaption. The two must keep the same order, or
    // two requests could block each other.
    Recovery->lockRootItem(true);
    try {
        TVolumeItem* item = nullptr;
        {
            const std::lock_guard<std::mutex> guard(ModelLock);
            // The item is used after ModelLock is released. That is possible because the engine's
            // lock is still held, while the table model itself is free to be replaced.
            item = tableItem(index);
        }
        if (item) {
            found = true;
            // What is needed later is copied now, since the item must not be touched once the
            // engine's lock is gone.
            name = item->name;
            isFolder = item->isContainer();
            lostOrDeleted = item->isLost() || item->isDeleted();
        }
        if (item && !isFolder && ThumbnailGeneratorEnabled) {
            TVolumeItemStream stream(item);
            picture = CreateThumbnailBitmap(name, stream, 260, 260, true, "", FrameGrabber);
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TForm1.OnThumbRequestBitmap: e1 %s", std::string(e.what()));
    }
    // The catch above lets control reach this line when reading a damaged file throws; otherwise
    // the results would stay locked.
    Recovery->lockRootItem(false);
    // An index without an item gives an empty picture, and a finished thumbnail is returned as it
    // is. What follows is for folders and for files without a thumbnail.
    if (!found || !picture.isNull()) return picture;
    if (isFolder) {
        // Picture 1 stands for a lost or deleted folder and picture 0 for other folders. If the
        // list holds too few pictures, the result is empty.
        const size_t folderPicture = lostOrDeleted ? 1 : 0;
        return folderPicture < ImageListRecoveryItemLarge.images.size() ? ImageListRecoveryItemLarge.images[folderPicture]
                                                                        : QImage();
    }
    if (!ThumbnailIconsEnabled) return {};
    try {
        return RecoveryItemIconsJumbo.image(RecoveryItemIconsJumbo.GetFileIconIndex(name));
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TForm1.OnThumbRequestBitmap: e2 %s", std::string(e.what()));
        return {};
    }
}

QString TForm1::OnThumbRequestCaption(int32_t index)
{
    QString caption;
    Recovery->lockRootItem(true);
    {
        const std::lock_guard<std::mutex> guard(ModelLock);
        // The name is copied while both locks are held. An index whose row is gone gives an empty
        // caption.
        if (TVolumeItem* item = tableItem(index)) caption = QString::fromStdString(item->name);
    }
    Recovery->lockRootItem(false);
    return caption;
}

// True implies that ThumbBrowser exists, so callers may use it without a further test.
bool TForm1::thumbnailsShown() const
{
    return ThumbBrowser && PageControlRecover->currentWidget() == TabSheetThumbnails;
}

void TForm1::createThumbBrowser()
{
    // The texts are set on every call, while the rest is done once. If the thumbnail tab has been
    // removed, indexOf gives -1, which QTabWidget ignores.
    PageControlRecover->setTabText(PageControlRecover->indexOf(TabSheetTable), QText("other_table"));
    PageControlRecover->setTabText(PageControlRecover->indexOf(TabSheetThumbnails), QText("other_thumbs"));
    CheckBoxThumbnailsAutoEnlarge->setText(QText("other_enableautoenlarge"));
    if (ThumbBrowser) return;
    if (!ResultsConfigBool("thumbnailbrowser", "enable", false)) {
        // removeTab takes the page out without deleting it, so it is hidden as well. ThumbBrowser
        // stays null from here on, which is why the other methods test it.
        PageControlRecover->removeTab(PageControlRecover->indexOf(TabSheetThumbnails));
        TabSheetThumbnails->hide();
        return;
    }
    // Set before the browser gets its request handler, since OnThumbRequestBitmap passes it on.
    FrameGrabber = DefaultFrameGrabber();
    ThumbBrowser = new TThumbBrowser(PanelThumbnails);
    PanelThumbnails->layout()->addWidget(ThumbBrowser);
    ThumbBrowser->setRequestBitmap([this](int32_t index) { return OnThumbRequestBitmap(index); });
    ThumbBrowser->OnRequestCaption = [this](int32_t index) { return OnThumbRequestCaption(index); };
    ThumbBrowser->OnSelectionChanged = [this](int32_t index, bool selected) { OnThumbSelectedEvent(index, selected); };
    ThumbBrowser->OnItemDblClick = [this](int32_t index) { OnThumbDoubleClickedEvent(index); };
    // The check state methods count rows from 1 as the grid does, so the thumbnail's index is
    // raised by 1 here and in the setter below.
    ThumbBrowser->OnGetCheckState = [this](int32_t index) { return GetItemCheckState(index + 1); };
    ThumbBrowser->OnSetCheckState = [this](int32_t index, int32_t state) {
        SetItemCheckState(index + 1, state);
        NewFileListGrid->viewport()->update();
    };
    ThumbBrowser->OnKeyPress = [this](const QString& text) { SelectNextItemBeginningWithChar(text); };
    ThumbBrowser->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ThumbBrowser, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenuBrowse->popup(ThumbBrowser->mapToGlobal(at)); });
    if (std::optional<QImage> unknown = LoadPNG1("unknown")) ThumbBrowser->setDefaultPicture(*unknown);
    ThumbBrowser->ShowCheckBoxes = UseCheckBoxes;
    const int64_t size = globalConfig ? globalConfig->GetInt64("main", "trackbarThumbnailSizeDefaultPos", 120) : 120;
    // The stored size is brought into the range 80 to 260, so 500 becomes 260. The upper end
    // equals the size OnThumbRequestBitmap asks for.
    TrackBarThumbnails->setValue(static_cast<int>(std::clamp<int64_t>(size, 80, 260)));
    CheckBoxThumbnailsAutoEnlarge->setChecked(ResultsConfigBool("thumbnailbrowser", "autoenlarge", true));
    connect(TrackBarThumbnails, &QSlider::valueChanged, this, [this] { TrackBarThumbnailsChange(); });
    connect(CheckBoxThumbnailsAutoEnlarge, &QCheckBox::toggled, this, [this] { CheckBoxThumbnailsAutoEnlargeChange(); });
    // The commands' rules follow the shown view.
    connect(PageControlRecover, &QTabWidget::currentChanged, this, [this] { UpdateActionStatus(); });
    // The start values were set before the signals were connected, so they are applied to the
    // browser by hand.
    TrackBarThumbnailsChange();
    CheckBoxThumbnailsAutoEnlargeChange();
}

void TForm1::TrackBarThumbnailsChange()
{
    if (ThumbBrowser) ThumbBrowser->setThumbSize(TrackBarThumbnails->value());
}

void TForm1::CheckBoxThumbnailsAutoEnlargeChange()
{
    if (ThumbBrowser) ThumbBrowser->EnlargeHovered = CheckBoxThumbnailsAutoEnlarge->isChecked();
}

void TForm1::OnThumbSelectedEvent(int32_t index, bool selected)
{
    // While another tab is shown, changes among the thumbnails must not replace the table's
    // selected count and current item.
    if (!thumbnailsShown()) return;
    LogFmt(TLogLevel::Info, "TForm1.OnThumbSelectedEvent: idx=%d, selected=%d", index, selected ? 1 : 0);
    SelectedCount = ThumbBrowser->getSelectedCount();
    // With several thumbnails selected the current item stays as it was: choosing A and then
    // adding B leaves A current. With none selected it becomes null.
    if (SelectedCount <= 1) {
        const int32_t first = ThumbBrowser->getFirstSelected();
        setCurrItem(first >= 0 ? tableItem(first) : nullptr);
    }
    UpdateActionStatus();
}

void TForm1::OnThumbDoubleClickedEvent(int32_t index)
{
    if (!thumbnailsShown()) return;
    LogFmt(TLogLevel::Info, "TForm1.OnThumbDoubleClickedEvent: idx=%d", index);
    // The index is only logged; what opens is the current item, which OnThumbSelectedEvent has set
    // from the selection.
    if (CurrentItem) ActionOpenItemExecute();
}

}  // namespace vestrel
