// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/programenvironment.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "core/processes.h"
#include "core/rescuemedium.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::ReadWholeFile;
using test::TempDir;
using test::WriteWholeFile;

// Puts recording scripts in front of the real programs and catches the log. The tests call a
// launcher, then compare what the script received through Arguments() and what was logged through
// Logged().
class Launchers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The global logger is exchanged for the fixture's own and put back in TearDown, since
        // logger_ dies with the fixture.
        previousLogger_ = globalLogger;
        globalLogger = &logger_;
        logger_.AddSink(std::make_unique<TCallbackLogSink>(
            TLogLevel::Debug2, [this](TLogLevel, const std::string& line) { lines_.push_back(line); }));
        logger_.SetLogLevel(TLogLevel::Info);
        const char* path = getenv("PATH");
        // getenv returns null for an unset variable, which must not reach a std::string.
        savedPath_ = path ? path : "";
        fs::create_directories(dir_ / "bin");
        // Stands in for the desktop's opener and records the arguments it got, one a line.
        WriteScript("xdg-open");
        WriteScript("browser");
        // The script folder comes first so that its xdg-open is found before a real one; the old
        // path stays behind it because the scripts and tests still need mv, sh and sleep.
        setenv("PATH", ((dir_ / "bin").string() + ":" + savedPath_).c_str(), 1);
        setenv("VESTREL_LAUNCH_LOG", Recorded().c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", savedPath_.c_str(), 1);
        unsetenv("VESTREL_LAUNCH_LOG");
        // Only some tests set this one; unsetting a missing variable does no harm, and a leftover
        // would make later starts fail.
        unsetenv("VESTREL_LAUNCH_EXIT");
        ClearWinPEVariables();
        globalLogger = previousLogger_;
    }
    void WriteScript(const std::string& name)
    {
        const fs::path script = dir_ / "bin" / name;
        // The script writes to a temporary name and renames it at the end, so Arguments(), which
        // waits for the file to exist, cannot read a half-written record. Its exit code is 0
        // unless VESTREL_LAUNCH_EXIT says otherwise.
        WriteWholeFile(script,
                       "#!/bin/sh\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$VESTREL_LAUNCH_LOG.tmp\"\n"
                       "mv \"$VESTREL_LAUNCH_LOG.tmp\" \"$VESTREL_LAUNCH_LOG\"\n"
                       "exit ${VESTREL_LAUNCH_EXIT:-0}\n");
        // The script can only be started with its execute bit set.
        fs::permissions(script, fs::perms::owner_all);
    }
    std::string Recorded() const { return (dir_ / "arguments.txt").string(); }
    // The arguments of the last start; waits for a start that was not waited for.
    std::string Arguments()
    {
        // A launcher may return before the script has run, so the record gets up to ten seconds to
        // appear.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(Recorded()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The marker tells a start that never happened from one without arguments, which leaves an
        // empty record.
        std::string text = fs::exists(Recorded()) ? ReadWholeFile(Recorded()) : "<not started>";
        // Removing the record keeps the next call from reading the arguments of an earlier start.
        fs::remove(Recorded());
        return text;
    }
    // Searches the lines of the whole test so far, so a text logged by an earlier step matches as
    // well.
    bool Logged(const std::string& text) const
    {
        for (const std::string& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    TempDir dir_;
    std::string savedPath_;
    TLogger logger_;
    TLogger* previousLogger_ = nullptr;
    std::vector<std::string> lines_;
};

TEST_F(Launchers, FilesAndFoldersOpenWithTheirPathAsOneArgument)
{
    // Blanks, quotes and a semicolon would break the path apart in a shell; a single recorded line
    // proves that it arrived as one argument.
    const std::string awkward = "/data/my \"quoted\" file; rm -rf x.txt";
    EXPECT_TRUE(OpenInExplorer(awkward, false));
    EXPECT_EQ(Arguments(), awkward + "\n");

    // For a file the folder around it is opened, while a path ending in a slash already names a
    // folder and is passed on unchanged.
    EXPECT_TRUE(ShowInExplorer("/data/some folder/file.txt"));
    EXPECT_EQ(Arguments(), "/data/some folder\n");
    EXPECT_TRUE(ShowInExplorer("/data/some folder/"));
    EXPECT_EQ(Arguments(), "/data/some folder/\n");
}

TEST_F(Launchers, WebAddressesAreCleanedBeforeOpening)
{
    EXPECT_TRUE(Launchwebbrowser("http://example.org\\help\\index.html", false));
    EXPECT_EQ(Arguments(), "http://example.org/help/index.html\n");
    EXPECT_TRUE(Launchwebbrowser("https://example.org\\kept", false));
    EXPECT_EQ(Arguments(), "https://example.org\\kept\n");
    EXPECT_TRUE(Launchwebbrowser("file:///opt/prog/help/index.html", true));
    EXPECT_EQ(Arguments(), "/opt/prog/help/index.html\n");
    EXPECT_TRUE(Logged("executing via shell: /opt/prog/help/index.html"));

    EXPECT_FALSE(Launchwebbrowser("", false));
    EXPECT_TRUE(Logged("Launchwebbrowser: URL is empty!"));

    // A nonzero exit code of the opener counts as a failed launch and shows up in the log.
    setenv("VESTREL_LAUNCH_EXIT", "3", 1);
    EXPECT_FALSE(Launchwebbrowser("http://example.org/", false));
    EXPECT_TRUE(Logged("ShellExecute return error code: 3"));
}

TEST_F(Launchers, RescueMediumBrowserGetsTheAddressAsOneArgument)
{
    isRunningInWinPE = true;
    // This setting is a command line and not just a path: its option has to arrive as an argument
    // of its own, in front of the address.
    winPEbrowserexec = (dir_ / "bin" / "browser").string() + " --new-window";
    const std::string address = "http://example.org/?q=\"a b\"&x=1";
    EXPECT_TRUE(Launchwebbrowser(address, false));
    EXPECT_EQ(Arguments(), "--new-window\n" + address + "\n");
    // The log puts plain quotes around the address without escaping the ones inside, although the
    // browser receives the address intact.
    EXPECT_TRUE(Logged("executing: " + winPEbrowserexec + " \"" + address + "\""));

    // A browser that cannot be started is reported by false and a log line; the exception does not
    // reach the caller.
    winPEbrowserexec = (dir_ / "bin" / "missing-browser").string();
    EXPECT_FALSE(Launchwebbrowser(address, false));
    EXPECT_TRUE(Logged("Launchwebbrowser: PE execution - Exception"));
}

TEST_F(Launchers, CommandLinesReturnTheirExitStatus)
{
    EXPECT_EQ(ExecuteCmdLine("sh -c \"exit 4\"", false), 4u);
    // With true as second argument the call does not wait, so the command is still running and
    // STILL_ACTIVE comes back in place of an exit code.
    EXPECT_EQ(ExecuteCmdLine("sleep 1", true), STILL_ACTIVE);
    // This function lets EProcess through to the caller, whereas ExecuteCmdLineProcess below turns
    // a failed start into -1 and a log line.
    EXPECT_THROW(ExecuteCmdLine("", false), EProcess);

    std::unique_ptr<TProcessUNC> process;
    EXPECT_EQ(ExecuteCmdLineProcess("sh -c \"exit 6\"", false, process), 6);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->GetExitStatus(), 6u);
    EXPECT_EQ(ExecuteCmdLineProcess("no-such-program-anywhere", false, process), -1);
    // The pointer still holds an object after a failed start, so a null check does not tell
    // whether the program ran; the -1 does.
    EXPECT_NE(process, nullptr);
    EXPECT_TRUE(Logged("Failed to execute no-such-program-anywhere : 2"));
}

