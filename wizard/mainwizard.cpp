// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: the wizard's moves between pages, the header of each page and the
// choosers' handlers.
#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeView>
#include <functional>

#include "browsers/texts.h"
#include "browsers/userprompt.h"
#include "core/config.h"
#include "core/files.h"
#include "core/programenvironment.h"
#include "core/texts.h"
#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "tools/diskviewerwindow.h"
#include "tools/raidwindow.h"
#include "wizard/chooser.h"
#include "wizard/fsproposal.h"
#include "wizard/mainwindow.h"
#include "wizard/qtmodels.h"
#include "wizard/savedisktreemodel.h"
#include "wizard/shell.h"

namespace vestrel {

namespace {

// Moves the wizard between its pages and refreshes what each one shows. A move takes a snapshot of
// the choices through wizardState(), lets nextPage() or prevPage() turn it into a target page and
// an effect, carries out the effect and then switches. Navigation controls, page contents and
// toolbar are refreshed after that, and entering a scan page starts the work itself through
// processScenario(). The choosers' handlers keep Continue, the hints and MediaTypeItem in step
// with the selection. A disk rescan replaces the disk objects, so pointers are dropped first and
// the disks are found again by ID.
QString Q(const std::string& text) { return QString::fromStdString(text); }

bool ConfigBool(std::string_view section, std::string_view key, bool defaultValue)
{
    // Without a configuration object the caller's default stands, so callers need no null check of
    // their own.
    return globalConfig ? globalConfig->GetBool(section, key, defaultValue) : defaultValue;
}

bool SaveDialogOn() { return ConfigBool("save", "disableSaveDialog", false); }

const char* PageName(TWizardPage page)
{
    // There is no default case, so a compiler that warns about unhandled enumerators points out a
    // page added without a name. A value outside the enumeration gives an empty string.
    switch (page) {
    case TWizardPage::Welcome: return "TabSheetWizardWelcome";
    case TWizardPage::ChooseMediaType: return "TabSheetWizardChooseMediaType";
    case TWizardPage::SelectVolume: return "TabSheetWizardSelectVolume";
    case TWizardPage::SelectSaveVol: return "TabSheetWizardSelectSaveVol";
    case TWizardPage::Scenario: return "TabSheetWizardScenario";
    case TWizardPage::Check: return "TabSheetWizardCheck";
    case TWizardPage::Recover: return "TabSheetWizardRecover";
    case TWizardPage::DiskDiags: return "TabSheetWizardDiskDiags";
    case TWizardPage::DiskTools: return "TabSheetWizardDiskTools";
    }
    return "";
}

// The hint of a chooser's item by its tag; a faded one adds why it cannot
// be chosen, the reason given or else the general one.
std::string HintOf(const TChooserItem* item, std::initializer_list<const char*> keys, const std::string& reason = {})
{
    // The tag is the index into the keys, so each caller must list its keys in tag order. With
    // five keys, tags 0 to 4 find a text; a null item, a negative tag or tag 5 gives an empty
    // hint.
    if (!item || item->Tag < 0 || item->Tag >= static_cast<int32_t>(keys.size())) return {};
    std::string hint = Translate(keys.begin()[item->Tag]);
    if (!item->Enabled) hint += "\r\n" + (reason.empty() ? Translate("op_not_avail_hint") : reason);
    return hint;
}

}  // namespace

int32_t TForm1::selectedScenario() const
{
    // -1 stands for no choice, whether the chooser does not exist yet or has nothing selected.
    return ChooserScenario && ChooserScenario->SelectedItem ? ChooserScenario->SelectedItem->Tag : -1;
}

int32_t TForm1::selectedTool() const
{
    return ChooserDiskTools && ChooserDiskTools->SelectedItem ? ChooserDiskTools->SelectedItem->Tag : -1;
}

// Reads the medium that ChooseMediaTypeChange() accepted, not the chooser's current selection, so
// a refused choice leaves this value as it was.
int32_t TForm1::selectedMedia() const { return MediaTypeItem ? MediaTypeItem->Tag : -1; }

TWizardState TForm1::wizardState() const
{
    TWizardState state;
    state.page = currentWizardPage();
    state.scenario = selectedScenario();
    state.tool = selectedTool();
    // This is the flag as updateWizardPageContents() last computed it; it is not worked out afresh
    // from the choosers here.
    state.copyDiskSelected = fCopyDiskSelected;
    state.saveDialog = SaveDialogOn();
    state.savePathEmpty = EditSaveVolPath->text().isEmpty();
    return state;
}

void TForm1::setWizardContentPage(QWidget* page)
{
    TWizardPage target = TWizardPage::Welcome;
    // Looks the page up backwards, from widget to enumerator, which needs the values to run
    // without gaps from 0 to DiskTools. A widget that matches none stays at Welcome; that affects
    // only the log line, as the switch below uses the widget itself.
    for (int32_t i = 0; i <= static_cast<int32_t>(TWizardPage::DiskTools); ++i)
        if (pageWidget(static_cast<TWizardPage>(i)) == page) target = static_cast<TWizardPage>(i);
    LogFmt(TLogLevel::Info, "TForm1.setWizardContentPage - activepage=%s", std::string(PageName(target)));
    // Must be taken before the current widget changes. updateWizardPageContents() compares it with
    // the check page to tell a volume scan from a plain choice of volume.
    PreviousPage = currentPage();
    PageControlWizardContent->setCurrentWidget(page);
    // The page's chooser takes the keys as the page opens. Else they stay on
    // the button that opened it, where an arrow key moves the focus on to the
    // next control as Tab does, and the first arrow key a user gives to
    // change the choice seems lost.
    for (TChooser* chooser : {ChooserMediaType, ChooserScenario, ChooserDiskTools})
        if (chooser && page->isAncestorOf(chooser)) chooser->setFocus(Qt::OtherFocusReason);
}

void TForm1::WizardContinue()
{
    // The button's state is the gate for every caller, so a call that does not come from the
    // button is held back too.
    if (!BitBtnWizardContinue->isEnabled()) return;
    Log(TLogLevel::Info, "TForm1.WizardContinue");
    if (PopupMenuDiskSel->isVisible()) PopupMenuDiskSel->close();
    // The target page is fixed from the state before the effect runs; what an effect changes in
    // the path box does not alter move.page.
    const TWizardMove move = nextPage(wizardState());
    switch (move.effect) {
    case TWizardEffect::DisableContinue: ActionContinue->setEnabled(false); break;
    case TWizardEffect::ApplyPathsWithoutFolders:
        // An empty box leaves the engine's earlier save path in place.
        if (!EditSaveVolPath->text().isEmpty()) Recovery->SavePath = EditSaveVolPath->text().toStdString();
        break;
    case TWizardEffect::CheckAndApplySavePath: {
        // A destination on the source is refused here, before anything runs.
        CheckFreeSpaceForSavingPath();
        if (!EditSaveVolPath->text().isEmpty()) ForcePathesAndApplyToEngine(true);
        // The box is read again after the two calls above instead of relying on the earlier test.
        // If it is empty now, the move ends here: the page stays and nothing is refreshed.
        if (EditSaveVolPath->text().isEmpty()) return;
        break;
    }
    case TWizardEffect::RunDiskTool: runDiskTool(move.tool); break;
    default: break;
    }
    // When the target is the page already shown, PreviousPage keeps its value, but the refresh
    // below still runs.
    if (move.page != currentWizardPage()) setWizardContentPage(pageWidget(move.page));
    // Comes before the page contents, because those may put the blank navigation tab over the one
    // chosen here when a scan starts.
    updateWizardNavControls();
    updateWizardPageContents();
    updateToolbar();
}

void TForm1::WizardGoBack()
{
    if (!BitBtnWizardBack->isEnabled()) return;
    Log(TLogLevel::Info, "TForm1.WizardGoBack");
    if (PopupMenuDiskSel->isVisible()) PopupMenuDiskSel->close();
    // Going back runs the scan again, which drops the results and what the
    // user ticked among them: that is asked first.
    if (currentWizardPage() == TWizardPage::Recover && Recovery) {
        const TVolumeItem* root = Recovery->getRootItem();
        // A partly ticked tree counts as ticked. With nothing ticked there is no question and
        // ScanDone keeps its value.
        if (root && (root->isChecked() || root->isCheckedMixed())) {
            // Declining leaves before any effect or page change, so the results and the ticks stay
            // as they are.
            if (!confirm(Translate("other_confirmleaveresults"))) return;
            // The loss is agreed to: Continue scans again without asking it
            // a second time.
            ScanDone = false;
        }
    }
    const TWizardMove move = prevPage(wizardState());
    switch (move.effect) {
    case TWizardEffect::EnableContinue: ActionContinue->setEnabled(true); break;
    case TWizardEffect::PauseSurfaceScan:
        // Goes through the pause button's own handler, and only while diagsBusy() reports a
        // running scan.
        if (diagsBusy()) ButtonPauseResumeScanClick();
        break;
    case TWizardEffect::ClearDiskTool:
        // With no item selected selectedTool() gives -1, so the next wizardState() carries no
        // tool.
        ChooserDiskTools->SelectedItem = nullptr;
        ChooserDiskTools->update();
        break;
    default: break;
    }
    if (move.page != currentWizardPage()) setWizardContentPage(pageWidget(move.page));
    updateWizardNavControls();
    updateWizardPageContents();
    updateToolbar();
}

void TForm1::runDiskTool(int32_t tool)
{
    // The position in the table is the tool's tag, so the order must match the items of the disk
    // tools chooser: 0 creates an image, 6 refreshes the disk.
    static constexpr std::array<const char*, 7> commands{"ActionCreateImageFile", "ActionRestoreImageFile",
                                                         "ActionCopyDisk",        "ActionCleanupDisk",
                                                         "ActionWipeDisk",        "ActionViewDisk",
                                                         "ActionRefreshDisk"};
    // Also catches the -1 of an empty selection, before the cast to size_t would turn it into a
    // huge index.
    if (tool < 0 || tool >= static_cast<int32_t>(commands.size())) return;
    LogFmt(TLogLevel::Info, "TForm1.WizardContinue: disk tool %d", tool);
    action(commands[static_cast<size_t>(tool)])->trigger();
}

void TForm1::updateWizardNavControls()
{
    Log(TLogLevel::Info, "TForm1.updateWizardNavControls");
    const QWidget* page = currentPage();
    ActionGoBack->setVisible(page != TabSheetWizardWelcome);
    // Back stays off until the device refresh countdown has reached 0.
    if (page != TabSheetWizardWelcome) ActionGoBack->setEnabled(DeviceRefreshCountdown == 0);
    PanelWizardHeader->setVisible(page != TabSheetWizardWelcome);
    PanelWizardWelcome->setVisible(page == TabSheetWizardWelcome);
    ActionContinue->setVisible(page != TabSheetWizardRecover && page != TabSheetWizardDiskDiags);
    // Only the save page derives Continue from its own content here. On the other pages its
    // enabled state is left as the choosers' handlers or a move's effect set it.
    if (page == TabSheetWizardSelectSaveVol) ActionContinue->setEnabled(!EditSaveVolPath->text().isEmpty());
    PageControlWizardNavigation->setCurrentWidget(page == TabSheetWizardRecover ? TabSheetWizardProgress
                                                                                : TabSheetWizardNavigation);
}

void TForm1::updateWizardStepLabel()
{
    // A state without a step number keeps the last one, so the label goes on showing the step the
    // user came from.
    if (const std::optional<int32_t> step = stepNumber(wizardState())) WizardStep = *step;
    LabelWizardHeaderStep->setText(Q(TranslateFmt("wiz_stepx", WizardStep)));
}

void TForm1::setWizardHeader(const char* titleKey, const char* textKey)
{
    // The pointers are kept, not the characters, so the keys must outlive the form; the callers
    // here pass string literals. Keeping keys instead of finished texts lets a Reword update
    // translate the same header again.
    WizardHeaderTitleKey = titleKey;
    WizardHeaderTextKey = textKey;
    LabelWizardHeaderTitle->setText(QText(titleKey));
    LabelWizardHeaderText->setText(QText(textKey));
}

// Enter may start work, such as a scan or taking a waiting device event. Reword renews the texts
// of the shown page and must not start the scan, the volume search or the surface check again.
void TForm1::updateWizardPageContents(TPageUpdate update)
{
    Log(TLogLevel::Info, "TForm1.updateWizardPageContents");
    const QWidget* page = currentPage();
    PanelWizardWelcomeImagePanel->setVisible(page == TabSheetWizardWelcome);
    if (page == TabSheetWizardWelcome && update == TPageUpdate::Enter) takeWaitingDeviceEvent();
    GroupBoxLegend->hide();
    // Has to be set before the step label and the branches below, which read it directly or
    // through wizardState(). It needs a source disk as well as the copy tool, so later code may
    // use SourceDisk whenever the flag was just found true.
    fCopyDiskSelected = selectedScenario() == scenario::diskTools && selectedTool() == disktool::copyDisk && SourceDisk;
    updateWizardStepLabel();
    // Shows finished texts without recording their keys, so the stored header keys stay those of
    // the last setWizardHeader() call.
    const auto header = [this](const std::string& title, const std::string& text) {
        LabelWizardHeaderTitle->setText(Q(title));
        LabelWizardHeaderText->setText(Q(text));
    };
    if (page == TabSheetWizardChooseMediaType) {
        header(Translate("wiz_media"), Translate("wiz_media_hint"));
    } else if (page == TabSheetWizardSelectVolume) {
        if (fCopyDiskSelected) {
            // In a copy this page serves to choose the destination, the source having been chosen
            // before; the note below therefore gives the size of the source.
            header(Translate("wiz_disktools_choosedestVol_title"), Translate("wiz_disktools_choosedestVol_subtext"));
            LoadPNG4(ImageSelectVolume, "wiz_destdisk");
            LabelWizardSelectVolumeImportant->setText(
                Q(TranslateFmt("wiz_selDestDisk_Note", SizeToText(static_cast<uint64_t>(SourceDisk->getSize())))));
        } else {
            std::string hint = Translate("wiz_volume_hint");
            if (selectedMedia() == 4) hint += " " + Translate("wiz_volume_raid_hint");
            header(Translate("wiz_volume"), hint);
            LoadPNG4(ImageSelectVolume, "wiz_SelectVolume");
            LabelWizardSelectVolumeImportant->setText(QText("wiz_volume_important"));
        }
        // The lost volumes scenario passes this page twice: first to choose the disk, then, coming
        // from the check page, to list the volumes that the scan finds. Only the second visit is a
        // volume scan.
        const bool volumeScan = PreviousPage == TabSheetWizardCheck && selectedScenario() == scenario::lostVolumes;
        if (volumeScan && update == TPageUpdate::Reword) {
            // The volumes the scan found stay listed.
            if (*WizardHeaderTitleKey) setWizardHeader(WizardHeaderTitleKey, WizardHeaderTextKey);
            updateDiskTreeSelVol();
        } else if (volumeScan) {
            Log(TLogLevel::Info, "TForm1.updateWizardPageContents volume scan");
            PageControlWizardNavigation->setCurrentWidget(TabSheetWizardBlank);
            setWizardHeader("wiz_scanning", "wiz_scanning_hint");
            processScenario();
        } else if (SourceDiskModel->rowCount() > 0) {
            // A list that is already filled is only shown again; the full rescan below is kept for
            // an empty one.
            updateDiskTreeSelVol();
        } else {
            refreshdiskTreeSelVol();
        }
        // Taken only after the list has been filled, and not on a visit that scans for volumes.
        if (!volumeScan && update == TPageUpdate::Enter) takeWaitingDeviceEvent();
    } else if (page == TabSheetWizardSelectSaveVol) {
        header(Translate("wiz_savevol"), Translate("wiz_savevol_hint"));
        updateDiskTreeSaveVol();
    } else if (page == TabSheetWizardScenario) {
        updateScenarioChooserItem();
        header(Translate("wiz_scenario"), Translate("wiz_scenario_hint"));
    } else if (page == TabSheetWizardCheck) {
        // Runs before updateCheckPage(), which reads the file systems and the save path back from
        // Recovery.
        ApplyScenarioOptionsToRecovery();
        header(Translate("wiz_check"),
               Translate(selectedScenario() == scenario::wipe ? "wiz_checkwipe_hint" : "wiz_check_hint"));
        updateCheckPage();
    } else if (page == TabSheetWizardRecover || page == TabSheetWizardDiskDiags) {
        // The legend was hidden above for every page, so this is the one place that can bring it
        // back.
        if (page == TabSheetWizardRecover) GroupBoxLegend->setVisible(ConfigBool("main", "wizardNavTabShowLegend", true));
        if (update == TPageUpdate::Reword) {
            // The results, or the surface scan that runs, stay.
            if (*WizardHeaderTitleKey) setWizardHeader(WizardHeaderTitleKey, WizardHeaderTextKey);
            if (page == TabSheetWizardDiskDiags) rewordDiskDiags();
        } else {
            PageControlWizardNavigation->setCurrentWidget(TabSheetWizardBlank);
            if (page == TabSheetWizardRecover) setWizardHeader("wiz_scanning", "wiz_scanning_hint");
            processScenario();
        }
    } else if (page == TabSheetWizardDiskTools) {
        header(Translate("wiz_disktools_title"), Translate("wiz_disktools_subtext"));
        // The tools that write the disk are faded for one that is only read.
        const bool readOnly = SourceDisk && !readOnlyDiskKey(SourceDisk).empty();
        for (int32_t i = 0; i < ChooserDiskTools->itemCount(); ++i) {
            TChooserItem* item = ChooserDiskTools->GetItem(i);
            // Set for every tool on each visit, so changing from a read-only disk to a writable
            // one enables the writing tools again.
            item->Enabled = !readOnly || !disktool::writes(item->Tag);
            // A tool selected for an earlier disk must not stay selected once it is faded, or its
            // tag would still go into wizardState().
            if (!item->Enabled && ChooserDiskTools->SelectedItem == item) ChooserDiskTools->SelectedItem = nullptr;
        }
        ChooserDiskTools->update();
        // Called directly so that Continue and the hint follow the flags and the selection just
        // changed.
        ChooserDiskToolsChange();
    }
}

void TForm1::updateCheckPage()
{
    const int32_t scen = selectedScenario();
    std::string systems;
    // Wiping, disk diagnostics and the disk tools do not search for file systems, so for them the
    // text stays empty and the caption is hidden below.
    if (scen != scenario::wipe && scen != scenario::diskDiags && scen != scenario::diskTools) {
        systems = FileSystemSetText(Recovery->fileSystems);
        if (!systems.empty() && CheckBoxScenarioQuickScan->isChecked())
            systems += " (" + Translate("wiz_check_quickscan") + ")";
    }
    LabelWizardCheckScenarioFileSystems->setVisible(!systems.empty());
    LabelSearchedFileSystems->setText(Q(systems));
    const bool showSavePath = SaveDialogOn();
    // Always worked out from the layout's own height, not the current one, so repeated visits do
    // not add up. A layout height of 100 gives 140 with the path row and 100 without it.
    Panel6->setMinimumHeight(Panel6LayoutHeight + (showSavePath ? 40 : 0));
    LabelWizardCheckScenarioSavePath->setVisible(showSavePath);
    LabelSavePath->setVisible(showSavePath);
    if (showSavePath) LabelSavePath->setText(Q(ShortenPath(Recovery->SavePath, 40)));

    if (MediaTypeItem) {
        const int index = MediaTypeItem->ImageIndex;
        // An index outside the image list leaves the picture that is already there.
        if (index >= 0 && index < static_cast<int>(ImageListMediaTypes.images.size()))
            ImageWizardCheckMediaType->setPixmap(QPixmap::fromImage(ImageListMediaTypes.images[static_cast<size_t>(index)]));
        LabelWizardCheckMediaType->setText(Q(MediaTypeItem->Caption));
    }
    if (!ImageListVolumeTypes.images.empty())
        ImageWizardCheckVolume->setPixmap(QPixmap::fromImage(ImageListVolumeTypes.images[0]));
    if (SourceDisk) {
        // A copy shows source and destination on two lines; as long as no destination is set, the
        // source stands alone.
        if (fCopyDiskSelected && DestDisk)
            LabelWizardCheckVolume->setText(Q("   " + DiskDisplayName(*SourceDisk) + "\r\n=> " + DiskDisplayName(*DestDisk)));
        else
            LabelWizardCheckVolume->setText(Q(DiskDisplayName(*SourceDisk)));
    }
    if (const TChooserItem* item = ChooserScenario->SelectedItem) {
        const int index = item->ImageIndex;
        if (index >= 0 && index < static_cast<int>(ImageListScenarioTypes.images.size()))
            ImageWizardCheckScenario->setPixmap(QPixmap::fromImage(ImageListScenarioTypes.images[static_cast<size_t>(index)]));
        std::string caption = item->Caption;
        if (item->Tag == scenario::diskTools && ChooserDiskTools->SelectedItem)
            caption += ": \r\n" + ChooserDiskTools->SelectedItem->Caption;
        // A wipe cannot be undone: the page names what it will write.
        const bool wipes = item->Tag == scenario::wipe ||
                           (item->Tag == scenario::diskTools && ChooserDiskTools->SelectedItem &&
                            ChooserDiskTools->SelectedItem->Tag == disktool::wipeDisk);
        // Covers both ways to a wipe: the scenario of its own and the wipe tool among the disk
        // tools.
        if (wipes) caption += "\r\n" + wipeMethodText();
        LabelWizardCheckScenario->setText(Q(caption));
    }
}

// Reads the disks anew and restores the user's choices. The order is what keeps it sound: remember
// IDs, detach windows, views and engine, rescan, then attach everything to the new objects. A
// pointer to a listed disk held across this call must be treated as stale.
void TForm1::refreshdiskTreeSelVol(bool keepFoundVolumes)
{
    Log(TLogLevel::Info, "TForm1.refreshdiskTreeSelVol");
    // A selection the disk viewer saves, its search, the RAID probe and the
    // other tool windows' workers read their disks until they end.
    if (toolWindowReadsDisks()) {
        Log(TLogLevel::Info, "TForm1.refreshdiskTreeSelVol: a tool window reads a disk, the list stays");
        // Leaves before anything is detached, so the list, the selections and the engine's disks
        // remain valid.
        return;
    }
    // Taken before the disks go: the same disks are chosen again afterwards.
    const std::string sourceID = SourceDisk ? SourceDisk->getID() : std::string();
    const std::string destinationID = DestDisk ? DestDisk->getID() : std::string();
    // The disk viewer lets go of its disk too, and takes it back below from
    // the new list, in the same window at the same place.
    const std::string viewedID = FormDiskViewer && FormDiskViewer->Disk ? FormDiskViewer->Disk->getID() : std::string();
    if (!viewedID.empty()) FormDiskViewer->LetGoOfDisk();
    // So do the other tool windows, and the RAID dialog's set its members.
    const TToolWindowDisks toolDisks = toolWindowDiskIDs();
    if (RAIDForm) RAIDForm->LetGoOfDisks();
    // The views let go of every disk before the list that owns them goes, and
    // the engine gives back the disk it has open over one of them.
    releaseToolWindowDisks();
    // The view is detached before the model's rescan begins, so it does not ask for rows while the
    // disks behind them are being replaced.
    setTreeModel(nullptr);
    SourceDiskModel->beginRescan();
    SaveDiskModel->setSource(nullptr);
    if (SaveDiskTreeModel) SaveDiskTreeModel->clear();
    SaveVolume = nullptr;
    SourceDisk = nullptr;
    DestDisk = nullptr;
    // The engine keeps disk pointers of its own, apart from those of the form, and both sets must
    // be cleared.
    Recovery->setDisk(nullptr);
    Recovery->setDestDisk(nullptr);
    updateCaption();
    updateWizardNavControls();
    // Qt stacks override cursors, so each path out of the rescan has to restore this one exactly
    // once, the exception path included.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        DiskManager->rescanDisks(keepFoundVolumes);
        DiskManager->dumpTree();
    } catch (...) {
        // beginRescan() and endRescan() must pair up on failure too, before the exception goes on
        // to the caller.
        SourceDiskModel->endRescan();
        QGuiApplication::restoreOverrideCursor();
        // The old list came back whole: the set takes its members again.
        if (RAIDForm) RAIDForm->TakeDisksBack();
        throw;
    }
    SourceDiskModel->endRescan();
    QGuiApplication::restoreOverrideCursor();
    if (!viewedID.empty()) {
        TDisk* viewed = findListedDisk(viewedID);
        if (!viewed) LogFmt(TLogLevel::Info, "TForm1.refreshdiskTreeSelVol: the viewed disk %s is gone", viewedID);
        // Also called with null when the disk has gone, so the viewer gets an answer in either
        // case.
        FormDiskViewer->TakeDiskBack(viewed);
    }
    if (RAIDForm) RAIDForm->TakeDisksBack();
    if (!fCopyDiskSelected) {
        // Outside a copy the tree stands for the source, so the source's old ID is what gets
        // selected again.
        updateDiskTreeSelVol(sourceID);
        takeToolWindowDisksBack(toolDisks);
        return;
    }
    // Choosing a copy's destination: the source was chosen on an earlier
    // visit and the tree holds the destination.
    SourceDisk = findListedDisk(sourceID);
    // A source that has disappeared leaves both the form and the engine without one, as they were
    // cleared above.
    if (SourceDisk) Recovery->setDisk(SourceDisk);
    updateCaption();
    updateDiskTreeSelVol(destinationID);
    takeToolWindowDisksBack(toolDisks);
}

