// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: the commands that act on whole disks: an image file added to the
// disk list, the rescan of the list, and the writing disk tools (wipe, clean
// up the free space, copy, refresh, restore an image) with image creation.
// Every writing tool asks before it touches the disk, refuses a mounted
// target and one that shares storage with what it reads, tests the write
// access and only then starts the engine's worker.
#include <QAction>
#include <QLabel>
#include <QTreeView>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "browsers/texts.h"
#include "browsers/userprompt.h"
#include "core/config.h"
#include "core/files.h"
#include "core/texts.h"
#include "disks/blockdevicedisk.h"
#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/vmdkdisk.h"
#include "engine/savingpath.h"
#include "wizard/chooser.h"
#include "wizard/mainwindow.h"
#include "wizard/qtmodels.h"

namespace vestrel {

namespace {

bool ConfigBool(std::string_view section, std::string_view key, bool defaultValue)
{
    return globalConfig ? globalConfig->GetBool(section, key, defaultValue) : defaultValue;
}

std::string SizeTextOf(TDisk* disk) { return SizeToText(static_cast<uint64_t>(std::max<int64_t>(disk->getSize(), 0))); }

// The disk as the questions name it: its name and, where it has one, the
// path of its device or image file.
std::string DiskTitle(TDisk* disk)
{
    std::string path = disk->getDevicePath();
    if (path.empty())
        if (auto* image = dynamic_cast<TImageDisk*>(disk)) path = image->getFileName();
    if (path.empty())
        if (auto* vmdk = dynamic_cast<TVmdkDisk*>(disk)) path = vmdk->getFileName();
    if (path.empty() || disk->getName().find(path) != std::string::npos) return disk->getName();
    return disk->getName() + " [" + path + "]";
}

// Where the disk, one of its partitions or the disk it lies on is mounted;
// empty when none is.
std::string MountedAt(TDisk* disk)
{
    if (std::string at = disk->getMountPoint(); !at.empty()) return at;
    for (uint32_t i = 0; i < disk->getPartitionCount(); ++i)
        if (std::string at = disk->getPartition(i)->getMountPoint(); !at.empty()) return at;
    if (auto* partition = dynamic_cast<TPartition*>(disk); partition && partition->getParentDisk())
        return partition->getParentDisk()->getMountPoint();
    return {};
}

bool IsVmdkName(const std::string& file)
{
    return AsciiLowerCase(std::filesystem::path(file).extension().string()) == ".vmdk";
}

// What makes the file unusable as a disk image: the language key of its
// message ({0} the file, {1} the name a VMDK file holds); no key when it
// can be read as one.
struct TImageFileProblem {
    std::string key;
    std::string named;
};

const char* VmdkRefusalKey(TVmdkDisk::TRefusal refusal)
{
    switch (refusal) {
        case TVmdkDisk::TRefusal::None: break;
        case TVmdkDisk::TRefusal::OutsideFolder: return "other_vmdk_outsidefolder";
        case TVmdkDisk::TRefusal::NotRegular: return "other_vmdk_notregular";
        case TVmdkDisk::TRefusal::ParentLoop: return "other_vmdk_parentloop";
        case TVmdkDisk::TRefusal::ImpossibleClaim: return "other_vmdk_impossibleclaim";
    }
    return "other_imagefile_noblocks";
}

TImageFileProblem ImageFileProblem(const std::string& file, bool asVmdk)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {"other_imagefile_notfound", {}};
    if (!S_ISREG(st.st_mode)) return {"other_imagefile_notafile", {}};
    if (st.st_size == 0) return {"other_imagefile_empty", {}};
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {"other_imagefile_unreadable", {}};
    ::close(fd);
    // The disk kind the disk manager will make, asked for its blocks first,
    // so that a file that holds none leaves the list as it was.
    if (asVmdk) {
        TVmdkDisk probe(file);
        if (probe.getBlockCount() > 0) return {};
        return {VmdkRefusalKey(probe.getRefusal()), probe.getRefusedName()};
    }
    TImageDisk probe(file);
    return probe.getBlockCount() > 0 ? TImageFileProblem{} : TImageFileProblem{"other_imagefile_noblocks", {}};
}

}  // namespace

