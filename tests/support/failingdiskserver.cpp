// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/failingdiskserver.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/loopdevice.h"
#include "support/testsupport.h"

// Runs a Python file server as a child process that serves a disk image under a mount directory,
// with chosen byte ranges failing or slow. The constructor turns the options into arguments,
// spawns the server and blocks until it reports on its standard output. The process id is the
// shared state: it is positive only while a server is held, and ready(), kill() and the destructor
// go by it. A loop device may be attached on top, and the destructor detaches it before
// unmounting.
extern char** environ;

namespace vestrel::test {

namespace {

// The server needs the system's python with its fusepy, not a tool-local one.
constexpr const char* Python = "/usr/bin/python3";

}  // namespace

TFailingDiskServer::TFailingDiskServer(const std::filesystem::path& image, const std::filesystem::path& mountDir,
                                       const TFailingDiskOptions& options)
    : mountDir_(mountDir)
{
    if (geteuid() != 0 || !std::filesystem::exists("/dev/fuse")) {
        error_ = "the file server needs root and /dev/fuse";
        return;
    }
    std::filesystem::create_directories(mountDir_);
    std::vector<std::string> argv{Python, std::string(VESTREL_SOURCE_DIR) + "/tests/support/failingdisk.py",
                                  image.string(), mountDir_.string()};
    // A pair {4096, 8192} becomes the two arguments "--bad" and "4096-8192".
    for (const auto& [from, to] : options.bad) {
        argv.push_back("--bad");
        argv.push_back(std::to_string(from) + "-" + std::to_string(to));
    }
    if (options.once) argv.push_back("--once");
    if (options.slowMs > 0) {
        argv.push_back("--slow");
        argv.push_back(std::to_string(options.slowMs));
    }
    for (const auto& [from, to] : options.slowAreas) {
        argv.push_back("--slow-area");
        argv.push_back(std::to_string(from) + "-" + std::to_string(to));
    }
    if (options.countReads) {
        // The count file lies beside the mount directory, since the mount would hide a file inside
        // it: /tmp/t/mnt gives /tmp/t/mnt.reads.
        countFile_ = mountDir_.parent_path() / (mountDir_.filename().string() + ".reads");
        argv.push_back("--count");
        argv.push_back(countFile_.string());
    }
    int out[2];
    if (pipe(out) != 0) {
        error_ = "no pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    // These pointers lead into the strings of argv, so argv must not change from here until the
    // spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, Python, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its write end before reading: otherwise a server that dies silently
    // would never cause end of file, and the loop below would hang.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        error_ = "cannot start the file server";
        return;
    }
    // The server says "ready" once the mount answers, or "not ready".
    std::string said;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') said += c;
    close(out[0]);
    pid_ = pid;
    if (said != "ready") {
        error_ = "the file server did not start: " + said;
        // Reaps the child and resets pid_, so that ready() turns false while error() keeps the
        // reason.
        kill();
    }
}

TFailingDiskServer::~TFailingDiskServer()
{
    // The file server only ends once the loop device has let go of its file.
    if (!loop_.empty()) DetachLoopDevice(loop_);
    if (pid_ > 0) {
        RunTool({"fusermount", "-u", mountDir_.string()});
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // A killed server leaves its mount point dead until it is unmounted.
    RunTool({"umount", "-l", mountDir_.string()});
}

int64_t TFailingDiskServer::reads() const
{
    if (countFile_.empty() || !std::filesystem::exists(countFile_)) return 0;
    const std::string text = ReadWholeFile(countFile_);
    return text.empty() ? 0 : std::stoll(text);
}

std::string TFailingDiskServer::attachLoop()
{
    const ToolResult attached = RunTool({"losetup", "--find", "--show", "--read-only", file().string()});
    // Drops the newline after the name: "/dev/loop3\n" gives "/dev/loop3".
    const std::string device = attached.output.substr(0, attached.output.find('\n'));
    if (attached.exitCode != 0 || !device.starts_with("/dev/loop")) {
        error_ = "losetup failed: " + attached.output;
        return {};
    }
    loop_ = device;
    return loop_;
}

void TFailingDiskServer::kill()
{
    // Makes a second call harmless, and keeps -1 from ::kill, where it would signal every process
    // it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace vestrel::test