TEST_F(Launchers, WindowsOnlyViewersSayTheyAreMissing)
{
    EXPECT_FALSE(ShowImageFullscreen("/data/picture.png", true));
    EXPECT_TRUE(Logged("ShowImageFullscreen"));

    const fs::path tools = fs::path(GetExeDir()) / "tools";
    const fs::path player = tools / "mplayer";
    // Stops here if a player already exists, because the steps below would copy over it and then
    // delete it.
    ASSERT_FALSE(fs::exists(player)) << "left over from an earlier run: " << player;
    EXPECT_FALSE(PlayMediaFile("/data/sound.wav", false));

    // True only if the folder was created now, so a tools folder that was there before is left
    // alone at the end.
    const bool madeTools = fs::create_directories(tools);
    // The recording script plays the part of the player; the copy keeps its permissions and so can
    // be started.
    fs::copy_file(dir_ / "bin" / "xdg-open", player);
    EXPECT_TRUE(PlayMediaFile("/data/my sound.wav", false));
    EXPECT_EQ(Arguments(), "/data/my sound.wav\n");
    fs::remove(player);
    if (madeTools) fs::remove(tools);
}

// A folder of its own beside the test program, for the resource lookups.
class Resources : public Launchers {
protected:
    void SetUp() override
    {
        Launchers::SetUp();
        // The process id in the name keeps test programs that run at the same time out of each
        // other's files.
        folderName_ = "resources-test-" + std::to_string(getpid());
        folder_ = fs::path(GetExeDir()) / folderName_;
        fs::create_directories(folder_ / "inner");
        WriteWholeFile(folder_ / "mplayer.exe", "x");
        WriteWholeFile(folder_ / "inner" / "smart.db", "x");
        // This one lies directly beside the program, for the lookup with an empty folder name.
        WriteWholeFile(fs::path(GetExeDir()) / (folderName_ + ".ini"), "x");
    }
    void TearDown() override
    {
        // The files lie in the program's own folder and not in the temporary one, so they have to
        // be removed by hand.
        fs::remove_all(folder_);
        fs::remove(fs::path(GetExeDir()) / (folderName_ + ".ini"));
        Launchers::TearDown();
    }
    std::string folderName_;
    fs::path folder_;
};