void TForm1::connectDiskTools()
{
    connectCommands({
        {"ActionLoadImageFile", &TForm1::ActionLoadImageFileExecute},
        {"ActionRefreshDiskTree", &TForm1::ActionrefreshdiskTreeExecute},
        {"ActionWipeDisk", &TForm1::ActionWipeDiskExecute},
        {"ActionCleanupDisk", &TForm1::ActionCleanupDiskExecute},
        {"ActionCopyDisk", &TForm1::ActionCopyDiskExecute},
        {"ActionRefreshDisk", &TForm1::ActionRefreshDiskExecute},
        {"ActionRestoreImageFile", &TForm1::ActionRestoreImageFileExecute},
        {"ActionCreateImageFile", &TForm1::ActionCreateImageFileExecute},
    });
}

bool TForm1::confirm(const std::string& text)
{
    return Prompt->ask(TPromptKind::Confirmation, Translate("other_question"), text,
                       {TPromptButton::Yes, TPromptButton::No}) == TPromptButton::Yes;
}

void TForm1::showError(const std::string& text)
{
    Prompt->ask(TPromptKind::Error, Translate("gui_Error"), text, {TPromptButton::OK});
}

bool TForm1::refuseMountedTarget(TDisk* disk)
{
    const std::string at = MountedAt(disk);
    if (at.empty()) return false;
    LogFmt(TLogLevel::Error, "%s is mounted at %s: not written", disk->getName(), at);
    showError(TranslateFmt("other_diskmounted", DiskTitle(disk), at));
    return true;
}

bool TForm1::testWriteAccess(TDisk* disk, const char* failureLine)
{
    if (disk->PerformTestWrite()) return true;
    Log(TLogLevel::Info, failureLine);
    showError(Translate("other_writingOnOsDrvNotPossible"));
    return false;
}

bool TForm1::selectSourceDisk(TDisk* disk)
{
    const std::function<QModelIndex(const QModelIndex&)> find = [&](const QModelIndex& parent) -> QModelIndex {
        for (int row = 0; row < SourceDiskModel->rowCount(parent); ++row) {
            const QModelIndex index = SourceDiskModel->index(row, 0, parent);
            if (SourceDiskModel->objectAt(index) == disk) return index;
            if (const QModelIndex below = find(index); below.isValid()) return below;
        }
        return {};
    };
    const QModelIndex row = find({});
    if (!row.isValid()) return false;
    SourceDiskTree->setCurrentIndex(row);
    SourceDiskTree->scrollTo(row);
    return true;
}

std::string TForm1::readOnlyDiskKey(TDisk* disk)
{
    // A partition is written through the disk it lies on; partitions nest
    // only a few levels deep, the bound only guards a broken parent chain.
    for (int depth = 0; disk && depth < 16; ++depth) {
        if (dynamic_cast<TVmdkDisk*>(disk)) return "other_diskreadonly_vmdk";
        if (dynamic_cast<TImageDisk*>(disk)) return "other_diskreadonly_image";
        if (dynamic_cast<TRAIDDisk*>(disk)) return "other_diskreadonly_raid";
        // On the sample disks the devices of the machine (another program's
        // loop device among them) are only looked at.
        if (dynamic_cast<TWinDisk*>(disk) && TDiskManager::sampleDiskMode()) return "other_diskreadonly_samplemode";
        auto* partition = dynamic_cast<TPartition*>(disk);
        disk = partition ? partition->getParentDisk() : nullptr;
    }
    return {};
}

bool TForm1::refuseReadOnlyTarget(TDisk* disk)
{
    const std::string key = readOnlyDiskKey(disk);
    if (key.empty()) return false;
    LogFmt(TLogLevel::Error, "%s is only read (%s): not written", disk->getName(), key);
    showError(TranslateFmt(key, DiskTitle(disk)));
    return true;
}

