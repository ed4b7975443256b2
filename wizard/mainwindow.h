// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: the program's main window. It owns the engine, the disk manager,
// the device notifications and the log feed, and is the engine's listener.
// Its parts live in several files: creation, state and teardown (mainwindow.cpp),
// the pages and their controls (mainpages.cpp), actions, menus, pictures and
// choosers (mainactions.cpp), the page graph (mainwizard.cpp), the scenario
// start (mainscenario.cpp), enabled and visible states (mainstate.cpp), the
// result views and the source tree (mainbrowser.cpp), the engine's events
// (mainlistener.cpp) and devices and timers (maindevices.cpp).
#pragma once

#include <QIcon>
#include <QMainWindow>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "browsers/diskname.h"
#include "browsers/sysimagelists.h"
#include "browsers/thumbnailextraction.h"
#include "browsers/windowpictures.h"
#include "engine/disktreemodel.h"
#include "engine/recovery.h"
#include "engine/volumemodel.h"
#include "wizard/wizardnav.h"

class QAction;
class QCheckBox;
class QComboBox;
class QProgressBar;
class QTextEdit;
class QGroupBox;
class QLabel;
class QKeyEvent;
class QLineEdit;
class QMenu;
class QModelIndex;
class QPainter;
class QRect;
class QPushButton;
class QSlider;
class QSocketNotifier;
class QStackedWidget;
class QTabWidget;
class QTimer;
class QToolBar;
class QToolButton;
class QTreeView;

namespace vestrel {

class IShell;
class IUserPrompt;
class TChooser;
class TChooserItem;
class TDeviceChange;
class TStatusPanelRow;
class TBadBlksFrm;
class TFormDiskInfo;
class TFormSMART;
class TDiagsScanWorker;
class TRecoveryDiags;
class Tgraphmap;
class TgraphmapLegend;
class TDiskManager;
class TDiskManagerTreeModel;
class TMediaDiskTreeModel;
class TOptionsForm;
class TLanguageForm;
class TDisk;
class TFormProperties;
class TFormReport;
class TFormWipeReport;
class TGradientHeaderControl;
class TLogFeed;
class TProgressForm;
class TRAIDForm;
class TQtMainThreadDispatcher;
class TQtTableModel;
class TQtTreeModel;
class TRecoveryDrawGrid;
class TResultTreeModel;
class TVolumeItemList;
class TVolumeTableModel;
class TSaveDiskTreeModel;
class TThumbBrowser;
class TTextReaderWriter;
class TVolumeTreeModel;
class TViewerForm;

// The source tree's name of a row: a volume by its label and file system
// ("SAMPLE32 (FAT32)"), a partition without a label by its table name and
// the file system ("Partition 2 (ext3)"), a disk that is one volume by its name
// and the volume's ("Image file (a.img): SAMPLE16 (FAT16)"). The name alone
// where nothing mounts or nothing is known yet (facts nil).
std::string DiskRowName(TDisk& disk, const TDiskVolumeFacts* facts);
// "The image ends at 1.00M; the volume needs 64.00M." for a volume the disk
// holds only the first part of.
std::string TruncatedVolumeText(TDisk& disk, const TDiskVolumeFacts& facts);

class TForm1 : public QMainWindow, public IRecoveryEventListener {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;
    // Repaints of the live tree for item changes come at most this often;
    // the reports in between are caught up by the next one.
    static constexpr std::chrono::milliseconds ItemChangedRefreshInterval{250};

    // FormCreate.
    explicit TForm1(QWidget* parent = nullptr);
    // FormDestroy.
    ~TForm1() override;

    // The configuration failed its check: the program must end before its loop.
    bool terminateRequested() const { return terminateRequested_; }

    // The progress dialog the long commands show; not owned.
    void setProgressForm(TProgressForm* form) { ProgressForm = form; }
    // Questions and folder choices; the window's own message boxes unless a
    // test gives its own (not owned).
    void setUserPrompt(IUserPrompt* prompt);
    IUserPrompt& prompt() const { return *Prompt; }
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
    void expandNode(const QModelIndex& node, int32_t depth);

    // The clock of the item-changed throttle; a test sets its own.
    std::function<Clock::time_point()> RefreshClock;

    // ---- State, devices and timers -----------------------------------------

