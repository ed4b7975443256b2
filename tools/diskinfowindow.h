// SPDX-License-Identifier: GPL-3.0-or-later
// TFormDiskInfo: every property the program knows of one disk as a table of
// names and values: the disk, its device, image or RAID details, the file
// system found on it, then each partition with the file system found there.
// The table is built by TDiskInfoRows on a worker thread, because finding
// the file systems mounts them and a slow medium would freeze the window;
// the rows reach the grid on the main thread.
#pragma once

#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/recoveryutils.h"

class QAction;
class QLabel;
class QKeyEvent;
class QMenu;
class QPushButton;
class QTableWidget;

namespace vestrel {

class TDisk;
class TRecoveryMounter;
class TVolume;

// The rows of the table for one disk, as the grid shows them: row 0 is the
// title row (empty cells), a separator row has both cells empty, and the
// last row is always empty. Column 1 holds the translated property name,
// column 2 the value.
class TDiskInfoRows {
public:
    using TRow = std::pair<std::string, std::string>;

    // Without internals the rows are those a user reads: what the disk is,
    // where, how large, its partitions and their file systems. With them,
    // every field of the disk, device and volume objects.
    explicit TDiskInfoRows(TRecoveryMounter& mounter, bool internals = true);

    // Builds every row of the disk. An exception of a disk read passes on;
    // the rows written before it stay in rows().
    void build(TDisk* disk);
    // The volume block of one disk or partition: nothing when no file system
    // mounts. The volume is freed before this returns, also on an exception.
    void addVolumeRows(TDisk* disk);
    // Mounts the disk with the window's mounter: the volume (nil when none
    // mounts) and its file-system type (None then).
    std::unique_ptr<TVolume> aDisk(TDisk* disk, TFileSystemType& fsType);

    const std::vector<TRow>& rows() const noexcept { return rows_; }

private:
    // Appends a row of a translated key and a value.
    void add(const std::string& key, const std::string& value);
    // A row shown only with the internals.
    void internal(const std::string& key, const std::string& value);
    void addSeparator() { rows_.emplace_back(); }
    void addDiskRows(TDisk* disk);
    void addUserDiskRows(TDisk* disk);
    void addDeviceRows(TDisk* disk);
    void addKindRows(TVolume* volume);
    void addIsoRows(const uint8_t* descriptor);

    TRecoveryMounter& mounter_;
    bool internals_;
    std::vector<TRow> rows_;
};

// Descriptor bytes as a cell shows them: every byte kept, NUL bytes as blanks.
std::string FixedText(const uint8_t* bytes, size_t count);

class TFormDiskInfo : public QWidget {
    Q_OBJECT
public:
    // FormCreate.
    explicit TFormDiskInfo(QWidget* parent = nullptr);
    // FormDestroy: waits for a running fill.
    ~TFormDiskInfo() override;

    // Keeps the disk (not owned) and rebuilds the table for it on a worker.
    // The disk must outlive the fill (waitForFill).
    void SetDisk(TDisk* disk);
    // Starts the fill of the table for the kept disk; a fill that still runs
    // is finished first and its rows dropped.
    void ShowDiskInfo();
    // Blocks until the last fill has reached the grid.
    void waitForFill();
    bool isFilling() const noexcept { return filling_; }
    TDisk* shownDisk() const noexcept { return disk; }
    // The whole table as text; empty without a disk.
    std::string GetInfoText() const;

    void MenuItemCopyRowClick();
    void MenuItemCopyClick();
    void MenuItemDumpToLogClick();

    QLabel* LabelDiskInfo = nullptr;
    QTableWidget* StringGrid1 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* MenuItemCopyRow = nullptr;
    QAction* MenuItemCopy = nullptr;
    QAction* MenuItemDumpToLog = nullptr;
    // Closes the window; Return presses it, Escape closes the window too.
    QPushButton* ButtonOk = nullptr;
    // The program's own fields join the table; from InternalsRequested, read
    // by the next fill.
    bool ShowInternals = false;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // On the main thread: the rows of the fill with that number, unless a
    // later fill has started.
    void showRows(uint64_t fill, const std::vector<TDiskInfoRows::TRow>& rows);
    void joinWorker();

    TDisk* disk = nullptr;
    std::unique_ptr<TRecoveryMounter> mounter;
    std::thread worker_;
    // The hand-over of the last fill started (a TFillResult).
    std::shared_ptr<void> pendingResult_;
    uint64_t fillNumber_ = 0;
    std::atomic<bool> filling_{false};
};

}  // namespace vestrel
