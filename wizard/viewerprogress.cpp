// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/viewerprogress.h"

#include <utility>

namespace vestrel {

// Lends an existing progress form to another operation by swapping the form's callbacks between
// begin and end. Each begin needs its own end before the next one, since a second begin would
// overwrite the kept callbacks with the borrowed ones. Without a form all calls do nothing.
void TProgressFormSaveView::begin(const std::string& caption, const std::string& title, std::function<void()> onPaused,
                                  std::function<void()> onResumed, std::function<void()> onCancelled)
{
    if (!form_) return;
    keptPaused_ = std::exchange(form_->OnPaused, std::move(onPaused));
    keptResumed_ = std::exchange(form_->OnResumed, std::move(onResumed));
    keptCancelled_ = std::exchange(form_->OnCancelled, std::move(onCancelled));
    // The main window's notification belongs to its engine operations.
    keptVisible_ = std::exchange(form_->OnVisible, nullptr);
    form_->setWindowTitle(QString::fromStdString(caption));
    form_->beginOperation();
    form_->setTitle(title);
    form_->show();
}

void TProgressFormSaveView::setPercent(int32_t percent)
{
    if (form_) form_->setPercent(percent);
}

void TProgressFormSaveView::addLog(const std::string& text)
{
    if (form_) form_->addLog(TLogLevel::Info, text);
}

void TProgressFormSaveView::end()
{
    if (!form_) return;
    // Closed while the borrowed callbacks are still bound, so a notification raised by closing
    // cannot reach the ones put back below.
    form_->Close();
    form_->OnPaused = std::move(keptPaused_);
    form_->OnResumed = std::move(keptResumed_);
    form_->OnCancelled = std::move(keptCancelled_);
    form_->OnVisible = std::move(keptVisible_);
}

}  // namespace vestrel
