// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/diskviewerwindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "browsers/diskname.h"
#include "browsers/toolwindowmanners.h"
#include "core/files.h"
#include "core/format.h"
#include "core/hexview.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/texts.h"
#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "engine/reporttext.h"
#include "engine/savingpath.h"
#include "tools/diskvieweroffsetswindow.h"
#include "tools/diskviewersearchwindow.h"
#include "tools/hexeditor.h"
#include "tools/spinedit64.h"

namespace vestrel {

// Shows the bytes of one disk at a time in a grid, with a side panel for position and selection.
// ShowDisk opens the disk, wraps it in a stream and gives that to Editor; cursor moves come back
// to CursorPanelUpdate, while typed offsets and block numbers go the other way, and Updating keeps
// the two from chasing each other. Each path that releases the disk takes the stream from the
// editor first, then destroys it, then closes the disk. Saving reads whole blocks from the disk
// itself and processes events meanwhile, so saving_ holds off closing and a second save.
TFormDiskViewer* FormDiskViewer = nullptr;

namespace {

QString QText(const char* key) { return QString::fromStdString(vestrel::tr(key)); }

}  // namespace

TFormDiskViewer::TFormDiskViewer(QWidget* parent) : QMainWindow(parent), Prompts(TToolPrompts::Dialogs(this))
{
    Log(TLogLevel::Debug, "TFormDiskViewer.FormCreate");
    // A window of its own beside the main window that owns it.
    setWindowFlags(windowFlags() | Qt::Window);
    resize(1085, 575);
    GiveToolWindowManners(*this);
    auto* central = new QWidget(this);
    auto* columns = new QVBoxLayout(central);
    columns->setContentsMargins(0, 0, 0, 0);
    Panel3 = new QLabel(central);
    Panel3->setFixedHeight(24);
    columns->addWidget(Panel3);
    auto* body = new QHBoxLayout;
    columns->addLayout(body, 1);
    Panel1 = new QWidget(central);
    auto* gridLayout = new QVBoxLayout(Panel1);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    Editor = new THexEditor(Panel1);
    gridLayout->addWidget(Editor);
    body->addWidget(Panel1, 1);
    Panel2 = new QWidget(central);
    // Room for the offsets' fields and labels, and no more: on a screen of
    // 800 pixels the grid beside it shows every byte of a row.
    Panel2->setFixedWidth(160);
    auto* side = new QVBoxLayout(Panel2);
    LabelByteOfs = new QLabel(QText("diskviewer_byteoffset"), Panel2);
    SpinEditCursorOfs = new TSpinEdit64(Panel2);
    SpinEditCursorOfs->SetMaxValue(MaxByteOffset);
    LabelHexOfs = new QLabel(Panel2);
    LabelBlockOfs = new QLabel(QText("diskviewer_blockoffset"), Panel2);
    LabelBlkOfsVal = new QLabel(Panel2);
    LabelBlkOfsVal->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    LabelDiskBlock = new QLabel(QText("diskviewer_diskblock"), Panel2);
    SpinEditCursorBlk = new TSpinEdit64(Panel2);
    SpinEditCursorBlk->SetMaxValue(MaxBlockNumber);
    LabelSelInfo = new QLabel(Panel2);
    LabelSelInfo->setMinimumHeight(48);
    LabelSelInfo->setWordWrap(true);
    for (QWidget* widget : std::initializer_list<QWidget*>{LabelByteOfs, SpinEditCursorOfs, LabelHexOfs, LabelBlockOfs,
                                                          LabelBlkOfsVal, LabelDiskBlock, SpinEditCursorBlk,
                                                          LabelSelInfo})
        side->addWidget(widget);
    side->addStretch(1);
    body->addWidget(Panel2);
    setCentralWidget(central);

    // These callbacks may come before a disk is shown; CursorPanelUpdate returns at once then.
    Editor->OnCursorMove = [this](int64_t offset) { CursorPanelUpdate(offset); };
    // A jump (a hit, an entry of the offset list) moves the panel along.
    Editor->OnJump = [this](int64_t offset) { CursorPanelUpdate(offset); };
    Editor->OnSelectionChange = [this](int64_t start, int64_t end) { SelectionLabelUpdate(start, end); };
    Editor->SetSearchPos(0);
    // -1 stands for hits at any offset, the same value the search window sets when its
    // block-offset box is not ticked.
    Editor->Searcher.BlockOffset = -1;
    connect(SpinEditCursorOfs, &TSpinEdit64::valueChanged, this, [this] { SpinEditCursorOfsChange(); });
    connect(SpinEditCursorBlk, &TSpinEdit64::valueChanged, this, [this] { SpinEditCursorBlkChange(); });

    setWindowTitle(QText("diskviewer_caption"));
    // The caption is looked up once and kept, as SelectionLabelUpdate puts it in front of the
    // numbers on each change of the selection.
    SelectionTemplate = vestrel::tr("diskviewer_selection");
    MenuItemSearch = menuBar()->addMenu(QText("diskviewer_menu_search"));
    MenuItemEdit = menuBar()->addMenu(QText("diskviewer_menu_edit"));
    PopupMenu1 = new QMenu(this);
    PMenuItemSetSearchStart = addCommand("PMenuItemSetSearchStart", "diskviewer_popup_setsearchstart",
                                         QKeySequence(Qt::CTRL | Qt::Key_T), &TFormDiskViewer::PMenuItemSetSearchStartClick);
    PMenuItemSearch = addCommand("PMenuItemSearch", "diskviewer_popup_search", QKeySequence(Qt::Key_F3),
                                 &TFormDiskViewer::PMenuItemSearchClick);
    PMenuItemSelStart = addCommand("PMenuItemSelStart", "diskviewer_popup_setselstart",
                                   QKeySequence(Qt::ALT | Qt::Key_1), &TFormDiskViewer::PMenuItemSelStartClick);
    PMenuItemSelEnd = addCommand("PMenuItemSelEnd", "diskviewer_popup_setselend", QKeySequence(Qt::ALT | Qt::Key_2),
                                 &TFormDiskViewer::PMenuItemSelEndClick);
    PMenuItemSelAll = addCommand("PMenuItemSelAll", "diskviewer_popup_selall", QKeySequence(Qt::CTRL | Qt::Key_A),
                                 &TFormDiskViewer::PMenuItemSelAllClick);
    PMenuItemAddOfs = addCommand("PMenuItemAddOfs", "diskviewer_popup_addofs", QKeySequence(Qt::CTRL | Qt::Key_O),
                                 &TFormDiskViewer::PMenuItemAddOfsClick);
    PMenuItemDumpToLog = addCommand("PMenuItemDumpToLog", "diskviewer_popup_dumptolog",
                                    QKeySequence(Qt::CTRL | Qt::Key_L), &TFormDiskViewer::PMenuItemDumpToLogClick);
    PMenuItemDumpToClipBrd = addCommand("PMenuItemDumpToClipBrd", "diskviewer_popup_dumpToClipbrd",
                                        QKeySequence(Qt::CTRL | Qt::Key_C), &TFormDiskViewer::PMenuItemDumpToClipBrdClick);
    PMenuItemSaveSelToFile = addCommand("PMenuItemSaveSelToFile", "diskviewer_popup_saveSelAsBinToFile",
                                        QKeySequence(Qt::CTRL | Qt::Key_S), &TFormDiskViewer::PMenuItemSaveSelToFileClick);
    PMenuItemSetDiskOfs = addCommand("PMenuItemSetDiskOfs", "diskviewer_popup_setdiskofs", QKeySequence(),
                                     &TFormDiskViewer::PMenuItemSetDiskOfsClick);
    PMenuItemResetDiskOfs = addCommand("PMenuItemResetDiskOfs", "diskviewer_popup_resetdiskofs", QKeySequence(),
                                       &TFormDiskViewer::PMenuItemResetDiskOfsClick);
    MenuItemSettings = addCommand("MenuItemSettings", "diskviewer_menu_settings", QKeySequence(Qt::CTRL | Qt::Key_F),
                                  &TFormDiskViewer::MenuItemSettingsClick);
    MenuItemResults = addCommand("MenuItemResults", "diskviewer_menu_results", QKeySequence(Qt::CTRL | Qt::Key_R),
                                 &TFormDiskViewer::MenuItemResultsClick);
    // The popup menu shows the commands in this order; the two that open the search windows go to
    // the main menu below.
    for (QAction* command : {PMenuItemSetSearchStart, PMenuItemSearch, PMenuItemSelStart, PMenuItemSelEnd,
                             PMenuItemSelAll, PMenuItemAddOfs, PMenuItemDumpToLog, PMenuItemDumpToClipBrd,
                             PMenuItemSaveSelToFile, PMenuItemSetDiskOfs, PMenuItemResetDiskOfs})
        PopupMenu1->addAction(command);
    MenuItemSearch->addAction(MenuItemSettings);
    MenuItemSearch->addAction(MenuItemResults);
    // The main menu's twins of the popup's selection commands, with their own captions.
    const std::pair<const char*, QAction*> editItems[] = {
        {"diskviewer_menu_setSelStart", PMenuItemSelStart},       {"diskviewer_menu_setSelEnd", PMenuItemSelEnd},
        {"diskviewer_menu_selectAll", PMenuItemSelAll},           {"diskviewer_menu_dumpSelToLog", PMenuItemDumpToLog},
        {"diskviewer_menu_dumpSelToClipBrd", PMenuItemDumpToClipBrd},
        {"diskviewer_menu_copySelToFile", PMenuItemSaveSelToFile}};
    for (const auto& [key, command] : editItems) {
        // The twin has no shortcut of its own: the same keys on two actions of one window would be
        // ambiguous to Qt and trigger neither. It triggers the popup's command, so both run the
        // same handler with the same catching of exceptions.
        QAction* item = MenuItemEdit->addAction(QText(key));
        connect(item, &QAction::triggered, command, &QAction::trigger);
    }
    // Qt sends customContextMenuRequested only under this policy.
    Editor->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Editor, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(Editor->mapToGlobal(at)); });

    // Only windows that exist by now learn of the viewer here, so they have to be created before
    // it for this to take effect.
    if (FormOfs) FormOfs->DiskViewer = this;
    if (FormSearch) FormSearch->DiskViewer = this;
}

