// SPDX-License-Identifier: GPL-3.0-or-later
// TRAIDForm: the dialog that describes a RAID set built from disks the
// program sees one by one: the product (type and presets), the member disks
// in their slots with the sector where each one's data starts, the stripe
// size, the parity rotation and the member order. When these are unknown,
// the RAID disk probes candidate layouts on a worker thread; the dialog
// lists them by score, and choosing one copies its parameters in. The dialog
// edits a TRAIDDisk that the caller owns.
#pragma once

#include <QDialog>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QAction;
class QBoxLayout;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QScrollArea;
class QPushButton;
class QSpinBox;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace vestrel {

class TDisk;
class TDiskManager;
class TRAIDDisk;
class TRAIDProduct;
class TRAIDProductsFile;

class TRAIDForm : public QDialog {
    Q_OBJECT
public:
    static constexpr int MemberRows = 14;
    static constexpr int FullWidth = 983;
    // A screen 800 pixels wide holds the narrow dialog with its frame.
    static constexpr int NarrowWidth = 790;
    // Member rows shown before the rows scroll, and what a window frame is
    // taken to add before the window is shown.
    static constexpr int VisibleMemberRows = 6;
    static constexpr int FrameAllowance = 40;
    // A text column of the results is cut no narrower than this.
    static constexpr int MinimumTextColumn = 40;
    // Result rows the list shows at least.
    static constexpr int VisibleResultRows = 6;
    // The "score alike" note names up to this many layouts.
    static constexpr size_t MaxLayoutsNamedAlike = 10;
    // The probed layout a result row stands for (a copy: the RAID disk's
    // list changes while a probe runs).
    struct TResultRow {
        int64_t number = 0;
        std::string order;
        int64_t firstSector = 0;
        int32_t stripeSectors = 0;
        uint32_t parityRotation = 0;
        long double score = 0;
    };

    // FormCreate, with the product catalogue (not owned; the one shipped
    // beside the program when none is given).
    explicit TRAIDForm(QWidget* parent = nullptr, const TRAIDProductsFile* products = nullptr);
    ~TRAIDForm() override;

    void setDiskManager(TDiskManager* manager) { DiskManager = manager; }
    // Loads the disk (not owned) into the dialog; with applyPresets its
    // product's presets first.
    void SetRaidDisk(TRAIDDisk* disk, bool applyPresets);
    // Shows the dialog modally; true when it closed with OK.
    bool execute(bool canCancel);
    // The show step of execute, without the modal loop (execute runs it).
    void prepareShow(bool canCancel);
    // The help button triggers the action (not owned).
    void setHelpAction(QAction* action);

    void ComboBoxTypeChange();
    void updateGUIControls();
    void updateAvailableComponents();
    void SpinEditComponentCountChange();
    // Writes the dialog into the RAID disk. A start sector or stripe size
    // that is not a number in range is refused before anything is written:
    // false then, with the error shown.
    bool UpdateRAIDParams();
    // Starts the probe on a worker; the progress arrives on the main thread.
    void ButtonStartScanClick();
    void ButtonCancelScanClick();
    void ButtonOKClick();
    void ButtonProbeOptionsClick();
    void ListViewCombinationsSelectItem();
    void ListViewCombinationsColumnClick(int column);
    // Blocks until a running probe has ended and its end is shown.
    void waitForProbe();
    // The parity mask of the seven probe check boxes.
    uint32_t probeParityMask() const;

    // The user's words for a parity rotation, and a product's name, in the
    // language shown.
    static QString ParityRotationText(uint32_t rotation);
    static QString ProductText(const TRAIDProduct& product);
    // The numbers of the rows whose score is alike with the best one's, in
    // the rows' order; one number when no other scores alike.
    static std::vector<int64_t> LayoutsScoringAlike(const std::vector<TResultRow>& rows);
    // Around a rescan of the disk list, which frees the disks the rows and
    // the set's members stand for: the set lets go of its members (the
    // rows keep their IDs), then takes the disks of those IDs from the new
    // list, and the rows list the new disks. No probe may run meanwhile.
    void LetGoOfDisks();
    void TakeDisksBack();
    // The disk a member row has chosen, from the list as it stands.
    TDisk* entryDisk(int row) const;

    // Fields of the dialog.
    TRAIDDisk* RaidDisk = nullptr;
    TDiskManager* DiskManager = nullptr;
    bool canCancel = true;
    bool Initialised = true;
    bool Scanning = false;
    bool ProbeDone = false;
    std::atomic<bool> CancelRequested{false};
    int SortColumn = -1;
    bool SortDescending = false;
    int LastTypeIndex = -1;
    int LastCombinationIndex = -1;

