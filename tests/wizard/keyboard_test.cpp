// SPDX-License-Identifier: GPL-3.0-or-later
// The window as a user drives it by the keyboard, and the language chosen
// while it runs: Tab walks the page, the arrow keys move the choosers,
// Escape and Return answer the dialogs, the table shows its sort order,
// Back from the results asks first when files are ticked, and a language
// chosen from the menu applies to every text, Qt's own and the formats of
// dates and numbers at once.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <map>
#include <regex>
#include <set>

#include "browsers/tablebrowser.h"
#include "browsers/texts.h"
#include "browsers/userprompt.h"
#include "core/filetimes.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/texts.h"
#include "disks/diskmanager.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "tools/languagewindow.h"
#include "wizard/chooser.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizard/qtlanguage.h"
#include "wizard/qtmodels.h"
#include "wizard/resulttreemodel.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

class TKeyboardPrompt final : public IUserPrompt {
public:
    TPromptButton ask(TPromptKind, const std::string&, const std::string& text,
                      const std::vector<TPromptButton>& buttons) override
    {
        asked.push_back(text);
        const bool offersNo = std::find(buttons.begin(), buttons.end(), TPromptButton::No) != buttons.end();
        return offersNo ? answer : TPromptButton::OK;
    }
    std::optional<std::string> chooseFolder(const std::string&, const std::string&) override { return std::nullopt; }
    TPromptButton answer = TPromptButton::No;
    std::vector<std::string> asked;
};

class KeyboardTest : public ::testing::Test {
protected:
    ~KeyboardTest() override { form.reset(); }

    void open()
    {
        form = std::make_unique<TForm1>();
        form->setProgressForm(new TProgressForm(form.get()));
        form->setUserPrompt(&prompt);
        form->FormActivate();
        // The machine's own device events (other tests attach loop devices)
        // would grey the navigation for their wait at any key; the tests
        // that need an event make it themselves.
        if (form->DeviceNotifier) form->DeviceNotifier->setEnabled(false);
        form->show();
        ASSERT_TRUE(test::QtPumpUntil([&] { return form->isVisible(); }));
        if (form->DeviceRefreshCountdown > 0) {
            form->DeviceRefreshCountdown = 0;
            form->TimerUSBUpdateTimer();
        }
    }

    // A deleted-files scan of the road's FAT image, shown on the result page.
    void scan()
    {
        open();
        TDisk* disk = form->DiskManager->addImageDisk(
            test::FixturePath("wizard_road", "road/images/road_fat.img").string(), false);
        ASSERT_NE(disk, nullptr);
        form->SourceDisk = disk;
        ASSERT_TRUE(form->Recovery->setDisk(disk));
        form->Recovery->scanType = TScanType::scanDeletedFiles;
        form->Recovery->fileSystems = FileSystemBit(TFileSystemType::FAT);
        form->runLongCommand("op_deletedscan", "gui_progress", [&] { return form->Recovery->startScan(); });
        form->setTreeModel(std::make_unique<TVolumeTreeModel>(form->Recovery.get()));
        form->setWizardContentPage(form->TabSheetWizardRecover);
        form->updateWizardNavControls();
        form->FolderTree->setCurrentIndex(form->FolderTreeModel->index(0, 0));
    }

    test::TWindowEnvironment environment;
    TKeyboardPrompt prompt;
    std::unique_ptr<TForm1> form;
};

