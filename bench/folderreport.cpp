// The text folder report of a FAT32 image with 100,000 files, beside mdir -/
// of the same image (its output thrown away, as the report's is). The image
// is made once per run with mkfs.fat and mcopy and removed at exit; both
// sides read it from the page cache and list every folder from the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchimage.h"
#include "core/streams.h"
#include "core/textreader.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "filesystems/registration.h"

namespace {

namespace fs = std::filesystem;

constexpr int FolderCount = 200;
constexpr int FilesPerFolder = 500;

bool Run(const std::vector<std::string>& args)
{
    return vestrel::bench::RunProgram(args) == vestrel::bench::RunResult::Succeeded;
}

// Runs the program with its standard output going to /dev/null.
bool RunQuietly(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A stream that keeps nothing, as /dev/null does for mdir.
class TNullStream : public vestrel::TStream {
public:
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t count) override
    {
        bytes += count;
        return count;
    }
    int64_t Seek(int64_t, vestrel::TSeekOrigin) override { return bytes; }
    int64_t bytes = 0;
};

class ReportImage {
public:
    ReportImage() : folder_(fs::temp_directory_path() / ("vestrel-bench-report-" + std::to_string(getpid())))
    {
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        const fs::path source = folder_ / "src";
        std::vector<std::string> mcopy = {"mcopy", "-s", "-i", image().string()};
        for (int d = 0; d < FolderCount; ++d) {
            const fs::path dir = source / ("DIR" + std::to_string(d));
            fs::create_directories(dir);
            for (int f = 0; f < FilesPerFolder; ++f) {
                std::ofstream out(dir / ("F" + std::to_string(f) + ".TXT"), std::ios::binary);
                out << f;
            }
            mcopy.push_back(dir.string());
        }
        mcopy.push_back("::/");
        ok_ = Run({"mkfs.fat", "-C", "-F", "32", "-s", "1", image().string(), "524288"}) && Run(mcopy);
        fs::remove_all(source);
        vestrel::bench::WarmPageCache(image());
    }
    ~ReportImage() { fs::remove_all(folder_); }

    fs::path image() const { return folder_ / "report.img"; }
    bool ok() const { return ok_; }

    static ReportImage& get()
    {
        static ReportImage instance;
        return instance;
    }

private:
    fs::path folder_;
    bool ok_ = false;
};

void BM_FolderReportText(benchmark::State& state)
{
    ReportImage& bench = ReportImage::get();
    if (!bench.ok()) {
        state.SkipWithError("could not make the image");
        return;
    }
    vestrel::RegisterFileSystems();
    vestrel::TImageDisk disk(bench.image().string());
    vestrel::TRecovery engine;
    engine.setDisk(&disk);
    int64_t bytes = 0;
    for (auto _ : state) {
        // A fresh mount each time, so the folders are read from the disk as mdir reads them.
        engine.openDiskAsVolume(true);
        if (!engine.getRootItem()) {
            state.SkipWithError("mount failed");
            return;
        }
        TNullStream stream;
        vestrel::TTextReaderWriter writer(&stream, false);
        vestrel::TVolumeItemList list(1);
        list.PushBack(engine.getRootItem());
        engine.doCreateFolderReport(list, &writer, "report", "end", false);
        bytes += stream.bytes;
    }
    engine.setDisk(nullptr);
    state.counters["reportBytes"] =
        benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FolderReportText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MdirAll(benchmark::State& state)
{
    ReportImage& bench = ReportImage::get();
    if (!bench.ok()) {
        state.SkipWithError("could not make the image");
        return;
    }
    for (auto _ : state) {
        if (!RunQuietly({"mdir", "-/", "-i", bench.image().string(), "::/"})) {
            state.SkipWithError("mdir failed");
            return;
        }
    }
}
BENCHMARK(BM_MdirAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
