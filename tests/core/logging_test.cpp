// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/textreader.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using test::ReadWholeFile;
using test::TempDir;
using test::WriteWholeFile;

struct Captured {
    TLogLevel level;
    // The message alone: time, thread and level name are added by the sinks that write to a file
    // or a console.
    std::string line;
};

// Installs a logger with one capturing sink for the length of a test.
class LoggerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = globalLogger;
        globalLogger = &logger_;
        // Debug2 lets this sink take whatever the logger passes on. Adding it also raises the
        // logger's own level to Debug2, so the level is set back to Info below.
        logger_.AddSink(std::make_unique<TCallbackLogSink>(TLogLevel::Debug2, [this](TLogLevel level,
                                                                                      const std::string& line) {
            std::lock_guard guard(linesLock_);
            lines_.push_back({level, line});
        }));
        logger_.SetLogLevel(TLogLevel::Info);
        // Setting the level logs a line of its own, which would shift the indexes the tests use.
        lines_.clear();
    }
    // The logger is a member of the fixture, so the global pointer has to leave it before the
    // fixture goes away.
    void TearDown() override { globalLogger = previous_; }

    std::vector<std::string> texts() const
    {
        // Reads lines_ without taking linesLock_, so it may be called only when no other thread is
        // logging.
        std::vector<std::string> result;
        for (const auto& captured : lines_) result.push_back(captured.line);
        return result;
    }

    TLogger logger_;
    TLogger* previous_ = nullptr;
    std::mutex linesLock_;
    std::vector<Captured> lines_;
};

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // Only text closed by CR LF counts as a line. "a\r\nb\r\n" gives a and b, a rest without CR LF
    // is dropped, and a lone LF stays inside its line.
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// time, two blanks, 16 hexadecimal digits of the thread, two blanks, the
// level name padded to 8, ": ", the message
const std::regex kFileLine(R"(\d\d:\d\d:\d\d  [0-9A-F]{16}  (NONE    |REPORT  |ERROR   |WARNING |INFO    |DEBUG   |DEBUG2  ): (.*))");

TEST_F(LoggerFixture, FormatsOnlyWhatPassesAndWarnsOnBadFormats)
{
    LogFmt(TLogLevel::Debug, "dropped %d", 1);
    // A text where %d wants a number: the message is replaced by a warning that quotes the format,
    // so the entry arrives as a Warning although it was logged at Info.
    LogFmt(TLogLevel::Info, "%d", std::string("text"));
    // The argument is full of format specifiers and has to come out unchanged, since only the
    // first text is a format.
    LogFmt(TLogLevel::Info, "%s", std::string("%s%n%x"));
    LogFmt(TLogLevel::Info, "100%% of %d", 3);
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0].level, TLogLevel::Warning);
    EXPECT_EQ(lines_[0].line, "Badly formatted log message -- \"%d\"!");
    EXPECT_EQ(lines_[1].line, "%s%n%x");
    EXPECT_EQ(lines_[2].line, "100% of 3");
}

TEST_F(LoggerFixture, ASinkThatThrowsIsReportedAndNothingEscapes)
{
    // The report of the failure quotes the exception and so contains "explode" again, which would
    // make this sink throw a second time. The count of two lines below shows that a failure while
    // reporting is not reported in turn.
    logger_.AddSink(std::make_unique<TCallbackLogSink>(TLogLevel::Debug2, [](TLogLevel, const std::string& line) {
        if (line.find("explode") != std::string::npos) throw std::runtime_error("sink broke on " + line);
    }));
    EXPECT_NO_THROW(LogFmt(TLogLevel::Info, "%s", "explode"));
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0].line, "explode");
    EXPECT_EQ(lines_[1].level, TLogLevel::Warning);
    EXPECT_EQ(lines_[1].line, "Unhandled Exception exception while logging -- \"sink broke on explode\"!");
}

