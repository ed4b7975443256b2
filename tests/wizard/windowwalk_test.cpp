// SPDX-License-Identifier: GPL-3.0-or-later
// Every window of the program on a real X display with a window manager, in
// English and in German, on the screen windows_x11.sh gives (800 x 600 and
// 1024 x 768): the wizard's pages, the results of a formatted-disk and a
// signature scan, the tool windows, the options and each of their pages,
// and the message boxes. Each lies whole on the screen with its frame, shows
// its buttons inside itself and its title whole in the title bar, and reads
// whole: labels, column titles and cells (or their tips). Each is kept as a
// screenshot to be looked at.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QDialog>
#include <QHeaderView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QTest>
#include <QTableView>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <functional>
#include <iostream>

#include "browsers/diskname.h"
#include "browsers/propertieswindow.h"
#include "browsers/userprompt.h"
#include "browsers/viewerwindow.h"
#include "core/lang.h"
#include "core/logging.h"
#include "disks/diskmanager.h"
#include "disks/raidtypes.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "tools/badblockswindow.h"
#include "tools/diskinfowindow.h"
#include "tools/diskvieweroffsetswindow.h"
#include "tools/diskviewersearchwindow.h"
#include "tools/diskviewerwindow.h"
#include "tools/hexeditor.h"
#include "tools/languagewindow.h"
#include "tools/optionswindow.h"
#include "tools/raidwindow.h"
#include "tools/remoteassistancewindow.h"
#include "tools/reportwindow.h"
#include "tools/smartwindow.h"
#include "wizard/chooser.h"
#include "wizard/mainwindow.h"
#include "wizard/program.h"
#include "wizard/progresswindow.h"
#include "wizard/qtmodels.h"
#include "wizard/resulttreemodel.h"
#include "wizard/wizardnav.h"
#include "screenfit.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

class WindowWalkTest : public ::testing::TestWithParam<const char*> {
protected:
    WindowWalkTest() : environment(GetParam())
    {
        const fs::path images = disks_.path() / "images";
        fs::create_directories(images);
        for (const char* name : {"sample_fat16.img", "sample_disk.img"})
            fs::create_symlink(test::FixturePath("wizard_images", std::string("images/") + name), images / name);
        fs::create_symlink(test::FixturePath("thumbnail_images", "thumbs.img"), images / "thumbs.img");
    }
    ~WindowWalkTest() override
    {
        // The viewer closes its disk before the main window frees the disks.
        delete FormDiskViewer;
        FormDiskViewer = nullptr;
        delete FormSearch;
        FormSearch = nullptr;
        delete FormOfs;
        FormOfs = nullptr;
        delete remoteRecFrm;
        remoteRecFrm = nullptr;
        OptionsForm = nullptr;
        LanguageForm = nullptr;
        ProgressForm = nullptr;
        form.reset();
        QApplication::setApplicationDisplayName(QString());
    }

    // The main window with the windows the program gives it, as it starts.
    void open()
    {
        environment.config().SetValue("main", "useCheckBoxes", true);
        environment.config().SetValue("main", "visibleScanDiskDiags", true);
        environment.config().SetValue("main", "visibleScanDiskTools", true);
        // The remote window asks no service on the net for the address.
        environment.config().SetValue("RemoteRecView", "defaultViewerIP", "192.0.2.1");
        QApplication::setApplicationDisplayName("vestrel");
        form = std::make_unique<TForm1>();
        LanguageForm = new TLanguageForm(form.get());
        form->setLanguageForm(LanguageForm);
        ProgressForm = new TProgressForm(form.get());
        form->setProgressForm(ProgressForm);
        FormSearch = new TFormSearch(form.get());
        FormOfs = new TFormOfs(form.get());
        FormDiskViewer = new TFormDiskViewer(form.get());
        OptionsForm = new TOptionsForm(form.get());
        form->setOptionsForm(OptionsForm);
        remoteRecFrm = new TremoteRecFrm(form.get());
        form->setRAIDForm(new TRAIDForm(form.get(), &raidProducts));
        form->FormDiskInfo = new TFormDiskInfo(form.get());
        form->FormSMART = new TFormSMART(form.get());
        form->BadBlksFrm = new TBadBlksFrm(form.get());
        form->show();
        form->FormActivate();
    }