    void updateCaption();
    // Every line the logger lets through, on the main thread, in batches.
    void OnLogMessage(TLogLevel level, const std::string& text);
    void DevicePlugInOutEvent();
    // The settled rescan of a burst of device events; deferred while a worker
    // runs or the page is not the welcome or the volume page.
    void DeviceRefreshDue();
    bool isDeviceRefreshPage() const;
    // A device event taken on another page waits for the user's return to
    // the welcome or the volume page, where it is handled as if it came then.
    bool DeviceEventWaiting = false;
    void takeWaitingDeviceEvent();
    void TimerUSBUpdateStartTimer();
    void TimerUSBUpdateTimer();
    void TimerUSBUpdateStopTimer();
    void TimerStatusTimer();
    // The swap panel's text; a machine without swap says so instead of a size.
    static std::string swapStatusText(uint64_t totalSwap, uint64_t freeSwap);
    void FormKeyPress(const QString& text);
    // Return on the welcome page and the disk list is Continue.
    bool continuesOnReturn(const QKeyEvent& key) const;
    static bool isWizardStepKey(const QKeyEvent& key);
    void ActionShowFixedDisksExecute();
    void DeleteTempPath(const std::string& path);

    // ---- Texts and run-time controls ---------------------------------------

    void initWizardPageContents();
    // Every text of the window from the language files; run again when the
    // user chooses another language.
    void setWindowTexts();
    // The chosen language on every text the window shows, at once.
    void applyLanguage();
    QAction* action(const std::string& name) const;

    // ---- Wizard pages ------------------------------------------------------

    QWidget* currentPage() const;
    TWizardPage currentWizardPage() const;
    QWidget* pageWidget(TWizardPage page) const;
    TWizardState wizardState() const;
    void setWizardContentPage(QWidget* page);
    void WizardContinue();
    void WizardGoBack();
    void updateWizardNavControls();
    // Entering a page fills it and starts what it shows (a scan, the surface
    // scan's page, the disk list); a new language only re-words the page
    // shown, and leaves what runs on it and what it found alone.
    enum class TPageUpdate { Enter, Reword };
    void updateWizardPageContents(TPageUpdate update = TPageUpdate::Enter);
    // The header's title and text by their keys, kept for a new language.
    void setWizardHeader(const char* titleKey, const char* textKey);
    const char* WizardHeaderTitleKey = "";
    const char* WizardHeaderTextKey = "";
    void updateWizardStepLabel();
    // The disk list made anew: the view lets go of the old disks and the
    // engine of its disk before the list is freed. Loaded image files and
    // RAID sets stay, and so do the volumes a scan found unless
    // keepFoundVolumes is off; the chosen disks are chosen again by their ID.
    void refreshdiskTreeSelVol(bool keepFoundVolumes = true);
    // The listed disk, partition or volume of the ID; nil when none is.
    TDisk* findListedDisk(const std::string& id) const;
    bool isDiskTypeForMedia(uint32_t diskType) const;
    void ChooseMediaTypeChange();
    void ChooserScenarioChange();
    void ChooserScenarioSelChange();
    void ChooserDiskToolsChange();
    void ImageScenarioDetailsClick();
    void CheckBoxScenarioEXT2Change();
    void LabelWizardWelcomeURLClick();
    void BitBtnWizardProgressCancelClick();
    int32_t selectedScenario() const;
    int32_t selectedTool() const;
    int32_t selectedMedia() const;

    // ---- Scenario start ----------------------------------------------------

    TFileSystemSet getScenarioFSSet(int32_t media, int32_t scenarioTag);
    void SetCheckBoxesToFSSet(TFileSystemSet set);
    void ApplyScenarioOptionsToRecovery();
    void processScenario();

    // ---- Enabled and visible states ----------------------------------------

    void updateScenarioChooserItem();
    void updateToolbar();
    void UpdateActionStatus();
    // Which result view has the keyboard focus, and its selected count, as
    // UpdateActionStatus reads them; the result browser keeps them.
    enum class TResultFocus { None, FolderTree, FileTable, Thumbnails };
    TResultFocus ResultFocus = TResultFocus::None;
    // Keeps ResultFocus with the keyboard focus.
    QMetaObject::Connection FocusFollower;
    int32_t SelectedCount = 0;
    TVolumeItem* CurrentItem = nullptr;
    bool ExpertMode = false;

    // ---- Result views and the source tree ----------------------------------

    void setTreeModel(std::unique_ptr<TVolumeTreeModel> model);
    void setTableModel(std::unique_ptr<TVolumeTableModel> model);
    void clearResultViews();
    // Reads the live tree into the folder tree's cache, where it may be read.
    void refreshFolderTree();
    void enableControls(bool enabled);
    void SelectVolumeTreeListViewClick(const QModelIndex& row);
    // chosenID: the disk chosen again, by its ID; the source disk's when empty.
    void updateDiskTreeSelVol(const std::string& chosenID = {});
    // The picture of a disk tree's row from ImageListVolumeTypes: a disk's
    // kind, a lost disk or volume, or a partition below its disk.
    QImage volumeTypePicture(TBaseObject* node, bool topLevel) const;
    // What the source tree shows of a row's file system, mounted once for
    // each filling of the tree; nil while a worker reads the disks.
    const TDiskVolumeFacts* volumeFactsOf(TDisk& disk);

