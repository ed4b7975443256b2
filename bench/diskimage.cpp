// SPDX-License-Identifier: GPL-3.0-or-later
// Creating a 1 GiB image file of a disk, beside dd bs=1M conv=fsync copying
// the same disk to a file in the same run. Both read the disk from the page
// cache and end with the image on the medium.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "benchimage.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"

namespace {

using vestrel::bench::ImageSize;
using vestrel::bench::RunProgram;
using vestrel::bench::RunResult;
using vestrel::bench::WarmPageCache;

const vestrel::bench::BenchImage& Disk()
{
    static vestrel::bench::BenchImage image("diskimage", 11);
    return image;
}

std::filesystem::path Target()
{
    return std::filesystem::temp_directory_path() / ("vestrel-bench-image-" + std::to_string(getpid()) + ".img");
}

void BM_CreateImageFile(benchmark::State& state)
{
    WarmPageCache(Disk().path());
    vestrel::TImageDisk disk(Disk().path().string());
    vestrel::TRecovery engine;
    for (auto _ : state) {
        if (!engine.doCreateImageFile(&disk, Target().string())) {
            state.SkipWithError("image creation failed");
            break;
        }
        state.PauseTiming();
        std::filesystem::remove(Target());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * ImageSize);
}
BENCHMARK(BM_CreateImageFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DdConvFsync(benchmark::State& state)
{
    WarmPageCache(Disk().path());
    for (auto _ : state) {
        const RunResult result = RunProgram({"dd", "if=" + Disk().path().string(), "of=" + Target().string(), "bs=1M",
                                             "conv=fsync", "status=none"});
        if (result != RunResult::Succeeded) {
            state.SkipWithError(result == RunResult::NotStarted ? "dd not found" : "dd failed");
            break;
        }
        state.PauseTiming();
        std::filesystem::remove(Target());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * ImageSize);
}
BENCHMARK(BM_DdConvFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