TFormDiskViewer::~TFormDiskViewer()
{
    Log(TLogLevel::Debug, "TFormDiskViewer.FormDestroy");
    Editor->Searcher.StopRequested = true;
    // The editor must not keep a pointer to a stream that is gone, and the stream reads from Disk,
    // so the three steps go from the user of each object to the object used.
    Editor->SetStream(nullptr);
    DiskStream.reset();
    if (Disk) Disk->close();
    // The pointer is cleared only where it still names this viewer; another one may have taken its
    // place.
    if (FormOfs && FormOfs->DiskViewer == this) FormOfs->DiskViewer = nullptr;
    if (FormSearch && FormSearch->DiskViewer == this) FormSearch->DiskViewer = nullptr;
    if (FormDiskViewer == this) FormDiskViewer = nullptr;
}

// Makes one command from its object name, caption key, keys and handler. The name also goes into
// the log: an exception in the handler of PMenuItemSearch is logged under
// TFormDiskViewer.PMenuItemSearchClick and does not travel on into Qt's event loop.
QAction* TFormDiskViewer::addCommand(const char* name, const char* captionKey, const QKeySequence& keys,
                                     void (TFormDiskViewer::*handler)())
{
    auto* command = new QAction(QText(captionKey), this);
    command->setObjectName(QString::fromLatin1(name));
    command->setShortcut(keys);
    command->setShortcutContext(Qt::WindowShortcut);
    // Adding the action to the window lets its keys work while the menu that shows it is closed.
    addAction(command);
    // The lambda owns a copy of the name, as it runs long after this call has returned.
    connect(command, &QAction::triggered, this, [this, name = std::string(name), handler] {
        try {
            (this->*handler)();
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "TFormDiskViewer.%sClick: %s", name, std::string(e.what()));
        }
    });
    return command;
}

