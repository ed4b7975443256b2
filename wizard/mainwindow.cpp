// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: creation, first activation, closing and teardown, the caption and
// the one key the window handles.
#include "browsers/tablebrowser.h"
#include "wizard/mainwindow.h"
#include "wizard/savedisktreemodel.h"
#include "wizard/shell.h"
#include "wizard/statuspanelrow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <chrono>
#include <cstdlib>

#include "browsers/picturehelpers.h"
#include "browsers/propertieswindow.h"
#include "browsers/texts.h"
#include "browsers/thumbbrowser.h"
#include "browsers/userprompt.h"
#include "core/buildstamp.h"
#include "core/config.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/programenvironment.h"
#include "disks/blockdevicedisk.h"
#include "disks/diskmanager.h"
#include "engine/disktreemodel.h"
#include "engine/recoverydiags.h"
#include "engine/volumemodel.h"
#include "platform/devicechange.h"
#include "tools/optionswindow.h"
#include "wizard/dispatcherqt.h"
#include "wizard/logfeed.h"
#include "wizard/mediadiskmodel.h"
#include "wizard/progresswindow.h"
#include "wizard/qtmodels.h"
#include "wizard/resulttreemodel.h"

#ifndef VESTREL_PLATFORM_NAME
#define VESTREL_PLATFORM_NAME "Linux"
#endif

