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
// and dd bs=1M over the image, taking turns to go first; neither side
// writes files. A sparse GiB of zeros, a disk with no volume at all, shows
// what the scan costs beyond the device. The counters are the medians of
// the rounds: seconds, the ratio to dd, the seconds per GiB, the scan's
// processor seconds (every thread's, user and system) and their share of
// its wall time, and the peak; then what the scan found as the result
// tree counts it (files, folders, volumes) and its microseconds per file
// found. Run the binary under taskset to see the scan on one, two or five
// cores.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "benchimage.h"
#include "benchlog.h"
#include "benchscan.h"
#include "filesystems/registration.h"
#include "ntfs/registration.h"
#include "signatures/registration.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::MadeImage;
using vestrel::bench::Median;
using vestrel::bench::SecondsOf;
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

vestrel::TFileSystemSet EveryAnalyser()
{
    vestrel::TFileSystemSet set = 0;
    for (uint32_t type = 0; type < vestrel::FileSystemTypeCount; ++type)
        set |= vestrel::FileSystemBit(static_cast<vestrel::TFileSystemType>(type));
    return set;
}

const MadeImage& Zeros()
{
    static const MadeImage zeros("scalezeros", "zeros.img", [](const auto&, const fs::path& file) {
        return Succeeds({"truncate", "-s", std::to_string(GiB), file.string()});
    });
    return zeros;
}

// What a scan found, as the result tree counts it.
struct Found {
    int64_t files = 0;
    int64_t folders = 0;
    int64_t volumes = 0;
};

// The scan in a child; its seconds as the parent sees them, its processor
// seconds, its peak and what it found, which the child sends through a
// pipe (false when it did not end or send it).
bool ScanInChild(const fs::path& image, double& seconds, double& cpuSeconds, long& peakKiB, Found& found)
{
    int status = 0;
    rusage usage{};
    pid_t child = -1;
    int channel[2];
    if (pipe(channel) != 0) return false;
    seconds = SecondsOf([&] {
        child = fork();
        if (child == 0) {
            close(channel[0]);
            vestrel::bench::TQuietLog quiet;
            vestrel::RegisterFileSystems();
            vestrel::RegisterNTFS();
            vestrel::RegisterSignatureScan();
            vestrel::TImageDisk disk(image.string());
            vestrel::bench::QuietListener listener;
            vestrel::TRecovery engine;
            engine.setDisk(&disk);
            engine.setListener(&listener);
            engine.scanType = vestrel::TScanType::scanLostFiles;
            engine.fileSystems = EveryAnalyser();
            engine.doScan();
            const Found sent{engine.FStatistic->TotalFilesFound, engine.FStatistic->TotalFoldersFound,
                             engine.getVolumeCount()};
            _exit(write(channel[1], &sent, sizeof(sent)) == sizeof(sent) ? 0 : 1);
        }
        close(channel[1]);
        if (child > 0 && wait4(child, &status, 0, &usage) != child) child = -1;
    });
    const bool received = read(channel[0], &found, sizeof(found)) == sizeof(found);
    close(channel[0]);
    if (child <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !received) return false;
    peakKiB = usage.ru_maxrss;
    cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return true;
}

void ScanBesideDd(benchmark::State& state, const MadeImage& image, int gib)
{
    std::vector<double> ours, dd, ratios, peaks, cpu, cpuShares;
    Found found;
    bool scanFirst = true;
    for (auto _ : state) {
        double scanSeconds = 0, ddSeconds = 0, cpuSeconds = 0;
        long peakKiB = 0;
        for (const bool scanTurn : {scanFirst, !scanFirst}) {
            if (!scanTurn) {
                vestrel::bench::RunDd(image.image(), &ddSeconds);
            } else if (!ScanInChild(image.image(), scanSeconds, cpuSeconds, peakKiB, found)) {
                state.SkipWithError("the scan did not end");
                return;
            }
        }
        scanFirst = !scanFirst;
        ours.push_back(scanSeconds);
        dd.push_back(ddSeconds);
        if (ddSeconds > 0) ratios.push_back(scanSeconds / ddSeconds);
        peaks.push_back(static_cast<double>(peakKiB) / 1024.0);
        cpu.push_back(cpuSeconds);
        if (scanSeconds > 0) cpuShares.push_back(cpuSeconds / scanSeconds);
    }
    state.counters["ours_s"] = Median(ours);
    state.counters["dd_s"] = Median(dd);
    state.counters["ratio_to_dd"] = Median(ratios);
    state.counters["s_per_GiB"] = Median(ours) / gib;
    state.counters["cpu_s"] = Median(cpu);
    state.counters["cpu_to_wall"] = Median(cpuShares);
    state.counters["peak_MiB"] = Median(peaks);
    state.counters["files"] = static_cast<double>(found.files);
    state.counters["folders"] = static_cast<double>(found.folders);
    state.counters["volumes"] = static_cast<double>(found.volumes);
    if (found.files > 0) state.counters["us_per_file"] = Median(ours) * 1e6 / static_cast<double>(found.files);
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
    ScanBesideDd(state, image, gib);
}

void BM_LostFileScanOfZerosBesideDd(benchmark::State& state)
{
    if (!Zeros().readyFor(state, "could not make the image")) return;
    ScanBesideDd(state, Zeros(), 1);
}
BENCHMARK(BM_LostFileScanOfZerosBesideDd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_LostFileScanEveryAnalyserBesideDd)
    ->ArgsProduct({{1, 4, 16}, {NtfsFills[0].files, NtfsFills[1].files}})->ArgNames({"GiB", "ntfs_files"})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
