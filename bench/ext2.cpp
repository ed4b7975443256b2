// Mounting, listing and reading every file of a 1 GiB ext3 image with 20,000
// files, beside debugfs's rdump of the same image into a folder. The image is
// made once per run with mke2fs -d and removed at exit; both sides read it
// from the page cache.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "benchimage.h"
#include "benchvolume.h"
#include "filesystems/ext2volume.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::Succeeds;

const vestrel::bench::MadeImage& Image()
{
    static const vestrel::bench::MadeImage image("ext2", "bench.img", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        vestrel::bench::WriteFileTree(source, 200, 100, 13, 64 * 1024);
        const bool made = Succeeds({"mke2fs", "-q", "-F", "-t", "ext3", "-d", source.string(), file.string(), "1G"});
        fs::remove_all(source);
        return made;
    });
    return image;
}

void BM_Ext2ListAndReadAll(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state)) return;
    vestrel::bench::MountListAndReadAll<vestrel::TEXT2Volume>(state, bench.image());
}
BENCHMARK(BM_Ext2ListAndReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DebugfsRdumpAll(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state)) return;
    const fs::path target = bench.folder() / "out";
    vestrel::bench::TimePeerCopy(state, target, {"debugfs", "-R", "rdump / " + target.string(), bench.image().string()},
                                 "debugfs failed");
}
BENCHMARK(BM_DebugfsRdumpAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
