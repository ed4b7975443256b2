// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's other commands through a scripted prompt and a
// recording shell: the About box's version, the help page beside the
// program, the e-mail command as an argument vector, the log file, the
// Debug menu's switches and crash, the options dialog's settings of the
// window, and the language chosen before the window shows its texts.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <fstream>

#include "browsers/userprompt.h"
#include "core/config.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/programenvironment.h"
#include "core/rescuemedium.h"
#include "disks/disks.h"
#include "tools/languagewindow.h"
#include "tools/optionswindow.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizard/shell.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// Answers each question with OK and keeps what was asked, so a command that prompts runs through
// unattended. A folder choice comes back as nullopt, meaning none was chosen.
class TOtherCommandsPrompt final : public IUserPrompt {
public:
    TPromptButton ask(TPromptKind, const std::string& caption, const std::string& text,
                      const std::vector<TPromptButton>&) override
    {
        // Caption and text go into one string, so a test can check both with a single comparison
        // or a prefix search.
        asked.push_back(caption + ": " + text);
        return TPromptButton::OK;
    }
    std::optional<std::string> chooseFolder(const std::string&, const std::string&) override { return std::nullopt; }
    std::vector<std::string> asked;
};

// Keeps what the window asks of the desktop; starts nothing.
class TRecordingShell final : public IShell {
public:
    void openFile(const std::string& path) override { calls.push_back({"open", path}); }
    void showInFolder(const std::string& path) override { calls.push_back({"show", path}); }
    void playMedia(const std::string& path) override { calls.push_back({"play", path}); }
    void showImage(const std::string& path) override { calls.push_back({"image", path}); }
    void openWebAddress(const std::string& address) override { calls.push_back({"web", address}); }
    // The argument vector is stored behind the word "run" without joining it, so a test can see
    // where one argument ends and the next begins. The 0 returned here is what the e-mail test
    // later finds in the log as "execution result=0".
    int64_t startProgram(const std::vector<std::string>& arguments, bool) override
    {
        std::vector<std::string> call{"run"};
        call.insert(call.end(), arguments.begin(), arguments.end());
        calls.push_back(call);
        return 0;
    }
    // One entry for each call, in order: the verb first, then its arguments, as in {"web",
    // address}.
    std::vector<std::vector<std::string>> calls;
};

// Swaps in its own logger for the length of a test and leaves the window to open(), so that a test
// can write settings before the window reads them.
class OtherCommandsTest : public ::testing::Test {
protected:
    OtherCommandsTest()
    {
        previousLogger_ = globalLogger;
        globalLogger = &logger_;
        logger_.SetLogLevel(TLogLevel::Info);
        // The sink takes lines down to Debug2, but the callback drops those above Info, so raising
        // the logger's level in a test does not fill the list with debug lines.
        logger_.AddSink(std::make_unique<TCallbackLogSink>(
            TLogLevel::Debug2, [this](TLogLevel level, const std::string& line) {
                if (level <= TLogLevel::Info) lines.push_back(line);
            }));
    }
    ~OtherCommandsTest() override
    {
        // The window goes first, while the fixture's logger is still the global one. Left to
        // member destruction it would outlive logger_, which is declared after it.
        form.reset();
        globalLogger = previousLogger_;
    }
    void open()
    {
        // A second call in the same test builds the new window before the assignment destroys the
        // old one, and options then points to the new window's dialog.
        form = std::make_unique<TForm1>();
        form->setProgressForm(new TProgressForm(form.get()));
        form->setUserPrompt(&prompt);
        form->setShell(&shell);
        options = new TOptionsForm(form.get());
        options->setUserPrompt(&prompt);
        form->setOptionsForm(options);
        // Activation comes last because it applies the saved options and sets the texts; the
        // prompt, the shell and the dialogs must be in place by then.
        form->FormActivate();
    }
    bool logged(const std::string& part) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }

    test::TWindowEnvironment env;
    TOtherCommandsPrompt prompt;
    TRecordingShell shell;
    std::vector<std::string> lines;
    std::unique_ptr<TForm1> form;
    // Created with the window as its parent, so the fixture does not delete it. It stays null in a
    // test that never calls open().
    TOptionsForm* options = nullptr;

