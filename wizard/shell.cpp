// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/shell.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>
#include <exception>
#include <memory>

#include "core/lang.h"
#include "core/logging.h"
#include "core/processes.h"
#include "core/programenvironment.h"
#include "core/rescuemedium.h"

namespace vestrel {

namespace {

// The desktop's opener of files, folders and addresses, and the Debian
// package that brings it.
constexpr const char* kOpener = "xdg-open";
constexpr const char* kOpenerPackage = "xdg-utils";
// The opener's exit code when no program on this machine can open the
// target (for a web page: no browser).
constexpr uint32_t kOpenerFoundNoProgram = 3;
// How often a started opener is looked at until it has ended.
constexpr int kOpenerWatchMs = 200;

bool ProgramFound(const std::string& program)
{
    return !QStandardPaths::findExecutable(QString::fromStdString(program)).isEmpty();
}

}  // namespace

TDesktopShell::TDesktopShell()
{
    ShowMessage = [](const std::string& text) {
        QMessageBox::warning(QApplication::activeWindow(), QString::fromStdString(vestrel::tr("gui_Warning")),
                             QString::fromStdString(text));
    };
}

bool TDesktopShell::openerPresent(const std::string& target)
{
    if (ProgramFound(kOpener)) return true;
    LogFmt(TLogLevel::Error, "TDesktopShell: %s is not installed; cannot open %s", kOpener, target);
    if (ShowMessage) ShowMessage(vestrel::trFmt("other_openermissing", target, kOpener, kOpenerPackage));
    return false;
}

void TDesktopShell::openFile(const std::string& path)
{
    if (openerPresent(path)) OpenInExplorer(path, true);
}

void TDesktopShell::showInFolder(const std::string& path)
{
    if (openerPresent(path)) ShowInExplorer(path);
}

void TDesktopShell::playMedia(const std::string& path)
{
    if (!PlayMediaFile(path, true)) openFile(path);
}

void TDesktopShell::showImage(const std::string& path) { openFile(path); }

void TDesktopShell::openWebAddress(const std::string& address)
{
    // A rescue medium names its own browser.
    if (isRunningInWinPE && !winPEbrowserexec.empty()) {
        Launchwebbrowser(address, true);
        return;
    }
    if (!openerPresent(address)) return;
    std::string target = address;
    if (target.rfind("file://", 0) == 0) target.erase(0, 7);
    LogFmt(TLogLevel::Info, "TDesktopShell: %s %s", kOpener, target);
    auto opener = std::make_shared<TProcessUNC>();
    PrepareDesktopProcess(*opener);
    opener->SetOptions(poNoConsole);
    opener->ApplicationName = kOpener;
    opener->Parameters = {target};
    try {
        opener->Execute();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TDesktopShell: %s", std::string(e.what()));
        if (ShowMessage) ShowMessage(vestrel::trFmt("other_programnotstarted", std::string(kOpener)));
        return;
    }
    // The opener may run as long as the browser it starts, which must outlive
    // this program: it is watched, never waited for or ended. Only when it
    // gives up is the user told, since otherwise nothing at all would show.
    const std::function<void(const std::string&)> tell = ShowMessage;
    auto* watch = new QTimer(QCoreApplication::instance());
    watch->setInterval(kOpenerWatchMs);
    QObject::connect(watch, &QTimer::timeout, watch, [tell, watch, opener, target] {
        if (opener->GetRunning()) return;
        watch->stop();
        watch->deleteLater();
        const uint32_t status = opener->GetExitStatus();
        if (status == 0) return;
        LogFmt(TLogLevel::Error, "TDesktopShell: %s ended with code %d for %s", kOpener, status, target);
        if (!tell) return;
        if (status == kOpenerFoundNoProgram)
            tell(vestrel::trFmt("other_nobrowser", target, kOpener));
        else
            tell(vestrel::trFmt("other_browserfailed", target, kOpener, std::to_string(status)));
    });
    watch->start();
}

int64_t TDesktopShell::startProgram(const std::vector<std::string>& arguments, bool wait)
{
    if (arguments.empty() || arguments.front().empty()) return -1;
    TProcessUNC process;
    PrepareDesktopProcess(process);
    process.SetOptions(poNoConsole | (wait ? static_cast<TProcessOptions>(poWaitOnExit) : 0u));
    process.ApplicationName = arguments.front();
    process.Parameters.assign(arguments.begin() + 1, arguments.end());
    int64_t result = -1;
    try {
        process.Execute();
        result = wait ? static_cast<int64_t>(process.GetExitStatus()) : 0;
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TDesktopShell: %s", std::string(e.what()));
    }
    if (result < 0) {
        LogFmt(TLogLevel::Error, "could not run %s", arguments.front());
        if (ShowMessage) ShowMessage(vestrel::trFmt("other_programnotstarted", arguments.front()));
    }
    return result;
}

}  // namespace vestrel
