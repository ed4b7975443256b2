// TForm1: the result browser. The file table over the folder chosen in the
// folder tree, its selection rules, the current item and the list of
// selected items that the item commands act on.
#include <QGuiApplication>
#include <QHeaderView>
#include <QStackedWidget>
#include <QTreeView>
#include <QVBoxLayout>

#include "browsers/tablebrowser.h"
#include "core/logging.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "wizard/main.h"
#include "wizard/qtmodels.h"
#include "wizard/resulttreemodel.h"

namespace vestrel {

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
    connect(FolderTree->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { FolderTreeChange(current); });
}

TVolumeItem* TForm1::selectedFolder() const
{
    return dynamic_cast<TVolumeItem*>(FolderTreeModel->objectAt(FolderTree->currentIndex()));
}

void TForm1::setTableModel(std::unique_ptr<TVolumeTableModel> model)
{
    Log(TLogLevel::Info, "TForm1.setTableModel");
    NewFileListGrid->setItemCount(0);
    setCurrItem(nullptr);
    // The view and the collector let go of the old model before it is
    // freed: the Qt model is reset, the swap is made under the lock, and
    // only then does the old one go.
    FileListModel->setSource(model.get());
    std::unique_ptr<TVolumeTableModel> old;
    {
        const std::lock_guard<std::mutex> guard(ModelLock);
        old = std::exchange(TableModel, std::move(model));
    }
    old.reset();
    if (!TableModel) return;
    const int32_t rows = TableModel->getRowCount();
    LogFmt(TLogLevel::Info, "TForm1.setTableModel table model row count: %d", rows);
    NewFileListGrid->setItemCount(rows);
    NewFileListGrid->setSelected(-1, false);
}

void TForm1::setCurrItem(TVolumeItem* item)
{
    if (item == CurrentItem) return;
    CurrentItem = item;
    if (item)
        LogFmt(TLogLevel::Info, "TForm1.setCurrItem=%s", item->name);
    else
        Log(TLogLevel::Info, "TForm1.setCurrItem=nil");
    UpdateActionStatus();
}

void TForm1::FolderTreeChange(const QModelIndex& node)
{
    if (!TreeModel || !folderTreeReadable()) return;
    TVolumeItem* folder = dynamic_cast<TVolumeItem*>(FolderTreeModel->objectAt(node));
    if (!folder) return;
    setTableModel(std::make_unique<TVolumeTableModel>(Recovery.get(), folder, nullptr));
    setCurrItem(folder);
}

TVolumeItem* TForm1::tableItem(int32_t index) const
{
    return TableModel ? dynamic_cast<TVolumeItem*>(TableModel->getRowItem(index)) : nullptr;
}

void TForm1::NewfileListGridSelectCell(int32_t, int32_t row, Qt::KeyboardModifiers modifiers)
{
    if (!TableModel || row < 1) return;
    const int32_t index = row - 1;
    TRecoveryDrawGrid& grid = *NewFileListGrid;
    const bool ctrl = modifiers & Qt::ControlModifier;
    const bool shift = modifiers & Qt::ShiftModifier;
    if (UseCheckBoxes || (!ctrl && !shift)) {
        grid.setSelectedState(-1, false, false);
        grid.setSelected(index, true);
    } else if (shift) {
        const int32_t first = grid.getFirstSelected();
        if (first >= 0) {
            const int32_t step = index >= first ? 1 : -1;
            for (int32_t k = first; k != index; k += step) grid.setSelectedState(k, true, false);
            grid.setSelected(index, true);
        }
    } else {
        grid.setSelected(index, !grid.isSelected(index));
    }
    SelectedCount = grid.getSelectedCount();
    const int32_t first = grid.getFirstSelected();
    setCurrItem(first >= 0 ? tableItem(first) : nullptr);
    UpdateActionStatus();
}

void TForm1::GetSelectionItemList(TVolumeItemList& list)
{
    Log(TLogLevel::Info, "TForm1.GetSelectionItemList");
    const bool tableShown = PageControlRecover->currentWidget() == TabSheetTable;
    if (tableShown && TableModel && NewFileListGrid->getSelectedCount() > 0) {
        for (int32_t i = NewFileListGrid->getFirstSelected(); i >= 0; i = NewFileListGrid->getNextSelected(i))
            if (TVolumeItem* item = tableItem(i)) list.PushBack(item);
    } else if (TVolumeItem* folder = selectedFolder()) {
        list.PushBack(folder);
    }
    LogFmt(TLogLevel::Info, "items selected: %d", list.Count());
}

}  // namespace vestrel
