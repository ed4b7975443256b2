// SPDX-License-Identifier: GPL-3.0-or-later
// TOptionsForm: the modal options dialog. It reads every user setting of
// scans, saves, wipes, logging, views and bad-block handling from section
// "optionsform" of the configuration, writes them back there on OK and
// hands them to the engine. Besides the general pages it holds the bad-block
// list of the open disk and the file-type filter of the signature scan.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSlider;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace vestrel {

class IUserPrompt;
class TBadBlockMan;
class TDBSession;
class TMimeTypes;
class TRecovery;

class TOptionsForm : public QDialog {
    Q_OBJECT
public:
    // The largest byte count the size fields and the offsets take.
    static constexpr int64_t MaxFieldValue = int64_t{1} << 60;
    static constexpr int32_t CustomMimeFilterIndex = 7;

    explicit TOptionsForm(QWidget* parent = nullptr);
    ~TOptionsForm() override;

    void setRecoveryEngine(TRecovery* engine) { recoveryEngine = engine; }
    void setMimeTypes(TMimeTypes* types) { MimeTypes = types; }
    // Messages and file choices; the dialog's own message boxes unless a
    // test gives its own (not owned).
    void setUserPrompt(IUserPrompt* prompt);
    // The session of the database page; none leaves its settings unapplied.
    void setDBSession(TDBSession* session) { DBSession = session; }

    void LoadOptionsFromConfig();
    // False (with a message) when a field holds a value it may not keep;
    // then nothing is written.
    bool SaveOptionsToConfig();
    void ApplyOptionsToEngine();
    // What every showing runs: the settings loaded anew, every page refreshed
    // and the start page opened.
    void FormActivate();

    void BitBtnOkClick();
    void BitBtnCancelClick();
    void BitBtnHelpClick();

    // The filter expression of an entry of the file-type filter.
    static std::string GetMimeFilterExpression(int32_t entry, const std::string& customFilter);
    // The byte count a size-menu item's name stands for; 0 for none.
    static int64_t SizeOfMenuItemName(const QString& name);

    // ---- Pages ---------------------------------------------------------------

    void UpdateTabSheetMimeTypes();
    void EvalTabSheetMimeTypes();
    void UpdateTabSheetLogging();
    void UpdateTabSheetBadBlocks();
    void UpdateTabSheetRawSizes();
    void UpdateTabSheetScanRegion();

    void TrackBarScanRegionStartChange() { scanRegionSliderChanged(true); }
    void TrackBarScanRegionStopChange() { scanRegionSliderChanged(false); }
    void SpinEditStartChange() { scanRegionOffsetChanged(true); }
    void SpinEditStopChange() { scanRegionOffsetChanged(false); }
    void SpinEditMinLostFileSizeChange() { rawSizeChanged(false); }
    void SpinEditMaxLostFileSizeChange() { rawSizeChanged(true); }
    void MenuItemSizeClick(QAction* item);
    void ButtonSelectFolderClick();

    void ListViewBadBlocksSelectItem();
    void EditFromChange() { keepValidBlockText(EditFrom, lastValidFrom_); }
    void EditToChange() { keepValidBlockText(EditTo, lastValidTo_); }
    void ButtonAddBadBlkClick();
    void ButtonDelBadBlkClick();
    void ButtonApplyBadBlkClick();
    void ButtonClearListClick();
    void ButtonLoadListClick();
    void ButtonSaveListClick();

    void ComboBoxMimeFilterSelect();
    void ListViewFileTypesItemChanged(QTreeWidgetItem* item);

    TRecovery* recoveryEngine = nullptr;
    TMimeTypes* MimeTypes = nullptr;
    TDBSession* DBSession = nullptr;
    std::string customMimeTypesFilter;
    QWidget* StartPage = nullptr;
    std::function<void()> OnHelp;
    std::function<void()> OnOptionsApplied;

    // ---- Components ------------------------------------------------------------

    QTreeWidget* TreeView1 = nullptr;
    QStackedWidget* PageControlOptions = nullptr;
    QWidget* TabSheetScanRegion = nullptr;
    QWidget* TabSheetFileTypes = nullptr;
    QWidget* TabSheetFileSystems = nullptr;
    QWidget* TabSheetLogging = nullptr;
    QWidget* TabSheetBadBlockManager = nullptr;
    QWidget* TabSheetViewOpt = nullptr;
    QWidget* TabSheetScanOptions = nullptr;
    QWidget* TabSheetAdvScanOptions = nullptr;
    QWidget* TabSheetWipeOptions = nullptr;
    QWidget* TabSheetDBOptions = nullptr;