TDisk* TForm1::findListedDisk(const std::string& id) const
{
    // An empty ID means that no disk was chosen before the rescan, so there is nothing to look
    // for.
    if (id.empty()) return nullptr;
    // The search goes depth first through a disk and its nested partitions and stops at the first
    // match. It is a std::function because a lambda held by auto could not name itself in its own
    // body.
    const std::function<TDisk*(TDisk*)> below = [&](TDisk* disk) -> TDisk* {
        if (!disk) return nullptr;
        if (disk->getID() == id) return disk;
        for (uint32_t i = 0; i < disk->getPartitionCount(); ++i)
            if (TDisk* found = below(disk->getPartition(i))) return found;
        return nullptr;
    };
    for (int32_t i = 0; i < DiskManager->getDiskCount(); ++i)
        if (TDisk* found = below(DiskManager->getDisk(i))) return found;
    return nullptr;
}

bool TForm1::isDiskTypeForMedia(uint32_t diskType) const
{
    // An unknown type passes for every medium, even with none chosen, so such disks are not
    // filtered out.
    if (diskType == dtUnknown) return true;
    switch (selectedMedia()) {
    case 0:
    case 3:
    case 4: return diskType == dtRemovable || diskType == dtFixed;
    // Tag 1, the memory card, takes removable disks only: a fixed disk gives false here but true
    // for tag 0.
    case 1: return diskType == dtRemovable;
    case 2: return diskType == dtCD_DVD;
    default: return false;
    }
}

