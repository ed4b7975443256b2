// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/smartwindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QHeaderView>
#include <QHideEvent>
#include <QMenu>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTableWidget>
#include <QTextCursor>
#include <QVBoxLayout>
#include <exception>
#include <mutex>
#include <vector>

#include "browsers/diskname.h"
#include "browsers/toolwindowmanners.h"
#include "core/byteorder.h"
#include "core/format.h"
#include "core/lang.h"
#include "core/logging.h"
#include "disks/disks.h"
#include "disks/smart.h"
#include "disks/smartdb.h"

namespace vestrel {

namespace {

// Inside a QObject class a plain tr means QObject::tr, which hides the program's own. The window's
// texts go through here to reach the right one.
QString Text(std::string_view key) { return QString::fromStdString(vestrel::tr(key)); }

constexpr int ColumnCount = 7;
// Both SMART blocks hold a 2-byte revision and then 30 entries of 12 bytes, so reading them takes
// 2 + 30 * 12 = 362 bytes.
constexpr int EntryCount = 30;
constexpr int EntrySize = 12;
const QColor CriticalBackground(0xFF, 0x80, 0x80);
const QColor AlternateRow(0xFB, 0xF5, 0xEC);

}  // namespace

// The lines of the log sink, which may log on any thread, waiting for the
// main thread. The window is reached only while it lives and the view is on;
// a drain is posted once for every batch, not once per line.
struct TFormSMART::TLogQueue {
    // Guards every field below. It is not recursive, so nothing that may log can run while it is
    // held: the sink would come back into add() on the same thread.
    std::mutex lock;
    TFormSMART* window = nullptr;
    bool enabled = false;
    // True from the posting of a drain until take() runs. Three lines logged in that time make one
    // call that delivers all three; a fourth after it posts the next.
    bool drainPosted = false;
    std::vector<std::string> lines;

    // Runs on whichever thread logs. Lines that come while the view is off are dropped, not kept
    // for later.
    void add(const std::string& line)
    {
        std::lock_guard guard(lock);
        if (!window || !enabled) return;
        lines.push_back(line);
        if (drainPosted) return;
        drainPosted = true;
        // Under the lock: the window cannot go before the call is posted,
        // and Qt drops what is posted to a window that has gone.
        TFormSMART* target = window;
        QMetaObject::invokeMethod(target, [target] { target->deliverLogLines(); }, Qt::QueuedConnection);
    }
    // The flag falls and the lines leave under one lock. A line added just after finds the flag
    // down and posts its own drain, so none is left lying in the queue.
    std::vector<std::string> take()
    {
        std::lock_guard guard(lock);
        drainPosted = false;
        return std::exchange(lines, {});
    }
};

// Builds the widgets, then hooks the queue to the logger and reads the attribute list. The view
// stays off until SetDisk() is given a disk with a drive, so nothing logged here shows in the
// window.
TFormSMART::TFormSMART(QWidget* parent) : QWidget(parent, Qt::Window), logQueue_(std::make_shared<TLogQueue>())
{
    Log(TLogLevel::Info, "TFormSMART.FormCreate");
    setWindowTitle(Text("smart_formcaption"));
    resize(851, 480);
    GiveToolWindowManners(*this);
    auto* layout = new QVBoxLayout(this);
    Splitter1 = new QSplitter(Qt::Vertical, this);
    layout->addWidget(Splitter1);
    GroupBoxDiskInfo = new QGroupBox(Text("smart_diskinfo"), Splitter1);
    auto* infoLayout = new QVBoxLayout(GroupBoxDiskInfo);
    MemoDiskInfo = new QPlainTextEdit(GroupBoxDiskInfo);
    MemoDiskInfo->setReadOnly(true);
    // A long line breaks at the box's edge: no sideways scrolling.
    MemoDiskInfo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    infoLayout->addWidget(MemoDiskInfo);
    GroupBoxSMARTList = new QGroupBox(Text("smart_attrlist"), Splitter1);
    auto* listLayout = new QVBoxLayout(GroupBoxSMARTList);
    StringGrid1 = new QTableWidget(0, ColumnCount, GroupBoxSMARTList);
    StringGrid1->setHorizontalHeaderLabels({Text("smart_idvalue"), Text("smart_name"), Text("smart_currentvalue"),
                                            Text("smart_worstvalue"), Text("smart_treshold"), Text("smart_status"),
                                            Text("smart_rawvalue")});
    StringGrid1->verticalHeader()->hide();
    StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The values are as wide as their titles and cells; the name takes the
    // rest, so that every column shows without scrolling sideways.
    for (int column = 0; column < ColumnCount; ++column)
        StringGrid1->horizontalHeader()->setSectionResizeMode(column, column == 1 ? QHeaderView::Stretch
                                                                                  : QHeaderView::ResizeToContents);
    // Without this policy Qt does not send the customContextMenuRequested signal that opens the
    // menu below.
    StringGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
    listLayout->addWidget(StringGrid1);
    MemoDescr = new QPlainTextEdit(GroupBoxSMARTList);
    MemoDescr->setReadOnly(true);
    MemoDescr->setFixedHeight(76);
    listLayout->addWidget(MemoDescr);
    Splitter1->setSizes({131, 330});

    PopupMenuSMART = new QMenu(this);
    MenuItemCopy = PopupMenuSMART->addAction(Text("smart_popup_copy"));
    connect(MenuItemCopy, &QAction::triggered, this, [this] {
        // An exception must not leave a slot and run through Qt's event loop, so it ends here as a
        // log line.
        try {
            MenuItemCopyClick();
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "TFormSMART.MenuItemCopyClick: %s", std::string(e.what()));
        }
    });
    // A scroll area gives the position in the coordinates of its viewport, so the viewport does
    // the mapping; the table itself would be off by its header and frame.
    connect(StringGrid1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenuSMART->popup(StringGrid1->viewport()->mapToGlobal(at)); });
    // The signal gives the row first, the handler takes the column first, hence the swap.
    connect(StringGrid1, &QTableWidget::currentCellChanged, this,
            [this](int row, int column, int, int) { StringGrid1SelectCell(column, row); });

    SMARTReader = std::make_unique<TWinSMART>();
    logQueue_->window = this;
    if (globalLogger) {
        // The sink belongs to the logger and can outlive the window. It holds the queue weakly, so
        // once the window has gone the lock yields nothing and the line is dropped.
        std::weak_ptr<TLogQueue> queue = logQueue_;
        globalLogger->AddSink(std::make_unique<TCallbackLogSink>(
            globalLogger->level(), [queue](TLogLevel, const std::string& line) {
                if (auto shared = queue.lock()) shared->add(line);
            }));
    }
    smartAttrs.clear();
    smartAttrsCount = 0;
    Log(TLogLevel::Info, "Reading smart.db...");
    ReadsmartAttrsListFromFile();
    Log(TLogLevel::Info, "..done!");
}