    // ---- RAID commands -----------------------------------------------------

    // The RAID dialog the commands show; not owned.
    void setRAIDForm(TRAIDForm* form);
    void ActionReconstructRAIDExecute();
    void WizardSelectVolumeDetailsClick();
    void connectRAIDCommands();
    TRAIDForm* RAIDForm = nullptr;
    // Shown on the volume page for a reassembled RAID set.
    QPushButton* WizardSelectVolumeDetails = nullptr;

    // ---- Result browser: the file table, checks, current item --------------

    // Appends the selected items: the table's selected rows when the table
    // is shown and has any, else the folder selected in the tree.
    void GetSelectionItemList(TVolumeItemList& list);
    // Appends the checked items of the whole result tree: a checked folder
    // stands for everything below it.
    void GetCheckedItemList(TVolumeItemList& list);
    void setCurrItem(TVolumeItem* item);
    void FolderTreeChange(const QModelIndex& node);
    // row: the grid row (item index + 1), with the modifiers of the click.
    void NewfileListGridSelectCell(int32_t column, int32_t row, Qt::KeyboardModifiers modifiers);
    // The item of the folder tree's current node; none without one.
    TVolumeItem* selectedFolder() const;
    // The shown child node of the tree node whose item is the given one.
    QModelIndex treeChildOf(const QModelIndex& node, const TVolumeItem* item) const;
    // The tree node of the folder, its way down read as the user would
    // open it; invalid when the folder is not in the tree.
    QModelIndex folderNode(TVolumeItem* folder);
    // The tree, the table and the thumbnails show the items' check marks anew.
    void showCheckMarks();
    // The table model's item at the index; none outside it.
    TVolumeItem* tableItem(int32_t index) const;

    // Configures the table's columns, check boxes and events.
    void initFileListGrid();
    void resizeFileListColumns();
    void setFileListColumnTitles();
    // The table header's arrow follows the shown folder's sort order.
    void showSortIndicator();
    // A picture code of the models as an index of RecoveryItemIcons.
    static int32_t mapImageIndex(int32_t code);
    void NewfileListGridDrawCell(QPainter& painter, int32_t column, int32_t row, const QRect& rect);
    // Rows from 1: unchecked 0, checked 1, mixed 2.
    int32_t GetItemCheckState(int32_t row);
    void SetItemCheckState(int32_t row, int32_t state);
    // The user ticked or cleared the folder's tree node.
    void FolderTreeChecked(TVolumeItem* folder, Qt::CheckState state);
    void NewfileListGridHeaderClick(int32_t column);
    // The editor of the column closed with the text.
    void NewfileListGridEditingDone(int32_t column, const std::string& text);
    // A key for the table or its editor; true when taken (Escape closes the
    // editor without applying its text).
    bool NewfileListGridKeyDown(const QKeyEvent& event);
    // The views after a wipe of the items: the wiped ones leave the result
    // tree, a wiped current folder gives way to its parent, and the table and
    // the tree read the folder anew.
    void ReInitAndUpdateSelectedItems(const TVolumeItemList& wiped);
    void SelectNextItemBeginningWithChar(const QString& character);
    // For the thumbnail collector thread: the picture and the caption of
    // the table's item at the index; empty without one.
    QImage OnThumbRequestBitmap(int32_t index);
    QString OnThumbRequestCaption(int32_t index);
    // The thumbnails' selection, double click and check boxes; the check
    // marks are the table's (row = index + 1).
    void OnThumbSelectedEvent(int32_t index, bool selected);
    void OnThumbDoubleClickedEvent(int32_t index);
    void TrackBarThumbnailsChange();
    void CheckBoxThumbnailsAutoEnlargeChange();
    bool thumbnailsShown() const;

    TRecoveryDrawGrid* NewFileListGrid = nullptr;
    // The item pictures of the table: the folder and file pictures, then
    // the file-type icons.
    TSystemImageList RecoveryItemIcons;
    // The thumbnails' icons for files without a picture; the collector's.
    TSystemImageList RecoveryItemIconsJumbo{5};
    std::vector<QString> FileListColumnTitles;
    bool ThumbnailIconsEnabled = true;
    // main/ThumbnailGeneratorEnabled: pictures drawn from the files' data.
    bool ThumbnailGeneratorEnabled = true;
    // The video frame grabber, found once.
    TFrameGrabber FrameGrabber;
    TQtTableModel* FileListModel = nullptr;
    // Read by the thumbnail collector under ModelLock.
    std::unique_ptr<TVolumeTableModel> TableModel;
    std::mutex ModelLock;