void TForm1::ChooseMediaTypeChange()
{
    // The chooser also reports the pointer leaving it while its page is
    // hidden: Continue then belongs to the page shown, not to the medium.
    const bool chooserShown = ChooserMediaType->isVisibleTo(this);
    if (const TChooserItem* selected = ChooserMediaType->SelectedItem; selected && chooserShown)
        ActionContinue->setEnabled(selected->Enabled);
    // The log names the choice; the hint follows the item under the pointer.
    if (const TChooserItem* selected = ChooserMediaType->SelectedItem)
        LogFmt(TLogLevel::Info, "TForm1.ChooseMediaTypeChange tag=%d", selected->Tag);
    // The item under the pointer wins over the selected one, so hovering previews a hint without
    // changing the choice.
    const TChooserItem* shown = ChooserMediaType->HotItem ? ChooserMediaType->HotItem : ChooserMediaType->SelectedItem;
    if (shown) {
        LabelWizardChooseMediaInfo->setText(Q(HintOf(shown, {"media_harddrive_hint", "media_memorycard_hint",
                                                              "media_optical_hint", "media_multimedia_hint",
                                                              "media_raid_hint"})));
    }
    TChooserItem* selected = ChooserMediaType->SelectedItem;
    if (selected && selected->Tag == 4 && !ConfigBool("raid", "enable", false)) {
        // The RAID dialog is not offered: the earlier choice comes back.
        ChooserMediaType->SelectedItem = MediaTypeItem;
        ChooserMediaType->update();
        // The start of this handler set Continue from the refused item, so it is set again for the
        // one that came back.
        if (MediaTypeItem && chooserShown) ActionContinue->setEnabled(MediaTypeItem->Enabled);
        showInformation("other_featurenotavailable");
        // Leaving here keeps MediaTypeItem at the last accepted medium.
        return;
    }
    // From here on selectedMedia(), the check page and the file system presets work with this
    // choice.
    MediaTypeItem = selected;
}

