// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/diskvieweroffsetswindow.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>

#include "browsers/toolwindowmanners.h"
#include "core/format.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/texts.h"
#include "engine/reporttext.h"
#include "tools/diskviewersearchwindow.h"
#include "tools/hexeditor.h"
#include "tools/spinedit64.h"

namespace vestrel {

// Keeps a list of byte offsets beside the disk viewer, added by hand or through AddEntry, and uses
// it to select bytes in the hex editor. A list item carries its offset as text and its length as
// item data; clicking it parses the text, sets the spin edit and moves the editor's selection. The
// spin edit in turn is held within the size of the editor's stream and shown in hexadecimal.
// Changes of the list go through updateCount to keep the label right, and the dumps are built from
// the list together with the pattern of FormSearch. Editor, DiskViewer and FormSearch may be null,
// and the handlers that need them then do nothing.
TFormOfs* FormOfs = nullptr;

namespace {

QString QText(const char* key) { return QString::fromStdString(vestrel::tr(key)); }

// Item data slot for the number of bytes at an offset. A length of 0 marks an item that selects
// nothing, such as the note of AddHitLimitNote.
constexpr int LengthRole = Qt::UserRole;

}  // namespace

TFormOfs::TFormOfs(QWidget* parent) : QDialog(parent)
{
    setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QText("diskviewer_ofsfrm_caption"));
    // The narrow window shows its title whole, and all of it on the screen.
    resize(std::max(192, TitleBarWidth(*this)), 322);
    KeepWholeOnScreen(*this);
    offsetsLabelText_ = vestrel::tr("diskviewer_lblOffsets");
    auto* layout = new QVBoxLayout(this);
    LabelOffsets = new QLabel(this);
    ListBoxOffsets = new QListWidget(this);
    ListBoxOffsets->setSelectionMode(QAbstractItemView::SingleSelection);
    // Items stay in the order they were added, which is also the numbering DumpLines gives them.
    ListBoxOffsets->setSortingEnabled(false);
    SpinEditOfs = new TSpinEdit64(this);
    SpinEditOfs->SetMaxValue(TFormSearch::MaxSearchPos);
    LabelHexOfs = new QLabel(this);
    ButtonAddToList = new QPushButton(QText("diskviewer_btnAddToList"), this);
    ButtonDeleteEntry = new QPushButton(QText("diskviewer_btnDeleteEntry"), this);
    ButtonDeleteList = new QPushButton(QText("diskviewer_btnDeleteList"), this);
    ButtonDumpToLog = new QPushButton(QText("diskviewer_btnDumpToLog"), this);
    ButtonDumpToClipBrd = new QPushButton(QText("diskviewer_btnDumpToClipBrd"), this);
    for (QWidget* widget : std::initializer_list<QWidget*>{LabelOffsets, ListBoxOffsets, SpinEditOfs, LabelHexOfs,
                                                          ButtonAddToList, ButtonDeleteEntry, ButtonDeleteList,
                                                          ButtonDumpToLog, ButtonDumpToClipBrd})
        layout->addWidget(widget);
    // Needs the label and the list to exist, so it comes after both are created. It shows the
    // count of 0 from the start.
    updateCount();

    // Builds a slot that logs a standard exception under the handler's name instead of letting it
    // out into Qt's event loop. The inner lambda outlives this call and so copies its captures;
    // the name may be kept as a pointer because the callers pass string literals.
    const auto guarded = [this](const char* where, void (TFormOfs::*handler)()) {
        return [this, where, handler] {
            try {
                (this->*handler)();
            } catch (const std::exception& e) {
                LogFmt(TLogLevel::Error, "TFormOfs.%s: %s", std::string(where), std::string(e.what()));
            }
        };
    };
    connect(ButtonAddToList, &QPushButton::clicked, this, guarded("ButtonAddToListClick", &TFormOfs::ButtonAddToListClick));
    connect(ButtonDeleteEntry, &QPushButton::clicked, this,
            guarded("ButtonDeleteEntryClick", &TFormOfs::ButtonDeleteEntryClick));
    connect(ButtonDeleteList, &QPushButton::clicked, this,
            guarded("ButtonDeleteListClick", &TFormOfs::ButtonDeleteListClick));
    connect(ButtonDumpToLog, &QPushButton::clicked, this, guarded("ButtonDumpToLogClick", &TFormOfs::ButtonDumpToLogClick));
    connect(ButtonDumpToClipBrd, &QPushButton::clicked, this,
            guarded("ButtonDumpToClipBrdClick", &TFormOfs::ButtonDumpToClipBrdClick));
    // Only a choice the user makes selects bytes in the grid.
    connect(ListBoxOffsets, &QListWidget::itemClicked, this,
            guarded("ListBoxOffsetsSelectionChange", &TFormOfs::ListBoxOffsetsSelectionChange));
    // Connected after the maximum was set, so the setup above does not run the handler.
    connect(SpinEditOfs, &TSpinEdit64::valueChanged, this, guarded("SpinEditOfsChange", &TFormOfs::SpinEditOfsChange));
}

TFormOfs::~TFormOfs()
{
    // Clears the global pointer only if it refers to this window; a pointer to another one stays.
    if (FormOfs == this) FormOfs = nullptr;
}

