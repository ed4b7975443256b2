// SPDX-License-Identifier: GPL-3.0-or-later
// Saving every file of a 1 GiB FAT32 image with 20,000 files into a folder,
// beside mcopy -s of the same image into another folder of the same file
// system: ours mounts, lists and saves through the engine, mcopy copies the
// tree out; both sides' exact files are counted. The image is made once per
// run with mkfs.fat and mcopy and removed at exit; both sides read it from
// the page cache. Ours mounts the image disk itself, without the read cache
// the window puts in front of every disk: the window's save reads each file
// through the cache's lines instead of the one vectored call a file in one
// piece gets here.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "benchimage.h"
#include "benchlog.h"
#include "benchvolume.h"
#include "filesystems/fat.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::Succeeds;

vestrel::bench::ContentSums& Files()
{
    static vestrel::bench::ContentSums sums;
    return sums;
}

const vestrel::bench::MadeImage& Image()
{
    static const vestrel::bench::MadeImage image("fat", "bench.img", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        const auto folders = vestrel::bench::WriteFileTree(source, 200, 100, 11, 64 * 1024);
        Files().addTree(source);
        const bool made = vestrel::bench::MakeFat32Image(file, folders, 8, 1048576);
        fs::remove_all(source);
        return made;
    });
    return image;
}

void BM_FatSaveAllBesideMcopy(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state)) return;
    vestrel::bench::TQuietLog quiet;
    vestrel::bench::SaveAllBesidePeer<vestrel::TFATVolume>(
        state, bench.image(), bench.folder(), Files(), [&](const fs::path& target) {
            return Succeeds({"mcopy", "-s", "-n", "-i", bench.image().string(), "::/", target.string()});
        });
}
BENCHMARK(BM_FatSaveAllBesideMcopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
