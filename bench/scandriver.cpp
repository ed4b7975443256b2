// SPDX-License-Identifier: GPL-3.0-or-later
// The scan driver's own cost: a lost-files scan of a 1 GiB image in the page
// cache with one analyser that does nothing, beside dd bs=1M over the same
// file in every round. The counter ratio_to_dd is the median of the rounds'
// ratios of the scan's time to dd's; the driver should stay within twice the
// time of one plain read of the disk.
#include <benchmark/benchmark.h>

#include <memory>

#include "benchimage.h"
#include "benchlog.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"

namespace {

using vestrel::bench::ImageSize;
using vestrel::bench::RunResult;

const vestrel::bench::BenchImage& Image()
{
    static vestrel::bench::BenchImage image("scandriver", 11);
    return image;
}

void WarmPageCache() { vestrel::bench::WarmPageCache(Image().path()); }

// Seconds dd takes to read the image once; false when dd cannot run.
bool RunDd(double& seconds) { return vestrel::bench::RunDd(Image().path(), &seconds) == RunResult::Succeeded; }

class TNoOpAnalyser : public vestrel::TAbstractAnalyser {
    VESTREL_CLASS(TNoOpAnalyser)
public:
    using TAbstractAnalyser::TAbstractAnalyser;
    void ScanBegin() override {}
    void scan() override { benchmark::DoNotOptimize(owner->FDataBlock.data()); }
    void ScanEnd() override {}
    uint32_t getPreferredAnalyseSize() override { return 512; }
    bool skipAllocationBlock(bool used, int64_t) override { return used; }
};

void BM_ScanDriverNoOpAnalyser(benchmark::State& state)
{
    using namespace vestrel;
    // The scan's own log lines would measure the logger, not the driver.
    bench::TQuietLog quiet;
    registerAnalyserClass(TFileSystemType::FAT, [](TRecovery* owner) -> std::unique_ptr<TAbstractAnalyser> {
        return std::make_unique<TNoOpAnalyser>(owner);
    });
    WarmPageCache();
    TImageDisk image(Image().path().string());
    TRecovery engine;
    bench::ScanBesideDdRounds rounds(Image().path());
    for (auto _ : state) {
        rounds.run(state, [&] {
            engine.setDisk(&image);
            engine.scanType = TScanType::scanLostFiles;
            engine.fileSystems = FileSystemBit(TFileSystemType::FAT);
            engine.doScan();
        });
    }
    engine.setDisk(nullptr);
    registerAnalyserClass(TFileSystemType::FAT, {});
    rounds.report(state);
}
BENCHMARK(BM_ScanDriverNoOpAnalyser)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

void BM_DdBs1M(benchmark::State& state)
{
    WarmPageCache();
    for (auto _ : state) {
        double seconds = 0;
        if (!RunDd(seconds)) {
            state.SkipWithError("dd cannot be run");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * ImageSize);
}
BENCHMARK(BM_DdBs1M)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
