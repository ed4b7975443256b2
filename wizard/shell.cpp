#include "wizard/shell.h"

#include <QProcess>
#include <QStringList>

#include "core/logging.h"
#include "core/osutil.h"

namespace vestrel {

void TDesktopShell::openFile(const std::string& path) { OpenInExplorer(path, true); }
void TDesktopShell::showInFolder(const std::string& path) { ShowInExplorer(path); }
void TDesktopShell::playMedia(const std::string& path) { PlayMediaFile(path, true); }
void TDesktopShell::showImage(const std::string& path) { ShowImageFullscreen(path, true); }
void TDesktopShell::openWebAddress(const std::string& address) { Launchwebbrowser(address, true); }

int64_t TDesktopShell::startProgram(const std::vector<std::string>& arguments, bool wait)
{
    if (arguments.empty() || arguments.front().empty()) return -1;
    QStringList rest;
    for (size_t i = 1; i < arguments.size(); ++i) rest << QString::fromStdString(arguments[i]);
    const QString program = QString::fromStdString(arguments.front());
    if (!wait) return QProcess::startDetached(program, rest) ? 0 : -1;
    const int code = QProcess::execute(program, rest);
    if (code < 0) LogFmt(TLogLevel::Error, "could not run %s", arguments.front());
    return code < 0 ? -1 : code;
}

}  // namespace vestrel