// Taking the lock waits for an add() under way on another thread, which then has posted its call
// to a window still alive. The guard is released at the end of this body, before the queue member
// itself goes.
TFormSMART::~TFormSMART()
{
    std::lock_guard guard(logQueue_->lock);
    logQueue_->window = nullptr;
    logQueue_->enabled = false;
}

// A hidden window collects no more lines; showing it does not turn the view on again, only
// SetDisk() does. The inner block frees the lock before Qt's own handler runs.
void TFormSMART::hideEvent(QHideEvent* event)
{
    {
        std::lock_guard guard(logQueue_->lock);
        logQueue_->enabled = false;
    }
    QWidget::hideEvent(event);
}

// Called through the event loop, so on the window's thread, where widgets may be touched. The
// lines are taken out first and appended with the lock free.
void TFormSMART::deliverLogLines()
{
    for (const std::string& line : logQueue_->take()) LogLineToMemo(line);
}

void TFormSMART::LogLineToMemo(const std::string& line) { MemoDiskInfo->appendPlainText(QString::fromStdString(line)); }

// SMART data belongs to a whole drive, so a partition answers with the path of its parent disk.
// The cast of a null disk is null too, and the answer is then empty.
std::string TFormSMART::drivePath() const
{
    auto* partition = dynamic_cast<TPartition*>(disk);
    if (partition && partition->getParentDisk()) return partition->getParentDisk()->getDevicePath();
    return disk ? disk->getDevicePath() : std::string();
}

