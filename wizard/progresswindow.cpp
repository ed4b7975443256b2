// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/progresswindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <cmath>

#include "browsers/windowpictures.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/programenvironment.h"
#include "core/texts.h"

namespace vestrel {

namespace {

// Builds and drives a progress dialog: its owner pushes texts, percentages, speeds and log lines
// in, and gets callbacks when the window shows or the user pauses, resumes or cancels. The pushed
// texts are kept beside the labels, so a pause can cover one and the resume can bring it back. The
// time line comes from the clock's start, the moment of the pause and the last percentage. A run
// goes through beginOperation, showModalUntilClosed and Close, and both showing and hiding reset
// texts and flags. As with other Qt widgets, calls belong on the GUI thread, so a worker's reports
// must be handed over to it.
constexpr int FormWidth = 583;
constexpr int LogListHeight = 96;

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The log file's indentation bars go, and every run of blanks becomes one.
std::string CleanLogText(const std::string& text)
{
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        // Bars go before blanks are tested, so the blanks on both sides of a bar form one run: "|
        // | Scan" becomes " Scan", with a single leading blank left.
        if (c == '|') continue;
        if (c == ' ' && !cleaned.empty() && cleaned.back() == ' ') continue;
        cleaned += c;
    }
    return cleaned;
}

}  // namespace