TEST_F(Resources, FilesBesideTheProgramAreFoundByNameExtensionAndFolder)
{
    const std::string mplayer = (folder_ / "mplayer.exe").string();
    // The extension may come with or without its dot, or already be part of the name, and the
    // folder may end in a slash; these spellings lead to the same file.
    EXPECT_EQ(GetResourcePath("mplayer", "exe", folderName_), mplayer);
    EXPECT_EQ(GetResourcePath("mplayer", ".exe", folderName_), mplayer);
    EXPECT_EQ(GetResourcePath("mplayer", "exe", folderName_ + "/"), mplayer);
    EXPECT_EQ(GetResourcePath("mplayer.exe", "", folderName_), mplayer);
    // A backslash in the folder name works as a separator too.
    EXPECT_EQ(GetResourcePath("smart", "db", folderName_ + "\\inner"), (folder_ / "inner" / "smart.db").string());
    // GetExeDir() already ends in a slash, so the file name is joined to it directly.
    EXPECT_EQ(GetResourcePath(folderName_, "ini", ""), GetExeDir() + folderName_ + ".ini");
    EXPECT_FALSE(Logged("Cannot find resource"));

    EXPECT_EQ(GetResourcePath("inner", "", folderName_), "");  // a folder is not a resource file
    // A miss returns an empty string and logs both places in the order they were tried: beside the
    // program first, then in the installed data folder.
    const std::string tried = (folder_ / "missing.dat").string();
    const std::string triedInstalled = ShippedFileFolders().back() + folderName_ + "/missing.dat";
    EXPECT_EQ(GetResourcePath("missing", "dat", folderName_), "");
    EXPECT_TRUE(
        Logged("Cannot find resource (missing, dat, " + folderName_ + ") at: " + tried + " or: " + triedInstalled + " "));
}