// ---- Showing and closing ----------------------------------------------------------

void TFormDiskViewer::ShowDisk(TDisk* disk)
{
    // Callers may pass null, which leaves the window as it is.
    if (!disk) return;
    LogFmt(TLogLevel::Info, "TFormDiskViewer.ShowDisk: %s", disk->getName());
    // A visible viewer keeps the disk it has: replacing it here would drop a stream in use without
    // closing its disk.
    if (isVisible()) {
        Log(TLogLevel::Info, "TFormDiskViewer.ShowDisk: second window instance is not allowed! Exiting.");
        return;
    }
    Disk = disk;
    Disk->open(false);
    // A negative size would become a huge number when cast to unsigned, so it is raised to 0 for
    // the readable form.
    const std::string sizes = " / " + SizeToText(static_cast<uint64_t>(std::max<int64_t>(Disk->getSize(), 0))) + " / " +
                              std::to_string(Disk->getSize()) + " Bytes";
    // This line carries the disk's own name and goes to the offset list, the dump header and the
    // proposed file name; the panel gets the display name instead.
    DiskLine = Disk->getName() + sizes;
    // The window names the disk as the disk list does, in the user's words.
    Panel3->setText(QString::fromStdString(DiskDisplayName(*Disk) + sizes));
    if (FormOfs) FormOfs->DiskName = DiskLine;
    DiskStream = std::make_unique<TDiskStream>(Disk);
    Editor->SetStream(DiskStream.get());
    // The block size is passed on again whenever a stream is set, as the next disk may have
    // another one.
    Editor->SetBlockSize(static_cast<int32_t>(Disk->getBlockSize()));
    if (FormSearch) FormSearch->SetSearchOfs(0);
    // The panel works with the block mask and shift of Disk, so it is filled only after the disk
    // is set.
    CursorPanelUpdate(0);
    show();
    Editor->setFocus();
}

