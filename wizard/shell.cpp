// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/shell.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include "core/lang.h"
#include "core/logging.h"
#include "core/programenvironment.h"
#include "core/rescuemedium.h"

namespace vestrel {

namespace {

// The desktop's opener of files, folders and addresses, and the Debian
// package that brings it.
constexpr const char* kOpener = "xdg-open";
constexpr const char* kOpenerPackage = "xdg-utils";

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
    // A rescue medium names its own browser; elsewhere the opener shows it.
    if ((isRunningInWinPE && !winPEbrowserexec.empty()) || openerPresent(address)) Launchwebbrowser(address, true);
}

int64_t TDesktopShell::startProgram(const std::vector<std::string>& arguments, bool wait)
{
    if (arguments.empty() || arguments.front().empty()) return -1;
    QStringList rest;
    for (size_t i = 1; i < arguments.size(); ++i) rest << QString::fromStdString(arguments[i]);
    const QString program = QString::fromStdString(arguments.front());
    int64_t result = -1;
    if (!wait) {
        result = QProcess::startDetached(program, rest) ? 0 : -1;
    } else {
        const int code = QProcess::execute(program, rest);
        result = code < 0 ? -1 : code;
    }
    if (result < 0) {
        LogFmt(TLogLevel::Error, "could not run %s", arguments.front());
        if (ShowMessage) ShowMessage(vestrel::trFmt("other_programnotstarted", arguments.front()));
    }
    return result;
}

}  // namespace vestrel
