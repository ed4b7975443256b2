// SPDX-License-Identifier: GPL-3.0-or-later
// The notice that the disk being read has unreadable blocks: a small window
// on top of the others with a link to a help page from the configuration.
// The main window shows it once per run of read errors: showing disarms it,
// and the main window arms it again when the disk's error counter is 0.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QLabel;

namespace vestrel {

class TBadBlksFrm : public QDialog {
    Q_OBJECT
public:
    explicit TBadBlksFrm(QWidget* parent = nullptr);

    // The configured help page; empty when none is configured or it is no
    // web address.
    std::string ClickURL;
    bool PopupArmed = true;
    // Opens a web address; the desktop's browser unless a test sets its own.
    std::function<void(const std::string& url)> OpenLink;

    void lblclickhereClick();

    QLabel* ImageTop = nullptr;
    QLabel* lblinfotext = nullptr;
    QLabel* lblclickhere = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace vestrel