// Releases the disk while the window stays open, so that TakeDiskBack can go on at the same place.
// Disk is null in between, and the methods that need one return early.
void TFormDiskViewer::LetGoOfDisk()
{
    if (!Disk) return;
    Log(TLogLevel::Info, "TFormDiskViewer.LetGoOfDisk");
    Editor->Searcher.StopRequested = true;
    // The view and cursor are read before the stream is taken away, while the editor still has a
    // position in it.
    keptTop_ = Editor->TopOffset();
    keptCursor_ = Editor->CursorOffset();
    Editor->SetStream(nullptr);
    DiskStream.reset();
    Disk->close();
    Disk = nullptr;
}

void TFormDiskViewer::TakeDiskBack(TDisk* disk)
{
    // With a disk still held there is nothing to take back, and opening another would leave the
    // first one open.
    if (Disk) return;
    if (!disk) {
        Log(TLogLevel::Info, "TFormDiskViewer.TakeDiskBack: the disk is gone, the viewer closes");
        close();
        return;
    }
    LogFmt(TLogLevel::Info, "TFormDiskViewer.TakeDiskBack: %s", disk->getName());
    Disk = disk;
    Disk->open(false);
    DiskStream = std::make_unique<TDiskStream>(Disk);
    // A search stopped by the let-go stays stopped: it held the old stream.
    Editor->SetStreamAt(DiskStream.get(), keptTop_, keptCursor_);
    Editor->SetBlockSize(static_cast<int32_t>(Disk->getBlockSize()));
    // The panel has no way to show a missing cursor, so a negative offset becomes 0.
    CursorPanelUpdate(std::max<int64_t>(Editor->CursorOffset(), 0));
}

void TFormDiskViewer::closeDisk()
{
    // The offset and search windows work on this disk's grid, so they go from the screen along
    // with it.
    if (FormOfs) FormOfs->hide();
    if (FormSearch) FormSearch->hide();
    Editor->SetStream(nullptr);
    DiskStream.reset();
    if (Disk) Disk->close();
    // With Disk null, a second call closes nothing again and a later TakeDiskBack may set a disk.
    Disk = nullptr;
}

void TFormDiskViewer::closeEvent(QCloseEvent* event)
{
    Log(TLogLevel::Info, "TFormDiskViewer.FormClose");
    if (saving_) {
        // The save reads this disk inside its own handler; it ends first.
        Log(TLogLevel::Info, "TFormDiskViewer.FormClose: refused while a selection is being saved");
        // Ignoring the event keeps the window, and with it the disk and the buffers of the running
        // save.
        event->ignore();
        return;
    }
    // The stop is requested before the stream goes, so that a search under way finds the request
    // when it gets control back.
    Editor->Searcher.StopRequested = true;
    QApplication::processEvents();
    closeDisk();
    event->accept();
}

// ---- Cursor panel and selection -----------------------------------------------------

void TFormDiskViewer::CursorPanelUpdate(int64_t offset)
{
    if (!Disk) return;
    // Setting the two spin boxes can run their change handlers, which would move the cursor and
    // selection again; they return while this is set.
    Updating = true;
    SpinEditCursorOfs->SetValue(offset);
    LabelHexOfs->setText(QString::fromStdString(Format("0x%Xh", offset)));
    // The mask gives the place within the block. At offset 1300 with blocks of 512 bytes, 1300 &
    // 511 is 276 and 1300 >> 9 is block 2.
    LabelBlkOfsVal->setText(QString::number(offset & Disk->getBlockSizeMask()));
    const uint32_t shift = Disk->getBlockSizeShift();
    // Shifting a 64-bit value by 64 or more is undefined in C++, hence the 0. The block comes from
    // the value the spin box holds, so the two boxes agree.
    SpinEditCursorBlk->SetValue(shift >= 64 ? 0 : SpinEditCursorOfs->Value() >> shift);
    Updating = false;
}

// A typed offset selects the byte there and scrolls to it. Changes that CursorPanelUpdate makes
// itself are left out by the first line.
void TFormDiskViewer::SpinEditCursorOfsChange()
{
    if (Updating) return;
    const int64_t target = SpinEditCursorOfs->Value();
    CursorPanelUpdate(target);
    Updating = true;
    Editor->SetSelStart(target);
    // An end of -1 stands for a selection of the start byte alone; SelectionLabelUpdate and
    // SelectionRange read it that way.
    Editor->SetSelEnd(-1);
    Updating = false;
    Editor->GotoOffset(target);
}

