// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/propertieswindow.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <charconv>
#include <limits>
#include <optional>

#include "browsers/toolwindowmanners.h"
#include "core/filetimes.h"
#include "core/format.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/texts.h"
#include "disks/disks.h"
#include "engine/params.h"
#include "engine/reporttext.h"
#include "engine/volumes.h"
#include "filesystems/fat.h"
#include "ntfs/ntfsvolume.h"

namespace vestrel {

namespace {

// The language text of a key; Qt's QObject has a tr of its own.
std::string LangText(std::string_view key) { return vestrel::tr(key); }
template <typename... Args>
std::string LangFmt(std::string_view key, const Args&... args)
{
    return vestrel::trFmt(key, args...);
}
QString QLang(std::string_view key) { return QString::fromStdString(vestrel::tr(key)); }

// The name cell keeps its language key under this role, so that rows are found by key whatever
// language the window shows.
constexpr int KeyRole = Qt::UserRole;
// The value the program last showed in a cell, to which a refused edit returns.
constexpr int ShownRole = Qt::UserRole + 1;

// Indexed by the FAT type; the first entry also serves for a type outside the table.
const char* const FatTypeNames[] = {"FAT n/a", "FAT12", "FAT16", "FAT32"};

// A date the file system keeps no value for says so in the window's language.
std::string DateText(uint32_t unixTime, bool withTimeOfDay = true)
{
    if (unixTime == 0) return LangText("core_notAvailable");
    return withTimeOfDay ? UnixTimeToText(unixTime) : UnixDateToText(unixTime);
}

// Why a damaged file's data is not all its own: other files took blocks of
// it since it was deleted, or the volume's record of it is damaged.
std::string DamagedText(TVolumeItem& item)
{
    const int32_t percent = item.getOverwrittenPercent();
    // The percentage decides first; damage with no overwritten share falls through to the general
    // text.
    if (percent >= 100) return LangText("prop_dataOverwrittenWhole");
    if (percent > 0) return LangFmt("prop_dataOverwritten", percent);
    return LangText("prop_dataDamagedYes");
}

// What a user can tell of an item's state; the flags the program keeps for
// its own bookkeeping (ticked, shown, processed ...) are no state of the file.
std::string ItemStateText(const TVolumeItem& item)
{
    std::string text;
    const auto add = [&](bool holds, std::string_view key) {
        if (!holds) return;
        if (!text.empty()) text += ", ";
        text += LangText(key);
    };
    add(item.isDeleted(), "core_Deleted");
    add(item.isLost(), "core_Lost");
    add(item.hasFlag(TVolumeItem::ISENCRYPTED), "prop_stateEncrypted");
    add(item.hasFlag(TVolumeItem::WIPED), "core_wiped");
    return text;
}

// Decimal and hexadecimal side by side: 9029 reads "9029 / 0x2345".
std::string ClusterHalfText(int64_t value) { return Format("%d / 0x%x", value, value); }

// SizeToText takes an unsigned number, so a negative size is passed as 0 there instead of turning
// into a huge one; the plain number still shows the sign.
std::string SizeWithText(int64_t size)
{
    return Format("%d (%s)", size, SizeToText(static_cast<uint64_t>(std::max<int64_t>(size, 0))));
}

// A whole number typed by the user: decimal, or hexadecimal after "0x" or
// "$". Nothing for any other text.
std::optional<int64_t> ParseInteger(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    std::string_view view(text);
    view.remove_prefix(start);
    // The sign stands before the base prefix, so "-0x10" is read as -16.
    bool negative = false;
    if (!view.empty() && (view.front() == '-' || view.front() == '+')) {
        negative = view.front() == '-';
        view.remove_prefix(1);
    }
    int base = 10;
    if (view.starts_with("0x") || view.starts_with("0X")) {
        base = 16;
        view.remove_prefix(2);
    } else if (view.starts_with("$")) {
        base = 16;
        view.remove_prefix(1);
    }
    // Refuses a prefix without digits, as in "$", and a second sign, as in "--5" or "0x-5".
    if (view.empty() || view.front() == '-' || view.front() == '+') return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), magnitude, base);
    // The error covers a text without digits and a number beyond 64 bits; the end test refuses
    // trailing characters, as in "12ab".
    if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
    // The negative range reaches one further than the positive: 9223372036854775808 is accepted
    // after a minus sign only.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return std::nullopt;
    // The smallest value is returned directly, because its magnitude does not fit into int64_t and
    // could not be negated there.
    if (negative) return magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

}  // namespace

