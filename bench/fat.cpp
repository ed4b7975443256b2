// Listing and reading every file of a 1 GiB FAT32 image with 20,000 files,
// beside mcopy -s of the same image into a folder. The image is made once
// per run with mkfs.fat and mcopy and removed at exit; both sides read it
// from the page cache.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "benchimage.h"
#include "benchvolume.h"
#include "filesystems/fat.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::Succeeds;

const vestrel::bench::MadeImage& Image()
{
    static const vestrel::bench::MadeImage image("fat", "bench.img", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        const auto folders = vestrel::bench::WriteFileTree(source, 200, 100, 11, 64 * 1024);
        const bool made = vestrel::bench::MakeFat32Image(file, folders, 8, 1048576);
        fs::remove_all(source);
        return made;
    });
    return image;
}

void BM_FatListAndReadAll(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state)) return;
    vestrel::bench::MountListAndReadAll<vestrel::TFATVolume>(state, bench.image());
}
BENCHMARK(BM_FatListAndReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_McopyAll(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state)) return;
    const fs::path target = bench.folder() / "out";
    vestrel::bench::TimePeerCopy(
        state, target, {"mcopy", "-s", "-n", "-i", bench.image().string(), "::/", target.string()}, "mcopy failed");
}
BENCHMARK(BM_McopyAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
