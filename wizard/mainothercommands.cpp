// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: the commands that are neither wizard steps nor item or disk tools:
// the About box, the help page, the options dialog, leaving, the log file,
// the e-mail command, the desktop's disk tool and the Debug menu.
#include <QAction>
#include <QProcess>
#include <QStandardPaths>

#include "browsers/graphmap.h"
#include "browsers/texts.h"
#include "browsers/userprompt.h"
#include "core/config.h"
#include "core/containers.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/programenvironment.h"
#include "core/rescuemedium.h"
#include "disks/disks.h"
#include "engine/recoverydiags.h"
#include "signatures/rawanalyser.h"
#include "tools/diskinfowindow.h"
#include "tools/diskviewersearchwindow.h"
#include "tools/diskviewerwindow.h"
#include "tools/languagewindow.h"
#include "tools/optionswindow.h"
#include "tools/raidwindow.h"
#include "tools/smartwindow.h"
#include "wizard/mainwindow.h"
#include "wizard/qtlanguage.h"
#include "wizard/shell.h"

namespace vestrel {

// Binds each action by name to its handler through connectCommands, then prepares the two Debug
// switches. Those two are made checkable before their mark is set, because Qt ignores setChecked
// on an action that is not checkable.
void TForm1::connectOtherCommands()
{
    connectCommands({
        {"ActionAbout", &TForm1::ActionAboutExecute},
        {"ActionHelp", &TForm1::ActionHelpExecute},
        {"ActionOptions", &TForm1::ActionOptionsExecute},
        {"ActionLanguage", &TForm1::ActionLanguageExecute},
        {"ActionExit", &TForm1::ActionExitExecute},
        {"ActionOpenLogFile", &TForm1::ActionOpenLogFileExecute},
        {"ActionEmailRec", &TForm1::ActionEmailRecExecute},
        {"ActionOSDiskAdmin", &TForm1::ActionOSDiskAdminExecute},
        {"ActionDiskInfo", &TForm1::ActionDiskInfoExecute},
        {"ActionDebugFull", &TForm1::ActionDebugFullExecute},
        {"ActionDebugSimCrash", &TForm1::ActionDebugSimCrashExecute},
        {"ActionTestDeletedScan", &TForm1::ActionTestDeletedScanExecute},
        {"ActionSimulateCorruptDisk", &TForm1::ActionSimulateCorruptDiskExecute},
        {"ActionSimulateReadErrors", &TForm1::ActionSimulateReadErrorsExecute},
    });
    action("ActionSimulateCorruptDisk")->setCheckable(true);
    action("ActionSimulateReadErrors")->setCheckable(true);
    // The marks start from the global flags, so a simulation switched on before the window was
    // built shows as on. From here on the two handlers below keep mark and flag equal.
    action("ActionSimulateCorruptDisk")->setChecked(SimulateCorruptDisk);
    action("ActionSimulateReadErrors")->setChecked(SimulateReadErrors);
}

// Works on the window made elsewhere: without the window or a chosen source disk the command ends
// after its log line. The disk is handed over before show(), so the window never appears with the
// disk of an earlier call.
void TForm1::ActionDiskInfoExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionDiskInfoExecute");
    if (!FormDiskInfo || !SourceDisk) return;
    FormDiskInfo->SetDisk(SourceDisk);
    FormDiskInfo->show();
    FormDiskInfo->raise();
}

// Follows a change of the source disk, but only in an open window; a closed one gets its disk from
// ActionDiskInfoExecute. A null SourceDisk is passed on too, so the window drops a disk that is no
// longer chosen.
void TForm1::showSourceDiskInfo()
{
    if (FormDiskInfo && FormDiskInfo->isVisible()) FormDiskInfo->SetDisk(SourceDisk);
}