bool InternalsRequested()
{
    for (const QString& argument : QApplication::arguments())
        if (argument.compare("-debug", Qt::CaseInsensitive) == 0) return true;
    return false;
}

// Builds the list, the buttons and the popup menu, sets their texts, and connects the handlers
// last. The dialog is the parent of its widgets, so Qt deletes them together with it. The rows
// come later, from SetItem.
TFormProperties::TFormProperties(QWidget* parent) : QDialog(parent)
{
    CentreOnEachShowing(*this);
    Log(TLogLevel::Info, "TFormProperties.FormCreate");
    // The window does not block the others, so SetItem can be called for another item while it is
    // open.
    setModal(false);
    resize(683, 389);
    StringGrid1 = new QTableWidget(0, 3, this);
    StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    StringGrid1->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                 QAbstractItemView::AnyKeyPressed);
    StringGrid1->verticalHeader()->hide();
    StringGrid1->setColumnWidth(0, 12);
    // The values take the width the names leave, and a text longer than its
    // cell wraps: the list never scrolls sideways (see fitColumns).
    StringGrid1->horizontalHeader()->setStretchLastSection(true);
    StringGrid1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    StringGrid1->setWordWrap(true);
    // The resize events go to the viewport and not to this dialog; the filter brings them to
    // eventFilter, which fits the columns anew.
    StringGrid1->viewport()->installEventFilter(this);
    // The titles stand over the start of the texts below them.
    StringGrid1->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    StringGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
    ButtonAdd = new QPushButton(this);
    ButtonOk = new QPushButton(this);
    PopupMenu1 = new QMenu(this);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(ButtonAdd);
    buttons->addStretch();
    buttons->addWidget(ButtonOk);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(StringGrid1);
    layout->addLayout(buttons);

    // Read once here; it decides which rows fillRows adds for as long as the window exists.
    ShowInternals = InternalsRequested();
    ButtonOk->setDefault(true);
    // A replaceable function, so that a refused value can be reported without a message box, which
    // would wait for the user.
    ShowRefusal = [this](const std::string& caption, const std::string& text) {
        QMessageBox::warning(this, QString::fromStdString(caption), QString::fromStdString(text));
    };

    // An exception while the texts are looked up is logged, and the texts and menu entries after
    // that point are left out; the handlers below are still connected.
    try {
        setWindowTitle(QLang("prop_formcaption"));
        StringGrid1->setHorizontalHeaderLabels(
            {QString(), QLang("diskinfo_columnproperty"), QLang("diskinfo_columnvalue")});
        ButtonAdd->setText(QLang("prop_addtoscanreport"));
        ButtonOk->setText(QLang("gui_OK"));
        PopupMenu1->addAction(QLang("diskinfo_popup_copy"), this, [this] { MenuItemCopyAllToClipbrdClick(); });
        // The copy method counts rows from 1, the table from 0. Without a current row the table
        // gives -1, which becomes 0 and is turned away there.
        PopupMenu1->addAction(QLang("diskinfo_popup_copyrow"), this,
                              [this] { MenuItemCopyRowToClipbrdClick(StringGrid1->currentRow() + 1); });
        PopupMenu1->addAction(QLang("prop_addtoscanreport"), this, [this] { MenuItemCopyToScanReportClick(); });
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TFormProperties.FormCreate: %s", std::string(e.what()));
    }

    connect(ButtonAdd, &QPushButton::clicked, this, [this] { ButtonAddClick(); });
    connect(ButtonOk, &QPushButton::clicked, this, [this] { ButtonOkClick(); });
    connect(StringGrid1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(StringGrid1->viewport()->mapToGlobal(at)); });
    // This signal comes for changes made by the program as well as by the user;
    // StringGrid1EditingDone tells them apart by filling_. Exceptions are caught here because Qt's
    // event loop is the caller.
    connect(StringGrid1, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* cell) {
        try {
            StringGrid1EditingDone(cell);
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "TFormProperties.StringGrid1EditingDone: %s", std::string(e.what()));
        }
    });
    hide();
}

