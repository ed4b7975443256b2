// Sequential reads of a 1 GiB image through the block cache in 1 MiB
// requests, side by side with what dd does on the same file from the page
// cache (the same pread loop in this process, and dd itself). The cache's
// memory is reported as counters: the bytes its lines hold and the growth of
// the process's resident set while it reads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"

extern char** environ;

namespace {

constexpr int64_t ImageSize = int64_t{1} << 30;
constexpr uint32_t RequestSize = 1 << 20;

// The image, made once per run and removed at exit.
class BenchImage {
public:
    BenchImage()
        : path_(std::filesystem::temp_directory_path() /
                ("vestrel-bench-diskcache-" + std::to_string(getpid()) + ".img"))
    {
        std::vector<char> chunk(RequestSize);
        std::mt19937_64 random(7);
        std::ofstream out(path_, std::ios::binary);
        for (int64_t done = 0; done < ImageSize; done += RequestSize) {
            for (size_t i = 0; i < chunk.size(); i += 8) {
                const uint64_t value = random();
                std::memcpy(chunk.data() + i, &value, 8);
            }
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    ~BenchImage() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

const BenchImage& Image()
{
    static BenchImage image;
    return image;
}

int64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Reads the whole file once so that every variant starts from the page cache.
void WarmPageCache(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buffer(RequestSize);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

void BM_CachedSequentialRead(benchmark::State& state)
{
    const auto cacheSize = static_cast<uint32_t>(state.range(0)) << 20;
    const auto readAhead = static_cast<uint32_t>(state.range(1)) << 10;
    WarmPageCache(Image().path());
    vestrel::TImageDisk image(Image().path().string());
    std::vector<uint8_t> buffer(RequestSize);
    const int64_t residentBefore = ResidentBytes();
    int64_t lineBytes = 0;
    size_t linesHeld = 0;
    int64_t residentWhileReading = residentBefore;
    for (auto _ : state) {
        vestrel::TCachedDisk cache(&image, cacheSize, readAhead);
        cache.open(false);
        for (int64_t offset = 0; offset < ImageSize; offset += RequestSize) {
            if (!cache.read(RequestSize, buffer.data(), offset)) state.SkipWithError("cached read failed");
            benchmark::DoNotOptimize(buffer.data());
        }
        lineBytes = int64_t{cache.getBlocksPerRead()} * image.getBlockSize();
        linesHeld = cache.getCachedLineCount();
        residentWhileReading = std::max(residentWhileReading, ResidentBytes());
        cache.close();
    }
    state.SetBytesProcessed(state.iterations() * ImageSize);
    state.counters["cache_MiB"] = double(linesHeld) * double(lineBytes) / (1 << 20);
    state.counters["rss_growth_MiB"] = double(residentWhileReading - residentBefore) / (1 << 20);
}
BENCHMARK(BM_CachedSequentialRead)
    ->Args({16, 1024})
    ->Args({64, 4096})
    ->Args({8, 256})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What dd bs=1M does: one read of 1 MiB after the other.
void BM_PreadLoop(benchmark::State& state)
{
    WarmPageCache(Image().path());
    const int fd = ::open(Image().path().c_str(), O_RDONLY);
    std::vector<char> buffer(RequestSize);
    for (auto _ : state) {
        for (int64_t offset = 0; offset < ImageSize; offset += RequestSize) {
            if (::pread(fd, buffer.data(), RequestSize, offset) != RequestSize) state.SkipWithError("pread failed");
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * ImageSize);
}
BENCHMARK(BM_PreadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DdProcess(benchmark::State& state)
{
    WarmPageCache(Image().path());
    const std::string input = "if=" + Image().path().string();
    for (auto _ : state) {
        std::vector<std::string> args = {"dd", input, "of=/dev/null", "bs=1M", "status=none"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "dd", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("dd cannot be started");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("dd failed");
    }
    state.SetBytesProcessed(state.iterations() * ImageSize);
}
BENCHMARK(BM_DdProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
