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
#include "ntfs/ntfs_records.h"
#include "ntfs/ntfsvolume.h"

namespace {

namespace fs = std::filesystem;

constexpr int FolderCount = 100;
constexpr int FilesPerFolder = 1000;

bool Run(const std::vector<std::string>& args)
{
    return vestrel::bench::RunProgram(args) == vestrel::bench::RunResult::Succeeded;
}

// Runs the program with its standard output thrown away (fls prints a line
// per file).
bool RunQuietly(const std::vector<std::string>& args)
{
    // The pointers refer into the strings of args, which must outlive the spawn; the cast only
    // meets the char* type of the interface.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Takes effect in the child only, so the benchmark's own report still reaches the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: pid is waited for only once the spawn has succeeded. A program ended by a
    // signal counts as failed, like a nonzero exit code.
    return started == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Owns the temporary folder with the image and its mount point. ok_ turns true only at the last
// step of the constructor, so every early return leaves an object that the benchmarks refuse.
class NtfsBenchImage {
public:
    NtfsBenchImage() : folder_(fs::temp_directory_path() / ("vestrel-bench-ntfs-" + std::to_string(getpid())))
    {
        fs::create_directories(folder_ / "mnt");
        { std::ofstream(image()).close(); }
        fs::resize_file(image(), int64_t{2} << 30);
        if (!Run({"mkntfs", "-F", "-f", "-q", image().string()})) return;
        if (!Run({"ntfs-3g", image().string(), (folder_ / "mnt").string()})) return;
        std::vector<char> bytes(3000, 'x');
        for (int d = 0; d < FolderCount; ++d) {
            const fs::path dir = folder_ / "mnt" / ("dir" + std::to_string(d));
            fs::create_directories(dir);
            for (int f = 0; f < FilesPerFolder; ++f) {
                std::ofstream out(dir / ("file" + std::to_string(f) + ".bin"), std::ios::binary);
                // Sizes run from 100 to 2999 bytes, within the 3000-byte buffer: f = 0 gives 100,
                // f = 100 gives 3700 % 2900 + 100 = 900.
                out.write(bytes.data(), 100 + (f * 37) % 2900);
            }
        }
        // Unmounting makes ntfs-3g write out what it still holds; the image is read directly only
        // after that.
        ok_ = Run({"umount", (folder_ / "mnt").string()});
        vestrel::bench::WarmPageCache(image());
    }
    ~NtfsBenchImage()
    {
        // Needed where the constructor left the volume mounted, as remove_all would otherwise
        // descend into it. With nothing mounted it fails and the result is ignored.
        Run({"umount", (folder_ / "mnt").string()});
        fs::remove_all(folder_);
    }

    fs::path image() const { return folder_ / "bench.img"; }
    bool ok() const { return ok_; }

    static NtfsBenchImage& get()
    {
        // Built on the first call, which both benchmarks make ahead of their timed loops.
        static NtfsBenchImage instance;
        return instance;
    }

private:
    fs::path folder_;
    bool ok_ = false;
};

void BM_NtfsDecodeEveryRecord(benchmark::State& state)
{
    NtfsBenchImage& bench = NtfsBenchImage::get();
    if (!bench.ok()) {
        state.SkipWithError("could not make the image (needs root, FUSE, mkntfs and ntfs-3g)");
        return;
    }
    int64_t valid = 0;
    // Disk and volume are new in each iteration, so loading the volume is timed too.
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
        // Reset per pass, so the counter gives one pass and not the sum.
        valid = 0;
        // Starts past record 0, which describes $MFT itself.
        for (int64_t n = 1; n < records; ++n) {
            auto record = vestrel::TFileRecord::CreateFromMFTNo(&volume, n, 11);
            valid += record->isValid();
            // Keeps the name lookup from being optimised away.
            benchmark::DoNotOptimize(record->getFileName());
        }
        disk.close();
    }
    state.counters["records"] = static_cast<double>(valid);
}
BENCHMARK(BM_NtfsDecodeEveryRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlsRecursive(benchmark::State& state)
{
    NtfsBenchImage& bench = NtfsBenchImage::get();
    if (!bench.ok()) {
        state.SkipWithError("could not make the image (needs root, FUSE, mkntfs and ntfs-3g)");
        return;
    }
    for (auto _ : state) {
        if (!RunQuietly({"fls", "-r", bench.image().string()})) {
            state.SkipWithError("fls failed");
            return;
        }
    }
}
// fls works in a child process, whose CPU time the benchmark's own would miss, so wall time is
// compared.
BENCHMARK(BM_FlsRecursive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