// The order matters: the old text and waiting lines go, the view is switched, and only then is
// anything logged, since the log lines are what fills the information box. The disk is kept as a
// plain pointer and not owned. Null is stored, but leaves the window's contents as they are.
void TFormSMART::SetDisk(TDisk* newDisk)
{
    disk = newDisk;
    if (!disk) return;
    MemoDiskInfo->clear();
    // An image file has no drive to ask: the user reads why in a sentence,
    // and the program's log lines about it stay in the log file.
    const bool noDrive = drivePath().empty();
    {
        std::lock_guard guard(logQueue_->lock);
        // Lines still waiting tell of the earlier disk. A drain already posted stays posted and
        // will carry the new disk's lines, so its flag is left alone.
        logQueue_->lines.clear();
        logQueue_->enabled = !noDrive;
    }
    if (noDrive) {
        // The view is off by now, so this line does not reach the box.
        LogFmt(TLogLevel::Info, "TFormSMART.SetDisk: disk.name=%s has no drive of this machine behind it",
               disk->getName());
        StringGrid1->setRowCount(0);
        MemoDescr->clear();
        MemoDiskInfo->setPlainText(QString::fromStdString(vestrel::trFmt("smart_noDriveOfThisMachine", DiskDisplayName(*disk))));
        return;
    }
    // These lines reach the box through the sink, and only when control is back in the event loop.
    LogFmt(TLogLevel::Info, "TFormSMART.SetDisk: disk.name=%s ; devicePath=%s; disk.ParentBaseBlock=%d",
           disk->getName(), disk->getDevicePath(), disk->getParentBaseBlock());
    if (auto* partition = dynamic_cast<TPartition*>(disk))
        LogFmt(TLogLevel::Info, "TFormSMART.SetDisk: disk is TPartition; firstBlock=%d, lastBlock=%d",
               partition->getFirstBlock(), partition->getLastBlock());
    StartSMARTAnalysis();
}

// Reads the drive of the current disk anew and fills the table, or empties it when no attributes
// came. Whether the read worked is judged by the data length alone.
void TFormSMART::StartSMARTAnalysis()
{
    if (!disk) return;
    const std::string path = drivePath();
    auto* partition = dynamic_cast<TPartition*>(disk);
    if (partition && partition->getParentDisk())
        Log(TLogLevel::Info, "TFormSMART.StartSMARTAnalysis: disk has a parentDisk - using physical parentDisk");
    // Data of an earlier drive must not pass for this one's.
    SMARTReader->attributeDataLength = 0;
    SMARTReader->thresholdDataLength = 0;
    SMARTReader->ReadSMART(path);
    if (SMARTReader->attributeDataLength > 0) {
        ShowSMARTData(SMARTReader->attributeData.data(), SMARTReader->thresholdData.data(), SMARTReader->modelNumber,
                      SMARTReader->thresholdDataLength, SMARTReader->attributeDataLength);
    } else {
        // No valid data: the rows of another drive would be wrong health data.
        StringGrid1->setRowCount(0);
        MemoDescr->clear();
    }
    MemoDiskInfo->moveCursor(QTextCursor::Start);
}

// Turns the two raw blocks into table rows and log lines. Both pointers must give 362 readable
// bytes whatever the lengths say: these are logged, and the threshold's decides whether its column
// is filled, but neither limits the loop.
void TFormSMART::ShowSMARTData(const uint8_t* attributes, const uint8_t* thresholds, const std::string& model,
                               int32_t thresholdLength, int32_t attributeLength)
{
    LogFmt(TLogLevel::Info, "SMART information for drive \"%s\"", model);
    LogFmt(TLogLevel::Info, "Attribute Structure Revision: %5u   Threshold Structure Revision: %5u",
           LE16(attributes), LE16(thresholds));
    LogFmt(TLogLevel::Info, "Attribute Structure Length: %5u     Threshold Structure Length: %5u",
           static_cast<uint32_t>(attributeLength), static_cast<uint32_t>(thresholdLength));
    Log(TLogLevel::Info, "");
    // The notes are logged, not written to the box directly; the sink brings them there along with
    // the other lines.
    for (const char* note :
         {"Note: Attributes with a red background are potential indicators of imminent electromechanical failure. "
          "If their threshold value is underrun, your drive health is at risk.",
          "Typically the current- and threshold values are normalized to 100%. 100 = very good, 0 = total failure.",
          "However the normalization can be also 254=very good. All values are vendor specific and are subject to "
          "change.",
          "The worst value indicates show worst value of the attribute ever occured.",
          "If the current value falls under the threshold value the table shows 'bad' status, else 'good' status",
          "The raw value is vendor specific and must be re-calculated via formula to get a human readable value."})
        Log(TLogLevel::Info, note);

    // The rows are built from nothing each time, so no cell or colour of an earlier reading stays.
    StringGrid1->setRowCount(0);
    MemoDescr->clear();
    for (int entry = 0; entry < EntryCount; ++entry) {
        // Skips the revision and the entries before: entry 0 starts at byte 2, entry 1 at byte 14.
        const uint8_t* attribute = attributes + 2 + entry * EntrySize;
        const uint8_t id = attribute[0];
        // An id of 0 marks an unused slot. It gets no row, so row numbers and entry numbers can
        // differ.
        if (id == 0) continue;
        const uint8_t current = attribute[3];
        const uint8_t worst = attribute[4];
        uint64_t raw = 0;
        // The raw value is six bytes, lowest first, so they are taken from the last to the first:
        // 10 27 00 00 00 00 in hex gives 0x2710, which is 10000.
        for (int b = 5; b >= 0; --b) raw = (raw << 8) | attribute[5 + b];
        // Thresholds are paired by slot, not by id, so both blocks must list the attributes in the
        // same order. The value is the byte after the entry's id.
        const uint8_t threshold = thresholds[2 + entry * EntrySize + 1];
        const TSmartAttrType* known = GetSmartAttrEntry(id);
        const std::string name = known ? known->name : std::string();
        // The value must lie above the threshold: 100 against 36 is good, while 36 against 36 is
        // already bad.
        const bool good = current > threshold;
        const std::string status = good ? "Good" : "Bad";

        const int row = StringGrid1->rowCount();
        // The row must exist before its cells are set; setItem() then hands each item to the
        // table, which deletes it.
        StringGrid1->setRowCount(row + 1);
        const std::string cells[ColumnCount] = {Format("0x%.2X/%3d", id, id),
                                                name,
                                                std::to_string(current),
                                                std::to_string(worst),
                                                thresholdLength != 0 ? std::to_string(threshold) : std::string(),
                                                status,
                                                std::to_string(raw)};
        for (int column = 0; column < ColumnCount; ++column) {
            auto* item = new QTableWidgetItem(QString::fromStdString(cells[column]));
            if (column != 1) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            StringGrid1->setItem(row, column, item);
        }
        // The id and the verdict are kept as data beside the shown text, so that styling and
        // selection need not parse the cells. Both must be set before styleRow() reads them.
        StringGrid1->item(row, 0)->setData(AttributeIdRole, id);
        StringGrid1->item(row, 5)->setData(GoodRole, good ? 1 : 0);
        styleRow(row);
        LogFmt(TLogLevel::Info, "0x%.2X/%3d  %-35s %3d %10s %3d %20s %3d %10s %s %7d", id, id, name, current, " ",
               worst, " ", threshold, " ", status, raw);
    }
}