    // ---- Owned objects and components --------------------------------------

    std::unique_ptr<TQtMainThreadDispatcher> Dispatcher;
    std::unique_ptr<TDiskManager> DiskManager;
    std::unique_ptr<TRecovery> Recovery;
    std::unique_ptr<TDeviceChange> DeviceChange;
    std::unique_ptr<TDiskManagerTreeModel> DiskTreeModel;
    std::unique_ptr<TMediaDiskTreeModel> MediaDiskTreeModel;
    std::unique_ptr<TVolumeTreeModel> TreeModel;
    std::unique_ptr<IUserPrompt> OwnPrompt;
    IUserPrompt* Prompt = nullptr;
    TLogFeed* LogFeed = nullptr;
    TProgressForm* ProgressForm = nullptr;
    // The notice of unreadable blocks; not owned.
    TBadBlksFrm* BadBlksFrm = nullptr;
    // The disk information and SMART windows; not owned. Both keep a disk of
    // the disk list, which releaseToolWindowDisks takes back before the list
    // frees or rebuilds its disks.
    TFormDiskInfo* FormDiskInfo = nullptr;
    TFormSMART* FormSMART = nullptr;
    void releaseToolWindowDisks();
    // The disks the tool windows showed before the list was made anew, by
    // their IDs; takeToolWindowDisksBack shows the disks of those IDs in the
    // new list (a window whose disk is gone shows none).
    struct TToolWindowDisks {
        std::string diskInfo;
        std::string smart;
    };
    TToolWindowDisks toolWindowDiskIDs() const;
    void takeToolWindowDisksBack(const TToolWindowDisks& ids);
    // A tool window or the surface scan reads a disk of the list on a worker
    // of its own: the list is not made anew meanwhile.
    bool toolWindowReadsDisks() const;
    // While the disk information window is open it shows the source disk.
    void showSourceDiskInfo();

    // Header and navigation.
    QWidget* PanelWizardHeader = nullptr;
    QLabel* ImageWizardHeaderStep = nullptr;
    QLabel* LabelWizardHeaderStep = nullptr;
    QLabel* LabelWizardHeaderTitle = nullptr;
    QLabel* LabelWizardHeaderText = nullptr;
    QStackedWidget* PageControlWizardContent = nullptr;
    QStackedWidget* PageControlWizardNavigation = nullptr;
    QWidget* TabSheetWizardNavigation = nullptr;
    QWidget* TabSheetWizardProgress = nullptr;
    QWidget* TabSheetWizardBlank = nullptr;
    QPushButton* BitBtnWizardBack = nullptr;
    QPushButton* BitBtnWizardContinue = nullptr;
    QGroupBox* GroupBoxLegend = nullptr;
    QLabel* LabelLostFolder = nullptr;
    QLabel* LabelNormalFolder = nullptr;
    QLabel* ImageLegendLost = nullptr;
    QLabel* ImageLegendNormal = nullptr;
    QLabel* LabelProgressScan = nullptr;
    QPushButton* BitBtnWizardProgressCancel = nullptr;

    // Welcome.
    QWidget* TabSheetWizardWelcome = nullptr;
    QWidget* PanelWizardWelcome = nullptr;
    QWidget* PanelWizardWelcomeImagePanel = nullptr;
    QLabel* ImageWizardWelcome = nullptr;
    QLabel* ImageWizardWelcomeRight = nullptr;
    std::array<QLabel*, 5> LabelWizardWelcome{};
    QLabel* LabelWizardWelcomeURL = nullptr;

    // Media type.
    QWidget* TabSheetWizardChooseMediaType = nullptr;
    QLabel* LabelWizardChooseMediaInfo = nullptr;
    QWidget* PanelWizardMediaType = nullptr;
    TChooser* ChooserMediaType = nullptr;
    TChooserItem* MediaTypeItem = nullptr;

    // Volume.
    QWidget* TabSheetWizardSelectVolume = nullptr;
    QWidget* PanelWizardSelectVolume = nullptr;
    QLabel* ImageSelectVolume = nullptr;
    QLabel* ImageSelectVolumeHint = nullptr;
    QLabel* ImageSelectVolumeHintBack = nullptr;
    QLabel* LabelWizardSelectVolumeAvailableDisks = nullptr;
    QLabel* LabelWizardSelectVolumeImportant = nullptr;
    QTreeView* SourceDiskTree = nullptr;
    TGradientHeaderControl* SourceDiskTreeHeader = nullptr;
    TQtTreeModel* SourceDiskModel = nullptr;

