// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/remoteassistancewindow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <filesystem>
#include <fstream>

#include "core/processes.h"
#include "core/programenvironment.h"
#include "httpstub.h"
#include "tools/wanip.h"
#include "toolstest.h"

namespace vestrel::test {
namespace {

namespace fs = std::filesystem;

// Checks the remote assistance window from its address rules up to sessions between VNC programs
// on virtual X displays. The free functions for host, port and arguments are tested first, then a
// fixture opens the window with its own configuration and recorded questions and errors instead of
// dialogs. Tests write the configuration, call PrepareExecute, fill the fields and click; small
// programs such as sleep stand in for the server and the viewer where no real session is needed. A
// connect state of 0 means disconnected and 2 connected; a viewer state of 1 means started.
// Process ids are noted while a process is held, so that its end can be checked afterwards.
TEST(PartnerAddress, OnlyHostNamesAndAddressesPass)
{
    const std::pair<std::string, bool> cases[] = {
        {"127.0.0.1", true},
        {"::1", true},
        {"2001:db8::7", true},
        {"support-desk.example.org", true},
        {"helpdesk", true},
        {"1.2.3.4; touch X", false},
        {"-e", false},
        {"host name", false},
        {std::string(300, 'a'), false},
        {std::string(64, 'a') + ".org", false},
        {"", false},
        {"a..b", false},
        {"host-.org", false},
        {"999.1.1.1", false},
        {"/tmp/hosts", false},
        {"a,b", false},
        {"[::1]", false},
        {"host:5900", false},
        {"host\n", false},
        {"$(id)", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidPartnerHost(text), valid) << text;
}

// ParsePort returns 0 for anything it refuses, which is unambiguous because 0 is no valid port
// itself. Blanks and leading zeros are refused as well, so "0005900" gives 0 and not 5900.
TEST(PartnerAddress, PortsAreWholeNumbersFrom1To65535)
{
    const std::pair<const char*, int> cases[] = {{"1", 1},      {"5900", 5900}, {"65535", 65535}, {"0", 0},
                                                 {"65536", 0},  {"70000", 0},   {"abc", 0},       {"-1", 0},
                                                 {" 5900", 0},  {"59a0", 0},    {"", 0},          {"0005900", 0}};
    for (const auto& [text, port] : cases) EXPECT_EQ(ParsePort(text), port) << text;
}

// The template is split into arguments before the placeholders are filled, so an address cannot
// add arguments of its own. A placeholder may occur several times and in the middle of an
// argument.
TEST(PartnerAddress, TheAddressFillsPlaceholdersInsideWholeArguments)
{
    EXPECT_EQ(ConnectArguments("-a %ipaddress% -b %ipaddress%:%port% -c", "10.0.0.2", 5500),
              (std::vector<std::string>{"-a", "10.0.0.2", "-b", "10.0.0.2:5500", "-c"}));
    // Even text that would be refused stays one argument.
    EXPECT_EQ(ConnectArguments("-connect %ipaddress%", "1.2.3.4; touch X", 1),
              (std::vector<std::string>{"-connect", "1.2.3.4; touch X"}));
    // An IPv6 address followed by a port is put in brackets, as its own colons would otherwise run
    // into the one before the port.
    EXPECT_EQ(ConnectArguments("-connect_or_exit %ipaddress%:%port%", "::1", 5900),
              (std::vector<std::string>{"-connect_or_exit", "[::1]:5900"}));
}

// A window with the test's configuration and answers, never a real dialog.
class RemoteWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A configured address is shown as it is, with no lookup needed. The lookup tests empty
        // this value again.
        config().SetValue("RemoteRecView", "defaultViewerIP", "192.0.2.1");
        // The window offers to end VNC programs already running by their
        // name; those that tests beside this one start are none of its own.
        const std::string none = "vestrel-no-vnc-" + std::to_string(::getpid());
        config().SetValue("remoteRecView", "killProcName_Win", none);
        config().SetValue("remoterecServer", "killProcName_Win", none + "s");
        // The handler reads answer_ when it is called, so a test can change its mind between two
        // questions on the same window.
        window_.OnConfirm = [this](const std::string&, const std::string& text) {
            questions_.push_back(text);
            return answer_;
        };
        window_.OnError = [this](const std::string& text) { errors_.push_back(text); };
    }
    // Hidden rather than closed: closing may ask a question and end processes.
    void TearDown() override { window_.hide(); }
    TConfig& config() { return environment_.config(); }
    // Opens the window on the side that connects to a partner, the one with the server address and
    // port fields. It can be called again after hide to load changed configuration.
    void open()
    {
        ASSERT_TRUE(window_.PrepareExecute());
        window_.show();
        window_.Panel3Click();
    }

