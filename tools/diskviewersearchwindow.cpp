// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/diskviewersearchwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "browsers/toolwindowmanners.h"
#include "core/hexview.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/texts.h"
#include "tools/diskvieweroffsetswindow.h"
#include "tools/hexeditor.h"
#include "tools/spinedit64.h"

namespace vestrel {

// Turns the typed pattern into bytes and drives the editor's search with them. EditSearchChange
// keeps SearchBytes in step with the input fields, and ButtonSearchClick hands it to the editor,
// whose callbacks found and progress fill the hit list and move the position while the search is
// still running. Both callbacks process pending events, so a second click can enter
// ButtonSearchClick during a search; SearchState tells that click that it means stop. SetEditor
// must come first, as without an editor the search and position methods do nothing.
TFormSearch* FormSearch = nullptr;

namespace {

QString QText(const char* key) { return QString::fromStdString(vestrel::tr(key)); }

// Takes one digit already checked and in upper case: '7' gives 7 and 'C' gives 12.
// EditSearchChange converts the text with toUpper first, so lower-case letters do not get here.
int HexDigitValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

}  // namespace

TFormSearch::TFormSearch(QWidget* parent) : QDialog(parent), Prompts(TToolPrompts::Dialogs(this))
{
    // This replaces the whole set of flags, so what the window needs is named here in full.
    setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QText("diskviewer_searchfrm_caption"));
    // The narrow window shows its title whole, and all of it on the screen.
    resize(std::max(192, TitleBarWidth(*this)), 322);
    KeepWholeOnScreen(*this);
    auto* layout = new QVBoxLayout(this);
    LabelSearchFor = new QLabel(QText("diskviewer_labelsearchfor"), this);
    EditSearch = new QLineEdit(this);
    EditSearch->setToolTip(QText("diskviewer_editSearchHint"));
    RadioGroupType = new QGroupBox(QText("diskviewer_rgType"), this);
    RadioButtonHex = new QRadioButton(QText("diskviewer_rbHex"), RadioGroupType);
    RadioButtonString = new QRadioButton(QText("diskviewer_rbString"), RadioGroupType);
    auto* typeLayout = new QVBoxLayout(RadioGroupType);
    typeLayout->addWidget(RadioButtonHex);
    typeLayout->addWidget(RadioButtonString);
    RadioButtonString->setChecked(true);
    CheckBoxIgnoreCase = new QCheckBox(QText("diskviewer_cbIgnoreCase"), this);
    CheckBoxIgnoreCase->setChecked(true);
    LabelSearchStr = new QLabel(this);
    LabelSearchPos = new QLabel(QText("diskviewer_searchpos"), this);
    SpinEditSearchPos = new TSpinEdit64(this);
    SpinEditSearchPos->SetMaxValue(MaxSearchPos);
    CheckBoxSearchAtBlkOfs = new QCheckBox(QText("diskviewer_cbOnlyAtBlkOfs"), this);
    SpinEditBlkOfs = new QSpinBox(this);
    SpinEditBlkOfs->setRange(0, 32768);
    SpinEditBlkOfs->setEnabled(false);
    ButtonSearch = new QPushButton(QText("diskviewer_btnSearch"), this);
    ProgressBarSearch = new QProgressBar(this);
    ProgressBarSearch->setRange(0, 100);
    // The order of this list is the order from top to bottom in the window.
    for (QWidget* widget : std::initializer_list<QWidget*>{LabelSearchFor, EditSearch, RadioGroupType, CheckBoxIgnoreCase,
                                                          LabelSearchStr, LabelSearchPos, SpinEditSearchPos,
                                                          CheckBoxSearchAtBlkOfs, SpinEditBlkOfs, ButtonSearch,
                                                          ProgressBarSearch})
        layout->addWidget(widget);

    // The handlers are connected after the starting values are set, so the setChecked calls above
    // do not run them on a half-built window.
    connect(EditSearch, &QLineEdit::textChanged, this, [this] { EditSearchChange(); });
    // The two radio buttons exclude each other, so the toggling of this one reports a change in
    // either direction.
    connect(RadioButtonHex, &QRadioButton::toggled, this, [this] { RadioButtonHexChange(); });
    connect(CheckBoxIgnoreCase, &QCheckBox::toggled, this, [this] { EditSearchChange(); });
    connect(CheckBoxSearchAtBlkOfs, &QCheckBox::toggled, this, [this] { CheckBoxSearchAtBlkOfsChange(); });
    connect(SpinEditBlkOfs, &QSpinBox::valueChanged, this, [this] { SpinEditBlkOfsChange(); });
    connect(SpinEditSearchPos, &TSpinEdit64::valueChanged, this, [this] { SpinEditSearchPosChange(); });
    connect(ButtonSearch, &QPushButton::clicked, this, [this] {
        try {
            ButtonSearchClick();
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "TFormSearch.ButtonSearchClick: %s", std::string(e.what()));
            // An exception must not leave the window in state 1, where the next click would count
            // as a stop instead of a new search.
            SetSearchState(0);
        }
    });
    SpinEditSearchPosChange();
    SetSearchState(0);
    SetSearchOfs(0);
}