TEST_F(LoggerFixture, LevelChangesLogThemselvesByTheLevelBeforeTheChange)
{
    logger_.SetLogLevel(TLogLevel::Error);  // INFO line passes at INFO
    logger_.SetLogLevel(TLogLevel::Info);   // and is dropped at ERROR
    Log(TLogLevel::Debug, "dropped");
    logger_.SetLogLevel(TLogLevel::Debug2);
    Log(TLogLevel::Debug2, "kept");
    // Two changes appear, not three. The change to Error was logged while Info still applied, the
    // one back to Info fell under Error, and the one to Debug2 passed at Info.
    EXPECT_EQ(texts(), (std::vector<std::string>{"setting loglevel=ERROR", "setting loglevel=DEBUG2", "kept"}));
    EXPECT_EQ(logger_.level(), TLogLevel::Debug2);
}

TEST_F(LoggerFixture, SinksFilterByTheirOwnLevelAndRaiseTheLoggersLevel)
{
    std::vector<std::string> errorsOnly;
    // This sink's level is stricter than the logger's, so the Info line below reaches the
    // fixture's sink but not this one.
    logger_.AddSink(std::make_unique<TCallbackLogSink>(
        TLogLevel::Error, [&](TLogLevel, const std::string& line) { errorsOnly.push_back(line); }));
    Log(TLogLevel::Error, "an error");
    Log(TLogLevel::Info, "an info");
    EXPECT_EQ(errorsOnly, std::vector<std::string>{"an error"});
    EXPECT_EQ(lines_.size(), 2u);

    TLogger fresh;
    // Without a sink nothing could be written, and the level says so.
    EXPECT_EQ(fresh.level(), TLogLevel::None);
    fresh.AddSink(std::make_unique<TCallbackLogSink>(TLogLevel::Debug, nullptr));
    EXPECT_EQ(fresh.level(), TLogLevel::Debug);
    fresh.AddSink(std::make_unique<TCallbackLogSink>(TLogLevel::Report, nullptr));
    // A sink with a stricter level doesn't lower what the logger already lets through, or the
    // first sink would lose its Debug lines.
    EXPECT_EQ(fresh.level(), TLogLevel::Debug);
    EXPECT_NE(fresh.GetSinkByClassName("TCallbackLogSink"), nullptr);
    // The class name has to match in case, and a name without a sink gives null.
    EXPECT_EQ(fresh.GetSinkByClassName("tcallbacklogsink"), nullptr);
    EXPECT_EQ(fresh.GetSinkByClassName("TTextFileLogSink"), nullptr);
}

TEST_F(LoggerFixture, HexDumpsOnlyAtDebugLevels)
{
    // Only two bytes are given, the language sets the other eighteen to zero. Twenty bytes are
    // enough to make the dump run on to a second line.
    const uint8_t bytes[20] = {0x41, 0x42};
    logger_.LogHexDump("at info", bytes, sizeof bytes);
    EXPECT_TRUE(lines_.empty());
    logger_.SetLogLevel(TLogLevel::Debug);
    // Drops the line that the level change has just logged.
    lines_.clear();
    logger_.LogHexDump("caption", bytes, sizeof bytes);
    // The caption and the dump are two messages. The dump counts as one however many lines it has,
    // so a sink hands it on in one piece.
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0].line, "caption");
    EXPECT_EQ(lines_[1].level, TLogLevel::Debug);
    // One message, several lines: a length line and two lines of bytes.
    EXPECT_EQ(SplitLines(lines_[1].line).size(), 3u) << lines_[1].line;
}

