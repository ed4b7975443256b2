// SPDX-License-Identifier: GPL-3.0-or-later
// The lost-file scan a user starts for a formatted or damaged disk, with
// every analyser (each file system and the signature scan), over sparse
// images of 1, 4 and 16 GiB that hold volumes in every GiB: at its start an
// NTFS volume (mkntfs, its files copied in through ntfs-3g, the head of its
// $MFT zeroed, so that its files come from the carved records) and at
// 512 MiB a FAT32 volume of 256 MiB (mkfs.fat with 512-byte clusters, so
// that it has the clusters FAT32 needs, 6,000 files copied in by mcopy).
// The NTFS volume is the second argument: 6,000 files of up to 16 KiB in
// 320 MiB, or 50,000 files of up to 8 KiB in 448 MiB, so that the cost per
// file found can be read beside the cost per GiB. Each round runs the scan
// in a child process of its own (its peak resident memory is its alone)
// and dd bs=1M over the image (bench/benchlostscan.h gives the counters).
// A sparse GiB of zeros, a disk with no volume at all, shows what the scan
// costs beyond the device. Run the binary under taskset to see the scan on
// one, two or five cores.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "benchimage.h"
#include "benchlostscan.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::MadeImage;
using vestrel::bench::Succeeds;

constexpr int64_t GiB = int64_t{1} << 30;
constexpr int64_t FatOffset = 512ll << 20;
constexpr int64_t FatKiB = 256 * 1024;
constexpr int MftRecordsZeroed = 64;

