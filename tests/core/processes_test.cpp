// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/processes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"

namespace vestrel {
namespace {

using test::TempDir;
using test::WriteWholeFile;

// The state letter of /proc/<pid>/stat; '?' when the process is gone.
char ProcessState(pid_t pid)
{
    // Opening the file of a vanished process fails quietly, so the failed getline below covers
    // that case too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return '?';
    // The program name stands in parentheses and may itself hold blanks or a ')', so the search
    // runs from the end: in "12 (a) b) S 1" the state S lies two characters after the last ')'.
    const size_t nameEnd = line.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < line.size() ? line[nameEnd + 2] : '?';
}

// Adds pipes and waiting to the options the caller already set, so the child has ended before its
// standard output is read.
std::string RunAndCollect(TProcessUNC& process)
{
    process.SetOptions(process.Options() | poUsePipes | poWaitOnExit);
    process.Execute();
    return process.Output()->ReadAll();
}

TEST(CommandLineSplitting, FollowsTheWindowsQuotingRules)
{
    // In the cases with backslashes, only those in front of a quote are special: a\\"b c" gives
    // a\b c, because the pair becomes one backslash and the quote still opens a quoted part, while
    // C:\dir\file.txt stays as it is. Inside quotes a doubled quote stands for one quote, and a
    // missing closing quote ends with the line.
    const struct {
        const char* line;
        std::vector<std::string> arguments;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"prog a  b", {"prog", "a", "b"}},
        {"prog \"a b\" c", {"prog", "a b", "c"}},
        {"prog \"\"", {"prog", ""}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog \\\"quoted\\\"", {"prog", "\"quoted\""}},
        {"prog \"say \"\"hi\"\"\"", {"prog", "say \"hi\""}},
        {"prog C:\\dir\\file.txt", {"prog", "C:\\dir\\file.txt"}},
        {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},
        {"prog \"unterminated arg", {"prog", "unterminated arg"}},
    };
    for (const auto& c : cases) EXPECT_EQ(TProcessUNC::SplitCommandLine(c.line), c.arguments) << c.line;
}

TEST(ProcessOptions, ConflictingOptionsAreDropped)
{
    TProcessUNC process;
    // A suspended child cannot end before somebody resumes it, so poWaitOnExit gives way to
    // poRunSuspended.
    process.SetOptions(poRunSuspended | poWaitOnExit);
    EXPECT_EQ(process.Options(), static_cast<TProcessOptions>(poRunSuspended));
    // poNewConsole wins over poNoConsole, and the unrelated poUsePipes survives.
    process.SetOptions(poNoConsole | poNewConsole | poUsePipes);
    EXPECT_EQ(process.Options(), static_cast<TProcessOptions>(poNewConsole | poUsePipes));
    process.SetOptions(poNoConsole | poWaitOnExit);
    EXPECT_EQ(process.Options(), static_cast<TProcessOptions>(poNoConsole | poWaitOnExit));
}

TEST(ProcessStart, ExitCodesComeBack)
{
    // An exit status carries eight bits, so 0 and 255 are the two ends of the range.
    for (int code : {0, 1, 42, 255}) {
        TProcessUNC process;
        process.SetOptions(poWaitOnExit);
        process.CommandLine = "sh -c \"exit " + std::to_string(code) + "\"";
        process.Execute();
        EXPECT_FALSE(process.Running());
        EXPECT_EQ(process.GetExitStatus(), static_cast<uint32_t>(code));
    }
}

TEST(ProcessStart, FailuresRaiseEProcess)
{
    TProcessUNC empty;
    try {
        empty.Execute();
        // FAIL returns from the test and throws no EProcess, so the handler below cannot swallow
        // it.
        FAIL() << "an empty command line started";
    } catch (const EProcess& e) {
        EXPECT_NE(e.message().find("Cannot execute empty command-line"), std::string::npos) << e.message();
    }

    TProcessUNC missing;
    missing.CommandLine = "no-such-program-anywhere --flag";
    try {
        missing.Execute();
        FAIL() << "a missing program started";
    } catch (const EProcess& e) {
        // The 2 is ENOENT, the error number for a program that is not found.
        EXPECT_NE(e.message().find("Failed to execute no-such-program-anywhere --flag : 2"), std::string::npos)
            << e.message();
    }
    EXPECT_FALSE(missing.Running());

    TProcessUNC badFolder;
    // The program itself exists, which leaves the working folder as the reason for the failure.
    badFolder.CommandLine = "true";
    badFolder.CurrentDirectory = "/no/such/folder";
    EXPECT_THROW(badFolder.Execute(), EProcess);
}

TEST(ProcessStart, ArgumentsWithBlanksAndQuotesArriveWhole)
{
    // A shell would split, expand or cut this text at several places; it has to arrive unchanged
    // as a single argument.
    const std::string tricky = "a b \"c\" 'd' $HOME `x` ; e\\f";
    TProcessUNC direct;
    direct.ApplicationName = "printf";
    // printf applies its format again while arguments remain, so each argument shows up in
    // brackets of its own and a wrongly split one would add a pair.
    direct.Parameters = {"[%s]\n", tricky, "second"};
    EXPECT_EQ(RunAndCollect(direct), "[" + tricky + "]\n[second]\n");

    TProcessUNC fromLine;
    fromLine.CommandLine = "printf \"<%s>\\n\" \"one arg with \\\"quotes\\\"\" plain";
    EXPECT_EQ(RunAndCollect(fromLine), "<one arg with \"quotes\">\n<plain>\n");
}

TEST(ProcessStart, WorkingFolderAndEnvironment)
{
    TempDir dir;
    TProcessUNC process;
    // HOME has to come back empty: Environment replaces the inherited variables and does not add
    // to them.
    process.CommandLine = "sh -c \"pwd; echo \\\"[$VESTREL_PROBE][$HOME]\\\"\"";
    process.CurrentDirectory = dir.path().string();
    process.Environment = {"VESTREL_PROBE=value with blanks"};
    // The temporary folder may be reached through a symbolic link, while pwd reports the resolved
    // path, hence canonical.
    EXPECT_EQ(RunAndCollect(process),
              std::filesystem::canonical(dir.path()).string() + "\n[value with blanks][]\n");
}

// Supplies a mebibyte of binary data, far more than the 64 KiB a Linux pipe holds by default, so a
// child writing it blocks unless somebody reads at the same time.
class ProcessPipes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixed seed gives the same bytes on each run.
        std::mt19937 random(99);
        content_.resize(1 << 20);
        for (char& ch : content_) ch = static_cast<char>(random());
        WriteWholeFile(dir_ / "mebibyte.bin", content_);
        file_ = (dir_ / "mebibyte.bin").string();
    }
    TempDir dir_;
    std::string content_;
    std::string file_;
};

