// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the benchmarks that read a large image from the page
// cache: a 1 GiB image of random bytes, a folder of images and a tree of
// files to fill them with, warming the page cache, and running external
// programs such as dd bs=1M, timed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace vestrel::bench {

constexpr int64_t ImageSize = int64_t{1} << 30;
constexpr uint32_t ChunkSize = 1 << 20;

// An image of ImageSize random bytes, vestrel-bench-<name>-<pid>.img in the
// temporary folder, made on construction and removed on destruction.
class BenchImage {
public:
    BenchImage(const std::string& name, uint64_t seed)
        : path_(std::filesystem::temp_directory_path() /
                ("vestrel-bench-" + name + "-" + std::to_string(getpid()) + ".img"))
    {
        std::vector<char> chunk(ChunkSize);
        std::mt19937_64 random(seed);
        std::ofstream out(path_, std::ios::binary);
        for (int64_t done = 0; done < ImageSize; done += ChunkSize) {
            for (size_t i = 0; i < chunk.size(); i += 8) {
                const uint64_t value = random();
                std::memcpy(chunk.data() + i, &value, 8);
            }
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    ~BenchImage() { std::filesystem::remove(path_); }
    BenchImage(const BenchImage&) = delete;
    BenchImage& operator=(const BenchImage&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Reads the whole file once so that what follows reads it from the page cache.
inline void WarmPageCache(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::vector<char> buffer(ChunkSize);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {}
    ::close(fd);
}

// Drops what the kernel's page cache holds of the file or device, so that
// the next read of it comes from the device below. Only its own pages go:
// the other programs on the machine keep theirs.
inline bool DropCachedPages(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool dropped = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return dropped;
}

enum class RunResult { Succeeded, NotStarted, Failed };

// Where a program's output goes: benchmarks print their own tables, so the
// peers that list every file have theirs thrown away.
enum class Output { Shown, NoStandardOutput, Silent };

// Runs args[0] found on PATH with the given arguments and waits for it.
inline RunResult RunProgram(const std::vector<std::string>& args, Output output = Output::Shown)
{
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (argv[0] == nullptr) return RunResult::NotStarted;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != Output::Shown) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (output == Output::Silent) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return RunResult::NotStarted;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return RunResult::Failed;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? RunResult::Succeeded : RunResult::Failed;
}

// Whether the program ran and ended with exit code 0.
inline bool Succeeds(const std::vector<std::string>& args, Output output = Output::Shown)
{
    return RunProgram(args, output) == RunResult::Succeeded;
}

// A folder of its own for one benchmark's images,
// vestrel-bench-<name>-<pid> in the temporary folder, removed with all it
// holds on destruction.
class BenchFolder {
public:
    explicit BenchFolder(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / ("vestrel-bench-" + name + "-" + std::to_string(getpid())))
    {
        std::filesystem::create_directories(path_);
    }
    ~BenchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes folders "<prefix>0" ... with files "file0.bin" ... of 1 to
// maxFileSize random bytes below source, and answers the folders in order.
// Each file starts at another place of one random pattern, so no two are
// alike and the tree is the same for one seed.
inline std::vector<std::filesystem::path> WriteFileTree(const std::filesystem::path& source, int folderCount,
                                                        int filesPerFolder, uint64_t seed, int maxFileSize,
                                                        const std::string& prefix = "dir")
{
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> size(1, maxFileSize);
    std::vector<char> bytes(static_cast<size_t>(maxFileSize) + 128);
    for (auto& b : bytes) b = static_cast<char>(random());
    std::vector<std::filesystem::path> folders;
    for (int d = 0; d < folderCount; ++d) {
        const std::filesystem::path dir = source / (prefix + std::to_string(d));
        std::filesystem::create_directories(dir);
        for (int f = 0; f < filesPerFolder; ++f) {
            std::ofstream out(dir / ("file" + std::to_string(f) + ".bin"), std::ios::binary);
            out.write(bytes.data() + (f % 97), size(random));
        }
        folders.push_back(dir);
    }
    return folders;
}

// A FAT32 image of sizeKiB made by mkfs.fat with the given folders copied
// into its root by mcopy -s.
inline bool MakeFat32Image(const std::filesystem::path& image, const std::vector<std::filesystem::path>& folders,
                           int sectorsPerCluster, int64_t sizeKiB)
{
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    std::vector<std::string> mcopy = {"mcopy", "-s", "-i", image.string()};
    for (const auto& folder : folders) mcopy.push_back(folder.string());
    mcopy.push_back("::/");
    return Succeeds({"mkfs.fat", "-C", "-F", "32", "-s", std::to_string(sectorsPerCluster), image.string(),
                     std::to_string(sizeKiB)}) &&
           Succeeds(mcopy);
}

// The middle of the values (the mean of the two middle ones for an even
// count); 0 for none. Rounds disturbed by the rest of the machine weigh less
// than in a mean.
inline double Median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Seconds that run took.
inline double SecondsOf(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// dd bs=1M over the file to /dev/null; seconds, when given, receives the
// wall time from starting dd until it ended.
inline RunResult RunDd(const std::filesystem::path& path, double* seconds = nullptr)
{
    RunResult result = RunResult::NotStarted;
    const double took = SecondsOf(
        [&] { result = RunProgram({"dd", "if=" + path.string(), "of=/dev/null", "bs=1M", "status=none"}); });
    if (seconds != nullptr) *seconds = took;
    return result;
}

// Rounds of a scan of an image beside dd reading it once, the two taking
// turns to go first from one round to the next. Each round's ratio of the
// two is kept: the machine's speed drifts over seconds, and the two runs of
// one round see nearly the same.
class ScanBesideDdRounds {
public:
    explicit ScanBesideDdRounds(std::filesystem::path image) : image_(std::move(image)) {}

    void run(benchmark::State& state, const std::function<void()>& scan)
    {
        double scanSeconds = 0, ddSeconds = 0;
        bool ddRan = true;
        for (const bool scanTurn : {scanFirst_, !scanFirst_}) {
            if (scanTurn)
                scanSeconds = SecondsOf(scan);
            else
                ddRan = RunDd(image_, &ddSeconds) == RunResult::Succeeded;
        }
        scanFirst_ = !scanFirst_;
        ours_.push_back(scanSeconds);
        if (!ddRan) {
            state.SkipWithError("dd failed");
            return;
        }
        dd_.push_back(ddSeconds);
        if (ddSeconds > 0) ratios_.push_back(scanSeconds / ddSeconds);
    }

    double scanMedian() const { return Median(ours_); }

    // ours_s and dd_s, the medians of the scans and of the dd runs, and
    // ratio_to_dd, the median of the rounds' ratios.
    void report(benchmark::State& state) const
    {
        state.counters["ours_s"] = Median(ours_);
        state.counters["dd_s"] = Median(dd_);
        if (!ratios_.empty()) state.counters["ratio_to_dd"] = Median(ratios_);
    }

private:
    std::filesystem::path image_;
    bool scanFirst_ = true;
    std::vector<double> ours_, dd_, ratios_;
};

// An image made once per run by a maker into a folder of its own, and
// removed with the folder at exit. The maker gets the folder and the image's
// path and answers whether the image is ready.
class MadeImage {
public:
    using Maker = std::function<bool(const BenchFolder& folder, const std::filesystem::path& image)>;

    MadeImage(const std::string& name, const std::string& fileName, const Maker& make)
        : folder_(name), image_(folder_ / fileName)
    {
        ok_ = make(folder_, image_);
        if (ok_) WarmPageCache(image_);
    }

    const std::filesystem::path& image() const { return image_; }
    const std::filesystem::path& folder() const { return folder_.path(); }

    // Whether the image was made; if not, the benchmark is skipped with why.
    bool readyFor(benchmark::State& state, const char* why = "could not make the image") const
    {
        if (!ok_) state.SkipWithError(why);
        return ok_;
    }

private:
    BenchFolder folder_;
    std::filesystem::path image_;
    bool ok_ = false;
};

// Times the peer program that copies every file of an image into the
// folder target, once per iteration; the folder is emptied between runs
// without being timed.
inline void TimePeerCopy(benchmark::State& state, const std::filesystem::path& target,
                         const std::vector<std::string>& args, const char* failure)
{
    for (auto _ : state) {
        std::filesystem::create_directories(target);
        if (!Succeeds(args)) {
            state.SkipWithError(failure);
            return;
        }
        state.PauseTiming();
        std::filesystem::remove_all(target);
        state.ResumeTiming();
    }
}

}  // namespace vestrel::bench