    // Declared before the window, so the configuration exists when the window is made and outlives
    // it.
    TWindowEnvironment environment_;
    TremoteRecFrm window_;
    std::vector<std::string> questions_;
    std::vector<std::string> errors_;
    // The default answer is no, so a question that a test did not expect ends nothing.
    bool answer_ = false;
};

// PrepareExecute is the gate: when it returns false the caller must not show the window.
TEST_F(RemoteWindow, SwitchedOffItDoesNotOpen)
{
    config().SetValue("remoterecServer", "enabled", "false");
    EXPECT_FALSE(window_.PrepareExecute());
    EXPECT_FALSE(window_.isVisible());
}

// The window is called as the menu entry that opens it, and each side's
// tile carries its picture (that the pictures ship, the pictures test of the
// window sources sees).
TEST_F(RemoteWindow, ItIsNamedAsItsMenuEntryAndEachSideHasAPicture)
{
    ASSERT_TRUE(window_.PrepareExecute());
    window_.show();
    // The title is compared with the menu entry's own text key, so the two cannot drift apart in a
    // translation.
    EXPECT_EQ(window_.windowTitle().toStdString(), vestrel::tr("action_remoterecovery"));
    for (const QLabel* picture : {window_.Image5, window_.Image4}) {
        ASSERT_NE(picture, nullptr);
        EXPECT_TRUE(picture->isVisible()) << picture->objectName().toStdString();
    }
    EXPECT_EQ(window_.Image5->parentWidget(), window_.Panel2);
    EXPECT_EQ(window_.Image4->parentWidget(), window_.Panel3);
}

// Opens the window three times: with nothing stored, with an address alone, and with address and
// port. The stored address counts just in the last case; before that the address stays empty and
// the port is 5900.
TEST_F(RemoteWindow, TheLastPartnerIsOfferedOnlyWithItsPort)
{
    open();
    EXPECT_EQ(window_.EditServerIP->text(), "");  // no support desk is configured
    EXPECT_EQ(window_.EditServerPort->text(), "5900");
    window_.hide();
    config().SetValue("remoterecServer", "lastConnectIP", "10.1.2.3");
    open();
    EXPECT_EQ(window_.EditServerIP->text(), "");
    window_.hide();
    config().SetValue("remoterecServer", "lastConnectPort", "5600");
    open();
    EXPECT_EQ(window_.EditServerIP->text(), "10.1.2.3");
    EXPECT_EQ(window_.EditServerPort->text(), "5600");
    EXPECT_EQ(window_.LabelViewerIP->text(), "192.0.2.1");
}

TEST_F(RemoteWindow, TheSidesNarrowTheWindowToTheirPanel)
{
    ASSERT_TRUE(window_.PrepareExecute());
    window_.show();
    EXPECT_TRUE(window_.LabelChoose->isVisible());
    EXPECT_FALSE(window_.Panel4->isVisible());
    EXPECT_FALSE(window_.Panel5->isVisible());
    // The full width is taken before a side is chosen, to compare with the narrowed window.
    const int wide = window_.width();
    window_.Panel3Click();
    EXPECT_TRUE(window_.Panel5->isVisible());
    EXPECT_FALSE(window_.Panel2->isVisible());
    // The chosen panel moves to the place where the other side's panel would be, so no gap is
    // left.
    EXPECT_EQ(window_.Panel5->x(), window_.Panel4->x());
    EXPECT_LT(window_.width(), wide);
    // The panel must still fit inside the narrowed window.
    EXPECT_LE(window_.Panel5->geometry().right(), window_.width());
}

// The button follows the text as it is typed. The table goes from bad to good values, so the
// button is seen both off and on.
TEST_F(RemoteWindow, TheViewerStartsOnlyForAPortFrom1To65535)
{
    ASSERT_TRUE(window_.PrepareExecute());
    for (const auto& [text, enabled] : std::vector<std::pair<QString, bool>>{
             {"0", false}, {"70000", false}, {"port", false}, {"65535", true}, {"1", true}}) {
        window_.EditViewerPort->setText(text);
        EXPECT_EQ(window_.ButtonStartViewer->isEnabled(), enabled) << text.toStdString();
    }
}

// A bad address is stopped twice, at the button and in Connect itself. A script that leaves a file
// behind proves that no program ran, and the same script is then run with a good address to prove
// that it would have left one.
TEST_F(RemoteWindow, HostileAddressesAreRefusedAndNothingRuns)
{
    // A server program that would leave a mark if it ever ran.
    const fs::path mark = environment_.dir() / "ran";
    const fs::path program = environment_.dir() / "server.sh";
    // The stream is a temporary, so the script is complete and closed at the end of this
    // statement. The sleep keeps it running long enough to be seen as connected.
    std::ofstream(program) << "#!/bin/sh\ntouch '" << mark.string() << "'\nsleep 5\n";
    // The script needs the execute permission, which a newly written file lacks.
    fs::permissions(program, fs::perms::owner_all);
    config().SetValue("remoterecServer", "win_connect", program.string());
    // With no waiting time, Connect reports the connected state as soon as the program has
    // started.
    config().SetValue("remoterecServer", "win_connectwaitsec", "0");
    open();
    for (const std::string& hostile : {std::string("1.2.3.4; touch X"), std::string("-e"), std::string("host name"),
                                       std::string(300, 'h')}) {
        window_.EditServerIP->setText(QString::fromStdString(hostile));
        EXPECT_FALSE(window_.ButtonConnect->isEnabled()) << hostile;
        window_.Connect();  // also refused when called past the button
        EXPECT_EQ(window_.connectState(), 0) << hostile;
        EXPECT_EQ(window_.serverProcess(), nullptr);
    }
    EXPECT_FALSE(fs::exists(mark));
    // A refused address is not remembered as the last partner either.
    EXPECT_EQ(config().GetValue("remoterecServer", "lastConnectIP", ""), "");

    // The same program runs for an address that passes.
    window_.EditServerIP->setText("127.0.0.1");
    ASSERT_TRUE(window_.ButtonConnect->isEnabled());
    window_.ButtonConnect->click();
    EXPECT_EQ(window_.connectState(), 2);
    // The script runs beside the test, so its file may appear a little after the click returns.
    EXPECT_TRUE(QtPumpUntil([&] { return fs::exists(mark); }));
    EXPECT_EQ(config().GetValue("remoterecServer", "lastConnectIP", ""), "127.0.0.1");
    EXPECT_EQ(config().GetValue("remoterecServer", "lastConnectPort", ""), "5900");
    window_.Disconnect();
    EXPECT_EQ(window_.connectState(), 0);
}

// The numbered settings are read from 0 until a name is missing. Number 2 is absent here, so
// number 3 is never reached and must not appear in the file.
TEST_F(RemoteWindow, TheServersSettingsAreWrittenUpToTheFirstEmptyName)
{
    config().SetValue("remoterecServer", "win_connect", "sleep");
    config().SetValue("remoterecServer", "win_connectparams", "30");
    config().SetValue("remoterecServer", "win_connectwaitsec", "0");
    config().SetValue("remoterecServer", "vncRegSettingKey", "Software\\Desk\\Server");
    config().SetValue("remoterecServer", "vncRegSetting0Name", "AllowLoopback");
    config().SetValue("remoterecServer", "vncRegSetting0Value", "1");
    config().SetValue("remoterecServer", "vncRegSetting1Name", "PortNumber");  // no value: 0
    config().SetValue("remoterecServer", "vncRegSetting3Name", "BeyondTheGap");
    open();
    window_.EditServerIP->setText("127.0.0.1");
    // The button connects and Disconnect ends the program again. This first round runs with the
    // settings switch unset and must write no file.
    window_.ButtonConnect->click();
    window_.Disconnect();
    const std::string file = VNCServerSettingsFile();
    EXPECT_FALSE(fs::exists(file)) << "written only when switched on";

    config().SetValue("remoterecServer", "win_readVNCRegSettings", "true");
    window_.ButtonConnect->click();
    window_.Disconnect();
    ASSERT_TRUE(fs::exists(file));
    // The settings file lies in the same directory as the user's configuration file.
    EXPECT_EQ(fs::path(file).parent_path(), fs::path(config().UserFileName()).parent_path());
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The key becomes the section, each setting one line, and the lines end with carriage return
    // and line feed. A name without a value is written as 0.
    EXPECT_EQ(text, "[Software\\Desk\\Server]\r\nAllowLoopback=1\r\nPortNumber=0\r\n");
}

TEST_F(RemoteWindow, AMissingServerProgramIsReportedAndLeavesItDisconnected)
{
    // The path lies in the test's own directory, where no such file was made, so the start is sure
    // to fail.
    config().SetValue("remoterecServer", "win_connect", (environment_.dir() / "no-such-server").string());
    open();
    window_.EditServerIP->setText("127.0.0.1");
    window_.ButtonConnect->click();
    // The failure is reported once, and the window goes back to where another attempt is possible.
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("no-such-server"), std::string::npos);
    EXPECT_EQ(window_.LabelConnectStatus->text().toStdString(), trFmt("remote_connectfailed", errors_[0]))
        << "the status says why, not only that it is not connected";
    EXPECT_EQ(window_.connectState(), 0);
    EXPECT_TRUE(window_.EditServerIP->isEnabled());
    EXPECT_TRUE(window_.ButtonConnect->isEnabled());
}

