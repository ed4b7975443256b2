// SPDX-License-Identifier: GPL-3.0-or-later
// The FAT analyser: a deleted-files scan of a 2 GiB FAT32 image of 20,000
// files (mkfs.fat and mcopy) whose odd folders were deleted by mdeltree,
// with the file systems the window proposes for a hard disk and with FAT
// alone. Both sides write the same files into the bench's folder: ours saves
// all the scan found, which on FAT is the volume listed from its root with
// its deleted entries (every file of the image, live or deleted), and
// tsk_recover -e writes every file of the image, deleted or not; dd reads
// the image once in the same round. Both sides' exact files (the deleted
// ones whose bytes a saved file holds) are counted by content.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "benchimage.h"
#include "benchscan.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::Succeeds;

vestrel::bench::ContentSums& Deleted()
{
    static vestrel::bench::ContentSums sums;
    return sums;
}

const vestrel::bench::MadeImage& DeletedImage()
{
    static const vestrel::bench::MadeImage image("fatscan", "deleted.img", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        const auto folders = vestrel::bench::WriteFileTree(source, 200, 100, 37, 64 * 1024);
        bool ready = vestrel::bench::MakeFat32Image(file, folders, 8, 2 * 1048576);
        for (size_t d = 1; ready && d < folders.size(); d += 2) {
            Deleted().addTree(folders[d]);
            ready = Succeeds({"mdeltree", "-i", file.string(), "::/" + folders[d].filename().string()});
        }
        fs::remove_all(source);
        return ready;
    });
    return image;
}

void BM_FatDeletedScanBesidePeers(benchmark::State& state)
{
    vestrel::bench::DeletedScanBench(state, DeletedImage(), "could not make the image (needs mkfs.fat and mtools)",
                                     vestrel::TFileSystemType::FAT, Deleted(),
                                     {vestrel::bench::TskRecoverAll()});
}
BENCHMARK(BM_FatDeletedScanBesidePeers)
    ->Arg(1)->Arg(0)->ArgName("window_defaults")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
