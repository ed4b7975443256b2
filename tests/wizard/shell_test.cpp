// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop's programs as the window starts them: where the opener is not
// installed, or a program does not start, the user is told which one; with
// an opener on the PATH it gets the file as its one argument.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "wizard/shell.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// PATH set to one folder for the test's life.
class TPathScope {
public:
    // PATH is copied before the body overwrites it. A std::string must not be built from the null
    // that getenv gives for an unset variable, so that case becomes an empty string.
    explicit TPathScope(const fs::path& folder) : previous_(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        setenv("PATH", folder.c_str(), 1);
    }
    // Runs on every way out of the scope, including the early return of a failed ASSERT, so later
    // tests do not inherit the narrowed PATH.
    ~TPathScope() { setenv("PATH", previous_.c_str(), 1); }

private:
    std::string previous_;
};

TEST(DesktopShellTest, AMissingOpenerOrProgramIsNamedToTheUser)
{
    test::TWindowEnvironment environment;
    test::TempDir bin;
    // The folder is empty and is all of PATH, so even an installed xdg-open cannot be found by
    // name. Declared after bin, this object is destroyed first, and PATH stops naming the folder
    // before bin goes.
    TPathScope path(bin.path());
    TDesktopShell shell;
    std::vector<std::string> shown;
    shell.ShowMessage = [&](const std::string& text) { shown.push_back(text); };

    // The file is not created; the test needs its path only as text to look for in the messages.
    const std::string file = (bin / "found.txt").string();
    shell.openFile(file);
    shell.showInFolder(file);
    shell.showImage(file);
    shell.playMedia(file);
    shell.openWebAddress("file:///opt/help/index.html");
    // An ASSERT, because the checks below index into shown. Messages are stored in call order:
    // shown[0] belongs to openFile and shown[4] to openWebAddress.
    ASSERT_EQ(shown.size(), 5u);
    for (const std::string& text : shown) {
        EXPECT_NE(text.find("xdg-open"), std::string::npos) << text;
        EXPECT_NE(text.find("xdg-utils"), std::string::npos) << text;
    }
    EXPECT_NE(shown[0].find(file), std::string::npos) << shown[0];
    EXPECT_NE(shown[4].find("index.html"), std::string::npos) << shown[4];

    // Emptied so that the count below covers startProgram alone.
    shown.clear();
    EXPECT_EQ(shell.startProgram({"no-such-program-here"}, false), -1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("no-such-program-here"), std::string::npos) << shown[0];
}