void TFormDiskViewer::SpinEditCursorBlkChange()
{
    if (Updating || !Disk) return;
    const uint32_t shift = Disk->getBlockSizeShift();
    const int64_t block = SpinEditCursorBlk->Value();
    // The block number must survive the shift without overflow: with a shift of 9 the highest one
    // allowed is 18014398509481983. A block beyond the limit is ignored.
    if (shift >= 63 || block > (INT64_MAX >> shift)) return;
    // This is the first byte of the block, so block 3 of 512 bytes leads to offset 1536.
    const int64_t target = block << shift;
    CursorPanelUpdate(target);
    Updating = true;
    Editor->SetSelStart(target);
    Editor->SetSelEnd(-1);
    Updating = false;
    Editor->GotoOffset(target);
}

void TFormDiskViewer::SelectionLabelUpdate(int64_t selStart, int64_t selEnd)
{
    if (selStart >= 0 && selEnd == -1) selEnd = selStart;
    // Both ends belong to the selection, and it may run backwards: 100 to 103 and 103 to 100 both
    // count 4 bytes.
    const int64_t count = std::abs(selEnd - selStart) + 1;
    LabelSelInfo->setText(QString::fromStdString(SelectionTemplate + "\r\n " + std::to_string(selStart) + " => " +
                                                 std::to_string(selEnd) + "\r\n" + std::to_string(count) +
                                                 " byte(s) / " + SizeToText(static_cast<uint64_t>(count))));
}

// Gives the selection with the lower offset first, whichever way it was made, and with both ends
// included. Without a start it returns false and leaves first and last untouched, so callers must
// check the result before using them.
bool TFormDiskViewer::SelectionRange(int64_t& first, int64_t& last) const
{
    const int64_t start = Editor->SelStart();
    if (start < 0) return false;
    const int64_t end = Editor->SelEnd() < 0 ? start : Editor->SelEnd();
    first = std::min(start, end);
    last = std::max(start, end);
    return true;
}

void TFormDiskViewer::PMenuItemSelStartClick()
{
    Log(TLogLevel::Info, "TFormDiskViewer.PMenuItemSelStartClick");
    Editor->SelectionActive = true;
    Editor->SetSelStart(Editor->CursorOffset());
    // The start is also kept here, apart from the editor, because PMenuItemSelEndClick writes it
    // back when the selection is finished.
    SelStartMark = Editor->CursorOffset();
    Editor->viewport()->update();
}

void TFormDiskViewer::PMenuItemSelEndClick()
{
    Log(TLogLevel::Info, "TFormDiskViewer.PMenuItemSelEndClick");
    Editor->SetSelEnd(Editor->CursorOffset());
    // The cursor has moved since the start was marked, so the start comes from the mark and not
    // from what the editor holds now.
    Editor->SetSelStart(SelStartMark);
    Editor->SelectionActive = false;
    Editor->viewport()->update();
}

void TFormDiskViewer::PMenuItemSelAllClick()
{
    Log(TLogLevel::Info, "TFormDiskViewer.PMenuItemSelAllClick");
    // An empty stream has no last byte; its end would come out as -1, which means a single byte.
    if (!Editor->Stream() || Editor->StreamSize() <= 0) return;
    Editor->SelectionActive = true;
    Editor->SetSelStart(0);
    // The end is the last byte itself: a stream of 1000 bytes is selected from 0 to 999.
    Editor->SetSelEnd(Editor->StreamSize() - 1);
    Editor->viewport()->update();
    Editor->SelectionActive = false;
}

// ---- Dumps ---------------------------------------------------------------------------

std::string TFormDiskViewer::DumpSelection()
{
    int64_t first = 0, last = 0;
    // No selection and one that is too large both give an empty string; only the second shows a
    // message.
    if (!SelectionRange(first, last)) return {};
    const int64_t count = last - first + 1;
    // The size is checked before DumpRange builds its text, as the whole dump is held in memory as
    // one string.
    if (count > HexDumpLimit) {
        Prompts.message(TToolMessageKind::Error, vestrel::tr("gui_Error"),
                        trFmt("diskviewer_dumpSelToLarge", SizeToText(HexDumpLimit)));
        return {};
    }
    return "\r\nHexdump of \"" + DiskLine + "\", selection area=" + std::to_string(first) + " to " +
           std::to_string(last) + " (" + std::to_string(count) + " bytes / " +
           SizeToText(static_cast<uint64_t>(count)) + ")\r\n" + Editor->DumpRange(first, last);
}

void TFormDiskViewer::PMenuItemDumpToLogClick()
{
    Log(TLogLevel::Info, "TFormDiskViewer.PMenuItemDumpToLogClick");
    // At REPORT level the dump becomes part of the scan report.
    LogReportEntry(DumpSelection());
}