namespace vestrel {

namespace {

bool ConfigBool(std::string_view section, std::string_view key, bool defaultValue)
{
    return globalConfig ? globalConfig->GetBool(section, key, defaultValue) : defaultValue;
}

int64_t ConfigInt(std::string_view section, std::string_view key, int64_t defaultValue)
{
    return globalConfig ? globalConfig->GetInt64(section, key, defaultValue) : defaultValue;
}

std::string ConfigText(std::string_view section, std::string_view key, const std::string& defaultValue)
{
    return globalConfig ? globalConfig->GetValue(section, key, defaultValue) : defaultValue;
}

// The window keeps the screen's cursor while it tears down, and gives it back
// whatever happens.
class TWaitCursor {
public:
    TWaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TWaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;
};

}  // namespace

TForm1::TForm1(QWidget* parent) : QMainWindow(parent)
{
    Log(TLogLevel::Info, "TForm1.FormCreate");
    if (globalConfig && globalConfig->CRCError()) {
        Log(TLogLevel::Error, "CRC error in CFG => exiting");
        // A quit() before the loop runs would be lost: the program body asks
        // for this flag instead of entering the loop.
        terminateRequested_ = true;
    }
    std::srand(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    Dispatcher = std::make_unique<TQtMainThreadDispatcher>();
    OwnPrompt = std::make_unique<TQtUserPrompt>(this);
    Prompt = OwnPrompt.get();
    OwnShell = std::make_unique<TDesktopShell>();
    Shell = OwnShell.get();

    createPages();
    createActions();
    createMenus();
    createStatusBar();
    applyColours();
    PanelWizardHeader->hide();
    PageControlWizardContent->setCurrentWidget(TabSheetWizardWelcome);
    applyWindowSize();

    createDiskManager();
    createEngine();
    LogFeed = new TLogFeed([this](TLogLevel level, const std::string& text) { OnLogMessage(level, text); }, this);
    if (globalLogger) globalLogger->AddSink(LogFeed->makeSink(globalLogger->level()));
    createDeviceNotifications();

    TimerStatusTimer();
    // Key presses are logged wherever the focus is in the window.
    installEventFilter(this);
    for (QWidget* child : findChildren<QWidget*>())
        if (child->focusPolicy() != Qt::NoFocus) child->installEventFilter(this);
    // A button the user reached with Tab answers Return as it answers the
    // space bar, as buttons do in a dialog.
    for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(true);
    Log(TLogLevel::Info, "Form1.FormCreate done");
}

void TForm1::applyWindowSize()
{
    // The window with its frame and title bar fits an 800 x 600 screen whole:
    // the status bar at its foot stays on the screen.
    constexpr int32_t kFrameWidth = 10, kFrameHeight = 40;
    constexpr int32_t kSmallestWidth = 800 - kFrameWidth, kSmallestHeight = 600 - kFrameHeight;
    // It opens at 1024 x 768, or as much of it as the screen holds: at a
    // screen of 1024 x 768 the names and dates of the results need all of
    // its width.
    int32_t width = 1024, height = 768;
    int32_t roomWidth = width, roomHeight = height;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        roomWidth = screen->availableGeometry().width() - kFrameWidth;
        roomHeight = screen->availableGeometry().height() - kFrameHeight;
        width = std::min(width, roomWidth);
        height = std::min(height, roomHeight);
    }
    const int32_t leastWidth = std::max(1, std::min(kSmallestWidth, roomWidth));
    const int32_t leastHeight = std::max(1, std::min(kSmallestHeight, roomHeight));
    setMinimumSize(leastWidth, leastHeight);
    resize(std::max(width, leastWidth), std::max(height, leastHeight));
}

void TForm1::applyColours()
{
    const auto paint = [](QWidget* panel, const QColor& colour) {
        QPalette palette = panel->palette();
        palette.setColor(QPalette::Window, colour);
        panel->setPalette(palette);
        panel->setAutoFillBackground(true);
    };
    const QColor header = ColorFromConfigText(ConfigText("main", "wizardHeaderBGColor", ""),
                                              PanelWizardHeader->palette().color(QPalette::Window));
    paint(PanelWizardHeader, header);
    const QColor welcome = ColorFromConfigText(ConfigText("main", "wizardBGColor", ""), QColor(Qt::white));
    paint(PanelWizardWelcome, welcome);
    paint(PanelWizardWelcomeImagePanel,
          ColorFromConfigText(ConfigText("main", "wizardWelcomeImageBGColor", ""), welcome));
    paint(PanelWizardSelectVolume, welcome);
}

void TForm1::createDiskManager()
{
    DiskManager = CreateDiskManager();
    DiskManager->allowScanFloppy = ConfigBool("main", "allowScanFloppy", true);
    DiskManager->fAssignLogVolToPhysDisk = ConfigBool("main", "assignLogVolToPhysDisk", true);
    DiskManager->listSimulatedDisks = InternalsRequested();
    if (auto* platformManager = dynamic_cast<TWinDiskManager*>(DiskManager.get()))
        platformManager->UseIOCTLSCSI_FORCD = ConfigBool("main", "UseIOCTLSCSI_FORCD", false);
    InstallDiskManagerServices(*DiskManager);
    DiskTreeModel = std::make_unique<TDiskManagerTreeModel>(DiskManager.get(), false, false);
}

void TForm1::createEngine()
{
    Recovery = std::make_unique<TRecovery>();
    Recovery->setDispatcher(Dispatcher.get());
    Recovery->setListener(this);
    Recovery->signatureFilePath = GetResourcePath("dvsig", "dat", "");
    for (size_t kind = 0; kind < DiskTypeNames.size(); ++kind) {
        const std::string name = DiskTypeNames[kind];
        const int64_t cacheSize = ConfigInt("cache", name + "_cachesize", 0);
        const int64_t readAheadSize = ConfigInt("cache", name + "_readaheadsize", 0);
        if (cacheSize > 0 && readAheadSize > 0 && cacheSize <= UINT32_MAX && readAheadSize <= UINT32_MAX)
            Recovery->cacheSizes[kind] = {static_cast<uint32_t>(cacheSize), static_cast<uint32_t>(readAheadSize)};
    }
}

void TForm1::createDeviceNotifications()
{
    DeviceChange = std::make_unique<TDeviceChange>();
    DeviceChange->OnArrival = [this](TDeviceChange&) { DevicePlugInOutEvent(); };
    DeviceChange->OnRemove = [this](TDeviceChange&) { DevicePlugInOutEvent(); };
    DeviceRefreshCountdown = 0;
    if (DeviceChange->listening()) {
        DeviceNotifier = new QSocketNotifier(DeviceChange->descriptor(), QSocketNotifier::Read, this);
        connect(DeviceNotifier, &QSocketNotifier::activated, this, [this] {
            try {
                DeviceChange->processPending();
            } catch (const std::exception& e) {
                LogFmt(TLogLevel::Error, "TForm1: %s while reading device events", std::string(e.what()));
            }
        });
    }
}

TForm1::~TForm1()
{
    Log(TLogLevel::Info, "TForm1.FormDestroy");
    // The focus moves while the controls go: the window no longer follows
    // it, and an open editor that closes then applies nothing.
    disconnect(FocusFollower);
    if (NewFileListGrid) NewFileListGrid->OnEditingDone = nullptr;
    try {
        stopDiskDiags();
        // The collector asks the engine for pictures: it ends before the engine.
        if (ThumbBrowser) ThumbBrowser->terminateCollectorThread();
        // The table's Qt model lets go of the table model, which goes with
        // the window's members, before the closing window hides the table.
        if (FileListModel) FileListModel->setSource(nullptr);
        delete DeviceNotifier;
        DeviceNotifier = nullptr;
        DeviceChange.reset();
        TWaitCursor cursor;
        // Nothing the logger delivers later may reach this window.
        LogFeed->detach();
        const std::string tempPath = Recovery ? Recovery->TempPath : std::string();
        // The folder tree's cache lets go of the results before they go.
        FolderTreeModel->setSource(nullptr);
        releaseToolWindowDisks();
        TreeModel.reset();
        Recovery.reset();
        SourceDisk = nullptr;
        DestDisk = nullptr;
        if (SourceDiskModel) SourceDiskModel->setSource(nullptr);
        if (SaveDiskModel) SaveDiskModel->setSource(nullptr);
        SaveDiskTreeModel.reset();
        SaveVolume = nullptr;
        MediaDiskTreeModel.reset();
        DiskTreeModel.reset();
        DiskManager.reset();
        DeleteTempPath(tempPath);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TForm1.FormDestroy: %s", std::string(e.what()));
    }
}

void TForm1::FormActivate()
{
    Log(TLogLevel::Info, "TForm1.FormActivate");
    if (!FirstActivation) return;
    if (OptionsForm) {
        OptionsForm->setRecoveryEngine(Recovery.get());
        OptionsForm->LoadOptionsFromConfig();
        OptionsForm->ApplyOptionsToEngine();
    }
    ApplyOptionsToGUI();
    updateCaption();
    if (ProgressForm) {
        ProgressForm->OnCancelled = [this] { OnProgressFormCancelled(); };
        ProgressForm->OnPaused = [this] { OnProgressFormPaused(); };
        ProgressForm->OnResumed = [this] { OnProgressFormResumed(); };
        ProgressForm->OnVisible = [this] { OnProgressFormVisible(); };
    }
    initWizardPageContents();
    updateWizardNavControls();
    updateToolbar();
    UpdateActionStatus();
    FirstActivation = false;
}

void TForm1::setUserPrompt(IUserPrompt* prompt) { Prompt = prompt ? prompt : OwnPrompt.get(); }

void TForm1::closeEvent(QCloseEvent* event)
{
    Log(TLogLevel::Info, "FormCloseQuery");
    Log(TLogLevel::Info, "TForm1.FormClose");
    stopDiskDiags();
    event->accept();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    try {
        if (event->type() == QEvent::MouseButtonRelease) {
            if (watched == ImageScenarioDetails || watched == LabelWizardScenarioDetails) ImageScenarioDetailsClick();
            if (watched == LabelWizardWelcomeURL) LabelWizardWelcomeURLClick();
            if (watched == ImageSearch) ActionSearchExecute();
            if (watched == ImageSearchPopup) PopupMenuSearch->popup(QCursor::pos());
        }
        if (event->type() == QEvent::KeyPress && !qobject_cast<QLineEdit*>(watched)) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (continuesOnReturn(*key)) {
                ActionContinue->trigger();
                return true;
            }
            // Ctrl+Right and Ctrl+Left are Continue and Back only. While
            // they are off (a device event's wait) the key would reach the
            // disk list and move the choice to the next row.
            if (isWizardStepKey(*key)) return true;
            if (!key->text().isEmpty() && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
                FormKeyPress(key->text());
            }
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TForm1: %s while handling a key", std::string(e.what()));
    }
    return QMainWindow::eventFilter(watched, event);
}

bool TForm1::continuesOnReturn(const QKeyEvent& key) const
{
    if (key.key() != Qt::Key_Return && key.key() != Qt::Key_Enter) return false;
    if (key.modifiers() & ~Qt::KeypadModifier) return false;
    // A button that answers Return itself keeps it; on the pages of a
    // single choice Return is the step on, as a double click is.
    if (const auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget());
        button && (button->autoDefault() || button->isDefault()))
        return false;
    const QWidget* page = currentPage();
    return (page == TabSheetWizardWelcome || page == TabSheetWizardSelectVolume) && ActionContinue->isEnabled();
}