    // Destination.
    QWidget* TabSheetWizardSelectSaveVol = nullptr;
    QLabel* ImageSelectSaveVol = nullptr;
    QLabel* LabelWizardSelectSaveVolAvailDisks = nullptr;
    QLabel* LabelWizardSelectSaveVolPath = nullptr;
    QLineEdit* EditSaveVolPath = nullptr;
    QPushButton* ButtonUserDefinedSavePath = nullptr;

    // Scenario.
    QWidget* TabSheetWizardScenario = nullptr;
    QLabel* LabelWizardScenarioInfo = nullptr;
    QWidget* PanelWizardScenario = nullptr;
    TChooser* ChooserScenario = nullptr;
    QLabel* ImageScenarioDetails = nullptr;
    QLabel* LabelWizardScenarioDetails = nullptr;
    QWidget* PanelScenarioDetails = nullptr;
    QLabel* LabelWizardScenarioDetailsText = nullptr;
    QCheckBox* CheckBoxScenarioRAW = nullptr;
    QCheckBox* CheckBoxScenarioFAT = nullptr;
    QCheckBox* CheckBoxScenarioNTFS = nullptr;
    QCheckBox* CheckBoxScenarioHFS = nullptr;
    QCheckBox* CheckBoxScenarioISO = nullptr;
    QCheckBox* CheckBoxScenarioEXT2 = nullptr;
    QCheckBox* CheckBoxScenarioQuickScan = nullptr;
    QCheckBox* CheckBoxScenarioUDF = nullptr;
    QCheckBox* CheckBoxScenarioEXFAT = nullptr;
    // The check box of each file-system type, by type number.
    std::map<TFileSystemType, QCheckBox*> FileSystemCheckBoxes;

    // Check.
    QWidget* TabSheetWizardCheck = nullptr;
    QWidget* Panel6 = nullptr;
    QLabel* ImageWizardCheckMediaType = nullptr;
    QLabel* LabelWizardCheckMediaTypeText = nullptr;
    QLabel* LabelWizardCheckMediaType = nullptr;
    QLabel* ImageWizardCheckVolume = nullptr;
    QLabel* LabelWizardCheckVolumeText = nullptr;
    QLabel* LabelWizardCheckVolume = nullptr;
    QLabel* ImageWizardCheckScenario = nullptr;
    QLabel* LabelWizardCheckScenarioText = nullptr;
    QLabel* LabelWizardCheckScenario = nullptr;
    QLabel* LabelWizardCheckScenarioFileSystems = nullptr;
    QLabel* LabelSearchedFileSystems = nullptr;
    QLabel* LabelWizardCheckScenarioSavePath = nullptr;
    QLabel* LabelSavePath = nullptr;
    int Panel6LayoutHeight = 0;

    // Results.
    QWidget* TabSheetWizardRecover = nullptr;
    QWidget* PanelTreeViewRecover = nullptr;
    QTreeView* FolderTree = nullptr;
    TResultTreeModel* FolderTreeModel = nullptr;
    QTabWidget* PageControlRecover = nullptr;
    QWidget* TabSheetTable = nullptr;
    QWidget* PanelTableItems = nullptr;
    // The thumbnails' tab; the browser only when thumbnailbrowser/enable is on.
    QWidget* TabSheetThumbnails = nullptr;
    QWidget* PanelThumbnails = nullptr;
    TThumbBrowser* ThumbBrowser = nullptr;
    QSlider* TrackBarThumbnails = nullptr;
    QCheckBox* CheckBoxThumbnailsAutoEnlarge = nullptr;

    // The tool bar: its buttons by name, each bound to its action, and the
    // search panel.
    struct TToolButtonBinding {
        QToolButton* button = nullptr;
        QAction* command = nullptr;
        // The button's picture; null when it did not load.
        QIcon picture;
        // The configuration shows the button.
        bool allowed = true;
        // The page shows the button (the image-file buttons only on the
        // volume page).
        bool pageAllows = true;
    };
    QToolBar* ToolBar1 = nullptr;
    std::map<std::string, TToolButtonBinding> ToolButtons;
    QWidget* PanelSearch = nullptr;
    QLineEdit* EditSearch = nullptr;
    QLabel* ImageSearch = nullptr;
    QLabel* ImageSearchPopup = nullptr;
    // The button takes its action's caption, hint and states, and shows
    // its picture or, without one, the caption.
    void syncToolButton(const std::string& name);
    void setToolButtonPageAllows(const std::string& name, bool allows);