// Zeroes the first records of the NTFS volume's $MFT, found through its
// boot sector.
bool ZeroMftHead(const fs::path& volume)
{
    std::fstream file(volume, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t boot[512] = {};
    if (!file.read(reinterpret_cast<char*>(boot), sizeof(boot))) return false;
    const uint32_t cluster = uint32_t{boot[11]} | uint32_t{boot[12]} << 8;
    const uint32_t clusterBytes = cluster * boot[13];
    uint64_t mftCluster = 0;
    for (int i = 7; i >= 0; --i) mftCluster = mftCluster << 8 | boot[0x30 + i];
    const std::vector<char> zeros(MftRecordsZeroed * 1024, 0);
    file.seekp(static_cast<std::streamoff>(mftCluster * clusterBytes));
    return clusterBytes > 0 && static_cast<bool>(file.write(zeros.data(), static_cast<std::streamsize>(zeros.size())));
}

// The NTFS volume of a chunk: its files, in folders of 100, and the volume
// that holds them below the FAT32 volume. 50,000 files of up to 16 KiB
// would not fit there; of up to 8 KiB they fill 341 MiB of the 448.
struct NtfsFill {
    int files;
    int maxFileBytes;
    int64_t volumeBytes;
};
constexpr NtfsFill NtfsFills[] = {{6000, 16 * 1024, 320ll << 20}, {50000, 8 * 1024, 448ll << 20}};

const NtfsFill* FillOf(int64_t files)
{
    for (const auto& fill : NtfsFills)
        if (fill.files == files) return &fill;
    return nullptr;
}

// One GiB with both volumes, made once per NTFS fill; it is laid into every
// GiB of the images below.
const MadeImage& Chunk(const NtfsFill& fill)
{
    static std::map<int, std::unique_ptr<MadeImage>> chunks;
    auto& chunk = chunks[fill.files];
    if (chunk) return *chunk;
    const std::string name = "scalechunk" + std::to_string(fill.files);
    chunk = std::make_unique<MadeImage>(name, "chunk.img", [&fill](const auto& folder, const fs::path& file) {
        const fs::path ntfs = folder / "ntfs.img";
        const fs::path fat = folder / "fat.img";
        const fs::path mount = folder / "mnt";
        const auto ntfsFiles =
            vestrel::bench::WriteFileTree(folder / "nsrc", fill.files / 100, 100, 41, fill.maxFileBytes);
        const auto fatFiles = vestrel::bench::WriteFileTree(folder / "fsrc", 60, 100, 43, 16 * 1024);
        fs::create_directories(mount);
        bool ready = Succeeds({"truncate", "-s", std::to_string(fill.volumeBytes), ntfs.string()}) &&
                     Succeeds({"mkntfs", "-F", "-f", "-q", "-c", "4096", ntfs.string()}) &&
                     Succeeds({"ntfs-3g", ntfs.string(), mount.string()});
        if (ready) {
            const bool filled = Succeeds({"cp", "-r", (folder / "nsrc" / ".").string(), mount.string()});
            ready = Succeeds({"umount", mount.string()}) && filled;
        }
        ready = ready && ZeroMftHead(ntfs) && vestrel::bench::MakeFat32Image(fat, fatFiles, 1, FatKiB);
        ready = ready && Succeeds({"truncate", "-s", std::to_string(GiB), file.string()}) &&
                Succeeds({"dd", "if=" + ntfs.string(), "of=" + file.string(), "bs=1M", "conv=notrunc,sparse",
                          "status=none"}) &&
                Succeeds({"dd", "if=" + fat.string(), "of=" + file.string(), "bs=1M",
                          "seek=" + std::to_string(FatOffset >> 20), "conv=notrunc,sparse", "status=none"});
        for (const char* name : {"nsrc", "fsrc", "ntfs.img", "fat.img"}) fs::remove_all(folder / name);
        return ready;
    });
    return *chunk;
}

const MadeImage& Scaled(int gib, const NtfsFill& fill)
{
    static std::map<std::pair<int, int>, std::unique_ptr<MadeImage>> images;
    auto& image = images[{gib, fill.files}];
    if (image) return *image;
    const std::string name = "scale" + std::to_string(gib) + "x" + std::to_string(fill.files);
    image = std::make_unique<MadeImage>(name, "disk.img", [gib, &fill](const auto&, const fs::path& file) {
        const fs::path chunk = Chunk(fill).image();
        bool ok = fs::exists(chunk) && Succeeds({"truncate", "-s", std::to_string(gib * GiB), file.string()});
        for (int i = 0; ok && i < gib; ++i)
            ok = Succeeds({"dd", "if=" + chunk.string(), "of=" + file.string(), "bs=1M",
                           "seek=" + std::to_string(i * 1024), "conv=notrunc,sparse", "status=none"});
        return ok;
    });
    return *image;
}

const MadeImage& Zeros()
{
    static const MadeImage zeros("scalezeros", "zeros.img", [](const auto&, const fs::path& file) {
        return Succeeds({"truncate", "-s", std::to_string(GiB), file.string()});
    });
    return zeros;
}

void BM_LostFileScanEveryAnalyserBesideDd(benchmark::State& state)
{
    const int gib = static_cast<int>(state.range(0));
    const NtfsFill* fill = FillOf(state.range(1));
    if (fill == nullptr) {
        state.SkipWithError("no such NTFS fill");
        return;
    }
    const auto& image = Scaled(gib, *fill);
    if (!image.readyFor(state, "could not make the image (needs root, ntfs-3g, mkfs.fat and mtools)")) return;
    vestrel::bench::LostScanBesideDd(state, image.image(), gib);
}

void BM_LostFileScanOfZerosBesideDd(benchmark::State& state)
{
    if (!Zeros().readyFor(state, "could not make the image")) return;
    vestrel::bench::LostScanBesideDd(state, Zeros().image(), 1);
}
// The same with the page cache dropped before each side: the scan at the
// device's pace, or behind it.
void BM_LostFileScanColdBesideDd(benchmark::State& state)
{
    const int gib = static_cast<int>(state.range(0));
    const auto& image = Scaled(gib, NtfsFills[0]);
    if (!image.readyFor(state, "could not make the image (needs root, ntfs-3g, mkfs.fat and mtools)")) return;
    vestrel::bench::LostScanBesideDd(state, image.image(), gib, {image.image()});
}

BENCHMARK(BM_LostFileScanOfZerosBesideDd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_LostFileScanEveryAnalyserBesideDd)
    ->ArgsProduct({{1, 4, 16}, {NtfsFills[0].files, NtfsFills[1].files}})->ArgNames({"GiB", "ntfs_files"})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LostFileScanColdBesideDd)->Arg(4)->ArgName("GiB")->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