// Deals with the hint alone, which follows the pointer; Continue and the file system boxes change
// in ChooserScenarioSelChange(), with the selection.
void TForm1::ChooserScenarioChange()
{
    const TChooserItem* shown = ChooserScenario->HotItem ? ChooserScenario->HotItem : ChooserScenario->SelectedItem;
    if (!shown) return;
    LogFmt(TLogLevel::Info, "TForm1.ChooserScenarioChange tag=%d", shown->Tag);
    LabelWizardScenarioInfo->setText(Q(HintOf(shown, {"op_explore_hint", "op_deleted_hint", "op_formatted_hint",
                                                      "op_volumes_hint", "op_wipe_hint", "op_diskdiags_hint",
                                                      "op_disktools_hint"})));
}

void TForm1::ChooserScenarioSelChange()
{
    const TChooserItem* selected = ChooserScenario->SelectedItem;
    if (!selected) return;
    // Both conditions count: an enabled scenario still has to wait while the device refresh
    // countdown runs.
    ActionContinue->setEnabled(selected->Enabled && DeviceRefreshCountdown == 0);
    LogFmt(TLogLevel::Info, "TForm1.ChooserScenarioSelChange tag=%d", selected->Tag);
    if (!MediaTypeItem) return;
    const TFileSystemSet set = getScenarioFSSet(MediaTypeItem->Tag, selected->Tag);
    // An empty set means there is no preset for this pair of medium and scenario, and the boxes
    // keep what they show.
    if (set != 0) SetCheckBoxesToFSSet(set);
}

