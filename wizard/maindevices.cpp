// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: device arrivals and removals, the status bar and the log lines fed
// back from the logger.
#include <QAction>
#include <QLabel>
#include <QTimer>

#include "core/config.h"
#include "core/lang.h"
#include "core/memory.h"
#include "core/texts.h"
#include "disks/disks.h"
#include "engine/recoverythreads.h"
#include "tools/badblockswindow.h"
#include "wizard/mainwindow.h"
#include "wizard/statuspanelrow.h"

namespace vestrel {

namespace {

// How long a burst of device events is gathered before the list is made anew.
constexpr int DeviceSettleMs = 2000;

}  // namespace

void TForm1::OnLogMessage(TLogLevel level, const std::string& text)
{
    if (Recovery) Recovery->fireRecoveryMsg(level, text);
}

void TForm1::DevicePlugInOutEvent()
{
    const bool autoRefresh = !globalConfig || globalConfig->GetBool("main", "autoRefreshDevices", true);
    LogFmt(TLogLevel::Info, "TForm1.DevicePlugInOutEvent: plugin/out event occured. AutoRefreshDevices=%d",
           autoRefresh ? 1 : 0);
    if (!autoRefresh) return;
    if (!isDeviceRefreshPage()) {
        DeviceEventWaiting = true;
        return;
    }
    DeviceEventWaiting = false;
    // Each event starts the wait anew: navigation comes back five ticks after
    // the last event of a burst, not five ticks per event.
    DeviceRefreshCountdown = 5;
    if (!TimerUSBUpdate) {
        TimerUSBUpdate = new QTimer(this);
        TimerUSBUpdate->setInterval(1000);
        connect(TimerUSBUpdate, &QTimer::timeout, this, [this] { TimerUSBUpdateTimer(); });
        TimerDeviceRefresh = new QTimer(this);
        TimerDeviceRefresh->setSingleShot(true);
        TimerDeviceRefresh->setInterval(DeviceSettleMs);
        connect(TimerDeviceRefresh, &QTimer::timeout, this, [this] { DeviceRefreshDue(); });
    }
    if (!TimerUSBUpdate->isActive()) {
        TimerUSBUpdateStartTimer();
        TimerUSBUpdate->start();
    }
    // Every further event moves the rescan back: one rescan per burst, and
    // nothing waits inside this handler.
    TimerDeviceRefresh->start();
}

void TForm1::takeWaitingDeviceEvent()
{
    if (!DeviceEventWaiting || !isDeviceRefreshPage()) return;
    Log(TLogLevel::Info, "TForm1.takeWaitingDeviceEvent: a device event came while on another page");
    DevicePlugInOutEvent();
}

bool TForm1::isDeviceRefreshPage() const
{
    const QWidget* page = currentPage();
    return page == TabSheetWizardWelcome || page == TabSheetWizardSelectVolume;
}

void TForm1::DeviceRefreshDue()
{
    // The list frees every disk it holds, so it is never made anew under a
    // worker that reads one of them, nor behind a page that shows findings.
    // The settled burst waits and tries again until the user is back where
    // the event was taken.
    const TRecoveryThread* worker = Recovery ? Recovery->getActiveRecoveryThread() : nullptr;
    if ((worker && !worker->finished()) || toolWindowReadsDisks() || !isDeviceRefreshPage()) {
        Log(TLogLevel::Info, "TForm1.DeviceRefreshDue: busy, the disk list is refreshed later");
        if (TimerDeviceRefresh) TimerDeviceRefresh->start();
        return;
    }
    try {
        refreshdiskTreeSelVol();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TForm1: %s while refreshing the disk list", std::string(e.what()));
    }
}

void TForm1::TimerUSBUpdateStartTimer()
{
    SavedContinueEnabled = ActionContinue->isEnabled();
    SavedBackEnabled = ActionGoBack->isEnabled();
    ActionContinue->setEnabled(false);
    ActionGoBack->setEnabled(false);
}

void TForm1::TimerUSBUpdateTimer()
{
    if (DeviceRefreshCountdown < 1) {
        if (TimerUSBUpdate) TimerUSBUpdate->stop();
        TimerUSBUpdateStopTimer();
        return;
    }
    --DeviceRefreshCountdown;
}

void TForm1::TimerUSBUpdateStopTimer()
{
    ActionContinue->setEnabled(SavedContinueEnabled);
    ActionGoBack->setEnabled(SavedBackEnabled);
    DeviceRefreshCountdown = 0;
    LogFmt(TLogLevel::Info, "TForm1.TimerUSBUpdateStopTimer: the devices settled, continue=%d back=%d",
           SavedContinueEnabled ? 1 : 0, SavedBackEnabled ? 1 : 0);
}

std::string TForm1::swapStatusText(uint64_t totalSwap, uint64_t freeSwap)
{
    if (totalSwap == 0) return ::vestrel::tr("other_noswap");
    return trFmt("other_freeswap", SizeProgressText(static_cast<int64_t>(freeSwap), static_cast<int64_t>(totalSwap)));
}

void TForm1::TimerStatusTimer()
{
    if (Recovery && Recovery->getDisk()) {
        const int64_t errors = Recovery->getDisk()->getErrorCounter();
        // Once per run of errors: the notice is armed again only when the
        // counter is back at 0.
        if (BadBlksFrm && errors == 0) BadBlksFrm->PopupArmed = true;
        if (BadBlksFrm && errors != 0 && globalConfig && globalConfig->GetBool("main", "badBlksPopupEnabled", false) &&
            !BadBlksFrm->isVisible() && BadBlksFrm->PopupArmed)
            BadBlksFrm->show();
        StatusPanels[0]->setText(QString::fromStdString(trFmt("other_diskerrors", errors)));
    }
    uint64_t totalPhysical = 0, availablePhysical = 0, totalPageFile = 0, availablePageFile = 0;
    if (GetMemoryStatus(totalPhysical, availablePhysical, totalPageFile, availablePageFile))
        StatusPanels[1]->setText(QString::fromStdString(trFmt(
            "other_freemem", SizeProgressText(static_cast<int64_t>(availablePhysical), static_cast<int64_t>(totalPhysical)))));
    // The page file of the memory status also counts the physical memory;
    // the panel shows the swap space alone.
    uint64_t totalSwap = 0, freeSwap = 0;
    if (GetSwapStatus(totalSwap, freeSwap)) StatusPanels[2]->setText(QString::fromStdString(swapStatusText(totalSwap, freeSwap)));
    const uint64_t messages = globalLogger ? globalLogger->MessageCount() : 0;
    const int64_t fatal = Recovery ? Recovery->getFatalErrorCounter() : 0;
    StatusPanels[4]->setText(QString::fromStdString(trFmt("other_statuslog", messages, fatal)));
    StatusPanelRow->fit();
}

}  // namespace vestrel