// The key can arrive during the totals because their cancel check processes events; that same
// check then sees the flag set here.
void TFormProperties::keyPressEvent(QKeyEvent* event)
{
    // Escape stops the totals while they run, and the window stays open;
    // otherwise it closes the window as in every dialog.
    if (event->key() == Qt::Key_Escape && totalsRunning()) {
        cancelTotals_ = true;
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Only watches: the event goes on to the base class, so the viewport still handles its own resize.
bool TFormProperties::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == StringGrid1->viewport() && event->type() == QEvent::Resize) fitColumns();
    return QDialog::eventFilter(watched, event);
}

void TFormProperties::fitColumns()
{
    // Changing widths and heights can resize the viewport again, which would lead back here
    // through eventFilter.
    if (fitting_) return;
    fitting_ = true;
    // The names are as wide as the longest one, up to half of the list (a
    // German name runs to fifty letters); a longer one wraps, as do values
    // longer than the rest of the list, each row as high as its texts.
    const int room = StringGrid1->viewport()->width() - StringGrid1->columnWidth(0);
    StringGrid1->resizeColumnToContents(ColumnProperty);
    // With a viewport of 600 and a first column of 12 pixels, 588 remain, and the names get 294 at
    // most.
    if (StringGrid1->columnWidth(ColumnProperty) > room / 2) StringGrid1->setColumnWidth(ColumnProperty, room / 2);
    // The heights come after the widths, because the width decides where a text wraps.
    StringGrid1->resizeRowsToContents();
    fitting_ = false;
}

// Adds one row at the end: a blank cell, the translated name and the value. An empty key makes a
// blank separating row. Callers keep filling_ set, so that the new cells are not taken for edits
// by the user.
void TFormProperties::appendRow(const std::string& key, const std::string& value)
{
    const int row = StringGrid1->rowCount();
    StringGrid1->insertRow(row);
    auto* fixed = new QTableWidgetItem;
    // Without the editable flag; only the value cell keeps the table's default flags and can be
    // typed into.
    fixed->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    auto* name = new QTableWidgetItem(key.empty() ? QString() : QLang(key));
    name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    name->setData(KeyRole, QString::fromStdString(key));
    auto* cell = new QTableWidgetItem(QString::fromStdString(value));
    cell->setData(ShownRole, QString::fromStdString(value));
    // A value longer than the window shows (why data is damaged) is read
    // whole in its tip.
    cell->setToolTip(QString::fromStdString(value));
    StringGrid1->setItem(row, 0, fixed);
    StringGrid1->setItem(row, ColumnProperty, name);
    StringGrid1->setItem(row, ColumnValue, cell);
}

// Writes a value on behalf of the program, with rows counted from 1; a row that has no cell is
// passed over.
void TFormProperties::setValue(int gridRow, const std::string& value)
{
    QTableWidgetItem* cell = StringGrid1->item(tableRow(gridRow), ColumnValue);
    if (!cell) return;
    // The earlier state is put back at the end instead of false, so that a call made during a
    // filling does not end that filling.
    const bool wasFilling = filling_;
    filling_ = true;
    cell->setText(QString::fromStdString(value));
    // The remembered value moves along with the text, so that a later refused edit returns to this
    // value and not to an older one.
    cell->setData(ShownRole, QString::fromStdString(value));
    cell->setToolTip(QString::fromStdString(value));
    StringGrid1->resizeRowToContents(cell->row());
    filling_ = wasFilling;
}

// Removes the rows and forgets the remembered row numbers, which would otherwise point into the
// rows of the next item.
void TFormProperties::clearRows()
{
    filling_ = true;
    StringGrid1->setRowCount(0);
    filling_ = false;
    rowFirstDataCluster_ = rowOverallSize_ = rowFileCount_ = rowFolderCount_ = -1;
}