std::string TForm1::imageFileNameFor(TDisk* disk)
{
    // An image is named after its file, not after the "Image file (...)"
    // caption the list shows for it.
    std::string name = disk->getName();
    if (auto* image = dynamic_cast<TImageDisk*>(disk))
        name = std::filesystem::path(image->getFileName()).stem().string();
    else if (auto* vmdk = dynamic_cast<TVmdkDisk*>(disk))
        name = std::filesystem::path(vmdk->getFileName()).stem().string();
    return MakeValidFileName(name + ".img");
}

bool TForm1::holdsRootFileSystem(TDisk* disk)
{
    std::string reason;
    if (!disk || !PathLiesOnDisk("/", disk, reason)) return false;
    LogFmt(TLogLevel::Info, "%s holds the root file system: %s", disk->getName(), reason);
    return true;
}

void TForm1::ActionLoadImageFileExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionLoadImageFileExecute");
    const std::optional<std::string> chosen =
        Prompt->chooseOpenFile(Translate("other_loadimagefile_title"), "", "",
                               {Translate("other_filter_allfiles") + " (*)",
                                Translate("other_filter_diskimages") + " (*.img *.dd *.raw *.vmdk *.iso)"});
    if (!chosen || chosen->empty()) return;
    const std::string& file = *chosen;
    LogFmt(TLogLevel::Info, "selected: %s", file);
    const bool vmdkSupport = ConfigBool("main", "enableVMDKsupport", false);
    if (IsVmdkName(file) && !vmdkSupport) Log(TLogLevel::Error, "VMDK support is disabled!");
    if (const TImageFileProblem problem = ImageFileProblem(file, vmdkSupport && IsVmdkName(file));
        !problem.key.empty()) {
        LogFmt(TLogLevel::Error, "image file %s not loaded (%s)", file, problem.key);
        showError(TranslateFmt(problem.key, file, problem.named));
        return;
    }
    TDisk* disk = DiskManager->addImageDisk(file, true, vmdkSupport);
    if (!disk) {
        LogFmt(TLogLevel::Error, "image file %s not loaded", file);
        showError(TranslateFmt("other_imagefile_unreadable", file));
        return;
    }
    LogFmt(TLogLevel::Info, "image disk added: %s, %s, %d partitions", disk->getName(), SizeTextOf(disk),
           disk->getPartitionCount());
    updateDiskTreeSelVol();
    if (selectSourceDisk(disk)) return;
    // The image of an optical disc is listed under the optical medium, whose
    // file systems the scenarios then propose.
    if (disk->getDiskType() == dtCD_DVD && selectedMedia() != 2) {
        LogFmt(TLogLevel::Info, "%s is an optical disc image: the medium becomes optical", disk->getName());
        const std::string before = MediaTypeItem ? MediaTypeItem->Caption : std::string();
        ChooserMediaType->SetSelected(ChooserMediaType->GetItem(2));
        updateDiskTreeSelVol();
        if (selectSourceDisk(disk)) {
            // The disks of the medium chosen before are no longer listed:
            // the user is told why, and where they are.
            LabelWizardSelectVolumeImportant->setText(
                QString::fromStdString(TranslateFmt("wiz_opticalimage_moved", Translate("media_optical"), before) +
                                       " " + LabelWizardSelectVolumeImportant->text().toStdString()));
            return;
        }
    }
    LogFmt(TLogLevel::Warning, "%s is not offered for the chosen medium", disk->getName());
}

void TForm1::ActionrefreshdiskTreeExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionRefreshDiskTree");
    bool lost = false;
    for (int32_t i = 0; i < DiskManager->getDiskCount() && !lost; ++i) {
        TDisk* disk = DiskManager->getDisk(i);
        lost = disk->isLost();
        for (uint32_t p = 0; p < disk->getPartitionCount() && !lost; ++p) lost = disk->getPartition(p)->isLost();
    }
    // A rescan drops the volumes that a lost-volume scan found.
    if (lost && !confirm(Translate("other_confirmrefreshdisklist"))) return;
    refreshdiskTreeSelVol(false);
    updateDiskTreeSaveVol();
}

