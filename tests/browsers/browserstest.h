// What the browser tests share: one QApplication on the offscreen platform
// for the whole test program.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

namespace vestrel::test {

// Runs the Qt loop until the events posted so far are handled.
void BrowsersProcessEvents();

// Runs the Qt loop until the condition holds or ten seconds pass.
template <typename Condition>
bool BrowsersPumpUntil(Condition condition, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace vestrel::test
