// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: the destination page (its disk tree, the proposed folder, the folder
// dialog, the free-space check and the hand-over to the engine).
#include <QAction>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <filesystem>
#include <sys/stat.h>

#include "browsers/texts.h"
#include "browsers/userprompt.h"
#include "core/config.h"
#include "core/files.h"
#include "core/programenvironment.h"
#include "core/texts.h"
#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "wizard/folderpath.h"
#include "wizard/gradientheader.h"
#include "wizard/mainwindow.h"
#include "wizard/qtmodels.h"
#include "wizard/savedisktreemodel.h"

namespace vestrel {

namespace {

// Lets the user pick where recovered files go and hands that folder to the engine.
// updateDiskTreeSaveVol fills the tree, a click on a row proposes a folder on that volume, and the
// folder dialog can replace the proposal. The text of EditSaveVolPath is the shared state:
// CheckFreeSpaceForSavingPath and ForcePathesAndApplyToEngine read it and empty it when they
// refuse the folder. createSaveDiskTree has to run before the first fill, since it makes the view
// and the model. Here Recovery->SavePath is set only in the last step, once the folder has passed
// the check and exists.
QString Q(const std::string& text) { return QString::fromStdString(text); }

// The default also applies when no configuration is loaded, so callers need no null check of their
// own.
bool ConfigBool(std::string_view section, std::string_view key, bool defaultValue)
{
    return globalConfig ? globalConfig->GetBool(section, key, defaultValue) : defaultValue;
}

std::string ConfigText(std::string_view section, std::string_view key, const std::string& defaultValue)
{
    return globalConfig ? globalConfig->GetValue(section, key, defaultValue) : defaultValue;
}

// The settings' date format ("MM-DD-YYYY hh-nn-ss": months MM, minutes nn) in
// Qt's letters.
QString QtDateFormat(const std::string& format)
{
    // "MM-DD-YYYY hh-nn-ss" becomes MM'-'dd'-'yyyy' 'HH'-'mm'-'ss: each run of one letter gives
    // one token, each other character a quoted literal.
    QString result;
    for (size_t i = 0; i < format.size();) {
        // Counts how often the letter repeats from i on, in either case. In the branches below the
        // character at i has already matched, so the count is at least 1 and the loop moves on.
        const auto run = [&](char letter) {
            size_t n = 0;
            while (i + n < format.size() && (format[i + n] == letter || format[i + n] == std::toupper(letter))) ++n;
            return n;
        };
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(format[i])));
        size_t n = 0;
        QString token;
        switch (c) {
        case 'y': n = run('y'); token = n >= 4 ? "yyyy" : "yy"; break;
        case 'm': n = run('m'); token = n >= 2 ? "MM" : "M"; break;
        case 'd': n = run('d'); token = n >= 2 ? "dd" : "d"; break;
        case 'h': n = run('h'); token = n >= 2 ? "HH" : "H"; break;
        case 'n': n = run('n'); token = n >= 2 ? "mm" : "m"; break;
        case 's': n = run('s'); token = n >= 2 ? "ss" : "s"; break;
        default:
            // Quoted, because Qt would read some plain letters, such as t or z, as fields of their
            // own.
            n = 1;
            token = QString("'%1'").arg(QString::fromUtf8(&format[i], 1));
            break;
        }
        result += token;
        i += n;
    }
    return result;
}

// The deepest folder of path that exists: the proposed folder is made only
// when the wizard goes on, and the space is that of the volume it will be on.
std::string NearestExistingFolder(const std::string& path)
{
    // With the error code is_directory does not throw: a folder that cannot be examined counts as
    // missing and the walk goes on to its parent.
    std::error_code error;
    std::filesystem::path folder = std::filesystem::path(WithoutDelimiter(path));
    while (!folder.empty()) {
        if (std::filesystem::is_directory(folder, error)) return folder.string();
        // The root is its own parent, so without this the loop would not end there. A relative
        // path runs out to an empty one instead.
        if (folder == folder.parent_path()) break;
        folder = folder.parent_path();
    }
    return {};
}

// Compares the device numbers that stat reports. If either path cannot be examined the answer is
// false, and the caller stays with the mount point.
bool SameDevice(const std::string& first, const std::string& second)
{
    struct stat a {};
    struct stat b {};
    return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev;
}

// A save dialog answer as its folder, without the trailing delimiter, and its
// name.
std::pair<std::string, std::string> SplitChosenPath(const std::string& chosen)
{
    // "/mnt/usb/out/a.txt" gives "/mnt/usb/out" and "a.txt".
    const std::filesystem::path path(chosen);
    return {WithoutDelimiter(path.parent_path().string()), path.filename().string()};
}

}  // namespace

