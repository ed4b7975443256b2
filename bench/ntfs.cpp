// Mounting, listing and reading every file of a 1 GiB NTFS image with 20,000
// files, beside tar reading the same files in the image mounted by ntfs-3g
// (mounted afresh for each run, so that its caches start empty). The image
// is made once per run with mkntfs and filled through ntfs-3g, which needs
// root; both sides read it from the page cache.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "benchimage.h"
#include "benchvolume.h"
#include "ntfs/ntfsvolume.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::Succeeds;

const vestrel::bench::MadeImage& Image()
{
    static const vestrel::bench::MadeImage image("ntfs", "bench.img", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        const fs::path mount = folder / "mnt";
        vestrel::bench::WriteFileTree(source, 200, 100, 13, 64 * 1024);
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

void BM_NtfsListAndReadAll(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state, "could not make the image (needs root and ntfs-3g)")) return;
    vestrel::bench::MountListAndReadAll<vestrel::TNTFSVolume>(state, bench.image());
}
BENCHMARK(BM_NtfsListAndReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();

// tar writes to a pipe, as it skips reading files when its output is
// /dev/null itself.
void BM_TarInNtfs3gMount(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state, "could not make the image (needs root and ntfs-3g)")) return;
    const fs::path mount = bench.folder() / "mnt";
    for (auto _ : state) {
        state.PauseTiming();
        const bool mounted = Succeeds({"ntfs-3g", "-o", "ro", bench.image().string(), mount.string()});
        state.ResumeTiming();
        const bool read =
            mounted && Succeeds({"sh", "-c", "cd \"$1\" && tar -cf - . | cat > /dev/null", "sh", mount.string()});
        state.PauseTiming();
        if (mounted) Succeeds({"umount", mount.string()});
        state.ResumeTiming();
        if (!read) {
            state.SkipWithError("tar in the ntfs-3g mount failed");
            return;
        }
    }
}
BENCHMARK(BM_TarInNtfs3gMount)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
