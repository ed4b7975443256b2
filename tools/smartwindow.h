// SPDX-License-Identifier: GPL-3.0-or-later
// TFormSMART: the SMART attributes of the physical drive that holds a disk,
// with their values, a Good or Bad status and the raw value, a description
// of the chosen attribute, and above them a live view of what the program
// logs while the window is in use (the report of the data among it).
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

class QAction;
class QGroupBox;
class QMenu;
class QPlainTextEdit;
class QSplitter;
class QTableWidget;

namespace vestrel {

class TDisk;
class TWinSMART;

class TFormSMART : public QWidget {
    Q_OBJECT
public:
    // Item data roles of the kept numbers: the id with column 0, 1 (Good)
    // or 0 (Bad) with column 5.
    static constexpr int AttributeIdRole = Qt::UserRole;
    static constexpr int GoodRole = Qt::UserRole + 1;

    // FormCreate: loads the attribute table and adds the log sink.
    explicit TFormSMART(QWidget* parent = nullptr);
    // FormDestroy: the sink, which the logger keeps, calls into nothing after.
    ~TFormSMART() override;

    // Keeps the disk (not owned), starts a new log view and reads the drive.
    void SetDisk(TDisk* disk);
    TDisk* shownDisk() const noexcept { return disk; }
    void StartSMARTAnalysis();
    // Fills the grid and logs the text report of the two 512-byte sectors.
    void ShowSMARTData(const uint8_t* attributes, const uint8_t* thresholds, const std::string& model,
                       int32_t thresholdLength, int32_t attributeLength);
    // The reader of the drives; tests give it a simulated drive.
    TWinSMART& reader() { return *SMARTReader; }
    // Delivers the log lines that wait (the Qt loop does it too).
    void deliverLogLines();

    void StringGrid1SelectCell(int column, int row);
    void MenuItemCopyClick();

    QGroupBox* GroupBoxDiskInfo = nullptr;
    QPlainTextEdit* MemoDiskInfo = nullptr;
    QSplitter* Splitter1 = nullptr;
    QGroupBox* GroupBoxSMARTList = nullptr;
    QTableWidget* StringGrid1 = nullptr;
    QPlainTextEdit* MemoDescr = nullptr;
    QMenu* PopupMenuSMART = nullptr;
    QAction* MenuItemCopy = nullptr;

protected:
    // FormHide: the log view stops.
    void hideEvent(QHideEvent* event) override;

private:
    struct TLogQueue;

    void LogLineToMemo(const std::string& line);
    // The device path of the drive that holds the disk (a partition's disk);
    // empty for an image file.
    std::string drivePath() const;
    // A grid cell of the row; its colours say what the row's attribute is.
    void styleRow(int row);

    TDisk* disk = nullptr;
    std::unique_ptr<TWinSMART> SMARTReader;
    // Shared with the sink, which the logger owns for the rest of the run.
    std::shared_ptr<TLogQueue> logQueue_;
};

}  // namespace vestrel