void TFormOfs::showEvent(QShowEvent* event)
{
    // The base class comes first because QDialog may place the window itself when it is shown,
    // which would undo the move below.
    QDialog::showEvent(event);
    if (!DiskViewer) return;
    // In the viewer's lower right corner, frame and all.
    const QRect viewer = DiskViewer->frameGeometry();
    const QSize outer = size() + FrameExtra(*this);
    // The right edges and the bottom edges are lined up: a viewer at x 100 and 800 wide with a
    // window of 200 gives 700. The lower bound of 0 applies if the window is larger than the space
    // left and above the viewer's corner.
    move(std::max(0, viewer.x() + viewer.width() - outer.width()), std::max(0, viewer.y() + viewer.height() - outer.height()));
}

// Counts list items of whatever sort, so three offsets and a limit note show 4. Has to be called
// after each change of the list, as nothing updates the label by itself.
void TFormOfs::updateCount()
{
    LabelOffsets->setText(QString::fromStdString(offsetsLabelText_ + Format(" %d", ListBoxOffsets->count())));
}

// Equal offsets are not merged; adding one twice gives two items. The decimal text is the sole
// store of the offset, and ListBoxOffsetsSelectionChange parses it again, so its format must stay
// a plain number.
void TFormOfs::AddEntry(int64_t offset, int32_t length)
{
    auto* item = new QListWidgetItem(QString::number(offset));
    item->setData(LengthRole, length);
    ListBoxOffsets->addItem(item);
    updateCount();
}

void TFormOfs::AddHitLimitNote(int32_t limit)
{
    auto* item = new QListWidgetItem(QString::fromStdString(trFmt("diskviewer_hitLimitReached", limit)));
    // Length 0 keeps a click on the note from selecting bytes, even if its translated text could
    // be read as a number.
    item->setData(LengthRole, 0);
    ListBoxOffsets->addItem(item);
    updateCount();
}

void TFormOfs::ButtonAddToListClick() { AddEntry(SpinEditOfs->Value(), 1); }

void TFormOfs::ButtonDeleteEntryClick()
{
    const int row = ListBoxOffsets->currentRow();
    // In Qt the current item need not be selected, so both are required before anything is
    // deleted.
    if (row < 0 || !ListBoxOffsets->currentItem() || !ListBoxOffsets->currentItem()->isSelected()) return;
    // takeItem hands the ownership back to the caller, so the item has to be deleted here.
    delete ListBoxOffsets->takeItem(row);
    updateCount();
}

void TFormOfs::ButtonDeleteListClick()
{
    ListBoxOffsets->clear();
    updateCount();
}

void TFormOfs::SpinEditOfsChange()
{
    if (!Editor || !Editor->Stream()) return;
    const int64_t size = Editor->StreamSize();
    qint64 value = SpinEditOfs->Value();
    if (value < 0) value = 0;
    // The last valid offset is size - 1: in a stream of 1000 bytes an entry of 1000 becomes 999.
    // For an empty stream that would be -1, so it is raised to 0.
    if (value >= size) value = std::max<int64_t>(size - 1, 0);
    // Writes back only a corrected value. Should that bring the handler in again, the value is
    // already in range and nothing more is set, so the calls end there.
    if (value != SpinEditOfs->Value()) SpinEditOfs->SetValue(value);
    LabelHexOfs->setText(QString::fromStdString(Format("0x%Xh", value)));
}

void TFormOfs::ListBoxOffsetsSelectionChange()
{
    if (!Editor) return;
    QListWidgetItem* item = ListBoxOffsets->currentItem();
    if (!item) return;
    const std::string text = item->text().toStdString();
    int64_t offset = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), offset);
    // The whole text has to be a number. A note that merely begins with digits is turned away
    // here, as is a number too large for 64 bits.
    if (error != std::errc() || end != text.data() + text.size()) return;
    SpinEditOfs->SetValue(offset);
    const int length = item->data(LengthRole).toInt();
    if (length <= 0) return;
    Editor->SetSelStart(offset);
    // The end of the selection is inclusive: offset 4096 with length 4 selects 4096 to 4099.
    Editor->SetSelEnd(offset + length - 1);
    Editor->GotoOffset(offset);
}

std::vector<std::string> TFormOfs::DumpLines() const
{
    const std::string pattern = FormSearch ? FormSearch->SearchBytes : std::string();
    std::vector<std::string> lines{trFmt("diskviewer_ofsdump_title", DiskName),
                                   trFmt("diskviewer_ofsdump_ansistr", pattern),
                                   trFmt("diskviewer_ofsdump_hexstr", HexDump(pattern.data(), pattern.size())),
                                   trFmt("diskviewer_ofsdump_numEntries", ListBoxOffsets->count())};
    for (int i = 0; i < ListBoxOffsets->count(); ++i) {
        const QListWidgetItem* item = ListBoxOffsets->item(i);
        // Entries are numbered from 1, and the limit note is listed like the others with length 0.
        lines.push_back(trFmt("diskviewer_ofsdump_entry", i + 1, item->text().toStdString(),
                              item->data(LengthRole).toInt()));
    }
    return lines;
}

void TFormOfs::ButtonDumpToLogClick()
{
    if (!FormSearch) return;
    Log(TLogLevel::Info, "TFormDiskViewer.ButtonDumpToLogClick");
    // At REPORT level the list becomes part of the scan report.
    for (const std::string& line : DumpLines()) LogReportEntry(line);
}

void TFormOfs::ButtonDumpToClipBrdClick()
{
    if (!FormSearch) return;
    Log(TLogLevel::Info, "ButtonDumpToClipBrdClick");
    std::string text;
    for (const std::string& line : DumpLines()) text += line + "\r\n";
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

}  // namespace vestrel