TEST_F(ProcessPipes, WaitingCollectsAMebibyteOnOutputAndError)
{
    TProcessUNC process;
    // Execute has to empty both pipes while it waits; otherwise the child would block on a full
    // pipe and never reach its exit.
    process.SetOptions(poUsePipes | poWaitOnExit);
    process.ApplicationName = "sh";
    // The argument after the script becomes $0, which hands over the path without quoting it
    // inside the script.
    process.Parameters = {"-c", "cat \"$0\"; cat \"$0\" >&2; exit 3", file_};
    process.Execute();
    EXPECT_EQ(process.GetExitStatus(), 3u);
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole mebibyte.
    EXPECT_TRUE(process.Output()->ReadAll() == content_);
    EXPECT_TRUE(process.Stderr()->ReadAll() == content_);
}

TEST_F(ProcessPipes, ReadingWhileRunningAndErrorIntoOutput)
{
    TProcessUNC process;
    // Without poWaitOnExit, Execute returns while the child is still writing, and ReadAll has to
    // go on to the end of the stream.
    process.SetOptions(poUsePipes | poStderrToOutPut);
    process.ApplicationName = "sh";
    process.Parameters = {"-c", "cat \"$0\" >&2", file_};
    process.Execute();
    // The merged error output has no stream of its own, so Stderr() is null with this option.
    EXPECT_EQ(process.Stderr(), nullptr);
    EXPECT_TRUE(process.Output()->ReadAll() == content_);
    EXPECT_TRUE(process.WaitOnExit());
    EXPECT_EQ(process.GetExitStatus(), 0u);
}

TEST_F(ProcessPipes, InputReachesTheChild)
{
    TProcessUNC process;
    process.SetOptions(poUsePipes);
    process.CommandLine = "cat";
    process.Execute();
    // 30000 bytes fit into a default pipe, so cat can write them all back before the test starts
    // reading, and neither side blocks.
    const std::string text = content_.substr(0, 30000);
    process.Input()->WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
    // cat ends only at the end of its input; with the pipe still open, ReadAll below would wait
    // forever.
    process.CloseInput();
    EXPECT_TRUE(process.Output()->ReadAll() == text);
    EXPECT_TRUE(process.WaitOnExit());
}

TEST(ProcessPipesEdges, WritingToAChildThatLeftFailsWithoutEndingUs)
{
    TProcessUNC process;
    process.SetOptions(poUsePipes);
    process.CommandLine = "true";
    process.Execute();
    // Once the child has ended, nobody holds the reading end. A write then raises SIGPIPE, whose
    // default action would end the test program; the test expects a count of 0 instead.
    EXPECT_TRUE(process.WaitOnExit());
    const std::string text(100000, 'x');
    EXPECT_EQ(process.Input()->Write(text.data(), static_cast<int32_t>(text.size())), 0);
}