TEST_F(KeyboardTest, TabWalksThePageAndTheArrowKeysMoveTheMediumChooser)
{
    open();
    QTest::mouseClick(form->BitBtnWizardContinue, Qt::LeftButton);
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardChooseMediaType);
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    // The button that opened the page would pass an arrow key on as a Tab.
    EXPECT_EQ(QApplication::focusWidget(), form->ChooserMediaType) << "the chooser has the keys as its page opens";
    const QString firstHint = form->LabelWizardChooseMediaInfo->text();
    // Through the window, as the window system delivers it.
    QTest::keyClick(form->windowHandle(), Qt::Key_Right);
    EXPECT_EQ(form->ChooserMediaType->GetSelectedIndex(), 1) << "the first arrow key moves the choice";
    EXPECT_NE(form->LabelWizardChooseMediaInfo->text().toStdString(), firstHint.toStdString()) << "the page follows the new choice";

    std::set<QWidget*> reached;
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : form.get(), Qt::Key_Tab);
        reached.insert(QApplication::focusWidget());
    }
    EXPECT_TRUE(reached.count(form->ChooserMediaType)) << "the chooser takes the focus";
    EXPECT_TRUE(reached.count(form->BitBtnWizardContinue));
    EXPECT_TRUE(reached.count(form->BitBtnWizardBack));

    form->ChooserMediaType->setFocus();
    QTest::keyClick(form->ChooserMediaType, Qt::Key_Left);
    EXPECT_EQ(form->ChooserMediaType->GetSelectedIndex(), 0);
    QTest::keyClick(form->ChooserMediaType, Qt::Key_Return);
    EXPECT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume) << "Return continues as a double click does";
}

// A button reached by Tab answers Return as it answers the space bar: Back
// on the result page, Continue and Back on the medium page.
TEST_F(KeyboardTest, AButtonReachedByTabAnswersReturn)
{
    scan();
    if (HasFatalFailure()) return;
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->BitBtnWizardBack->isEnabled(); }, 120000));
    form->BitBtnWizardBack->setFocus();
    QTest::keyClick(form->windowHandle(), Qt::Key_Return);
    EXPECT_NE(form->currentPage(), form->TabSheetWizardRecover) << "Return on Back goes back";

    form->setWizardContentPage(form->TabSheetWizardChooseMediaType);
    form->updateWizardNavControls();
    for (QPushButton* button : {form->BitBtnWizardContinue, form->BitBtnWizardBack}) {
        ASSERT_TRUE(button->isEnabled());
        button->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), button);
        QTest::keyClick(form->windowHandle(), Qt::Key_Return);
        EXPECT_NE(form->currentPage(), form->TabSheetWizardChooseMediaType) << button->text().toStdString();
        form->setWizardContentPage(form->TabSheetWizardChooseMediaType);
        form->updateWizardNavControls();
    }
}

TEST_F(KeyboardTest, EscapeAndReturnAnswerTheDialogs)
{
    TLanguageForm language;
    language.show();
    ASSERT_TRUE(test::QtPumpUntil([&] { return language.isVisible(); }));
    QTest::keyClick(&language, Qt::Key_Escape);
    EXPECT_FALSE(language.isVisible()) << "Escape closes the language window";
    language.show();
    ASSERT_TRUE(test::QtPumpUntil([&] { return language.isVisible(); }));
    QTest::keyClick(language.ComboBox1, Qt::Key_Return);
    EXPECT_FALSE(language.isVisible());
    EXPECT_EQ(language.result(), QDialog::Accepted) << "Return takes the default button";

    // A question: Escape answers No, Return the first answer.
    TQtUserPrompt questions(nullptr);
    for (const auto& [key, expected] : {std::pair{Qt::Key_Escape, TPromptButton::No}, std::pair{Qt::Key_Return, TPromptButton::Yes}}) {
        QTimer::singleShot(50, [key = key] {
            if (QWidget* box = QApplication::activeModalWidget()) QTest::keyClick(box, key);
        });
        EXPECT_EQ(questions.ask(TPromptKind::Confirmation, "?", "Go on?", {TPromptButton::Yes, TPromptButton::No}), expected)
            << "key " << key;
    }
}

