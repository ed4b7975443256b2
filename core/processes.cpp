// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/processes.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "core/format.h"

// Starts other programs with fork and exec, talks to them through pipes and keeps track of how
// they end. Execute prepares everything in the parent, and the child reports a failed step through
// a close-on-exec pipe, so the caller gets an error number instead of a silent exit. From then on
// pid_, running_ and exitCode_ describe the child, and Reap is where its end is noticed and
// recorded. The parent's pipe ends live in TPipeStreamUNC objects; WaitOnExit gathers output into
// their buffers while the program runs, and Read hands out that buffer before it turns to the
// pipe.
extern char** environ;

namespace vestrel {

namespace {

// Marks the handle as closed, so that a later closeAll cannot close an unrelated file that has
// since received the same number.
void CloseHandle(int& handle)
{
    if (handle >= 0) {
        close(handle);
        handle = -1;
    }
}

// A pipe whose both ends are closed on exec; the child's end is moved onto
// 0, 1 or 2, which clears that.
bool MakePipe(int (&ends)[2])
{
    // With -1 in both ends, closeAll can run after any pipe of the set has failed.
    ends[0] = ends[1] = -1;
    return pipe2(ends, O_CLOEXEC) == 0;
}

bool IsExecutableFile(const std::string& path)
{
    struct stat status {};
    // The test for a regular file matters because folders usually carry execute permission too.
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The file exec would run for a program name: names with "/" as they are,
// others the first executable match on PATH. Empty with errno set when none.
std::string ResolveProgram(const std::string& program)
{
    // Such a name is not checked here; a wrong one shows up when execve fails in the child, or in
    // FindProgramFile's own test.
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string searchPath = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The "<=" admits an empty last entry. "/usr/bin:" has 9 characters, so start becomes 9 after
    // the colon and the empty folder there is searched as ".".
    while (start <= searchPath.size()) {
        size_t end = searchPath.find(':', start);
        if (end == std::string::npos) end = searchPath.size();
        std::string folder = searchPath.substr(start, end - start);
        if (folder.empty()) folder = ".";
        const std::string candidate = folder + "/" + program;
        if (IsExecutableFile(candidate)) return candidate;
        start = end + 1;
    }
    // Execute puts this number into its error message; the failed tests above may have left
    // another one.
    errno = ENOENT;
    return {};
}

int NiceValue(TProcessPriority priority)
{
    switch (priority) {
        case TProcessPriority::ppIdle: return 19;
        case TProcessPriority::ppHigh: return -10;
        case TProcessPriority::ppRealTime: return -20;
        case TProcessPriority::ppNormal: break;
    }
    return 0;
}

// Puts a descriptor on a standard stream number for the exec'd program.
// Runs in the child between fork and exec: system calls only.
bool MoveTo(int handle, int target)
{
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared by hand. This happens when the parent itself ran with a standard stream closed.
    if (handle == target) return fcntl(target, F_SETFD, 0) == 0;
    return dup2(handle, target) == target;
}

[[noreturn]] void ChildFailed(int errorPipe)
{
    // Saved first, because the calls below may change errno.
    const int error = errno;
    // The parent may have stopped listening; that must not kill the child
    // before it reports.
    signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] ssize_t written = write(errorPipe, &error, sizeof error);
    // _exit skips the exit handlers and the unwritten stdio buffers copied from the parent, which
    // would otherwise run or be written twice.
    _exit(127);
}

}  // namespace

std::string FindProgramFile(const std::string& program)
{
    // ResolveProgram passes names with "/" through unchecked, hence the second test.
    const std::string file = ResolveProgram(program);
    return !file.empty() && IsExecutableFile(file) ? file : std::string();
}

// ---- TPipeStreamUNC --------------------------------------------------------

TPipeStreamUNC::~TPipeStreamUNC()
{
    if (handle_ >= 0) close(handle_);
}

// Returns what is at hand, possibly less than count; 0 means the end of the data for a positive
// count. It blocks only when nothing is collected and the pipe is empty but still open for
// writing.
int32_t TPipeStreamUNC::Read(void* buffer, int32_t count)
{
    if (count <= 0) return 0;
    if (collectedPosition_ < collected_.size()) {
        const size_t taken = std::min(static_cast<size_t>(count), collected_.size() - collectedPosition_);
        std::memcpy(buffer, collected_.data() + collectedPosition_, taken);
        collectedPosition_ += taken;
        if (collectedPosition_ == collected_.size()) {
            collected_.clear();
            collectedPosition_ = 0;
        }
        // The rest of the request is not filled from the pipe, since that could block while these
        // bytes are ready.
        return static_cast<int32_t>(taken);
    }
    if (handle_ < 0) return 0;
    for (;;) {
        const ssize_t got = read(handle_, buffer, static_cast<size_t>(count));
        if (got >= 0) return static_cast<int32_t>(got);
        if (errno != EINTR) throw EReadError(Format("Pipe read failed: %s", std::strerror(errno)));
    }
}

int32_t TPipeStreamUNC::Write(const void* buffer, int32_t count)
{
    if (handle_ < 0 || count <= 0) return 0;
    // A child that has closed its input must give this process an error,
    // not the signal that would end it.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // The signal of a failed write goes to the writing thread, so blocking it in this thread is
    // enough.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    ssize_t written;
    do {
        written = write(handle_, buffer, static_cast<size_t>(count));
    } while (written < 0 && errno == EINTR);
    // The write left SIGPIPE pending, and restoring the mask would deliver it, so it is taken off
    // first. If the caller had it blocked already, it stays pending, as it may be the caller's
    // own.
    if (written < 0 && errno == EPIPE && !sigismember(&previous, SIGPIPE)) {
        const timespec noWait{};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Every error comes back as 0, and a short write as the smaller count; callers must compare
    // with what they passed.
    return written < 0 ? 0 : static_cast<int32_t>(written);
}

int64_t TPipeStreamUNC::Seek(int64_t, TSeekOrigin) { return -1; }

// Waits until each write end of the pipe is closed, including copies held by programs the child
// started.
std::string TPipeStreamUNC::ReadAll()
{
    std::string result;
    char chunk[65536];
    for (int32_t got; (got = Read(chunk, sizeof chunk)) > 0;) result.append(chunk, static_cast<size_t>(got));
    return result;
}

// Blocks on an empty open pipe, so WaitOnExit polls first. At the end of the data or on an error
// it closes the handle, but what was collected stays readable.
bool TPipeStreamUNC::Collect()
{
    if (handle_ < 0) return false;
    char chunk[65536];
    ssize_t got;
    do {
        got = read(handle_, chunk, sizeof chunk);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        close(handle_);
        handle_ = -1;
        return false;
    }
    collected_.append(chunk, static_cast<size_t>(got));
    return true;
}

// ---- TProcessUNC -----------------------------------------------------------

TProcessUNC::TProcessUNC() = default;

TProcessUNC::~TProcessUNC()
{
    // The pipes go first, so a program waiting for input sees its end. The program is not killed.
    input_.reset();
    output_.reset();
    stderr_.reset();
    AbandonChild();
}

void TProcessUNC::AbandonChild()
{
    // A child that has already ended is collected here; only one still running needs the thread.
    if (!running_ || Reap(false)) return;
    // Nobody will wait for this child any more; without a wait it would
    // stay a zombie once it ends.
    const pid_t pid = pid_;
    // From here the thread alone waits for this pid, and this object no longer reaps or signals
    // it.
    running_ = false;
    try {
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error& e) {
        ExceptionCaught(e);
    }
}

void TProcessUNC::SetOptions(TProcessOptions options)
{
    if (options & poNewConsole) options &= ~static_cast<TProcessOptions>(poNoConsole);
    // A suspended program cannot end until someone resumes it, so waiting inside Execute would
    // never return.
    if (options & poRunSuspended) options &= ~static_cast<TProcessOptions>(poWaitOnExit);
    options_ = options;
}

// Splits at blanks outside quotes. Before a quote, two backslashes make one and an odd one makes
// the quote literal: prog "a b" c\"d gives prog, a b and c"d. A quote left open runs to the end of
// the text.
std::vector<std::string> TProcessUNC::SplitCommandLine(const std::string& commandLine)
{
    std::vector<std::string> arguments;
    const size_t length = commandLine.size();
    size_t i = 0;
    auto isBlank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
    while (i < length) {
        while (i < length && isBlank(commandLine[i])) ++i;
        if (i >= length) break;
        std::string argument;
        bool quoted = false;
        while (i < length && (quoted || !isBlank(commandLine[i]))) {
            size_t backslashes = 0;
            while (i < length && commandLine[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < length && commandLine[i] == '"') {
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    argument += '"';
                } else if (quoted && i + 1 < length && commandLine[i + 1] == '"') {
                    argument += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                // Backslashes not followed by a quote are ordinary characters, so C:\dir stays as
                // it is.
                argument.append(backslashes, '\\');
                if (i < length && (quoted || !isBlank(commandLine[i]))) argument += commandLine[i++];
            }
        }
        // Reached for a bare pair of quotes as well, which yields an empty argument.
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

void TProcessUNC::Execute()
{
    // A program started earlier by this object keeps running on its own.
    AbandonChild();
    std::vector<std::string> arguments = SplitCommandLine(CommandLine);
    if (arguments.empty() && !ApplicationName.empty()) arguments.push_back(ApplicationName);
    arguments.insert(arguments.end(), Parameters.begin(), Parameters.end());
    // ApplicationName decides which file runs, while the first word of CommandLine stays argv[0]:
    // "/bin/sh" with "sh -c ls" runs /bin/sh under the name sh. With both empty, the first of
    // Parameters is the program.
    const std::string program = !ApplicationName.empty() ? ApplicationName : arguments.empty() ? "" : arguments[0];
    if (program.empty()) RaiseException(EProcess("Cannot execute empty command-line"));
    const std::string shownCommand = CommandLine.empty() ? program : CommandLine;

    // The steps after each call rely on it not returning.
    auto failed = [&](int error) {
        RaiseException(EProcess(Format("Failed to execute %s : %d", shownCommand, error)));
    };

    // Everything the child needs is made before fork: after it, only
    // system calls are safe in the child of a threaded program.
    const std::string programFile = ResolveProgram(program);
    if (programFile.empty()) failed(errno);
    std::vector<char*> argv;
    // These pointers lead into the strings of arguments, which must not change or move before the
    // fork.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentLines = Environment;
    std::vector<char*> envp;
    for (std::string& line : environmentLines) envp.push_back(line.data());
    envp.push_back(nullptr);
    // An empty Environment means this process's own; otherwise its lines replace that completely.
    char** childEnvironment = Environment.empty() ? environ : envp.data();
    const int nice = NiceValue(priority_);
    const bool usePipes = options_ & poUsePipes;
    const bool errorToOutput = options_ & poStderrToOutPut;
    const bool suspended = options_ & poRunSuspended;
    const bool newGroup = options_ & poNewProcessGroup;

    int inputPipe[2] = {-1, -1}, outputPipe[2] = {-1, -1}, errorPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
    int nullDevice = -1;
    auto closeAll = [&] {
        for (int* ends : {inputPipe, outputPipe, errorPipe, execPipe}) {
            CloseHandle(ends[0]);
            CloseHandle(ends[1]);
        }
        CloseHandle(nullDevice);
    };
    bool prepared = MakePipe(execPipe);
    if (prepared && usePipes) {
        prepared = MakePipe(inputPipe) && MakePipe(outputPipe) && (errorToOutput || MakePipe(errorPipe));
    } else if (prepared && (options_ & poNoConsole)) {
        nullDevice = open("/dev/null", O_RDWR | O_CLOEXEC);
        prepared = nullDevice >= 0;
    }
    if (!prepared) {
        // Saved before closeAll, whose close calls may change errno.
        const int error = errno;
        closeAll();
        failed(error);
    }
    const char* workingFolder = CurrentDirectory.empty() ? nullptr : CurrentDirectory.c_str();
    const std::optional<TRunAs> runAs = RunAs;

    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        closeAll();
        failed(error);
    }
    if (pid == 0) {
        // The mask is inherited through exec, so signals blocked in the calling thread would stay
        // blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // Until exec the child has this process's handlers, which would
        // remove this process's temporary folder.
        for (const int ending : {SIGTERM, SIGHUP, SIGINT}) signal(ending, SIG_DFL);
        if (newGroup) setpgid(0, 0);
        // Done before the user id is dropped, as a negative value needs privileges. A refusal is
        // not reported; the program then keeps the inherited priority.
        if (nice != 0) setpriority(PRIO_PROCESS, 0, nice);
        bool moved = true;
        if (usePipes) {
            moved = MoveTo(inputPipe[0], 0) && MoveTo(outputPipe[1], 1) &&
                    MoveTo(errorToOutput ? outputPipe[1] : errorPipe[1], 2);
        } else if (nullDevice >= 0) {
            moved = MoveTo(nullDevice, 0) && MoveTo(nullDevice, 1) && MoveTo(nullDevice, 2);
        }
        if (!moved) ChildFailed(execPipe[1]);
        // Groups first: once the user id is dropped, they could not be.
        if (runAs && (setgroups(runAs->groups.size(), runAs->groups.data()) != 0 || setgid(runAs->gid) != 0 ||
                      setuid(runAs->uid) != 0))
            ChildFailed(execPipe[1]);
        // The folder is entered with the new user's rights. execve then looks up a relative
        // program path from here.
        if (workingFolder && chdir(workingFolder) != 0) ChildFailed(execPipe[1]);
        // Nothing of this process but the standard streams reaches the
        // program, whatever other code opened without close-on-exec.
        const unsigned reportHandle = static_cast<unsigned>(execPipe[1]);
        // With the report handle at 7 this closes 3 to 6, and the next line everything from 8 up.
        // At 3 there is nothing below to close, and the range would be invalid.
        if (reportHandle > 3) close_range(3, reportHandle - 1, 0);
        close_range(reportHandle + 1, ~0u, 0);
        // Stops before exec, so the program has not begun when Execute returns. If execve fails
        // after Resume, the parent no longer listens and sees only exit code 127.
        if (suspended) raise(SIGSTOP);
        execve(programFile.c_str(), argv.data(), childEnvironment);
        ChildFailed(execPipe[1]);
    }

    // The child's ends must be closed here too: an open write end in this process would keep the
    // read below, and later reads of the output, from ever seeing the end.
    CloseHandle(execPipe[1]);
    CloseHandle(inputPipe[0]);
    CloseHandle(outputPipe[1]);
    CloseHandle(errorPipe[1]);
    CloseHandle(nullDevice);

    int childError = 0;
    bool childReported = false;
    if (suspended) {
        int status = 0;
        while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        // The child ended before it could stop, and this waitpid has already collected it. Its
        // error number is read from the pipe, with ECHILD standing in when none was written.
        if (!WIFSTOPPED(status)) {
            childReported = read(execPipe[0], &childError, sizeof childError) == sizeof childError;
            if (!childReported) childError = ECHILD;
            childReported = true;
        }
    } else {
        ssize_t got;
        do {
            // Returns 0 bytes once a successful exec closes the child's end, or the error number
            // when a step failed; until then it blocks.
            got = read(execPipe[0], &childError, sizeof childError);
        } while (got < 0 && errno == EINTR);
        if (got == sizeof childError) {
            childReported = true;
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    CloseHandle(execPipe[0]);
    if (childReported) {
        closeAll();
        failed(childError);
    }

    pid_ = pid;
    running_ = true;
    terminatedByUs_ = false;
    // Marks the code as not known yet; RecordStatus replaces it.
    exitCode_ = STILL_ACTIVE;
    suspendCount_ = suspended ? 1 : 0;
    if (usePipes) {
        CreateStreams(inputPipe[1], outputPipe[0], errorPipe[0]);
        inputPipe[1] = outputPipe[0] = errorPipe[0] = -1;
    }
    LogFmt(TLogLevel::Debug, "Execute: started %s, pid=%d", shownCommand, pid);

    if ((options_ & poWaitOnExit) && !suspended) {
        // Nobody can write to the program before Execute returns.
        CloseInput();
        WaitOnExit();
    }
}

// Replacing the streams closes those of an earlier program and drops output not yet read. A handle
// of -1 gives a null stream, as for errors that share the output pipe.
void TProcessUNC::CreateStreams(int inputHandle, int outputHandle, int errorHandle)
{
    input_.reset(inputHandle >= 0 ? new TPipeStreamUNC(inputHandle) : nullptr);
    output_.reset(outputHandle >= 0 ? new TPipeStreamUNC(outputHandle) : nullptr);
    stderr_.reset(errorHandle >= 0 && !(options_ & poStderrToOutPut) ? new TPipeStreamUNC(errorHandle) : nullptr);
}

// A death by signal becomes 128 plus its number, so signal 11 gives 139, unless Terminate caused
// it and its code is used. A program that exits by itself before the kill takes effect keeps its
// own code.
void TProcessUNC::RecordStatus(int status)
{
    if (WIFEXITED(status))
        exitCode_ = static_cast<uint32_t>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        exitCode_ = terminatedByUs_ ? terminateExitCode_ : 128u + static_cast<uint32_t>(WTERMSIG(status));
    running_ = false;
    suspendCount_ = 0;
}

// True means nothing is left to wait for; false comes only from a call with wait off while the
// program still runs.
bool TProcessUNC::Reap(bool wait)
{
    if (!running_) return true;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid_, &status, wait ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
        RecordStatus(status);
        return true;
    }
    if (got < 0) {
        // Reaped elsewhere: nothing is left to wait for.
        running_ = false;
        return true;
    }
    return false;
}

bool TProcessUNC::GetRunning()
{
    if (running_) Reap(false);
    return running_;
}

uint32_t TProcessUNC::GetExitStatus()
{
    if (running_) Reap(false);
    return running_ ? STILL_ACTIVE : exitCode_;
}

void TProcessUNC::SetActive(bool active)
{
    if (active == GetRunning()) return;
    if (active)
        Execute();
    else
        Terminate(0);
}

bool TProcessUNC::WaitOnExit()
{
    // pid_ keeps its value after the end, so this tells a finished program from one never started.
    if (!running_) return pid_ != 0;
    // Collect the pipes while the program runs: a program writing more than
    // a pipe holds would otherwise wait for us while we wait for it.
    for (;;) {
        std::vector<pollfd> handles;
        for (TPipeStreamUNC* stream : {output_.get(), stderr_.get()})
            if (stream && stream->handle_ >= 0) handles.push_back({stream->handle_, POLLIN, 0});
        // With no pipes, or with both at their end, the blocking Reap below can wait without the
        // program stalling on a full pipe.
        if (handles.empty()) break;
        // The 50 ms limit matters when the program has ended but one it started keeps a pipe open:
        // no end of data arrives, and only Reap notices.
        const int ready = poll(handles.data(), handles.size(), 50);
        if (ready < 0 && errno != EINTR) break;
        for (TPipeStreamUNC* stream : {output_.get(), stderr_.get()}) {
            if (!stream || stream->handle_ < 0) continue;
            for (const pollfd& handle : handles)
                if (handle.fd == stream->handle_ && (handle.revents & (POLLIN | POLLHUP | POLLERR))) stream->Collect();
        }
        if (Reap(false)) {
            // A program it started may hold the pipes open; take what is
            // there now and stop.
            for (TPipeStreamUNC* stream : {output_.get(), stderr_.get()}) {
                while (stream && stream->handle_ >= 0) {
                    pollfd handle{stream->handle_, POLLIN, 0};
                    // A zero timeout takes only what is waiting; a blocking read could hang on a
                    // pipe that another program still holds.
                    if (poll(&handle, 1, 0) <= 0 || !(handle.revents & (POLLIN | POLLHUP | POLLERR))) break;
                    stream->Collect();
                }
            }
            return true;
        }
    }
    return Reap(true);
}

// Sends the signal and returns without waiting; running_ stays set until a later Reap. While it is
// set the child is uncollected, so its pid cannot belong to another process.
bool TProcessUNC::Terminate(uint32_t exitCode)
{
    if (GetExitStatus() != STILL_ACTIVE) return false;
    if (kill(pid_, SIGKILL) != 0) return false;
    terminatedByUs_ = true;
    terminateExitCode_ = exitCode;
    return true;
}

// Returns the count from before, 0 or 1, or -1 on failure. Stops do not add up: after two calls
// one Resume is enough.
int32_t TProcessUNC::Suspend()
{
    if (!GetRunning() || kill(pid_, SIGSTOP) != 0) return -1;
    return std::exchange(suspendCount_, 1);
}

// Also starts a program launched with poRunSuspended, whose child goes on from its stop to execve.
int32_t TProcessUNC::Resume()
{
    if (!GetRunning() || kill(pid_, SIGCONT) != 0) return -1;
    return std::exchange(suspendCount_, 0);
}

// Closing the input is how a program that reads until the end of its data learns that no more will
// come.
void TProcessUNC::CloseInput() { input_.reset(); }
// Output already collected but not read is lost with the stream.
void TProcessUNC::CloseOutput() { output_.reset(); }
void TProcessUNC::CloseStderr() { stderr_.reset(); }

}  // namespace vestrel
