// SPDX-License-Identifier: GPL-3.0-or-later
// Saving every file of a 1 GiB NTFS image with 20,000 files into a folder,
// beside cp -r of the same files out of the image mounted read-only by
// ntfs-3g into another folder of the same file system (mounted afresh for
// each run, the mount timed, so that its caches start empty as ours do):
// ours mounts, lists and saves through the engine; both sides' exact files
// are counted. The image is made once per run with mkntfs and filled
// through ntfs-3g, which needs root; both sides read it from the page cache.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "benchimage.h"
#include "benchlog.h"
#include "benchvolume.h"
#include "ntfs/ntfsvolume.h"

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
    static const vestrel::bench::MadeImage image("ntfs", "bench.img", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        const fs::path mount = folder / "mnt";
        vestrel::bench::WriteFileTree(source, 200, 100, 13, 64 * 1024);
        Files().addTree(source);
        fs::create_directories(mount);
        const bool made = Succeeds({"truncate", "-s", "1G", file.string()}) &&
                          Succeeds({"mkntfs", "-F", "-f", "-q", "-c", "4096", file.string()}) &&
                          Succeeds({"ntfs-3g", file.string(), mount.string()});
        bool copied = made && Succeeds({"cp", "-r", (source / ".").string(), mount.string()});
        if (made) copied = Succeeds({"umount", mount.string()}) && copied;
        fs::remove_all(source);
        return copied;
    });
    return image;
}

void BM_NtfsSaveAllBesideNtfs3gCopy(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state, "could not make the image (needs root and ntfs-3g)")) return;
    vestrel::bench::TQuietLog quiet;
    const fs::path mount = bench.folder() / "mnt";
    vestrel::bench::SaveAllBesidePeer<vestrel::TNTFSVolume>(
        state, bench.image(), bench.folder(), Files(), [&](const fs::path& target) {
            if (!Succeeds({"ntfs-3g", "-o", "ro", bench.image().string(), mount.string()})) return false;
            const bool copied = Succeeds({"cp", "-r", (mount / ".").string(), target.string()});
            return Succeeds({"umount", mount.string()}) && copied;
        });
}
BENCHMARK(BM_NtfsSaveAllBesideNtfs3gCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