QImage TForm1::volumeTypePicture(TBaseObject* node, bool topLevel) const
{
    auto* disk = dynamic_cast<TDisk*>(node);
    if (!disk) return {};
    // The values are positions in ImageListVolumeTypes, so the pictures' order and these numbers
    // must change together.
    enum : size_t { Volume = 0, HardDisk = 1, VolumeLost = 2, Optical = 3, Removable = 4, HardDiskLost = 5 };
    const bool lost = disk->isLost();
    size_t picture = VolumeLost;
    if (!topLevel) {
        picture = lost ? VolumeLost : Volume;
    } else if (disk->isWholePhysicalDisk() || !lost) {
        // A lost top-level entry that is no whole disk does not get here and keeps VolumeLost. For
        // a lost whole disk the removable and optical types win, so HardDiskLost is left for the
        // other types.
        const uint32_t type = disk->getDiskType();
        picture = type == dtRemovable ? Removable : type == dtCD_DVD ? Optical : lost ? HardDiskLost : HardDisk;
    }
    const std::vector<QImage>& pictures = ImageListVolumeTypes.images;
    // A picture list shorter than expected gives an empty image rather than a read past its end.
    return picture < pictures.size() ? pictures[picture] : QImage();
}

void TForm1::createSaveDiskTree(QWidget* page)
{
    SaveDiskTree = new QTreeView(page);
    SaveDiskTreeHeader = new TGradientHeaderControl(SaveDiskTree);
    SaveDiskTree->setHeader(SaveDiskTreeHeader);
    SaveDiskTree->setUniformRowHeights(true);
    SaveDiskTree->setSelectionMode(QAbstractItemView::SingleSelection);
    SaveDiskTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The form is the parent because a QTreeView does not take ownership of its model.
    SaveDiskModel = new TQtTreeModel(nullptr, {}, this);
    SaveDiskModel->columnText = [](TBaseObject* node, int column) -> QString {
        auto* disk = dynamic_cast<TDisk*>(node);
        if (!disk) return {};
        switch (column) {
        case 0: return Q(DiskDisplayName(*disk));
        case 1: return QText(disk->isWholePhysicalDisk() ? "vol_disk" : "vol_volume");
        case 2: return Q(SizeToText(static_cast<uint64_t>(disk->getSize())));
        default: return {};
        }
    };
    SaveDiskModel->picture = [this](TBaseObject* node, bool topLevel) { return volumeTypePicture(node, topLevel); };
    SaveDiskTree->setIconSize(QSize(ImageListVolumeTypes.width, ImageListVolumeTypes.height));
    SaveDiskTree->setModel(SaveDiskModel);
    // Must come after setModel, which gives the view a new selection model; a connection made
    // earlier would hang on the old one. The handlers catch their exceptions here because Qt does
    // not support exceptions that leave a slot.
    connect(SaveDiskTree->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                try {
                    SaveVolTreeListViewClick(current);
                } catch (const std::exception& e) {
                    LogFmt(TLogLevel::Error, "TForm1.SaveVolTreeListViewClick: %s", std::string(e.what()));
                }
            });
    connect(SaveDiskTree, &QTreeView::doubleClicked, this, [this] {
        try {
            SaveVolTreeListViewDblkClick();
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "TForm1.SaveVolTreeListViewDblkClick: %s", std::string(e.what()));
        }
    });
    connect(ButtonUserDefinedSavePath, &QPushButton::clicked, this, [this] {
        try {
            ButtonUserDefinedSavePathClick();
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "TForm1.ButtonUserDefinedSavePathClick: %s", std::string(e.what()));
        }
    });
    // The tree goes in as the second entry of the page's box layout, with stretch 1 so that it
    // takes the spare height or width.
    if (auto* layout = qobject_cast<QBoxLayout*>(page->layout())) layout->insertWidget(1, SaveDiskTree, 1);
}