TEST_F(LoggerFixture, ThrottledLinesWaitForTheirInterval)
{
    // Ticks 1 and 2 are dropped for good, not delayed: neither turns up after the sleep. Tick 3
    // comes after the interval has run out, gets through and restarts the clock, which then holds
    // back tick 4.
    logger_.LogFmtThrottled(TLogLevel::Info, 1, "tick %d", 1);  // only starts the clock
    logger_.LogFmtThrottled(TLogLevel::Info, 1, "tick %d", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    logger_.LogFmtThrottled(TLogLevel::Info, 1, "tick %d", 3);
    logger_.LogFmtThrottled(TLogLevel::Info, 1, "tick %d", 4);  // the clock started anew
    // With an interval of 0 the throttle has nothing to hold back, so the level alone drops this
    // line.
    logger_.LogFmtThrottled(TLogLevel::Debug, 0, "tick %d", 5);  // filtered by level
    EXPECT_EQ(texts(), std::vector<std::string>{"tick 3"});
}

TEST_F(LoggerFixture, NoLockIsHeldWhileACallbackRuns)
{
    // The window's callback hands a worker's line to the main thread and
    // waits for it; the main thread meanwhile logs and adds a sink.
    std::vector<std::string> handedOver;
    logger_.AddSink(std::make_unique<TCallbackLogSink>(TLogLevel::Debug2, [&](TLogLevel, const std::string& line) {
        // The inner thread's own line comes back to this callback. Without this test each call
        // would start another thread.
        if (line != "from worker") return;
        // The inner thread uses the logger while the outer Log call is still inside this callback.
        // If the logger held a lock here, the join would wait forever, so a mistake shows as a
        // hanging test, not as a failed check.
        std::thread mainThread([&] {
            Log(TLogLevel::Info, "main thread logs");
            // The list of sinks grows while the outer call is still handing a line round, so that
            // call must not depend on the list staying as it was.
            logger_.AddSink(std::make_unique<TCallbackLogSink>(
                TLogLevel::Info, [&](TLogLevel, const std::string& late) { handedOver.push_back(late); }));
        });
        mainThread.join();
    }));
    Log(TLogLevel::Info, "from worker");
    Log(TLogLevel::Info, "after");
    // The fixture's sink was added first and has "from worker" before the second sink starts the
    // inner thread, which fixes this order.
    EXPECT_EQ(texts(), (std::vector<std::string>{"from worker", "main thread logs", "after"}));
    // The sink added meanwhile may or may not see the line being handed out.
    ASSERT_FALSE(handedOver.empty());
    // Only the last entry is certain, because "from worker" may or may not come before it.
    EXPECT_EQ(handedOver.back(), "after");
}

TEST(TextFileLogSink, WritesTheFileLineLayout)
{
    TempDir dir;
    std::string path = (dir / "log.txt").string();
    // Appending is off for this sink, so the old text must be gone. The count of three lines below
    // would notice it.
    WriteWholeFile(path, "an old log that must go\r\n");
    {
        // The logger and its sink end with this block, so the file is closed before it is read.
        TLogger logger;
        logger.AddSink(std::make_unique<TTextFileLogSink>(TLogLevel::Debug, path, false, false));
        logger.Log(TLogLevel::Warning, "careful");
        logger.Log(TLogLevel::Report, "two\r\nlines");
        logger.Log(TLogLevel::Debug2, "above the sink's level");
    }
    auto lines = SplitLines(ReadWholeFile(path));
    // Two messages passed and make three lines, since the second one contains a break.
    ASSERT_EQ(lines.size(), 3u) << ReadWholeFile(path);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, kFileLine)) << lines[0];
    EXPECT_EQ(match[1].str(), "WARNING ");
    EXPECT_EQ(match[2].str(), "careful");
    // A message with a line break stays one entry whose break lands in the file.
    ASSERT_TRUE(std::regex_match(lines[1], match, kFileLine)) << lines[1];
    EXPECT_EQ(match[1].str(), "REPORT  ");
    EXPECT_EQ(match[2].str(), "two");
    EXPECT_EQ(lines[2], "lines");
    // Eight characters of time and two blanks come before the thread number, so it starts at 10.
    // The lines were logged on this thread, whose number ThreadIdText gives.
    EXPECT_EQ(lines[0].substr(10, 16), ThreadIdText());
}

