// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: the file systems a scan looks for, and the start of the chosen
// scenario on the result, diagnostics or volume page.
#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QTreeView>

#include "browsers/texts.h"
#include "browsers/userprompt.h"
#include "core/config.h"
#include "disks/disks.h"
#include "engine/volumemodel.h"
#include "wizard/chooser.h"
#include "wizard/fsproposal.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizard/resulttreemodel.h"

namespace vestrel {

namespace {

// globalConfig may be null; the caller's default then decides, so callers need no check of their
// own.
bool ConfigBool(std::string_view section, std::string_view key, bool defaultValue)
{
    return globalConfig ? globalConfig->GetBool(section, key, defaultValue) : defaultValue;
}

// The hourglass for work on the main thread, given back also on an exception.
class TBusyCursor {
public:
    // Qt keeps override cursors on a stack, so each one set here needs exactly one restore.
    // Copying is deleted because the destructor of a copy would pop a cursor it never pushed.
    TBusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TBusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;
};

}  // namespace

// Has a side effect besides its result: the proposal's quick scan choice is written to Recovery.
// SetCheckBoxesToFSSet reads that option back for its check box, so call this first when both are
// used.
TFileSystemSet TForm1::getScenarioFSSet(int32_t media, int32_t scenarioTag)
{
    TFileSystemType probed = TFileSystemType::None;
    // The disk is probed just for tags from explore to formatted; for other tags the proposal is
    // made with None. The range test depends on the order of the tag values.
    if (scenarioTag >= scenario::explore && scenarioTag <= scenario::formatted)
        probed = ProbeFileSystem(Recovery->getDisk());
    const bool wholeDevice = SourceDisk && SourceDisk->isWholePhysicalDisk();
    const TProposal proposal = ProposeFileSystems(globalConfig, media, scenarioTag, probed, wholeDevice);
    Recovery->setOption(proposal.quickScan, opt::quickScan);
    return proposal.fileSystems;
}

void TForm1::SetCheckBoxesToFSSet(TFileSystemSet set)
{
    Log(TLogLevel::Info, "SetCheckBoxesToFSSet");
    const auto has = [set](TFileSystemType type) { return (set & FileSystemBit(type)) != 0; };
    // Types not entered here read as false through operator[], so their boxes end up unticked.
    std::map<TFileSystemType, bool> ticks;
    for (TFileSystemType type : {TFileSystemType::FAT, TFileSystemType::ExFAT, TFileSystemType::HFS,
                                 TFileSystemType::ISO, TFileSystemType::UDF, TFileSystemType::NTFS})
        ticks[type] = has(type);
    // EXT2 gets its own tick only when the configuration enables it, which is off by default.
    // Otherwise a set of EXT2 alone becomes Raw plus FAT, so that the proposal is not left empty,
    // while a set such as NTFS plus EXT2 just loses EXT2 and keeps NTFS.
    if (has(TFileSystemType::EXT2)) {
        if (ConfigBool("ext2", "enable", false)) {
            ticks[TFileSystemType::EXT2] = true;
        } else if (set == FileSystemBit(TFileSystemType::EXT2)) {
            ticks[TFileSystemType::Raw] = true;
            ticks[TFileSystemType::FAT] = true;
        }
    }
    // Sets the tick but does not clear it: assigning has(Raw) directly would undo the Raw tick
    // given in place of EXT2.
    if (has(TFileSystemType::Raw)) ticks[TFileSystemType::Raw] = true;
    for (auto [type, box] : FileSystemCheckBoxes) {
        // Keeps setChecked from emitting signals, so filling the boxes does not look like the user
        // clicking them.
        QSignalBlocker quiet(box);
        box->setChecked(ticks[type] && isFileSystemTypeAvailable(type));
    }
    CheckBoxScenarioQuickScan->setChecked(Recovery->hasOption(opt::quickScan));
}

// The way back from the boxes to Recovery. The set starts at zero and replaces the old one, so an
// unticked type is dropped, and with no box ticked fileSystems becomes 0.
void TForm1::ApplyScenarioOptionsToRecovery()
{
    Log(TLogLevel::Info, "TForm1.ApplyScenarioOptionsToRecovery");
    TFileSystemSet set = 0;
    for (auto [type, box] : FileSystemCheckBoxes)
        if (box->isChecked()) set |= FileSystemBit(type);
    Recovery->setOption(CheckBoxScenarioQuickScan->isChecked(), opt::quickScan);
    Recovery->fileSystems = set;
}

void TForm1::processScenario()
{
    Log(TLogLevel::Info, "TForm1.processScenario");
    const int32_t scen = selectedScenario();
    // These two scans ask before replacing finished results. Any answer but Yes returns to the
    // existing results before clearResultViews can empty them. Other scenarios reset ScanDone
    // instead, so a later scan does not ask about results that are gone.
    if (scen == scenario::deletedFiles || scen == scenario::formatted) {
        if (ScanDone && Prompt->ask(TPromptKind::Confirmation, Translate("gui_confirmation"), Translate("wiz_rescan"),
                                    {TPromptButton::Yes, TPromptButton::No}) != TPromptButton::Yes) {
            PageControlWizardNavigation->setCurrentWidget(TabSheetWizardNavigation);
            FolderTree->viewport()->update();
            enableControls(true);
            return;
        }
    } else {
        ScanDone = false;
    }
    clearResultViews();
    switch (scen) {
    case scenario::explore: {
        // Lives until the break leaves this block, so the normal cursor is back before the tree
        // model is built below.
        TBusyCursor busy;
        Recovery->openDiskAsVolume(true);
        setWizardHeader("wiz_save", "wiz_save_hint");
        PageControlWizardNavigation->setCurrentWidget(TabSheetWizardNavigation);
        break;
    }
    case scenario::deletedFiles:
    case scenario::formatted:
    case scenario::lostVolumes: {
        // Indexed by the scenario tag, so the order must follow the tag values; the empty first
        // slot keeps the other three in step.
        static constexpr std::array<const char*, 4> pictures{"", "op_deletedscan", "op_formattedscan",
                                                             "op_lostvolumescan"};
        // The scenario tags double as TScanType values; renumbering one side without the other
        // would start the wrong scan.
        const auto type = static_cast<TScanType>(scen);
        Recovery->scanType = type;
        runLongCommand(pictures[static_cast<size_t>(scen)], std::string("core_scantype_") + ScanTypeName(type),
                       [this] { return Recovery->startScan(); });
        break;
    }
    case scenario::wipe: {
        TBusyCursor busy;
        Recovery->openDiskAsOSVolume(true);
        setWizardHeader("wiz_wipe", "wiz_wipe_hint");
        PageControlWizardNavigation->setCurrentWidget(TabSheetWizardNavigation);
        break;
    }
    case scenario::diskDiags:
        prepareDiskDiags(SourceDisk);
        PageControlWizardContent->setCurrentWidget(TabSheetWizardDiskDiags);
        setWizardHeader("wiz_diskdiags", "wiz_diskdiags_hint");
        PageControlWizardNavigation->setCurrentWidget(TabSheetWizardNavigation);
        break;
    default: break;
    }
    // Lost volumes and disk diagnostics are left out, so no volume tree is built for them here.
    if (scen == scenario::explore || scen == scenario::deletedFiles || scen == scenario::formatted ||
        scen == scenario::wipe) {
        setTableModel(nullptr);
        setTreeModel(std::make_unique<TVolumeTreeModel>(Recovery.get()));
        const QModelIndex first = FolderTreeModel->index(0, 0);
        // With an empty result index(0, 0) is invalid, and nothing is selected or expanded.
        if (first.isValid()) {
            FolderTree->setCurrentIndex(first);
            expandNode(first, 1);
        }
    }
}

}  // namespace vestrel