private:
    // Declared after lines, so it is destroyed before the list its callback writes to.
    TLogger logger_;
    TLogger* previousLogger_ = nullptr;
};

TEST_F(OtherCommandsTest, AboutShowsTheProductItsBuildVersionAndLicence)
{
    env.config().SetValue("appname", "long", "Tavrel Recovery");
    env.config().SetInt64("version", "major", 1);
    open();
    form->action("ActionAbout")->trigger();
    ASSERT_EQ(prompt.asked.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The version
    // expected is the build's macro, not the major number 1 written to the settings above.
    EXPECT_EQ(prompt.asked[0].rfind(vestrel::tr("action_about") + ": Tavrel Recovery (" + VESTREL_VERSION + ")\r\n", 0), 0u)
        << prompt.asked[0];
    // The language changes while the window is open, and the licence must be named in both, so the
    // text has to be looked up at each trigger.
    for (const auto& language : {"de", "en"}) {
        ASSERT_TRUE(globalLanguage->setLocale(language));
        form->action("ActionAbout")->trigger();
        EXPECT_NE(prompt.asked.back().find("GNU General Public License"), std::string::npos) << language << ": " << prompt.asked.back();
    }
}

TEST_F(OtherCommandsTest, HelpOpensThePageBesideTheProgramAndF1ReachesIt)
{
    open();
    EXPECT_EQ(form->action("ActionHelp")->shortcut(), QKeySequence(Qt::Key_F1));
    form->action("ActionHelp")->trigger();
    ASSERT_EQ(shell.calls.size(), 1u);
    ASSERT_EQ(shell.calls[0].size(), 2u);
    EXPECT_EQ(shell.calls[0][0], "web");
    const std::string address = shell.calls[0][1];
    ASSERT_EQ(address.rfind("file://", 0), 0u);
    const fs::path page = address.substr(7);
    EXPECT_EQ(page.filename(), "index.html");
    EXPECT_EQ(page.parent_path().filename(), "help");
    // The build puts the page beside the program it tests.
    const fs::path shipped = fs::path(VESTREL_BINARY_DIR) / "bin" / "help" / "index.html";
    ASSERT_TRUE(fs::exists(shipped)) << shipped;
}

// The welcome page links to the web address the build was given, and to the
// help that ships with the program where it was given none, as the
// project has no web site of its own.
TEST_F(OtherCommandsTest, TheWelcomePageLinksToTheWebAddressOrElseToTheHelp)
{
    // The second field is the expected start of the opened address: just the scheme for the local
    // help, the whole address where one is configured.
    const struct {
        std::string address;
        std::string opened;
    } cases[] = {{"", "file://"}, {"https://recovery.our-company.test/", "https://recovery.our-company.test/"}};
    for (const auto& c : cases) {
        env.config().SetValue("web", "producturl", c.address);
        open();
        const std::string shown = form->LabelWizardWelcomeURL->text().toStdString();
        EXPECT_EQ(shown, c.address.empty() ? Translate("wiz_welcome_help") : c.address);
        // The shell is shared by both rounds; without clearing it the second click would be call
        // number two and the size check would fail.
        shell.calls.clear();
        QTest::mouseClick(form->LabelWizardWelcomeURL, Qt::LeftButton);
        ASSERT_EQ(shell.calls.size(), 1u) << shown;
        EXPECT_EQ(shell.calls[0][0], "web");
        EXPECT_EQ(shell.calls[0][1].rfind(c.opened, 0), 0u) << shell.calls[0][1];
        if (c.address.empty()) EXPECT_NE(shell.calls[0][1].find("/help/index.html"), std::string::npos) << shell.calls[0][1];
    }
}

// Each language's help page names every page of the wizard and every window
// as the window itself calls it, in that language.
TEST(HelpPagesTest, EachLanguagesPageNamesEveryPageAndWindowAsTheWindowsCallThem)
{
    // Keys rather than texts, so one list serves both languages. A caption changed in a language
    // file fails here until the help page follows.
    const char* const captions[] = {
        "wiz_media", "wiz_volume", "wiz_scenario", "wiz_savevol", "wiz_check", "wiz_scanning", "wiz_save",
        "wiz_wipe", "wiz_diskdiags", "wiz_disktools_title", "op_explore", "op_deleted", "op_formatted",
        "op_volumes", "prop_formcaption", "viewer_formcaption", "diskinfo_caption", "frmreport_caption",
        "action_saveFolderReport", "wipe_reportformcaption", "smart_formcaption", "diskviewer_caption",
        "diskviewer_ofsfrm_caption", "raid_caption", "opt_caption", "action_remoterecovery",
        "action_createimage", "action_restoreimage", "action_copydisk", "action_Refreshdisk", "action_wipedisk",
        "action_CleanupDisk"};
    for (const std::string locale : {"en", "de"}) {
        SCOPED_TRACE(locale);
        test::TWindowEnvironment environment(locale);
        // English is the page without a suffix: "en" gives index.html, "de" gives index_de.html.
        const fs::path page =
            fs::path(VESTREL_BINARY_DIR) / "bin" / "help" / (locale == "en" ? "index.html" : "index_" + locale + ".html");
        std::ifstream in(page);
        // The extra parentheses around the first iterator keep this from being read as a function
        // declaration. A file that cannot be opened gives an empty string, which the next check
        // catches.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(text.empty()) << page;
        EXPECT_NE(text.find("<html lang=\"" + locale + "\">"), std::string::npos);
        for (const char* key : captions) {
            std::string caption = tr(key);
            // Menu captions can carry an & before their shortcut letter, which is not part of the
            // name: "&Wipe" is searched as "Wipe".
            std::erase(caption, '&');
            EXPECT_NE(text.find(caption), std::string::npos) << key << ": " << caption;
        }
    }
    // Help in German opens the German page, where there is one beside the program.
    test::TWindowEnvironment german("de");
    const fs::path beside = fs::path(GetExeDir()) / "help" / "index_de.html";
    // Remembers whether the page was copied in by this test, so that a page already there is left
    // alone at the end.
    const bool made = !fs::exists(beside);
    if (made) {
        fs::create_directories(beside.parent_path());
        fs::copy_file(fs::path(VESTREL_BINARY_DIR) / "bin" / "help" / "index_de.html", beside);
    }
    // Cleans up in its destructor, so the copied page also goes when a later ASSERT leaves the
    // test early. The window is declared after it and is therefore gone before the file is.
    struct TRemove {
        fs::path page;
        bool made;
        ~TRemove()
        {
            if (!made) return;
            fs::remove(page);
            // With an error code the call reports a folder that is not empty instead of throwing
            // out of a destructor.
            std::error_code ignored;
            fs::remove(page.parent_path(), ignored);  // only when empty
        }
    } remove{beside, made};
    TRecordingShell shell;
    TForm1 form;
    form.setShell(&shell);
    // Called directly on a window that was never activated; the help command needs only the shell
    // here.
    form.ActionHelpExecute();
    ASSERT_EQ(shell.calls.size(), 1u);
    EXPECT_EQ(fs::path(shell.calls[0][1].substr(7)).filename(), "index_de.html");
}

TEST_F(OtherCommandsTest, TheEmailCommandKeepsAHomeFolderWithABlankAsOneArgument)
{
    const fs::path home = env.dir() / "my home";
    fs::create_directories(home);
    const char* previousHome = std::getenv("HOME");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    const std::string savedHome = previousHome ? previousHome : "";
    setenv("HOME", home.c_str(), 1);
    // Runs after each change of HOME, here and when it is put back, so that %homedir% follows the
    // new value.
    InitGlobalOSVars(false);
    env.config().SetValue("main", "win_emailRecoveryExecute", "mailer --attach %homedir%/report.txt -s \"found files\"");
    open();
    form->action("ActionEmailRec")->trigger();
    // Put back before the checks, since a failing ASSERT returns from the test and would leave the
    // changed folder to the tests after it.
    setenv("HOME", savedHome.c_str(), 1);
    InitGlobalOSVars(false);
    ASSERT_EQ(shell.calls.size(), 1u);
    // The quoted "found files" arrives as one argument without its quotes, and the blank in "my
    // home" does not split the path, so five arguments follow "run".
    EXPECT_EQ(shell.calls[0], (std::vector<std::string>{"run", "mailer", "--attach", home.string() + "/report.txt", "-s",
                                                       "found files"}));
    EXPECT_TRUE(logged("TForm1.ActionEmailRecExecute, execution result=0"));

    // With the default empty setting nothing is started.
    env.config().SetValue("main", "win_emailRecoveryExecute", "");
    // The same window is used again, so the command must read its setting at each trigger. The
    // result is -1 here, which tells "nothing started" from the shell's 0.
    form->action("ActionEmailRec")->trigger();
    EXPECT_EQ(shell.calls.size(), 1u);
    EXPECT_TRUE(logged("TForm1.ActionEmailRecExecute, execution result=-1"));
}

TEST_F(OtherCommandsTest, TheLogFileOpensOnTheDesktopOrTwiceUnderTheRescueCommand)
{
    const fs::path log = env.dir() / "vestrel log.txt";
    // Added to the fixture's logger, so it ends with the test. Its path, with a blank in the name,
    // is the one the command must hand over whole.
    globalLogger->AddSink(std::make_unique<TTextFileLogSink>(TLogLevel::Info, log.string(), false, true));
    open();
    form->action("ActionOpenLogFile")->trigger();
    ASSERT_EQ(shell.calls.size(), 1u);
    EXPECT_EQ(shell.calls[0], (std::vector<std::string>{"open", log.string()}));
    isRunningInWinPE = true;
    winPEopenLogExec = "viewer --follow";
    form->action("ActionOpenLogFile")->trigger();
    form->action("ActionOpenLogFile")->trigger();
    // These are globals that outlast the fixture, so they are reset before the first check that
    // could return early.
    ClearWinPEVariables();
    ASSERT_EQ(shell.calls.size(), 3u);
    // The configured command is split at its blank, while the log's path is appended as one last
    // argument.
    const std::vector<std::string> run{"run", "viewer", "--follow", log.string()};
    EXPECT_EQ(shell.calls[1], run);
    EXPECT_EQ(shell.calls[2], run);
}

// A copy started with -nologfile has no file to show: both commands say so.
TEST_F(OtherCommandsTest, WithoutALogFileTheLogAndReportCommandsSaySo)
{
    open();
    for (const char* command : {"ActionOpenLogFile", "ActionViewScanReport"}) {
        prompt.asked.clear();
        form->action(command)->trigger();
        ASSERT_EQ(prompt.asked.size(), 1u) << command;
        EXPECT_EQ(prompt.asked[0], vestrel::tr("gui_Information") + ": " + vestrel::tr("other_nologfile")) << command;
        // Comparing with tr() alone would also pass if the text were missing and both sides gave
        // the same substitute; this asks for the real wording.
        EXPECT_NE(prompt.asked[0].find("-nologfile"), std::string::npos) << prompt.asked[0];
    }
    EXPECT_TRUE(shell.calls.empty());
}

TEST_F(OtherCommandsTest, TheSimulationSwitchesToggleWithTheirCheckMarksAndACrashIsLogged)
{
    open();
    const bool readErrors = SimulateReadErrors;
    const bool corrupt = SimulateCorruptDisk;
    for (const char* name : {"ActionSimulateReadErrors", "ActionSimulateCorruptDisk"}) {
        QAction* command = form->action(name);
        ASSERT_TRUE(command->isCheckable());
        command->trigger();
        // The check mark is compared with the global itself, not with a fixed value, so the test
        // holds whatever the switch was at the start. The second trigger brings it back.
        EXPECT_EQ(command->isChecked(), std::string(name) == "ActionSimulateReadErrors" ? SimulateReadErrors : SimulateCorruptDisk);
        command->trigger();
        EXPECT_EQ(command->isChecked(), std::string(name) == "ActionSimulateReadErrors" ? SimulateReadErrors : SimulateCorruptDisk);
    }
    EXPECT_EQ(SimulateReadErrors, readErrors);
    EXPECT_EQ(SimulateCorruptDisk, corrupt);
    // The logged value is the one after the first toggle: starting from false, the line ends in 1.
    EXPECT_TRUE(logged("TForm1.ActionSimulateReadErrorsExecute: SIM_READ_ERRORS=" + std::to_string(readErrors ? 0 : 1)));

    form->action("ActionDebugSimCrash")->trigger();
    EXPECT_TRUE(logged("TForm1.ActionDebugSimCrashExecute: simulated crash"));
    // The program goes on: the next command runs.
    form->action("ActionDebugFull")->trigger();
    EXPECT_EQ(globalLogger->level(), TLogLevel::Debug);

    // Ctrl+T belongs to one action only, or Qt fires neither.
    int owners = 0;
    for (QAction* command : form->findChildren<QAction*>())
        owners += command->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_T));
    EXPECT_EQ(owners, 1);
}

