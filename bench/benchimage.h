// Helpers shared by the benchmarks that read a large image from the page
// cache: a 1 GiB image of random bytes, warming the page cache, and running
// external programs such as dd bs=1M, timed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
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
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

enum class RunResult { Succeeded, NotStarted, Failed };

// Runs args[0] found on PATH with the given arguments and waits for it.
inline RunResult RunProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (argv[0] == nullptr || posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return RunResult::NotStarted;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return RunResult::Failed;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? RunResult::Succeeded : RunResult::Failed;
}

// dd bs=1M over the file to /dev/null; seconds, when given, receives the
// wall time from starting dd until it ended.
inline RunResult RunDd(const std::filesystem::path& path, double* seconds = nullptr)
{
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = RunProgram({"dd", "if=" + path.string(), "of=/dev/null", "bs=1M", "status=none"});
    if (seconds != nullptr)
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace vestrel::bench