void TFormDiskViewer::PMenuItemDumpToClipBrdClick()
{
    Log(TLogLevel::Info, "TFormDiskViewer.PMenuItemDumpToClipBrdClick");
    QApplication::clipboard()->setText(QString::fromStdString(DumpSelection()));
}

// ---- Offsets and search ----------------------------------------------------------------

void TFormDiskViewer::PMenuItemAddOfsClick()
{
    Log(TLogLevel::Info, "TFormDiskViewer.PMenuItemAddOfsClick");
    // A negative cursor offset is no place on the disk and does not go into the list.
    if (!FormOfs || Editor->CursorOffset() < 0) return;
    LogFmt(TLogLevel::Info, "TFormDiskViewer.PMenuItemAddOfsClick: adding offset manually: %d", Editor->CursorOffset());
    FormOfs->AddEntry(Editor->CursorOffset(), 1);
}

void TFormDiskViewer::PMenuItemSetSearchStartClick()
{
    Log(TLogLevel::Info, "TFormDiskViewer.PMenuItemSetSearchStartClick");
    if (!FormSearch) return;
    // SetSearchOfs does nothing without an editor, so the grid is connected before the position is
    // set.
    if (!FormSearch->Editor) FormSearch->SetEditor(Editor);
    FormSearch->SetSearchOfs(Editor->CursorOffset());
    LogFmt(TLogLevel::Info, "formSearch.SearchOfs=%d", FormSearch->SearchOfs());
}

void TFormDiskViewer::PMenuItemSearchClick()
{
    Log(TLogLevel::Info, "TFormDiskViewer.PMenuItemSearchClick");
    if (FormSearch) FormSearch->FindNext();
}

void TFormDiskViewer::MenuItemSettingsClick()
{
    if (!FormSearch) return;
    // The search window gets the grid on first use and keeps it from then on.
    if (!FormSearch->Editor) FormSearch->SetEditor(Editor);
    FormSearch->show();
}

void TFormDiskViewer::MenuItemResultsClick()
{
    if (!FormOfs) return;
    // Choosing an entry acts on the grid, so the list needs the editor before it is shown.
    if (!FormOfs->Editor) FormOfs->SetEditor(Editor);
    FormOfs->show();
}

// ---- Block shift -------------------------------------------------------------------------

void TFormDiskViewer::blockShiftChanged()
{
    // Blocks a cache holds were read with the old shift.
    if (auto* cache = dynamic_cast<TCachedDisk*>(Disk)) cache->invalidate();
    // The order matters: the cache is emptied and the listener told before the grid reloads, so
    // that what it reads comes with the new shift.
    if (OnBlockShiftChanged) OnBlockShiftChanged();
    Editor->GotoOffset(0);
    Editor->Reload();
}

void TFormDiskViewer::PMenuItemSetDiskOfsClick()
{
    Log(TLogLevel::Info, "TFormDiskViewer.PMenuItemSetDiskOfsClick");
    if (!Disk || Editor->CursorOffset() < 0) return;
    // Only the remainder within a block counts: a cursor at 1300 with blocks of 512 bytes gives a
    // shift of 276. The result is therefore smaller than the block size.
    const auto shift = static_cast<int32_t>(Editor->CursorOffset() % Disk->getBlockSize());
    LogFmt(TLogLevel::Info, "Setting physical block ofs=%d", shift);
    Disk->setPhysicalBlockOfs(shift);
    Editor->SetSelStart(shift);
    Editor->SetSelEnd(shift);
    blockShiftChanged();
}

void TFormDiskViewer::PMenuItemResetDiskOfsClick()
{
    Log(TLogLevel::Info, "TFormDiskViewer.MenuItemResetDiskOfsClick");
    if (!Disk) return;
    // A shift of 0 puts the blocks back at their plain positions; the selection goes to the first
    // byte along with it.
    Disk->setPhysicalBlockOfs(0);
    Editor->SetSelStart(0);
    Editor->SetSelEnd(0);
    blockShiftChanged();
}

// ---- Saving the selection --------------------------------------------------------------------

std::string TFormDiskViewer::ProposedFileName() const
{
    int64_t first = 0, last = 0;
    if (!SelectionRange(first, last)) return {};
    // DiskLine contains slashes between its parts, which a file name cannot hold, so it is
    // converted first. A selection from 100 to 115 ends the name with "_offset_100_to_115.img".
    return MakeValidFileName(DiskLine) + Format("_offset_%d_to_%d.img", first, last);
}