TEST_F(OtherCommandsTest, TheOptionsDialogAppliesAtTheFirstActivationAndItsOkReachesTheWindow)
{
    env.config().SetValue("optionsform", "fastSkipBadBlocks", true);
    const TLogLevel level = globalLogger->level();
    open();
    EXPECT_TRUE(form->Recovery->hasOption(opt::fastSkipBadBlocks)) << "the saved settings reach the engine at once";
    EXPECT_EQ(globalLogger->level(), level) << "a dialog never shown chose no log level";
    EXPECT_FALSE(form->ExpertMode);
    bool helped = false;
    // The options command does not return until the dialog closes, so the clicks are queued
    // beforehand and run in the dialog's own event loop. OK comes last, as it ends the dialog and
    // lets trigger() return.
    QTimer::singleShot(0, options, [&] {
        options->CheckBoxExpert->setChecked(true);
        options->BitBtnHelp->click();
        // The dialog was given a prompt but no shell, so its Help button has to reach the shell
        // set on the main window.
        helped = !shell.calls.empty() && shell.calls.back()[0] == "web";
        options->BitBtnOk->click();
    });
    form->action("ActionOptions")->trigger();
    EXPECT_TRUE(helped);
    EXPECT_TRUE(form->ExpertMode) << "OK re-reads the window's own settings";
    EXPECT_EQ(env.config().GetValue("optionsform", "expertMode", ""), "true");
    EXPECT_NE(options->MimeTypes, nullptr) << "the signature scan's types are offered";
    EXPECT_FALSE(form->action("ActionCertMgr")->isVisible());
    // Compared with what DiskToolProgram() finds, so the test passes on a machine with such a tool
    // and on one without.
    EXPECT_EQ(form->action("ActionOSDiskAdmin")->isVisible(), !TForm1::DiskToolProgram().empty());
}