// The save-file dialog offers a name; a folder typed over it and Save save
// under the offered name in that folder, as a file name typed saves under
// that name.
TEST(SaveFileDialogTest, AFolderTypedForTheNameSavesUnderTheOfferedNameInIt)
{
    test::TWindowEnvironment environment;
    const test::TempDir dir;
    std::filesystem::create_directories(dir / "photos");
    TQtUserPrompt prompt(nullptr);
    for (const auto& [typed, expected] :
         {std::pair{(dir / "photos").string(), (dir / "photos" / "IMG_0001.JPG").string()},
          std::pair{(dir / "photos").string() + "/", (dir / "photos" / "IMG_0001.JPG").string()},
          std::pair{(dir / "photos" / "renamed.jpg").string(), (dir / "photos" / "renamed.jpg").string()}}) {
        SCOPED_TRACE(typed);
        bool typedIn = false;
        prompt.onSaveDialogShown = [&, typed = typed](QFileDialog& dialog) {
            auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
            if (!name) {
                dialog.reject();
                return;
            }
            name->selectAll();
            QTest::keyClicks(name, QString::fromStdString(typed));
            typedIn = true;
            auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
            QPushButton* save = buttons ? buttons->button(QDialogButtonBox::Save) : nullptr;
            if (!save && buttons && !buttons->buttons().isEmpty())
                save = qobject_cast<QPushButton*>(buttons->buttons().front());
            if (!save || !save->isEnabled()) {
                dialog.reject();
                return;
            }
            save->click();
            // The plain dialog changes into the folder and waits: this one
            // must have ended.
            if (dialog.isVisible()) dialog.reject();
        };
        const std::optional<std::string> chosen = prompt.chooseSaveFile("Save", dir.path().string(), "IMG_0001.JPG", "");
        ASSERT_TRUE(typedIn) << "the dialog has no file-name field";
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(std::filesystem::path(*chosen).lexically_normal(), std::filesystem::path(expected));
    }
}

// A letter typed in the result table moves to the next name that begins
// with it; the log has one line at INFO for each key.
TEST_F(KeyboardTest, EachKeyTypedInTheTableIsLoggedOnce)
{
    scan();
    if (HasFatalFailure()) return;
    TLogger logger;
    logger.SetLogLevel(TLogLevel::Info);
    std::vector<std::string> lines;
    logger.AddSink(std::make_unique<TCallbackLogSink>(TLogLevel::Debug2, [&](TLogLevel level, const std::string& line) {
        if (level <= TLogLevel::Info && (line.find("keypress") != std::string::npos ||
                                          line.find("SelectNextItemBeginningWithChar") != std::string::npos))
            lines.push_back(line);
    }));
    TLogger* previous = globalLogger;
    globalLogger = &logger;
    form->activateWindow();
    form->NewFileListGrid->setFocus();
    for (const char key : {'x', 'x', 'q'}) QTest::keyClick(form->NewFileListGrid, key);
    globalLogger = previous;
    std::string shown;
    for (const std::string& line : lines) shown += line + "\n";
    ASSERT_EQ(lines.size(), 3u) << shown;
    EXPECT_NE(lines[2].find("keypress: q"), std::string::npos) << shown;
}