TEST_F(RemoteWindow, ClosingWhileConnectedAsksAndEndsTheServer)
{
    config().SetValue("remoterecServer", "win_connect", "sleep");
    config().SetValue("remoterecServer", "win_connectparams", "30");
    config().SetValue("remoterecServer", "win_connectwaitsec", "0");
    open();
    window_.EditServerIP->setText("127.0.0.1");
    window_.ButtonConnect->click();
    ASSERT_EQ(window_.connectState(), 2);
    // Noted while the process is still held, since serverProcess is null after the window has
    // closed.
    const pid_t server = window_.serverProcess()->ProcessID();
    answer_ = false;
    window_.close();
    EXPECT_TRUE(window_.isVisible());
    EXPECT_EQ(window_.connectState(), 2);
    // Signal 0 sends nothing and just tells whether the process exists.
    EXPECT_EQ(kill(server, 0), 0);
    // The second answer lets the same close go through, which gives two questions in all.
    answer_ = true;
    window_.close();
    EXPECT_FALSE(window_.isVisible());
    EXPECT_EQ(window_.serverProcess(), nullptr);
    // A process that has ended but was not waited for would still be found by signal 0, so a
    // failure here shows that it was reaped too.
    EXPECT_NE(kill(server, 0), 0);  // ended and reaped
    EXPECT_EQ(questions_.size(), 2u);
}