// Gives the row counted from 1, or -1 when the key has no row, as with the internal rows while
// ShowInternals is off.
int TFormProperties::rowOf(const std::string& key) const
{
    if (key.empty()) return -1;
    for (int row = 0; row < StringGrid1->rowCount(); ++row)
        if (const QTableWidgetItem* name = StringGrid1->item(row, ColumnProperty);
            name && name->data(KeyRole).toString().toStdString() == key)
            return row + 1;
    return -1;
}

// An empty text stands both for a missing row and for a row whose value is empty.
std::string TFormProperties::valueOf(const std::string& key) const
{
    const int row = rowOf(key);
    const QTableWidgetItem* cell = row > 0 ? StringGrid1->item(tableRow(row), ColumnValue) : nullptr;
    return cell ? cell->text().toStdString() : std::string();
}

// The item's place in the results: its folders from the volume down, and
// its name.
static std::string ItemPath(const TVolumeItem& item)
{
    std::string path = item.name;
    int depth = 0;
    // A folder without a parent is the top one and is left out, so a file in "docs" below it gives
    // "docs/a.txt". The depth limit ends the walk even if damaged parent links form a ring.
    for (const TVolumeItem* folder = item.parent; folder && folder->parent && depth < TVolumeItem::walkMaxDepth;
         folder = folder->parent, ++depth)
        path = folder->name + "/" + path;
    return path;
}

