// SPDX-License-Identifier: GPL-3.0-or-later
// Saving every file of a 1 GiB ext3 image with 20,000 files into a folder,
// beside debugfs's rdump of the same image into another folder of the same
// file system: ours mounts, lists and saves through the engine, debugfs
// dumps the tree; both sides' exact files are counted. The image is made
// once per run with mke2fs -d and removed at exit; both sides read it from
// the page cache.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "benchimage.h"
#include "benchlog.h"
#include "benchvolume.h"
#include "filesystems/ext2volume.h"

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
    static const vestrel::bench::MadeImage image("ext2", "bench.img", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        vestrel::bench::WriteFileTree(source, 200, 100, 13, 64 * 1024);
        Files().addTree(source);
        const bool made = Succeeds({"mke2fs", "-q", "-F", "-t", "ext3", "-d", source.string(), file.string(), "1G"});
        fs::remove_all(source);
        return made;
    });
    return image;
}

void BM_Ext2SaveAllBesideDebugfsRdump(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state)) return;
    vestrel::bench::TQuietLog quiet;
    vestrel::bench::SaveAllBesidePeer<vestrel::TEXT2Volume>(
        state, bench.image(), bench.folder(), Files(), [&](const fs::path& target) {
            return Succeeds({"debugfs", "-R", "rdump / " + target.string(), bench.image().string()},
                            vestrel::bench::Output::Silent);
        });
}
BENCHMARK(BM_Ext2SaveAllBesideDebugfsRdump)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
