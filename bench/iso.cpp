// SPDX-License-Identifier: GPL-3.0-or-later
// Saving every file of a 1 GiB ISO 9660 image with 20,000 files into a
// folder, beside xorriso -osirrox on -extract of the same image into another
// folder of the same file system: ours mounts, lists and saves through the
// engine, xorriso extracts the tree; both sides' exact files are counted.
// The image is made once per run with xorriso -as mkisofs and removed at
// exit; both sides read it from the page cache.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "benchimage.h"
#include "benchlog.h"
#include "benchvolume.h"
#include "filesystems/isovolume.h"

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
    static const vestrel::bench::MadeImage image("iso", "bench.iso", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        // 20,000 files of 1 byte to 104 KiB: about 1 GiB in all.
        vestrel::bench::WriteFileTree(source, 200, 100, 13, 104 * 1024);
        Files().addTree(source);
        const bool made =
            Succeeds({"xorriso", "-as", "mkisofs", "-quiet", "-J", "-R", "-o", file.string(), source.string()});
        fs::remove_all(source);
        return made;
    });
    return image;
}

void BM_IsoSaveAllBesideXorrisoExtract(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state)) return;
    vestrel::bench::TQuietLog quiet;
    vestrel::bench::SaveAllBesidePeer<vestrel::TISOVolume>(
        state, bench.image(), bench.folder(), Files(), [&](const fs::path& target) {
            return Succeeds({"xorriso", "-report_about", "FAILURE", "-osirrox", "on", "-indev", bench.image().string(),
                             "-extract", "/", target.string()});
        });
}
BENCHMARK(BM_IsoSaveAllBesideXorrisoExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