// Adds the rows of the item, then those of its volume if it has one. The totals' rows stay empty
// until computeTotals writes them. If something throws on the way, SetItem resets filling_.
void TFormProperties::fillRows(TVolumeItem* item)
{
    filling_ = true;
    // The rows of the program's own bookkeeping, for the ones who debug it.
    const auto internalRow = [this](const std::string& key, const std::string& value) {
        if (ShowInternals) appendRow(key, value);
    };
    // Read once, so that the whole number and its two halves below always belong together.
    const int64_t cluster = item->getFirstDataCluster();
    appendRow("prop_itemname", item->name);
    appendRow("prop_itemPath", ItemPath(*item));
    appendRow("prop_itemsize", SizeWithText(item->getSize()));
    // The recorded size gets a row only where it differs from the size above.
    if (const int64_t recorded = item->getRecordedSize(); recorded != item->getSize())
        appendRow("prop_recordedSize", SizeWithText(recorded));
    internalRow("prop_itemId", std::to_string(item->getID()));
    internalRow("prop_itemParentId", std::to_string(item->getParentID()));
    internalRow("prop_itemFSRefOffset", std::to_string(item->getFSRefOffset()));
    internalRow("prop_itemFSChainStart", std::to_string(item->getFSChainStart()));
    internalRow("prop_itemClass", item->className());
    appendRow("prop_dateCreated", DateText(item->getDateCreated()));
    appendRow("prop_DateModified", DateText(item->getDateModified()));
    appendRow("prop_DateLastWrite", DateText(item->getDateLastWrite()));
    // Some file systems, FAT among them, keep only the day of the last access; the time of day is
    // then left out.
    appendRow("prop_DateLastAccess", DateText(item->getDateLastAccess(), item->hasLastAccessTimeOfDay()));
    internalRow("prop_firstdatablock", std::to_string(item->getFirstDataBlock()));
    appendRow("prop_firstdataCluster", std::to_string(cluster));
    // The count just after adding is the new row's number counted from 1: the row at table index 4
    // makes the count 5. setValue expects this form.
    rowFirstDataCluster_ = StringGrid1->rowCount();
    // The cluster is split at 16 bits: 0x12345 gives a high half of 1 and a low half of 0x2345.
    // The high half can be edited, see applyEdit.
    internalRow("prop_firstdataClusterhigh", ClusterHalfText(cluster >> 16));
    internalRow("prop_firstdataClusterLow", ClusterHalfText(cluster & 0xFFFF));
    appendRow("prop_itemStatus", ItemStateText(*item));
    internalRow("prop_itemFlags", item->getStatusText());
    // Only where it holds: a file that lists whole looks sound otherwise.
    if (!item->isContainer() && item->isDataDamaged()) appendRow("prop_dataDamaged", DamagedText(*item));
    internalRow("prop_DBID", std::to_string(item->recordID));
    internalRow("prop_DBParentID", std::to_string(item->parentRecordID));
    // Most items carry no type: the row would stand empty.
    if (!item->mimeType.empty()) appendRow("prop_MimeType", item->mimeType);
    appendRow("prop_ForkADSInfo", item->getForkADSInfo());
    appendRow("prop_attributes", item->getAttributesText());
    // The row numbers of the three totals are kept, so that each progress report writes to them
    // without a search.
    appendRow("prop_overallsize", "");
    rowOverallSize_ = StringGrid1->rowCount();
    appendRow("prop_file_count", "");
    rowFileCount_ = StringGrid1->rowCount();
    appendRow("prop_folder_count", "");
    rowFolderCount_ = StringGrid1->rowCount();
    // A blank row between item and volume; rowOf never returns it, since it refuses an empty key.
    appendRow("", "");

    if (TVolume* volume = item->volume) {
        TDisk* disk = volume->disk;
        // Stays 0 without a disk, and the division further down is skipped for 0.
        const uint32_t blockSize = disk ? disk->getBlockSize() : 0;
        internalRow("prop_volClass", volume->className());
        appendRow("prop_VolName", volume->name);
        // The offset the user can check with the disk's own tools: a volume
        // a scan found lies inside a partition of its own that starts
        // where the volume does.
        appendRow("prop_VolDiskOfs", std::to_string(disk ? ByteOffsetOnDevice(*disk, volume->diskOffset)
                                                         : volume->diskOffset));
        appendRow("prop_volClusSize", std::to_string(volume->getAllocationBlockSize()));
        appendRow("prop_volTotalCluster", std::to_string(volume->getTotalClusterCount()));
        internalRow("prop_volBlkDiskOfs", std::to_string(blockSize ? volume->diskOffset / blockSize : 0));
        // The status in words is for ordinary users; the form with internals replaces it when
        // those rows are shown.
        appendRow("prop_volStatus", ShowInternals ? volume->getStatusText() : volume->getStatusWords());
        internalRow("prop_volPhysicalBlockOfs", std::to_string(disk ? disk->getPhysicalBlockOfs() : 0));
        internalRow("prop_volDBID", std::to_string(volume->recordID));
        if (auto* ntfs = dynamic_cast<TNTFSVolume*>(volume); ntfs && ntfs->ntfsparams) {
            internalRow("prop_volBytesPerFileRec", std::to_string(ntfs->ntfsparams->BytesPerFileRecord));
            internalRow("prop_volBytesPerIndxBlk", std::to_string(ntfs->ntfsparams->BytesPerIndexBlock));
        }
        if (auto* fat = dynamic_cast<TFATVolume*>(volume); fat && fat->fat) {
            // As an unsigned number even a negative type lies beyond the table, so the one
            // comparison below catches every unknown type.
            const auto type = static_cast<uint32_t>(fat->fat->fatType);
            appendRow("prop_fattype", type < std::size(FatTypeNames) ? FatTypeNames[type] : FatTypeNames[0]);
            internalRow("prop_fat_usefatno", std::to_string(fat->fat->useFat));
        }
    }
    // Fitted once, when all rows are in place, since the longest name sets the column's width.
    fitColumns();
    filling_ = false;
}

// Shows an item: fills its rows, opens the window and then counts the totals, which can take long.
// A null item changes nothing, so the earlier one stays. The call can come from within a running
// calculation, whose cancel check processes events.
void TFormProperties::SetItem(TVolumeItem* item)
{
    if (!item) return;
    Log(TLogLevel::Info, "TFormProperties.SetItem");
    // A calculation still running for an earlier item stops at its next
    // check and writes nothing more.
    ++generation_;
    item_ = item;
    clearRows();
    try {
        fillRows(item);
    } catch (...) {
        // Left set, the flag would make the window ignore every later edit. The rows added so far
        // are shown, and the caller gets the exception.
        filling_ = false;
        show();
        throw;
    }
    // The window has to be visible before the totals start, because their cancel check stops the
    // walk as soon as it is not.
    show();
    if (item->volume) computeTotals(item);
}

