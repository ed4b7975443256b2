// SPDX-License-Identifier: GPL-3.0-or-later
// TFormSearch: the search settings of the disk viewer. It takes a pattern as
// hexadecimal bytes or as text, ignore-case and only-at-a-block-offset, and
// the start position, and runs the grid's search over the whole disk with a
// progress bar and a Search/Stop button. Each search replaces the offset list
// with its hits, goes to the first and selects it, or says that nothing was
// found; FindNext (F3 of the viewer) goes on to the next hit.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
    // Starts a search, or stops the running one.
    void ButtonSearchClick();
    // The viewer's F3: the next hit of the last search of this pattern, or
    // a new search when there is none; stops a running search.
    void FindNext();
    void SetSearchState(int32_t state);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void found(int32_t length, int64_t offset);
    void progress();
    // Selects the hit, moves the view and the cursor to it and marks it in
    // the offset list.
    void showHit(size_t index);

    // The hits of the last search (offset, length) and the pattern searched.
    std::vector<std::pair<int64_t, int32_t>> hits_;
    std::string hitsPattern_;
    size_t currentHit_ = 0;
};

extern TFormSearch* FormSearch;

}  // namespace vestrel
