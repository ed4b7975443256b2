// SPDX-License-Identifier: GPL-3.0-or-later
// The window's tool bar: eleven buttons bound to their actions, each showing
// its picture from the "images" folder beside the program or, without one,
// its caption; the buttons the pages show; the search panel.
#include <gtest/gtest.h>

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <filesystem>
#include <set>
#include <string>

#include <unistd.h>

#include "browsers/texts.h"
#include "core/programenvironment.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// One row ties a button's object name to the name form->action() looks its command up by and to
// the base name of its picture, which PicturePath completes with folder and ".png".
struct TExpectedButton {
    const char* name;
    const char* action;
    const char* picture;
};

// The rows stand in the tool bar's order from left to right, because the first test compares the
// i-th button found with the i-th row. A new button therefore needs its row at the matching place,
// not at the end.
const std::vector<TExpectedButton>& ExpectedButtons()
{
    static const std::vector<TExpectedButton> buttons{
        {"ToolButtonOptions", "ActionOptions", "tb_options"},
        {"ToolButtonRefreshDiskList", "ActionRefreshDiskTree", "tb_refresh"},
        {"ToolButtonHelp", "ActionHelp", "tb_help"},
        {"ToolButtonRAID", "ActionReconstructRAID", "tb_raid"},
        {"ToolButtonSave", "ActionSave", "tb_save"},
        {"ToolButtonCreateImageFile", "ActionCreateImageFile", "tb_createimage"},
        {"ToolButtonLoadImageFile", "ActionLoadImageFile", "tb_loadimage"},
        {"ToolButtonWipe", "ActionWipeItem", "tb_wipe"},
        {"ToolButtonOpenSavePath", "ActionOpenSavePath", "tb_opensavepath"},
        {"ToolButtonAbout", "ActionAbout", "tb_about"},
        {"ToolButtonEmail", "ActionEmailRec", "tb_emailrecovery"},
    };
    return buttons;
}

// Builds the path only; whether a picture is there is for the caller to check. "tb_save" becomes
// images/tb_save.png beside the test program.
fs::path PicturePath(const std::string& name) { return fs::path(GetExeDir()) / "images" / (name + ".png"); }

// The tool bar's buttons from left to right.
std::vector<QToolButton*> ButtonsInOrder(TForm1& form)
{
    // findChildren goes through the whole subtree in the order of the object tree, which need not
    // be the order on screen; hence the sort below.
    const QList<QToolButton*> found = form.ToolBar1->findChildren<QToolButton*>();
    std::vector<QToolButton*> buttons(found.begin(), found.end());
    // A QToolBar also holds tool buttons of its own, such as the one for items that do not fit;
    // the name's prefix keeps them out.
    std::erase_if(buttons, [](QToolButton* button) { return !button->objectName().startsWith("ToolButton"); });
    // Positions are compared in the tool bar's coordinates, as x() alone counts from each button's
    // own parent. They mean something only once the bar is laid out, so the window has to be shown
    // first.
    std::sort(buttons.begin(), buttons.end(), [&](QToolButton* a, QToolButton* b) {
        return a->mapTo(form.ToolBar1, QPoint()).x() < b->mapTo(form.ToolBar1, QPoint()).x();
    });
    return buttons;
}

class ToolBarTest : public ::testing::Test {
protected:
    ToolBarTest()
    {
        // The save button's picture when none is installed beside the test
        // program: one button shows a picture whatever the build installed.
        // Tests of this file run side by side, so the picture is written
        // under a name of this process and renamed into place whole, and it
        // stays: another test may be loading it.
        const fs::path save = PicturePath("tb_save");
        if (!fs::exists(save)) {
            fs::create_directories(save.parent_path());
            const fs::path partial = save.parent_path() / ("tb_save." + std::to_string(getpid()) + ".png");
            QImage picture(24, 24, QImage::Format_ARGB32);
            picture.fill(QColor(200, 30, 30));
            if (picture.save(QString::fromStdString(partial.string()), "PNG")) fs::rename(partial, save);
        }
        // Both settings are written before the form is created and activated, so that it starts
        // with them.
        environment.config().SetValue("main", "actionEmailRecVisible", "true");
        environment.config().SetValue("save", "disableSaveDialog", "true");
        form = std::make_unique<TForm1>();
        form->setProgressForm(new TProgressForm(form.get()));
        form->FormActivate();
    }
    ~ToolBarTest() override { form.reset(); }

