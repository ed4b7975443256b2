// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QIcon>
#include <QLockFile>
#include <QMessageBox>
#include <QStandardPaths>
#include <QThread>
#include <vector>

#include "browsers/sysimagelists.h"
#include "browsers/toolwindowmanners.h"
#include "browsers/windowpictures.h"
#include "core/config.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/programenvironment.h"
#include "core/rescuemedium.h"
#include "core/startinguser.h"
#include "core/waits.h"
#include "engine/dbsession.h"
#include "filesystems/registration.h"
#include "ntfs/registration.h"
#include "platform/blockdevices.h"
#include "signatures/registration.h"
#include "tools/badblockswindow.h"
#include "tools/diskinfowindow.h"
#include "tools/diskvieweroffsetswindow.h"
#include "tools/diskviewersearchwindow.h"
#include "tools/diskviewerwindow.h"
#include "tools/languagewindow.h"
#include "tools/optionswindow.h"
#include "tools/raidwindow.h"
#include "tools/remoteassistancewindow.h"
#include "tools/smartwindow.h"
#include "wizard/commandline.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizard/qtlanguage.h"
#include "wizard/splashwindow.h"
#include "wizard/viewerprogress.h"

namespace vestrel {

TForm1* Form1 = nullptr;
TProgressForm* ProgressForm = nullptr;
TSplashForm* SplashForm = nullptr;
TLanguageForm* LanguageForm = nullptr;
TOptionsForm* OptionsForm = nullptr;

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A name from the configuration made one safe file-name component.
std::string NameComponent(const std::string& name)
{
    std::string component;
    for (unsigned char c : name)
        component += (std::isalnum(c) || c == '-' || c == '_' || c == '.') ? static_cast<char>(c) : '_';
    if (component == "." || component == "..") component = std::string(component.size(), '_');
    return component.substr(0, 200);
}

void MessageDialog(QMessageBox::Icon icon, const std::string& titleKey, const std::string& textKey)
{
    QMessageBox box(icon, Q(vestrel::tr(titleKey)), Q(vestrel::tr(textKey)), QMessageBox::NoButton);
    KeepTitleWhole(box);
    box.addButton(Q(vestrel::tr("gui_OK")), QMessageBox::AcceptRole);
    box.exec();
}

void ErrorDialog(const std::string& textKey) { MessageDialog(QMessageBox::Critical, "gui_Error", textKey); }

void InformationDialog(const std::string& textKey)
{
    MessageDialog(QMessageBox::Information, "gui_Information", textKey);
}

// Whether the system's polkit service answers on the system bus, running
// or started on the first call. A bus that does not answer within two
// seconds counts as none: the start does not wait longer for the reason.
bool PolkitServiceReachable()
{
    const QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    const QString service = QStringLiteral("org.freedesktop.PolicyKit1");
    const auto askBus = [&](const char* method, const QVariantList& arguments) {
        QDBusMessage question =
            QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                           QStringLiteral("org.freedesktop.DBus"), QString::fromLatin1(method));
        question.setArguments(arguments);
        const QDBusMessage answer = bus.call(question, QDBus::Block, 2000);
        return answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty() ? answer.arguments().front()
                                                                                             : QVariant();
    };
    if (askBus("NameHasOwner", {service}).toBool()) return true;
    return askBus("ListActivatableNames", {}).toStringList().contains(service);
}

// Why the program runs with the user's own rights, as the launcher says it
// (vestrel-pkexec); a program started directly has no such word. pkexec
// ends alike when no authentication agent runs and when the polkit service
// cannot be reached: the system bus tells the two apart.
std::string NoAdminTextKey()
{
    static constexpr std::pair<std::string_view, const char*> kReasons[] = {
        {"nopkexec", "other_noadmin_nopkexec"},
        {"notgiven", "other_noadmin_notgiven"},
        {"noagent", "other_noadmin_noagent"},
    };
    const char* reason = std::getenv("VESTREL_WITHOUT_RIGHTS");
    for (const auto& [word, key] : kReasons) {
        if (!reason || word != reason) continue;
        if (word == "noagent" && !PolkitServiceReachable()) return "other_noadmin_nopolkit";
        return key;
    }
    return "other_noadmin";
}

void SetMainIcon(QApplication& app)
{
    const std::string path = ShippedFileFolder("images/mainicon.ico") + "images/mainicon.ico";
    if (!FileExistsUNC(path)) return;
    LogFmt(TLogLevel::Info, "Setting mainicon.ico from %s", path);
    const QIcon icon(Q(path));
    if (icon.isNull())
        LogFmt(TLogLevel::Error, "Exception %s occured", std::string("the icon file does not decode"));
    else
        app.setWindowIcon(icon);
    Log(TLogLevel::Info, "icon setting done");
}

std::vector<std::string> Arguments(int argc, char** argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
}

// Qt ends the process with an abort when no window system can be reached
// (no display, a display that refuses the connection, no platform plugin).
// While the application object is made, its messages wait here: a fatal one
// becomes one line and the exit status 1, the others are handed on once it
// stands.
struct TQtStartMessage {
    QtMsgType type;
    QString text;
};
std::vector<TQtStartMessage>* qtStartMessages = nullptr;

void QtStartMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtFatalMsg) {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        std::fprintf(stderr, "vestrel: no display to open the window on (DISPLAY=%s, WAYLAND_DISPLAY=%s)\n",
                     display ? display : "", wayland ? wayland : "");
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (qtStartMessages) qtStartMessages->push_back({type, text});
}

std::unique_ptr<QApplication> MakeApplication(int& argc, char** argv)
{
    std::vector<TQtStartMessage> messages;
    qtStartMessages = &messages;
    const QtMessageHandler previous = qInstallMessageHandler(QtStartMessageHandler);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    qtStartMessages = nullptr;
    for (const TQtStartMessage& message : messages) qt_message_output(message.type, QMessageLogContext(), message.text);
    return app;
}

}  // namespace

// ---- TInstanceLock ---------------------------------------------------------

std::string TInstanceLock::FileNameFor(const std::string& mutexName)
{
    std::string folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
    if (folder.empty()) folder = QStandardPaths::writableLocation(QStandardPaths::TempLocation).toStdString();
    if (folder.empty()) folder = "/tmp";
    // One copy per session: the user it works for (under pkexec the
    // starting user, since root's folders are shared by every user's copy)
    // and the display it shows on.
    const std::optional<TStartingUser> startingUser = StartingUser();
    const uid_t user = startingUser ? startingUser->uid : ::getuid();
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!display || !*display) display = std::getenv("DISPLAY");
    return folder + "/vestrel-" + std::to_string(::getuid()) + "-" + std::to_string(user) + "-" +
           NameComponent(display ? display : "") + "-" + NameComponent(mutexName) + ".lock";
}

TInstanceLock::TInstanceLock(const std::string& mutexName)
{
    if (mutexName.empty()) return;
    fileName_ = FileNameFor(mutexName);
    lock_ = std::make_unique<QLockFile>(Q(fileName_));
    // A living copy holds its lock for as long as it runs; only a copy that
    // died leaves a stale one.
    lock_->setStaleLockTime(0);
    acquired_ = lock_->tryLock(0);
}

TInstanceLock::~TInstanceLock() = default;

// ---- Start-up helpers -------------------------------------------------------