TEST(DesktopShellTest, TheOpenerGetsTheFileAsItsOneArgument)
{
    test::TWindowEnvironment environment;
    test::TempDir bin;
    const fs::path record = bin / "called";
    {
        // The inner block closes the stream before the script is started. That flushes its text,
        // and Linux refuses to execute a file that is still open for writing.
        std::ofstream script(bin / "xdg-open");
        // printf repeats its format for each argument, so every argument ends in a bar. The text
        // goes to a .part file that is then renamed, so once the record exists it is complete.
        script << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << record.string() << ".part'\nmv '" << record.string()
               << ".part' '" << record.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The opener's own script needs the shell's tools.
    const std::string systemPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The test's folder comes first so that its xdg-open is found before an installed one.
    setenv("PATH", (bin.path().string() + ":" + systemPath).c_str(), 1);
    TDesktopShell shell;
    std::vector<std::string> shown;
    shell.ShowMessage = [&](const std::string& text) { shown.push_back(text); };
    // The blanks show whether the path is split on its way: one argument leaves a single bar at
    // the end, while a split path would leave a bar after each word.
    const std::string file = (bin / "a name with blanks.txt").string();
    shell.openFile(file);
    // Polls for at most 100 × 50 ms, about 5 seconds, so the test does not depend on the script
    // having ended when openFile returns. If the record never appears, the read below yields an
    // empty string and the comparison fails.
    for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    setenv("PATH", systemPath.c_str(), 1);
    std::ifstream in(record);
    const std::string arguments((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(arguments, file + "|");
    EXPECT_TRUE(shown.empty());
}

// The web page goes to the opener, which starts the browser; when it finds
// none (its exit code 3) or fails, the user reads that, naming the page.
TEST(DesktopShellTest, AWebPageTheOpenerCannotShowIsNamedToTheUser)
{
    test::TWindowEnvironment environment;
    struct TCase {
        const char* exitCode;
        std::string expectedKey;
    };
    // An empty key means that no message may come. The keys only select the check at the end of
    // the loop; what is compared there is wording in the message.
    const TCase cases[] = {{"3", "other_nobrowser"}, {"4", "other_browserfailed"}, {"0", ""}};
    const std::string systemPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.exitCode);
        test::TempDir bin;
        const fs::path record = bin / "called";
        {
            std::ofstream script(bin / "xdg-open");
            script << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << record.string() << "'\nexit " << c.exitCode << "\n";
        }
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        setenv("PATH", (bin.path().string() + ":" + systemPath).c_str(), 1);
        TDesktopShell shell;
        std::vector<std::string> shown;
        shell.ShowMessage = [&](const std::string& text) { shown.push_back(text); };
        // Goes in as a file address, but the record is expected to hold the plain path, without
        // the scheme.
        shell.openWebAddress("file:///opt/help/index.html");
        setenv("PATH", systemPath.c_str(), 1);
        // The opener ends at once; the message follows within the watch.
        for (int i = 0; i < 100 && (shown.empty() || !fs::exists(record)); ++i) {
            // The test runs no event loop of its own, so waiting Qt events are handled here by
            // hand. For exit code 0 shown stays empty, and all 100 rounds pass, at least 2
            // seconds.
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // About 400 ms more, so that a second message, or a late one after success, would still be
        // caught by the checks on shown.
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream in(record);
        const std::string arguments((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(arguments, "/opt/help/index.html|");
        if (c.expectedKey.empty()) {
            // The streamed part is evaluated only when the expectation fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(shown.empty()) << shown.front();
            continue;
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].find("/opt/help/index.html"), std::string::npos) << shown[0];
        EXPECT_NE(shown[0].find("xdg-open"), std::string::npos) << shown[0];
        if (c.expectedKey == "other_nobrowser")
            EXPECT_NE(shown[0].find("no web browser"), std::string::npos) << shown[0];
        else
            EXPECT_NE(shown[0].find("code 4"), std::string::npos) << shown[0];
    }
}

// Started through pkexec, the program runs as root on the user's display:
// a fake opener and a fake program first on the PATH record who runs them,
// and every road to the desktop starts them as the starting user, with
// that user's home, never as root.
TEST(DesktopShellTest, StartedThroughPkexecTheDesktopsProgramsRunAsTheStartingUser)
{
    if (::geteuid() != 0) GTEST_SKIP() << "pkexec starts the program as root; this test runs as a user";
    test::TTestUser user;
    if (!user.made()) GTEST_SKIP() << user.error();
    test::TWindowEnvironment environment;
    test::TempDir bin;
    // The starting user must be able to enter this folder to run the scripts, and to create files
    // in the records folder below.
    fs::permissions(bin.path(), fs::perms::all);
    const fs::path records = bin / "records";
    fs::create_directories(records);
    fs::permissions(records, fs::perms::all);
    for (const char* name : {"xdg-open", "a-program"}) {
        {
            std::ofstream script(bin / name);
            // The shell's process id ends the file name, so the three starts of xdg-open leave
            // three files instead of overwriting one.
            script << "#!/bin/sh\necho \"$(id -u) $(id -g) $HOME\" > '" << (records / name).string() << "'-$$\n";
        }
        // Gives 0755: the other user may read and run the script, but only its owner may change
        // it.
        fs::permissions(bin / name, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    }
    const std::string systemPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.path().string() + ":" + systemPath).c_str(), 1);
    // pkexec passes the id of the calling user in this variable; setting it imitates such a start.
    setenv("PKEXEC_UID", std::to_string(user.uid()).c_str(), 1);
    TDesktopShell shell;
    std::vector<std::string> shown;
    shell.ShowMessage = [&](const std::string& text) { shown.push_back(text); };
    shell.openFile((bin / "found.txt").string());
    shell.showInFolder((bin / "found.txt").string());
    shell.openWebAddress("https://example.org/help");
    EXPECT_EQ(shell.startProgram({(bin / "a-program").string()}, true), 0);
    unsetenv("PKEXEC_UID");
    setenv("PATH", systemPath.c_str(), 1);
    const auto recorded = [&] {
        std::vector<std::string> lines;
        for (const auto& entry : fs::directory_iterator(records)) {
            std::ifstream in(entry.path());
            std::string line;
            std::getline(in, line);
            lines.push_back(line);
        }
        return lines;
    };
    for (int i = 0; i < 100 && recorded().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The expected home comes from the user database, since HOME in this process need not be that
    // of the test user.
    const passwd* entry = ::getpwuid(user.uid());
    ASSERT_NE(entry, nullptr);
    const std::string expected =
        std::to_string(user.uid()) + " " + std::to_string(user.gid()) + " " + std::string(entry->pw_dir);
    // Four records: three from the opener and one from a-program. The order in which the folder is
    // listed does not matter, because all four lines must be equal.
    EXPECT_EQ(recorded(), std::vector<std::string>(4, expected));
    EXPECT_TRUE(shown.empty());
}

}  // namespace
}  // namespace vestrel
