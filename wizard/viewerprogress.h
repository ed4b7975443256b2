// SPDX-License-Identifier: GPL-3.0-or-later
// The progress dialog as the disk viewer's save of a selection uses it:
// shown without blocking, its pause, resume and cancel bound to the save
// for its duration and given back to the main window afterwards.
#pragma once

#include "tools/diskviewerwindow.h"
#include "wizard/progresswindow.h"

namespace vestrel {

class TProgressFormSaveView final : public ISaveProgressView {
public:
    explicit TProgressFormSaveView(TProgressForm* form) : form_(form) {}

    void begin(const std::string& caption, const std::string& title, std::function<void()> onPaused,
               std::function<void()> onResumed, std::function<void()> onCancelled) override;
    void setPercent(int32_t percent) override;
    void addLog(const std::string& text) override;
    void end() override;

private:
    TProgressForm* form_;
    TProgressForm::TNotify keptPaused_, keptResumed_, keptCancelled_, keptVisible_;
};

}  // namespace vestrel
