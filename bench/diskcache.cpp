// Sequential reads of a 1 GiB image through the block cache in 1 MiB
// requests, side by side with what dd does on the same file from the page
// cache (the same pread loop in this process, and dd itself). The cache's
// memory is reported as counters: the bytes its lines hold and the growth of
// the process's resident set while it reads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "benchimage.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"

namespace {

using vestrel::bench::ImageSize;
using vestrel::bench::RunDd;
using vestrel::bench::RunResult;
using vestrel::bench::WarmPageCache;

constexpr uint32_t RequestSize = vestrel::bench::ChunkSize;

// The image, made once per run and removed at exit.
const vestrel::bench::BenchImage& Image()
{
    static vestrel::bench::BenchImage image("diskcache", 7);
    return image;
}

int64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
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
            if (!cache.read(RequestSize, buffer.data(), offset)) {
                state.SkipWithError("cached read failed");
                return;
            }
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
    if (fd < 0) {
        state.SkipWithError("the image cannot be opened");
        return;
    }
    std::vector<char> buffer(RequestSize);
    for (auto _ : state) {
        for (int64_t offset = 0; offset < ImageSize; offset += RequestSize) {
            if (::pread(fd, buffer.data(), RequestSize, offset) != RequestSize) {
                ::close(fd);
                state.SkipWithError("pread failed");
                return;
            }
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
    for (auto _ : state) {
        const RunResult result = RunDd(Image().path());
        if (result == RunResult::NotStarted) {
            state.SkipWithError("dd cannot be started");
            break;
        }
        if (result == RunResult::Failed) state.SkipWithError("dd failed");
    }
    state.SetBytesProcessed(state.iterations() * ImageSize);
}
BENCHMARK(BM_DdProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
