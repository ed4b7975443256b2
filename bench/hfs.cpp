// Mounting, listing and reading every file of a 512 MiB HFS Plus image with
// 4,000 files, beside The Sleuth Kit's tsk_recover of the same image into a
// folder. Debian ships no HFS Plus formatter: the image is written once per
// run by the test fixtures' writer and removed at exit; both sides read it
// from the page cache.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "benchimage.h"
#include "benchvolume.h"
#include "filesystems/hfsvolume.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::Succeeds;

const vestrel::bench::MadeImage& Image()
{
    static const vestrel::bench::MadeImage image("hfs", "bench.img", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        vestrel::bench::WriteFileTree(source, 40, 100, 21, 128 * 1024);
        const bool made = Succeeds({"python3", VESTREL_SOURCE_DIR "/tests/fixtures/hfs_writer.py", file.string(),
                                    "4096", "512", "--tree", source.string()});
        fs::remove_all(source);
        return made;
    });
    return image;
}

void BM_HfsListAndReadAll(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state)) return;
    vestrel::bench::MountListAndReadAll<vestrel::THFSVolume>(state, bench.image());
}
BENCHMARK(BM_HfsListAndReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TskRecoverAll(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state)) return;
    const fs::path target = bench.folder() / "out";
    vestrel::bench::TimePeerCopy(state, target, {"tsk_recover", "-a", "-f", "hfs", bench.image().string(),
                                 target.string()}, "tsk_recover failed");
}
BENCHMARK(BM_TskRecoverAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
