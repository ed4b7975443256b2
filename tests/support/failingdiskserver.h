// SPDX-License-Identifier: GPL-3.0-or-later
// The failing-disk file server (failingdisk.py) run for a test: an image
// served read-only as mountDir/disk.img whose chosen byte ranges fail with
// EIO, optionally seen through a read-only loop device. The server is
// unmounted (or killed) and the loop device detached when it goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vestrel::test {

struct TFailingDiskOptions {
    std::vector<std::pair<int64_t, int64_t>> bad;  // [from, to) byte ranges
    bool once = false;                             // each range fails on its first read only
    int slowMs = 0;                                // every read waits this long first
    std::vector<std::pair<int64_t, int64_t>> slowAreas{};  // [from, to) byte ranges: only these wait
    bool countReads = false;                       // the server counts the reads it serves
};

class TFailingDiskServer {
public:
    TFailingDiskServer(const std::filesystem::path& image, const std::filesystem::path& mountDir,
                       const TFailingDiskOptions& options = {});
    ~TFailingDiskServer();
    TFailingDiskServer(const TFailingDiskServer&) = delete;
    TFailingDiskServer& operator=(const TFailingDiskServer&) = delete;

    // Empty when the server could not start; error() then says why.
    bool ready() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    // The served file.
    std::filesystem::path file() const { return mountDir_ / "disk.img"; }
    // The reads served so far (with countReads), each kernel request one.
    int64_t reads() const;
    // A read-only loop device over the served file; empty with error() set
    // when it cannot be made.
    std::string attachLoop();
    // Ends the server at once, as a pulled cable ends a disk: the file and
    // the loop device's reads vanish.
    void kill();

private:
    std::filesystem::path mountDir_;
    std::filesystem::path countFile_;
    pid_t pid_ = -1;
    std::string loop_;
    std::string error_;
};

}  // namespace vestrel::test