// Two independent signs: the background tells that the attribute is a critical kind, whatever its
// value, and red text tells that this drive's value is bad. It needs all cells of the row in
// place.
void TFormSMART::styleRow(int row)
{
    const int id = StringGrid1->item(row, 0)->data(AttributeIdRole).toInt();
    const bool good = StringGrid1->item(row, 5)->data(GoodRole).toInt() == 1;
    const TSmartAttrType* known = GetSmartAttrEntry(id);
    // An id the attribute list does not know is never critical.
    const bool critical = known && known->fi > 0;
    for (int column = 0; column < ColumnCount; ++column) {
        QTableWidgetItem* item = StringGrid1->item(row, column);
        // The critical colour goes before the striping, which tints rows 1, 3, 5 and so on.
        if (critical)
            item->setBackground(CriticalBackground);
        else if (row % 2 == 1)
            item->setBackground(AlternateRow);
        if (!good) item->setForeground(Qt::red);
    }
}

// Shows the description of the row's attribute. The box is emptied first, so a row without a known
// attribute does not keep the text of the one before.
void TFormSMART::StringGrid1SelectCell(int, int row)
{
    MemoDescr->clear();
    // Qt reports row -1 when no cell is current any more, and while the table is being filled a
    // row can exist without its first item.
    if (row < 0 || row >= StringGrid1->rowCount() || !StringGrid1->item(row, 0)) return;
    const QVariant id = StringGrid1->item(row, 0)->data(AttributeIdRole);
    if (!id.isValid()) return;
    if (const TSmartAttrType* known = GetSmartAttrEntry(id.toInt())) {
        MemoDescr->setPlainText(QString::fromStdString(known->description));
        MemoDescr->moveCursor(QTextCursor::Start);
    }
}

// Copies the whole table, not just the selection: a line of titles, then one line for each row,
// with tabs between the cells so that a spreadsheet splits them into columns.
void TFormSMART::MenuItemCopyClick()
{
    QString text;
    for (int column = 0; column < ColumnCount; ++column)
        text += (column ? "\t" : "") + StringGrid1->horizontalHeaderItem(column)->text();
    text += "\n";
    for (int row = 0; row < StringGrid1->rowCount(); ++row) {
        for (int column = 0; column < ColumnCount; ++column) {
            const QTableWidgetItem* item = StringGrid1->item(row, column);
            // A missing cell still gets its tab, so the later cells stay under their titles.
            text += (column ? "\t" : "") + (item ? item->text() : QString());
        }
        text += "\n";
    }
    QApplication::clipboard()->setText(text);
}

}  // namespace vestrel
