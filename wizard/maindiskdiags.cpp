// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: the disk-diagnostics page. The surface scan reads the disk on its
// worker thread; the page paints the block states on the disk map in
// batches, shows the status line and the progress, and starts, stops,
// pauses and resumes the scan.
#include <QAction>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "browsers/graphmap.h"
#include "browsers/texts.h"
#include "core/logging.h"
#include "core/texts.h"
#include "disks/disks.h"
#include "engine/recoverydiags.h"
#include "tools/smartwindow.h"
#include "wizard/diskdiagsworker.h"
#include "wizard/mainwindow.h"

namespace vestrel {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A choice of how much is read at once, as the list offers it.
std::string BurstSizeText(int64_t bytes, int64_t blockSize)
{
    // The caller must pass a block size above 0; fillScanBurstTexts does, by raising it to at
    // least 1. With 512-byte blocks, 4096 bytes give 8 blocks and a size of 4 in the kilobyte
    // wording, while 512 bytes stay in the bytes wording and use the one-block text.
    const int64_t blocks = bytes / blockSize;
    const std::string size = bytes >= 1024 ? TranslateFmt("diskdiag_burst_kb", bytes / 1024)
                                           : TranslateFmt("diskdiag_burst_bytes", bytes);
    return TranslateFmt("diskdiag_burst", size,
                        blocks == 1 ? Translate("diskdiag_burst_oneblock") : TranslateFmt("diskdiag_burst_blocks", blocks));
}

// A whole percent of part in whole, rounded; 0 for an empty whole.
int64_t Percent(int64_t part, int64_t whole)
{
    if (whole <= 0) return 0;
    // The product is formed in floating point because part * 100 could overflow int64_t for a
    // large part. 2 of 3 gives 67, 1 of 3 gives 33. The result is not capped at 100.
    return std::llround(static_cast<long double>(part) * 100.0L / static_cast<long double>(whole));
}

// Milliseconds between two collections of block states, so the map and the status line are
// repainted about ten times a second however fast the worker delivers.
constexpr int DiagsRefreshMs = 100;

}  // namespace