TEST_F(KeyboardTest, TheTableShowsItsSortOrderAndBackFromTicksAsksFirst)
{
    scan();
    if (HasFatalFailure()) return;
    QHeaderView* header = form->NewFileListGrid->horizontalHeader();
    EXPECT_TRUE(header->isSortIndicatorShown());
    EXPECT_EQ(header->sortIndicatorSection(), TVolumeTableModel::colName);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    form->NewfileListGridHeaderClick(TVolumeTableModel::colName);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    form->NewfileListGridHeaderClick(TVolumeTableModel::colSize);
    EXPECT_EQ(header->sortIndicatorSection(), TVolumeTableModel::colSize);

    // Continue is hidden here, and keeps its place: Back stays where it is on
    // every other page.
    EXPECT_FALSE(form->BitBtnWizardContinue->isVisible());
    const int backRight = form->BitBtnWizardBack->geometry().right();
    EXPECT_LT(backRight, form->BitBtnWizardContinue->geometry().left());

    // Nothing ticked: Back asks nothing.
    ASSERT_GT(form->TableModel->getRowCount(), 0);
    TVolumeItem* root = form->Recovery->getRootItem();
    ASSERT_FALSE(root->isChecked() || root->isCheckedMixed());
    form->SetItemCheckState(1, 1);
    ASSERT_TRUE(root->isChecked() || root->isCheckedMixed()) << "the top of the results shows the tick";
    prompt.answer = TPromptButton::No;
    const size_t asked = prompt.asked.size();
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->BitBtnWizardBack->isEnabled(); }, 120000));
    form->WizardGoBack();
    ASSERT_EQ(prompt.asked.size(), asked + 1) << "Back asks when items are ticked";
    EXPECT_EQ(prompt.asked.back(), Translate("other_confirmleaveresults"));
    EXPECT_EQ(form->currentPage(), form->TabSheetWizardRecover) << "No stays on the results";
    EXPECT_EQ(form->GetItemCheckState(1), 1) << "and keeps the tick";
    prompt.answer = TPromptButton::Yes;
    // The scan was of the deleted-files scenario.
    TChooserItem* deleted = form->ChooserScenario->addItem();
    deleted->Tag = scenario::deletedFiles;
    form->ChooserScenario->SelectedItem = deleted;
    form->WizardGoBack();
    EXPECT_NE(form->currentPage(), form->TabSheetWizardRecover);

    // Going back was agreed to with the results' loss: Continue scans again
    // without asking a second time.
    const auto rescanQuestions = [&] {
        return std::count(prompt.asked.begin(), prompt.asked.end(), Translate("wiz_rescan"));
    };
    const size_t askedOnBack = prompt.asked.size();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardCheck);
    form->WizardContinue();
    EXPECT_EQ(form->currentPage(), form->TabSheetWizardRecover);
    EXPECT_EQ(rescanQuestions(), 0);
    EXPECT_EQ(std::count(prompt.asked.begin() + static_cast<std::ptrdiff_t>(askedOnBack), prompt.asked.end(),
                         Translate("other_confirmleaveresults")),
              0);

    // Nothing ticked: Back asks nothing, and Continue asks once whether the
    // results shown are to go.
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->BitBtnWizardBack->isEnabled(); }, 120000));
    const size_t askedAfterScan = prompt.asked.size();
    form->WizardGoBack();
    ASSERT_EQ(prompt.asked.size(), askedAfterScan);
    form->WizardContinue();
    EXPECT_EQ(rescanQuestions(), 1);
}

TEST_F(KeyboardTest, ALanguageChosenFromTheMenuAppliesAtOnce)
{
    open();
    QAction* choose = form->action("ActionLanguage");
    ASSERT_NE(choose, nullptr);
    EXPECT_TRUE(form->Menus["MenuItemExtras"]->actions().contains(choose)) << "Extras offers the language window";
    // Each command in one menu: "Disk information" stood in Extras and in Expert.
    std::map<QAction*, int> menusOf;
    for (const auto& [name, menu] : form->Menus)
        for (QAction* action : menu->actions())
            if (!action->isSeparator()) ++menusOf[action];
    EXPECT_EQ(menusOf[form->action("ActionDiskInfo")], 1);
    auto* window = new TLanguageForm(form.get());
    form->setLanguageForm(window);
    const int german = window->ComboBox1->findText("Deutsch");
    ASSERT_GE(german, 0);
    const int english = window->ComboBox1->findText("English");

    window->ComboBox1->setCurrentIndex(german);
    EXPECT_EQ(form->BitBtnWizardContinue->text(), QText("wiz_continue"));
    EXPECT_EQ(form->BitBtnWizardContinue->text().toStdString(), "Weiter");
    EXPECT_EQ(form->ChooserMediaType->GetItem(0)->Caption, Translate("media_harddrive"));
    EXPECT_EQ(choose->text(), QText("action_language"));
    EXPECT_EQ(SizeToText(1536), "1,50K") << "German writes a decimal comma";
    // 2024-05-01 10:00 UTC, in the machine's zone: day, month, year.
    EXPECT_TRUE(std::regex_match(UnixTimeToText(1714557600), std::regex(R"(\d\d\.\d\d\.\d\d \d\d?:\d\d:\d\d)")))
        << UnixTimeToText(1714557600);
    if (QCoreApplication::translate("QPlatformTheme", "Cancel") == "Cancel" &&
        !std::filesystem::exists("/usr/share/qt6/translations/qtbase_de.qm"))
        ADD_FAILURE() << "qt6-translations-l10n is missing (scripts/setup installs it)";
    else
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel").toStdString(), "Abbrechen")
            << "Qt's own buttons speak German";

    window->ComboBox1->setCurrentIndex(english);
    EXPECT_EQ(form->BitBtnWizardContinue->text().toStdString(), "Continue");
    EXPECT_EQ(SizeToText(1536), "1.50K");
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel").toStdString(), "Cancel");
}