TProgressForm::TProgressForm(QWidget* parent) : QDialog(parent)
{
    Log(TLogLevel::Info, "TProgressForm.Create");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    // In the user's words until a command names the window its own way.
    setWindowTitle(Q(vestrel::tr("gui_progress")));
    setFixedWidth(FormWidth);

    Image1 = new QLabel(this);
    Label1 = new QLabel(this);
    Label2 = new QLabel(this);
    for (QLabel* label : {Label1, Label2}) label->setWordWrap(true);
    QFont headline = Label1->font();
    headline.setPixelSize(15);
    Label1->setFont(headline);
    QFont second = Label2->font();
    second.setPixelSize(13);
    Label2->setFont(second);
    LabelProgress = new QLabel(this);
    LabelProgress->setAlignment(Qt::AlignHCenter);
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setRange(0, 100);
    // The percentage is written by LabelProgress, so the bar's own text would show it twice.
    ProgressBar1->setTextVisible(false);
    Label3 = new QLabel(this);
    LabelSpeed = new QLabel(this);
    LabelSpeed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Label4 = new QLabel(this);
    Label5 = new QLabel(this);
    CheckBoxLog = new QCheckBox(this);
    ListBoxLog = new QListWidget(this);
    ListBoxLog->setFixedHeight(LogListHeight);
    ListBoxLog->setSelectionMode(QAbstractItemView::SingleSelection);
    // With equal row heights the view need not measure each line, which counts when the list holds
    // up to MaxLogLines of them.
    ListBoxLog->setUniformItemSizes(true);
    ListBoxLog->setContextMenuPolicy(Qt::CustomContextMenu);
    // Two filters are needed: key presses reach the list itself, while tool tip events go to its
    // viewport, the child widget that lies under the mouse.
    ListBoxLog->installEventFilter(this);
    ListBoxLog->viewport()->installEventFilter(this);
    BitBtnPause = new QPushButton(this);
    BitBtnCancel = new QPushButton(this);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then
    // cancel or pause the operation by accident.
    BitBtnCancel->setAutoDefault(false);
    BitBtnPause->setAutoDefault(false);

    auto* texts = new QVBoxLayout;
    texts->addWidget(Label1);
    texts->addWidget(Label2);
    texts->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(Image1, 0, Qt::AlignCenter);
    top->addLayout(texts, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(BitBtnPause);
    buttons->addWidget(BitBtnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addWidget(LabelProgress);
    layout->addWidget(ProgressBar1);
    auto* timeLine = new QHBoxLayout;
    timeLine->addWidget(Label3, 1);
    timeLine->addWidget(LabelSpeed);
    layout->addLayout(timeLine);
    layout->addWidget(Label4);
    layout->addWidget(Label5);
    layout->addWidget(CheckBoxLog);
    layout->addWidget(ListBoxLog);
    layout->addLayout(buttons);

    PopupMenu1 = new QMenu(this);
    QAction* nextError = PopupMenu1->addAction(Q(vestrel::tr("popupmenuprogress_nexterr")));
    QAction* copy = PopupMenu1->addAction(Q(vestrel::tr("popupmenuprogress_copy")));
    copy->setShortcut(QKeySequence::Copy);
    QAction* scrolling = PopupMenu1->addAction(Q(vestrel::tr("popupmenuprogress_scrollstopstart")));
    QAction* openLogPath = PopupMenu1->addAction(Q(vestrel::tr("popupmenuprogress_openlogpath")));
    connect(nextError, &QAction::triggered, this, [this] { MenuItemNextErrorClick(); });
    connect(copy, &QAction::triggered, this, [this] { MenuItemCopyToClipboardClick(); });
    connect(scrolling, &QAction::triggered, this, [this] { MenuItemScrollingClick(); });
    connect(openLogPath, &QAction::triggered, this, [this] { MenuItemOpenLogPathClick(); });
    // The position arrives in the viewport's coordinates, as for any Qt scroll area, so the
    // viewport has to map it to the screen.
    connect(ListBoxLog, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(ListBoxLog->viewport()->mapToGlobal(at)); });
    connect(ListBoxLog, &QListWidget::currentRowChanged, this, [this](int row) { listSelectionChanged(row); });
    connect(BitBtnPause, &QPushButton::clicked, this, [this] { BitBtnPauseClick(); });
    connect(BitBtnCancel, &QPushButton::clicked, this, [this] { BitBtnCancelClick(); });
    connect(CheckBoxLog, &QCheckBox::toggled, this, [this] { CheckBoxLogClick(); });

    LoadPNG5(BitBtnCancel, "cancel");
    LoadPNG5(BitBtnPause, "pause");
    BitBtnPause->setText(Q(vestrel::tr("progressfrm_btnpause")));
    BitBtnCancel->setText(Q(vestrel::tr("progressfrm_btncancel")));
    CheckBoxLog->setText(Q(vestrel::tr("progressfrm_checkboxlog")));
    ListBoxLog->setToolTip(Q(vestrel::tr("progressfrm_listboxloghint")));
    // Must be set before resetTexts below, because its setPercent(0) already formats the time line
    // with this template.
    TimeTemplate = vestrel::tr("progressfrm_estimatedelapsedtime");

    ExpandedHeight = 374;
    // The full height less the list and 10 more pixels: 374 - 96 - 10 = 268.
    CollapsedHeight = ExpandedHeight - LogListHeight - 10;
    // Matches the unchecked box by hand: toggled fires on a change, so CheckBoxLogClick does not
    // run for the starting state.
    ListBoxLog->hide();
    resize(FormWidth, CollapsedHeight);

    resetTexts();
    StopWatch.Start();
    Log(TLogLevel::Info, "TProgressForm.Create done");
}

// The widgets, the layouts and the menu are freed by Qt's parent-child ownership, so the raw
// pointers to them must not be deleted here.
TProgressForm::~TProgressForm() = default;

void TProgressForm::setTitle(const std::string& text)
{
    StoredTitle = text;
    Label1->setText(Q(text));
}

void TProgressForm::setText(const std::string& text)
{
    // Stored even while paused: this copy is what a resume or a cancel puts back into Label2.
    StoredText = text;
    // Paused, the worker's last words ("Scanning...") would say it still runs;
    // they show again at the resume.
    if (!Paused) Label2->setText(Q(text));
}

void TProgressForm::setInfo1(const std::string& text)
{
    StoredInfo1 = text;
    Label4->setText(Q(text));
}

void TProgressForm::setInfo2(const std::string& text)
{
    StoredInfo2 = text;
    Label5->setText(Q(text));
}

void TProgressForm::setSpeed(double bytesPerSecond)
{
    // The divisor turns bytes into binary megabytes: 5242880 bytes per second give the text the
    // number 5.
    constexpr double kMiB = 1024.0 * 1024.0;
    // Nothing is read while paused: a speed would be one of the past.
    if (bytesPerSecond > 0 && !Paused)
        LabelSpeed->setText(Q(trFmt("progressfrm_speed", bytesPerSecond / kMiB)));
    else
        LabelSpeed->clear();
}

// Puts flags, stored texts, bar and buttons back to the start of an operation. It runs at
// construction, on show and on hide. The title, text and info labels keep what they display, which
// showEvent relies on; closeRequested_ is left alone too, so that a Close outlives the reset.
void TProgressForm::resetTexts()
{
    ImageName.clear();
    StoredTitle.clear();
    StoredText.clear();
    StoredInfo1.clear();
    StoredInfo2.clear();
    // Cleared before setPercent(0), which ends in showTimes and would otherwise write the paused
    // form of the time line.
    Paused = false;
    Cancelled = false;
    setPercent(0);
    setSpeed(0);
    // Close sets this flag and then hides the window; the hide event comes through here and
    // withdraws the permission, so the next operation starts with close requests refused.
    CanCloseFlag = false;
    BitBtnPause->setEnabled(true);
    BitBtnCancel->setEnabled(true);
    BitBtnPause->setText(Q(vestrel::tr("progressfrm_btnpause")));
}

// Picks the largest unit that gives at least 1 and passes a fraction on: 45 stays 45 seconds, 90
// becomes 1.5 minutes, 5400 becomes 1.5 hours. A limit belongs to the larger unit, so exactly 60
// is 1 minute.
std::string TProgressForm::FormatDuration(double seconds)
{
    if (seconds < 60) return trFmt("progressfrm_seconds", seconds);
    if (seconds < 3600) return trFmt("progressfrm_minutes", seconds / 60);
    if (seconds < 86400) return trFmt("progressfrm_hours", seconds / 3600);
    return trFmt("progressfrm_days", seconds / 86400);
}

void TProgressForm::setPercent(double percent)
{
    // Exactly -1 means unknown. A range of 0 to 0 makes QProgressBar show its busy animation, and
    // both the percentage and the time line are emptied because nothing can be estimated.
    if (percent == -1) {
        shownPercent_ = -1;
        LabelProgress->clear();
        Label3->clear();
        ProgressBar1->setRange(0, 0);
        // The clock restarts with each such call, so a phase without a percentage does not count
        // in the estimate of the measured phase after it.
        StopWatch.Start();
        return;
    }
    LabelProgress->setText(Q(PercentText(percent)));
    ProgressBar1->setRange(0, 100);
    // The bar takes whole steps within its range, so 49.6 shows as 50 and 104 as 100. The time
    // estimate below works with the unrounded value.
    ProgressBar1->setValue(static_cast<int>(std::lround(std::clamp(percent, 0.0, 100.0))));
    shownPercent_ = percent;
    showTimes();
}

void TProgressForm::showTimes()
{
    // Paused, the clock stands where the pause stopped it, and no time that
    // is left can be told until the work goes on.
    if (Paused) {
        // The start time already leaves out earlier pauses, so this difference is the time worked.
        // The lower bound of 0 covers a start later than the pause.
        const std::chrono::duration<double> worked = pausedAt_ - StopWatch.StartTime;
        Label3->setText(Q(trFmt("progressfrm_pausedelapsed", FormatDuration(std::max(0.0, worked.count())))));
        return;
    }
    StopWatch.Stop();
    const auto elapsed = static_cast<double>(StopWatch.ElapsedSeconds());
    double remaining = 0;
    // Assumes steady progress: 30 s at 25 percent project to 120 s in total, so 90 s remain. At 0
    // the division is skipped and the remaining time is 0; above 100 percent the negative result
    // is raised to 0.
    if (shownPercent_ > 0) remaining = std::max(0.0, elapsed * 100 / shownPercent_ - elapsed);
    const std::string remainingText = FormatDuration(remaining);
    const std::string elapsedText = FormatDuration(elapsed);
    try {
        Label3->setText(Q(Format(TimeTemplate, remainingText, elapsedText)));
    } catch (const std::exception&) {
        // A language file whose template does not take two texts.
        LogFmt(TLogLevel::Warning, "TProgressForm: bad time template \"%s\"", TimeTemplate);
        Label3->setText(Q(remainingText + " / " + elapsedText));
    }
}

void TProgressForm::addLog(TLogLevel level, const std::string& text)
{
    // Lines that come while the window is hidden or closing are dropped, not queued. Closing stays
    // set from Close until the next show.
    if (text.empty() || !isVisible() || !ListBoxLog || Closing) return;
    if (ListBoxLog->count() >= MaxLogLines) {
        // Removing the top row can move the current row, and the guard keeps listSelectionChanged
        // from taking that for the user's choice. takeItem gives up ownership of the item, hence
        // the delete.
        selectingLine_ = true;
        delete ListBoxLog->takeItem(0);
        selectingLine_ = false;
        // The rows below moved up by one, so a remembered row 5 is now row 4 and still names the
        // same line. Row 0 stays 0 and falls to the line that took its place.
        if (RememberedIndex >= 1) --RememberedIndex;
    }
    auto* line = new QListWidgetItem(Q(std::string(LogLevelName(level)) + ": " + CleanLogText(text)));
    // The level travels with the row as a number, so the search for the next error need not parse
    // the displayed text.
    line->setData(Qt::UserRole, static_cast<int>(level));
    ListBoxLog->addItem(line);
    // While following is stopped, the remembered row is selected again after each new line;
    // otherwise the selection moves to the newest line, provided the list is shown.
    if (ScrollingStopped && RememberedIndex >= 0 && RememberedIndex < ListBoxLog->count())
        selectLine(RememberedIndex);
    if (ListBoxLog->count() > 0 && ListBoxLog->isVisible() && !ScrollingStopped) selectLine(ListBoxLog->count() - 1);
}

// Selects a row on the program's behalf. The guard makes listSelectionChanged ignore the signal
// that setCurrentRow raises, so RememberedIndex keeps the user's row.
void TProgressForm::selectLine(int row)
{
    selectingLine_ = true;
    ListBoxLog->setCurrentRow(row);
    ListBoxLog->scrollToItem(ListBoxLog->item(row));
    selectingLine_ = false;
}

void TProgressForm::listSelectionChanged(int row)
{
    if (!selectingLine_ && ScrollingStopped) RememberedIndex = row;
}

// Has to run before the worker starts. Called later, it could wipe out the Close of a very short
// operation, and showModalUntilClosed would then wait for a Close that had already come.
void TProgressForm::beginOperation() { closeRequested_ = false; }

void TProgressForm::showModalUntilClosed()
{
    if (closeRequested_) return;
    // Set ahead of show() because Qt ignores a change of modality on a visible window.
    setWindowModality(Qt::ApplicationModal);
    show();
    QEventLoop loop;
    // The loop lives on this stack frame, so the pointer that Close uses is valid during exec and
    // is cleared right after it.
    modalLoop_ = &loop;
    loop.exec(QEventLoop::DialogExec);
    modalLoop_ = nullptr;
}

void TProgressForm::Close()
{
    CanCloseFlag = true;
    Closing = true;
    // Unlike CanCloseFlag, this survives the reset that hide() triggers, so a showModalUntilClosed
    // that comes later still sees the operation has ended.
    closeRequested_ = true;
    Log(TLogLevel::Info, "TProgressForm.Close");
    hide();
    if (modalLoop_) modalLoop_->quit();
}

bool TProgressForm::FormCloseQuery()
{
    LogFmt(TLogLevel::Info, "TProgressForm.FormCloseQuery - canclose=%d", CanCloseFlag ? 1 : 0);
    return CanCloseFlag;
}

void TProgressForm::closeEvent(QCloseEvent* event)
{
    if (FormCloseQuery())
        event->accept();
    else
        event->ignore();
}

void TProgressForm::reject()
{
    // Escape is a close request like the close box.
    if (FormCloseQuery()) QDialog::reject();
}

void TProgressForm::showEvent(QShowEvent* event)
{
    Log(TLogLevel::Info, "TProgressForm.DoShow");
    // The picture and labels must be filled before resetTexts below empties ImageName and the
    // stored texts. The owner therefore sets them before the show; what it sets from OnVisible
    // comes after the reset and stays.
    const std::string imagePath = ImageName.empty() ? std::string() : GetImagePath(ImageName);
    const bool havePicture = !imagePath.empty() && FileExistsUNC(imagePath);
    Image1->setVisible(havePicture);
    if (havePicture) LoadPNG4(Image1, ImageName);
    Label1->setText(Q(StoredTitle));
    Label2->setText(Q(StoredText));
    Label4->setText(Q(StoredInfo1));
    Label5->setText(Q(StoredInfo2));
    ListBoxLog->clear();
    StopWatch.Start();
    resetTexts();
    Closing = false;
    // Centred across the main window and 30 pixels below its top: a main window at x 100 and 983
    // wide gives 100 + (983 - 583) / 2 = 300. Without a parent the position is not set here.
    if (QWidget* main = parentWidget() ? parentWidget()->window() : nullptr)
        move(main->x() + (main->width() - width()) / 2, main->y() + 30);
    QDialog::showEvent(event);
    if (OnVisible) OnVisible();
}

void TProgressForm::hideEvent(QHideEvent* event)
{
    QDialog::hideEvent(event);
    Log(TLogLevel::Info, "TProgressForm.DoHide");
    resetTexts();
}

void TProgressForm::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    // Minimizing or restoring this window takes the main window along, since the main window is
    // blocked by the modal dialog and would otherwise stay behind on the screen.
    if (event->type() != QEvent::WindowStateChange) return;
    QWidget* main = parentWidget() ? parentWidget()->window() : nullptr;
    if (!main) return;
    if (windowState() & Qt::WindowMinimized)
        main->showMinimized();
    else
        main->showNormal();
}