// Walks the item's tree on this thread and writes the sums into the three rows as they grow. The
// window stays responsive only through the events processed in the cancel check, so anything a
// user can do here may happen in the middle of the walk.
void TFormProperties::computeTotals(TVolumeItem* item)
{
    // Clears an Escape meant for an earlier calculation, which would stop this one at its first
    // check.
    cancelTotals_ = false;
    // The number in force at the start; SetItem and dropItem raise generation_, and the difference
    // tells this calculation that its item is no longer the one shown.
    const uint64_t generation = generation_;
    TCalcOverAllSizeParams params(0);
    params.recursive = true;
    params.OnCheckCancel = [this, generation](TBaseObject*, TGeneralParams&) {
        // Events come first, so that the test below already sees a new item, a closed window or a
        // pressed Escape.
        QApplication::processEvents();
        return generation != generation_ || !isVisible() || cancelTotals_;
    };
    params.OnProgress = [this, generation](TBaseObject*, TGeneralParams& progress) {
        // A late report of an earlier item would otherwise write its sums into the rows of the new
        // one.
        if (generation != generation_) return;
        const auto& totals = static_cast<TCalcOverAllSizeParams&>(progress);
        setValue(rowOverallSize_, SizeToText(totals.overallSize));
        setValue(rowFileCount_, std::to_string(totals.overAllCount));
        setValue(rowFolderCount_, std::to_string(totals.overAllFolderCount));
    };
    // A count and not a flag: a SetItem called while events are processed starts a second
    // calculation inside the first, and the end of the inner one must not mark the outer one as
    // finished.
    ++totalsDepth_;
    try {
        item->calcOverAllSize(params);
    } catch (...) {
        --totalsDepth_;
        throw;
    }
    --totalsDepth_;
    // The walk reports after each child; the last totals are shown as well
    // when it ended without a report (an empty folder, a single file).
    if (generation == generation_ && !params.cancelOperation) params.OnProgress(nullptr, params);
}

// Forgets the item and empties the list while the window stays as it is. It has to run before the
// item is destroyed, since the buttons and the menu read item_ later. With nothing shown it
// returns at once.
void TFormProperties::dropItem()
{
    if (!item_ && StringGrid1->rowCount() == 0) return;
    Log(TLogLevel::Info, "TFormProperties.dropItem");
    ++generation_;
    item_ = nullptr;
    clearRows();
}

// The titles and then all rows, with tabs between the columns and CR LF after each line. The first
// column is blank, so each line begins with a tab.
std::string TFormProperties::gridText() const
{
    std::string text;
    for (int column = 0; column < StringGrid1->columnCount(); ++column) {
        if (column > 0) text += '\t';
        if (const QTableWidgetItem* header = StringGrid1->horizontalHeaderItem(column))
            text += header->text().toStdString();
    }
    text += "\r\n";
    for (int row = 0; row < StringGrid1->rowCount(); ++row) {
        for (int column = 0; column < StringGrid1->columnCount(); ++column) {
            if (column > 0) text += '\t';
            if (const QTableWidgetItem* cell = StringGrid1->item(row, column)) text += cell->text().toStdString();
        }
        text += "\r\n";
    }
    return text;
}