    // Diagnostics and disk tools.
    QWidget* TabSheetWizardDiskDiags = nullptr;
    QLabel* LabelDiskDiagsTop = nullptr;
    QWidget* PanelDiskMap = nullptr;
    QWidget* PanelDiskMapLegend = nullptr;
    Tgraphmap* DiskMap = nullptr;
    TgraphmapLegend* DiskMapLegend = nullptr;
    QLabel* LabelBurstSize = nullptr;
    QComboBox* ComboBoxScanBurst = nullptr;
    QPushButton* ButtonStartStopScan = nullptr;
    QPushButton* ButtonPauseResumeScan = nullptr;
    QLabel* LabelStatus = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QTextEdit* MemoLog = nullptr;
    std::unique_ptr<TRecoveryDiags> Diags;
    TDiagsScanWorker* DiagsWorker = nullptr;
    // Collects the worker's block states while it runs.
    QTimer* DiagsTimer = nullptr;
    bool DiagsStopRequested = false;
    // The surface scan of the disk: the page made ready for it.
    void prepareDiskDiags(TDisk* disk);
    // The read sizes of the surface scan, count of them from one block up,
    // in the window's language; rewordDiskDiags says them anew after a
    // change of language, keeping the choice.
    void fillScanBurstTexts(int32_t count, int32_t selected);
    void rewordDiskDiags();
    void ButtonStartStopScanClick();
    void ButtonPauseResumeScanClick();
    QPushButton* ButtonSMART = nullptr;
    void ButtonSMARTClick();
    void OnDiagsProgress(int32_t rate, int64_t blockCount, int64_t currentBlock);
    void OnDiagsScanEnded();
    void OnDiagsScanFinished();
    // The scan's worker reads the disk.
    bool diagsBusy() const;
    // Ends a running scan and waits for its worker.
    void stopDiskDiags();
    void setDiskDiagsTexts();
    // The scan buttons' captions by their keys, which follow the scan's
    // state; kept, so that a new language re-words the same captions.
    void setDiagsButtonTexts(const char* startStopKey, const char* pauseResumeKey);
    const char* DiagsStartStopKey = "diskdiag_startscan";
    const char* DiagsPauseResumeKey = "diskdiag_pausescan";
    QString diskDiagsTopText() const;
    QWidget* TabSheetWizardDiskTools = nullptr;
    QWidget* PanelWizardDiskTools = nullptr;
    TChooser* ChooserDiskTools = nullptr;
    QLabel* LabelWizardDiskTools = nullptr;

    // Pictures.
    TImageList ImageListActions;
    TImageList ImageListVolumeTypes{32, 32, {}};
    TImageList ImageListMediaTypes{64, 64, {}};
    TImageList ImageListScenarioTypes{64, 64, {}};
    TImageList ImageListDiskTools{64, 64, {}};
    TImageList ImageListRecoveryItem;
    TImageList ImageListRecoveryItemLarge{32, 32, {}};

    // Actions by name (the table of mainactions.cpp) and the menus.
    std::map<std::string, QAction*> Actions;
    QAction* ActionGoBack = nullptr;
    QAction* ActionContinue = nullptr;
    std::map<std::string, QMenu*> Menus;
    QMenu* PopupMenuBrowse = nullptr;
    // The browse pop-up's items with a caption of their own, by action.
    std::map<std::string, QAction*> PopupItems;
    QMenu* PopupMenuSearch = nullptr;
    QMenu* PopupMenuDiskSel = nullptr;

    std::array<QLabel*, 5> StatusPanels{};
    TStatusPanelRow* StatusPanelRow = nullptr;
    QTimer* TimerStatus = nullptr;
    QTimer* TimerUSBUpdate = nullptr;
    // Gathers device events that come in a burst into one rescan.
    QTimer* TimerDeviceRefresh = nullptr;
    QSocketNotifier* DeviceNotifier = nullptr;

    QWidget* PreviousPage = nullptr;
    int32_t WizardStep = 0;
    bool fCopyDiskSelected = false;
    // The image file being created, named by its end message.
    std::string CreatedImageFile;
    // The folder report being written, which its finished message names.
    std::string WrittenReportFile;
    TDisk* SourceDisk = nullptr;
    TDisk* DestDisk = nullptr;
    bool FirstActivation = true;
    bool PageTextsReady = false;
    bool UseCheckBoxes = false;
    bool ScanDone = false;
    bool QuietSave = false;
    int32_t DeviceRefreshCountdown = 0;
    bool SavedContinueEnabled = false;
    bool SavedBackEnabled = false;