bool IsAdmin(const std::string&)
{
    bool result = ::geteuid() == 0;
    if (!result) {
        for (const TBlockDisk& disk : ScanBlockDevices()) {
            const int fd = ::open(disk.devicePath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ::close(fd);
            result = true;
            break;
        }
    }
    LogFmt(TLogLevel::Info, "IsAdmin result=%d", result ? 1 : 0);
    return result;
}

TLocaleChoice ChooseStartLocale(bool localeFromCmdLine, bool chooseLangSwitch, const std::string& configuredLocale)
{
    if (localeFromCmdLine) return {"", false, "Setting locale by command line"};
    if (chooseLangSwitch) return {"", true, "Setting locale by user selection..."};
    // Without a locale chosen earlier the user's preferred one, which the
    // translation service loaded, stands: a first start goes straight to
    // the window, and nothing is written back that the user did not choose.
    if (configuredLocale.empty()) return {"", false, "Setting locale by user preference"};
    return {configuredLocale, false, "Setting locale by cfg value: " + configuredLocale};
}

// ---- The program body -----------------------------------------------------

int RunProgram(int argc, char** argv)
{
    const TCommandLine commandLine = ParseCommandLine(Arguments(argc, argv));
    if (commandLine.action != TCommandLineAction::Run) {
        std::FILE* out = commandLine.action == TCommandLineAction::Refuse ? stderr : stdout;
        std::fputs(commandLine.text.c_str(), out);
        return CommandLineExitStatus(commandLine.action);
    }
    const std::unique_ptr<QApplication> application = MakeApplication(argc, argv);
    QApplication& app = *application;
    QApplication::setApplicationVersion(QStringLiteral(VESTREL_VERSION));
    // The window's application id on Wayland, which the desktop matches with
    // the menu entry of that name.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.vestrel.vestrel"));
    const std::vector<std::string> arguments = Arguments(argc, argv);

    InitGlobalOSVars(false);
    InitConfig();
    // The lock comes before the log file: a refused copy must not truncate
    // the log of the copy that runs.
    const TInstanceLock instanceLock(globalConfig->GetValue("main", "mutexname", "DVTAPP"));
    std::vector<const char*> loggerArguments(argv, argv + argc);
    if (!instanceLock.acquired()) {
        loggerArguments.push_back("-nologfile");
        // The settings belong to the copy that runs: this one writes none.
        globalConfig->KeepUserLayerInMemory();
    }
    InitLogger(static_cast<int>(loggerArguments.size()), loggerArguments.data());
    InitGlobalOSVars(true);
    RegisterFileSystems();
    RegisterNTFS();
    RegisterSignatureScan();

    globalLanguage->setliffoldername("lang", arguments);
    globalProductNameShort = globalConfig->GetValue("appname", "short", globalProductNameShort);
    globalProductNameLong = globalConfig->GetValue("appname", "long", globalProductNameLong);
    globalCompanyName = globalConfig->GetValue("about", "company", globalCompanyName);
    globalProductURL = globalConfig->GetValue("web", "producturl", globalProductURL);
    globalSupportMail = globalConfig->GetValue("web", "support", globalSupportMail);
    QApplication::setApplicationDisplayName(Q(globalConfig->GetValue("appname", "taskbartitle", "DORVANTIS")));
    UseFallbackIconTheme();
    // Long work on this thread keeps the windows alive while it waits.
    SetWaitPump([] { QApplication::processEvents(); });

    Form1 = new TForm1;
    bool running = true;
    SetMainIcon(app);
    if (!instanceLock.acquired()) {
        LogFmt(TLogLevel::Warning, "another copy holds %s", instanceLock.fileName());
        ErrorDialog("other_appalreadyrunning");
        running = false;
    }
    InitWinPEVariables();

    int exitCode = 0;
    std::unique_ptr<TDBSession> session;
    std::unique_ptr<TProgressFormSaveView> diskViewerProgress;
    if (running) {
        if (globalConfig->GetBool("splashform", "enable", false)) {
            SplashForm = new TSplashForm;
            const std::string picture = globalConfig->GetValue("splashform", "pngimage", "splashscreen");
            LogFmt(TLogLevel::Debug, "application: loading splashform png-image %s", picture);
            LoadPNG4(SplashForm->Image, picture);
            SplashForm->ShowTimeSeconds =
                static_cast<int32_t>(globalConfig->GetInt64("splashform", "showTimeSeconds", 3));
            LogFmt(TLogLevel::Debug, "application: showing splashform for %d seconds", SplashForm->ShowTimeSeconds);
            SplashForm->ShowSplash();
        }
        const TLocaleChoice locale = ChooseStartLocale(globalLanguage->LocaleFromCmdLine(),
                                                       HasCmdLineSwitch("-chooselang", arguments),
                                                       globalConfig->GetValue("lang", "locale", ""));
        Log(TLogLevel::Info, "Creating language form");
        LanguageForm = new TLanguageForm(Form1);
        Log(TLogLevel::Info, locale.logLine);
        if (locale.askUser) {
            LanguageForm->exec();
            LogFmt(TLogLevel::Info, "user selected/writing to cfg: %s", globalLanguage->Locale());
            globalConfig->SetValue("lang", "locale", globalLanguage->Locale());
        } else if (!locale.locale.empty()) {
            globalLanguage->setLocale(locale.locale);
        }
        ApplyLanguageToQt(globalLanguage->Locale());
        Form1->setLanguageForm(LanguageForm);
        session = std::make_unique<TDBSession>();

        Log(TLogLevel::Info, "Creating other forms");
        ProgressForm = new TProgressForm(Form1);
        Form1->setProgressForm(ProgressForm);
        FormSearch = new TFormSearch(Form1);
        FormOfs = new TFormOfs(Form1);
        FormDiskViewer = new TFormDiskViewer(Form1);
        diskViewerProgress = std::make_unique<TProgressFormSaveView>(ProgressForm);
        FormDiskViewer->SetProgressView(diskViewerProgress.get());
        OptionsForm = new TOptionsForm(Form1);
        OptionsForm->setDBSession(session.get());
        Form1->setOptionsForm(OptionsForm);
        remoteRecFrm = new TremoteRecFrm(Form1);
        Form1->setRAIDForm(new TRAIDForm(Form1));
        Form1->FormDiskInfo = new TFormDiskInfo(Form1);
        Form1->FormSMART = new TFormSMART(Form1);
        Form1->BadBlksFrm = new TBadBlksFrm(Form1);
        Log(TLogLevel::Info, "InitGlobalOSVars");
        InitGlobalOSVars(true);

        Log(TLogLevel::Info, "Showing splash, main");
        while (SplashForm && !SplashForm->Done) {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(10);
        }
        Form1->show();
        Form1->FormActivate();
        QApplication::processEvents();
        Form1->raise();
        Form1->activateWindow();
        QApplication::processEvents();
        if (!IsAdmin("")) {
            Log(TLogLevel::Warning, "not running as administrator!");
            const std::string why = NoAdminTextKey();
            LogFmt(TLogLevel::Info, "telling the user why: %s", why);
            // Nothing failed: the program works, with the disks the user may read.
            InformationDialog(why);
        }
        if (!Form1->terminateRequested()) exitCode = QApplication::exec();
    }

    Log(TLogLevel::Info, "Exiting...");
    session.reset();
    // The viewer closes its disk before the main window frees the disks.
    delete FormDiskViewer;
    delete FormSearch;
    delete FormOfs;
    // Ends the VNC programs the window started.
    delete remoteRecFrm;
    remoteRecFrm = nullptr;
    delete Form1;
    Form1 = nullptr;
    ProgressForm = nullptr;
    LanguageForm = nullptr;
    OptionsForm = nullptr;
    delete SplashForm;
    SplashForm = nullptr;
    SetWaitPump(nullptr);
    FreeConfig();
    Log(TLogLevel::Info, "---------------------application closed-------------------");
    DoneLogger();
    return exitCode;
}

}  // namespace vestrel
