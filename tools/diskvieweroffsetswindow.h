// SPDX-License-Identifier: GPL-3.0-or-later
// TFormOfs: the offset list of the disk viewer. It collects the hits of the
// search and offsets added by hand, each with a length; choosing an entry
// selects those bytes in the grid and scrolls to them; the list goes to the
// log file or the clipboard.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace vestrel {

class THexEditor;
class TSpinEdit64;

class TFormOfs : public QDialog {
    Q_OBJECT
public:
    explicit TFormOfs(QWidget* parent = nullptr);
    ~TFormOfs() override;

    void SetEditor(THexEditor* editor) { Editor = editor; }
    THexEditor* Editor = nullptr;
    QWidget* DiskViewer = nullptr;
    // The viewer's disk line, once a disk is shown.
    std::string DiskName = "unknown disk";

    // Appends the offset as an entry of the given length.
    void AddEntry(int64_t offset, int32_t length);
    // Says in the list that a search stopped at its hit limit; the entry
    // is no offset and choosing it does nothing.
    void AddHitLimitNote(int32_t limit);
    // The lines of the list's dump, as the log and the clipboard get them.
    std::vector<std::string> DumpLines() const;

    QLabel* LabelOffsets = nullptr;
    QListWidget* ListBoxOffsets = nullptr;
    TSpinEdit64* SpinEditOfs = nullptr;
    QLabel* LabelHexOfs = nullptr;
    QPushButton* ButtonAddToList = nullptr;
    QPushButton* ButtonDeleteEntry = nullptr;
    QPushButton* ButtonDeleteList = nullptr;
    QPushButton* ButtonDumpToLog = nullptr;
    QPushButton* ButtonDumpToClipBrd = nullptr;

    void ButtonAddToListClick();
    void ButtonDeleteEntryClick();
    void ButtonDeleteListClick();
    void ButtonDumpToLogClick();
    void ButtonDumpToClipBrdClick();
    void ListBoxOffsetsSelectionChange();
    void SpinEditOfsChange();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void updateCount();

    std::string offsetsLabelText_;
};

extern TFormOfs* FormOfs;

}  // namespace vestrel
