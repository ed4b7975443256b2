// Mounting, listing and reading every file of a 1 GiB exFAT image with 20,000
// files, beside cp -r of the same files out of the image's exfat-fuse mount.
// The image is made once per run with mkfs.exfat and filled through
// exfat-fuse on a loop device (root only), then mounted again read-only for
// the peer; both sides read it from the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "benchimage.h"
#include "disks/imagedisk.h"
#include "engine/params.h"
#include "filesystems/exfatvolume.h"

namespace {

namespace fs = std::filesystem;

constexpr int FolderCount = 200;
constexpr int FilesPerFolder = 100;
constexpr uint32_t ReadChunk = 4 << 20;

bool Run(const std::vector<std::string>& args)
{
    return vestrel::bench::RunProgram(args) == vestrel::bench::RunResult::Succeeded;
}

// The first line a program prints.
std::string Output(const std::string& command)
{
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[256];
        if (fgets(line, sizeof line, pipe)) text = line;
        pclose(pipe);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class BenchImage {
public:
    BenchImage() : folder_(fs::temp_directory_path() / ("vestrel-bench-exfat-" + std::to_string(getpid())))
    {
        fs::create_directories(mountPoint());
        if (getuid() != 0 || !fs::exists("/dev/fuse")) return;
        if (!Run({"truncate", "-s", "1G", image().string()}) || !Run({"mkfs.exfat", "-q", image().string()})) return;
        if (!attach(false)) return;
        std::mt19937_64 random(13);
        std::uniform_int_distribution<int> size(1, 64 * 1024);
        // Each file starts at another place of the pattern, so no two are alike.
        std::vector<char> bytes(64 * 1024 + 128);
        for (auto& b : bytes) b = static_cast<char>(random());
        for (int d = 0; d < FolderCount; ++d) {
            const fs::path dir = mountPoint() / ("dir" + std::to_string(d));
            fs::create_directories(dir);
            for (int f = 0; f < FilesPerFolder; ++f) {
                std::ofstream out(dir / ("file" + std::to_string(f) + ".bin"), std::ios::binary);
                out.write(bytes.data() + (f % 97), size(random));
            }
        }
        detach();
        ok_ = attach(true);
        if (ok_) vestrel::bench::WarmPageCache(image());
    }
    ~BenchImage()
    {
        detach();
        fs::remove_all(folder_);
    }

    fs::path image() const { return folder_ / "bench.img"; }
    fs::path mountPoint() const { return folder_ / "mnt"; }
    fs::path folder() const { return folder_; }
    bool ok() const { return ok_; }

    static BenchImage& get()
    {
        static BenchImage instance;
        return instance;
    }

private:
    bool attach(bool readOnly)
    {
        loop_ = Output("losetup --find --show " + image().string());
        if (loop_.empty()) return false;
        mounted_ = Run({"mount.exfat-fuse", "-o", readOnly ? "ro,noatime" : "noatime", loop_, mountPoint().string()});
        return mounted_;
    }
    void detach()
    {
        if (mounted_) Run({"umount", mountPoint().string()});
        mounted_ = false;
        if (!loop_.empty()) Run({"losetup", "-d", loop_});
        loop_.clear();
    }

    fs::path folder_;
    std::string loop_;
    bool mounted_ = false;
    bool ok_ = false;
};

void BM_ExfatListAndReadAll(benchmark::State& state)
{
    BenchImage& bench = BenchImage::get();
    if (!bench.ok()) {
        state.SkipWithError("could not make the image (it needs root, /dev/fuse and mount.exfat-fuse)");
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
        vestrel::TExFATVolume volume(&disk, &params);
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
BENCHMARK(BM_ExfatListAndReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpFromExfatFuseMount(benchmark::State& state)
{
    BenchImage& bench = BenchImage::get();
    if (!bench.ok()) {
        state.SkipWithError("could not make the image (it needs root, /dev/fuse and mount.exfat-fuse)");
        return;
    }
    const fs::path target = bench.folder() / "out";
    for (auto _ : state) {
        if (!Run({"cp", "-r", bench.mountPoint().string(), target.string()})) {
            state.SkipWithError("cp failed");
            return;
        }
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CpFromExfatFuseMount)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