void TFormDiskViewer::saveProgress(int64_t done, int64_t total)
{
    // A total of 0 is raised to 1 to avoid a division by zero. With 1 of 3 MiB done the result is
    // 33.
    const auto percent = static_cast<int32_t>(std::llround(static_cast<double>(done) * 100.0 / static_cast<double>(std::max<int64_t>(total, 1))));
    if (progressView_) {
        progressView_->setPercent(percent);
        progressView_->addLog(Format("SaveSelProgress: %d %%", percent));
    }
    // Here pause, resume and cancel reach the save.
    QApplication::processEvents();
}

void TFormDiskViewer::PMenuItemSaveSelToFileClick()
{
    Log(TLogLevel::Info, "TFormDiskViewer.PMenuItemSaveSelToFileClick");
    int64_t first = 0, last = 0;
    // Events are processed during a save, so this command can be triggered again in the middle of
    // one; saving_ turns that call away.
    if (saving_ || !Disk || !SelectionRange(first, last)) return;
    const std::optional<std::string> chosen = Prompts.chooseSaveFile(ProposedFileName(), "img");
    if (!chosen) return;
    LogFmt(TLogLevel::Info, "savedialog1.filename=%s", *chosen);
    std::string reason;
    // Checked before anything is created, since making a file on the disk being read could already
    // overwrite the data to be saved.
    if (FileEndangersDisk(*chosen, Disk, reason)) {
        LogFmt(TLogLevel::Error, "TFormDiskViewer.PMenuItemSaveSelToFileClick: %s", reason);
        Prompts.message(TToolMessageKind::Error, vestrel::tr("gui_Error"),
                        trFmt("diskviewer_targetOnDisk", *chosen) + "\n\n" + reason);
        return;
    }
    // Made beside the name and checked as opened before it takes the name:
    // a link or a folder swapped in after the check above leads nowhere.
    auto made = std::make_unique<TNewFileUNC>(*chosen);
    if (made->valid() && FileEndangersDisk(made->DescriptorPath(), Disk, reason)) {
        LogFmt(TLogLevel::Error, "TFormDiskViewer.PMenuItemSaveSelToFileClick: %s", reason);
        Prompts.message(TToolMessageKind::Error, vestrel::tr("gui_Error"),
                        trFmt("diskviewer_targetOnDisk", *chosen) + "\n\n" + reason);
        return;
    }
    // The file takes its final name only here, after the second check has passed. A result of 0
    // means success, and any other is reported as an error number.
    if (const int error = made->valid() ? made->Commit() : errno) {
        const std::string text = trFmt("diskviewer_fileCreationError", *chosen);
        Prompts.message(TToolMessageKind::Error, vestrel::tr("gui_Error"), text);
        LogFmt(TLogLevel::Error, "%s: %s", std::string(std::strerror(error)), text);
        return;
    }
    auto file = std::make_unique<THandleStreamUNC>(made->Handle());
    // From here to the end of the method there is no early return: a saving_ left set would refuse
    // closing and further saves for good.
    saving_ = true;
    // Reset before the dialog shows, so that a click on it counts from the first moment.
    SaveState = 0;
    if (progressView_) {
        // The three callbacks do no more than set SaveState: 1 to pause, 0 to go on, 2 to cancel.
        // SaveSelToStream looks at it between chunks.
        progressView_->begin(vestrel::tr("gui_progress"), vestrel::tr("gui_pleasewait"), [this] { SaveState = 1; },
                             [this] { SaveState = 0; }, [this] { SaveState = 2; });
    }
    QApplication::processEvents();
    OnSaveProgress = [this](int64_t done, int64_t total) { saveProgress(done, total); };
    bool ok = false;
    // An exception is caught here so that the progress view, the file and saving_ are still put in
    // order below.
    try {
        ok = SaveSelToStream(*file);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TFormDiskViewer.PMenuItemSaveSelToFileClick: %s", std::string(e.what()));
    }
    // The callback is dropped as soon as the save is over, so a later call of SaveSelToStream does
    // not report to this one's view.
    OnSaveProgress = nullptr;
    if (ok)
        Prompts.message(TToolMessageKind::Information, vestrel::tr("gui_Information"), vestrel::tr("other_operationsuccess"));
    else
        Prompts.message(TToolMessageKind::Error, vestrel::tr("gui_Error"), trFmt("other_operationerror", 10));
    if (progressView_) progressView_->end();
    // A failed or cancelled save keeps the bytes written so far.
    file.reset();
    // The stream works on the handle of made, so the stream goes first and the file after it.
    made.reset();
    saving_ = false;
    Log(TLogLevel::Info, "TFormDiskViewer.PMenuItemSaveSelToFileClick: Done");
}