TEST(TextFileLogSink, AppendsConstantlyFlushesReopensAndFailsQuietly)
{
    TempDir dir;
    std::string path = (dir / "log.txt").string();
    WriteWholeFile(path, "kept\r\n");
    {
        TLogger logger;
        logger.AddSink(std::make_unique<TTextFileLogSink>(TLogLevel::Debug, path, true, true));
        // The lookup goes by class name, which is what makes the cast valid. The logger owns the
        // sink, so the pointer is good only inside this block.
        auto* sink = static_cast<TTextFileLogSink*>(logger.GetSinkByClassName("TTextFileLogSink"));
        ASSERT_NE(sink, nullptr);
        EXPECT_TRUE(sink->Append());
        EXPECT_EQ(sink->FileName(), path);
        logger.Log(TLogLevel::Info, "first");
        // Every line is in the file before anything is flushed or closed.
        auto lines = SplitLines(ReadWholeFile(path));
        // The kept line, the sink's warning about constant flushing, and the message. They can be
        // read while the logger is still open because of the constant flush.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "kept");
        EXPECT_NE(lines[1].find("WARNING : constant flush is active! consider to turn it off if speed is an issue!"),
                  std::string::npos);
        EXPECT_NE(lines[2].find("INFO    : first"), std::string::npos);

        // Someone replaced the file: reopening appends to the new one.
        WriteWholeFile(path, "new\r\n");
        logger.ReopenFileSinks();
        logger.Log(TLogLevel::Info, "second");
        lines = SplitLines(ReadWholeFile(path));
        // The new content and the one message. Reopening doesn't repeat the warning about constant
        // flushing.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find("INFO    : second"), std::string::npos);
    }

    // Append asked for a file that does not exist: created, not appended.
    TTextFileLogSink fresh(TLogLevel::Debug, (dir / "fresh.txt").string(), true, false);
    // Append tells what happened, not what was asked for: there was nothing to append to.
    EXPECT_FALSE(fresh.Append());
    EXPECT_TRUE(fresh.enabled());

    // The parent folder doesn't exist, so the file cannot be created.
    TTextFileLogSink unopenable(TLogLevel::Debug, (dir / "missing" / "log.txt").string(), false, false);
    EXPECT_FALSE(unopenable.enabled());
    // The writer is kept after the failed opening and carries the error, so callers can ask it for
    // the cause. Logging and flushing do nothing harmful on such a sink.
    ASSERT_NE(unopenable.Writer(), nullptr);
    EXPECT_TRUE(unopenable.Writer()->CreationError());
    EXPECT_NO_THROW(unopenable.Log(TLogLevel::Error, "lost"));
    EXPECT_NO_THROW(unopenable.Flush());
}

TEST(ConsoleLogSink, WritesColouredOrPlainLinesToStandardOutput)
{
    TempDir dir;
    std::string path = (dir / "stdout.txt").string();
    // Text still waiting in the buffer of stdout would otherwise land in the test's file after the
    // switch.
    std::fflush(stdout);
    // Keeps the real output reachable under a second descriptor until it is put back.
    int saved = dup(STDOUT_FILENO);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDOUT_FILENO);
    // Descriptor 1 refers to the file on its own now, so the first descriptor is no longer needed.
    close(file);
    {
        // The logger ends while standard output still leads to the file, so nothing its sinks do
        // on closing can reach the real output.
        TLogger logger;
        logger.AddSink(std::make_unique<TConsoleLogSink>(TLogLevel::Debug, true));
        logger.AddSink(std::make_unique<TConsoleLogSink>(TLogLevel::Error, false));
        logger.Log(TLogLevel::Error, "broken");
        logger.Log(TLogLevel::Debug, "detail");
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::istringstream lines(ReadWholeFile(path));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // The error goes to both sinks, coloured first because that sink was added first. The debug
    // line is below the level of the plain one.
    ASSERT_EQ(got.size(), 3u);
    // Code 91 colours the level, 97 the message, and 0 at the end resets the terminal so that the
    // colour doesn't run into later output. The plain sink leaves out time and thread as well as
    // the colours.
    const std::regex coloured("\\d\\d:\\d\\d:\\d\\d  [0-9A-F]{16}  \033\\[91mERROR   :  \033\\[97mbroken\033\\[0m");
    EXPECT_TRUE(std::regex_match(got[0], coloured)) << got[0];
    EXPECT_EQ(got[1], "ERROR: broken");
    EXPECT_NE(got[2].find("\033[95mDEBUG   :  \033[97mdetail"), std::string::npos) << got[2];
}

