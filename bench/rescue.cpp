// SPDX-License-Identifier: GPL-3.0-or-later
// Create image of a failing disk beside GNU ddrescue (-d, its copying,
// trimming and scraping passes with no retries) on the same disks: the
// failing-disk file server of the tests serves a 64 MiB image whose bad
// sectors fail with EIO and counts every read the kernel asks of it. Three
// disks: 64 scattered bad sectors, one run of 10,000, and an 8 MiB area that
// reads slowly and holds 8 bad sectors. Each round runs both sides, the
// order alternating; printed per side: reads issued, seconds, sectors
// rescued, and whether both lost the very same sectors.
//
//   bench_rescue [ROUNDS]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "benchimage.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"

// Copies disks with known faults twice and compares each copy with the source held in memory. main
// writes one patterned image, then for each Layout a Server spawns a process that serves it at a
// mount point, so both copiers meet the faults through an ordinary file path. Ours and Ddrescue
// share the output file and the read counter, so they have to run one after the other. A Server
// lasts for all rounds of its layout and is torn down before the next one mounts at the same
// place.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using vestrel::bench::Output;
using vestrel::bench::RunProgram;
using vestrel::bench::RunResult;

constexpr int64_t Sectors = 131072;  // 64 MiB

struct Layout {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> bad;  // first sector, count
    std::pair<int64_t, int64_t> slow{0, 0};        // first sector, count
    int slowMs = 0;
};

std::vector<Layout> Layouts()
{
    // The fixed seed gives the same bad sectors on every run, so results can be compared between
    // runs. The set drops duplicate picks, so the loop goes on until 64 distinct sectors are held.
    std::mt19937_64 random(86);
    Layout scattered{"64 scattered bad sectors", {}};
    std::set<int64_t> picked;
    while (picked.size() < 64) picked.insert(static_cast<int64_t>(random() % Sectors));
    for (int64_t s : picked) scattered.bad.push_back({s, 1});
    Layout run{"a run of 10,000 bad sectors", {{40000, 10000}}};
    Layout slow{"an 8 MiB slow area with 8 bad sectors", {}, {65536, 16384}, 2};
    // The bad sectors run from 66536 to 66536 + 7 * 1900 = 79836, all inside the slow area, which
    // ends before 65536 + 16384 = 81920.
    for (int64_t i = 0; i < 8; ++i) slow.bad.push_back({65536 + 1000 + i * 1900, 1});
    return {scattered, run, slow};
}

