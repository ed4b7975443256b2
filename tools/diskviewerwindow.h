// SPDX-License-Identifier: GPL-3.0-or-later
// TFormDiskViewer: the window in which the user reads a disk byte by byte: a
// hex editor grid over a read-only stream of the disk, a side panel with the
// cursor's byte offset, block offset and block number, and commands to
// select a range, dump it as text to the log file or the clipboard, save it
// as a binary file, shift the disk's block grid, and open the search window
// and the offset list. It never writes to the disk it shows.
#pragma once

#include <QMainWindow>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/toolprompts.h"

class QAction;
class QLabel;
class QMenu;

namespace vestrel {

class TDisk;
class TDiskStream;
class THexEditor;
class TSpinEdit64;
class TStream;

// Where a save of a selection shows its progress: the program's progress
// dialog. The three notifications hold from begin to end; end gives the
// dialog's own back.
class ISaveProgressView {
public:
    virtual ~ISaveProgressView() = default;
    virtual void begin(const std::string& caption, const std::string& title, std::function<void()> onPaused,
                       std::function<void()> onResumed, std::function<void()> onCancelled) = 0;
    virtual void setPercent(int32_t percent) = 0;
    virtual void addLog(const std::string& text) = 0;
    virtual void end() = 0;
};

class TFormDiskViewer : public QMainWindow {
    Q_OBJECT
public:
    // The bounds of the side panel's byte offset and block number.
    static constexpr int64_t MaxByteOffset = int64_t{1} << 60;
    static constexpr int64_t MaxBlockNumber = int64_t{1} << 51;

    explicit TFormDiskViewer(QWidget* parent = nullptr);
    ~TFormDiskViewer() override;

    // Opens the viewer on a disk; refused (only logged) while it shows one.
    void ShowDisk(TDisk* disk);
    // A device event makes the disk list anew and frees its disks: the
    // viewer lets go of the one it shows, keeping its window, and then takes
    // the disk of the new list with the same identity, where the cursor and
    // the selection stay. Without one (the disk is gone) the viewer closes.
    void LetGoOfDisk();
    void TakeDiskBack(TDisk* disk);
    // The save's progress dialog; none: the save runs without one.
    void SetProgressView(ISaveProgressView* view) { progressView_ = view; }

    // The selected range, lower end first; false without a selection.
    bool SelectionRange(int64_t& first, int64_t& last) const;
    // The header and the grid's dump of the selection.
    std::string DumpSelection();
    // Copies the selected bytes of the disk to the stream; false when a
    // read or write failed, a block came back unread, or it was cancelled
    // (SaveState 2, which the caller resets to 0 before).
    bool SaveSelToStream(TStream& destination);
    // The name a save of the selection is proposed under.
    std::string ProposedFileName() const;
    bool Saving() const { return saving_; }

    THexEditor* Editor = nullptr;
    TDisk* Disk = nullptr;
    std::unique_ptr<TDiskStream> DiskStream;
    std::string DiskLine;
    std::string SelectionTemplate;
    bool Updating = false;
    int64_t SelStartMark = 0;
    // 0 running, 1 paused, 2 cancelled.
    int32_t SaveState = 0;
    std::function<void(int64_t done, int64_t total)> OnSaveProgress;
    // Called after the disk's block shift changed, for the owner to drop
    // what it read of the disk before (the engine's cache over it).
    std::function<void()> OnBlockShiftChanged;
    TToolPrompts Prompts;

    QLabel* Panel3 = nullptr;
    QWidget* Panel1 = nullptr;
    QWidget* Panel2 = nullptr;
    QLabel* LabelByteOfs = nullptr;
    TSpinEdit64* SpinEditCursorOfs = nullptr;
    QLabel* LabelHexOfs = nullptr;
    QLabel* LabelBlockOfs = nullptr;
    QLabel* LabelBlkOfsVal = nullptr;
    QLabel* LabelDiskBlock = nullptr;
    TSpinEdit64* SpinEditCursorBlk = nullptr;
    QLabel* LabelSelInfo = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QMenu* MenuItemSearch = nullptr;
    QMenu* MenuItemEdit = nullptr;

    // The commands, by the names of their menu items.
    QAction* PMenuItemSetSearchStart = nullptr;
    QAction* PMenuItemSearch = nullptr;
    QAction* PMenuItemSelStart = nullptr;
    QAction* PMenuItemSelEnd = nullptr;
    QAction* PMenuItemSelAll = nullptr;
    QAction* PMenuItemAddOfs = nullptr;
    QAction* PMenuItemDumpToLog = nullptr;
    QAction* PMenuItemDumpToClipBrd = nullptr;
    QAction* PMenuItemSaveSelToFile = nullptr;
    QAction* PMenuItemSetDiskOfs = nullptr;
    QAction* PMenuItemResetDiskOfs = nullptr;
    QAction* MenuItemSettings = nullptr;
    QAction* MenuItemResults = nullptr;

    void CursorPanelUpdate(int64_t offset);
    void SelectionLabelUpdate(int64_t selStart, int64_t selEnd);
    void SpinEditCursorOfsChange();
    void SpinEditCursorBlkChange();
    void PMenuItemSetSearchStartClick();
    void PMenuItemSearchClick();
    void PMenuItemSelStartClick();
    void PMenuItemSelEndClick();
    void PMenuItemSelAllClick();
    void PMenuItemAddOfsClick();
    void PMenuItemDumpToLogClick();
    void PMenuItemDumpToClipBrdClick();
    void PMenuItemSaveSelToFileClick();
    void PMenuItemSetDiskOfsClick();
    void PMenuItemResetDiskOfsClick();
    void MenuItemSettingsClick();
    void MenuItemResultsClick();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QAction* addCommand(const char* name, const char* captionKey, const QKeySequence& keys,
                        void (TFormDiskViewer::*handler)());
    // The block shift changed: blocks read before are stale.
    void blockShiftChanged();
    void saveProgress(int64_t done, int64_t total);
    // Closes the shown disk; the side windows are hidden.
    void closeDisk();

    ISaveProgressView* progressView_ = nullptr;
    bool saving_ = false;
    // Where the view and the cursor stood when the disk was let go.
    int64_t keptTop_ = 0;
    int64_t keptCursor_ = -1;
};

extern TFormDiskViewer* FormDiskViewer;

}  // namespace vestrel