TEST(LoggerThreads, EveryLineOfEveryThreadArrivesWhole)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 10000;
    TempDir dir;
    std::string path = (dir / "threads.txt").string();
    // The callback can run on several threads at once, and a vector must not grow from two of them
    // together.
    std::mutex seenLock;
    std::vector<std::string> seen;
    {
        TLogger logger;
        // Both sinks get the same 80000 lines, so the file and the callback can be held to the
        // same check.
        logger.AddSink(std::make_unique<TTextFileLogSink>(TLogLevel::Debug, path, false, false));
        logger.AddSink(std::make_unique<TCallbackLogSink>(TLogLevel::Debug, [&](TLogLevel, const std::string& line) {
            std::lock_guard guard(seenLock);
            seen.push_back(line);
        }));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < kLines; ++i)
                    logger.LogFmt(TLogLevel::Info, "thread %d line %d with some padding text to make it long", t, i);
            });
        // The threads refer to the logger, which is destroyed at the end of this block, so they
        // have to finish first.
        for (auto& thread : threads) thread.join();
    }

    // Each thread's lines arrive in its own order, whole, exactly once.
    auto check = [&](const std::vector<std::string>& messages, const char* where) {
        ASSERT_EQ(messages.size(), size_t(kThreads) * kLines) << where;
        // next[t] is the line number due from thread t. If thread 3 has delivered 0 and 1, its
        // next message must carry 2: a lost, repeated or swapped line breaks this, and lines of
        // other threads may come between.
        std::vector<int> next(kThreads, 0);
        for (const auto& message : messages) {
            int t = -1, i = -1;
            char tail[64] = {};
            // Reads the two numbers and up to 63 characters of the rest, which with the closing
            // zero fill the buffer. The rest is compared below, so a line cut short or mixed with
            // another is noticed.
            ASSERT_EQ(std::sscanf(message.c_str(), "thread %d line %d %63[^\n]", &t, &i, tail), 3) << message;
            ASSERT_TRUE(t >= 0 && t < kThreads) << message;
            ASSERT_EQ(i, next[t]) << where << ": " << message;
            ASSERT_STREQ(tail, "with some padding text to make it long") << message;
            ++next[t];
        }
    };
    check(seen, "callback");
    std::vector<std::string> fileMessages;
    for (const auto& line : SplitLines(ReadWholeFile(path))) {
        std::smatch match;
        // A line torn by two threads writing at once would not fit the layout.
        ASSERT_TRUE(std::regex_match(line, match, kFileLine)) << line;
        fileMessages.push_back(match[2].str());
    }
    check(fileMessages, "file");
}

// ---- The logger as the program starts it -----------------------------------

struct ChildRun {
    std::string output;
    int exitCode;
    std::string logPath;  // where the child says its file sink writes
    // Content of the file named by logPath, read once the child has ended. Both stay empty if the
    // child prints no "file sink: " line.
    std::string log;
};

// Runs a copy of the child program from a folder of its own, with a state
// folder of its own, so that its default log file lands in the test's folders.
class LoggerStartup : public ::testing::Test {
protected:
    void SetUp() override
    {
        program_ = dir_ / "vestrel_logchild";
        // The program's own folder is a possible place for the default log, so a copy keeps that
        // file out of the build folder.
        std::filesystem::copy_file(VESTREL_LOGCHILD, program_);
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    }

    ChildRun Run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {})
    {
        // The variables are set through the env tool, so they reach the child without touching the
        // environment of the test process. The program and its arguments have to come after the
        // assignments.
        std::vector<std::string> argv{"env", "XDG_STATE_HOME=" + state_.path().string()};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(program_.string());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto result = test::RunTool(argv);
        ChildRun run{result.output, result.exitCode, {}, {}};
        auto at = run.output.find("file sink: ");
        if (at != std::string::npos) {
            // "file sink: " is 11 characters long, and the path reaches from there to the end of
            // the line.
            run.logPath = run.output.substr(at + 11, run.output.find('\n', at) - at - 11);
            run.log = ReadWholeFile(run.logPath);
        }
        return run;
    }

    // The logging folder is the one the data-folder templates give, which
    // lies in the program's folder or in its state folder.
    std::string DefaultLog()
    {
        // Asks the child itself for the path. This run may leave a log behind, so callers that
        // need a certain starting state overwrite or remove the file.
        auto run = Run({"-log", "none"});
        std::filesystem::path path = run.logPath;
        EXPECT_EQ(path.filename(), "vestrel_logchild_log.txt") << run.output;
        std::string folder = path.parent_path().string() + "/";
        // rfind with position 0 looks at the beginning only, which makes it a test for a prefix.
        EXPECT_TRUE(folder == dir_.path().string() + "/" || folder.rfind(state_.path().string() + "/", 0) == 0)
            << folder;
        return path.string();
    }

    // The message part of the log's lines, in order.
    static std::vector<std::string> Messages(const std::string& log)
    {
        std::vector<std::string> messages;
        for (const auto& line : SplitLines(log)) {
            std::smatch match;
            // A line outside the layout, such as the second line of a message with a break, keeps
            // its place with a "?" in front. Indexes stay true and it can't pass for an expected
            // entry.
            messages.push_back(std::regex_match(line, match, kFileLine) ? match[1].str() + ": " + match[2].str()
                                                                        : "?" + line);
        }
        return messages;
    }
    static bool Has(const std::vector<std::string>& messages, const std::string& wanted)
    {
        // Compares the whole entry, so the level name has to be given with its padding, as in
        // "INFO    : child INFO line".
        return std::find(messages.begin(), messages.end(), wanted) != messages.end();
    }

    TempDir dir_;
    TempDir state_;
    std::filesystem::path program_;
};