// The failing-disk server over image, mounted at mount, counting into count.
class Server {
public:
    Server(const fs::path& image, const fs::path& mount, const fs::path& count, const Layout& layout)
        : mount_(mount)
    {
        fs::create_directories(mount);
        std::vector<std::string> args{"/usr/bin/python3", std::string(VESTREL_SOURCE_DIR) + "/tests/support/failingdisk.py",
                                      image.string(), mount.string(), "--count", count.string()};
        // Sectors become byte offsets, the end being just past the last bad sector: the run
        // {40000, 10000} is passed as 20480000-25600000.
        for (const auto& [first, n] : layout.bad) {
            args.push_back("--bad");
            args.push_back(std::to_string(first * 512) + "-" + std::to_string((first + n) * 512));
        }
        if (layout.slowMs > 0) {
            args.push_back("--slow");
            args.push_back(std::to_string(layout.slowMs));
            args.push_back("--slow-area");
            args.push_back(std::to_string(layout.slow.first * 512) + "-" +
                           std::to_string((layout.slow.first + layout.slow.second) * 512));
        }
        int out[2];
        // Returning here leaves ready_ false and pid_ at -1, so main stops and the destructor
        // waits for nothing.
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must not change or go away before
        // posix_spawn returns.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to drop its write end: otherwise a child that exits without a word would
        // never bring end of file, and the read loop below would block for good.
        close(out[1]);
        std::string said;
        char c = 0;
        while (rc == 0 && read(out[0], &c, 1) == 1 && c != '\n') said += c;
        close(out[0]);
        ready_ = rc == 0 && said == "ready";
    }
    ~Server()
    {
        // Unmounting comes first because waitpid has no timeout and returns only once the server
        // process has ended. A pid of -1 must not reach it, as that would wait for any child.
        RunProgram({"fusermount", "-u", mount_.string()}, Output::Silent);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    fs::path file() const { return mount_ / "disk.img"; }

private:
    fs::path mount_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The running total so far; a missing or empty file gives 0. Callers subtract two readings to get
// the reads of one run.
int64_t Reads(const fs::path& count)
{
    std::ifstream in(count);
    int64_t n = 0;
    in >> n;
    return n;
}

// A file that cannot be opened gives an empty string, which Lost then counts as every sector lost.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sectors of the copy that differ from the source (a short copy lacks the rest).
std::set<int64_t> Lost(const std::string& source, const std::string& copy)
{
    std::set<int64_t> lost;
    for (int64_t s = 0; s < Sectors; ++s) {
        const size_t at = static_cast<size_t>(s) * 512;
        if (copy.size() < at + 512 || source.compare(at, 512, copy, at, 512) != 0) lost.insert(s);
    }
    return lost;
}

struct Side {
    int64_t reads = 0;
    double seconds = 0;
    std::set<int64_t> lost;
    // Cleared only by Ddrescue, when the program could not be started; a run that starts and then
    // fails is still judged by its copy.
    bool ran = true;
};

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Side Ours(const fs::path& disk, const fs::path& out, const fs::path& count, const std::string& source)
{
    Side side;
    // Both sides write to this path, so sectors from the previous copy must not be left to pass as
    // rescued.
    fs::remove(out);
    vestrel::TImageDisk image(disk.string());
    vestrel::TRecovery engine;
    const int64_t before = Reads(count);
    const auto start = std::chrono::steady_clock::now();
    engine.doCreateImageFile(&image, out.string());
    side.seconds = Since(start);
    side.reads = Reads(count) - before;
    // Comparing happens after the clock and the counter were read, and costs neither side
    // anything.
    side.lost = Lost(source, ReadFile(out));
    return side;
}

Side Ddrescue(const fs::path& disk, const fs::path& out, const fs::path& count, const std::string& source)
{
    Side side;
    fs::remove(out);
    // ddrescue resumes from an existing map file, so a leftover one would make it skip areas
    // already marked as finished.
    fs::remove(out.string() + ".map");
    const int64_t before = Reads(count);
    const auto start = std::chrono::steady_clock::now();
    const RunResult result =
        RunProgram({"ddrescue", "-d", "-q", disk.string(), out.string(), out.string() + ".map"}, Output::Silent);
    side.seconds = Since(start);
    side.reads = Reads(count) - before;
    side.ran = result != RunResult::NotStarted;
    side.lost = Lost(source, ReadFile(out));
    return side;
}

}  // namespace

int main(int argc, char** argv)
{
    // Text that is not a number reads as 0 and is raised to one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    vestrel::bench::BenchFolder folder("rescue");
    std::string source(static_cast<size_t>(Sectors) * 512, '\0');
    // Byte values climb within a sector, so none is uniform and a sector left as zeros in a copy
    // shows up as lost. Sector 0 starts with 1, sector 1 with 31 + 3 + 1 = 35.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>((i / 512) * 31 + i % 509 + 1);
    const fs::path image = folder.path() / "sound.img";
    // The temporary stream is closed at the end of this statement, so the image is fully written
    // before a server opens it.
    std::ofstream(image, std::ios::binary).write(source.data(), static_cast<std::streamsize>(source.size()));

    std::printf("%-40s %-9s %8s %9s %10s %9s\n", "disk", "side", "reads", "seconds", "rescued", "same lost");
    for (const Layout& layout : Layouts()) {
        const fs::path count = folder.path() / "reads";
        Server server(image, folder.path() / "served", count, layout);
        if (!server.ready()) {
            std::printf("%s: the failing-disk server did not start (root, /dev/fuse and python3-fusepy)\n", layout.name);
            return 1;
        }
        for (int round = 0; round < rounds; ++round) {
            Side ours, peer;
            const fs::path out = folder.path() / "copy.img";
            if (round % 2 == 0) {
                ours = Ours(server.file(), out, count, source);
                peer = Ddrescue(server.file(), out, count, source);
            } else {
                peer = Ddrescue(server.file(), out, count, source);
                ours = Ours(server.file(), out, count, source);
            }
            if (!peer.ran) {
                std::printf("ddrescue not found (package gddrescue)\n");
                return 1;
            }
            const char* same = ours.lost == peer.lost ? "yes" : "NO";
            std::printf("%-40s %-9s %8lld %9.3f %10lld %9s\n", layout.name, "vestrel",
                        static_cast<long long>(ours.reads), ours.seconds,
                        static_cast<long long>(Sectors - static_cast<int64_t>(ours.lost.size())), same);
            std::printf("%-40s %-9s %8lld %9.3f %10lld %9s\n", layout.name, "ddrescue",
                        static_cast<long long>(peer.reads), peer.seconds,
                        static_cast<long long>(Sectors - static_cast<int64_t>(peer.lost.size())), same);
            // Values below 1 mean vestrel needed less than ddrescue; the lower bounds on the
            // divisors prevent division by zero.
            std::printf("%-40s %-9s %8.2fx %8.2fx\n", layout.name, "ratio",
                        static_cast<double>(ours.reads) / static_cast<double>(std::max<int64_t>(peer.reads, 1)),
                        ours.seconds / std::max(peer.seconds, 1e-9));
        }
    }
    return 0;
}