void TProgressForm::BitBtnPauseClick()
{
    if (!Paused) {
        Paused = true;
        // Taken before showTimes, which measures the worked time up to this moment.
        pausedAt_ = TStopWatch::Clock::now();
        LoadPNG5(BitBtnPause, "play");
        BitBtnPause->setText(Q(vestrel::tr("progressfrm_btnresume")));
        // Written straight to the label, not through setText, so that StoredText keeps the
        // worker's words for the resume.
        Label2->setText(Q(vestrel::tr("progressfrm_paused")));
        setSpeed(0);
        if (shownPercent_ >= 0) showTimes();
        // Cancel stays: the owner releases the paused worker to see it.
        if (OnPaused) OnPaused();
    } else {
        // Moving the start forward by the length of the pause removes it from the elapsed time:
        // started at 0 s, paused at 40 s and resumed at 100 s, the start becomes 60 s, and at 110
        // s the clock reads 50 s.
        Paused = false;
        // The paused time is no working time: the clock goes on where it stood.
        StopWatch.StartTime += TStopWatch::Clock::now() - pausedAt_;
        LoadPNG5(BitBtnPause, "pause");
        BitBtnPause->setText(Q(vestrel::tr("progressfrm_btnpause")));
        Label2->setText(Q(StoredText));
        if (shownPercent_ >= 0) showTimes();
        if (OnResumed) OnResumed();
    }
}

