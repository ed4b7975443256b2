// TForm1: the engine's events and the long commands that show the progress
// dialog while a worker runs.
#include <QApplication>
#include <QStackedWidget>

#include "core/lang.h"
#include "core/unicodeStream.h"
#include "disks/disks.h"
#include "wizard/main.h"
#include "wizard/progressfrm.h"

namespace vestrel {

void TForm1::runLongCommand(const std::string& imageName, const std::string& titleKey,
                            const std::function<TRecoveryThread*()>& start)
{
    LogFmt(TLogLevel::Info, "TForm1.runLongCommand %s", titleKey);
    if (!ProgressForm) return;
    ProgressForm->setWindowTitle(QString::fromStdString(vestrel::tr("gui_progress")));
    ProgressForm->beginOperation();
    TRecoveryThread* worker = start();
    if (!worker) {
        Log(TLogLevel::Warning, "TForm1.runLongCommand: no worker started");
        return;
    }
    // The stored texts are applied when the dialog shows.
    ProgressForm->ImageName = imageName;
    ProgressForm->setTitle(vestrel::tr(titleKey));
    ProgressForm->setText(vestrel::tr("gui_pleasewait"));
    PageControlWizardNavigation->setCurrentWidget(TabSheetWizardProgress);
    ProgressForm->showModalUntilClosed();
    // The dialog closes at the worker's end; the worker object goes only now,
    // so nothing it reads is freed under it.
    Recovery->waitForActiveRecoveryThread();
    Log(TLogLevel::Info, "TForm1.runLongCommand: done");
}

bool TForm1::RecoveryProgress(double percent)
{
    if (percent == -1 && ProgressForm) ProgressForm->StopWatch.Start();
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

void TForm1::RecoveryThreadFinished(TRecoveryThread* thread)
{
    Log(TLogLevel::Info, "TForm1.RecoveryThreadFinished");
    if (ProgressForm) ProgressForm->Close();
    PageControlWizardNavigation->setCurrentWidget(TabSheetWizardNavigation);
    ScanDone = thread && std::string_view(thread->className()) == "TScanRecoveryThread";
}

void TForm1::RecoveryStatusText(const std::string& text)
{
    if (ProgressForm) ProgressForm->setText(WrapPathForDisplay(text));
}

int32_t TForm1::RecoveryQuestion(const std::string& text)
{
    // The overwrite question comes with the save commands; until then no
    // file is overwritten.
    LogFmt(TLogLevel::Warning, "TForm1.RecoveryQuestion: \"%s\" answered Cancel", text);
    return answer::cancel;
}

void TForm1::diskListChanged() { Log(TLogLevel::Info, "TForm1.diskListChanged"); }

void TForm1::RecoveryItemChanged(TVolumeItem*) {}

void TForm1::RecoveryTranslate(const std::string& key, std::string& text)
{
    const std::string prefixed = "core_" + key;
    text = vestrel::tr(prefixed);
}

void TForm1::RecoveryInfoMsg(const std::string& text, int32_t)
{
    if (ProgressForm) ProgressForm->setText(text);
}

int32_t TForm1::RecoveryDiskFull(const std::string& text, uint64_t neededSize)
{
    // As with the question above: the destination choice comes with the save
    // commands, so a full destination stops the operation.
    LogFmt(TLogLevel::Warning, "TForm1.RecoveryDiskFull: %s needs %d bytes; stopping", text, neededSize);
    return answer::diskFullStop;
}

void TForm1::RecoveryStatistic(const TRecoveryStatistic& statistic)
{
    if (!ProgressForm) return;
    ProgressForm->setInfo1(
        trFmt("progressfrm_foundfilesfolders", statistic.TotalFilesFound, statistic.TotalFoldersFound));
    ProgressForm->setInfo2(
        trFmt("progressfrm_foundvolumesdisks", statistic.TotalVolumesFound, statistic.TotalDisksFound));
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
