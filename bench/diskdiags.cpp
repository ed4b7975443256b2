// The surface scan of a 1 GiB image through the diagnostics page's worker
// thread, with its block states collected as the page collects them, beside
// dd bs=1M reading the same file to /dev/null in the same run. Both read the
// image from the page cache; the scan's ratio to dd is its own cost of
// reading in bursts and attributing every block.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <thread>

#include "benchimage.h"
#include "disks/imagedisk.h"
#include "engine/recoverydiags.h"
#include "wizard/diskdiagsworker.h"

namespace {

using vestrel::bench::ImageSize;
using vestrel::bench::RunProgram;
using vestrel::bench::RunResult;
using vestrel::bench::WarmPageCache;

const vestrel::bench::BenchImage& Disk()
{
    static vestrel::bench::BenchImage image("diskdiags", 17);
    return image;
}

void BM_SurfaceScanWorker(benchmark::State& state)
{
    WarmPageCache(Disk().path());
    vestrel::TImageDisk disk(Disk().path().string());
    vestrel::TRecoveryDiags diags;
    diags.setDisk(&disk);
    int64_t runs = 0;
    for (auto _ : state) {
        diags.reset();
        vestrel::TDiagsScanWorker worker(diags, nullptr);
        worker.start();
        // The page takes the states every 100 ms; here as soon as the
        // thread has ended or 100 ms have passed.
        while (!worker.wait(100)) runs += static_cast<int64_t>(worker.takeRuns().size());
        runs += static_cast<int64_t>(worker.takeRuns().size());
        if (!diags.isFinished()) {
            state.SkipWithError("the scan did not reach the last block");
            break;
        }
    }
    state.counters["runs"] = static_cast<double>(runs);
    state.SetBytesProcessed(state.iterations() * ImageSize);
}
BENCHMARK(BM_SurfaceScanWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DdToNull(benchmark::State& state)
{
    WarmPageCache(Disk().path());
    for (auto _ : state) {
        const RunResult result =
            RunProgram({"dd", "if=" + Disk().path().string(), "of=/dev/null", "bs=1M", "status=none"});
        if (result != RunResult::Succeeded) {
            state.SkipWithError(result == RunResult::NotStarted ? "dd not found" : "dd failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * ImageSize);
}
BENCHMARK(BM_DdToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    // The worker is a Qt thread.
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