void TForm1::ChooserDiskToolsChange()
{
    // Off first, so that Continue stays off when no tool is selected.
    ActionContinue->setEnabled(false);
    if (const TChooserItem* selected = ChooserDiskTools->SelectedItem)
        ActionContinue->setEnabled(selected->Enabled && DeviceRefreshCountdown == 0);
    const TChooserItem* shown = ChooserDiskTools->HotItem ? ChooserDiskTools->HotItem : ChooserDiskTools->SelectedItem;
    // A faded tool says why: the disk is only read.
    const std::string readOnly = SourceDisk ? readOnlyDiskKey(SourceDisk) : std::string();
    if (!shown && !readOnly.empty()) {
        // With no tool pointed at or selected there is no hint to extend, so the reason stands
        // alone.
        LabelWizardDiskTools->setText(Q(TranslateFmt(readOnly, DiskDisplayName(*SourceDisk))));
        return;
    }
    if (!shown) return;
    // HintOf() adds the reason only to a faded item, so a tool that stays enabled on a read-only
    // disk shows its plain hint.
    LabelWizardDiskTools->setText(Q(HintOf(
        shown,
        {"op_disktools_createimage_hint", "op_disktools_restoreimage_hint", "op_disktools_copydisk_hint",
         "op_disktools_cleanupdisk_hint", "op_disktools_wipedisk_hint", "op_disktools_viewdisk_hint",
         "op_disktools_refreshdisk_hint"},
        readOnly.empty() ? std::string() : TranslateFmt(readOnly, DiskDisplayName(*SourceDisk)))));
}

