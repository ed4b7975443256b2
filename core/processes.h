// SPDX-License-Identifier: GPL-3.0-or-later
// TProcessUNC: starts another program with fork and exec and an argument
// vector, never through a shell. The command line is split into arguments
// as Windows splits one (blanks separate, double quotes group, \" is a
// quote); Parameters are appended as whole arguments, untouched. Every
// descriptor beyond 0, 1 and 2 is closed in the child; the child's standard
// streams can be pipes to this process; a child that is still running when
// its object goes away is reaped in the background, so none is left behind
// as a zombie.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/baseobject.h"
#include "core/streams.h"

namespace vestrel {

VESTREL_EXCEPTION(EProcess, Exception);

// Bit values of the options. Those without a counterpart here (consoles,
// error modes, debugging) are kept in the set and change nothing.
enum TProcessOption : uint32_t {
    poRunSuspended = 1u << 0,    // stopped before the program runs, until Resume
    poWaitOnExit = 1u << 1,      // Execute returns when the program has ended
    poUsePipes = 1u << 2,        // standard input, output and error through pipes
    poStderrToOutPut = 1u << 3,  // standard error into the output pipe
    poNoConsole = 1u << 4,       // standard streams not piped go to /dev/null
    poNewConsole = 1u << 5,
    poDefaultErrorMode = 1u << 6,
    poNewProcessGroup = 1u << 7,  // the child leads a process group of its own
    poDebugProcess = 1u << 8,
    poDebugOnlyThisProcess = 1u << 9,
};
using TProcessOptions = uint32_t;

// Scheduling priority of the child: ppIdle is the lowest nice value, ppHigh
// and ppRealTime raise it where the system allows (otherwise it stays).
enum class TProcessPriority { ppHigh, ppIdle, ppNormal, ppRealTime };

// The exit status of a program that has not ended yet.
constexpr uint32_t STILL_ACTIVE = 259;

// One end of a pipe to the child. Reads are served first from what
// TProcessUNC::WaitOnExit collected while the child ran.
class TPipeStreamUNC final : public TStream {
public:
    explicit TPipeStreamUNC(int handle) : handle_(handle) {}
    ~TPipeStreamUNC() override;

    // Bytes read; 0 at the end of the data; EReadError when reading fails.
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    // Pipes have no position.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

    // Everything until the child closes its end.
    std::string ReadAll();
    int Handle() const noexcept { return handle_; }

private:
    friend class TProcessUNC;
    // Moves what the pipe holds now into the collected bytes; false at its end.
    bool Collect();

    int handle_;
    std::string collected_;
    size_t collectedPosition_ = 0;
};

// The file that starting the program would run: a name with "/" as it is,
// any other the first executable match on PATH; empty when that is no
// executable file.
std::string FindProgramFile(const std::string& program);

class TProcessUNC : public TBaseObject {
    VESTREL_CLASS(TProcessUNC)
public:
    TProcessUNC();
    // Closes this side's pipes. A child still running keeps running.
    ~TProcessUNC() override;
    TProcessUNC(const TProcessUNC&) = delete;
    TProcessUNC& operator=(const TProcessUNC&) = delete;

    // Stores the set; poNewConsole drops poNoConsole, poRunSuspended drops poWaitOnExit.
    void SetOptions(TProcessOptions options);
    TProcessOptions Options() const noexcept { return options_; }
    void SetPriority(TProcessPriority priority) { priority_ = priority; }
    TProcessPriority Priority() const noexcept { return priority_; }

    // The program file; when empty, the first argument of the command line.
    // A name without "/" is looked up on PATH.
    std::string ApplicationName;
    std::string CommandLine;
    // Whole arguments after those of the command line.
    std::vector<std::string> Parameters;
    // The child's working folder; empty: this process's.
    std::string CurrentDirectory;
    // NAME=value lines; empty: the child inherits this environment.
    std::vector<std::string> Environment;
    // Set: the program runs as this user, with these groups (set in the
    // child before exec; a start that cannot drop to them fails).
    struct TRunAs {
        uid_t uid = 0;
        gid_t gid = 0;
        std::vector<gid_t> groups;
    };
    std::optional<TRunAs> RunAs;

    // Starts the program. EProcess "Cannot execute empty command-line" when
    // there is nothing to run, "Failed to execute %s : %d" (command line,
    // errno) when it cannot be started.
    virtual void Execute();
    // The exit code once the program has ended (128 + signal number for a
    // program ended by a signal), STILL_ACTIVE before.
    uint32_t GetExitStatus();
    bool GetRunning();
    bool Running() { return GetRunning(); }
    bool Active() { return GetRunning(); }
    // true starts the program, false terminates it with exit code 0.
    void SetActive(bool active);
    // Waits for the end of the program, meanwhile collecting its output and
    // error pipes so that it never blocks on a full pipe; false when the wait failed.
    virtual bool WaitOnExit();
    // Kills a running program; its exit status becomes exitCode. False when
    // it had already ended.
    virtual bool Terminate(uint32_t exitCode);
    // Stop and continue the program; the previous suspend count (0 or 1).
    virtual int32_t Suspend();
    virtual int32_t Resume();

    virtual void CloseInput();
    virtual void CloseOutput();
    virtual void CloseStderr();

    pid_t ProcessID() const noexcept { return pid_; }
    // Writes to the child's standard input; null without poUsePipes.
    TPipeStreamUNC* Input() const noexcept { return input_.get(); }
    TPipeStreamUNC* Output() const noexcept { return output_.get(); }
    // Null also with poStderrToOutPut.
    TPipeStreamUNC* Stderr() const noexcept { return stderr_.get(); }

    // The arguments a command line stands for.
    static std::vector<std::string> SplitCommandLine(const std::string& commandLine);

protected:
    virtual void CreateStreams(int inputHandle, int outputHandle, int errorHandle);

private:
    // Reaps the child once it has ended (waiting for that with wait); true
    // when nothing is left to wait for.
    bool Reap(bool wait);
    // Hands a child still running to a background wait.
    void AbandonChild();
    void RecordStatus(int status);

    TProcessOptions options_ = 0;
    TProcessPriority priority_ = TProcessPriority::ppNormal;
    pid_t pid_ = 0;
    bool running_ = false;
    bool terminatedByUs_ = false;
    int32_t suspendCount_ = 0;
    uint32_t exitCode_ = 0;
    uint32_t terminateExitCode_ = 0;
    std::unique_ptr<TPipeStreamUNC> input_;
    std::unique_ptr<TPipeStreamUNC> output_;
    std::unique_ptr<TPipeStreamUNC> stderr_;
};

}  // namespace vestrel
