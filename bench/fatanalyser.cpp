// The FAT analyser: a lost-file scan of a 1 GiB FAT32 image with 20,000
// files whose boot sector is gone, beside dd bs=1M over the same image (both
// from the page cache), and the grouping of 1,000 to 100,000 found
// directories into volumes, whose complexity fit should be N log N.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <algorithm>
#include <string>
#include <vector>

#include "benchimage.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "filesystems/fat.h"
#include "filesystems/registration.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::RunProgram;
using vestrel::bench::RunResult;

constexpr int FolderCount = 200;
constexpr int FilesPerFolder = 100;

bool Run(const std::vector<std::string>& args)
{
    return RunProgram(args) == RunResult::Succeeded;
}

// mkfs.fat and mcopy make the volume; its boot sector and backup are zeroed.
class LostImage {
public:
    LostImage() : folder_(fs::temp_directory_path() / ("vestrel-bench-fatlost-" + std::to_string(getpid())))
    {
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        const fs::path source = folder_ / "src";
        fs::create_directories(source);
        std::mt19937_64 random(17);
        std::uniform_int_distribution<int> size(1, 64 * 1024);
        std::vector<char> bytes(64 * 1024 + 128);
        for (auto& b : bytes) b = static_cast<char>(random());
        std::vector<std::string> mcopy = {"mcopy", "-s", "-i", image().string()};
        for (int d = 0; d < FolderCount; ++d) {
            const fs::path dir = source / ("dir" + std::to_string(d));
            fs::create_directories(dir);
            for (int f = 0; f < FilesPerFolder; ++f) {
                std::ofstream out(dir / ("file" + std::to_string(f) + ".bin"), std::ios::binary);
                out.write(bytes.data() + (f % 97), size(random));
            }
            mcopy.push_back(dir.string());
        }
        mcopy.push_back("::/");
        ok_ = Run({"mkfs.fat", "-C", "-F", "32", "-s", "8", image().string(), "1048576"}) && Run(mcopy);
        fs::remove_all(source);
        if (ok_) {
            std::fstream file(image(), std::ios::in | std::ios::out | std::ios::binary);
            const std::vector<char> zeros(512, 0);
            for (int64_t sector : {0, 6}) {
                file.seekp(sector * 512);
                file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
            }
            ok_ = static_cast<bool>(file);
        }
    }
    ~LostImage() { fs::remove_all(folder_); }

    fs::path image() const { return folder_ / "lost.img"; }
    bool ok() const { return ok_; }

    static LostImage& get()
    {
        static LostImage instance;
        return instance;
    }

private:
    fs::path folder_;
    bool ok_ = false;
};

void BM_FatLostFileScan(benchmark::State& state)
{
    LostImage& lost = LostImage::get();
    if (!lost.ok()) {
        state.SkipWithError("could not make the image");
        return;
    }
    vestrel::RegisterFileSystems();
    vestrel::bench::WarmPageCache(lost.image());
    int64_t files = 0;
    for (auto _ : state) {
        vestrel::TImageDisk disk(lost.image().string());
        vestrel::TRecovery engine;
        engine.setDisk(&disk);
        engine.scanType = vestrel::TScanType::scanLostFiles;
        engine.fileSystems = vestrel::FileSystemBit(vestrel::TFileSystemType::FAT);
        engine.doScan();
        files = engine.FStatistic ? static_cast<int64_t>(engine.FStatistic->TotalFilesFound) : 0;
        if (engine.getVolumeCount() == 0) {
            state.SkipWithError("no volume rebuilt");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(lost.image())));
    state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_FatLostFileScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DdLostImage(benchmark::State& state)
{
    LostImage& lost = LostImage::get();
    if (!lost.ok()) {
        state.SkipWithError("could not make the image");
        return;
    }
    vestrel::bench::WarmPageCache(lost.image());
    for (auto _ : state) {
        if (vestrel::bench::RunDd(lost.image()) != RunResult::Succeeded) {
            state.SkipWithError("dd failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(lost.image())));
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