// Builds the widgets without any wording, which setDiskDiagsTexts supplies, and wires the scan.
// The page has no disk until prepareDiskDiags gives it one.
void TForm1::createDiskDiagsPage()
{
    TabSheetWizardDiskDiags = new QWidget(PageControlWizardContent);
    TabSheetWizardDiskDiags->setObjectName("TabSheetWizardDiskDiags");
    PageControlWizardContent->addWidget(TabSheetWizardDiskDiags);
    auto* page = new QVBoxLayout(TabSheetWizardDiskDiags);
    LabelDiskDiagsTop = new QLabel(TabSheetWizardDiskDiags);
    LabelDiskDiagsTop->setWordWrap(true);
    page->addWidget(LabelDiskDiagsTop);

    PanelDiskMap = new QWidget(TabSheetWizardDiskDiags);
    auto* mapLayout = new QVBoxLayout(PanelDiskMap);
    mapLayout->setContentsMargins(0, 0, 0, 0);
    DiskMap = new Tgraphmap(PanelDiskMap);
    mapLayout->addWidget(DiskMap);
    // Stretch 2 here against 1 for the log box: the map gets two thirds of the spare height.
    page->addWidget(PanelDiskMap, 2);
    PanelDiskMapLegend = new QWidget(TabSheetWizardDiskDiags);
    auto* legendLayout = new QVBoxLayout(PanelDiskMapLegend);
    legendLayout->setContentsMargins(0, 0, 0, 0);
    DiskMapLegend = new TgraphmapLegend(PanelDiskMapLegend);
    DiskMapLegend->setMinimumHeight(70);
    legendLayout->addWidget(DiskMapLegend);
    page->addWidget(PanelDiskMapLegend);

    auto* controls = new QHBoxLayout;
    LabelBurstSize = new QLabel(TabSheetWizardDiskDiags);
    ComboBoxScanBurst = new QComboBox(TabSheetWizardDiskDiags);
    ButtonStartStopScan = new QPushButton(TabSheetWizardDiskDiags);
    ButtonPauseResumeScan = new QPushButton(TabSheetWizardDiskDiags);
    ButtonPauseResumeScan->setEnabled(false);
    ButtonSMART = new QPushButton(TabSheetWizardDiskDiags);
    controls->addWidget(LabelBurstSize);
    controls->addWidget(ComboBoxScanBurst);
    controls->addStretch(1);
    controls->addWidget(ButtonStartStopScan);
    controls->addWidget(ButtonPauseResumeScan);
    controls->addWidget(ButtonSMART);
    page->addLayout(controls);
    LabelStatus = new QLabel(TabSheetWizardDiskDiags);
    LabelStatus->setAlignment(Qt::AlignCenter);
    page->addWidget(LabelStatus);
    ProgressBar1 = new QProgressBar(TabSheetWizardDiskDiags);
    ProgressBar1->setRange(0, 100);
    page->addWidget(ProgressBar1);
    MemoLog = new QTextEdit(TabSheetWizardDiskDiags);
    MemoLog->setReadOnly(true);
    page->addWidget(MemoLog, 1);

    // Diags has to exist before the worker, which is constructed from it.
    Diags = std::make_unique<TRecoveryDiags>();
    DiagsWorker = new TDiagsScanWorker(*Diags, this);
    DiagsTimer = new QTimer(this);
    DiagsTimer->setInterval(DiagsRefreshMs);
    connect(DiagsTimer, &QTimer::timeout, this, [this] { collectDiagsStates(); });
    // The thread ends after a pause, a stop and a complete scan alike, so all three arrive here,
    // on the window's thread. The order matters: the last runs since the latest tick are collected
    // first, OnDiagsScanEnded then sets the buttons, and for a complete scan OnDiagsScanFinished
    // comes last, so that its status and full bar remain.
    connect(DiagsWorker, &QThread::finished, this, guarded("OnDiagsScanEnded", [this] {
        DiagsTimer->stop();
        collectDiagsStates();
        OnDiagsScanEnded();
        if (Diags->isFinished()) OnDiagsScanFinished();
    }));
    connect(ButtonStartStopScan, &QPushButton::clicked, this,
            guarded("ButtonStartStopScanClick", [this] { ButtonStartStopScanClick(); }));
    connect(ButtonPauseResumeScan, &QPushButton::clicked, this,
            guarded("ButtonPauseResumeScanClick", [this] { ButtonPauseResumeScanClick(); }));
    connect(ButtonSMART, &QPushButton::clicked, this, guarded("ButtonSMARTClick", [this] { ButtonSMARTClick(); }));
}

void TForm1::setDiskDiagsTexts()
{
    LabelDiskDiagsTop->setText(diskDiagsTopText());
    LabelBurstSize->setText(QText("diskdiag_scanburstsize"));
    // The remembered keys are used again, so a language change during a scan or a pause keeps the
    // wording that fits that state.
    setDiagsButtonTexts(DiagsStartStopKey, DiagsPauseResumeKey);
    ButtonSMART->setText(QText("diskdiag_runsmart"));
    // The parameter is taken by value, so the stored function is copied before it is replaced, and
    // calling it again produces the status in the current language.
    if (DiagsStatusText) setDiagsStatus(DiagsStatusText);
}

// Only the pointers are kept, so callers must pass string literals or the two remembered keys,
// never text from a temporary string.
void TForm1::setDiagsButtonTexts(const char* startStopKey, const char* pauseResumeKey)
{
    DiagsStartStopKey = startStopKey;
    DiagsPauseResumeKey = pauseResumeKey;
    ButtonStartStopScan->setText(QText(startStopKey));
    ButtonPauseResumeScan->setText(QText(pauseResumeKey));
}

QString TForm1::diskDiagsTopText() const
{
    if (!Diags || !Diags->getDisk()) return QText("diskdiag_disksurface");
    return Q(Translate("diskdiag_disksurface") + ", " +
             TranslateFmt("diskdiag_blsize", DiskMap->layout().getBlocksPerCell()));
}

void TForm1::ButtonSMARTClick()
{
    Log(TLogLevel::Info, "TForm1.ButtonSMARTClick");
    if (!FormSMART || !Diags->getDisk()) return;
    FormSMART->SetDisk(Diags->getDisk());
    FormSMART->show();
    FormSMART->raise();
}

// True only while the thread runs. A paused scan is not busy, because pausing ends the thread;
// Diags->isPaused() tells that state from an idle one.
bool TForm1::diagsBusy() const { return DiagsWorker && DiagsWorker->isRunning(); }