TEST_F(OtherCommandsTest, TheLanguageChosenInItsWindowIsTheOneTheWindowShows)
{
    // Built by hand instead of through open(), because the language must be chosen after
    // construction but before the first activation.
    form = std::make_unique<TForm1>();
    form->setProgressForm(new TProgressForm(form.get()));
    form->setUserPrompt(&prompt);
    TLanguageForm language;
    // Found by the name the language gives itself, not by position. findText returns -1 when there
    // is no such entry, hence the check for 0 or more.
    const int german = language.ComboBox1->findText(QString::fromStdString(LanguageSelfName("de")));
    ASSERT_GE(german, 0) << "the program's lang folder holds de";
    // Changing the index is enough to choose the language; the language window is neither shown
    // nor confirmed.
    language.ComboBox1->setCurrentIndex(german);
    form->FormActivate();
    // Written out in German rather than through tr(), which would agree with the window in
    // whatever language was active.
    EXPECT_EQ(form->BitBtnWizardContinue->text().toStdString(), "Weiter");
    EXPECT_EQ(form->action("ActionOptions")->text().toStdString(), "Einstellungen") << "as its window is captioned";
    // The status bar the window filled in English before is German at once.
    EXPECT_TRUE(form->StatusPanels[1]->text().startsWith("Freier Speicher: ")) << form->StatusPanels[1]->text().toStdString();
}

}  // namespace
}  // namespace vestrel
