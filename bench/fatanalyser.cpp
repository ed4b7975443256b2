// SPDX-License-Identifier: GPL-3.0-or-later
// The FAT analyser: a lost-file scan of a 1 GiB FAT32 image with 20,000
// files whose boot sector is gone, beside dd bs=1M over the same image in
// every round (both from the page cache), and the grouping of 1,000 to
// 100,000 found directories into volumes, whose complexity fit should be
// N log N.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "benchimage.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "filesystems/fat.h"
#include "filesystems/registration.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::RunResult;

// mkfs.fat and mcopy make the volume; its boot sector and backup are zeroed.
const vestrel::bench::MadeImage& LostImage()
{
    static const vestrel::bench::MadeImage image("fatlost", "lost.img", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        const auto folders = vestrel::bench::WriteFileTree(source, 200, 100, 17, 64 * 1024);
        const bool made = vestrel::bench::MakeFat32Image(file, folders, 8, 1048576);
        fs::remove_all(source);
        if (!made) return false;
        std::fstream image(file, std::ios::in | std::ios::out | std::ios::binary);
        const std::vector<char> zeros(512, 0);
        for (int64_t sector : {0, 6}) {
            image.seekp(sector * 512);
            image.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
        return static_cast<bool>(image);
    });
    return image;
}

// The scan and dd take turns going first in each round; ratio_to_dd is the
// median of the rounds' own ratios.
void BM_FatLostFileScan(benchmark::State& state)
{
    const auto& lost = LostImage();
    if (!lost.readyFor(state)) return;
    vestrel::RegisterFileSystems();
    vestrel::bench::WarmPageCache(lost.image());
    int64_t files = 0;
    vestrel::bench::ScanBesideDdRounds rounds(lost.image());
    for (auto _ : state) {
        bool rebuilt = true;
        rounds.run(state, [&] {
            vestrel::TImageDisk disk(lost.image().string());
            vestrel::TRecovery engine;
            engine.setDisk(&disk);
            engine.scanType = vestrel::TScanType::scanLostFiles;
            engine.fileSystems = vestrel::FileSystemBit(vestrel::TFileSystemType::FAT);
            engine.doScan();
            files = engine.FStatistic ? static_cast<int64_t>(engine.FStatistic->TotalFilesFound) : 0;
            rebuilt = engine.getVolumeCount() > 0;
        });
        if (!rebuilt) {
            state.SkipWithError("no volume rebuilt");
            return;
        }
    }
    state.counters["files"] = static_cast<double>(files);
    rounds.report(state);
}
BENCHMARK(BM_FatLostFileScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

void BM_DdLostImage(benchmark::State& state)
{
    const auto& lost = LostImage();
    if (!lost.readyFor(state)) return;
    vestrel::bench::WarmPageCache(lost.image());
    for (auto _ : state) {
        if (vestrel::bench::RunDd(lost.image()) != RunResult::Succeeded) {
            state.SkipWithError("dd failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(fs::file_size(lost.image())));
}
BENCHMARK(BM_DdLostImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// N directories of one volume (8-block clusters, every ninth cluster a
// directory), in disk order as a scan finds them, grouped into the volume.
void BM_FatGrouping(benchmark::State& state)
{
    const auto n = static_cast<int64_t>(state.range(0));
    vestrel::RegisterFileSystems();
    const fs::path image = fs::temp_directory_path() / ("vestrel-bench-fatgroup-" + std::to_string(getpid()) + ".img");
    std::ofstream(image).close();
    fs::resize_file(image, static_cast<uintmax_t>((n * 10 + 4096) * 8 * 512));
    vestrel::TImageDisk disk(image.string());
    vestrel::TRecovery engine;
    engine.setDisk(&disk);
    engine.scanType = vestrel::TScanType::scanLostFiles;
    std::vector<std::pair<uint32_t, int64_t>> layout;
    for (int64_t i = 0; i < n; ++i) {
        const auto cluster = static_cast<uint32_t>(2 + i * 9);
        layout.push_back({cluster, 4096 + (int64_t{cluster} - 2) * 8});
    }
    for (auto _ : state) {
        state.PauseTiming();
        engine.deleteRootItem();
        engine.setRootItem(new vestrel::TDummyVolumeItem("Lost", nullptr, true));
        vestrel::TFATAnalyser analyser(&engine);
        for (const auto& [cluster, block] : layout)
            analyser.dirList.push_back(std::make_unique<vestrel::TFATDir>(cluster, 0, block));
        state.ResumeTiming();
        analyser.rebuildVolumes();
        state.PauseTiming();
        analyser.dirList.clear();
        state.ResumeTiming();
    }
    state.SetComplexityN(n);
    fs::remove(image);
}
BENCHMARK(BM_FatGrouping)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace

BENCHMARK_MAIN();