// Takes the disks away from the tool windows, the surface scan and the disk map, so that none of
// them holds a pointer when the disks go. Call toolWindowDiskIDs first if the windows are to get
// their disks back, since the windows' disks are null afterwards.
void TForm1::releaseToolWindowDisks()
{
    // A fill still reading the disk ends before the disk may go.
    if (FormDiskInfo) {
        FormDiskInfo->waitForFill();
        FormDiskInfo->SetDisk(nullptr);
        // The second wait makes sure that no fill is running when the method goes on, whatever the
        // change of disk set off.
        FormDiskInfo->waitForFill();
    }
    if (FormSMART) FormSMART->SetDisk(nullptr);
    // The surface scan's page takes its disk again when it is shown.
    stopDiskDiags();
    // Comes after stopDiskDiags, so that the scan is told to stop before its disk is taken from
    // it.
    if (Diags) Diags->setDisk(nullptr);
    if (DiskMap) DiskMap->setDisk(nullptr);
}

// Notes the shown disks as IDs, not pointers: an ID outlives its TDisk and can be looked up in a
// new list. A hidden window, or one without a disk, leaves its ID empty, which
// takeToolWindowDisksBack reads as nothing to restore.
TForm1::TToolWindowDisks TForm1::toolWindowDiskIDs() const
{
    TToolWindowDisks ids;
    if (FormDiskInfo && FormDiskInfo->isVisible() && FormDiskInfo->shownDisk())
        ids.diskInfo = FormDiskInfo->shownDisk()->getID();
    if (FormSMART && FormSMART->isVisible() && FormSMART->shownDisk()) ids.smart = FormSMART->shownDisk()->getID();
    return ids;
}

// The counterpart of releaseToolWindowDisks, to be called once the list holds its disks again. A
// non-empty ID also proves that its window existed when the IDs were taken, so the windows are
// used here without another null check.
void TForm1::takeToolWindowDisksBack(const TToolWindowDisks& ids)
{
    if (!ids.diskInfo.empty()) {
        TDisk* disk = findListedDisk(ids.diskInfo);
        LogFmt(TLogLevel::Info, "TForm1.takeToolWindowDisksBack: disk information of %s%s", ids.diskInfo,
               disk ? "" : " (gone)");
        // A disk that is gone gives nullptr here, so the information window stays open without a
        // disk, while the SMART window below is hidden in that case.
        FormDiskInfo->SetDisk(disk);
    }
    if (!ids.smart.empty()) {
        TDisk* disk = findListedDisk(ids.smart);
        LogFmt(TLogLevel::Info, "TForm1.takeToolWindowDisksBack: SMART of %s%s", ids.smart, disk ? "" : " (gone)");
        if (disk) FormSMART->SetDisk(disk);
        else FormSMART->hide();
    }
    // If the surface scan's page is already in front, no page change will hand it a disk again, so
    // it is done here.
    if (currentPage() == TabSheetWizardDiskDiags && SourceDisk) prepareDiskDiags(SourceDisk);
}

// Tells whether a tool still reads or writes through a disk, in which case the disks must stay: a
// RAID scan, a save from the viewer, its search, the surface scan or the filling of the
// information window. A window that was never made counts as idle.
bool TForm1::toolWindowReadsDisks() const
{
    // The viewer's search reads its disk on this thread and lets events in
    // between its reads: the list waits for it as for the workers.
    const bool searching = FormDiskViewer && FormDiskViewer->Disk && FormSearch && FormSearch->SearchState == 1;
    return (RAIDForm && RAIDForm->Scanning) || (FormDiskViewer && FormDiskViewer->Saving()) || searching ||
           diagsBusy() || (FormDiskInfo && FormDiskInfo->isFilling());
}

// Copies two stored options into fields. Without a configuration both become false, which means no
// expert mode and a question before a file is opened.
void TForm1::ApplyOptionsToGUI()
{
    ExpertMode = globalConfig && globalConfig->GetBool("optionsform", "expertMode", false);
    OpenWithoutQuestion = globalConfig && globalConfig->GetBool("openfile", "OpenFileInTempNoQuestion", false);
}

