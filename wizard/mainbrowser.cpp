// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: the folder tree over the engine's results, and the choice of the
// source disk on the volume page.
#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "browsers/texts.h"
#include "core/config.h"
#include "disks/blockdevicedisk.h"
#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "disks/raiddisk.h"
#include "engine/disktreemodel.h"
#include "engine/savingpath.h"
#include "engine/volumemodel.h"
#include "wizard/mainwindow.h"
#include "wizard/mediadiskmodel.h"
#include "wizard/qtmodels.h"
#include "wizard/resulttreemodel.h"

namespace vestrel {

namespace {

bool ConfigBool(std::string_view section, std::string_view key, bool defaultValue)
{
    return globalConfig ? globalConfig->GetBool(section, key, defaultValue) : defaultValue;
}

// Why the disk the engine opened gives nothing, empty when it reads. The
// first block is read as well: a device can open and still refuse all data.
std::string UnreadableReason(bool opened, TDisk* disk)
{
    if (!disk) return Translate("vol_unreadable_gone");
    if (opened) {
        std::vector<uint8_t> block(std::max<uint32_t>(disk->getBlockSize(), 1));
        if (disk->getBlockCount() <= 0 || disk->readBlocks(1, block.data(), 0)) return {};
        return Translate("vol_unreadable_ioerror");
    }
    switch (const int error = disk->getLastOpenError()) {
    case 0: return Translate("vol_unreadable_ioerror");
    case EACCES:
    case EPERM: return Translate("vol_unreadable_norights");
    case EIO: return Translate("vol_unreadable_ioerror");
    case ENOMEDIUM: return Translate("vol_unreadable_nomedium");
    case ENOENT:
    case ENXIO:
    case ENODEV: return Translate("vol_unreadable_gone");
    default: return TranslateFmt("vol_unreadable_other", std::string(std::strerror(error)));
    }
}

}  // namespace

bool TForm1::folderTreeReadable() const
{
    if (parkedReports_ > 0) return true;
    TRecoveryThread* worker = Recovery ? Recovery->getActiveRecoveryThread() : nullptr;
    return !worker || worker->finished();
}

void TForm1::whileWorkerParked(const std::function<void()>& work)
{
    ++parkedReports_;
    try {
        work();
    } catch (...) {
        --parkedReports_;
        throw;
    }
    --parkedReports_;
}

void TForm1::refreshFolderTree()
{
    if (!TreeModel || !folderTreeReadable()) return;
    // The worker is held or gone; the lock keeps the root from being replaced
    // while the cache reads it.
    Recovery->lockRootItem(true);
    try {
        FolderTreeModel->refresh();
    } catch (...) {
        Recovery->lockRootItem(false);
        throw;
    }
    Recovery->lockRootItem(false);
    lastItemRefresh_ = RefreshClock ? RefreshClock() : Clock::now();
    itemRefreshPending_ = false;
}

void TForm1::setTreeModel(std::unique_ptr<TVolumeTreeModel> model)
{
    dropItemWindows();
    // The view's cache lets go of the old model's items before it goes.
    FolderTreeModel->setSource(nullptr);
    TreeModel = std::move(model);
    if (!TreeModel) return;
    FolderTreeModel->setSource(TreeModel.get());
    if (folderTreeReadable()) refreshFolderTree();
}

void TForm1::clearResultViews()
{
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        setTreeModel(nullptr);
        setTableModel(nullptr);
        Recovery->deleteRootItem();
    } catch (...) {
        QGuiApplication::restoreOverrideCursor();
        throw;
    }
    QGuiApplication::restoreOverrideCursor();
}

void TForm1::enableControls(bool enabled)
{
    FolderTree->setEnabled(enabled);
    PanelTableItems->setEnabled(enabled);
}

void TForm1::expandNode(const QModelIndex& node, int32_t depth)
{
    if (!node.isValid() || depth <= 0) return;
    FolderTree->expand(node);
    if (FolderTreeModel->canFetchMore(node)) FolderTreeModel->fetchMore(node);
    for (int row = 0; row < FolderTreeModel->rowCount(node); ++row)
        expandNode(FolderTreeModel->index(row, 0, node), depth - 1);
}

void TForm1::updateDiskTreeSelVol(const std::string& chosenID)
{
    Log(TLogLevel::Info, "TForm1.updateDiskTreeSelVol");
    const std::string remembered = !chosenID.empty() ? chosenID : SourceDisk ? SourceDisk->getID() : std::string();
    LogFmt(TLogLevel::Info, "showFixed=%d", ConfigBool("media", "showFixed", true) ? 1 : 0);
    if (!MediaDiskTreeModel)
        MediaDiskTreeModel = std::make_unique<TMediaDiskTreeModel>(DiskTreeModel.get(), [this](TDisk& disk) {
            if (!OfferedAsSourceDisk(disk)) return false;
            const uint32_t type = disk.getDiskType();
            if (type == dtFixed && !ConfigBool("media", "showFixed", true)) return false;
            return isDiskTypeForMedia(type);
        });
    {
        const QSignalBlocker quiet(SourceDiskTree->selectionModel());
        // A volume found, formatted or relabelled since shows as it is now.
        volumeFacts_.clear();
        SourceDiskModel->setSource(MediaDiskTreeModel.get());
        SourceDiskTree->expandAll();
    }
    if (remembered.empty()) return;
    // The same disk, found again by its identity, stays chosen.
    const std::function<QModelIndex(const QModelIndex&)> find = [&](const QModelIndex& parent) -> QModelIndex {
        for (int row = 0; row < SourceDiskModel->rowCount(parent); ++row) {
            const QModelIndex index = SourceDiskModel->index(row, 0, parent);
            auto* disk = dynamic_cast<TDisk*>(SourceDiskModel->objectAt(index));
            if (disk && disk->getID() == remembered) return index;
            if (const QModelIndex below = find(index); below.isValid()) return below;
        }
        return {};
    };
    if (const QModelIndex again = find({}); again.isValid()) SourceDiskTree->setCurrentIndex(again);
}

