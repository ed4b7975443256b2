// SPDX-License-Identifier: GPL-3.0-or-later
// Every window the main window opens beside itself, as a user meets it: it
// appears over the main window wherever that stands, and Escape closes it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <cstdlib>
#include <functional>
#include <memory>

#include "browsers/propertieswindow.h"
#include "browsers/viewerwindow.h"
#include "tools/diskinfowindow.h"
#include "tools/diskviewerwindow.h"
#include "tools/raidwindow.h"
#include "tools/remoteassistancewindow.h"
#include "tools/reportwindow.h"
#include "tools/smartwindow.h"
#include "tools/wipereportwindow.h"
#include "toolstest.h"

namespace vestrel::test {
namespace {

struct TToolWindowCase {
    const char* name;
    std::function<QWidget*(QWidget* owner)> make;
};

const TToolWindowCase kToolWindows[] = {
    {"file viewer", [](QWidget* owner) { return new TViewerForm(owner); }},
    {"item properties", [](QWidget* owner) { return new TFormProperties(owner); }},
    {"disk viewer", [](QWidget* owner) { return new TFormDiskViewer(owner); }},
    {"disk information", [](QWidget* owner) { return new TFormDiskInfo(owner); }},
    {"SMART report", [](QWidget* owner) { return new TFormSMART(owner); }},
    {"scan report", [](QWidget* owner) { return new TFormReport(owner); }},
    {"wipe report", [](QWidget* owner) { return new TFormWipeReport(owner); }},
    {"remote assistance", [](QWidget* owner) { return new TremoteRecFrm(owner); }},
    {"RAID reassembly", [](QWidget* owner) { return new TRAIDForm(owner); }},
};

TEST(ToolWindowsTest, EachOpensCentredOverTheMainWindowAndEscapeClosesIt)
{
    TWindowEnvironment environment;
    QWidget main;
    // The offscreen screen is small (800 pixels a side): the main window fits
    // on it, and a tool window larger than it shows how it is kept on it.
    main.resize(760, 560);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    // Two places of the main window: the tool window follows it, so it is
    // no fixed place that happens to be the centre.
    const QPoint places[] = {QPoint(0, 0), QPoint(40, 40)};
    for (const TToolWindowCase& tool : kToolWindows) {
        SCOPED_TRACE(tool.name);
        std::unique_ptr<QWidget> window(tool.make(&main));
        window->resize(420, 300);
        for (const QPoint& place : places) {
            main.move(place);
            QApplication::processEvents();
            window->show();
            window->activateWindow();
            ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == window.get(); }));
            const QRect free = window->screen()->availableGeometry();
            const QRect frame = window->frameGeometry();
            // On each axis: a window that fits is on the screen, centred
            // over the main window unless a screen edge stops it; one that
            // does not fit keeps its title bar or left edge on the screen.
            const QPoint centre = main.frameGeometry().center();
            const auto placedOnAxis = [](int low, int high, int freeLow, int freeHigh, int ownerCentre) {
                if (high - low > freeHigh - freeLow) return low == freeLow;
                const bool onScreen = low >= freeLow && high <= freeHigh;
                const bool centred = std::abs((low + high) / 2 - ownerCentre) <= 2;
                return onScreen && (centred || low == freeLow || high == freeHigh);
            };
            EXPECT_TRUE(placedOnAxis(frame.left(), frame.right(), free.left(), free.right(), centre.x()))
                << "left " << frame.x() << ", " << frame.width() << " wide";
            EXPECT_TRUE(placedOnAxis(frame.top(), frame.bottom(), free.top(), free.bottom(), centre.y()))
                << "top " << frame.y() << ", " << frame.height() << " high";

            QWidget* focused = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
            QTest::keyClick(focused, Qt::Key_Escape);
            QApplication::processEvents();
            EXPECT_FALSE(window->isVisible()) << "Escape leaves it open";
            window->hide();
        }
    }
}

}  // namespace
}  // namespace vestrel::test
