// SPDX-License-Identifier: GPL-3.0-or-later
// Saving every file of a 512 MiB HFS Plus image with 4,000 files into a
// folder, beside The Sleuth Kit's tsk_recover -a of the same image into
// another folder of the same file system: ours mounts, lists and saves
// through the engine, tsk_recover writes every allocated file; both sides'
// exact files are counted. Debian ships no HFS Plus formatter: the image is
// written once per run by the test fixtures' writer and removed at exit;
// both sides read it from the page cache.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "benchimage.h"
#include "benchlog.h"
#include "benchvolume.h"
#include "filesystems/hfsvolume.h"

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
    static const vestrel::bench::MadeImage image("hfs", "bench.img", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        vestrel::bench::WriteFileTree(source, 40, 100, 21, 128 * 1024);
        Files().addTree(source);
        const bool made = Succeeds({"python3", VESTREL_SOURCE_DIR "/tests/fixtures/hfs_writer.py", file.string(),
                                    "4096", "512", "--tree", source.string()});
        fs::remove_all(source);
        return made;
    });
    return image;
}

void BM_HfsSaveAllBesideTskRecover(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state)) return;
    vestrel::bench::TQuietLog quiet;
    vestrel::bench::SaveAllBesidePeer<vestrel::THFSVolume>(
        state, bench.image(), bench.folder(), Files(), [&](const fs::path& target) {
            return Succeeds({"tsk_recover", "-a", "-f", "hfs", bench.image().string(), target.string()},
                            vestrel::bench::Output::NoStandardOutput);
        });
}
BENCHMARK(BM_HfsSaveAllBesideTskRecover)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