    std::string shotName(const std::string& name) const
    {
        const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
        return std::string(shots_) + "/windows_" + std::to_string(screen.width()) + "x" + std::to_string(screen.height()) +
               "_" + GetParam() + "_" + name + ".png";
    }

    // The window as the user sees it: placed and framed by the window
    // manager, checked, and kept as a screenshot.
    void look(QWidget* window, const std::string& name, bool readColumns = true)
    {
        ASSERT_NE(window, nullptr) << name;
        ASSERT_TRUE(test::QtPumpUntil([&] { return window->isVisible(); })) << name << " does not show";
        // Qt learns the frame from the window manager's events; on a loaded
        // machine it may keep margins it read while the window was being
        // reparented. Then the window's own rectangle is checked, and the
        // title, which needs the frame's width, is not.
        const bool framed = test::QtPumpUntil([&] {
            const QRect frame = window->frameGeometry();
            return frame.width() > window->width() && frame.height() > window->height() &&
                   frame.contains(window->geometry());
        }, 10000);
        QTest::qWait(300);
        if (!framed) std::cerr << name << ": Qt knows no frame of the window; its title is not measured\n";
        const QRect frame = framed ? window->frameGeometry() : window->geometry();
        const QRect screen = window->screen()->geometry();
        EXPECT_TRUE(screen.contains(frame)) << name << ": the window (" << frame.width() << "x" << frame.height() << " at "
                                            << frame.x() << "," << frame.y() << ") reaches past the screen";
        // Its buttons lie inside it (those of a list that scrolls may lie
        // beyond its edge).
        for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
            if (!button->isVisible() || button->window() != window || InScrolledPart(button, window)) continue;
            const QRect place(button->mapTo(window, QPoint(0, 0)), button->size());
            EXPECT_TRUE(window->rect().contains(place))
                << name << ": the button \"" << button->text().toStdString() << "\" lies outside the window";
        }
        // The title bar shows the title whole beside its buttons (the
        // window manager's font is bold).
        QFont bold = window->font();
        bold.setBold(true);
        const QString title = TitleShown(window);
        if (framed) {
            EXPECT_LE(QFontMetrics(bold).horizontalAdvance(title) + 100, frame.width())
                << name << ": the title \"" << title.toStdString() << "\" is cut (the window is " << window->width()
                << "x" << window->height() << ")";
        }
        test::ExpectLabelsFit(window, name);
        if (readColumns) test::ExpectColumnsFit(window, name);
        ASSERT_TRUE(window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).save(
            QString::fromStdString(shotName(name))));
        ++looks;
    }

    // The modal windows that open shows: each looked at while it shows (the
    // first one by the name, later ones by the name and their number), in is
    // run on the first one, and each is closed as Return closes it; the
    // progress of a scan closes by itself. A window may open while another
    // one is looked at.
    void lookAtModal(const std::function<void()>& open, const std::string& name,
                     const std::function<void(QDialog&)>& in = {})
    {
        int seen = 0;
        QTimer poll;
        poll.setInterval(20);
        // Each window is handled apart from the poll, so that the poll goes
        // on while it is handled (Qt runs no timer inside its own call).
        const auto handle = [&](QPointer<QDialog> dialog) {
            if (!dialog) return;
            ++seen;
            const bool progress = qobject_cast<TProgressForm*>(dialog.data()) != nullptr;
            look(dialog, progress ? name + "_progress" : seen == 1 ? name : name + "_" + std::to_string(seen));
            if (progress || !dialog) return;
            if (in && seen == 1) in(*dialog);
            auto* box = qobject_cast<QMessageBox*>(dialog.data());
            if (box && box->defaultButton())
                box->defaultButton()->click();
            else
                dialog->reject();
        };
        QObject::connect(&poll, &QTimer::timeout, form.get(), [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog || dialog->property("looked").toBool()) return;
            dialog->setProperty("looked", true);
            QTimer::singleShot(0, &poll, [&handle, shown = QPointer<QDialog>(dialog)] { handle(shown); });
        });
        poll.start();
        open();
        poll.stop();
        // The progress window is shown again by the next scan.
        if (ProgressForm) ProgressForm->setProperty("looked", false);
        EXPECT_GT(seen, 0) << name << " did not show";
    }

    static bool InScrolledPart(QWidget* widget, QWidget* window)
    {
        for (QWidget* parent = widget->parentWidget(); parent && parent != window; parent = parent->parentWidget())
            if (auto* area = qobject_cast<QAbstractScrollArea*>(parent); area && area->viewport()->isAncestorOf(widget))
                return true;
        return false;
    }

    static QString TitleShown(QWidget* window)
    {
        QString title = window->windowTitle();
        title.replace("[*]", "");
        const QString program = QGuiApplication::applicationDisplayName();
        if (!program.isEmpty() && !title.contains(program)) title += QString::fromUtf8(" \u2014 ") + program;
        return title;
    }

    bool chooseSource(const std::string& part) { return test::ChooseSource(*form, test::DiskNamed(*form, part)); }
    void clickContinue() { test::ClickContinue(*form); }
    void backTo(QWidget* page) { test::BackTo(*form, page); }

    // From the disk list: the disk, the scenario (the large item of its
    // tag), and the scenario page looked at.
    void toScenario(const std::string& disk, int32_t tag, const std::string& name)
    {
        backTo(form->TabSheetWizardSelectVolume);
        ASSERT_TRUE(test::QtPumpUntil([&] { return chooseSource(disk); }, 20000)) << disk;
        clickContinue();
        ASSERT_EQ(form->currentPage(), form->TabSheetWizardScenario);
        for (TChooserItem* item : form->ChooserScenario->Items)
            if (item->Tag == tag) form->ChooserScenario->SetSelected(item);
        if (!name.empty()) look(form.get(), name);
    }

    // The first found file with some bytes, and the folder that holds it.
    std::pair<TVolumeItem*, TVolumeItem*> firstFile() const
    {
        TVolumeItem* file = nullptr;
        TVolumeItem* folderOfFile = nullptr;
        std::function<void(TVolumeItem*, int)> find = [&](TVolumeItem* folder, int depth) {
            // As the table lists a folder: its children are read when it is shown.
            TVolumeTableModel table(form->Recovery.get(), folder, nullptr);
            for (int32_t row = 0; !file && row < table.getRowCount(); ++row) {
                auto* child = dynamic_cast<TVolumeItem*>(table.getRowItem(row));
                if (!child) continue;
                if (!child->isContainer() && child->getSize() > 0) {
                    file = child;
                    folderOfFile = folder;
                } else if (child->isContainer() && depth < 8) {
                    find(child, depth + 1);
                }
            }
        };
        find(form->Recovery->getRootItem(), 0);
        return {file, folderOfFile};
    }

    // The folder chosen in the tree, as a click on it does: the table lists it.
    void showFolder(TVolumeItem* folder)
    {
        const QModelIndex index = form->FolderTreeModel->indexOf(folder);
        ASSERT_TRUE(index.isValid());
        form->FolderTree->setCurrentIndex(index);
        ASSERT_TRUE(test::QtPumpUntil([&] { return form->TableModel && form->TableModel->folder == folder; }));
    }

    // On through the check page and the scan to the results, the message at
    // the scan's end looked at and closed.
    void scanToResults(const std::string& name)
    {
        clickContinue();
        ASSERT_EQ(form->currentPage(), form->TabSheetWizardCheck);
        look(form.get(), name + "_check");
        lookAtModal([&] { clickContinue(); test::QtPumpUntil([&] { return form->currentPage() == form->TabSheetWizardRecover; }, 120000); },
                    name + "_endmessage");
        ASSERT_EQ(form->currentPage(), form->TabSheetWizardRecover);
        form->FolderTree->expandAll();
        look(form.get(), name + "_results");
    }

    test::TWindowEnvironment environment;
    // The products the program ships, as its RAID window lists them.
    const TRAIDProductsFile raidProducts{std::string(VESTREL_SOURCE_DIR) + "/resources/raidproducts.ini"};
    std::unique_ptr<TForm1> form;
    int looks = 0;
    const char* shots_ = std::getenv("VESTREL_WINDOWS_SCREENSHOTS");