TEST_F(LoggerStartup, WithoutSwitchesLogsAfreshInTheLoggingFolder)
{
    std::string defaultLog = DefaultLog();
    // DefaultLog has already found the path, so this text is what the next run meets there and has
    // to replace.
    WriteWholeFile(defaultLog, "yesterday's log\r\n");
    auto run = Run({});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(run.logPath, defaultLog);
    auto messages = Messages(run.log);
    ASSERT_GE(messages.size(), 4u) << run.log;
    EXPECT_EQ(messages[0], "INFO    : setting loglevel=INFO");
    EXPECT_EQ(messages[1], "INFO    : -----------------------logger started--------------------------");
    // Each argument is followed by a blank, so without arguments the line ends right after the
    // colon and its blank.
    EXPECT_EQ(messages[2], "INFO    : args: ");
    EXPECT_EQ(messages[3], "REPORT  : -----------------------Compiler info--------------------------");
    EXPECT_EQ(run.log.find("yesterday"), std::string::npos);
    EXPECT_TRUE(Has(messages, "INFO    : child INFO line"));
    EXPECT_FALSE(Has(messages, "DEBUG   : child DEBUG line"));

    // The start-up report, in its order, with this machine's values.
    std::vector<std::string> reportStarts = {
        "REPORT  : This program was compiled at ", "REPORT  : Compiler version  : ", "REPORT  : Target OS         : Linux",
        "REPORT  : Target CPU        : ", "REPORT  : SVN revision      : ",
        "REPORT  : -----------------------OS runtime info------------------------",
        "REPORT  : Executable        : " + program_.string(), "REPORT  : Executable dir    : " + dir_.path().string() + "/",
        "REPORT  : Current dir       : ", "REPORT  : OS version        : Linux ", "REPORT  : Local time        : ",
        "REPORT  : UTC time          : ", "REPORT  : Free physical mem : ", "REPORT  : Free swap mem     : ",
        "REPORT  : Free disk space:", "REPORT  : Vol " + defaultLog.substr(0, defaultLog.rfind('/') + 1) + ": ", "INFO    : ThreadID          : ",
        "INFO    : MainThreadID      : ", "INFO    : ProcessID         : ",
        "REPORT  : --------------------------------------------------------------", "INFO    : Logfile encoding: UTF8",
        "INFO    : UTF8: (load with UTF8 encoding for correct representation): TestString GERMAN: "
        "\"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\" JAPANESE: \"\xE3\x83\x98\xE3\x83\xAB\xE3\x83\x97\xE3\x81\xAE\xE8\xB5\xB7"
        "\xE5\x8B\x95\"",
        "INFO    : ANSI/SYS: "};
    // Starts at the heading checked above and only moves forward, so the texts must appear in this
    // order, with other lines allowed in between. It stays on the line it found, so no two
    // neighbouring entries may match the same line.
    size_t at = 3;
    for (const auto& start : reportStarts) {
        while (at < messages.size() && messages[at].rfind(start, 0) != 0) ++at;
        ASSERT_LT(at, messages.size()) << "missing or out of order: " << start << "\n" << run.log;
    }
    // The tests build from a git checkout: the stamp is its last commit's.
    std::regex compiled(R"(REPORT  : This program was compiled at \d\d:\d\d:\d\d on \d{4}/\d\d/\d\d)");
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string& m) { return std::regex_match(m, compiled); }));
    // Accepts a shortened commit id as well as the full one of 40 digits.
    std::regex revision(R"(REPORT  : SVN revision      : [0-9a-f]{7,40})");
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string& m) { return std::regex_match(m, revision); }));
    std::regex localTime(R"(REPORT  : Local time        : \d\d/\d\d/\d{4} \d\d:\d\d:\d\d)");
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string& m) { return std::regex_match(m, localTime); }));
}

