// Mounting, listing and reading every file of a 1 GiB ISO 9660 image with
// 20,000 files, beside xorriso -osirrox on -extract of the same image into a
// folder. The image is made once per run with xorriso -as mkisofs and removed
// at exit; both sides read it from the page cache.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "benchimage.h"
#include "benchvolume.h"
#include "filesystems/isovolume.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::Succeeds;

const vestrel::bench::MadeImage& Image()
{
    static const vestrel::bench::MadeImage image("iso", "bench.iso", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        // 20,000 files of 1 byte to 104 KiB: about 1 GiB in all.
        vestrel::bench::WriteFileTree(source, 200, 100, 13, 104 * 1024);
        const bool made =
            Succeeds({"xorriso", "-as", "mkisofs", "-quiet", "-J", "-R", "-o", file.string(), source.string()});
        fs::remove_all(source);
        return made;
    });
    return image;
}

void BM_IsoMountListAndReadAll(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state)) return;
    vestrel::bench::MountListAndReadAll<vestrel::TISOVolume>(state, bench.image());
}
BENCHMARK(BM_IsoMountListAndReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XorrisoExtractAll(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state)) return;
    const fs::path target = bench.folder() / "out";
    vestrel::bench::TimePeerCopy(state, target,
                                 {"xorriso", "-report_about", "FAILURE", "-osirrox", "on", "-indev",
                                  bench.image().string(), "-extract", "/", target.string()},
                                 "xorriso failed");
}
BENCHMARK(BM_XorrisoExtractAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
