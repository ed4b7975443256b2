// TFormSearch: the search settings of the disk viewer. It takes a pattern as
// hexadecimal bytes or as text, ignore-case and only-at-a-block-offset, and
// the start position, and runs the grid's search over the whole disk with a
// progress bar and a Search/Stop button. Hits go to the offset list.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>

#include "tools/toolprompts.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace vestrel {

class THexEditor;
class TSpinEdit64;

class TFormSearch : public QDialog {
    Q_OBJECT
public:
    static constexpr qint64 MaxSearchPos = qint64{1} << 60;

    explicit TFormSearch(QWidget* parent = nullptr);
    ~TFormSearch() override;

    // The grid to search; its hits and progress come to this window.
    void SetEditor(THexEditor* editor);
    THexEditor* Editor = nullptr;
    // Used only for the placement beside it.
    QWidget* DiskViewer = nullptr;

    void SetSearchOfs(int64_t offset);
    int64_t SearchOfs() const;

    // 0 idle, 1 searching, 2 the last search reached the end of the disk.
    int32_t SearchState = 0;
    // The pattern as interpreted: what is searched for.
    std::string SearchBytes;

    QLabel* LabelSearchFor = nullptr;
    QLineEdit* EditSearch = nullptr;
    QGroupBox* RadioGroupType = nullptr;
    QRadioButton* RadioButtonHex = nullptr;
    QRadioButton* RadioButtonString = nullptr;
    QCheckBox* CheckBoxIgnoreCase = nullptr;
    QLabel* LabelSearchStr = nullptr;
    QLabel* LabelSearchPos = nullptr;
    TSpinEdit64* SpinEditSearchPos = nullptr;
    QCheckBox* CheckBoxSearchAtBlkOfs = nullptr;
    QSpinBox* SpinEditBlkOfs = nullptr;
    QPushButton* ButtonSearch = nullptr;
    QProgressBar* ProgressBarSearch = nullptr;

    TToolPrompts Prompts;

    void EditSearchChange();
    void RadioButtonHexChange();
    void CheckBoxSearchAtBlkOfsChange();
    void SpinEditBlkOfsChange();
    void SpinEditSearchPosChange();
    // Starts a search, or stops the running one (also the viewer's F3).
    void ButtonSearchClick();
    void SetSearchState(int32_t state);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void found(int32_t length, int64_t offset);
    void progress();
};

extern TFormSearch* FormSearch;

}  // namespace vestrel