void TForm1::updateDiskTreeSaveVol()
{
    Log(TLogLevel::Info, "TForm1.updateDiskTreeSaveVol");
    // The proposal belonged to a row of the old list, so it goes before the new list is read.
    EditSaveVolPath->clear();
    TSaveTargetPolicy policy;
    if (TDisk* open = Recovery->getDisk()) {
        policy.openDiskName = open->getName();
        LogFmt(TLogLevel::Info, "TForm1.updateDiskTreeSaveVol: selectedDisk=%s", policy.openDiskName);
    }
    policy.pathSafe = [this](const std::string& folder) { return Recovery->isSavingPathSafe(folder); };
    policy.showFixed = ConfigBool("media", "showFixed", true);
    // Keeps changes of the current row during the refill from running SaveVolTreeListViewClick on
    // half-updated data. The block lasts until the end of the method, past expandAll.
    const QSignalBlocker quiet(SaveDiskTree->selectionModel());
    // Forgotten before the fill, so that no pointer to a disk of the previous list is used
    // afterwards.
    SaveVolume = nullptr;
    SaveDiskModel->beginRescan();
    if (!SaveDiskTreeModel) SaveDiskTreeModel = std::make_unique<TSaveDiskTreeModel>(DiskManager.get());
    try {
        SaveDiskTreeModel->fill(policy);
    } catch (...) {
        // endRescan has to follow beginRescan on this way out too, or the Qt model would stay in
        // its rescan state.
        SaveDiskModel->endRescan();
        throw;
    }
    SaveDiskModel->setSource(SaveDiskTreeModel.get());
    SaveDiskModel->endRescan();
    SaveDiskTree->expandAll();
}

void TForm1::SaveVolTreeListViewClick(const QModelIndex& row)
{
    Log(TLogLevel::Info, "TForm1.SaveVolTreeListViewClick");
    // Emptied first, so that a row refused below leaves no folder from the row before it.
    EditSaveVolPath->clear();
    auto* volume = dynamic_cast<TDisk*>(SaveDiskModel->objectAt(row));
    if (!volume) return;
    // Remembered before the checks: a refused row still becomes SaveVolume, while the path stays
    // empty.
    SaveVolume = volume;
    const std::string mountPoint = volume->getMountPoint();
    LogFmt(TLogLevel::Info, "TForm1.SaveVolumeTreeListViewClick selected: %s, mountpoint=%s, devicePath=%s, whole=%d",
           volume->getName(), mountPoint, volume->getDevicePath(), volume->isWholePhysicalDisk() ? 1 : 0);
    // Files can only go to a mounted volume with a device behind it; a whole disk or a lost volume
    // has no folder to write to.
    if (IsExcludedSaveDiskClass(*volume) || volume->isLost() || volume->isWholePhysicalDisk() || mountPoint.empty() ||
        volume->getDevicePath().empty()) {
        Log(TLogLevel::Error, "TForm1.SaveVolumeTreeListViewClick wrong disktype selected for saving.");
        return;
    }
    std::string base = WithDelimiter(mountPoint);
    // The profile folder is proposed when it lives on this volume: by device,
    // since "/" is a text prefix of every folder.
    if (ConfigBool("save", "preferUserPathOnSaveVol", true)) {
        const std::string home = GetHomeFolder();
        // With "/" picked and "/home/user" on the same device the proposal is
        // "/home/user/recovered". With "/mnt/usb" picked the devices differ and it is
        // "/mnt/usb/recovered".
        if (!home.empty() && SameDevice(home, mountPoint)) base = WithDelimiter(home);
    }
    EditSaveVolPath->setText(Q(WithoutDelimiter(getDefaultSavePath(base))));
    updateWizardNavControls();
}

void TForm1::SaveVolTreeListViewDblkClick()
{
    Log(TLogLevel::Info, "TForm1.SaveVolTreeListViewDblkClick");
    // The press that begins a double click has already made the row current, so the click handler
    // has set SaveVolume by now.
    if (SaveVolume) WizardContinue();
}

std::string TForm1::getDefaultSavePath(const std::string& baseFolder) const
{
    // The configured name passes through MakeValidFileName before it is joined to the base:
    // "/mnt/usb" and the default name give "/mnt/usb/recovered/".
    std::string result = WithDelimiter(baseFolder) + MakeValidFileName(ConfigText("save", "defaultSavePath", "recovered"));
    if (ConfigBool("save", "addDateTimeToSavePath", false)) {
        const std::string stamp = QDateTime::currentDateTime()
                                      .toString(QtDateFormat(ConfigText("save", "dateTimeStringFormat",
                                                                        "MM-DD-YYYY hh-nn-ss")))
                                      .toStdString();
        // The stamp names a subfolder below the configured one, so runs at different times get
        // folders of their own.
        result = WithDelimiter(result) + MakeValidFileName(" " + stamp);
    }
    return WithDelimiter(result);
}