// Destroying the window must end both programs it started, without relying on close being called
// first.
TEST_F(RemoteWindow, GoingAwayEndsTheKeptProcesses)
{
    pid_t server = 0;
    pid_t viewer = 0;
    {
        // A window of its own in an inner scope, so that its destructor runs before the checks
        // below.
        TremoteRecFrm window;
        // Questions are answered with no, which must not keep the processes alive when the window
        // is destroyed.
        window.OnConfirm = [](const std::string&, const std::string&) { return false; };
        config().SetValue("remoterecServer", "win_connect", "sleep");
        config().SetValue("remoterecServer", "win_connectparams", "30");
        config().SetValue("remoterecServer", "win_connectwaitsec", "0");
        // The port takes the place of %d: 5900, for instance, gives "sleep 35900", which surely
        // outlasts the test.
        config().SetValue("RemoteRecView", "win_run", "sleep 3%d");
        ASSERT_TRUE(window.PrepareExecute());
        window.EditServerIP->setText("127.0.0.1");
        window.ButtonConnect->click();
        window.ButtonStartViewer->click();
        ASSERT_EQ(window.connectState(), 2);
        ASSERT_EQ(window.viewerState(), 1);
        // Both ids are copied out of the window, because its process objects are gone after the
        // scope.
        server = window.serverProcess()->ProcessID();
        viewer = window.viewerProcess()->ProcessID();
    }
    EXPECT_NE(kill(server, 0), 0);
    EXPECT_NE(kill(viewer, 0), 0);
}

// The window must notice the end of the server without being asked: sleep ends after one second
// and the state goes back to 0 while events are handled.
TEST_F(RemoteWindow, AServerThatEndsByItselfReturnsToDisconnected)
{
    config().SetValue("remoterecServer", "win_connect", "sleep");
    config().SetValue("remoterecServer", "win_connectparams", "1");
    config().SetValue("remoterecServer", "win_connectwaitsec", "0");
    open();
    window_.EditServerIP->setText("127.0.0.1");
    window_.ButtonConnect->click();
    ASSERT_EQ(window_.connectState(), 2);
    EXPECT_TRUE(QtPumpUntil([&] { return window_.connectState() == 0; }, 5000));
    EXPECT_EQ(window_.serverProcess(), nullptr);
    EXPECT_TRUE(window_.EditServerIP->isEnabled());
}

// Copies of /bin/sleep named like a VNC viewer, started apart from this
// program so that nothing of ours waits for them. The search looks at every
// process of the machine, so each test program's fakes carry its process id
// in their name: tests running beside it never see them.
class FakeViewers : public RemoteWindow {
protected:
    void SetUp() override
    {
        // The fixture's own setup comes first, as it stores a process name that matches nothing;
        // the line further down replaces it with the name of the fakes.
        RemoteWindow::SetUp();
        // The remainder keeps the number to six digits and the name to 13 characters. Linux cuts
        // process names at 15, and a cut name would not be found.
        name_ = "fakevnc" + std::to_string(::getpid() % 1000000);
        program_ = environment_.dir() / name_;
        fs::copy_file("/bin/sleep", program_);
        config().SetValue("remoteRecView", "killProcName_Win", name_);
        // Two copies are needed to tell a search that stops after the first from one that goes on.
        for (int n = 0; n < 2; ++n) {
            auto process = std::make_unique<TProcessUNC>();
            process->ApplicationName = program_.string();
            process->Parameters = {"30"};
            process->Execute();
            fakes_.push_back(std::move(process));
        }
    }
    // Each copy is ended and then waited for, so that no fake is left for the searches of the next
    // test. This also works for copies that a test has already ended.
    void TearDown() override
    {
        for (auto& fake : fakes_) {
            fake->Terminate(0);
            fake->WaitOnExit();
        }
        RemoteWindow::TearDown();
    }
    // Counts the copies that still run, by asking each process object rather than searching by
    // name.
    int running()
    {
        int count = 0;
        for (auto& fake : fakes_) count += fake->GetRunning() ? 1 : 0;
        return count;
    }

    std::string name_;
    fs::path program_;
    std::vector<std::unique_ptr<TProcessUNC>> fakes_;
};

// Two programs match, but a no to the first question must also spare the second without asking
// about it.
TEST_F(FakeViewers, NoStopsTheSearchAtTheFirstQuestion)
{
    answer_ = false;
    window_.TerminateViewerProcess();
    ASSERT_EQ(questions_.size(), 1u);
    // The question tells the user which program is meant.
    EXPECT_NE(questions_[0].find(name_), std::string::npos);
    EXPECT_EQ(running(), 2);
}