// Keeps the window and hooks its locale change: Qt's own texts change first, then the form's. The
// callback holds this, so the form has to outlive the window's use of it. A null form only clears
// the field.
void TForm1::setLanguageForm(TLanguageForm* form)
{
    LanguageWindow = form;
    if (LanguageWindow) LanguageWindow->OnLocaleChanged = [this] {
        if (globalLanguage) ApplyLanguageToQt(globalLanguage->Locale());
        applyLanguage();
    };
}

void TForm1::ActionLanguageExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionLanguageExecute");
    // Made on first use and kept for later calls, with this form as Qt parent and owner. As the
    // same window comes back each time, its selection is set to the current locale before exec().
    if (!LanguageWindow) setLanguageForm(new TLanguageForm(this));
    LanguageWindow->selectCurrentLocale();
    LanguageWindow->exec();
    // exec() returns when the window closes. Its result is not looked at: the locale in force then
    // is what gets stored, changed or not.
    if (!globalLanguage || !globalConfig) return;
    LogFmt(TLogLevel::Info, "user selected/writing to cfg: %s", globalLanguage->Locale());
    globalConfig->SetValue("lang", "locale", globalLanguage->Locale());
}

void TForm1::ActionAboutExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionAboutExecute");
    prompt().ask(TPromptKind::Information, Translate("action_about"), AboutText(), {TPromptButton::OK});
}

// Tries three places in turn: the page for the current locale, such as help/index_de.html for
// "de", then the general page among the resources, then a fixed path beside the program. The last
// one is not checked for existence.
void TForm1::ActionHelpExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionHelpExecute");
    // A missing page is logged by the lookup; the browser still gets the address.
    const std::string localPage = globalLanguage ? "help/index_" + globalLanguage->Locale() + ".html" : "";
    std::string path = localPage.empty() ? "" : ShippedFileFolder(localPage) + localPage;
    if (!FileExistsUNC(path)) path = GetResourcePath("index", "html", "help");
    if (path.empty()) path = GetExeDir() + "help/index.html";
    const std::string address = "file://" + path;
    Log(TLogLevel::Info, "help url=" + address);
    Shell->openWebAddress(address);
}

void TForm1::ActionOptionsExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionOptionsExecute");
    if (!OptionsForm) return;
    // The window borrows the engine and, below, the analyser's type table; both stay owned by
    // Recovery. They are set anew before each exec(), as are the callbacks, so the window works
    // with the current objects.
    OptionsForm->setRecoveryEngine(Recovery.get());
    if (auto* raw = dynamic_cast<TRawAnalyser*>(Recovery->rawAnalyser.get())) {
        // The window counts the types the next scan knows, before a scan too.
        raw->refreshTable();
        OptionsForm->setMimeTypes(&raw->mimeTypes());
    }
    OptionsForm->OnHelp = [this] { ActionHelpExecute(); };
    OptionsForm->OnOptionsApplied = [this] { OnOptionsApplied(); };
    OptionsForm->exec();
}

// close() sends Qt's close event, so the form may still refuse to go, just as with the window's
// own close button.
void TForm1::ActionExitExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionExitExecute");
    close();
}

void TForm1::ActionOpenLogFileExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionOpenLogFileExecute");
    if (!globalLogger) return;
    // Sinks may hold lines back, so they are flushed before another program reads the file.
    globalLogger->FlushFileSinks();
    auto* sink = dynamic_cast<TTextFileLogSink*>(globalLogger->GetSinkByClassName("TTextFileLogSink"));
    if (!sink) {
        // Started with -nologfile: say so rather than do nothing.
        showInformation("other_nologfile");
        return;
    }
    const std::string& file = sink->FileName();
    if (!FileExistsUNC(file)) {
        LogFmt(TLogLevel::Error, "Could not find logfile %s", file);
        return;
    }
    LogFmt(TLogLevel::Info, "logfilename=%s", file);
    // Under WinPE a configured viewer takes the place of the desktop's file association; with none
    // configured the normal way below is used.
    if (isRunningInWinPE && !winPEopenLogExec.empty()) {
        std::vector<std::string> arguments = CommandArguments(winPEopenLogExec);
        // The file is added after the command line was split, so a path with spaces stays one
        // argument.
        arguments.push_back(file);
        Shell->startProgram(arguments, false);
        return;
    }
    Shell->openFile(file);
}