// The order of the entries must match the engine's list, since the selected index is later handed
// to SetSelectedIdxScanBurstSize as it is.
void TForm1::fillScanBurstTexts(int32_t count, int32_t selected)
{
    ComboBoxScanBurst->clear();
    // The engine's texts are English; the window says each choice in its language.
    const int64_t blockSize = Diags->getDisk() ? std::max<int64_t>(1, Diags->getDisk()->getBlockSize()) : 512;
    for (int32_t i = 0; i < count; ++i) {
        // Each choice doubles the one before: with 512-byte blocks, entry 0 is 512 bytes, entry 1
        // is 1024 and entry 3 is 4096.
        const int64_t bytes = Diags->getDisk() ? blockSize << i : Diags->getScanBurstSize();
        ComboBoxScanBurst->addItem(Q(BurstSizeText(bytes, blockSize)));
    }
    ComboBoxScanBurst->setCurrentIndex(selected);
}

void TForm1::rewordDiskDiags()
{
    if (!Diags || ComboBoxScanBurst->count() == 0) return;
    const bool enabled = ComboBoxScanBurst->isEnabled();
    // Count and selection are read as arguments before fillScanBurstTexts clears the box, so the
    // user's choice survives the rewording.
    fillScanBurstTexts(ComboBoxScanBurst->count(), ComboBoxScanBurst->currentIndex());
    ComboBoxScanBurst->setEnabled(enabled);
}

void TForm1::prepareDiskDiags(TDisk* disk)
{
    Log(TLogLevel::Info, "TForm1.prepareDiskDiags");
    if (!disk || !Diags) return;
    // The worker must have ended before the disk is exchanged under it.
    stopDiskDiags();
    Diags->setDisk(disk);
    std::vector<std::string> sizes;
    int32_t selected = 0;
    Diags->fillScanBurstSizes(sizes, selected);
    // Only the number of sizes is taken from the engine's list; the wording is made here.
    fillScanBurstTexts(static_cast<int32_t>(sizes.size()), selected);
    ComboBoxScanBurst->setEnabled(true);
    DiskMap->setDisk(disk);
    // Needs the disk set in both Diags and DiskMap, as it carries block runs from one to the
    // other.
    paintKnownDiagsStates();
    MemoLog->clear();
    setDiagsStatus(nullptr);
    ProgressBar1->setValue(0);
    setDiagsButtonTexts("diskdiag_startscan", "diskdiag_pausescan");
    ButtonPauseResumeScan->setEnabled(false);
    LabelDiskDiagsTop->setText(diskDiagsTopText());
}

void TForm1::paintKnownDiagsStates()
{
    // On the main thread while no scan runs: the known bad blocks and the
    // partition tables go straight onto the map.
    Diags->OnBlockRun = [this](int32_t state, int64_t first, int64_t count) {
        DiskMap->addBlockRun(state, static_cast<uint64_t>(first), static_cast<uint64_t>(count));
    };
    Diags->prepareScan();
    // The callback paints a widget, so it must not stay set when the worker thread starts. The
    // scan's own runs reach the map through takeRuns instead.
    Diags->OnBlockRun = nullptr;
    DiskMap->update();
}

// Blocks the window's thread until the worker has ended, so the caller may then change the disk.
// Without the request first, the wait could last for the rest of the scan. A paused scan has no
// thread to wait for.
void TForm1::stopDiskDiags()
{
    if (!diagsBusy()) return;
    DiagsWorker->requestStop();
    DiagsWorker->wait();
}

// Takes a function rather than finished text, and an empty one clears the label. The function may
// be called long after it was set, so it should capture plain values, not pointers to a disk that
// may be gone by then.
void TForm1::setDiagsStatus(std::function<std::string()> text)
{
    // Kept to be said again in another language chosen while it shows.
    DiagsStatusText = std::move(text);
    LabelStatus->setText(DiagsStatusText ? Q(TranslateFmt("diskdiag_lblstatus", DiagsStatusText())) : QString());
}

