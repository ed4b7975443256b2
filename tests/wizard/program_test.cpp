// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QLabel>
#include <QLockFile>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "wizard/program.h"
#include "wizard/splashwindow.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

using namespace std::chrono_literals;

// Checks what the program decides at its start: whether another copy is running, which locale to
// load, how long the splash window stays and whether root counts as administrator. The lock tests
// work on real lock files, so their names carry the process id to keep test runs at the same time
// from refusing each other. Some tests change the environment or fork a child, and the order of
// their steps matters. The splash test sets the clock back and calls the timer's handler itself
// instead of waiting.
std::string UniqueName(const std::string& base) { return base + "-" + std::to_string(::getpid()); }

TEST(InstanceLock, ASecondCopyIsRefusedWhileTheFirstLives)
{
    // The slashes and dots would lead to another folder if the name went into the path unchanged.
    const std::string name = UniqueName("test lock/../x");
    TInstanceLock first(name);
    ASSERT_TRUE(first.acquired());
    const std::filesystem::path file = first.fileName();
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(file.filename().string().find('/'), std::string::npos);
    EXPECT_EQ(file.parent_path(), std::filesystem::path(TInstanceLock::FileNameFor("other")).parent_path())
        << "the configured name stays one component of the file name";
    {
        // The inner block destroys the refused lock before the file is checked again, so its
        // destructor is covered too.
        TInstanceLock second(name);
        EXPECT_FALSE(second.acquired());
    }
    EXPECT_TRUE(std::filesystem::exists(file)) << "a refused copy leaves the lock alone";
}

TEST(InstanceLock, ALockLeftByADeadCopyDoesNotCount)
{
    const std::string name = UniqueName("dead copy");
    const std::string file = TInstanceLock::FileNameFor(name);
    // The lock file has to name a process that no longer exists, which takes a real child that
    // locks and ends.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QLockFile lock(QString::fromStdString(file));
        // Zero switches off expiry by age, leaving only the death of the owner to make a lock
        // stale.
        lock.setStaleLockTime(0);
        // Ends without unlocking, as a crashed copy would.
        ::_exit(lock.tryLock(0) ? 0 : 1);
    }
    int status = 0;
    // Waiting also reaps the child; until then its process id would still exist and the lock could
    // pass for a live one.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(std::filesystem::exists(file)) << "the dead copy's lock file is still there";
    TInstanceLock next(name);
    EXPECT_TRUE(next.acquired());
}

// The lock is one per session: a copy on another display, or (as root
// through pkexec) for another user, is a copy of its own.
TEST(InstanceLock, CopiesOfOtherSessionsRunBesideEachOther)
{
    const std::string name = UniqueName("session");
    const char* display = std::getenv("DISPLAY");
    // Copied to a string, because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::string shownOn = display ? display : "";
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const std::string waylandBefore = wayland ? wayland : "";
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", ":71", 1);
    // The session is taken from the environment when the lock is constructed, so DISPLAY is set
    // before each one. All of them stay alive to the end of the test and compete under the same
    // name.
    TInstanceLock first(name);
    ::setenv("DISPLAY", ":72", 1);
    TInstanceLock otherDisplay(name);
    ::setenv("DISPLAY", ":71", 1);
    TInstanceLock sameSession(name);
    EXPECT_TRUE(first.acquired());
    EXPECT_TRUE(otherDisplay.acquired());
    EXPECT_FALSE(sameSession.acquired());
    // Only root can make the extra user. DISPLAY is still ":71" here, so the lock differs from the
    // first one by the user alone.
    if (::geteuid() == 0) {
        test::TTestUser user;
        if (user.made()) {
            ::setenv("PKEXEC_UID", std::to_string(user.uid()).c_str(), 1);
            TInstanceLock forTheUser(name);
            EXPECT_TRUE(forTheUser.acquired()) << "root's copy for another user";
            ::unsetenv("PKEXEC_UID");
        }
    }
    // A variable that was not set is removed again rather than left empty, so later tests find the
    // environment as it was.
    if (shownOn.empty()) ::unsetenv("DISPLAY");
    else ::setenv("DISPLAY", shownOn.c_str(), 1);
    if (!waylandBefore.empty()) ::setenv("WAYLAND_DISPLAY", waylandBefore.c_str(), 1);
}

TEST(InstanceLock, AnEmptyNameAllowsAnyNumberOfCopies)
{
    TInstanceLock first("");
    TInstanceLock second("");
    EXPECT_TRUE(first.acquired());
    EXPECT_TRUE(second.acquired());
    // Without a name there is no lock file, so nothing can refuse the second copy.
    EXPECT_TRUE(first.fileName().empty());
}

TEST(StartLocale, CommandLineThenConfigurationThenTheUsersPreference)
{
    // The command line outranks the configuration: with "-lang" the configured "de" is not loaded
    // again. "-chooselang" also passes over "de", but asks the user instead.
    const struct {
        bool fromCmdLine, chooseLang;
        const char* configured;
        const char* locale;
        bool askUser;
    } cases[] = {
        {true, false, "de", "", false},   // "-lang" already loaded its locale
        {true, true, "", "", false},
        {false, false, "de", "de", false}, // the locale chosen earlier
        {false, false, "", "", false},     // none chosen: the preferred one stays
        {false, true, "de", "", true},     // "-chooselang": the language window asks
    };
    for (const auto& c : cases) {
        const TLocaleChoice choice = ChooseStartLocale(c.fromCmdLine, c.chooseLang, c.configured);
        EXPECT_EQ(choice.locale, c.locale) << c.fromCmdLine << c.chooseLang << c.configured;
        EXPECT_EQ(choice.askUser, c.askUser) << c.fromCmdLine << c.chooseLang << c.configured;
        EXPECT_FALSE(choice.logLine.empty());
    }
}

TEST(Splash, HidesItselfOnceItsTimeIsOverOrAltIsHeld)
{
    TSplashForm splash;
    bool alt = false;
    // The lambda reads the local flag at each call, so the test can press Alt by setting it and
    // does not depend on the real keyboard.
    splash.AltHeld = [&] { return alt; };
    splash.Image->setPixmap(QPixmap(120, 60));
    splash.ShowSplash();
    EXPECT_EQ(splash.size(), QSize(120, 60));
    EXPECT_TRUE(splash.Timer.isActive());
    EXPECT_EQ(splash.Timer.interval(), 100);
    // Slightly more than three seconds have passed by the time of the tick, but whole seconds are
    // compared: 3 is not above 3, while the 4 set further down is.
    splash.StopWatch.StartTime = TStopWatch::Clock::now() - 3s;
    splash.OnTimerTick();
    EXPECT_FALSE(splash.Done) << "three whole seconds are not more than three";
    EXPECT_TRUE(splash.isVisible());
    splash.StopWatch.StartTime = TStopWatch::Clock::now() - 4s;
    splash.OnTimerTick();
    EXPECT_TRUE(splash.Done);
    EXPECT_FALSE(splash.isVisible());
    EXPECT_FALSE(splash.Timer.isActive());

    splash.ShowSplash();
    // Set right after showing, so that the key and not the elapsed time is what should end the
    // splash.
    alt = true;
    splash.OnTimerTick();
    EXPECT_TRUE(splash.Done) << "Alt cuts it short";
}

TEST(Admin, RootMayReadEveryDisk)
{
    // For other users the answer depends on their rights on the machine, so only root has a fixed
    // result to test.
    if (::geteuid() != 0) GTEST_SKIP() << "not running as root";
    EXPECT_TRUE(IsAdmin(""));
}

}  // namespace
}  // namespace vestrel
