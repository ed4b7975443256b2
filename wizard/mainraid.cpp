// SPDX-License-Identifier: GPL-3.0-or-later
// The RAID commands of the main window: assembling a new RAID set from
// member disks, and the details of a reassembled set chosen as the source.
#include <QAction>
#include <QPushButton>
#include <QTreeView>

#include "core/format.h"
#include "core/logging.h"
#include "disks/diskmanager.h"
#include "disks/raiddisk.h"
#include "tools/raidwindow.h"
#include "wizard/mainwindow.h"
#include "wizard/qtmodels.h"

namespace vestrel {

void TForm1::setRAIDForm(TRAIDForm* form)
{
    RAIDForm = form;
    if (RAIDForm) RAIDForm->setHelpAction(action("ActionHelp"));
}

void TForm1::connectRAIDCommands()
{
    connect(action("ActionReconstructRAID"), &QAction::triggered, this,
            guarded("ActionReconstructRAIDExecute", [this] { ActionReconstructRAIDExecute(); }));
    connect(WizardSelectVolumeDetails, &QPushButton::clicked, this,
            guarded("WizardSelectVolumeDetailsClick", [this] { WizardSelectVolumeDetailsClick(); }));
}

void TForm1::ActionReconstructRAIDExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionReconstructRAIDExecute");
    if (!RAIDForm) return;
    // Two members to begin with; the dialog lays the set out as the product
    // it offers first (or the one chosen last) does.
    auto raid = std::make_unique<TRAIDDisk>("hwraid0");
    raid->setRAIDParameters(TRAIDParameters(rtRAID0, 2, 0, 0, prNone));
    if (TDisk* simulated = DiskManager->findDiskByID(Format("RAIDSIM%.2d_%.2d", 0, 0))) raid->setMemberDisk(0, simulated);
    RAIDForm->setDiskManager(DiskManager.get());
    RAIDForm->SetRaidDisk(raid.get(), true);
    const bool confirmed = RAIDForm->execute(true);
    // The dialog lets go of the set before it is listed or discarded.
    RAIDForm->SetRaidDisk(nullptr, false);
    if (!confirmed) return;
    LogFmt(TLogLevel::Info, "adding raiddisk \"%s\" (%d partitions, rotationCount=%d) to treeListView", raid->getName(),
           raid->getPartitionCount(), static_cast<uint32_t>(raid->getParameters().parityRotation));
    if (!DiskManager->addRAIDDisk(raid, true)) {
        LogFmt(TLogLevel::Error, "TForm1.ActionReconstructRAIDExecute: %s is listed already", raid->getName());
        return;
    }
    updateDiskTreeSelVol();
    // The new set is the last row of the tree: choosing it makes it the source.
    const int rows = SourceDiskModel->rowCount({});
    if (rows > 0) SourceDiskTree->setCurrentIndex(SourceDiskModel->index(rows - 1, 0, {}));
}

void TForm1::WizardSelectVolumeDetailsClick()
{
    Log(TLogLevel::Info, "TForm1.WizardSelectVolumeDetailsClick");
    auto* raid = dynamic_cast<TRAIDDisk*>(SourceDisk);
    if (!raid || !RAIDForm) return;
    RAIDForm->setDiskManager(DiskManager.get());
    RAIDForm->SetRaidDisk(raid, false);
    RAIDForm->execute(false);
    RAIDForm->SetRaidDisk(nullptr, false);
    // The layout may have changed: the partitions, the tree and the engine's
    // cached blocks are read anew.
    releaseToolWindowDisks();
    raid->clearPartitionList();
    raid->scanPartitionTable();
    raid->dump();
    updateDiskTreeSelVol();
    if (TCachedDisk* open = Recovery->getDisk()) open->invalidate();
}

}  // namespace vestrel