// A new language re-words the result page: the results stay, nothing is
// asked, and the header keeps what it said, in the new words.
TEST_F(KeyboardTest, ALanguageChosenOnTheResultsKeepsThemAndAsksNothing)
{
    scan();
    if (HasFatalFailure()) return;
    const TResultTreeModel* results = form->FolderTreeModel;
    ASSERT_NE(results, nullptr);
    const int rows = results->rowCount();
    ASSERT_GT(rows, 0);
    const std::string title = form->LabelWizardHeaderTitle->text().toStdString();
    prompt.asked.clear();  // the scan's end was told
    ASSERT_TRUE(globalLanguage->setLocale("de"));
    form->applyLanguage();
    EXPECT_TRUE(prompt.asked.empty()) << "asked: " << (prompt.asked.empty() ? "" : prompt.asked.front());
    EXPECT_EQ(form->currentPage(), form->TabSheetWizardRecover);
    EXPECT_EQ(form->FolderTreeModel, results) << "the results stay";
    EXPECT_EQ(form->FolderTreeModel ? form->FolderTreeModel->rowCount() : 0, rows);
    EXPECT_EQ(form->LabelWizardHeaderTitle->text().toStdString(), Translate("wiz_save"));
    EXPECT_NE(form->LabelWizardHeaderTitle->text().toStdString(), title) << "in German";
    ASSERT_TRUE(globalLanguage->setLocale("en"));
    form->applyLanguage();
    EXPECT_EQ(form->LabelWizardHeaderTitle->text().toStdString(), title);
}

// The disk list with the road's FAT image listed and nothing chosen, the
// window active so that keys arrive as the window system delivers them.
class DiskListKeysTest : public KeyboardTest {
protected:
    void SetUp() override
    {
        open();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
        QTest::keyClick(form->windowHandle(), Qt::Key_Return);
        ASSERT_EQ(form->currentPage(), form->TabSheetWizardChooseMediaType) << "Return on the welcome page continues";
        form->ChooserMediaType->SetSelected(form->ChooserMediaType->GetItem(0));
        form->WizardContinue();
        ASSERT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
        disk = form->DiskManager->addImageDisk(
            test::FixturePath("wizard_road", "road/images/road_fat.img").string(), false);
        ASSERT_NE(disk, nullptr);
        form->updateDiskTreeSelVol();
        row = rowOf(disk);
        ASSERT_TRUE(row.isValid());
        form->SourceDiskTree->scrollTo(row);
    }

    QModelIndex rowOf(TDisk* wanted, const QModelIndex& parent = {}) const
    {
        TQtTreeModel& model = *form->SourceDiskModel;
        for (int i = 0; i < model.rowCount(parent); ++i) {
            const QModelIndex index = model.index(i, 0, parent);
            if (model.objectAt(index) == wanted) return index;
            if (const QModelIndex below = rowOf(wanted, index); below.isValid()) return below;
        }
        return {};
    }

    QPoint centreOf(const QModelIndex& index) const { return form->SourceDiskTree->visualRect(index).center(); }

    TDisk* disk = nullptr;
    QModelIndex row;
};

TEST_F(DiskListKeysTest, ReturnContinuesOnlyOnceADiskIsChosen)
{
    form->SourceDiskTree->setFocus();
    QTest::keyClick(form->windowHandle(), Qt::Key_Return);
    EXPECT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume) << "no disk is chosen: Continue is off";
    form->SourceDiskTree->setCurrentIndex(row);
    ASSERT_TRUE(form->ActionContinue->isEnabled());
    QTest::keyClick(form->windowHandle(), Qt::Key_Return);
    EXPECT_EQ(form->currentPage(), form->TabSheetWizardScenario);
}