// An installed program lies in <prefix>/bin and its files in
// <prefix>/share/vestrel: here the test program's folder stands for bin/.
class InstalledResources : public Resources {
protected:
    void SetUp() override
    {
        Resources::SetUp();
        // The ".." is resolved on the text alone, which works before the folder exists: /x/bin/
        // leads to /x/share.
        share_ = (fs::path(GetExeDir()) / ".." / "share").lexically_normal();
        installed_ = share_ / "vestrel";
        fs::create_directories(installed_ / folderName_);
    }
    void TearDown() override
    {
        // Only this run's own subfolder is removed with its contents; the parents may be shared.
        fs::remove_all(installed_ / folderName_);
        fs::remove(installed_ / (getAppID() + ".ini"));
        // Other test programs of this folder may use them at the same time.
        std::error_code ignored;
        // remove deletes a folder only when it is empty, and the error code form does not throw
        // when another program still has files there.
        fs::remove(installed_, ignored);
        fs::remove(share_, ignored);
        Resources::TearDown();
    }
    fs::path share_;
    fs::path installed_;
};

TEST_F(InstalledResources, FilesBesideTheProgramComeFirstThenTheInstalledDataFolder)
{
    EXPECT_EQ(ShippedFileFolders(), (std::vector<std::string>{GetExeDir(), installed_.string() + "/"}));

    // This name exists in both places, with different contents, so the lookup below shows which
    // place wins; the next file exists only in the installed folder.
    WriteWholeFile(installed_ / folderName_ / "mplayer.exe", "installed");
    WriteWholeFile(installed_ / folderName_ / "only-installed.dat", "installed");
    EXPECT_EQ(GetResourcePath("mplayer", "exe", folderName_), (folder_ / "mplayer.exe").string());
    EXPECT_EQ(GetResourcePath("only-installed", "dat", folderName_),
              (installed_ / folderName_ / "only-installed.dat").string());
    // Returns the folder that holds the file, not the path of the file; when neither place has it,
    // the program's folder is the answer.
    EXPECT_EQ(ShippedFileFolder(folderName_ + "/only-installed.dat"), installed_.string() + "/");
    EXPECT_EQ(ShippedFileFolder(folderName_ + "/mplayer.exe"), GetExeDir());
    EXPECT_EQ(ShippedFileFolder(folderName_ + "/missing.dat"), GetExeDir());
    EXPECT_FALSE(Logged("Cannot find resource"));

    // The default configuration is read from the folder that holds it, and
    // the administrator's settings beside it in a build folder, from etc/
    // in an installation.
    EXPECT_EQ(TConfigSources::ForProgram().programFolder, GetExeDir());
    EXPECT_EQ(TConfigSources::ForProgram().setupFolder, GetExeDir());
    // An empty file is enough, as its presence alone moves both folders: the defaults to
    // share/vestrel and the administrator's settings to etc/vestrel under the same prefix.
    WriteWholeFile(installed_ / (getAppID() + ".ini"), "");
    EXPECT_EQ(TConfigSources::ForProgram().programFolder, installed_.string() + "/");
    EXPECT_EQ(TConfigSources::ForProgram().setupFolder,
              (fs::path(GetExeDir()) / ".." / "etc" / "vestrel").lexically_normal().string() + "/");
}

TEST(AdministratorSettings, LieInTheEtcOfThePrefixAndInEtcForUsr)
{
    // A prefix ending in usr drops that part, so /usr/bin leads to /etc/vestrel/ and the staged
    // /tmp/root/usr/bin/ to /tmp/root/etc/vestrel/. Other prefixes, /usr/local among them, keep
    // their own etc. The closing slash of the program folder makes no difference.
    for (const auto& [program, settings] : std::vector<std::pair<std::string, std::string>>{
             {"/usr/bin/", "/etc/vestrel/"},
             {"/usr/bin", "/etc/vestrel/"},
             {"/tmp/root/usr/bin/", "/tmp/root/etc/vestrel/"},
             {"/usr/local/bin/", "/usr/local/etc/vestrel/"},
             {"/opt/vestrel/bin/", "/opt/vestrel/etc/vestrel/"},
         })
        EXPECT_EQ(AdministratorSettingsFolder(program), settings) << program;
}