TEST_F(LoggerStartup, TheLevelSwitchTakesAnyCaseOfTheNameButOnlyItsOwnSpelling)
{
    struct Case {
        std::vector<std::string> arguments;
        // The level lines expected, in order. The first one comes from the default and appears
        // whatever the switch says. A second one appears only if the switch was understood.
        std::vector<std::string> levelLines;
        bool debug, debug2;
    };
    // The value may be written in any case, the switch itself may not. An unknown value or none at
    // all leaves the level at INFO.
    const std::vector<Case> cases = {
        {{"-log", "debug2"}, {"setting loglevel=INFO", "setting loglevel=DEBUG2"}, true, true},
        {{"-log", "DeBuG"}, {"setting loglevel=INFO", "setting loglevel=DEBUG"}, true, false},
        {{"-LOG", "debug2"}, {"setting loglevel=INFO"}, false, false},
        {{"-log", "verbose"}, {"setting loglevel=INFO"}, false, false},
        {{"-log"}, {"setting loglevel=INFO"}, false, false},
        // ERROR silences the later INFO lines of the start, the report does not.
        {{"-log", "error"}, {"setting loglevel=INFO", "setting loglevel=ERROR"}, false, false},
    };
    for (const auto& c : cases) {
        std::string name = ::testing::PrintToString(c.arguments);
        auto run = Run(c.arguments);
        ASSERT_EQ(run.exitCode, 0) << name << run.output;
        auto messages = Messages(run.log);
        // Collects the level lines without their "INFO    : " in front, so that they compare with
        // the short texts of the table.
        std::vector<std::string> levelLines;
        for (const auto& m : messages)
            if (m.find("setting loglevel=") != std::string::npos) levelLines.push_back(m.substr(m.find("setting")));
        EXPECT_EQ(levelLines, c.levelLines) << name;
        EXPECT_EQ(Has(messages, "DEBUG   : child DEBUG line"), c.debug) << name;
        EXPECT_EQ(Has(messages, "DEBUG2  : child DEBUG2 line"), c.debug2) << name;
        std::string args;
        for (const auto& a : c.arguments) args += a + " ";
        // The arguments are logged at INFO after the level has been set, so only the case that
        // ends at ERROR loses this line. The line announcing ERROR still appears because it is
        // judged by the old level.
        EXPECT_EQ(Has(messages, "INFO    : args: " + args), c.levelLines.back() != "setting loglevel=ERROR") << name;
    }
}