// A report text in fixed English, read from the item and its volume directly and not from the
// list, so it depends neither on the window's language nor on ShowInternals. Without an item it is
// empty.
std::string TFormProperties::itemSummary() const
{
    TVolumeItem* item = item_;
    if (!item) return {};
    // Begins with its own line break, so it can follow any text directly.
    const std::string rule = "\r\n" + std::string(40, '-');
    const int64_t size = item->getSize();
    std::string text = rule;
    // The break goes before each part and not after it, so the text never ends in a stray line
    // break while it is built.
    const auto line = [&text](const std::string& part) { text += "\r\n" + part; };
    line(Format("Item properties of %s, size: %d bytes (%s):", item->name, size,
                SizeToText(static_cast<uint64_t>(std::max<int64_t>(size, 0)))));
    line(Format("ID=%d, Parent ID=%d, Database ID=%d, Database Parent ID=%d", item->getID(), item->getParentID(),
                item->recordID, item->parentRecordID));
    line(Format("File system entry offset=%d, Classname=%s", item->getFSRefOffset(), std::string(item->className())));
    line(Format("Creation date: %s, Modification date: %s", UnixTimeToText(item->getDateCreated()),
                UnixTimeToText(item->getDateModified())));
    line(Format("Date of last write operation: %s, Date of last access: %s", UnixTimeToText(item->getDateLastWrite()),
                UnixTimeToText(item->getDateLastAccess())));
    line(Format("First data block=%d", item->getFirstDataBlock()));
    line(Format("Mime type: %s; Status=%s", item->mimeType, item->getStatusText()));
    line(Format("File Attributes: %s", item->getAttributesText()));
    line(Format("Forks / Alternative Data Streams: %s", item->getForkADSInfo()));
    if (TVolume* volume = item->volume) {
        line(Format("This item is located on volume: %s", volume->name));
        line(Format("Volume class: %s, volume disk offset=%d, byte offset/shifting=%d",
                    std::string(volume->className()), volume->diskOffset,
                    volume->disk ? volume->disk->getPhysicalBlockOfs() : 0));
        line(Format("Allocation block size=%d, Allocation block count=%d", volume->getAllocationBlockSize(),
                    volume->getTotalClusterCount()));
        line(Format("Volume status: %s", volume->getStatusText()));
    }
    // This break and the one inside the rule leave an empty line above the closing rule.
    text += "\r\n" + rule;
    return text;
}

// The window is only hidden and keeps its item and rows; totals still running stop at their next
// check, since it is no longer visible.
void TFormProperties::ButtonOkClick() { hide(); }

// Writes the fixed summary of itemSummary, while the menu entry of the same name writes the list
// as it is shown.
void TFormProperties::ButtonAddClick()
{
    if (!item_) return;
    try {
        LogReportEntry(itemSummary());
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TFormProperties.ButtonAddClick: %s", std::string(e.what()));
    }
}

// A line naming the item goes before the list, so that the pasted text says what it belongs to.
void TFormProperties::MenuItemCopyAllToClipbrdClick()
{
    if (!item_) return;
    QGuiApplication::clipboard()->setText(
        QString::fromStdString(LangFmt("prop_ofitem", item_->name) + "\r\n" + gridText()));
}

// Copies one row in the form gridText uses, below the line that names the item, but without the
// column titles.
void TFormProperties::MenuItemCopyRowToClipbrdClick(int row)
{
    if (!item_ || row <= 0 || row >= StringGrid1->rowCount()) return;
    std::string line;
    for (int column = 0; column < StringGrid1->columnCount(); ++column) {
        if (column > 0) line += '\t';
        if (const QTableWidgetItem* cell = StringGrid1->item(tableRow(row), column)) line += cell->text().toStdString();
    }
    QGuiApplication::clipboard()->setText(
        QString::fromStdString(LangFmt("prop_ofitem", item_->name) + "\r\n" + line + "\r\n"));
}

// Sends the same text to the report that copying everything puts on the clipboard, in the window's
// language.
void TFormProperties::MenuItemCopyToScanReportClick()
{
    if (!item_) return;
    LogReportEntry(LangFmt("prop_ofitem", item_->name) + "\r\n" + gridText());
}

// Changes a cell as if the user had typed: filling_ is not set, so the table's signal leads to
// StringGrid1EditingDone with all its checks.
void TFormProperties::editValue(int row, const std::string& text)
{
    if (QTableWidgetItem* cell = StringGrid1->item(tableRow(row), ColumnValue))
        cell->setText(QString::fromStdString(text));
}

// Takes a changed cell to its key, lets applyEdit check and apply the text, and then shows either
// the new value or the one before it.
void TFormProperties::StringGrid1EditingDone(QTableWidgetItem* cell)
{
    // The filling_ test keeps out the program's own writes, among them the setValue calls below,
    // which would otherwise lead back here.
    if (filling_ || !item_ || !cell || cell->column() != ColumnValue) return;
    const QTableWidgetItem* name = StringGrid1->item(cell->row(), ColumnProperty);
    const std::string key = name ? name->data(KeyRole).toString().toStdString() : std::string();
    if (key.empty()) return;
    const std::string text = cell->text().toStdString();
    // Only these three keys reach applyEdit, whose last part relies on it: there a key that
    // matched neither test above must be the disk offset.
    if (key != "prop_firstdataClusterhigh" && key != "prop_volClusSize" && key != "prop_VolDiskOfs") return;
    if (!applyEdit(key, text)) {
        // The cell shows the value in force again.
        setValue(cell->row() + 1, cell->data(ShownRole).toString().toStdString());
        return;
    }
    // The text is already in the cell; this call records it as the value to return to and renews
    // the tip and the row's height.
    setValue(cell->row() + 1, text);
}