void TProgressForm::BitBtnCancelClick()
{
    // Set before the callback so the owner can already read it there. Both buttons go dead below,
    // so a second click cannot fire OnCancelled again; the window itself stays open until Close.
    Cancelled = true;
    // The owner releases a paused worker to stop it: it runs to its end.
    if (Paused) {
        Paused = false;
        Label2->setText(Q(StoredText));
    }
    BitBtnPause->setEnabled(false);
    BitBtnCancel->setEnabled(false);
    if (OnCancelled) OnCancelled();
}

void TProgressForm::CheckBoxLogClick()
{
    if (CheckBoxLog->isChecked()) {
        resize(width(), ExpandedHeight);
        ListBoxLog->show();
    } else {
        // Hidden before the window shrinks, and shown after it grows, so the list is not squeezed
        // into the short window.
        ListBoxLog->hide();
        resize(width(), CollapsedHeight);
    }
}

void TProgressForm::MenuItemNextErrorClick()
{
    if (!isVisible() || ListBoxLog->count() == 0) return;
    const int selected = ListBoxLog->currentRow();
    if (selected < 0) return;
    const auto isError = [this](int row) {
        return ListBoxLog->item(row)->data(Qt::UserRole).toInt() == static_cast<int>(TLogLevel::Error);
    };
    // One pass finds both candidates: the first error below the selection wins, and the first
    // error of the list serves as the wrap-around. With errors in rows 2 and 7, row 3 leads to 7
    // and row 7 leads back to 2.
    int first = -1;
    for (int row = 0; row < ListBoxLog->count(); ++row) {
        if (!isError(row)) continue;
        if (first < 0) first = row;
        if (row > selected) {
            selectLine(row);
            return;
        }
    }
    if (first >= 0) selectLine(first);
}