// Splits first and replaces variables second, so a value with spaces stays inside its argument.
// Quotes group words: tool "a b" c gives the three arguments tool, a b and c. An empty command
// line gives an empty list, which callers must check before starting anything.
std::vector<std::string> TForm1::CommandArguments(const std::string& commandLine)
{
    std::vector<std::string> arguments;
    for (const QString& argument : QProcess::splitCommand(QString::fromStdString(commandLine)))
        arguments.push_back(ReplaceCmdLineVariablesUTF8(argument.toStdString()));
    return arguments;
}

void TForm1::ActionEmailRecExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionEmailRecExecute");
    const std::string configured =
        globalConfig ? globalConfig->GetValue("main", "win_emailRecoveryExecute", "") : std::string();
    const std::vector<std::string> arguments = CommandArguments(configured);
    std::string shown;
    // Brackets show in the log where each argument begins and ends: tool and a b are written as
    // [tool] [a b].
    for (const std::string& argument : arguments) shown += (shown.empty() ? "[" : " [") + argument + "]";
    LogFmt(TLogLevel::Info, "TForm1.ActionEmailRecExecute, cfgStr=%s, exec=%s", configured, shown);
    // With no command configured nothing is started, and -1 is logged as the result.
    const int64_t result = arguments.empty() ? -1 : Shell->startProgram(arguments, false);
    LogFmt(TLogLevel::Info, "TForm1.ActionEmailRecExecute, execution result=%d", result);
}

// Looks along the PATH; the result is empty when the program is not installed, and
// ActionOSDiskAdminExecute then does nothing.
std::string TForm1::DiskToolProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("gnome-disks")).toStdString();
}

void TForm1::ActionOSDiskAdminExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionOSDiskAdminExecute");
    const std::string program = DiskToolProgram();
    if (program.empty()) return;
    const int64_t result = Shell->startProgram({program}, false);
    LogFmt(TLogLevel::Info, "TForm1.ActionOSDiskAdminExecute, execution result=%d", result);
}

void TForm1::ActionDebugFullExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionDebugFullExecute");
    // Takes effect at once for what is logged from now on. It is not written to the configuration,
    // and a second call changes nothing.
    if (globalLogger) globalLogger->SetLogLevel(TLogLevel::Debug);
}

void TForm1::ActionDebugSimCrashExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionDebugSimCrashExecute");
    // An exception stands in for the division by zero, which C++ leaves
    // undefined; the command's guard catches and logs it.
    throw EInvalidOperation("simulated crash");
}

void TForm1::ActionTestDeletedScanExecute() { Log(TLogLevel::Info, "TForm1.ActionTestDeletedScanExecute"); }

void TForm1::ActionSimulateCorruptDiskExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionSimulateCorruptDiskExecute");
    // The flag leads and the mark follows. Qt flips a checkable action's mark itself when it is
    // triggered; setting it from the flag again keeps both equal even when the command is run some
    // other way.
    SimulateCorruptDisk = !SimulateCorruptDisk;
    action("ActionSimulateCorruptDisk")->setChecked(SimulateCorruptDisk);
    LogFmt(TLogLevel::Info, "TForm1.ActionSimulateCorruptDiskExecute: SIM_CORRUPT_DISK=%d",
           SimulateCorruptDisk ? 1 : 0);
}

void TForm1::ActionSimulateReadErrorsExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionSimulateReadErrorsExecute");
    SimulateReadErrors = !SimulateReadErrors;
    action("ActionSimulateReadErrors")->setChecked(SimulateReadErrors);
    LogFmt(TLogLevel::Info, "TForm1.ActionSimulateReadErrorsExecute: SIM_READ_ERRORS=%d", SimulateReadErrors ? 1 : 0);
}

}  // namespace vestrel
