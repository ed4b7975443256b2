// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: which scenarios are offered, and which commands are visible and
// enabled for the page, the disks and the current found item.
#include <QAction>
#include <QStackedWidget>
#include <QWidget>
#include <set>

#include "browsers/texts.h"
#include "core/config.h"
#include "disks/disks.h"
#include "ntfs/ntfsvolume.h"
#include "wizard/chooser.h"
#include "wizard/efsitems.h"
#include "wizard/mainwindow.h"

namespace vestrel {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

bool ConfigBool(std::string_view section, std::string_view key, bool defaultValue)
{
    return globalConfig ? globalConfig->GetBool(section, key, defaultValue) : defaultValue;
}

// One row of the scenario list. visibleDefault applies when visibleKey is not configured; the
// enable key has no such field because its default is true for each row.
struct TScenarioSpec {
    const char* caption;
    const char* visibleKey;
    bool visibleDefault;
    const char* enableKey;
};

// The position of a row is its scenario tag, its bit in offeredScanTypes and its image index at
// once. The wipe row is at 4, so it is offered when bit 1u << 4, that is 16, is set. Moving a row
// changes all three meanings.
constexpr std::array<TScenarioSpec, 7> kScenarios{{
    {"op_explore", "visibleScanBrowse", true, "enableScanBrowse"},
    {"op_deleted", "visibleScanDeletedFiles", true, "enableScanDeletedFiles"},
    {"op_formatted", "visibleScanLostFiles", true, "enableScanLostFiles"},
    {"op_volumes", "visibleScanLostVolumes", true, "enableScanLostVolumes"},
    {"op_wipe", "visibleScanWipe", true, "enableScanWipe"},
    {"op_diskdiags", "visibleScanDiskDiags", false, "enableScanDiskDiags"},
    {"op_disktools", "visibleScanDiskTools", false, "enableScanDiskTools"},
}};

}  // namespace

// Rebuilds the whole list and tries to keep the user's choice. The choice is carried over as a
// tag, because the items themselves are replaced.
void TForm1::updateScenarioChooserItem()
{
    Log(TLogLevel::Info, "TForm1.updateScenarioChooserItem");
    const uint32_t offered = Recovery->offeredScanTypes;
    // Read before Clear, while the selected item still exists.
    int32_t wanted = ChooserScenario->SelectedItem ? ChooserScenario->SelectedItem->Tag : scenario::deletedFiles;
    // The negative test must come first, since shifting by a negative count is undefined. A choice
    // no longer offered falls back to deletedFiles: with offered = 6 (bits 1 and 2) a former
    // choice of 4 gives 6 & 16 = 0.
    if (wanted < 0 || !(offered & (1u << wanted))) wanted = scenario::deletedFiles;
    ChooserScenario->Clear();
    // Both pointers refer to items of the old list, so they are reset before new items are added.
    ChooserScenario->SelectedItem = nullptr;
    ChooserScenario->HotItem = nullptr;
    for (int32_t tag = 0; tag < static_cast<int32_t>(kScenarios.size()); ++tag) {
        const TScenarioSpec& spec = kScenarios[static_cast<size_t>(tag)];
        // Both gates must be open: the configuration can hide a scenario that Recovery offers, but
        // cannot add one that it does not offer.
        if (!ConfigBool("main", spec.visibleKey, spec.visibleDefault) || !(offered & (1u << tag))) continue;
        // Wiping traces on the volume the system runs from would overwrite
        // what the running system writes meanwhile.
        if (tag == scenario::wipe && holdsRootFileSystem(SourceDisk)) continue;
        TChooserItem* item = ChooserScenario->addItem();
        item->Caption = Translate(spec.caption);
        // A scenario switched off by its enable key is still listed, as a disabled item.
        item->Enabled = ConfigBool("main", spec.enableKey, true);
        item->ImageIndex = item->Tag = tag;
        // When the wanted scenario was skipped above, this loop selects nothing.
        if (tag == wanted) ChooserScenario->SetSelected(item);
    }
    ChooserScenario->recalc();
    ChooserScenario->update();
    // Called directly, once the list is complete, so that what depends on the choice is refreshed
    // even when the same scenario is selected again.
    ChooserScenarioChange();
}