void TForm1::ActionWipeDiskExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionWipeDiskExecute");
    TDisk* disk = SourceDisk;
    if (!disk) return;
    LogFmt(TLogLevel::Info, "Wipe selectedDisk=%s (%s)", disk->getName(), SizeTextOf(disk));
    if (refuseReadOnlyTarget(disk) || refuseMountedTarget(disk)) return;
    if (!confirm(TranslateFmt("other_wipediskwarning", DiskTitle(disk), SizeTextOf(disk)) + "\n\n" + wipeMethodText()))
        return;
    Log(TLogLevel::Info, "User has confirmed wipe security question with \"Yes\".");
    if (!confirm(TranslateFmt("other_closeAllApps", DiskTitle(disk), SizeTextOf(disk)))) return;
    Log(TLogLevel::Info, "User has confirmed that all apps accessing the disk are closed with \"Yes\".");
    if (!testWriteAccess(disk, "Wipe disk - performTestWrite failed")) return;
    runWipeCommand("other_wipingdisk", [this, disk] { return Recovery->startWipeDisk(disk); });
    Log(TLogLevel::Info, "wipe disk done");
}

void TForm1::ActionCleanupDiskExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionCleanupDiskExecute");
    TDisk* disk = SourceDisk;
    if (!disk) return;
    LogFmt(TLogLevel::Info, "CleanupDisk: %s", disk->getName());
    if (refuseReadOnlyTarget(disk)) return;
    const std::string mountPoint = disk->getMountPoint();
    if (disk->isWholePhysicalDisk() || mountPoint.empty()) {
        showError(Translate("other_cleanupErrorDiskphys"));
        return;
    }
    const std::string testFile = mountPoint + (mountPoint.back() == '/' ? "" : "/") + "cleanuptest.bin";
    LogFmt(TLogLevel::Info, "Testfile: %s", testFile);
    // A file of its own name beside testFile, removed again: whatever holds
    // that name on the volume (a file, a link planted there) stays as it is.
    const bool usable = TNewFileUNC(testFile).valid();
    if (!usable) {
        Log(TLogLevel::Error, "Testfile creation/deletion eror. Exiting cleanup.");
        showError(Translate("other_cleanupErrorNoTestFileCreation"));
        return;
    }
    if (!confirm(TranslateFmt("other_cleanupdiskwarning", DiskTitle(disk), SizeTextOf(disk)))) return;
    Log(TLogLevel::Info, "User has confirmed CleanupDisk security question with \"Yes\".");
    runLongCommand("op_diskcleanup", "other_cleaningdisk", [this, disk] { return Recovery->startCleanupDisk(disk); });
}

void TForm1::ActionCopyDiskExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionCopyDiskExecute");
    TDisk* source = SourceDisk;
    TDisk* destination = DestDisk;
    if (!source || !destination) {
        LogFmt(TLogLevel::Error, "Disk or destdisk=nil: %d -> %d", source ? 1 : 0, destination ? 1 : 0);
        return;
    }
    LogFmt(TLogLevel::Info, "CopyDisk: %s -> %s", source->getName(), destination->getName());
    std::string overlap;
    if (DisksOverlap(source, destination, overlap)) {
        LogFmt(TLogLevel::Error, "copy refused: %s", overlap);
        showError(TranslateFmt("other_targetonsource", DiskTitle(destination), DiskTitle(source)) + "\n\n" + overlap);
        return;
    }
    if (refuseReadOnlyTarget(destination) || refuseMountedTarget(destination)) return;
    if (!confirm(TranslateFmt("other_copydiskwarning", DiskTitle(source), DiskTitle(destination),
                              SizeTextOf(source))))
        return;
    if (!confirm(TranslateFmt("other_closeAllApps", DiskTitle(destination), SizeTextOf(destination)))) return;
    Log(TLogLevel::Info, "User has confirmed that all apps accessing the selected dest. disk are closed with \"Yes\".");
    if (!testWriteAccess(destination, "Copy disk - performTestWrite failed")) return;
    Log(TLogLevel::Info, "User has confirmed copydisk security question with \"Yes\".");
    runLongCommand("op_diskcopy", "other_copyingdisk",
                   [this, source, destination] { return Recovery->startCopyDisk(source, destination); });
}