    // Switches the page directly, without the wizard's navigation and its conditions, and then has
    // the tool bar worked out for it.
    void showPage(QWidget* page)
    {
        form->PageControlWizardContent->setCurrentWidget(page);
        form->updateToolbar();
    }

    std::set<std::string> shownButtons()
    {
        // isHidden() tells whether the button itself was hidden. isVisible() would be false for
        // all of them here, because the page test never shows the window.
        std::set<std::string> shown;
        for (const TExpectedButton& expected : ExpectedButtons())
            if (!form->ToolButtons[expected.name].button->isHidden()) shown.insert(expected.name);
        return shown;
    }

    // Declared before the form, so the environment exists when the form is built and outlives it.
    test::TWindowEnvironment environment;
    std::unique_ptr<TForm1> form;
};

TEST_F(ToolBarTest, ElevenButtonsShowTheirPictureOrCaptionAndTriggerTheirAction)
{
    // Every button shown at once, whatever the page allows.
    for (const TExpectedButton& expected : ExpectedButtons()) {
        form->action(expected.action)->setVisible(true);
        form->action(expected.action)->setEnabled(true);
        // What the page allows is kept apart from the action's own visibility, so both are set for
        // each button.
        form->setToolButtonPageAllows(expected.name, true);
    }
    // Wide enough for all eleven buttons in one row; one that did not fit would leave the bar and
    // fail the checks below.
    form->resize(1600, 768);
    form->show();
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->ToolBar1->isVisible(); }));
    const QImage shot = form->ToolBar1->grab().toImage();
    const std::vector<QToolButton*> buttons = ButtonsInOrder(*form);
    // The loops below index the expected rows by the buttons' positions, so a different count has
    // to stop the test here.
    ASSERT_EQ(buttons.size(), ExpectedButtons().size());
    for (size_t i = 0; i < buttons.size(); ++i) {
        const TExpectedButton& expected = ExpectedButtons()[i];
        QToolButton* button = buttons[i];
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(button->objectName().toStdString(), expected.name) << "in the tool bar's order";
        EXPECT_TRUE(button->isVisible());
        // The branch depends on what the build installed, button by button. The fixture provides
        // the save picture, so that button is expected to take the first one.
        const bool hasPicture = fs::exists(PicturePath(expected.picture));
        if (hasPicture) {
            EXPECT_FALSE(button->icon().isNull()) << "its picture loaded";
            EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonIconOnly);
        } else {
            EXPECT_TRUE(button->icon().isNull());
            EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonTextOnly) << "the caption stands for the picture";
        }
        const QString caption = form->action(expected.action)->text();
        EXPECT_FALSE(caption.isEmpty());
        EXPECT_FALSE(caption.startsWith("action_")) << "a text, not its key";
        EXPECT_EQ(button->text(), caption);
        // The grab shows something drawn on the button: more than one colour.
        const QRect area(button->mapTo(form->ToolBar1, QPoint()), button->size());
        // QImage::copy fills what lies beyond the image with blank pixels, which would count as a
        // colour of their own.
        ASSERT_TRUE(shot.rect().contains(area)) << "the button lies inside the tool bar";
        std::set<QRgb> colours;
        const QImage part = shot.copy(area);
        for (int y = 0; y < part.height(); ++y)
            for (int x = 0; x < part.width(); ++x) colours.insert(part.pixel(x, y));
        // At least three different colours are needed: a plain face with a border of one other
        // colour does not pass.
        EXPECT_GT(colours.size(), 2u) << (hasPicture ? "picture" : "caption") << " drawn";
    }
    EXPECT_FALSE(form->ToolButtons["ToolButtonSave"].button->icon().isNull()) << "the save picture loaded";
    // The browse menu's own captions stay in the menu.
    EXPECT_EQ(form->ToolButtons["ToolButtonSave"].button->text().toStdString(), Translate("action_save"));
    EXPECT_EQ(form->ToolButtons["ToolButtonWipe"].button->text().toStdString(), Translate("action_wipeitem"));
    // The menu item and the button share the name ActionSave, yet the menu takes its text from
    // another key.
    EXPECT_EQ(form->PopupItems["ActionSave"]->text().toStdString(), Translate("popupmenumain_saveas"));

    // A click on a button triggers its action, and only that one; the
    // commands themselves are not run here.
    for (size_t i = 0; i < buttons.size(); ++i) {
        QAction* command = form->action(ExpectedButtons()[i].action);
        // The null arguments cut every receiver of the signal, so no real command opens a dialog
        // or touches a disk. This has to come before the spy is made, or the spy would be cut off
        // as well.
        QObject::disconnect(command, &QAction::triggered, nullptr, nullptr);
        QSignalSpy triggered(command, &QAction::triggered);
        QTest::mouseClick(buttons[i], Qt::LeftButton);
        EXPECT_EQ(triggered.count(), 1) << ExpectedButtons()[i].name;
    }

    // A disabled action disables its button.
    form->action("ActionAbout")->setEnabled(false);
    // updateToolbar() is not called in between: the change has to reach the button from the action
    // itself.
    EXPECT_FALSE(form->ToolButtons["ToolButtonAbout"].button->isEnabled());
}

