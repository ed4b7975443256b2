// SPDX-License-Identifier: GPL-3.0-or-later
// TProgressForm: the modal window shown while a long operation runs on a
// worker. It shows a picture of the operation, a headline, a second text, the
// percentage, the remaining and elapsed time, two status lines and, on
// demand, the log lines that arrive, and offers Pause/Resume and Cancel. It
// does not talk to the engine: it keeps flags and fires notifications that
// its owner turns into engine calls.
//
// Every close request is refused while the operation runs, also after Cancel:
// only the owner's Close, when the worker has ended, closes it. Its modal run
// is a local loop that only that Close ends (a hide around a question does
// not), so the routine that started the worker returns after the worker's end.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>

#include "core/logging.h"
#include "core/timers.h"

class QCheckBox;
class QEventLoop;
class QLabel;
class QListWidget;
class QMenu;
class QProgressBar;
class QPushButton;

namespace vestrel {

class TProgressForm : public QDialog {
    Q_OBJECT
public:
    using TNotify = std::function<void()>;

    static constexpr int MaxLogLines = 1001;

    explicit TProgressForm(QWidget* parent = nullptr);
    ~TProgressForm() override;

    void setTitle(const std::string& text);
    void setText(const std::string& text);
    void setInfo1(const std::string& text);
    void setInfo2(const std::string& text);
    // The operation's speed beside the time line, in MB/s; none for 0.
    void setSpeed(double bytesPerSecond);
    // 0..100, or -1 while no percentage can be given.
    void setPercent(double percent);
    void addLog(TLogLevel level, const std::string& text);

    // The key and number of a duration's text.
    static std::string FormatDuration(double seconds);

    // Before the worker starts: the next Close belongs to this operation.
    void beginOperation();
    // Shows the window modally and returns once Close was called; at once
    // when the operation was closed before it could be shown.
    void showModalUntilClosed();
    // The owner's end of the operation: closes the window and ends its run.
    void Close();

    std::string ImageName;
    std::string StoredTitle, StoredText, StoredInfo1, StoredInfo2;
    bool Paused = false;
    bool Cancelled = false;
    bool ScrollingStopped = false;
    int32_t RememberedIndex = -1;
    bool Closing = false;
    std::string TimeTemplate;
    bool CanCloseFlag = false;
    int ExpandedHeight = 374;
    int CollapsedHeight = 268;
    TStopWatch StopWatch;

    TNotify OnPaused, OnResumed, OnCancelled, OnVisible;

    QLabel* Image1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* LabelProgress = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* LabelSpeed = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QCheckBox* CheckBoxLog = nullptr;
    QListWidget* ListBoxLog = nullptr;
    QPushButton* BitBtnPause = nullptr;
    QPushButton* BitBtnCancel = nullptr;
    QMenu* PopupMenu1 = nullptr;

    void BitBtnPauseClick();
    void BitBtnCancelClick();
    void CheckBoxLogClick();
    void MenuItemNextErrorClick();
    void MenuItemCopyToClipboardClick();
    void MenuItemScrollingClick();
    void MenuItemOpenLogPathClick();
    // Whether the close box (or Escape) would close the window now.
    bool FormCloseQuery();
    // Escape: a close request like the close box.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void resetTexts();
    void selectLine(int row);
    void listSelectionChanged(int row);
    std::string hintText() const;

    QEventLoop* modalLoop_ = nullptr;
    bool closeRequested_ = false;
    bool selectingLine_ = false;
    // The time line under the bar: paused, the time worked so far alone.
    void showTimes();

    // While paused the clock's time is kept and given back at resume.
    TStopWatch::Clock::time_point pausedAt_{};
    // The percentage the bar shows, -1 while none is known.
    double shownPercent_ = -1;
};

}  // namespace vestrel