void TForm1::ImageScenarioDetailsClick()
{
    Log(TLogLevel::Info, "TForm1.ImageScenarioDetailsClick");
    // Asks whether the panel would show if its page did. isVisible() would also give false
    // whenever the page itself is hidden, and the toggle would then go wrong.
    const bool wasVisible = PanelScenarioDetails->isVisibleTo(TabSheetWizardScenario);
    PanelScenarioDetails->setVisible(!wasVisible);
    LoadPNG4(ImageScenarioDetails, wasVisible ? "details1" : "details2");
}

void TForm1::CheckBoxScenarioEXT2Change()
{
    if (ConfigBool("ext2", "enable", false) || !CheckBoxScenarioEXT2->isChecked()) return;
    // Unticked before the message appears. Should the change call this handler again, the test
    // above returns at once because the box is no longer ticked, so the message comes only once.
    CheckBoxScenarioEXT2->setChecked(false);
    showInformation("other_featurenotavailable");
}

void TForm1::LabelWizardWelcomeURLClick()
{
    Log(TLogLevel::Info, "TForm1.LabelWelcomeURLClick");
    // A missing configuration and a missing entry both end as an empty address, which opens the
    // help instead.
    const std::string address = globalConfig ? globalConfig->GetValue("web", "producturl", "") : std::string();
    if (address.empty())
        ActionHelpExecute();
    else
        Shell->openWebAddress(address);
}

void TForm1::BitBtnWizardProgressCancelClick()
{
    Log(TLogLevel::Info, "TForm1.BitBtnWizardProgressCancelClick");
    BitBtnWizardProgressCancel->setEnabled(false);
    updateWizardNavControls();
}

void TForm1::showInformation(const std::string& key)
{
    // Takes a translation key, not a finished text. OK is the only button, so the answer is not
    // looked at.
    Prompt->ask(TPromptKind::Information, Translate("gui_Information"), Translate(key), {TPromptButton::OK});
}

}  // namespace vestrel
