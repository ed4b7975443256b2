// SPDX-License-Identifier: GPL-3.0-or-later
// Sequential reads of a 1 GiB image through the block cache in 1 MiB
// requests, side by side with what dd does on the same file from the page
// cache (the same pread loop in this process, and dd itself). The cache's
// memory is reported as counters: the bytes its lines hold and the growth of
// the process's resident set while it reads. The scan's way through the
// cache is measured beside them: forward spans taken whole, which is the
// read ahead's own speed, and the scan's block source handing out every
// 512-byte block with the 8 KiB after it, touching each block's first and
// last byte as an analyser would.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "benchimage.h"
#include "core/datablock.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/scanblocksource.h"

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

// The scan's cache: 4 MiB of 256 KiB lines, as a disk of unknown kind gets.
constexpr uint32_t ScanCacheSize = 4 << 20;
constexpr uint32_t ScanLineSize = 256 << 10;

void BM_ForwardSpans(benchmark::State& state)
{
    WarmPageCache(Image().path());
    vestrel::TImageDisk image(Image().path().string());
    for (auto _ : state) {
        vestrel::TCachedDisk cache(&image, ScanCacheSize, ScanLineSize);
        cache.open(false);
        vestrel::TForwardSpan span;
        for (int64_t offset = 0; offset < ImageSize; offset += span.size) {
            if (!cache.getForwardSpan(512, offset, span)) {
                state.SkipWithError("forward span failed");
                return;
            }
            benchmark::DoNotOptimize(span.data[span.size - 1]);
        }
        cache.releaseForwardSpan();
        cache.close();
    }
    state.SetBytesProcessed(state.iterations() * ImageSize);
}
BENCHMARK(BM_ForwardSpans)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanBlockSource(benchmark::State& state)
{
    constexpr uint32_t AnalyseSize = 8192;
    WarmPageCache(Image().path());
    vestrel::TImageDisk image(Image().path().string());
    for (auto _ : state) {
        vestrel::TCachedDisk cache(&image, ScanCacheSize, ScanLineSize);
        cache.open(false);
        {
            vestrel::TScanBlockSource source(cache);
            vestrel::TDataBlock block;
            uint32_t sum = 0;
            for (int64_t offset = 0; offset < ImageSize; offset += 512) {
                const auto count = static_cast<uint32_t>(std::min<int64_t>(AnalyseSize, ImageSize - offset));
                bool mayHoldGivenUp = false;
                if (!source.read(offset, count, block, mayHoldGivenUp)) {
                    state.SkipWithError("block read failed");
                    return;
                }
                sum += block.data()[0] + block.data()[count - 1];
            }
            benchmark::DoNotOptimize(sum);
        }
        cache.close();
    }
    state.SetBytesProcessed(state.iterations() * ImageSize);
}
BENCHMARK(BM_ScanBlockSource)->Unit(benchmark::kMillisecond)->UseRealTime();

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