TFormSearch::~TFormSearch()
{
    // The global pointer is cleared only if it still names this window, so another instance set
    // there is left alone.
    if (FormSearch == this) FormSearch = nullptr;
}

void TFormSearch::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Over the viewer it searches, as every tool window opens over the
    // window it was opened from.
    if (DiskViewer && DiskViewer->isVisible()) CentreOver(*this, *DiskViewer);
}

void TFormSearch::SetEditor(THexEditor* editor)
{
    Editor = editor;
    if (!Editor) return;
    // Both callbacks capture this window, so it has to live as long as the editor may search.
    Editor->Searcher.OnFound = [this](int32_t length, int64_t offset) { found(length, offset); };
    Editor->Searcher.OnProgress = [this](int32_t, int64_t) { progress(); };
}

void TFormSearch::SetSearchOfs(int64_t offset)
{
    if (!Editor) return;
    // The editor gets the position directly, because the spin box handler returns early while no
    // stream is set.
    Editor->SetSearchPos(offset);
    SpinEditSearchPos->SetValue(offset);
}

int64_t TFormSearch::SearchOfs() const { return Editor ? Editor->SearchPos() : 0; }

// Rebuilds SearchBytes from scratch after a change of the text, the type or the case option. In
// hexadecimal mode spaces are skipped, a colon ends the input and two digits make a byte: "4A 6f"
// gives 74 and 111. A single digit left at the end adds no byte.
void TFormSearch::EditSearchChange()
{
    SearchBytes.clear();
    QString shown;
    if (RadioButtonHex->isChecked()) {
        const std::string text = EditSearch->text().toUpper().toStdString();
        std::string digits;
        for (char c : text) {
            if (c == ':') break;
            if (c == ' ') continue;
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
                Prompts.message(TToolMessageKind::Error, vestrel::tr("gui_Error"),
                                trFmt("diskviewer_msgwrongchar", std::string(1, c)));
                return;
            }
            digits += c;
            if (digits.size() == 2) {
                SearchBytes += static_cast<char>(HexDigitValue(digits[0]) * 16 + HexDigitValue(digits[1]));
                digits.clear();
            }
        }
        shown = QString::fromLatin1(ReplaceControlChars(SearchBytes, '?'));
    } else {
        const std::string text = EditSearch->text().toStdString();
        // With ignore-case the pattern itself is folded here, and ButtonSearchClick sets
        // CaseSensitive to match.
        SearchBytes = CheckBoxIgnoreCase->isChecked() ? HexFoldCase(text) : text;
        shown = QString::fromStdString(SearchBytes);
    }
    // Only the label is shortened, to 15 characters and three dots; SearchBytes keeps its full
    // length.
    LabelSearchStr->setText(shown.size() > 15 ? shown.left(15) + QStringLiteral("...") : shown);
}

void TFormSearch::RadioButtonHexChange()
{
    // Hexadecimal input names exact bytes, so ignore-case is cleared and locked while it is
    // chosen.
    if (RadioButtonHex->isChecked()) CheckBoxIgnoreCase->setChecked(false);
    CheckBoxIgnoreCase->setEnabled(!RadioButtonHex->isChecked());
    EditSearchChange();
}

void TFormSearch::CheckBoxSearchAtBlkOfsChange()
{
    SpinEditBlkOfs->setEnabled(CheckBoxSearchAtBlkOfs->isChecked());
    SpinEditBlkOfsChange();
}

void TFormSearch::SpinEditBlkOfsChange()
{
    if (!Editor) return;
    int value = SpinEditBlkOfs->value();
    // An offset inside a block ends at the block size less one: with blocks of 512 bytes, 600
    // becomes 511. Writing the value back can run this handler again, which then finds it in
    // range.
    if (Editor->BlockSize() > 0 && value >= Editor->BlockSize()) value = Editor->BlockSize() - 1;
    value = std::max(value, 0);
    if (value != SpinEditBlkOfs->value()) SpinEditBlkOfs->setValue(value);
    Editor->Searcher.BlockOffset = value;
}

void TFormSearch::SpinEditSearchPosChange()
{
    // The size is the divisor below, so an empty stream has to end here. At position 250 of 1000
    // the bar shows 25.
    if (!Editor || !Editor->Stream() || Editor->StreamSize() <= 0) return;
    Editor->SetSearchPos(SpinEditSearchPos->Value());
    ProgressBarSearch->setValue(static_cast<int>(std::llround(static_cast<double>(Editor->SearchPos()) *
                                                              ProgressBarSearch->maximum() /
                                                              static_cast<double>(Editor->StreamSize()))));
}

void TFormSearch::SetSearchState(int32_t state)
{
    // A stop is requested only on leaving state 1. The search itself ends later, when it sees the
    // flag.
    if (Editor) Editor->Searcher.StopRequested = SearchState == 1 && state != 1;
    SearchState = state;
    ButtonSearch->setText(QText(state == 1 ? "diskviewer_btnStopSearch" : "diskviewer_btnSearch"));
}