bool TForm1::isWizardStepKey(const QKeyEvent& key)
{
    return (key.key() == Qt::Key_Right || key.key() == Qt::Key_Left) &&
           (key.modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
}

void TForm1::FormKeyPress(const QString& text)
{
    LogFmt(TLogLevel::Info, "keypress: %s", text.toStdString());
}

void TForm1::ActionShowFixedDisksExecute()
{
    QAction* toggle = action("ActionShowFixedDisks");
    // The list is not made anew under a running surface scan; the entry
    // keeps showing what is listed.
    if (!globalConfig || diagsBusy()) {
        toggle->setChecked(globalConfig ? globalConfig->GetBool("media", "showFixed", true) : true);
        return;
    }
    globalConfig->SetValue("media", "showFixed", toggle->isChecked());
    LogFmt(TLogLevel::Info, "TForm1.ActionShowFixedDisksExecute: showFixed=%d", toggle->isChecked() ? 1 : 0);
    refreshdiskTreeSelVol();
}

namespace {

// The revision and platform the program was built from, "r<revision>-<platform>",
// or the platform alone for sources outside git.
std::string BuildName()
{
    const std::string platform = VESTREL_PLATFORM_NAME;
    return *BuildRevision() ? Format("r%s-%s", std::string(BuildRevision()), platform) : platform;
}

}  // namespace

std::string TForm1::CopyrightText() const
{
    std::string holder = ConfigText("about", "year", "");
    const std::string company = ConfigText("about", "company", "");
    if (!holder.empty() && !company.empty()) holder += " ";
    return TranslateFmt("about_copyright", holder + company);
}

std::string TForm1::AboutText() const
{
    std::string text = Format("%s (%s)", ConfigText("appname", "long", ""), std::string(VESTREL_VERSION));
    text += "\r\n";
    text += CopyrightText();
    text += "\r\n\r\n";
    // The sources' date and revision (core/buildstamp.cmake), where known.
    if (*BuildDate()) text += Translate("about_builddate") + " " + BuildDate() + " ";
    text += Format("(%s)", BuildName());
    text += "\r\n\r\n";
    text += Translate("about_law");
    return text;
}

void TForm1::updateCaption()
{
    // The build's revision alone, where the build knows one; the About window
    // names the platform beside it.
    StatusPanels[3]->setText(QString::fromStdString(*BuildRevision() ? Format("r%s", std::string(BuildRevision()))
                                                                     : std::string(VESTREL_PLATFORM_NAME)));
    StatusPanelRow->fit();
    std::string caption = Format("%s (%s)", ConfigText("appname", "long", ""), std::string(VESTREL_VERSION));
    if (Recovery && Recovery->getDisk() && SourceDisk)
        caption += Format(" - %s", DiskRowName(*SourceDisk, volumeFactsOf(*SourceDisk)));
    setWindowTitle(QString::fromStdString(caption));
}

void TForm1::DeleteTempPath(const std::string& path)
{
    const bool active = ConfigBool("main", "deleteTempPath", false);
    LogFmt(TLogLevel::Info, "DeleteTempPath: %s ; active=%d", path, active ? 1 : 0);
    if (!active || path.empty() || !DirectoryExistsUNC(path)) return;
    // Only a folder this run made goes, with what it holds: a configured
    // temporary folder may as well be a shared one full of other data.
    if (!RemoveCreatedTempDataFolder())
        LogFmt(TLogLevel::Warning, "DeleteTempPath: %s was not made by this run and stays", path);
}

}  // namespace vestrel