TEST_F(LoggerStartup, FileSwitchesChooseReplaceOrSilenceTheFile)
{
    std::string defaultLog = DefaultLog();
    // Removes what the run inside DefaultLog may have left, so that the check for the file's
    // absence below means something.
    std::filesystem::remove(defaultLog);
    std::string chosen = (dir_ / "chosen.txt").string();
    // The last "-logfile" counts, and the file named by the first one isn't even created.
    auto run = Run({"-logfile", (dir_ / "first.txt").string(), "-logfile", chosen});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.logPath, chosen);
    EXPECT_FALSE(std::filesystem::exists(defaultLog));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "first.txt"));
    auto messages = Messages(ReadWholeFile(chosen));
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[2], "INFO    : args: -logfile " + (dir_ / "first.txt").string() + " -logfile " + chosen + " ");

    // A "-logfile" without a path is ignored.
    run = Run({"-logfile"});
    EXPECT_EQ(run.logPath, defaultLog);
    EXPECT_TRUE(Has(Messages(run.log), "INFO    : args: -logfile "));
    // The next run should start without a file again.
    std::filesystem::remove(defaultLog);

    run = Run({"-constantflush"});
    messages = Messages(run.log);
    ASSERT_GE(messages.size(), 2u);
    // The warning is logged as the sink is set up, ahead of the first level line, so it moves the
    // usual first entry to index 1.
    EXPECT_EQ(messages[0], "WARNING : constant flush is active! consider to turn it off if speed is an issue!");
    EXPECT_EQ(messages[1], "INFO    : setting loglevel=INFO");
    std::filesystem::remove(defaultLog);

    run = Run({"-nologfile"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(defaultLog));
    // The child reports the absence of a file sink in words, and without "-console" no log line
    // reaches its output.
    EXPECT_NE(run.output.find("file sink: none"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("INFO"), std::string::npos) << run.output;

    // The console sink writes to standard output; a pipe gets no colours.
    run = Run({"-nologfile", "-console", "-log", "debug"});
    // This is the default level being set, which comes before the "-log debug" switch takes
    // effect. Console lines end in a plain LF and have no padding after the level name, unlike
    // those in the file.
    EXPECT_NE(run.output.find("INFO: setting loglevel=INFO\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("DEBUG: child DEBUG line\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("REPORT: Free disk space:\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find('\033'), std::string::npos);
}

TEST_F(LoggerStartup, AnUnwritableLogGoesToTheUsersStateFolderAndSaysSo)
{
    // The folder doesn't exist, so opening the file fails whatever rights the user running the
    // tests has.
    std::string unwritable = (dir_ / "no such folder" / "log.txt").string();
    auto run = Run({"-logfile", unwritable});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    auto fallback = state_ / "vestrel" / "vestrel_logchild_log.txt";
    auto messages = Messages(ReadWholeFile(fallback));
    ASSERT_GE(messages.size(), 4u) << run.output;
    EXPECT_EQ(messages[0], "INFO    : setting loglevel=INFO");
    // The warning follows the level, start and arguments lines, and these three are in the new
    // file too, so nothing logged before the switch is lost.
    EXPECT_EQ(messages[3], "WARNING : log file \"" + unwritable + "\" cannot be written, logging to \"" +
                               fallback.string() + "\" instead");
    EXPECT_TRUE(Has(messages, "INFO    : child INFO line"));
    EXPECT_NE(run.output.find("file sink: " + fallback.string()), std::string::npos) << run.output;
}

TEST_F(LoggerStartup, DeathsLeaveTheirCauseAndAStackTraceInTheLog)
{
    struct Case {
        // Handed to the child in LOGCHILD_END to choose how it dies.
        const char* end;
        std::regex exceptionLine;
        // Part of the text one stack frame must contain. The name is expected in readable form
        // after an exception and in its mangled form after a fault.
        const char* crashingRoutine;
    };
    const std::vector<Case> cases = {
        {"throw", std::regex(R"(ERROR   : EXCEPTION: child gave up \(EFatalError\))"),
         "vestrel::logchild::ThrowNobodyCatches()"},
        {"fault", std::regex(R"(ERROR   : EXCEPTION: Access violation at address \$[0-9A-F]{16} \(SIGSEGV\))"),
         "_ZN7vestrel8logchild20TouchForbiddenMemoryEv"},
    };
    for (const auto& c : cases) {
        auto run = Run({}, {std::string("LOGCHILD_END=") + c.end});
        // The child has to end with a failure even though the handler has written its log.
        EXPECT_NE(run.exitCode, 0) << c.end;
        auto messages = Messages(run.log);
        auto exception = std::find_if(messages.begin(), messages.end(),
                                      [&](const std::string& m) { return std::regex_match(m, c.exceptionLine); });
        ASSERT_NE(exception, messages.end()) << c.end << "\n" << run.log << run.output;
        // The next line reads the entry after the exception, so one has to exist.
        ASSERT_NE(exception + 1, messages.end());
        EXPECT_EQ(exception[1], "INFO    :   Stack trace:");
        bool named = false;
        // An address, and after two blanks whatever is known about it. A frame without a name is
        // valid too.
        std::regex frame(R"(INFO    :   \$[0-9A-F]{16}(  .*)?)");
        // The trace has to be the end of the log, since each later line is checked against the
        // frame layout.
        for (auto line = exception + 2; line != messages.end(); ++line) {
            EXPECT_TRUE(std::regex_match(*line, frame)) << *line;
            // One frame with the routine's name is enough. Its position is left open, because
            // frames of the handling code may come before it.
            named = named || line->find(c.crashingRoutine) != std::string::npos;
        }
        EXPECT_TRUE(named) << c.end << "\n" << run.log;
    }
}

}  // namespace
}  // namespace vestrel