// The running copy of /bin/sleep under a name of its own.
class RunningPrograms : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The kernel cuts task names to 15 characters. The fixed part here has 14 and the process
        // id adds the rest, so a comparison with the cut name would miss the program.
        name_ = "VestrelSleeper" + std::to_string(getpid());  // longer than a kernel task name
        const fs::path program = dir_ / name_;
        fs::copy_file("/bin/sleep", program);
        process_.ApplicationName = program.string();
        process_.Parameters = {"30"};
        process_.Execute();
    }
    void TearDown() override
    {
        // Some tests have already ended the program; Terminate then just returns false. The wait
        // makes sure that no child is left behind.
        process_.Terminate(0);
        process_.WaitOnExit();
    }
    TempDir dir_;
    std::string name_;
    TProcessUNC process_;
};

TEST_F(RunningPrograms, NamesMatchExactlyIgnoringAsciiCase)
{
    // Both results start with values that cannot be right, so the checks prove that the call
    // filled them in.
    int32_t id = -1;
    std::string name = "stale";
    EXPECT_TRUE(IsSimiliarProcessRunning(name_, id, name));
    EXPECT_EQ(id, process_.ProcessID());
    EXPECT_EQ(name, name_);

    std::string upper = name_;
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(IsSimiliarProcessRunning(upper, id, name));
    EXPECT_EQ(id, process_.ProcessID());

    // A beginning, an ending, a longer name and the empty one must not match, and each miss resets
    // the results to 0 and an empty name.
    for (const std::string& partial : {name_.substr(0, 10), name_.substr(3), name_ + "x", std::string()}) {
        EXPECT_FALSE(IsSimiliarProcessRunning(partial, id, name)) << partial;
        EXPECT_EQ(id, 0);
        EXPECT_EQ(name, "");
    }
}

TEST_F(RunningPrograms, TerminateAsksFirst)
{
    EXPECT_TRUE(TerminateProcessByPID(process_.ProcessID()));
    EXPECT_TRUE(process_.WaitOnExit());
    // A child ended by a signal reports 128 plus its number, here 128 + 15 = 143. SIGKILL would
    // give 137, so this shows that the polite request was enough.
    EXPECT_EQ(process_.GetExitStatus(), 128u + SIGTERM);
    int32_t id;
    std::string name;
    EXPECT_FALSE(IsSimiliarProcessRunning(name_, id, name));
}

TEST_F(RunningPrograms, AnEndedProgramNotYetReapedIsNotRunning)
{
    // Ended by the signal but not waited for: a zombie still listed in /proc.
    ASSERT_EQ(kill(process_.ProcessID(), SIGKILL), 0);
    const std::string stat = "/proc/" + std::to_string(process_.ProcessID()) + "/stat";
    // Waits up to 500 times 10 ms, or five seconds, for the state Z behind the name's closing
    // parenthesis; checking earlier could still meet the program alive.
    for (int tries = 0; tries < 500; ++tries) {
        std::string line;
        std::getline(std::ifstream(stat), line);
        if (line.find(") Z ") != std::string::npos) break;
        usleep(10000);
    }
    int32_t id;
    std::string name;
    EXPECT_FALSE(IsSimiliarProcessRunning(name_, id, name));
}