private:
    test::TempDir disks_;
    test::TSampleDisksRoot sampleRoot_{disks_.path().string()};
};

TEST_P(WindowWalkTest, EveryWindowLiesWholeOnTheScreenAndReadsWhole)
{
    if (!shots_ || QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under windows_x11.sh only";
    open();
    look(form.get(), "welcome");
    clickContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardChooseMediaType);
    look(form.get(), "medium");
    form->ChooserMediaType->SetSelected(form->ChooserMediaType->GetItem(0));
    clickContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
    ASSERT_TRUE(test::QtPumpUntil([&] { return chooseSource("sample_disk"); }, 20000));
    look(form.get(), "disks");

    // The tool windows of the disk list.
    form->action("ActionDiskInfo")->trigger();
    look(form->FormDiskInfo, "diskinfo");
    form->FormDiskInfo->hide();
    form->action("ActionViewDisk")->trigger();
    look(FormDiskViewer, "diskviewer");
    EXPECT_EQ(FormDiskViewer->Editor->horizontalScrollBar()->maximum(), 0) << "the viewer's rows scroll sideways";
    FormSearch->show();
    look(FormSearch, "diskviewer_search");
    FormSearch->hide();
    FormOfs->show();
    look(FormOfs, "diskviewer_offsets");
    FormOfs->hide();
    FormDiskViewer->hide();
    lookAtModal([&] { form->action("ActionReconstructRAID")->trigger(); }, "raid", [&](QDialog& raid) {
        auto& form = static_cast<TRAIDForm&>(raid);
        test::ExpectComboChoicesWhole(*form.ComboBoxType, "raid");
        // Each row lists the same disks: the first shows whether a disk's
        // name and size read whole.
        test::ExpectComboChoicesWhole(*form.DiskCombos[0], "raid member");
        EXPECT_GT(form.DiskCombos[0]->count(), 1) << "the RAID window lists no disk";
    });
    lookAtModal([&] { form->action("ActionOptions")->trigger(); }, "options", [&](QDialog&) {
        // Each page of the options, the sections' own pages among them.
        std::vector<QTreeWidgetItem*> items;
        for (QTreeWidgetItemIterator it(OptionsForm->TreeView1); *it; ++it) items.push_back(*it);
        for (size_t i = 0; i < items.size(); ++i) {
            OptionsForm->TreeView1->setCurrentItem(items[i]);
            look(OptionsForm, "options_" + std::to_string(i));
        }
    });
    lookAtModal([&] { form->action("ActionLanguage")->trigger(); }, "language");
    lookAtModal([&] { form->action("ActionRemoteRecovery")->trigger(); }, "remote");
    lookAtModal([&] { form->action("ActionAbout")->trigger(); }, "about");

    // The disk tools: the page, the destination list of the copy and the
    // wipe's first question.
    toScenario("sample_disk", scenario::diskTools, "");
    clickContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardDiskTools);
    look(form.get(), "disktools");
    for (TChooserItem* item : form->ChooserDiskTools->Items)
        if (item->Tag == disktool::copyDisk) form->ChooserDiskTools->SetSelected(item);
    form->ChooserDiskToolsChange();
    // The copy's destination is chosen in the disk list.
    clickContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
    look(form.get(), "copy_destination");
    // The wipe's first question, as the message box the program asks it in
    // (the sample disks are images, which no tool writes).
    lookAtModal([&] {
        form->prompt().ask(TPromptKind::Confirmation, Translate("other_question"),
                           TranslateFmt("other_wipediskwarning", DiskDisplayName(*form->SourceDisk), "64.00M"),
                           {TPromptButton::Yes, TPromptButton::No});
    }, "wipe_question");
    ProgressForm->setTitle(Translate("other_wipingdisk"));
    ProgressForm->setText(form->SourceDisk ? DiskDisplayName(*form->SourceDisk) : std::string());
    ProgressForm->show();
    look(ProgressForm, "progress");
    ProgressForm->hide();
    backTo(form->TabSheetWizardScenario);
    for (TChooserItem* item : form->ChooserScenario->Items)
        if (item->Tag == scenario::explore) form->ChooserScenario->SetSelected(item);

    // The surface scan, its SMART report and its list of bad blocks.
    toScenario("sample_fat16", scenario::diskDiags, "");
    for (int step = 0; step < 3 && form->currentPage() != form->TabSheetWizardDiskDiags; ++step) clickContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardDiskDiags);
    form->ButtonStartStopScan->click();
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->ActionGoBack->isEnabled(); }, 120000));
    look(form.get(), "surfacescan");
    form->ButtonSMARTClick();
    look(form->FormSMART, "smart");
    form->FormSMART->hide();
    form->BadBlksFrm->show();
    look(form->BadBlksFrm, "badblocks");
    form->BadBlksFrm->hide();

    // A formatted disk: rebuilt volumes and lost folders in the results,
    // then a found file's properties, contents and the scan's report.
    toScenario("sample_disk", scenario::formatted, "scenario");
    scanToResults("formatted");
    auto [file, folderOfFile] = firstFile();
    ASSERT_NE(file, nullptr) << "the disk holds a file";
    showFolder(folderOfFile);
    look(form.get(), "formatted_folder");
    form->setCurrItem(file);
    form->ActionPropertiesExecute();
    // Their names and values wrap in their cells and read whole.
    look(form->FormProperties, "properties", false);
    test::ExpectWrappedCellsWhole(*form->FormProperties->findChild<QTableView*>(), "properties");
    form->FormProperties->hide();
    form->ActionViewExecute();
    look(form->ViewerForm, "fileviewer");
    form->ViewerForm->hide();
    // The report window over a log the file sink wrote, with no entry
    // added to the report: below the scan's summary it says so in its
    // longest sentence, which is scrolled into view and wraps whole at the
    // window's width.
    const fs::path report = environment.dir().path() / "report.txt";
    {
        TTextFileLogSink sink(TLogLevel::Info, report.string(), false, true);
        sink.Log(TLogLevel::Info, "TForm1.WizardContinue");
    }
    form->FormReport->ShowReport(report.string());
    QTextEdit* memo = form->FormReport->memo();
    const QTextBlock noEntries = memo->document()->find(QString::fromStdString(vestrel::tr("frmreport_noentries"))).block();
    ASSERT_TRUE(noEntries.isValid()) << "the report does not say that no entries were added";
    QTextCursor at(noEntries);
    at.movePosition(QTextCursor::EndOfBlock);
    memo->setTextCursor(at);
    memo->ensureCursorVisible();
    look(form->FormReport, "scanreport");
    EXPECT_EQ(memo->horizontalScrollBar()->maximum(), 0) << "the scan report scrolls sideways";
    const QRect shown = memo->viewport()->rect();
    const QRectF block = memo->document()->documentLayout()->blockBoundingRect(noEntries).translated(
        -memo->horizontalScrollBar()->value(), -memo->verticalScrollBar()->value());
    EXPECT_TRUE(QRectF(shown).contains(block)) << "the sentence is not shown whole: " << block.width() << "x"
                                               << block.height() << " at " << block.y() << " in " << shown.height();
    for (int line = 0; line < noEntries.layout()->lineCount(); ++line)
        EXPECT_LE(noEntries.layout()->lineAt(line).naturalTextWidth(), shown.width()) << "line " << line << " is cut";
    form->FormReport->hide();

    // The signature scan's categories of found pictures.
    toScenario("thumbs", scenario::deletedFiles, "");
    form->CheckBoxScenarioRAW->setChecked(true);
    scanToResults("signatures");
    // The found pictures, by their kind and state.
    auto [picture, pictures] = firstFile();
    ASSERT_NE(picture, nullptr) << "the stick holds pictures";
    showFolder(pictures);
    look(form.get(), "signatures_folder");
    EXPECT_GE(looks, 30);
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowWalkTest, ::testing::Values("en", "de"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace vestrel
