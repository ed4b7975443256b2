// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/splashwindow.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include "core/logging.h"

namespace vestrel {

// Shows a picture window centred on the primary screen and polls every 100 ms for when to take it
// down. ShowSplash sizes and shows the window, then starts the stopwatch and the timer, whose
// ticks run OnTimerTick until it hides the window and sets Done.
TSplashForm::TSplashForm(QWidget* parent) : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint)
{
    Timer.setInterval(100);
    connect(&Timer, &QTimer::timeout, this, [this] {
        // Qt does not support exceptions passing through its event loop, so a failing tick ends
        // here in the log.
        try {
            OnTimerTick();
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "TSplashForm.OnTimerTick: %s", std::string(e.what()));
        }
    });
    Image = new QLabel(this);
    Image->move(0, 0);
    AltHeld = [] { return (QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier) != 0; };
}

void TSplashForm::ShowSplash()
{
    Image->adjustSize();
    resize(Image->size());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }
    show();
    Done = false;
    StopWatch.Start();
    Timer.start();
}

void TSplashForm::OnTimerTick()
{
    StopWatch.Stop();
    const int64_t elapsed = StopWatch.ElapsedSeconds();
    // Strictly greater: with the default of 3, a reading of 3 keeps the picture up and 4 hides it.
    if (elapsed > ShowTimeSeconds || (AltHeld && AltHeld())) {
        hide();
        Timer.stop();
        Done = true;
    } else {
        raise();
    }
}

}  // namespace vestrel