void TForm1::addDiagsSentence(const std::string& sentence)
{
    // The box is the scan's story in the user's words, each line with its
    // time; a long scan starts it anew now and then.
    if (MemoLog->document()->blockCount() > MaxDiagsSentences) MemoLog->clear();
    // The sentence is stored as finished text, so unlike the status line it keeps the language it
    // was written in.
    MemoLog->append(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") + Q(sentence));
}

void TForm1::startDiagsWorker()
{
    const int64_t from = Diags->getCurrentBlock();
    const int64_t blockCount = Diags->getDisk() ? Diags->getDisk()->getBlockCount() : 0;
    // Serves both a start and a resume: a position above block 0 is what marks a resume.
    addDiagsSentence(from > 0 ? TranslateFmt("diskdiag_say_resumed", from, blockCount)
                              : TranslateFmt("diskdiag_say_started", blockCount, ComboBoxScanBurst->currentText().toStdString()));
    // The burst size stays fixed while the thread runs; OnDiagsScanEnded unlocks the box, also
    // after a pause.
    ComboBoxScanBurst->setEnabled(false);
    ActionGoBack->setEnabled(false);
    DiagsWorker->start();
    DiagsTimer->start();
    updateToolbar();
}

// The button has three cases: a running scan is asked to stop, a paused one is ended on the spot,
// and otherwise a new scan begins.
void TForm1::ButtonStartStopScanClick()
{
    Log(TLogLevel::Info, "TForm1.ButtonStartStopScanClick");
    if (!Diags || !Diags->getDisk()) return;
    const int64_t blockCount = Diags->getDisk()->getBlockCount();
    if (diagsBusy() || Diags->isPaused()) {
        if (diagsBusy()) {
            // Set before the request, so that OnDiagsScanEnded, which does the rest once the
            // thread has ended, can report a stop.
            DiagsStopRequested = true;
            DiagsWorker->requestStop();
            ProgressBar1->setValue(0);
            return;
        }
        // A paused scan is stopped where it paused.
        const int64_t current = Diags->getCurrentBlock();
        // No thread is left to report the end of a paused scan, so the page is put back to idle
        // here. The position is read before reset() and captured by value: block 250 of 1000 is
        // reported as 25 percent.
        setDiagsStatus([=] { return TranslateFmt("diskdiag_scanstopped", current, Percent(current, blockCount)); });
        Diags->reset();
        ProgressBar1->setValue(0);
        setDiagsButtonTexts("diskdiag_startscan", "diskdiag_pausescan");
        ButtonPauseResumeScan->setEnabled(false);
        ActionGoBack->setEnabled(true);
        updateToolbar();
        return;
    }
    Diags->reset();
    Diags->SetSelectedIdxScanBurstSize(ComboBoxScanBurst->currentIndex());
    ProgressBar1->setValue(0);
    setDiagsButtonTexts("diskdiag_stopscan", "diskdiag_pausescan");
    ButtonPauseResumeScan->setEnabled(true);
    // Clears the states of the previous scan; the known bad blocks and partition tables are then
    // painted afresh.
    DiskMap->clearItems();
    paintKnownDiagsStates();
    DiagsStopRequested = false;
    startDiagsWorker();
}

void TForm1::ButtonPauseResumeScanClick()
{
    Log(TLogLevel::Info, "TForm1.ButtonPauseResumeScanClick");
    if (!Diags || !Diags->getDisk()) return;
    if (diagsBusy()) {
        DiagsWorker->requestPause();
        setDiagsButtonTexts(DiagsStartStopKey, "diskdiag_resumescan");
        // The thread may take a while to react. The button already reads as resume but stays
        // disabled until OnDiagsScanEnded finds the scan paused.
        ButtonPauseResumeScan->setEnabled(false);
        return;
    }
    if (!Diags->isPaused()) return;
    // The size may have been changed during the pause. There is no reset() here, so the scan goes
    // on from its current block.
    Diags->SetSelectedIdxScanBurstSize(ComboBoxScanBurst->currentIndex());
    setDiagsButtonTexts(DiagsStartStopKey, "diskdiag_pausescan");
    ButtonPauseResumeScan->setEnabled(true);
    Log(TLogLevel::Info, "Resuming disk diagnostic scan");
    DiagsStopRequested = false;
    startDiagsWorker();
}

// Runs on the window's thread, from the timer and once more when the thread ends. Joining works
// within one batch only: a bad stretch that spans two ticks gives two sentences.
void TForm1::collectDiagsStates()
{
    // Unreadable blocks that follow each other make one sentence.
    int64_t badFirst = -1, badLast = -1;
    const auto sayBad = [&] {
        if (badFirst < 0) return;
        addDiagsSentence(badFirst == badLast ? TranslateFmt("diskdiag_say_badblock", badFirst)
                                             : TranslateFmt("diskdiag_say_badblocks", badFirst, badLast));
        badFirst = badLast = -1;
    };
    for (const TDiagsScanWorker::TRun& run : DiagsWorker->takeRuns()) {
        DiskMap->addBlockRun(run.state, static_cast<uint64_t>(run.first), static_cast<uint64_t>(run.count));
        if (run.state != dbsBad || run.count <= 0) continue;
        // Bad runs 100 to 101 and 102 to 102 join into 100 to 102; a following bad run at 200
        // first writes that sentence and then opens a new stretch.
        if (badFirst >= 0 && run.first != badLast + 1) sayBad();
        if (badFirst < 0) badFirst = run.first;
        badLast = run.first + run.count - 1;
    }
    // The last stretch has no successor to trigger its sentence.
    sayBad();
    int32_t rate = 0;
    if (DiagsWorker->takeProgress(rate) && Diags->getDisk())
        OnDiagsProgress(rate, Diags->getDisk()->getBlockCount(), DiagsWorker->reachedBlock());
    DiskMap->update();
}

void TForm1::OnDiagsProgress(int32_t rate, int64_t blockCount, int64_t currentBlock)
{
    // Against the last block's number, so that the last block shows 100;
    // a disk of one block divides by one.
    const int64_t percent = Percent(currentBlock, std::max<int64_t>(1, blockCount - 1));
    setDiagsStatus([=] { return TranslateFmt("diskdiag_progress", currentBlock, blockCount, percent, rate); });
    // The bar takes only 0 to 100, so the value is clamped before it is narrowed to int; the
    // status text shows the percentage unclamped.
    ProgressBar1->setValue(static_cast<int>(std::clamp<int64_t>(percent, 0, 100)));
    DiskMap->update();
}

void TForm1::OnDiagsScanEnded()
{
    DiskMap->update();
    ComboBoxScanBurst->setEnabled(true);
    const int64_t current = Diags->getCurrentBlock();
    const int64_t blockCount = Diags->getDisk() ? Diags->getDisk()->getBlockCount() : 0;
    // Back is not enabled again in this branch: a paused scan must be stopped or run to its end
    // first.
    if (Diags->isPaused()) {
        setDiagsButtonTexts(DiagsStartStopKey, "diskdiag_resumescan");
        ButtonPauseResumeScan->setEnabled(true);
        setDiagsStatus([=] { return TranslateFmt("diskdiag_paused", current, Percent(current, blockCount)); });
        addDiagsSentence(TranslateFmt("diskdiag_say_paused", current, Percent(current, blockCount)));
    } else {
        setDiagsButtonTexts("diskdiag_startscan", "diskdiag_pausescan");
        ButtonPauseResumeScan->setEnabled(false);
        ActionGoBack->setEnabled(true);
        // A scan that ended without a stop request gets no status here; a complete one gets it
        // from OnDiagsScanFinished.
        if (DiagsStopRequested) {
            setDiagsStatus([=] { return TranslateFmt("diskdiag_scanstopped", current, Percent(current, blockCount)); });
            addDiagsSentence(TranslateFmt("diskdiag_say_stopped", current, Percent(current, blockCount)));
        }
    }
    updateToolbar();
}

void TForm1::OnDiagsScanFinished()
{
    TDisk* disk = Diags->getDisk();
    const int64_t blockCount = disk ? disk->getBlockCount() : 0;
    const uint64_t bytes = disk ? static_cast<uint64_t>(blockCount) * disk->getBlockSize() : 0;
    // Size and block count are captured as numbers, so the status can be reworded later without
    // asking the disk again.
    setDiagsStatus([=] { return TranslateFmt("diskdiag_scanfinished", SizeToText(bytes), blockCount); });
    addDiagsSentence(TranslateFmt("diskdiag_say_finished", SizeToText(bytes), blockCount));
    // Every block was read: the bar stays full until the next scan.
    ProgressBar1->setValue(100);
    setDiagsButtonTexts("diskdiag_startscan", "diskdiag_pausescan");
    ButtonPauseResumeScan->setEnabled(false);
    ActionGoBack->setEnabled(true);
    DiskMap->update();
}

}  // namespace vestrel