// The log line is written in any case, the message only when ShowRefusal is set.
void TFormProperties::refuse(const std::string& key, const std::string& text)
{
    LogFmt(TLogLevel::Warning, "TFormProperties: refused %s=%s", key, text);
    if (ShowRefusal) ShowRefusal(LangText("gui_Error"), LangFmt("prop_invalidvalue", text, LangText(key)));
}

// Returns false only for a refused value; true also covers an edit that has no effect. The caller
// has checked that item_ is set. A text that is no number leaves the value empty, which each
// branch tests before using it.
bool TFormProperties::applyEdit(const std::string& key, const std::string& text)
{
    const std::optional<int64_t> value = ParseInteger(text);
    TVolumeItem* item = item_;
    TVolume* volume = item->volume;
    if (key == "prop_firstdataClusterhigh") {
        auto* fatItem = dynamic_cast<TFATVolumeItem*>(item);
        // Only a FAT item has a high word; elsewhere the edit has no effect.
        if (!fatItem) return true;
        // The high half has 16 bits, so 0 to 65535 is the full range.
        if (!value || *value < 0 || *value > 0xFFFF) {
            refuse(key, text);
            return false;
        }
        // Only the upper half is replaced: with a low half of 5, a typed 2 gives 2 * 65536 + 5 =
        // 131077.
        const int64_t cluster = (*value << 16) | (fatItem->getFirstDataCluster() & 0xFFFF);
        fatItem->setDataCluster(cluster);
        LogFmt(TLogLevel::Info, "TFormProperties: first data cluster of %s set to %d", item->name, cluster);
        // The rows are filled from the item after the change, so they show what it now holds and
        // not what was typed.
        setValue(rowFirstDataCluster_, std::to_string(fatItem->getFirstDataCluster()));
        setValue(rowOf("prop_firstdataClusterLow"), ClusterHalfText(fatItem->getFirstDataCluster() & 0xFFFF));
        return true;
    }
    if (!volume) return true;
    if (key == "prop_volClusSize") {
        // Without a disk, 512 bytes serve as the block size for the check below.
        const int64_t blockSize = volume->disk ? volume->disk->getBlockSize() : 512;
        // A cluster has to be a whole number of blocks: with 512-byte blocks 4096 passes and 1000
        // is refused. The test for a block size of 0 must stay before the remainder, which would
        // divide by it. The upper bound keeps the cast below from cutting the value.
        if (!value || *value <= 0 || *value > std::numeric_limits<int32_t>::max() || blockSize <= 0 ||
            *value % blockSize != 0) {
            refuse(key, text);
            return false;
        }
        volume->setAllocationBlockSize(static_cast<int32_t>(*value));
        LogFmt(TLogLevel::Info, "TFormProperties: cluster size of %s set to %d", volume->name, *value);
        return true;
    }
    // The row shows the offset on the device; the volume keeps it within
    // the partition it lies in.
    const int64_t diskSize = volume->disk ? volume->disk->getSize() : std::numeric_limits<int64_t>::max();
    // The place on the device where the partition's byte 0 lies; 0 without a disk.
    const int64_t start = volume->disk ? ByteOffsetOnDevice(*volume->disk, 0) : 0;
    // The distance from the start is compared with the size, since start plus size could overflow
    // when the size is the largest int64_t, as it is without a disk.
    if (!value || *value < start || *value - start >= diskSize) {
        refuse(key, text);
        return false;
    }
    // Turns the shown offset back into the kept one: with a start of 1048576, a typed 1049088 is
    // stored as 512.
    volume->setDiskOffset(*value - start);
    LogFmt(TLogLevel::Info, "TFormProperties: disk offset of %s set to %d", volume->name, *value - start);
    return true;
}

}  // namespace vestrel
