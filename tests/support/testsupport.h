// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the test programs: fixture paths, temporary folders and
// running the real tools that make test images.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vestrel::test {

// A file made by a fixture script: fixtures/<script>/<name> in the build tree.
std::filesystem::path FixturePath(const std::string& script, const std::string& name);

// A folder below the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct ToolResult {
    int exitCode = -1;
    std::string output;  // standard output and standard error together
};

// Runs a program with an argument vector (no shell) and collects its output.
ToolResult RunTool(const std::vector<std::string>& argv);
// The same with the text as its standard input.
ToolResult RunToolWithInput(const std::vector<std::string>& argv, const std::string& input);

// True when the tool can be found on PATH.
bool HaveTool(const std::string& name);

std::string ReadWholeFile(const std::filesystem::path& path);
void WriteWholeFile(const std::filesystem::path& path, const std::string& content);

// Overwrites bytes of a file in place (a hand-made fault in a fixture copy).
void PatchBytes(const std::filesystem::path& file, int64_t offset, const std::vector<uint8_t>& bytes);
// count bytes of a file at offset; zeros where the file ends first.
std::vector<uint8_t> ReadBytes(const std::filesystem::path& file, int64_t offset, size_t count);

// Two readers of one volume at once: each thread reads every file, starting
// at another one, in pieces of pieceSize for some rounds, through
// read(file, buffer, count, offset), which answers the bytes read. Answers
// the files whose bytes differed from expected, as "<thread>: <name>".
using TFileRead = std::function<int32_t(size_t file, char* buffer, int32_t count, int64_t offset)>;
std::vector<std::string> ReadFromTwoThreads(const std::vector<std::string>& names,
                                            const std::vector<std::string>& expected, const TFileRead& read,
                                            size_t pieceSize, int rounds);

// A user of this computer made for one test (useradd) and removed after
// it, as pkexec's PKEXEC_UID would name one; not made where useradd is
// refused (not root): error() then says why.
class TTestUser {
public:
    TTestUser();
    ~TTestUser();
    TTestUser(const TTestUser&) = delete;
    TTestUser& operator=(const TTestUser&) = delete;

    bool made() const { return !name_.empty(); }
    const std::string& error() const { return error_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    std::string error_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace vestrel::test