// Copies the selection in whole blocks, as the disk is read by block. With blocks of 512 bytes and
// a selection from 1000 to 3999, the first pass reads block 1 and writes its last 24 bytes; the
// second reads blocks 2 to 7 and writes the other 2976. Returns true only if each byte was written
// and no block was given up; a cancelled save returns false.
bool TFormDiskViewer::SaveSelToStream(TStream& destination)
{
    bool result = false;
    int64_t first = 0, last = 0;
    if (!Disk || !SelectionRange(first, last)) return false;
    const int64_t total = last - first + 1;
    LogFmt(TLogLevel::Info, "TFormDiskViewer.SaveSelToStream: startOfs=%d, endOfs=%d, %d bytes", first, last, total);
    // The block size is a divisor below, so a reported 0 becomes 1.
    const uint32_t blockSize = std::max<uint32_t>(Disk->getBlockSize(), 1);
    // A chunk is about 1 MiB in whole blocks, 2048 of them at 512 bytes, and at least one block
    // when blocks are larger than that.
    const uint32_t blocksPerChunk = std::max<uint32_t>(1048576 / blockSize, 1);
    const size_t chunkBytes = size_t{blocksPerChunk} * blockSize;
    std::vector<uint8_t> buffer(chunkBytes);
    int64_t block = first / blockSize;
    // The number of bytes in the first block that lie before the selection; 0 if it starts on a
    // block boundary.
    int64_t head = first - block * blockSize;
    int64_t remaining = total;
    int64_t unreadBlocks = 0;
    try {
        while (remaining > 0) {
            if (SaveState == 1) {
                while (SaveState == 1) {
                    // A pause waits here, and the click that ends it arrives only through these
                    // events. The short sleep keeps the wait from using a whole processor core.
                    QApplication::processEvents();
                    QThread::msleep(10);
                }
                if (SaveState != 2) SaveState = 0;
            }
            // Leaving with bytes remaining makes the result false, and what was written so far
            // stays in the destination.
            if (SaveState == 2) break;
            uint32_t blocksRead = 0;
            size_t from = 0;
            int64_t count = 0;
            if (head > 0) {
                blocksRead = 1;
                from = static_cast<size_t>(head);
                // The first pass ends at the block boundary, or earlier if the selection lies
                // within this one block. Later passes then start on a boundary.
                count = std::min<int64_t>(blockSize - head, remaining);
                head = 0;
            } else {
                count = std::min<int64_t>(remaining, static_cast<int64_t>(chunkBytes));
                // Rounded up to whole blocks: 2976 bytes need 6 blocks of 512. The buffer has
                // room, as count is at most chunkBytes and that is a multiple of the block size.
                blocksRead = static_cast<uint32_t>((count + blockSize - 1) / blockSize);
            }
            if (!Disk->readBlocks(blocksRead, buffer.data(), block)) {
                const std::string text = Format("Fatal error occured while trying to read blocks %d to %d", block,
                                                block + blocksRead);
                Log(TLogLevel::Error, text);
                Prompts.message(TToolMessageKind::Error, vestrel::tr("gui_Error"), text);
                break;
            }
            // Blocks the read path gave up on come back as zeros: saved as
            // such, but the save does not count as good.
            for (const TBlockRun& run : Disk->getLastGivenUpRuns()) {
                // The last block of a run is first plus count less one: a run of 3 from block 10
                // covers 10 to 12.
                LogFmt(TLogLevel::Error, "SaveSelToStream: blocks %d to %d could not be read and are saved as zeros",
                       run.first, run.first + run.count - 1);
                unreadBlocks += run.count;
            }
            const int32_t written = destination.Write(buffer.data() + from, static_cast<int32_t>(count));
            // A short write counts as a failure; going on would leave a gap and shift all bytes
            // after it.
            if (written < count) {
                const std::string text = Format("Fatal error occured while trying to write at stream position %d",
                                                destination.GetPosition());
                Log(TLogLevel::Error, text);
                Prompts.message(TToolMessageKind::Error, vestrel::tr("gui_Error"), text);
                break;
            }
            block += blocksRead;
            remaining -= written;
            // Reported after remaining is lowered, so the last call gives done equal to total. The
            // callback may process events and change SaveState, which the next pass sees.
            if (OnSaveProgress) OnSaveProgress(total - remaining, total);
        }
        result = remaining <= 0 && unreadBlocks == 0;
    } catch (const std::exception& e) {
        // The exception ends here and result stays false, so the caller learns of the failure from
        // the return value.
        LogFmt(TLogLevel::Error, "Exception: %s at blk=%d, totalBytesRemaining=%d", std::string(e.what()), block,
               remaining);
    }
    LogFmt(TLogLevel::Info, "TFormDiskViewer.SaveSelToStream: stopped with %d bytes remaining, result=%d", remaining,
           result ? 1 : 0);
    return result;
}

}  // namespace vestrel
