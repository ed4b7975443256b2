// SPDX-License-Identifier: GPL-3.0-or-later
// Tells whether anything opened the watched files, through inotify: proof
// that a file was never opened that needs no tracing of the process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vestrel::test {

class TOpenWatch {
public:
    TOpenWatch();
    ~TOpenWatch();
    TOpenWatch(const TOpenWatch&) = delete;
    TOpenWatch& operator=(const TOpenWatch&) = delete;

    // False when the watch could not be set (the reason in error()).
    bool watch(const std::filesystem::path& file);
    const std::string& error() const { return error_; }
    // The watched files opened since the watch was set or last asked.
    std::vector<std::filesystem::path> opened();

private:
    int fd_ = -1;
    std::vector<std::pair<int, std::filesystem::path>> watches_;
    std::string error_;
};

}  // namespace vestrel::test