TEST_F(FakeViewers, YesEndsEachOneUntilNoneIsLeft)
{
    answer_ = true;
    window_.TerminateViewerProcess();
    // One question for each program, since every yes starts a new search.
    EXPECT_EQ(questions_.size(), 2u);
    EXPECT_EQ(running(), 0);
    int32_t id;
    std::string name;
    // Searching once more by name confirms the end independently of the process objects.
    EXPECT_FALSE(IsSimiliarProcessRunning(name_, id, name));
}

// PrepareExecute itself runs the search for left-over viewers, before the window is shown.
TEST_F(FakeViewers, OpeningTheWindowOffersToEndThem)
{
    answer_ = false;
    ASSERT_TRUE(window_.PrepareExecute());
    EXPECT_EQ(questions_.size(), 1u);
    EXPECT_EQ(running(), 2);
}

// The address lookup of an opening window, against loopback services.
TEST_F(RemoteWindow, WithEveryServiceDownTheLocalAddressIsShownInTime)
{
    // Without a configured address the window has to look one up.
    config().SetValue("RemoteRecView", "defaultViewerIP", "");
    config().SetValue("RemoteRecView", "ipLookupTimeoutSec", "1");
    // Every service address points at this one stub, so no lookup leaves the machine and the
    // window has to fall back on the local address.
    THttpStub hanging(true);
    for (int n = 0; n < kIPServiceCount; ++n)
        config().SetValue("RemoteRecView", "ipService" + std::to_string(n) + "Address", hanging.url("/"));
    open();
    EXPECT_TRUE(window_.lookupRunning());
    // The local address is the last resort and must not be shown before the services have had
    // their time.
    EXPECT_NE(window_.LabelViewerIP->text().toStdString(), GetLANIP());
    // The window answers while it waits.
    window_.EditServerIP->setText("127.0.0.1");
    EXPECT_TRUE(window_.ButtonConnect->isEnabled());
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(QtPumpUntil([&] { return !window_.lookupRunning(); }, 5000));
    // The whole lookup has to end within three seconds at a timeout of one, so the waits for all
    // services must not simply add up without limit.
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_EQ(window_.LabelViewerIP->text().toStdString(), GetLANIP());
}

// Every service is sent to the same page holding nothing but an address, which is the form that
// one of them accepts.
TEST_F(RemoteWindow, APublicAddressFromAServiceIsShown)
{
    config().SetValue("RemoteRecView", "defaultViewerIP", "");
    THttpStub stub;
    stub.page("/ip", "203.0.113.77");
    for (int n = 0; n < kIPServiceCount; ++n)
        config().SetValue("RemoteRecView", "ipService" + std::to_string(n) + "Address", stub.url("/ip"));
    open();
    EXPECT_TRUE(QtPumpUntil([&] { return !window_.lookupRunning(); }, 10000));
    // Service 0 takes the bare page; the marked ones find no marker in it.
    EXPECT_EQ(window_.LabelViewerIP->text(), "203.0.113.77");
}

// ---- With the real VNC programs on virtual X displays ------------------------

