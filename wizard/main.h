// TForm1: the program's main window. It owns the engine, the disk manager,
// the device notifications and the log feed, and is the engine's listener.
// Its parts live in several files: creation, state and teardown (main.cpp),
// the engine's events (mainlistener.cpp), devices and timers
// (maindevices.cpp) and the wizard pages (mainpages.cpp).
#pragma once

#include <QMainWindow>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/recovery.h"

class QAction;
class QLabel;
class QPushButton;
class QSocketNotifier;
class QStackedWidget;
class QTimer;
class QTreeView;

namespace vestrel {

class TDeviceChange;
class TDiskManager;
class TDiskManagerTreeModel;
class TDisk;
class TGradientHeaderControl;
class TLogFeed;
class TProgressForm;
class TQtMainThreadDispatcher;
class TQtTreeModel;

class TForm1 : public QMainWindow, public IRecoveryEventListener {
    Q_OBJECT
public:
    // FormCreate.
    explicit TForm1(QWidget* parent = nullptr);
    // FormDestroy.
    ~TForm1() override;

    // The configuration failed its check: the program must end before its loop.
    bool terminateRequested() const { return terminateRequested_; }

    // The progress dialog the long commands show; not owned.
    void setProgressForm(TProgressForm* form) { ProgressForm = form; }
    void FormActivate();

    // ---- Long commands -----------------------------------------------------

    // Prepares the progress dialog, starts the worker, shows the dialog until
    // the worker's end closes it and returns once the worker is gone: what the
    // worker reads stays the caller's until then. A start that gives no worker
    // shows nothing.
    void runLongCommand(const std::string& imageName, const std::string& titleKey,
                        const std::function<TRecoveryThread*()>& start);

    // ---- IRecoveryEventListener --------------------------------------------

    bool RecoveryProgress(double percent) override;
    void RecoveryMessage(TLogLevel level, const std::string& text) override;
    void RecoveryThreadFinished(TRecoveryThread* thread) override;
    void RecoveryStatusText(const std::string& text) override;
    int32_t RecoveryQuestion(const std::string& text) override;
    void diskListChanged() override;
    void RecoveryItemChanged(TVolumeItem* item) override;
    void RecoveryTranslate(const std::string& key, std::string& text) override;
    void RecoveryInfoMsg(const std::string& text, int32_t number) override;
    int32_t RecoveryDiskFull(const std::string& text, uint64_t neededSize) override;
    void RecoveryStatistic(const TRecoveryStatistic& statistic) override;

    void OnProgressFormCancelled();
    void OnProgressFormPaused();
    void OnProgressFormResumed();
    void OnProgressFormVisible();

    // ---- State, devices and timers -----------------------------------------

    void updateCaption();
    // Every line the logger lets through, on the main thread, in batches.
    void OnLogMessage(TLogLevel level, const std::string& text);
    void DevicePlugInOutEvent();
    // The disk list made anew: the view lets go of the old disks and the
    // engine of its disk before the list is freed.
    void rescanDiskList();
    void TimerUSBUpdateStartTimer();
    void TimerUSBUpdateTimer();
    void TimerUSBUpdateStopTimer();
    void TimerStatusTimer();
    void FormKeyPress(const QString& text);
    void DeleteTempPath(const std::string& path);

    // ---- Wizard pages ------------------------------------------------------

    QWidget* currentPage() const;
    void showPage(QWidget* page);

    // ---- Owned objects and components --------------------------------------

    std::unique_ptr<TQtMainThreadDispatcher> Dispatcher;
    std::unique_ptr<TDiskManager> DiskManager;
    std::unique_ptr<TRecovery> Recovery;
    std::unique_ptr<TDeviceChange> DeviceChange;
    std::unique_ptr<TDiskManagerTreeModel> DiskTreeModel;
    TLogFeed* LogFeed = nullptr;
    TProgressForm* ProgressForm = nullptr;

    QWidget* PanelWizardHeader = nullptr;
    QLabel* LabelWizardHeaderTitle = nullptr;
    QLabel* LabelWizardHeaderText = nullptr;
    QStackedWidget* PageControlWizardContent = nullptr;
    QWidget* TabSheetWizardWelcome = nullptr;
    QWidget* PanelWizardWelcome = nullptr;
    QWidget* PanelWizardWelcomeImagePanel = nullptr;
    QLabel* LabelWizardWelcomeTitle = nullptr;
    QLabel* LabelWizardWelcomeText = nullptr;
    QWidget* TabSheetWizardSelectVolume = nullptr;
    QWidget* PanelWizardSelectVolume = nullptr;
    QLabel* LabelSelectVolume = nullptr;
    QTreeView* SourceDiskTree = nullptr;
    TGradientHeaderControl* SourceDiskTreeHeader = nullptr;
    TQtTreeModel* SourceDiskModel = nullptr;
    QStackedWidget* PageControlWizardNavigation = nullptr;
    QWidget* TabSheetWizardNavigation = nullptr;
    QWidget* TabSheetWizardProgress = nullptr;
    QWidget* TabSheetWizardBlank = nullptr;
    QPushButton* BitBtnWizardBack = nullptr;
    QPushButton* BitBtnWizardContinue = nullptr;
    QAction* ActionGoBack = nullptr;
    QAction* ActionContinue = nullptr;
    std::array<QLabel*, 5> StatusPanels{};
    QTimer* TimerStatus = nullptr;
    QTimer* TimerUSBUpdate = nullptr;
    // Gathers device events that come in a burst into one rescan.
    QTimer* TimerDeviceRefresh = nullptr;
    QSocketNotifier* DeviceNotifier = nullptr;

    TDisk* SourceDisk = nullptr;
    TDisk* DestDisk = nullptr;
    bool FirstActivation = true;
    bool ScanDone = false;
    bool QuietSave = false;
    int32_t DeviceRefreshCountdown = 0;
    bool SavedContinueEnabled = false;
    bool SavedBackEnabled = false;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createPages();
    void createWelcomePage();
    void createVolumePage();
    void createNavigation();
    void createStatusBar();
    void applyColours();
    void applyWindowSize();
    void createDiskManager();
    void createEngine();
    void createDeviceNotifications();
    void setPageTexts();

    bool terminateRequested_ = false;
};

}  // namespace vestrel
