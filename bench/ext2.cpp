// Mounting, listing and reading every file of a 1 GiB ext3 image with 20,000
// files, beside debugfs's rdump of the same image into a folder. The image is
// made once per run with mke2fs -d and removed at exit; both sides read it
// from the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "benchimage.h"
#include "disks/imagedisk.h"
#include "engine/params.h"
#include "filesystems/ext2volume.h"

namespace {

namespace fs = std::filesystem;

constexpr int FolderCount = 200;
constexpr int FilesPerFolder = 100;
constexpr uint32_t ReadChunk = 4 << 20;

bool Run(const std::vector<std::string>& args)
{
    return vestrel::bench::RunProgram(args) == vestrel::bench::RunResult::Succeeded;
}

class BenchImage {
public:
    BenchImage() : folder_(fs::temp_directory_path() / ("vestrel-bench-ext2-" + std::to_string(getpid())))
    {
        const fs::path source = folder_ / "src";
        fs::create_directories(source);
        std::mt19937_64 random(13);
        std::uniform_int_distribution<int> size(1, 64 * 1024);
        // Each file starts at another place of the pattern, so no two are alike.
        std::vector<char> bytes(64 * 1024 + 128);
        for (auto& b : bytes) b = static_cast<char>(random());
        for (int d = 0; d < FolderCount; ++d) {
            const fs::path dir = source / ("dir" + std::to_string(d));
            fs::create_directories(dir);
            for (int f = 0; f < FilesPerFolder; ++f) {
                std::ofstream out(dir / ("file" + std::to_string(f) + ".bin"), std::ios::binary);
                out.write(bytes.data() + (f % 97), size(random));
            }
        }
        ok_ = Run({"mke2fs", "-q", "-F", "-t", "ext3", "-d", source.string(), image().string(), "1G"});
        fs::remove_all(source);
        if (ok_) vestrel::bench::WarmPageCache(image());
    }
    ~BenchImage() { fs::remove_all(folder_); }

    fs::path image() const { return folder_ / "bench.img"; }
    fs::path folder() const { return folder_; }
    bool ok() const { return ok_; }

    static BenchImage& get()
    {
        static BenchImage instance;
        return instance;
    }

private:
    fs::path folder_;
    bool ok_ = false;
};

void BM_Ext2ListAndReadAll(benchmark::State& state)
{
    BenchImage& bench = BenchImage::get();
    if (!bench.ok()) {
        state.SkipWithError("could not make the image");
        return;
    }
    std::vector<char> buffer(ReadChunk);
    int64_t bytes = 0;
    int64_t files = 0;
    bool failed = false;
    for (auto _ : state) {
        vestrel::TImageDisk disk(bench.image().string());
        disk.open(false);
        vestrel::TScanParams params(0);
        vestrel::TEXT2Volume volume(&disk, &params);
        if (!volume.mount(true)) {
            state.SkipWithError("mount failed");
            return;
        }
        std::function<void(vestrel::TVolumeItem*)> walk = [&](vestrel::TVolumeItem* folder) {
            folder->addChildren(nullptr);
            for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
                vestrel::TVolumeItem* item = folder->getChild(i, true);
                if (item->isContainer()) {
                    walk(item);
                    continue;
                }
                for (int64_t offset = 0; offset < item->getSize(); offset += ReadChunk) {
                    const auto count = static_cast<int32_t>(std::min<int64_t>(ReadChunk, item->getSize() - offset));
                    // A failed read would be timed as a fast one.
                    if (item->readfileAt(buffer.data(), count, offset) != count) failed = true;
                    benchmark::DoNotOptimize(buffer.data());
                    bytes += count;
                }
                ++files;
            }
            folder->clearChildren();
        };
        walk(volume.rootItem);
        disk.close();
        if (failed) {
            state.SkipWithError("a file could not be read");
            return;
        }
    }
    state.SetBytesProcessed(bytes);
    state.counters["files"] = benchmark::Counter(static_cast<double>(files) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Ext2ListAndReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DebugfsRdumpAll(benchmark::State& state)
{
    BenchImage& bench = BenchImage::get();
    if (!bench.ok()) {
        state.SkipWithError("could not make the image");
        return;
    }
    const fs::path target = bench.folder() / "out";
    for (auto _ : state) {
        fs::create_directories(target);
        if (!Run({"debugfs", "-R", "rdump / " + target.string(), bench.image().string()})) {
            state.SkipWithError("debugfs failed");
            return;
        }
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DebugfsRdumpAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