// An Xvfb display of its own, from :first on; none when Xvfb is missing.
// Test programs that run side by side start their search at numbers of
// their own (by process id): two that looked for a free number at the same
// moment took one display, and the first to end closed it under the other.
class TVirtualDisplay {
public:
    // Tries up to 20 display numbers and leaves the name empty when none works, so callers check
    // name() and skip. The screen text gives width, height and colour depth as Xvfb takes them.
    explicit TVirtualDisplay(int first, const char* screen)
    {
        if (FindProgramFile("Xvfb").empty()) return;
        // The offset depends on the process id in steps of four: id 1234 gives 34 x 4 = 136, so a
        // first number of 91 becomes 227. The displays 91 and 92 of one test therefore stay within
        // the same step.
        first += static_cast<int>(::getpid() % 200) * 4;
        for (int number = first; number < first + 20; ++number) {
            // A lock file or a socket means that the number is in use, or was left behind, and it
            // is passed over.
            if (fs::exists("/tmp/.X" + std::to_string(number) + "-lock") ||
                fs::exists("/tmp/.X11-unix/X" + std::to_string(number)))
                continue;
            process_ = std::make_unique<TProcessUNC>();
            process_->SetOptions(poNoConsole);
            process_->ApplicationName = "Xvfb";
            // Without -noreset the server forgets the root's colour when its
            // last client leaves.
            process_->Parameters = {":" + std::to_string(number), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
            process_->Execute();
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            // The wait ends when the socket appears or the server gives up. Asking again whether
            // it runs tells the two apart, because the socket could belong to another server that
            // took the number first.
            if (QtPumpUntil([&] { return fs::exists(socket) || !process_->GetRunning(); }, 5000) &&
                process_->GetRunning()) {
                name_ = ":" + std::to_string(number);
                return;
            }
            // The server that failed is reaped before the next number is tried.
            process_->WaitOnExit();
        }
    }
    // Asked to end, the server removes its lock and socket.
    ~TVirtualDisplay()
    {
        if (!process_) return;
        // A request to end by process id, followed by waiting, so the display number is free again
        // once the destructor returns.
        TerminateProcessByPID(process_->ProcessID());
        process_->WaitOnExit();
    }
    const std::string& name() const { return name_; }

private:
    std::unique_ptr<TProcessUNC> process_;
    // Stays empty unless a server was started and found running.
    std::string name_;
};

// The listening TCP sockets of the machine as ss lists them.
std::string ListeningSockets()
{
    TProcessUNC ss;
    // The output comes through a pipe with the error text merged in, and Execute returns after the
    // program has ended, so everything can be read at once.
    ss.SetOptions(poUsePipes | poStderrToOutPut | poWaitOnExit);
    ss.ApplicationName = "ss";
    // The flags ask for listening TCP sockets with numeric addresses, the owning processes and no
    // header line.
    ss.Parameters = {"-ltnpH"};
    ss.Execute();
    return ss.Output()->ReadAll();
}

bool ListensOnTcp(pid_t process)
{
    // The comma belongs to the search: without it, process 12 would also match "pid=123,".
    return ListeningSockets().find("pid=" + std::to_string(process) + ",") != std::string::npos;
}

// The test plays the partner's viewer with a plain TCP server and checks that x11vnc calls out to
// it, listens on nothing itself and is gone after the button is clicked again. This is done over
// IPv4 and, where the machine has it, IPv6.
TEST_F(RemoteWindow, X11vncConnectsOutOnlyAndDisconnectEndsIt)
{
    if (FindProgramFile("x11vnc").empty()) GTEST_SKIP() << "x11vnc is not installed";
    TVirtualDisplay display(91, "320x240x24");
    if (display.name().empty()) GTEST_SKIP() << "no Xvfb display could be started";
    // The placeholders are filled at each connect, so the same text serves both addresses. A port
    // of 0 for both protocols is meant to keep the server from listening, which is checked below.
    config().SetValue("remoterecServer", "win_connectparams",
                      "-display " + display.name() +
                          " -connect_or_exit %ipaddress%:%port% -rfbport 0 -rfbportv6 0 -once -nopw -norc -quiet");
    config().SetValue("remoterecServer", "win_connectwaitsec", "1");
    open();
    for (const auto& [partner, listenOn] : {std::pair{"127.0.0.1", QHostAddress::LocalHost},
                                            std::pair{"::1", QHostAddress::LocalHostIPv6}}) {
        SCOPED_TRACE(partner);
        QTcpServer viewer;
        // Port 0 lets the system choose a free port, which is read back for the address fields.
        if (!viewer.listen(listenOn, 0)) {
            // IPv4 loopback has to work; a failure is accepted for IPv6 alone.
            ASSERT_NE(listenOn, QHostAddress::LocalHost);
            continue;  // a machine without IPv6 loopback
        }
        std::string banner;
        QTcpSocket* accepted = nullptr;
        // The greeting may arrive in pieces, so each one is added to the banner. The captured
        // variables live as long as this round, as does the server.
        QObject::connect(&viewer, &QTcpServer::newConnection, [&] {
            accepted = viewer.nextPendingConnection();
            QObject::connect(accepted, &QTcpSocket::readyRead, [&] { banner += accepted->readAll().toStdString(); });
        });
        window_.EditServerIP->setText(partner);
        window_.EditServerPort->setText(QString::number(viewer.serverPort()));
        window_.ButtonConnect->click();
        ASSERT_EQ(window_.connectState(), 2);
        EXPECT_EQ(window_.LabelConnectStatus->text().toStdString(), tr("remote_connected"));
        // The greeting of the RFB protocol is 12 bytes long, such as "RFB 003.008" and a line
        // feed. The check after it compares ten of them and so accepts any last digit of the
        // version.
        EXPECT_TRUE(QtPumpUntil([&] { return banner.size() >= 12; }));
        EXPECT_EQ(banner.substr(0, 10), "RFB 003.00");
        const pid_t server = window_.serverProcess()->ProcessID();
        // Asked while the session stands, when a listening port would show.
        EXPECT_FALSE(ListensOnTcp(server));

        ASSERT_TRUE(window_.ButtonConnect->isEnabled());
        window_.ButtonConnect->click();  // Disconnect
        EXPECT_EQ(window_.connectState(), 0);
        EXPECT_EQ(window_.serverProcess(), nullptr);
        // The entry under /proc goes away when the process has been reaped, not already when it
        // ends.
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(server)));
    }
}