    // ---- Other commands: about, help, options, log file, tools, debug --------

    // The options dialog the program body made; not owned.
    void setOptionsForm(TOptionsForm* form) { OptionsForm = form; }
    // The language window the program body made; not owned. Choosing an
    // entry there applies the language to this window at once.
    void setLanguageForm(TLanguageForm* form);
    // Reads the window's own settings of the options dialog.
    void ApplyOptionsToGUI();
    void OnOptionsApplied() { ApplyOptionsToGUI(); }
    // The About box's text: product, version, copyright, build and law.
    std::string AboutText() const;
    // "Copyright <year> <company>" of the About box and the reports, with
    // the parts the settings give.
    std::string CopyrightText() const;
    void ActionAboutExecute();
    void ActionHelpExecute();
    void ActionOptionsExecute();
    // Opens the language window; the language chosen there is kept for the
    // next start.
    void ActionLanguageExecute();
    void ActionExitExecute();
    void ActionOpenLogFileExecute();
    void ActionEmailRecExecute();
    void ActionOSDiskAdminExecute();
    void ActionDiskInfoExecute();
    void ActionDebugFullExecute();
    void ActionDebugSimCrashExecute();
    void ActionTestDeletedScanExecute();
    void ActionSimulateCorruptDiskExecute();
    void ActionSimulateReadErrorsExecute();
    // The command line of a setting as arguments, each with its path
    // variables expanded: a folder with a blank stays one argument.
    static std::vector<std::string> CommandArguments(const std::string& commandLine);
    // The desktop's disk tool; empty when none is installed.
    static std::string DiskToolProgram();
    void connectOtherCommands();

    TOptionsForm* OptionsForm = nullptr;
    TLanguageForm* LanguageWindow = nullptr;

    // ---- Destination tree and item commands --------------------------------

    void updateDiskTreeSaveVol();
    void SaveVolTreeListViewClick(const QModelIndex& row);
    void SaveVolTreeListViewDblkClick();
    // The proposed folder below the base folder, ending in "/".
    std::string getDefaultSavePath(const std::string& baseFolder) const;
    bool ButtonUserDefinedSavePathClick();
    void CheckFreeSpaceForSavingPath();
    void ForcePathesAndApplyToEngine(bool saveVolPageUsed);
    // Asks for the destination of the items: a file name for one item, a
    // folder for several.
    bool chooseSaveFolder(const TVolumeItemList& items);
    void CreateFolderReport(TTextReaderWriter* writer, bool html);

    void ActionSaveExecute();
    void ActionSaveOpenFPExecute();
    void ActionOpenSavePathExecute();
    void ActionOpenItemExecute();
    void ActionSaveFolderReportExecute();
    void ActionAddToScanReportExecute();
    void ActionViewScanReportExecute();
    void ActionSearchExecute();
    void ActionSelectAllExecute();
    void ActionParentFolderExecute();
    void ActionSkipItemExecute();
    void ActionWipeItemExecute();
    // The table's editor over the current item's name or size.
    void ActionRenameItemExecute();
    void ActionResizeItemExecute();
    void ActionExportEFSExecute();
    void ActionImportEFSExecute();
    // Opens the hexadecimal disk viewer on the source disk.
    void ActionViewDiskExecute();
    // The current item in the file viewer and in the properties window.
    void ActionViewExecute();
    void ActionPropertiesExecute();
    // The windows that show one found item, made on first use and kept
    // until the main window goes; closing them only hides them.
    void ensureItemWindows();
    // The results are replaced or freed: the item windows let go of theirs.
    void dropItemWindows();
    TFormProperties* FormProperties = nullptr;
    TViewerForm* ViewerForm = nullptr;
    TFormReport* FormReport = nullptr;
    TFormWipeReport* FormWipeReport = nullptr;
    // Remote assistance: both open the remote-assistance window.
    void ActionRemoteRecoveryExecute();
    void ActionRemoteRecViewExecute();
    // The desktop's programs; the window's own unless a test gives its own
    // (not owned).
    void setShell(IShell* shell);
    // Binds the item commands' actions and the search field to the handlers.
    void connectItemCommands();

    // ---- Disk tools ---------------------------------------------------------

