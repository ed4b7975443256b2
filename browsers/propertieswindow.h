// SPDX-License-Identifier: GPL-3.0-or-later
// TFormProperties: the modeless window that lists what the program knows of
// one found item and its volume, computes the item's totals while it is
// open, copies its rows or writes them into the scan report, and lets three
// values be corrected in place (the FAT high word of the first cluster, the
// volume's cluster size and its offset on the disk).
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>

class QPushButton;
class QMenu;
class QTableWidget;
class QTableWidgetItem;

namespace vestrel {

class TVolumeItem;

// Whether the program was started with -debug, the switch that shows its
// Debug menu: the item and disk windows then show the program's own
// bookkeeping (classes, database IDs, offsets) beside what a user reads.
bool InternalsRequested();

class TFormProperties : public QDialog {
    Q_OBJECT
public:
    // Columns of the grid: a narrow empty one, the property, the value.
    static constexpr int ColumnProperty = 1;
    static constexpr int ColumnValue = 2;

    // FormCreate: the window starts hidden.
    explicit TFormProperties(QWidget* parent = nullptr);

    // Fills the grid for the item, shows the window and computes the totals
    // of the item's volume; nothing for no item. A call while the totals of
    // an earlier item run ends that calculation.
    void SetItem(TVolumeItem* item);
    // The results the item belongs to are going: the window forgets it,
    // stops its totals and empties the grid.
    void dropItem();
    TVolumeItem* item() const { return item_; }

    // The grid as text: the header row, then every row, cells joined by
    // tabs, each row ended by CR LF.
    std::string gridText() const;
    // The lines the report button writes at level REPORT.
    std::string itemSummary() const;
    // The value shown in the row of the language key; empty without one.
    std::string valueOf(const std::string& key) const;
    // The grid row (0 the header) of the key; -1 without one.
    int rowOf(const std::string& key) const;
    // Puts the text into the value cell of the row as a user's edit does.
    void editValue(int row, const std::string& text);

    void ButtonAddClick();
    void ButtonOkClick();
    void MenuItemCopyAllToClipbrdClick();
    // Copies the grid row (0 the header row).
    void MenuItemCopyRowToClipbrdClick(int row);
    void MenuItemCopyToScanReportClick();

    // The rows of the program's bookkeeping join the user's; from
    // InternalsRequested, read by the next SetItem.
    bool ShowInternals = false;
    // Shows why an edit was refused; a message box unless a test sets its own.
    std::function<void(const std::string& caption, const std::string& text)> ShowRefusal;
    // True while the totals are computed.
    bool totalsRunning() const { return totalsDepth_ > 0; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Fits the columns again when the list's width changes.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void appendRow(const std::string& key, const std::string& value);
    void setValue(int row, const std::string& value);
    void clearRows();
    void fillRows(TVolumeItem* item);
    void fitColumns();
    void computeTotals(TVolumeItem* item);
    void StringGrid1EditingDone(QTableWidgetItem* cell);
    // Applies a value of an editable row; false (and a message) when it is
    // refused.
    bool applyEdit(const std::string& key, const std::string& text);
    void refuse(const std::string& key, const std::string& text);
    // The table row of a grid row.
    static int tableRow(int gridRow) { return gridRow - 1; }

    QTableWidget* StringGrid1 = nullptr;
    QPushButton* ButtonAdd = nullptr;
    QPushButton* ButtonOk = nullptr;
    QMenu* PopupMenu1 = nullptr;

    TVolumeItem* item_ = nullptr;  // not owned
    int rowFirstDataCluster_ = -1;
    int rowOverallSize_ = -1;
    int rowFileCount_ = -1;
    int rowFolderCount_ = -1;
    bool cancelTotals_ = false;
    // Changes with every SetItem and drop: a running calculation that sees
    // another number has lost its item.
    uint64_t generation_ = 0;
    int totalsDepth_ = 0;
    // Set while the grid is filled in code, so that only a user's edit is
    // applied.
    bool filling_ = false;
    bool fitting_ = false;
};

}  // namespace vestrel