TEST(ProcessHandles, NoDescriptorOfOursReachesTheChild)
{
    TempDir dir;
    const std::string marker = (dir / "open-without-cloexec").string();
    // Opened without O_CLOEXEC on purpose, so the descriptor would survive an exec unless the
    // start of the child takes care of it.
    const int leaked = open(marker.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(leaked, 3);
    int leakedPipe[2];
    ASSERT_EQ(pipe(leakedPipe), 0);
    struct stat pipeStatus {};
    ASSERT_EQ(fstat(leakedPipe[0], &pipeStatus), 0);
    // A pipe has no path; /proc lists it by its inode number in this form.
    const std::string leakedPipeName = "pipe:[" + std::to_string(pipeStatus.st_ino) + "]";

    TProcessUNC process;
    // ls itself opens the folder it lists; the lowest free number is 3 when
    // nothing else came along.
    process.CommandLine = "ls -l /proc/self/fd";
    const std::string listing = RunAndCollect(process);
    // The descriptors are closed only after the run, because they must be open while the child
    // starts.
    close(leaked);
    close(leakedPipe[0]);
    close(leakedPipe[1]);

    EXPECT_EQ(listing.find(marker), std::string::npos) << listing;
    EXPECT_EQ(listing.find(leakedPipeName), std::string::npos) << listing;
    std::istringstream lines(listing);
    int entries = 0;
    // Each descriptor is a link line with an arrow, and the heading line of ls has none. The
    // expected four are 0, 1, 2 and the folder ls opened.
    for (std::string line; std::getline(lines, line);) entries += line.find(" -> ") != std::string::npos;
    EXPECT_EQ(entries, 4) << listing;
}

TEST(ProcessControl, TerminateGivesTheRequestedExitCode)
{
    TProcessUNC process;
    process.CommandLine = "sleep 30";
    process.Execute();
    EXPECT_TRUE(process.Running());
    EXPECT_EQ(process.GetExitStatus(), STILL_ACTIVE);
    EXPECT_TRUE(process.Terminate(7));
    EXPECT_TRUE(process.WaitOnExit());
    EXPECT_FALSE(process.Active());
    EXPECT_EQ(process.GetExitStatus(), 7u);
    // Ending a child that is already gone reports false and leaves its first exit code in place.
    EXPECT_FALSE(process.Terminate(9));
    EXPECT_EQ(process.GetExitStatus(), 7u);
}

TEST(ProcessControl, SuspendedStartRunsOnResume)
{
    TProcessUNC process;
    // poWaitOnExit is dropped beside poRunSuspended, so Execute returns with the child stopped,
    // which /proc shows as 'T'.
    process.SetOptions(poRunSuspended | poWaitOnExit);
    process.CommandLine = "sh -c \"exit 5\"";
    process.Execute();
    EXPECT_EQ(ProcessState(process.ProcessID()), 'T');
    EXPECT_EQ(process.GetExitStatus(), STILL_ACTIVE);
    // Resume returns 1 for the stopped child, and -1 below once it has ended.
    EXPECT_EQ(process.Resume(), 1);
    EXPECT_TRUE(process.WaitOnExit());
    EXPECT_EQ(process.GetExitStatus(), 5u);
    EXPECT_EQ(process.Resume(), -1);
}

TEST(ProcessControl, ActiveStartsAndStops)
{
    TProcessUNC process;
    process.CommandLine = "sleep 30";
    process.SetActive(true);
    const pid_t pid = process.ProcessID();
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(process.Active());
    // Deactivating ends the child with exit code 0. The wait then reaps it, so its /proc entry is
    // gone at the last check.
    process.SetActive(false);
    EXPECT_TRUE(process.WaitOnExit());
    EXPECT_EQ(process.GetExitStatus(), 0u);
    EXPECT_EQ(ProcessState(pid), '?');
}

TEST(ProcessControl, AChildLeftRunningIsReapedAfterItEnds)
{
    // Declared outside the block so that it outlives the process object, which is destroyed while
    // the child still sleeps.
    pid_t pid;
    {
        TProcessUNC process;
        process.CommandLine = "sleep 0.2";
        process.Execute();
        pid = process.ProcessID();
    }
    // A child nobody waits for would stay a zombie ('Z') for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls until the entry disappears; after ten seconds the loop gives up and the check below
    // reports the failure.
    while (ProcessState(pid) != '?' && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ProcessState(pid), '?');
}

}  // namespace
}  // namespace vestrel