void TForm1::ActionRefreshDiskExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionRefreshDiskExecute");
    TDisk* disk = SourceDisk;
    if (!disk) return;
    LogFmt(TLogLevel::Info, "Refresh selectedDisk=%s (%s)", disk->getName(), SizeTextOf(disk));
    if (refuseReadOnlyTarget(disk) || refuseMountedTarget(disk)) return;
    if (!confirm(TranslateFmt("other_closeAllApps", DiskTitle(disk), SizeTextOf(disk)))) return;
    Log(TLogLevel::Info, "User has confirmed that all apps accessing the selected disk are closed with \"Yes\".");
    if (!testWriteAccess(disk, "Refresh disk - performTestWrite failed")) return;
    runLongCommand("tb_diskRefresh", "other_refreshingdisk", [this, disk] { return Recovery->startRefreshDisk(disk); });
    Log(TLogLevel::Info, "Refresh disk done");
}

void TForm1::ActionRestoreImageFileExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionRestoreImageFileExecute");
    TDisk* disk = SourceDisk;
    if (!disk) return;
    LogFmt(TLogLevel::Info, "Restore to selectedDisk=%s (%s)", disk->getName(), SizeTextOf(disk));
    if (refuseReadOnlyTarget(disk) || refuseMountedTarget(disk)) return;
    // The file is chosen first, so that the question can name both what is
    // written and what is lost.
    const std::optional<std::string> chosen = Prompt->chooseOpenFile(
        Translate("other_chooseRestoreImagefile"), "", imageFileNameFor(disk), {});
    if (!chosen || chosen->empty()) return;
    const std::string& file = *chosen;
    LogFmt(TLogLevel::Info, "source: %s", file);
    std::string reason;
    // An image that lies on the disk it is written to would be overwritten
    // while it is read.
    if (FileEndangersDisk(file, disk, reason)) {
        LogFmt(TLogLevel::Error, "image file \"%s\" refused: %s", file, reason);
        showError(TranslateFmt("other_imagefileondisk", file, DiskTitle(disk)) + "\n\n" + reason);
        return;
    }
    if (!confirm(TranslateFmt("other_confirmRestoreImage", DiskTitle(disk), SizeTextOf(disk), file))) return;
    if (!confirm(TranslateFmt("other_closeAllApps", DiskTitle(disk), SizeTextOf(disk)))) return;
    Log(TLogLevel::Info, "User has confirmed that all apps accessing the selected disk are closed with \"Yes\".");
    if (!testWriteAccess(disk, "Restore disk image - performTestWrite failed")) return;
    runLongCommand("tb_restoreimage", "other_restoreimagefile",
                   [this, disk, file] { return Recovery->startRestoreImageFile(disk, file); });
}

void TForm1::ActionCreateImageFileExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionCreateImageFileExecute");
    TDisk* disk = SourceDisk;
    if (!disk) return;
    const std::optional<std::string> chosen =
        Prompt->chooseSaveFile(Translate("other_chooseimagefile"), "", imageFileNameFor(disk), "");
    if (!chosen || chosen->empty()) return;
    std::string file = *chosen;
    // A name typed without an extension gets the one the dialog proposed;
    // the dialog asked about the name typed, so a file of the longer name
    // is asked about here.
    if (std::filesystem::path(file).extension().empty()) {
        file += ".img";
        std::error_code error;
        if (std::filesystem::exists(file, error) && !confirm(TranslateFmt("other_confirmoverwrite", file))) return;
    }
    std::string reason;
    // An image written onto the disk it copies would change what it reads.
    if (FileEndangersDisk(file, disk, reason)) {
        LogFmt(TLogLevel::Error, "image file \"%s\" refused: %s", file, reason);
        showError(TranslateFmt("other_imagefileondisk", file, DiskTitle(disk)) + "\n\n" + reason);
        return;
    }
    LogFmt(TLogLevel::Info, "destination: %s", file);
    CreatedImageFile = file;
    runLongCommand("tb_createimage", "other_creatingimagefile",
                   [this, disk, file] { return Recovery->startCreateImageFile(disk, file); });
    CreatedImageFile.clear();
}

}  // namespace vestrel