// Three ways to fail to connect, each with a reason of its own: a refused connection, an unknown
// host name, and a server that ends by itself for another cause.
TEST_F(RemoteWindow, X11vncWithNoViewerToReachLeavesItDisconnected)
{
    if (FindProgramFile("x11vnc").empty()) GTEST_SKIP() << "x11vnc is not installed";
    TVirtualDisplay display(91, "320x240x24");
    if (display.name().empty()) GTEST_SKIP() << "no Xvfb display could be started";
    QTcpServer closed;
    // A port is taken and given back at once, which yields a number where nobody listens, so the
    // connection is refused.
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    config().SetValue("remoterecServer", "win_connectparams",
                      "-display " + display.name() +
                          " -connect_or_exit %ipaddress%:%port% -rfbport 0 -rfbportv6 0 -once -nopw -norc -quiet");
    // Five seconds of waiting give the server time to fail, so that Connect itself can report it;
    // with no waiting the start alone would count as connected.
    config().SetValue("remoterecServer", "win_connectwaitsec", "5");
    open();
    window_.EditServerIP->setText("127.0.0.1");
    window_.EditServerPort->setText(QString::number(port));
    window_.ButtonConnect->click();
    EXPECT_EQ(window_.connectState(), 0);
    EXPECT_EQ(window_.serverProcess(), nullptr);
    EXPECT_TRUE(window_.ButtonConnect->isEnabled());
    EXPECT_EQ(window_.connectFailure(), trFmt("remote_reason_refused", "127.0.0.1", port));
    // The status line shows the same reason that connectFailure returns, set into the general
    // text.
    EXPECT_EQ(window_.LabelConnectStatus->text().toStdString(), trFmt("remote_connectfailed", window_.connectFailure()));

    // A name that no server knows.
    window_.EditServerIP->setText("no-such-host.invalid");
    window_.ButtonConnect->click();
    EXPECT_EQ(window_.connectState(), 0);
    EXPECT_EQ(window_.connectFailure(), trFmt("remote_reason_hostnotfound", "no-such-host.invalid"));

    // A server that ends for another reason says what it printed last.
    config().SetValue("remoterecServer", "win_connectparams",
                      "-display :0.99999 -connect_or_exit %ipaddress%:%port% -rfbport 0 -rfbportv6 0 -once -nopw -norc");
    window_.EditServerIP->setText("127.0.0.1");
    window_.ButtonConnect->click();
    EXPECT_EQ(window_.connectState(), 0);
    // What the server prints differs between systems, so just the beginning is compared: the text
    // formatted with an empty reason must stand at position 0.
    EXPECT_EQ(window_.connectFailure().rfind(trFmt("remote_reason_serverended", ""), 0), 0u) << window_.connectFailure();
}

// Closing the window ends the viewer it started; it asks first only while
// the viewer holds a session (an established connection), not while it
// only listens.
TEST_F(RemoteWindow, ClosingEndsTheViewerAndAsksOnlyDuringASession)
{
    // Stands for the other end of a session; it accepts the connection that the second command
    // opens.
    QTcpServer partner;
    ASSERT_TRUE(partner.listen(QHostAddress::LocalHost, 0));
    // The plain sleep holds no connection. The bash command opens one to the given port as
    // descriptor 3 and then becomes sleep, which inherits it, so the process started as the viewer
    // has an established connection for 30 seconds.
    const struct {
        const char* command;
        bool session;
    } cases[] = {
        {"sleep 3%d", false},
        {"bash -c \"exec 3<>/dev/tcp/127.0.0.1/%d && exec sleep 30\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The window and its handlers serve both cases, so the questions of the first are removed
        // before the second.
        questions_.clear();
        config().SetValue("RemoteRecView", "win_run", c.command);
        ASSERT_TRUE(window_.PrepareExecute());
        window_.show();
        window_.Panel2Click();
        // The port goes into %d of the command, and for the second case it must be that of the
        // listening partner.
        window_.EditViewerPort->setText(QString::number(partner.serverPort()));
        window_.ButtonStartViewer->click();
        ASSERT_EQ(window_.viewerState(), 1);
        const pid_t viewer = window_.viewerProcess()->ProcessID();
        if (c.session) {
            // The window must not be closed before the connection stands, or it would find no
            // session to ask about.
            QtPumpUntil([&] { return partner.hasPendingConnections(); }, 5000);
            answer_ = false;
            window_.close();
            EXPECT_EQ(questions_, std::vector<std::string>{tr("remote_confirmcloseviewer")});
            EXPECT_TRUE(window_.isVisible()) << "\"no\" keeps the session";
            EXPECT_EQ(kill(viewer, 0), 0);
            answer_ = true;
        }
        window_.close();
        EXPECT_FALSE(window_.isVisible());
        // During a session there are two questions, one for the refused close and one for the
        // granted one; without a session there is none.
        EXPECT_EQ(questions_.size(), c.session ? 2u : 0u);
        EXPECT_EQ(window_.viewerProcess(), nullptr);
        EXPECT_EQ(window_.viewerState(), 0);
        EXPECT_NE(kill(viewer, 0), 0) << "ended and reaped";
    }
}

// As with a missing server, the failed start is reported once and leaves the button ready for
// another try.
TEST_F(RemoteWindow, AMissingViewerProgramIsReported)
{
    config().SetValue("RemoteRecView", "win_run", (environment_.dir() / "no-such-viewer").string() + " -listen %d");
    ASSERT_TRUE(window_.PrepareExecute());
    window_.Panel2Click();
    window_.ButtonStartViewer->click();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("no-such-viewer"), std::string::npos);
    EXPECT_EQ(window_.viewerState(), 0);
    EXPECT_TRUE(window_.ButtonStartViewer->isEnabled());
}