// Sets the states that depend on the page and the disks; those that depend on the current found
// item are set by UpdateActionStatus. Does nothing until PageTextsReady is set.
void TForm1::updateToolbar()
{
    if (!PageTextsReady) return;
    Log(TLogLevel::Info, "TForm1.updateToolbar");
    const QWidget* page = currentPage();
    const bool volumePage = page == TabSheetWizardSelectVolume;
    const bool recoverPage = page == TabSheetWizardRecover;
    // A rescan would free the disk that the surface scan reads.
    action("ActionRefreshDiskTree")->setEnabled((volumePage || page == TabSheetWizardDiskDiags) && !diagsBusy());
    action("ActionReconstructRAID")
        ->setVisible(volumePage && selectedMedia() == 4 && ConfigBool("main", "ActionReconstructRAIDVisible", true));
    QAction* save = action("ActionSave");
    // Must come before the visibility of ActionOpenSavePath is set, which reads this result back
    // through isVisible.
    save->setVisible(recoverPage && selectedScenario() != scenario::wipe && ConfigBool("main", "ActionSaveVisible", true));
    action("ActionOpenSavePath")
        ->setVisible(save->isVisible() && ConfigBool("save", "disableSaveDialog", false) &&
                     ConfigBool("main", "actionOpenSavePath", true));
    action("ActionWipeItem")->setVisible(recoverPage && ConfigBool("main", "actionWipeItemVisible", true));
    action("ActionLoadImageFile")->setEnabled(volumePage);
    // Hides the button alone on other pages; the action's own visibility is not touched, so a menu
    // entry for it can remain.
    setToolButtonPageAllows("ToolButtonLoadImageFile", volumePage);
    setToolButtonPageAllows("ToolButtonCreateImageFile", volumePage);
    for (const char* name : {"ActionCreateImageFile", "ActionViewDisk", "ActionDiskInfo"})
        action(name)->setEnabled(SourceDisk != nullptr);
    // The writing tools are not offered for a disk that is only read; their
    // tip in the menu says why.
    const auto writing = [this](const char* name, TDisk* target) {
        const std::string readOnly = target ? readOnlyDiskKey(target) : std::string();
        QAction* command = action(name);
        command->setEnabled(target && readOnly.empty());
        command->setToolTip(readOnly.empty() ? QString() : Q(TranslateFmt(readOnly, DiskDisplayName(*target))));
    };
    for (const char* name : {"ActionRestoreImageFile", "ActionWipeDisk", "ActionRefreshDisk"}) writing(name, SourceDisk);
    // Needs both disks, but the read-only test goes to the destination, since that is the one
    // written to.
    writing("ActionCopyDisk", SourceDisk ? DestDisk : nullptr);
    action("ActionSelectAll")->setEnabled(recoverPage);
    PanelSearch->setVisible(recoverPage);
}

// Collects the names of the commands that may run, then applies them in one pass. Without a
// current item nothing is collected except possibly ActionSave, through ticked items.
void TForm1::UpdateActionStatus()
{
    Log(TLogLevel::Debug, "TForm1.UpdateActionStatus");
    // An invisible action reads as disabled, so the states are gathered
    // first and the visibility of the five item-only commands set before
    // the enabled states.
    std::set<std::string> enabled;
    const auto enable = [&enabled](std::initializer_list<const char*> names) {
        for (const char* name : names) enabled.insert(name);
    };
    if (CurrentItem) {
        const bool folder = CurrentItem->isContainer();
        if (ResultFocus == TResultFocus::FolderTree) {
            enable({"ActionSaveFolderReport", "ActionSave", "ActionOpenSavePath", "ActionOpenItem"});
            if (folder) enable({"ActionWipeItem"});
        } else {
            // SelectedCount is used just for the two views named here; with the focus elsewhere
            // the count is 0 and this branch enables nothing.
            const int32_t count =
                ResultFocus == TResultFocus::Thumbnails || ResultFocus == TResultFocus::FileTable ? SelectedCount : 0;
            if (count == 1) {
                enable({"ActionWipeItem", "ActionOpenItem"});
                if (!folder) enable({"ActionView"});
                // Renaming and resizing need expert mode and the file table; the thumbnails do not
                // offer them even for a single item.
                if (ResultFocus == TResultFocus::FileTable && ExpertMode) {
                    enable({"ActionRenameItem"});
                    if (!folder) enable({"ActionResizeItem"});
                }
                enable({"ActionSave", "ActionOpenSavePath", "ActionSaveFolderReport", "ActionSaveOpenFP"});
                // The cast gives null for items of other file systems, which ends the test. The
                // backup name is checked first, so an item gets import or export, not both.
                if (!folder && ExpertMode && dynamic_cast<TNTFSVolumeItem*>(CurrentItem)) {
                    if (IsEfsBackupName(CurrentItem->name))
                        enable({"ActionImportEFS"});
                    else if (EncryptedNtfsItem(CurrentItem))
                        enable({"ActionExportEFS"});
                }
            } else if (count > 1) {
                // Viewing, renaming, resizing and the EFS commands work on one item and are left
                // out for several.
                enable({"ActionWipeItem", "ActionSave", "ActionOpenSavePath", "ActionSaveFolderReport",
                        "ActionOpenItem"});
            }
        }
    }
    // Ticked items are what Save takes, wherever the keys are; the top of
    // the results reads ticked or mixed while anything below it is ticked.
    if (TVolumeItem* root = UseCheckBoxes && TreeModel && folderTreeReadable() ? Recovery->getRootItem() : nullptr;
        root && (root->isChecked() || root->isCheckedMixed()))
        enable({"ActionSave"});
    // Shown only if the current item allows the command and the configuration does not hide it.
    const auto showWhenEnabled = [&](const char* name, const char* key) {
        action(name)->setVisible(enabled.count(name) > 0 && ConfigBool("main", key, true));
    };
    showWhenEnabled("ActionExportEFS", "ActionExportImportEFSVisible");
    showWhenEnabled("ActionImportEFS", "ActionExportImportEFSVisible");
    showWhenEnabled("ActionResizeItem", "ActionResizeItemVisible");
    showWhenEnabled("ActionRenameItem", "ActionRenameItemVisible");
    showWhenEnabled("ActionView", "ActionViewVisible");
    // Each listed command is written, also those not collected, so that states from the previous
    // item are cleared. A command newly added to the collection above must be listed here too, or
    // it will have no effect.
    for (const char* name : {"ActionExportEFS", "ActionImportEFS", "ActionResizeItem", "ActionRenameItem", "ActionView",
                             "ActionOpenItem", "ActionSave", "ActionOpenSavePath", "ActionSaveFolderReport",
                             "ActionSaveOpenFP", "ActionWipeItem"})
        action(name)->setEnabled(enabled.count(name) > 0);
}

}  // namespace vestrel
