// SPDX-License-Identifier: GPL-3.0-or-later
#include "testsupport.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Gives the tests their files, the output of external tools and a throwaway system user.
// RunToolWithInput() does the work for RunTool(), through which TTestUser calls useradd and
// userdel. A tool that can't start is told by exitCode -1 and a user that can't be made by
// error(), while TempDir throws when it gets no folder. The destructors try to remove what the
// constructors made.
extern char** environ;

namespace vestrel::test {

std::filesystem::path FixturePath(const std::string& script, const std::string& name)
{
    return std::filesystem::path(VESTREL_FIXTURE_DIR) / script / name;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vestrel-test-XXXXXX").string();
    // mkdtemp writes the real name over the X characters in place, so pattern names the new folder
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error code a failed removal is not thrown, which out of a destructor would end the
    // program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ToolResult RunToolWithInput(const std::vector<std::string>& argv, const std::string& input)
{
    ToolResult result;
    int inPipe[2];
    int outPipe[2];
    // O_CLOEXEC keeps the pipe ends themselves out of the tool, which gets only the copies made as
    // 0, 1 and 2. If it inherited the write end of its own input, it would never see that input
    // end.
    if (argv.empty() || pipe2(inPipe, O_CLOEXEC) != 0) return result;
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]);
        close(inPipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(inPipe[0]);
    // While this copy of the write end stayed open, the read loop below would never meet the end
    // of the output.
    close(outPipe[1]);
    if (rc == 0) {
        // The inputs are far smaller than a pipe's buffer.
        ssize_t written = write(inPipe[1], input.data(), input.size());
        (void)written;
    }
    // Closing gives the tool the end of its input; one that reads until then would otherwise wait
    // for us while we wait for its output.
    close(inPipe[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(outPipe[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
    close(outPipe[0]);
    if (rc != 0) {
        result.output = "cannot start " + argv[0];
        return result;
    }
    int status = 0;
    // The wait comes after the output is read to its end: a tool that writes more than the pipe
    // holds would block and never exit.
    waitpid(pid, &status, 0);
    // A tool ended by a signal has no exit code and answers -1, as one that never started does.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ToolResult RunTool(const std::vector<std::string>& argv)
{
    return RunToolWithInput(argv, {});
}

bool HaveTool(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin:/usr/sbin:/sbin");
    std::string folder;
    // Empty entries of PATH, which a shell takes as the current folder, are passed over.
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

std::string ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteWholeFile(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void PatchBytes(const std::filesystem::path& file, int64_t offset, const std::vector<uint8_t>& bytes)
{
    // Opening for reading and writing without trunc keeps the bytes around the patch; the file
    // must exist already.
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(offset);
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path& file, int64_t offset, size_t count)
{
    std::vector<uint8_t> bytes(count);
    std::ifstream stream(file, std::ios::binary);
    stream.seekg(offset);
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    return bytes;
}

std::vector<std::string> ReadFromTwoThreads(const std::vector<std::string>& names,
                                            const std::vector<std::string>& expected, const TFileRead& read,
                                            size_t pieceSize, int rounds)
{
    // Each thread appends to its own list, so no lock is needed; the lists are joined once both
    // threads have ended.
    std::vector<std::string> failures[2];
    auto reader = [&](int id) {
        for (int round = 0; round < rounds; ++round) {
            for (size_t i = 0; i < names.size(); ++i) {
                // With three files thread 0 reads 0, 1, 2 and thread 1 reads 1, 2, 0, so they
                // start on different files.
                const size_t which = (i + static_cast<size_t>(id)) % names.size();
                std::string data(expected[which].size(), '\0');
                for (size_t ofs = 0; ofs < data.size(); ofs += pieceSize) {
                    // The last piece is what remains: 10 bytes in pieces of 4 are read as 4, 4 and
                    // 2.
                    const auto n = static_cast<int32_t>(std::min(pieceSize, data.size() - ofs));
                    if (read(which, data.data() + ofs, n, static_cast<int64_t>(ofs)) != n) break;
                }
                if (data != expected[which]) failures[id].push_back(std::to_string(id) + ": " + names[which]);
            }
        }
    };
    std::thread first(reader, 0);
    std::thread second(reader, 1);
    first.join();
    second.join();
    failures[0].insert(failures[0].end(), failures[1].begin(), failures[1].end());
    return failures[0];
}

TTestUser::TTestUser()
{
    static std::atomic<int> made{0};
    // The process id keeps apart test programs running at once, the counter the users made within
    // one.
    const std::string name = "vt" + std::to_string(::getpid()) + "u" + std::to_string(made.fetch_add(1));
    // Tests running beside each other lock the user database in turn.
    ToolResult added;
    for (int attempt = 0; attempt < 20; ++attempt) {
        added = RunTool({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name});
        // Only exit code 10 or an output that speaks of a lock is tried again, 100 ms later and 20
        // times at most; success or another failure ends the loop.
        if (added.exitCode != 10 && added.output.find("lock") == std::string::npos) break;
        ::usleep(100000);
    }
    const passwd* entry = added.exitCode == 0 ? ::getpwnam(name.c_str()) : nullptr;
    if (!entry) {
        error_ = "no user can be made here: " + added.output;
        return;
    }
    // The name is set only once the user's entry was found, so made() stays false after a failure
    // and the destructor runs no userdel.
    name_ = name;
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
}

TTestUser::~TTestUser()
{
    for (int attempt = 0; made() && attempt < 20; ++attempt) {
        const ToolResult removed = RunTool({"userdel", name_});
        if (removed.exitCode != 10 && removed.output.find("lock") == std::string::npos) break;
        ::usleep(100000);
    }
}

}  // namespace vestrel::test