bool TForm1::ButtonUserDefinedSavePathClick()
{
    Log(TLogLevel::Info, "TForm1.ButtonUserDefinedSavePathClick");
    const std::string edited = EditSaveVolPath->text().toStdString();
    std::string start;
    std::error_code error;
    // A proposed folder often does not exist yet, and then the dialog starts at the volume's mount
    // point. With no volume picked either, start stays empty.
    if (!edited.empty() && std::filesystem::is_directory(edited, error))
        start = edited;
    else if (SaveVolume)
        start = SaveVolume->getMountPoint();
    for (;;) {
        // A save dialog is used to pick a folder, so the file name is only a filler and
        // SplitChosenPath drops it below.
        const std::optional<std::string> chosen =
            Prompt->chooseSaveFile(Translate("other_choosedestfolder"), start, "sample_file.txt", "");
        // Cancelling leaves the path in the edit field as it was.
        if (!chosen) return false;
        const std::string folder = SplitChosenPath(*chosen).first;
        // A refused folder shows the message and brings the dialog back, so the loop ends only
        // with an accepted folder or a cancel.
        if (Recovery->isSavingPathSafe(folder)) {
            EditSaveVolPath->setText(Q(folder));
            updateWizardNavControls();
            return true;
        }
        showInformation("other_cannotsavetovolume");
    }
}

void TForm1::CheckFreeSpaceForSavingPath()
{
    const std::string folder = EditSaveVolPath->text().toStdString();
    LogFmt(TLogLevel::Info, "TForm1.CheckFreeSpaceForSavingPath: %s", folder);
    if (folder.empty()) return;
    // The default of 0 switches the check off, since 0 free bytes already satisfy it.
    const int64_t needed = globalConfig ? globalConfig->GetInt64("save", "minFreeSpaceInSavingPath", 0) : 0;
    int64_t total = 0;
    int64_t freeBytes = 0;
    const std::string existing = NearestExistingFolder(folder);
    // If no part of the path exists, freeBytes stays 0 and a positive minimum refuses the folder.
    if (!existing.empty()) GetDiskFreeSpaceUNC(existing, total, freeBytes);
    if (freeBytes >= needed) return;
    LogFmt(TLogLevel::Info, "TForm1.CheckFreeSpaceForSavingPath: %d bytes free < cfg.minFreeSpaceInSavingPath=%d",
           freeBytes, needed);
    Prompt->ask(TPromptKind::Error, Translate("gui_Error"),
                TranslateFmt("other_needminimumspace", SizeToText(static_cast<uint64_t>(needed)),
                             ShortenPath(folder, 20), SizeToText(static_cast<uint64_t>(freeBytes))),
                {TPromptButton::OK});
    // An empty path marks the refusal for the steps that follow. With a minimum of 1000000 bytes
    // and 400000 free, the user sees the message and has to choose again.
    EditSaveVolPath->clear();
}

void TForm1::ForcePathesAndApplyToEngine(bool saveVolPageUsed)
{
    std::string folder = EditSaveVolPath->text().toStdString();
    LogFmt(TLogLevel::Info, "TForm1.ForcePathesAndApplyToEngine: SaveVolWizardPageIsUsed=%d, userSaveDir=%s, rec.SavePath=%s",
           saveVolPageUsed ? 1 : 0, folder, Recovery->SavePath);
    // When the destination page was skipped, nothing is checked or created and the engine keeps
    // the path it has.
    if (saveVolPageUsed) {
        // Checked before anything is created: a folder on the disk being read
        // would be written to it.
        if (!folder.empty() && !Recovery->isSavingPathSafe(folder)) {
            showInformation("other_cannotsavetovolume");
            folder.clear();
        }
        std::error_code error;
        if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
            LogFmt(TLogLevel::Info, "userSaveDir does not exist. Creating %s", folder);
            try {
                ForceDirectoriesUNC(folder);
                // Looked up again because the call may come back without an exception and still
                // leave no folder.
                if (!std::filesystem::is_directory(folder, error)) {
                    Log(TLogLevel::Error, "userSaveDir could not be created.");
                    folder.clear();
                }
            } catch (const std::exception& e) {
                LogFmt(TLogLevel::Error, "userSaveDir could not be created: %s", std::string(e.what()));
                folder.clear();
            }
        }
        // From here an empty folder stands for each failure above: the field shows it, and
        // SavePath keeps its earlier value.
        EditSaveVolPath->setText(Q(folder));
        if (!folder.empty()) Recovery->SavePath = WithoutDelimiter(folder);
    }
    Log(TLogLevel::Info, "TForm1.ForcePathesAndApplyToEngine: -- done --");
}

}  // namespace vestrel