    QLabel* ImageRaid = nullptr;
    QLabel* LabelIntro = nullptr;
    QLabel* LabelType = nullptr;
    QComboBox* ComboBoxType = nullptr;
    QLabel* LabelNumberDisks = nullptr;
    QSpinBox* SpinEditComponentCount = nullptr;
    QScrollArea* MembersScroll = nullptr;
    QBoxLayout* ProbeColumn = nullptr;
    QWidget* MembersPanel = nullptr;
    QLabel* LabelChooseDisks = nullptr;
    QLabel* LabelStartSectors = nullptr;
    std::array<QLabel*, MemberRows> MemberLabels{};
    std::array<QComboBox*, MemberRows> DiskCombos{};
    std::array<QLineEdit*, MemberRows> StartSectorEdits{};
    QLabel* LabelDiskOrder = nullptr;
    QLineEdit* EditDiskOrder = nullptr;
    QLabel* LabelStripeSize = nullptr;
    QLineEdit* EditStripeSize = nullptr;
    QLabel* LabelParityRotation = nullptr;
    QComboBox* ComboBoxParity = nullptr;

    QLabel* LabelFindParams = nullptr;
    QLabel* LabelScanIntro = nullptr;
    QPushButton* ButtonStartScan = nullptr;
    QPushButton* ButtonCancelScan = nullptr;
    QPushButton* ButtonProbeOptions = nullptr;
    QLabel* LabelProgressStatus = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QLabel* LabelChooseCombination = nullptr;
    QLabel* LabelProbedCombinations = nullptr;
    QTreeWidget* ListViewCombinations = nullptr;
    // Shown after a probe whose two best layouts score alike.
    QLabel* LabelScoresAlike = nullptr;
    QLabel* ImageError = nullptr;
    QLabel* LabelError = nullptr;
    QLabel* LabelErrorText = nullptr;
    QLabel* LabelEndInfo = nullptr;
    QPushButton* ButtonOK = nullptr;
    QPushButton* ButtonCancel = nullptr;
    QPushButton* ButtonHelp = nullptr;

    QWidget* PanelProbeOptions = nullptr;
    QLabel* LabelBestResults = nullptr;
    QLabel* LabelParametersToProbe = nullptr;
    QGroupBox* GroupBoxProbeStartSectos = nullptr;
    QLineEdit* EditProbeStartSectors = nullptr;
    QGroupBox* GroupBoxProbeStripeSizes = nullptr;
    QLineEdit* EditProbeStripeSizes = nullptr;
    QCheckBox* CheckBoxProbeDiskOrder = nullptr;
    QGroupBox* GroupBoxParityRotations = nullptr;
    // None, forward, backward, forwarddyn, backwarddyn, forwarddelay,
    // backwarddelay: bit (1 << index) of the probe's parity mask.
    std::array<QCheckBox*, 7> ParityChecks{};

protected:
    void showEvent(QShowEvent* event) override;
    // The result columns follow the list's width.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void done(int result) override;

private:
    struct TProbeChannel;

    const TRAIDProduct* chosenProduct() const;
    // The set takes the chosen product's layout, keeping its member count.
    void applyProductPresets(TRAIDDisk& disk);
    // The rows of the RAID disk's combination list with a score above 0.
    static std::vector<TResultRow> snapshotCombinations(TRAIDDisk& disk);
    void showResultRows(const std::vector<TResultRow>& rows);
    void ProbeProgress(double percent, const std::vector<TResultRow>& rows);
    void probeEnded(const std::string& error);
    void showError(const std::string& text);
    // Grows the window to the height its wrapped texts need at its width.
    void fitHeightToTexts();
    // The member rows' room follows the member count.
    void fitMemberRows();
    // The member lists as wide as their longest entry, as far as the probe
    // column leaves room.
    void fitMemberWidth();
    // Every result column in sight: the columns' widths as their texts
    // want them, made smaller alike where the list is narrower.
    void fitResultColumns();
    void sortResults();
    void joinProbe();

    std::unique_ptr<TRAIDProductsFile> ownProducts_;
    const TRAIDProductsFile* products_ = nullptr;
    std::vector<TResultRow> resultRows_;
    // The two best layouts of the last probe scored alike.
    bool scoresAlike_ = false;
    std::shared_ptr<TProbeChannel> probe_;
    std::thread probeThread_;
    // A refused text or a failed probe, shown on the error line.
    std::string inputError_;
    // The IDs of the set's members while the disk list is made anew.
    std::array<std::string, MemberRows> heldMembers_{};
};

}  // namespace vestrel