    void ActionLoadImageFileExecute();
    void ActionrefreshdiskTreeExecute();
    void ActionWipeDiskExecute();
    void ActionCleanupDiskExecute();
    void ActionCopyDiskExecute();
    void ActionRefreshDiskExecute();
    void ActionRestoreImageFileExecute();
    void ActionCreateImageFileExecute();
    // Binds the disk tools' actions to the handlers.
    void connectDiskTools();
    // True only for Yes to the question.
    bool confirm(const std::string& text);
    void showError(const std::string& text);
    // A mounted target (or one with a mounted partition) is refused with a
    // message: true then.
    bool refuseMountedTarget(TDisk* disk);
    // The disk's write test; on failure the line is logged and the error shown.
    bool testWriteAccess(TDisk* disk, const char* failureLine);
    // Makes the disk's row of the source tree current; false when the tree
    // does not show it.
    bool selectSourceDisk(TDisk* disk);
    // The language key that says why no tool may write the disk (an image
    // file, a VMDK file, a RAID set, or a partition of one); empty when it
    // may be written.
    static std::string readOnlyDiskKey(TDisk* disk);
    // A disk that cannot be written is refused with that reason: true then.
    bool refuseReadOnlyTarget(TDisk* disk);
    // The name an image file of the disk is offered under.
    static std::string imageFileNameFor(TDisk* disk);
    // True when the disk holds the file system the system runs from.
    static bool holdsRootFileSystem(TDisk* disk);

    QTreeView* SaveDiskTree = nullptr;
    TGradientHeaderControl* SaveDiskTreeHeader = nullptr;
    TQtTreeModel* SaveDiskModel = nullptr;
    std::unique_ptr<TSaveDiskTreeModel> SaveDiskTreeModel;
    TDisk* SaveVolume = nullptr;
    bool OpenWithoutQuestion = false;
    std::unique_ptr<IShell> OwnShell;
    IShell* Shell = nullptr;
    QTimer* TimerSearchKeyword = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createPages();
    void createHeader(QWidget* parent);
    void createWelcomePage();
    void createMediaPage();
    void createVolumePage();
    void createSaveVolPage();
    void createSaveDiskTree(QWidget* page);
    void createScenarioPage();
    void createCheckPage();
    void createRecoverPage();
    void createFileListGrid();
    void createThumbBrowser();
    void createDiskDiagsPage();
    void createDiskToolsPage();
    void createNavigation();
    void createStatusBar();
    void createToolBar();
    void loadToolBarPictures();
    void createActions();
    // The slot every command is connected through: it runs the handler and
    // logs what it throws under "TForm1.<where>", so no exception leaves a Qt
    // event.
    std::function<void()> guarded(std::string where, std::function<void()> work);
    // Each action named to its handler, guarded as "<action>Execute".
    void connectCommands(std::initializer_list<std::pair<const char*, void (TForm1::*)()>> commands);
    void createMenus();
    void loadPictures();
    void createChoosers();
    void setChooserTexts();
    void applyColours();
    void applyWindowSize();
    void createDiskManager();
    void createEngine();
    void createDeviceNotifications();
    void setStaticTexts();
    void updateCheckPage();
    void showInformation(const std::string& key);
    void runDiskTool(int32_t tool);
    // Runs the report's work with the live tree readable, as the worker
    // waits for it.
    void whileWorkerParked(const std::function<void()>& work);
    bool folderTreeReadable() const;
    // The grid row of the current item when the table may edit it in place;
    // 0 otherwise.
    int32_t inPlaceEditRow() const;
    // The end of an item search: the results folder shown in tree and table.
    void showSearchResults();
    // The end message of a save: the files saved, and of them the damaged
    // ones, and the incomplete files removed.
    std::string saveFinishedText();
    // The method that the wipes write with, as the options page names it.
    std::string wipeMethodText();
    // Runs a wipe (of items or of a disk); when the options ask for a wipe
    // report, the engine writes it and the report window shows it after.
    void runWipeCommand(const std::string& titleKey, const std::function<TRecoveryThread*()>& start);
    // The scan's counts, as its end message gives them.
    std::string scanCountsText();
    void hideProgressForQuestion(bool& wasVisible);
    void paintKnownDiagsStates();
    void collectDiagsStates();
    void startDiagsWorker();
    void setDiagsStatus(std::function<std::string()> text);
    // A line of the scan's story in the box under the map.
    void addDiagsSentence(const std::string& sentence);
    static constexpr int MaxDiagsSentences = 1000;
    std::function<std::string()> DiagsStatusText;
    void showProgressAfterQuestion(bool wasVisible);

    bool terminateRequested_ = false;
    int32_t parkedReports_ = 0;
    // By the disk's ID: a rescan frees the disks and makes new ones.
    std::map<std::string, TDiskVolumeFacts> volumeFacts_;
    std::optional<Clock::time_point> lastItemRefresh_;
    bool itemRefreshPending_ = false;
};

}  // namespace vestrel
