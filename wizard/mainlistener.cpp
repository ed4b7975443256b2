// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: the engine's events and the long commands that show the progress
// dialog while a worker runs.
#include <QApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QTreeView>

#include <filesystem>

#include "browsers/texts.h"
#include "browsers/userprompt.h"
#include "core/config.h"
#include "core/files.h"
#include "core/programenvironment.h"
#include "core/texts.h"
#include "disks/disks.h"
#include "engine/params.h"
#include "engine/volumeitemstream.h"
#include "engine/volumemodel.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizard/resulttreemodel.h"

namespace vestrel {

namespace {

bool ConfigBool(std::string_view section, std::string_view key, bool defaultValue)
{
    return globalConfig ? globalConfig->GetBool(section, key, defaultValue) : defaultValue;
}

// The finished message of each worker class: its switch and text in section
// "main", whether the text takes the processed-item count or chooses
// "_success" or "_error" by the worker's result, whether the disk list is
// made anew on the volume page afterwards, and whether the worker wipes (its
// message then names the method the bytes were written with).
struct TFinishedRow {
    const char* worker;
    const char* switchKey;
    const char* messageKey;
    bool withCount;
    bool bySuccess;
    bool backToVolumes;
    bool wipes = false;
};

constexpr std::array<TFinishedRow, 9> kFinishedRows{{
    {"TSaveRecoveryThread", "show_SaveThread_FinishedMsg", "other_savethread_finishedmsg", true, false, false},
    {"TCreateFolderReportRecoveryThread", "show_CreateFolderReportThread_FinishedMsg",
     "other_CreateFolderReportThread_finishedmsg", false, false, false},
    {"TWipeRecoveryThread", "show_WipeThread_FinishedMsg", "other_wipeThread_finishedmsg", true, false, false, true},
    {"TWipeDiskRecoveryThread", "show_WipeDiskThread_FinishedMsg", "other_wipediskThread_finishedmsg", true, false,
     true, true},
    {"TCreateImageRecoveryThread", "show_CreateImageThread_FinishedMsg", "other_CreateImageThread_finishedmsg",
     false, true, false},
    {"TRestoreImageRecoveryThread", "show_RestoreImageThread_FinishedMsg", "other_RestoreImageThread_finishedmsg",
     false, true, true},
    {"TCopyDiskRecoveryThread", "show_CopyDiskThread_FinishedMsg", "other_CopyDiskThread_finishedmsg", false, true,
     true},
    {"TCleanupDiskRecoveryThread", "show_CleanupDiskThread_FinishedMsg", "other_CleanupDiskThread_finishedmsg", false,
     true, false, true},
    {"TRefreshDiskRecoveryThread", "show_RefreshDiskThread_FinishedMsg", "other_RefreshDiskThread_finishedmsg", false,
     true, false},
}};

// The size the image file has on disk now, which a failed run leaves short.
std::string ImageFileSizeText(const std::string& file)
{
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(file, error);
    return SizeToText(error ? 0 : static_cast<uint64_t>(size));
}

std::string Lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

void TForm1::runLongCommand(const std::string& imageName, const std::string& titleKey,
                            const std::function<TRecoveryThread*()>& start)
{
    LogFmt(TLogLevel::Info, "TForm1.runLongCommand %s", titleKey);
    if (!ProgressForm) return;
    ProgressForm->setWindowTitle(QText("gui_progress"));
    ProgressForm->beginOperation();
    TRecoveryThread* worker = start();
    if (!worker) {
        Log(TLogLevel::Warning, "TForm1.runLongCommand: no worker started");
        return;
    }
    // The stored texts are applied when the dialog shows.
    ProgressForm->ImageName = imageName;
    ProgressForm->setTitle(Translate(titleKey));
    ProgressForm->setText(Translate("gui_pleasewait"));
    PageControlWizardNavigation->setCurrentWidget(TabSheetWizardProgress);
    ProgressForm->showModalUntilClosed();
    // The dialog closes at the worker's end; the worker object goes only now,
    // so nothing it reads is freed under it.
    Recovery->waitForActiveRecoveryThread();
    Log(TLogLevel::Info, "TForm1.runLongCommand: done");
}

bool TForm1::RecoveryProgress(double percent)
{
    whileWorkerParked([&] {
        if (percent == -1) {
            if (!TreeModel) {
                Log(TLogLevel::Info, "TForm1.RecoveryProgress - setting tree model...");
                setTableModel(nullptr);
                setTreeModel(std::make_unique<TVolumeTreeModel>(Recovery.get()));
            }
            if (ProgressForm) ProgressForm->StopWatch.Start();
        }
        refreshFolderTree();
    });
    if (ProgressForm && ProgressForm->isVisible()) ProgressForm->setPercent(percent);
    const bool goOn = !(ProgressForm && ProgressForm->Cancelled);
    const int64_t errors = Recovery && Recovery->getDisk() ? Recovery->getDisk()->getErrorCounter() : 0;
    LogFmt(TLogLevel::Info, "TForm1.Progress %f percent, diskBlock %d, diskErrorCounter=%d", percent,
           Recovery ? Recovery->scanDiskBlock : 0, errors);
    return goOn;
}

void TForm1::RecoveryMessage(TLogLevel level, const std::string& text)
{
    if (ProgressForm) ProgressForm->addLog(level, text);
}

void TForm1::hideProgressForQuestion(bool& wasVisible)
{
    // A question that comes before the dialog has shown is asked at once;
    // the dialog's own run shows it afterwards.
    wasVisible = ProgressForm && ProgressForm->isVisible();
    if (wasVisible) ProgressForm->hide();
}

void TForm1::showProgressAfterQuestion(bool wasVisible)
{
    if (wasVisible) ProgressForm->show();
}

void TForm1::RecoveryThreadFinished(TRecoveryThread* thread)
{
    Log(TLogLevel::Info, "TForm1.RecoveryThreadFinished");
    if (ProgressForm) ProgressForm->Close();
    whileWorkerParked([&] { refreshFolderTree(); });
    FolderTree->viewport()->update();
    enableControls(true);
    PageControlWizardNavigation->setCurrentWidget(TabSheetWizardNavigation);
    const std::string workerClass = thread ? thread->className() : "";
    // The worker changes nothing any more; it only waits for this report.
    if (workerClass == "TSearchItemsThread") whileWorkerParked([&] { showSearchResults(); });
    // The volumes listed while it ran (a lost-volume scan adds them) could
    // not be read for their labels: they are read now, before any message.
    if (currentPage() == TabSheetWizardSelectVolume) whileWorkerParked([&] { updateDiskTreeSelVol(); });

    if (ConfigBool("sounds", "enableCompleteSound", false)) {
        const std::string sound = GetResourcePath("complete", "wav", "sounds");
        if (!sound.empty()) PlaySoundFile(sound);
    }
    ScanDone = workerClass == "TScanRecoveryThread";
    const auto inform = [this](const std::string& text) {
        LogFmt(TLogLevel::Info, "TForm1.RecoveryThreadFinished message: %s", text);
        Prompt->ask(TPromptKind::Information, Translate("gui_Information"), text, {TPromptButton::OK});
    };
    // The header leaves the running search before any message: it would
    // say "This may take a while" under a message that says it is over.
    const bool lostVolumes = Recovery->scanType == TScanType::scanLostVolumes;
    setWizardHeader(lostVolumes ? "wiz_volume" : "wiz_save", lostVolumes ? "wiz_volume_hint" : "wiz_save_hint");
    if (ScanDone) {
        const std::string name = Lower(ScanTypeName(Recovery->scanType));
        // A cancelled scan did not look at the whole disk: the user is told
        // that the results may be incomplete, not that the search finished.
        const bool cancelled = thread->cancelRequested();
        if (!QuietSave && ConfigBool("main", "show_" + name + "_finishedmsg", true))
            inform(Translate(cancelled ? "other_scan_cancelledmsg" : "other_" + name + "_finishedmsg") + " " +
                   scanCountsText());
    }
    for (const TFinishedRow& row : kFinishedRows) {
        if (workerClass != row.worker) continue;
        if (!QuietSave && ConfigBool("main", row.switchKey, true)) {
            std::string key = row.messageKey;
            if (row.bySuccess) key += thread->operationResult() ? "_success" : "_error";
            if (workerClass == "TCreateImageRecoveryThread")
                inform(TranslateFmt(key, CreatedImageFile, ImageFileSizeText(CreatedImageFile)));
            else if (workerClass == "TCreateFolderReportRecoveryThread")
                inform(TranslateFmt(key, WrittenReportFile));
            else if (workerClass == "TSaveRecoveryThread")
                inform(saveFinishedText());
            else if (row.wipes)
                inform((row.withCount ? TranslateFmt(key, Recovery->FProcessedItems) : Translate(key)) + " " +
                       wipeMethodText());
            else
                inform(row.withCount ? TranslateFmt(key, Recovery->FProcessedItems) : Translate(key));
        }
        if (workerClass == "TCopyDiskRecoveryThread") fCopyDiskSelected = false;
        if (row.backToVolumes) {
            setWizardContentPage(TabSheetWizardSelectVolume);
            // The written disk's old volumes say nothing of what it holds now.
            refreshdiskTreeSelVol(false);
        }
    }
    if (Recovery->getFatalErrorCounter() != 0)
        Prompt->ask(TPromptKind::Error, Translate("gui_Error"), Translate("other_errorduringscan"), {TPromptButton::OK});
}

std::string TForm1::scanCountsText()
{
    // The counts the progress dialog showed last, which are the tree's.
    const TRecoveryStatistic& found = *Recovery->FStatistic;
    std::string text = FoundCountsText(found);
    // A file listed whole may hold other files' bytes: the user learns how
    // many before saving any.
    if (found.TotalDamagedFilesFound > 0)
        text += " " + TranslateFmt("other_scan_damagedcount", found.TotalDamagedFilesFound);
    return text;
}

std::string TForm1::wipeMethodText()
{
    const int32_t method = Recovery->FWipeParams->wipeMethod;
    return TranslateFmt("core_wipe_method", Translate(std::string("core_") + TWipeParams::wipeMethodKey(method)));
}

std::string TForm1::saveFinishedText()
{
    // Files saved with zeros where the disk failed, and files cut short and
    // removed, are only in the log otherwise: the user learns of them here.
    std::string text = TranslateFmt("other_savethread_finishedmsg", Recovery->FProcessedItems);
    const TSaveParams& saved = *Recovery->FSaveParams;
    if (!saved.damagedFiles.empty())
        text += " " + TranslateFmt("other_savethread_damagedmsg", static_cast<int64_t>(saved.damagedFiles.size()));
    if (saved.removedFiles > 0) text += " " + TranslateFmt("other_savethread_removedmsg", saved.removedFiles);
    return text;
}

void TForm1::showSearchResults()
{
    Log(TLogLevel::Info, "TForm1.RecoveryThreadFinished search finished");
    const QModelIndex first = FolderTreeModel->index(0, 0);
    if (!first.isValid()) return;
    for (int row = 0; row < FolderTreeModel->rowCount(first); ++row)
        FolderTree->collapse(FolderTreeModel->index(row, 0, first));
    QApplication::processEvents();
    if (FolderTreeModel->canFetchMore(first)) FolderTreeModel->fetchMore(first);
    const QModelIndex results = treeChildOf(first, Recovery->FSearchResultsFolder);
    if (!results.isValid() || !Recovery->FSearchResultsFolder) {
        Log(TLogLevel::Error, "TForm1.RecoveryThreadFinished error retrieving search node");
    } else {
        FolderTree->scrollTo(results);
        // A second search finds the node current already: its table is
        // made anew all the same.
        if (FolderTree->currentIndex() == results)
            FolderTreeChange(results);
        else
            FolderTree->setCurrentIndex(results);
    }
    QApplication::processEvents();
    raise();
    activateWindow();
}

void TForm1::RecoveryStatusText(const std::string& text)
{
    if (ProgressForm) ProgressForm->setText(WrapPathForDisplay(text));
}

int32_t TForm1::RecoveryQuestion(const std::string& text)
{
    bool wasVisible = false;
    hideProgressForQuestion(wasVisible);
    const TPromptButton answer =
        Prompt->ask(TPromptKind::Confirmation, Translate("other_fileexists"), TranslateFmt("other_confirmoverwrite", text),
                    {TPromptButton::Yes, TPromptButton::No, TPromptButton::YesToAll, TPromptButton::NoToAll,
                     TPromptButton::Cancel});
    showProgressAfterQuestion(wasVisible);
    switch (answer) {
    case TPromptButton::Yes: return answer::yes;
    case TPromptButton::No: return answer::no;
    case TPromptButton::YesToAll: return answer::yesToAll;
    case TPromptButton::NoToAll: return answer::noToAll;
    default: return answer::cancel;
    }
}

void TForm1::diskListChanged()
{
    Log(TLogLevel::Info, "TForm1.diskListChanged");
    updateDiskTreeSelVol();
}

void TForm1::RecoveryItemChanged(TVolumeItem* item)
{
    if (!TreeModel || !item) return;
    whileWorkerParked([&] {
        if (item == Recovery->FSearchResultsFolder) {
            if (ProgressForm) ProgressForm->setText(TranslateFmt("search_itemsfound", item->getChildCount(false)));
            return;
        }
        // Many folders change in a burst: the tree is read at most a few
        // times a second; the next report or the end shows what waits.
        const Clock::time_point now = RefreshClock ? RefreshClock() : Clock::now();
        if (lastItemRefresh_ && now - *lastItemRefresh_ < ItemChangedRefreshInterval) {
            itemRefreshPending_ = true;
            return;
        }
        refreshFolderTree();
        const QModelIndex first = FolderTreeModel->index(0, 0);
        if (first.isValid() && !FolderTree->isExpanded(first)) {
            FolderTree->scrollTo(first);
            expandNode(first, 1);
        }
    });
    FolderTree->viewport()->update();
}

void TForm1::RecoveryTranslate(const std::string& key, std::string& text) { text = Translate("core_" + key); }

void TForm1::RecoveryInfoMsg(const std::string& text, int32_t)
{
    if (ProgressForm) ProgressForm->setText(text);
}

int32_t TForm1::RecoveryDiskFull(const std::string& text, uint64_t neededSize)
{
    int32_t result = answer::diskFullStop;
    bool wasVisible = false;
    hideProgressForQuestion(wasVisible);
    int64_t total = 0, free = 0;
    GetDiskFreeSpaceUNC(text, total, free);
    const TPromptButton choice = Prompt->ask(
        TPromptKind::Confirmation, Translate("gui_Error"),
        TranslateFmt("other_DiskFull", static_cast<int64_t>(neededSize / 1048576), free / 1048576, ShortenPath(text, 16)),
        {TPromptButton::Yes, TPromptButton::Ignore, TPromptButton::Cancel});
    if (choice == TPromptButton::Ignore) result = answer::diskFullGoOn;
    if (choice == TPromptButton::Yes) {
        // Only another folder is chosen here: the item being saved keeps its
        // name, and a folder on the source disk is refused.
        for (;;) {
            const std::optional<std::string> folder =
                Prompt->chooseFolder(Translate("other_choosedestfolder"), Recovery->SavePath);
            if (!folder) break;
            if (!Recovery->isSavingPathSafe(*folder)) {
                Prompt->ask(TPromptKind::Error, Translate("gui_Error"), Translate("other_cannotsavetovolume"),
                            {TPromptButton::OK});
                continue;
            }
            Recovery->SavePath = folder->back() == '/' ? *folder : *folder + '/';
            GetDiskFreeSpaceUNC(Recovery->SavePath, total, free);
            if (free >= 0 && static_cast<uint64_t>(free) >= neededSize) {
                result = answer::diskFullGoOn;
                break;
            }
        }
    }
    showProgressAfterQuestion(wasVisible);
    return result;
}

void TForm1::RecoveryStatistic(const TRecoveryStatistic& statistic)
{
    if (!ProgressForm) return;
    const std::string files = TranslateFmt("progressfrm_foundfilesfolders", FoundFilesText(statistic));
    const std::string volumes = TranslateFmt("progressfrm_foundvolumesdisks", FoundVolumesText(statistic));
    // The log shows what the user saw, when a count is doubted.
    LogFmt(TLogLevel::Info, "TForm1.RecoveryStatistic: %s; %s", files, volumes);
    ProgressForm->setInfo1(files);
    ProgressForm->setInfo2(volumes);
    ProgressForm->setSpeed(statistic.BytesPerSecond);
}

void TForm1::OnProgressFormCancelled()
{
    Log(TLogLevel::Info, "TForm1.OnProgressFormCancelled");
    // The worker stops at its next progress report, a paused one at once.
    if (TRecoveryThread* worker = Recovery ? Recovery->getActiveRecoveryThread() : nullptr) worker->cancelOperation();
}

void TForm1::OnProgressFormPaused()
{
    Log(TLogLevel::Info, "TForm1.OnProgressFormPaused");
    if (TRecoveryThread* worker = Recovery ? Recovery->getActiveRecoveryThread() : nullptr) worker->pauseOperation();
}

void TForm1::OnProgressFormResumed()
{
    Log(TLogLevel::Info, "TForm1.OnProgressFormResumed");
    if (TRecoveryThread* worker = Recovery ? Recovery->getActiveRecoveryThread() : nullptr)
        worker->continueOperation();
}

void TForm1::OnProgressFormVisible() { Log(TLogLevel::Info, "TForm1.OnProgressFormVisible"); }

}  // namespace vestrel
