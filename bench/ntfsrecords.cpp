// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding every MFT record of a volume with 100,000 files, beside fls -r of
// the same image. The image is made once per run with mkntfs and filled
// through ntfs-3g (root and FUSE needed), and removed at exit; both sides
// read it from the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchimage.h"
#include "disks/imagedisk.h"
#include "engine/params.h"
#include "ntfs/ntfsrecords.h"
#include "ntfs/ntfsvolume.h"

namespace {

namespace fs = std::filesystem;

constexpr int FolderCount = 100;
constexpr int FilesPerFolder = 1000;

using vestrel::bench::Output;
using vestrel::bench::Succeeds;

// mkntfs makes the volume and ntfs-3g fills it; the mount is gone before
// the image counts as made.
const vestrel::bench::MadeImage& NtfsImage()
{
    static const vestrel::bench::MadeImage image("ntfs", "bench.img", [](const auto& folder, const fs::path& file) {
        const fs::path mount = folder / "mnt";
        fs::create_directories(mount);
        std::ofstream(file).close();
        fs::resize_file(file, int64_t{2} << 30);
        if (!Succeeds({"mkntfs", "-F", "-f", "-q", file.string()})) return false;
        if (!Succeeds({"ntfs-3g", file.string(), mount.string()})) return false;
        std::vector<char> bytes(3000, 'x');
        for (int d = 0; d < FolderCount; ++d) {
            const fs::path dir = mount / ("dir" + std::to_string(d));
            fs::create_directories(dir);
            for (int f = 0; f < FilesPerFolder; ++f) {
                std::ofstream out(dir / ("file" + std::to_string(f) + ".bin"), std::ios::binary);
                out.write(bytes.data(), 100 + (f * 37) % 2900);
            }
        }
        return Succeeds({"umount", mount.string()});
    });
    return image;
}

void BM_NtfsDecodeEveryRecord(benchmark::State& state)
{
    const auto& bench = NtfsImage();
    if (!bench.readyFor(state, "could not make the image (needs root, FUSE, mkntfs and ntfs-3g)")) return;
    int64_t valid = 0;
    for (auto _ : state) {
        vestrel::TImageDisk disk(bench.image().string());
        disk.open(false);
        vestrel::TScanParams params(0);
        vestrel::TNTFSVolume volume(&disk, &params);
        if (!volume.ReadBootSector() || !volume.CreateMFTandVolumeInfo()) {
            state.SkipWithError("the volume did not load");
            return;
        }
        const int64_t records = volume.MFT->dataObj->getDataSize() / volume.ntfsparams->BytesPerFileRecord;
        valid = 0;
        for (int64_t n = 1; n < records; ++n) {
            auto record = vestrel::TFileRecord::CreateFromMFTNo(&volume, n, 11);
            valid += record->isValid();
            benchmark::DoNotOptimize(record->getFileName());
        }
        disk.close();
    }
    state.counters["records"] = static_cast<double>(valid);
}
BENCHMARK(BM_NtfsDecodeEveryRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlsRecursive(benchmark::State& state)
{
    const auto& bench = NtfsImage();
    if (!bench.readyFor(state, "could not make the image (needs root, FUSE, mkntfs and ntfs-3g)")) return;
    for (auto _ : state) {
        if (!Succeeds({"fls", "-r", bench.image().string()}, Output::NoStandardOutput)) {
            state.SkipWithError("fls failed");
            return;
        }
    }
}
BENCHMARK(BM_FlsRecursive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