const TDiskVolumeFacts* TForm1::volumeFactsOf(TDisk& disk)
{
    const std::string id = disk.getID();
    if (const auto known = volumeFacts_.find(id); known != volumeFacts_.end()) return &known->second;
    // A mount beside a running worker would read the disk under its feet; a
    // worker held for its report (the message at its end) reads nothing.
    if (!folderTreeReadable()) return nullptr;
    if (disk.NoReadPermission) return nullptr;
    const TDiskVolumeFacts& facts = volumeFacts_.emplace(id, DescribeDiskVolume(disk)).first->second;
    LogFmt(TLogLevel::Info, "TForm1.volumeFactsOf: %s holds \"%s\"%s%s", disk.getName(), VolumeFactsText(facts),
           facts.deleted ? ", deleted" : "", facts.damaged ? ", damaged" : "");
    return &facts;
}

void TForm1::SelectVolumeTreeListViewClick(const QModelIndex& row)
{
    LogFmt(TLogLevel::Info, "TForm1.SelectVolumeTreeListViewClick, fCopyDiskSelected=%d", fCopyDiskSelected ? 1 : 0);
    auto* disk = dynamic_cast<TDisk*>(SourceDiskModel->objectAt(row));
    if (!disk) return;
    if (fCopyDiskSelected) {
        ActionContinue->setEnabled(false);
        DestDisk = disk;
        std::string overlap;
        // A copy onto the source's own device, one of its partitions or the
        // disk that holds it would overwrite what it reads.
        if (SourceDisk && (SourceDisk == DestDisk || DisksOverlap(SourceDisk, DestDisk, overlap))) {
            if (!overlap.empty()) LogFmt(TLogLevel::Warning, "TForm1.SelectVolumeTreeListViewClick: %s", overlap);
            LabelWizardSelectVolumeImportant->setText(QText("wiz_destdisk_sameDiskError"));
        } else if (const std::string readOnly = readOnlyDiskKey(DestDisk); !readOnly.empty()) {
            LabelWizardSelectVolumeImportant->setText(QString::fromStdString(TranslateFmt(readOnly, DiskDisplayName(*DestDisk))));
        } else if (SourceDisk) {
            const bool fits = DestDisk->getSize() >= SourceDisk->getSize() && DeviceRefreshCountdown == 0;
            ActionContinue->setEnabled(fits);
            LabelWizardSelectVolumeImportant->setText(QText(fits ? "wiz_destdisk_suitable" : "wiz_destdisk_tosmall"));
            if (fits) {
                DestDisk->dump();
                LogFmt(TLogLevel::Info, "TForm1.SelectVolumeTreeListViewClick: destination disk selected:%s",
                       DestDisk->getName());
                Recovery->setDestDisk(DestDisk);
            }
        }
        updateToolbar();
        showSourceDiskInfo();
        return;
    }
    if (disk == SourceDisk) {
        // The page may have been entered again with Continue off: the disk
        // chosen before is still the choice.
        const bool readable = UnreadableReason(Recovery->getDisk() != nullptr, Recovery->getDisk()).empty();
        ActionContinue->setEnabled(readable && DeviceRefreshCountdown == 0);
        return;
    }
    setTreeModel(nullptr);
    setTableModel(nullptr);
    SourceDisk = disk;
    ScanDone = false;
    disk->dump();
    LogFmt(TLogLevel::Info, "TForm1.SelectVolumeTreeListViewClick: selected disk:%s", disk->getName());
    const bool opened = Recovery->setDisk(disk);
    const std::string unreadable = UnreadableReason(opened, Recovery->getDisk());
    updateCaption();
    // A disk that gives nothing would only lead to an empty result that
    // looks like a finished scan.
    ActionContinue->setEnabled(SourceDisk && unreadable.empty() && DeviceRefreshCountdown == 0);
    // The state the device countdown gives back when it runs out is this
    // choice's, not the one before it.
    if (DeviceRefreshCountdown > 0) SavedContinueEnabled = SourceDisk && unreadable.empty();
    const bool reassembled = dynamic_cast<TRAIDDisk*>(disk) != nullptr;
    WizardSelectVolumeDetails->setVisible(reassembled);
    WizardSelectVolumeDetails->setEnabled(reassembled);
    if (!unreadable.empty()) {
        LogFmt(TLogLevel::Warning, "TForm1.SelectVolumeTreeListViewClick: %s cannot be read", disk->getName());
        LabelWizardSelectVolumeImportant->setText(
            QString::fromStdString(TranslateFmt("vol_unreadable", DiskDisplayName(*disk), unreadable)));
    } else {
        std::string hint = Translate(disk->isWholePhysicalDisk() ? "wiz_volume_hintdisk" : "wiz_volume_important");
        // A copy that ended early lists what lies in its first part only:
        // said before the scan, not found out from an empty result.
        if (const TDiskVolumeFacts* facts = volumeFactsOf(*disk); facts && facts->truncated())
            hint = TruncatedVolumeText(*disk, *facts) + " " + hint;
        LabelWizardSelectVolumeImportant->setText(QString::fromStdString(hint));
    }
    updateToolbar();
    showSourceDiskInfo();
}

}  // namespace vestrel