TEST(ProcessEnding, AProgramIgnoringTheRequestIsKilledAfterTheGrace)
{
    TProcessUNC stubborn;
    stubborn.ApplicationName = "sh";
    // The empty trap makes the shell ignore SIGTERM, and "ready" is printed only after it is set.
    stubborn.Parameters = {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
    stubborn.SetOptions(poUsePipes);
    stubborn.Execute();
    char ready[6] = {};
    // Blocks until the six bytes of "ready" and its line end are there. A signal sent sooner could
    // end the shell before the trap, with status 143 in place of the expected 128 + 9 = 137.
    stubborn.Output()->ReadBuffer(ready, 6);  // the trap is in place
    EXPECT_TRUE(TerminateProcessByPID(stubborn.ProcessID()));
    EXPECT_TRUE(stubborn.WaitOnExit());
    EXPECT_EQ(stubborn.GetExitStatus(), 128u + SIGKILL);
}

TEST(ProcessEnding, GroupIdsAndMissingProcessesAreRefused)
{
    // To kill(), 0 means the caller's own process group, -1 every process it may signal and other
    // negative numbers a group, so passing these on would hit the test program itself.
    EXPECT_FALSE(TerminateProcessByPID(0));
    EXPECT_FALSE(TerminateProcessByPID(-1));
    EXPECT_FALSE(TerminateProcessByPID(-static_cast<int32_t>(getpgrp())));
    // Process ids stay below pid_max, so the number after it cannot belong to a running process.
    std::ifstream maxFile("/proc/sys/kernel/pid_max");
    int64_t pidMax = 0;
    maxFile >> pidMax;
    ASSERT_GT(pidMax, 0);
    EXPECT_FALSE(TerminateProcessByPID(static_cast<int32_t>(pidMax + 1)));
}

// A thread bound to some processors counts those; nothing counts more than
// are online or fewer than one.
TEST(Processors, TheUsableOnesAreThoseTheThreadMayRunOn)
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const uint32_t usable = UsableProcessorCount();
    EXPECT_GE(usable, 1u);
    EXPECT_LE(usable, static_cast<uint32_t>(online));
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    // At most two processors are collected, which gives the loop below a thread bound to one and,
    // where the machine allows it, one bound to two.
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &mine)) allowed.push_back(cpu);
    for (size_t bound = 1; bound <= allowed.size(); ++bound) {
        uint32_t seen = 0;
        // The binding is made in a thread of its own and ends with it, leaving the test's thread
        // as it was. The join comes before seen is read, so the two threads do not race.
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < bound; ++i) CPU_SET(allowed[i], &some);
            // If the binding fails, seen stays 0 and the check for at least one processor reports
            // it.
            if (sched_setaffinity(0, sizeof some, &some) == 0) seen = UsableProcessorCount();
        }).join();
        EXPECT_GE(seen, 1u) << bound << " processors";
        EXPECT_LE(seen, bound);
    }
}

// Returns the scheduling policy of the calling thread, or -1, which equals none of the policies
// compared here, when the query fails.
int ThreadPolicy()
{
    int policy = -1;
    sched_param param{};
    return pthread_getschedparam(pthread_self(), &policy, &param) == 0 ? policy : -1;
}

// A normal thread is a batch job while the scope lives and normal again
// after; one the program gave another policy keeps it.
TEST(Processors, ABatchScopeSchedulesTheThreadAsABatchJobWhileItLives)
{
    // Runs in a separate thread because the policy is changed to SCHED_IDLE and not set back.
    std::thread([] {
        ASSERT_EQ(ThreadPolicy(), SCHED_OTHER);
        {
            const TBatchSchedulingScope scope;
            EXPECT_TRUE(scope.active());
            EXPECT_EQ(ThreadPolicy(), SCHED_BATCH);
        }
        EXPECT_EQ(ThreadPolicy(), SCHED_OTHER);
        // SCHED_IDLE accepts only the static priority 0, which the empty braces provide.
        sched_param param{};
        ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_IDLE, &param), 0);
        {
            const TBatchSchedulingScope scope;
            // A scope that changed nothing is inactive and must not restore anything either: the
            // last check, after its end, would otherwise find SCHED_OTHER.
            EXPECT_FALSE(scope.active());
            EXPECT_EQ(ThreadPolicy(), SCHED_IDLE);
        }
        EXPECT_EQ(ThreadPolicy(), SCHED_IDLE);
    }).join();
}

}  // namespace
}  // namespace vestrel