TEST_F(DiskListKeysTest, ADoubleClickOnADiskContinues)
{
    // A double click: the press that chooses the row, then the second one.
    QTest::mouseClick(form->SourceDiskTree->viewport(), Qt::LeftButton, {}, centreOf(row));
    EXPECT_EQ(form->SourceDisk, disk);
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume) << "one click only chooses";
    QTest::mouseDClick(form->SourceDiskTree->viewport(), Qt::LeftButton, {}, centreOf(row));
    EXPECT_EQ(form->currentPage(), form->TabSheetWizardScenario);
}

// During a device event's wait Continue is off: Ctrl+Right then does
// nothing, and above all does not move the choice to the disk's volume.
TEST_F(DiskListKeysTest, CtrlRightDuringADeviceWaitKeepsTheChoice)
{
    std::unique_ptr<TDisk> volume = std::make_unique<TPartition>("found volume", disk, 0, disk->getBlockCount() - 1);
    volume->setLost(true);
    ASSERT_TRUE(disk->addPartition(volume));
    form->updateDiskTreeSelVol();
    form->SourceDiskTree->setCurrentIndex(rowOf(disk));
    ASSERT_EQ(form->SourceDisk, disk);
    ASSERT_GT(form->SourceDiskModel->rowCount(rowOf(disk)), 0) << "the disk shows its volume below it";
    form->SourceDiskTree->setFocus();
    form->DevicePlugInOutEvent();
    ASSERT_FALSE(form->ActionContinue->isEnabled());
    QTest::keyClick(form->windowHandle(), Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(form->SourceDisk, disk) << "the choice moved to " << (form->SourceDisk ? form->SourceDisk->getName() : "nothing");
    EXPECT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
}

TEST_F(KeyboardTest, FixedDisksAreShownOrHiddenByAVisibleMenuEntryOnly)
{
    open();
    form->WizardContinue();
    form->WizardContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
    form->SourceDiskTree->setFocus();
    QTest::keyClick(form->SourceDiskTree, Qt::Key_H);
    EXPECT_EQ(environment.config().GetValue("media", "showFixed", "unset"), "unset") << "a letter switches nothing";

    QMenu* view = form->Menus["MenuItemView"];
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->title().toStdString(), "&View");
    EXPECT_TRUE(view->menuAction()->isVisible());
    QAction* entry = form->action("ActionShowFixedDisks");
    ASSERT_TRUE(view->actions().contains(entry));
    EXPECT_EQ(entry->text().toStdString(), "Show fixed disks");
    EXPECT_TRUE(entry->isCheckable());
    EXPECT_TRUE(entry->isChecked()) << "fixed disks are listed by default";
    EXPECT_EQ(entry->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_H)) << "the menu shows the shortcut";

    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QTest::keyClick(form->windowHandle(), Qt::Key_H, Qt::ControlModifier);
    EXPECT_FALSE(entry->isChecked());
    EXPECT_EQ(environment.config().GetValue("media", "showFixed", "unset"), "false");
    entry->trigger();
    EXPECT_TRUE(entry->isChecked());
    EXPECT_EQ(environment.config().GetValue("media", "showFixed", "unset"), "true");
}

TEST(QtLanguage, QtDatePatternsBecomeStrftimePatterns)
{
    struct {
        const char* qt;
        const char* strftime;
    } cases[] = {
        {"dd.MM.yy", "%d.%m.%y"},          {"M/d/yy", "%-m/%-d/%y"},          {"HH:mm:ss t", "%H:%M:%S"},
        {"h:mm:ss AP t", "%-I:%M:%S %p"},  {"yyyy-MM-dd", "%Y-%m-%d"},        {"d 'de' MMMM", "%-d de %B"},
        {"H'h'mm", "%-Hh%M"},
    };
    for (const auto& c : cases) EXPECT_EQ(StrftimePattern(QString::fromLatin1(c.qt)), c.strftime) << c.qt;
}

}  // namespace
}  // namespace vestrel