    QSlider* TrackBarScanRegionStart = nullptr;
    QSlider* TrackBarScanRegionStop = nullptr;
    QLabel* LabelScanRegionStartValue = nullptr;
    QLabel* LabelScanRegionStopValue = nullptr;
    QDoubleSpinBox* SpinEditStart = nullptr;
    QDoubleSpinBox* SpinEditStop = nullptr;

    QComboBox* ComboBoxLogLevel = nullptr;
    QLabel* LabelLogFilename = nullptr;
    QCheckBox* CheckBoxExpert = nullptr;
    QCheckBox* CheckBoxAutoRemFolders = nullptr;
    QComboBox* ComboBoxSkipUsedAllocBlks = nullptr;
    QCheckBox* CheckBoxAutoRename = nullptr;
    QCheckBox* CheckBoxDetDel = nullptr;
    QCheckBox* CheckBoxIgnoreAll = nullptr;
    QCheckBox* CheckBoxOnlyRootItems = nullptr;
    QCheckBox* CheckBoxAutoOffset = nullptr;
    QComboBox* ComboBoxScanBurstSize = nullptr;
    QGroupBox* GroupBoxRaw = nullptr;
    QDoubleSpinBox* SpinEditMinLostFileSize = nullptr;
    QDoubleSpinBox* SpinEditMaxLostFileSize = nullptr;
    QLabel* LabelRawMin = nullptr;
    QLabel* LabelRawMax = nullptr;
    QCheckBox* CheckBoxConcatVideoPieces = nullptr;
    QComboBox* ComboBoxWipeMethod = nullptr;
    QCheckBox* CheckBoxCreateWipeReport = nullptr;
    QCheckBox* CheckBoxUseDB = nullptr;
    QLineEdit* EditDBFolder = nullptr;
    QPushButton* ButtonSelectFolder = nullptr;
    QPushButton* BitBtnHelp = nullptr;
    QPushButton* BitBtnOk = nullptr;
    QPushButton* BitBtnCancel = nullptr;
    QMenu* PopupMenuRawSizes = nullptr;
    QAction* MenuItemUserDef = nullptr;
    std::vector<QAction*> SizeMenuItems;

    // Bad-block page.
    QTreeWidget* ListViewBadBlocks = nullptr;
    QLineEdit* EditFrom = nullptr;
    QLineEdit* EditTo = nullptr;
    QPushButton* ButtonAddBadBlk = nullptr;
    QPushButton* ButtonDelBadBlk = nullptr;
    QPushButton* ButtonApplyBadBlk = nullptr;
    QPushButton* ButtonClearList = nullptr;
    QPushButton* ButtonLoadList = nullptr;
    QPushButton* ButtonSaveList = nullptr;
    QCheckBox* CheckBoxAutoAddBadBlks = nullptr;
    QCheckBox* CheckBoxAutoSkipBadBlks = nullptr;
    QCheckBox* CheckBoxFastSkipBadBlks = nullptr;

    // File-type page.
    QComboBox* ComboBoxMimeFilter = nullptr;
    QTreeWidget* ListViewFileTypes = nullptr;
    QLabel* LabelEnabledFileTypesCount = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createPages();
    QWidget* addPage(const char* name);
    void createScanRegionPage();
    void createFileTypesPage();
    void createLoggingPage();
    void createBadBlockPage();
    void createViewPage();
    void createScanOptionsPage();
    void createAdvScanOptionsPage();
    void createWipePage();
    void createDBPage();
    void buildTree();
    void fillFixedLists();

    void scanRegionSliderChanged(bool start);
    void scanRegionOffsetChanged(bool start);
    void rawSizeChanged(bool maximum);
    void untickSizeMenu();
    // The bad-block list of the real device under the engine's disk; none
    // without an engine, a disk or a list.
    TBadBlockMan* badBlockList() const;
    void keepValidBlockText(QLineEdit* edit, QString& lastValid);
    void showError(const std::string& text);
    // Runs a handler, logging what it throws: no exception leaves an event.
    void guarded(const char* where, const std::function<void()>& work);

    std::unique_ptr<IUserPrompt> ownPrompt_;
    IUserPrompt* prompt_ = nullptr;
    QString lastValidFrom_;
    QString lastValidTo_;
    bool sizeMenuFlag_ = false;
    bool offsetFollowsSlider_ = true;
    bool sliderFollowsOffset_ = true;
    bool fillingFileTypes_ = false;
    // The size field the size menu acts on: the one that has the focus.
    QDoubleSpinBox* sizeFieldWithFocus_ = nullptr;
};

}  // namespace vestrel
