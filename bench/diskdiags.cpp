// SPDX-License-Identifier: GPL-3.0-or-later
// The surface scan of a 1 GiB image through the diagnostics page's worker
// thread, with its block states collected as the page collects them, beside
// dd bs=1M reading the same file to /dev/null. Each round times both, the
// one that goes first taking turns, so that a machine busy with other work
// weighs on both alike; the ratio of the medians is the scan's own cost of
// reading in bursts and attributing every block. Warm: both read the image
// from the page cache. Cold: the image's pages are dropped from the cache
// before each read (for this file alone), so both read the disk. The
// processor time each spent is counted beside, as it is less moved than the
// wall time by the other work of a busy machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <vector>

#include "benchimage.h"
#include "disks/imagedisk.h"
#include "engine/recoverydiags.h"
#include "wizard/diskdiagsworker.h"

namespace {

using vestrel::bench::ImageSize;
using vestrel::bench::Median;
using vestrel::bench::RunProgram;
using vestrel::bench::RunResult;
using vestrel::bench::WarmPageCache;

const vestrel::bench::BenchImage& Disk()
{
    static vestrel::bench::BenchImage image("diskdiags", 17);
    return image;
}

// User and system time of the process itself or of its ended children.
double ProcessorSeconds(int who)
{
    rusage usage {};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One scan from the first block to the last; the page takes the states every
// 100 ms, here as soon as the thread has ended or 100 ms have passed.
bool ScanWithWorker(vestrel::TRecoveryDiags& diags, int64_t& runs)
{
    diags.reset();
    vestrel::TDiagsScanWorker worker(diags, nullptr);
    worker.start();
    while (!worker.wait(100)) runs += static_cast<int64_t>(worker.takeRuns().size());
    runs += static_cast<int64_t>(worker.takeRuns().size());
    return diags.isFinished();
}

void BM_SurfaceScanBesideDd(benchmark::State& state)
{
    const bool cold = state.range(0) != 0;
    const std::filesystem::path& path = Disk().path();
    vestrel::TImageDisk disk(path.string());
    vestrel::TRecoveryDiags diags;
    diags.setDisk(&disk);
    std::vector<double> scans, dds, scanCpus, ddCpus;
    int64_t runs = 0;
    bool scanFirst = true;
    // The image just written is on the disk before the first round, so that
    // its write-back weighs on no round.
    vestrel::bench::DropCachedPages(path);
    for (auto _ : state) {
        double scanSeconds = 0;
        double ddSeconds = 0;
        for (const bool scanTurn : {scanFirst, !scanFirst}) {
            if (cold)
                vestrel::bench::DropCachedPages(path);
            else
                WarmPageCache(path);
            const int who = scanTurn ? RUSAGE_SELF : RUSAGE_CHILDREN;
            const double cpuStart = ProcessorSeconds(who);
            const auto start = std::chrono::steady_clock::now();
            if (scanTurn) {
                if (!ScanWithWorker(diags, runs)) {
                    state.SkipWithError("the scan did not reach the last block");
                    return;
                }
            } else {
                const RunResult result = RunProgram({"dd", "if=" + path.string(), "of=/dev/null", "bs=1M", "status=none"});
                if (result != RunResult::Succeeded) {
                    state.SkipWithError(result == RunResult::NotStarted ? "dd not found" : "dd failed");
                    return;
                }
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (scanTurn ? scanSeconds : ddSeconds) = seconds;
            (scanTurn ? scanCpus : ddCpus).push_back(ProcessorSeconds(who) - cpuStart);
        }
        scanFirst = !scanFirst;
        scans.push_back(scanSeconds);
        dds.push_back(ddSeconds);
        state.SetIterationTime(scanSeconds);
    }
    state.counters["scan_median_ms"] = Median(scans) * 1000;
    state.counters["dd_median_ms"] = Median(dds) * 1000;
    state.counters["ratio"] = Median(dds) > 0 ? Median(scans) / Median(dds) : 0;
    // The fastest round of each, the least disturbed by the rest of the machine.
    const double bestDd = dds.empty() ? 0 : *std::min_element(dds.begin(), dds.end());
    state.counters["best_ratio"] = bestDd > 0 ? *std::min_element(scans.begin(), scans.end()) / bestDd : 0;
    state.counters["scan_cpu_ms"] = Median(scanCpus) * 1000;
    state.counters["dd_cpu_ms"] = Median(ddCpus) * 1000;
    state.counters["runs"] = static_cast<double>(runs);
    state.SetBytesProcessed(state.iterations() * ImageSize);
}
BENCHMARK(BM_SurfaceScanBesideDd)
    ->ArgName("cold")
    ->Arg(0)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_SurfaceScanBesideDd)
    ->ArgName("cold")
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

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