// The sets are compared whole, so a button too many fails just as a missing one does.
TEST_F(ToolBarTest, EachPageShowsItsButtonsAndTheResultsPageTheSearchPanel)
{
    using Names = std::set<std::string>;
    const Names always{"ToolButtonOptions", "ToolButtonRefreshDiskList", "ToolButtonHelp", "ToolButtonAbout",
                       "ToolButtonEmail"};
    // Takes its argument by value and adds the common names: the two image buttons and the five
    // common ones make seven.
    const auto with = [&](Names extra) {
        extra.insert(always.begin(), always.end());
        return extra;
    };
    showPage(form->TabSheetWizardWelcome);
    EXPECT_EQ(shownButtons(), always);
    EXPECT_TRUE(form->PanelSearch->isHidden());
    // On the welcome page the refresh button is shown but its action is disabled; the disk list
    // below enables it.
    EXPECT_FALSE(form->action("ActionRefreshDiskTree")->isEnabled());

    showPage(form->TabSheetWizardSelectVolume);
    EXPECT_EQ(shownButtons(), with({"ToolButtonCreateImageFile", "ToolButtonLoadImageFile"}));
    EXPECT_TRUE(form->ToolButtons["ToolButtonRefreshDiskList"].button->isEnabled());
    EXPECT_FALSE(form->ToolButtons["ToolButtonCreateImageFile"].button->isEnabled()) << "no source disk";

    showPage(form->TabSheetWizardRecover);
    EXPECT_EQ(shownButtons(), with({"ToolButtonSave", "ToolButtonWipe", "ToolButtonOpenSavePath"}));
    EXPECT_FALSE(form->PanelSearch->isHidden());
    EXPECT_EQ(form->EditSearch->maxLength(), 1024);
    EXPECT_TRUE(form->ToolBar1->isAncestorOf(form->EditSearch)) << "the search panel sits in the tool bar";
}

// Builds its own form instead of using the fixture, whose constructor has already activated one
// before a test could change the settings.
TEST(ToolBarConfigTest, AButtonSwitchedOffStaysHidden)
{
    test::TWindowEnvironment environment;
    environment.config().SetValue("main", "ToolButtonSaveVisible", "false");
    environment.config().SetValue("main", "ToolButtonAboutVisible", "false");
    TForm1 form;
    form.setProgressForm(new TProgressForm(&form));
    form.FormActivate();
    // The results page is one that shows the save button by default, so only the setting can
    // account for its absence.
    form.PageControlWizardContent->setCurrentWidget(form.TabSheetWizardRecover);
    form.updateToolbar();
    EXPECT_TRUE(form.action("ActionSave")->isVisible()) << "the menu keeps the command";
    EXPECT_TRUE(form.ToolButtons["ToolButtonSave"].button->isHidden());
    EXPECT_TRUE(form.ToolButtons["ToolButtonAbout"].button->isHidden());
    // The counter-check: a button that was not switched off still shows, so the bar is not simply
    // empty.
    EXPECT_FALSE(form.ToolButtons["ToolButtonHelp"].button->isHidden());
}

}  // namespace
}  // namespace vestrel
