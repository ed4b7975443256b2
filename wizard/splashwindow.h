// SPDX-License-Identifier: GPL-3.0-or-later
// TSplashForm: the optional start-up picture. It stays up for ShowTimeSeconds
// (or until Alt is held), then hides itself and sets Done; the program body
// waits for Done before it shows the main window.
#pragma once

#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "core/timers.h"

class QLabel;

namespace vestrel {

class TSplashForm : public QWidget {
    Q_OBJECT
public:
    explicit TSplashForm(QWidget* parent = nullptr);

    void ShowSplash();
    void OnTimerTick();

    QLabel* Image = nullptr;
    QTimer Timer;
    TStopWatch StopWatch;
    bool Done = false;
    int32_t ShowTimeSeconds = 3;
    // Whether Alt is held; the keyboard state unless a test replaces it.
    std::function<bool()> AltHeld;
};

}  // namespace vestrel