void TProgressForm::MenuItemCopyToClipboardClick()
{
    QStringList lines;
    for (int row = 0; row < ListBoxLog->count(); ++row) lines << ListBoxLog->item(row)->text();
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(lines.join('\n'));
}

void TProgressForm::MenuItemScrollingClick()
{
    ScrollingStopped = !ScrollingStopped;
    // With no current row this stores -1, and addLog then leaves the selection alone.
    if (ScrollingStopped) RememberedIndex = ListBoxLog->currentRow();
}

void TProgressForm::MenuItemOpenLogPathClick()
{
    Log(TLogLevel::Info, "TProgressForm.MenuItemOpenLogPathClick");
    if (!globalLogger) return;
    // Flushed first so that the file the user is led to holds the latest lines too.
    globalLogger->FlushFileSinks();
    if (auto* sink = dynamic_cast<TTextFileLogSink*>(globalLogger->GetSinkByClassName("TTextFileLogSink")))
        ShowInExplorer(sink->FileName());
}

// Gives the text of the selected row, not of the row under the mouse, and falls back to the
// general hint when there is no selection or its text is empty.
std::string TProgressForm::hintText() const
{
    const int row = ListBoxLog->currentRow();
    if (row < 0 || row >= ListBoxLog->count()) return vestrel::tr("progressfrm_listboxloghint");
    const std::string text = ListBoxLog->item(row)->text().toStdString();
    return text.empty() ? vestrel::tr("progressfrm_listboxloghint") : text;
}

bool TProgressForm::eventFilter(QObject* watched, QEvent* event)
{
    // Qt does not support exceptions that leave an event handler, so they end here in the log.
    try {
        // The flag is set before the list handles the key, so the row change an arrow key causes
        // is already recorded by listSelectionChanged.
        if (watched == ListBoxLog && event->type() == QEvent::KeyPress) {
            // Reading the list with the keys stops it following new lines.
            ScrollingStopped = true;
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->matches(QKeySequence::Copy)) {
                // Copies the whole log; returning true keeps the list from handling the key itself
                // and copying its current item instead.
                MenuItemCopyToClipboardClick();
                return true;
            }
        } else if (watched == ListBoxLog->viewport() && event->type() == QEvent::ToolTip) {
            const auto* help = static_cast<QHelpEvent*>(event);
            QToolTip::showText(help->globalPos(), Q(hintText()), ListBoxLog);
            // Handled here, so the fixed tip set in the constructor does not replace this one.
            return true;
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TProgressForm: %s", std::string(e.what()));
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace vestrel