// The share of pure red pixels on the display's screen.
double RedShare(const std::string& display, const fs::path& picture)
{
    // The import program of ImageMagick writes the root window of the display to the picture file,
    // and the wait option makes the file complete before it is read.
    TProcessUNC import;
    import.SetOptions(poNoConsole | poWaitOnExit);
    import.ApplicationName = "import";
    import.Parameters = {"-display", display, "-window", "root", picture.string()};
    import.Execute();
    QImage image(QString::fromStdString(picture.string()));
    // A picture that could not be taken counts as no red at all, so a caller that polls simply
    // tries again.
    if (image.isNull()) return 0;
    int64_t red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) red += image.pixel(x, y) == qRgb(255, 0, 0) ? 1 : 0;
    // The product is formed in floating point, so the division keeps its fraction.
    return static_cast<double>(red) / (static_cast<double>(image.width()) * image.height());
}

// Runs both sides of a session for real: one window starts a listening viewer on the second
// display, the other connects the first display to it, and red pixels on the second screen prove
// that the picture came through.
TEST_F(RemoteWindow, TheSupportersViewerShowsTheUsersRedScreen)
{
    for (const char* program : {"x11vnc", "vncviewer", "xsetroot", "import"})
        if (FindProgramFile(program).empty()) GTEST_SKIP() << program << " is not installed";
    TVirtualDisplay user(91, "320x240x24");
    // The search starts one number higher and passes over the number that the first display has
    // locked, so the two never share one.
    TVirtualDisplay supporter(92, "640x480x24");
    if (user.name().empty() || supporter.name().empty()) GTEST_SKIP() << "no Xvfb displays could be started";
    // A plain red root window is easy to recognise on the other side, whatever else the viewer
    // draws.
    ASSERT_EQ(ExecuteCmdLine("xsetroot -display " + user.name() + " -solid red", false), 0u);

    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    // The number is free again for the viewer, which is to listen on it next.
    probe.close();

    // The supporter's side: a listening viewer on the supporter's display.
    TremoteRecFrm supporterWindow;
    supporterWindow.OnConfirm = [](const std::string&, const std::string&) { return false; };
    config().SetValue("RemoteRecView", "win_run", "vncviewer -display " + supporter.name() + " -listen %d");
    ASSERT_TRUE(supporterWindow.PrepareExecute());
    supporterWindow.EditViewerPort->setText(QString::number(port));
    supporterWindow.ButtonStartViewer->click();
    ASSERT_EQ(supporterWindow.viewerState(), 1);
    // The server is told to connect or exit, so the viewer must be listening before the user's
    // side starts.
    ASSERT_TRUE(QtPumpUntil([&] {
        return ListensOnTcp(supporterWindow.viewerProcess()->ProcessID());
    }));
    const std::string before = (environment_.dir() / "before.png").string();
    // Measured before the connection, so that red seen later cannot have been there already.
    EXPECT_LT(RedShare(supporter.name(), before), 0.05);

    // The user's side connects out to it.
    config().SetValue("remoterecServer", "win_connectparams",
                      "-display " + user.name() +
                          " -connect_or_exit %ipaddress%:%port% -rfbport 0 -rfbportv6 0 -once -nopw -norc -quiet");
    config().SetValue("remoterecServer", "win_connectwaitsec", "1");
    open();
    window_.EditServerIP->setText("127.0.0.1");
    window_.EditServerPort->setText(QString::number(port));
    window_.ButtonConnect->click();
    ASSERT_EQ(window_.connectState(), 2);

    const fs::path shot = environment_.dir() / "supporter.png";
    double share = 0;
    // Each poll takes a new picture and keeps its share. The result of the wait is not used,
    // because the check after it fails by itself when the red never appears.
    QtPumpUntil([&] { return (share = RedShare(supporter.name(), shot)) > 0.2; }, 15000);
    // The user's 320 x 240 screen in the supporter's 640 x 480 one is a quarter.
    EXPECT_GT(share, 0.2);
    // The test's directory is temporary, so the picture is copied to the build directory,
    // replacing that of an earlier run.
    fs::copy_file(shot, fs::path(VESTREL_BINARY_DIR) / "remote_supporter_view.png",
                  fs::copy_options::overwrite_existing);

    // The user's side ends first, then the viewer is stopped through its own method rather than by
    // closing the window.
    window_.Disconnect();
    supporterWindow.Stopviewer();
    EXPECT_EQ(supporterWindow.viewerState(), 0);
    EXPECT_EQ(supporterWindow.viewerProcess(), nullptr);

    // Started again and the window closed: no listening viewer stays behind.
    supporterWindow.show();
    supporterWindow.ButtonStartViewer->click();
    ASSERT_EQ(supporterWindow.viewerState(), 1);
    const pid_t viewer = supporterWindow.viewerProcess()->ProcessID();
    // Waiting until it listens makes the check after the close meaningful: the port was open
    // before and is closed then.
    ASSERT_TRUE(QtPumpUntil([&] { return ListensOnTcp(viewer); }));
    supporterWindow.close();
    EXPECT_FALSE(supporterWindow.isVisible());
    EXPECT_FALSE(ListensOnTcp(viewer));
    // Beyond the closed port, the process itself must be gone and reaped.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(viewer)));
}

}  // namespace
}  // namespace vestrel::test