void TFormSearch::ButtonSearchClick()
{
    Log(TLogLevel::Info, "TFormDiskViewer.ButtonSearchClick");
    if (!Editor) return;
    if (SearchState == 1) {
        // This click came through the message processing of the running search.
        SetSearchState(0);
        return;
    }
    if (SearchBytes.empty()) return;
    // -1 lifts the restriction to one block offset; with the box ticked, SpinEditBlkOfsChange has
    // already stored the offset.
    if (!CheckBoxSearchAtBlkOfs->isChecked()) Editor->Searcher.BlockOffset = -1;
    Editor->Searcher.CaseSensitive = !CheckBoxIgnoreCase->isChecked() || RadioButtonHex->isChecked();
    LogFmt(TLogLevel::Info,
           "Searching for: \"%s\" interpreted as \"%s\", searchBlockOfs=%d; searchPos=%d (%d%%); caseSensitive=%d",
           EditSearch->text().toStdString(), SearchBytes, Editor->Searcher.BlockOffset, Editor->SearchPos(),
           Editor->SearchPercent(), Editor->Searcher.CaseSensitive ? 1 : 0);
    // Each search lists its own hits: the list shows what it found.
    hits_.clear();
    // FindNext compares this with SearchBytes to see whether the hits still belong to the current
    // pattern.
    hitsPattern_ = SearchBytes;
    currentHit_ = 0;
    if (FormOfs) FormOfs->ButtonDeleteListClick();
    // The search moves the position, so the start is kept here for the return to it below.
    const int64_t start = Editor->SearchPos();
    Editor->Searcher.StopRequested = false;
    SetSearchState(1);
    // The call returns when the search is over; found and progress run inside it.
    Editor->Search(SearchBytes);
    if (Editor->Searcher.HitLimitReached && FormOfs) FormOfs->AddHitLimitNote(THexSearch::MaxHitsPerRun);
    // A search that neither reached the end nor the hit limit was stopped, and then no "not found"
    // message is due.
    const bool stopped = !Editor->Searcher.SearchDone && !Editor->Searcher.HitLimitReached;
    SetSearchState(Editor->Searcher.SearchDone ? 2 : 0);
    // A search that reached the end starts from the same place again, so that
    // Search once more (after a change of the pattern) looks at the same
    // bytes; one stopped or held at the hit limit goes on from where it is.
    if (Editor->Searcher.SearchDone) SetSearchOfs(start);
    // Setting the value can move the bar through SpinEditSearchPosChange, so filling the bar has
    // to come after it.
    SpinEditSearchPos->SetValue(Editor->SearchPos());
    // The bar tells how far the search got: through to the end, though the
    // next one starts where this one started.
    if (Editor->Searcher.SearchDone) ProgressBarSearch->setValue(ProgressBarSearch->maximum());
    if (!hits_.empty())
        showHit(0);
    else if (!stopped)
        Prompts.message(TToolMessageKind::Information, vestrel::tr("gui_Information"),
                        trFmt("diskviewer_notfound", LabelSearchStr->text().toStdString()));
}

// With three hits the search shows the first, two calls show the others, and the next one reports
// that there are no more; it does not wrap round.
void TFormSearch::FindNext()
{
    Log(TLogLevel::Info, "TFormSearch.FindNext");
    if (!Editor) return;
    if (SearchState == 1 || hits_.empty() || hitsPattern_ != SearchBytes) {
        ButtonSearchClick();
        return;
    }
    if (currentHit_ + 1 < hits_.size()) {
        showHit(currentHit_ + 1);
        return;
    }
    Prompts.message(TToolMessageKind::Information, vestrel::tr("gui_Information"),
                    trFmt("diskviewer_nomorehits", LabelSearchStr->text().toStdString()));
}

void TFormSearch::showHit(size_t index)
{
    if (!Editor || index >= hits_.size()) return;
    currentHit_ = index;
    const auto [offset, length] = hits_[index];
    Editor->SetSelStart(offset);
    // The end is the last selected byte: 4 bytes at 100 end at 103. A length below 1 counts as 1.
    Editor->SetSelEnd(offset + std::max(length, 1) - 1);
    Editor->GotoOffset(offset);
    // The index of a hit serves as its row, and the list may have become shorter since the search.
    if (FormOfs && static_cast<qsizetype>(index) < FormOfs->ListBoxOffsets->count())
        FormOfs->ListBoxOffsets->setCurrentRow(static_cast<int>(index));
}

void TFormSearch::found(int32_t length, int64_t offset)
{
    // The hit is stored before events are processed, and in the order found, which gives the hit
    // and its list entry the same index.
    hits_.emplace_back(offset, length);
    if (FormOfs) FormOfs->AddEntry(offset, length);
    QApplication::processEvents();
}

void TFormSearch::progress()
{
    if (Editor && Editor->Stream()) SpinEditSearchPos->SetValue(Editor->SearchPos());
    // Here the Stop click, scrolling and closing reach the program during a search.
    QApplication::processEvents();
}

}  // namespace vestrel
