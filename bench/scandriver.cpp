// The scan driver's own cost: a lost-files scan of a 1 GiB image in the page
// cache with one analyser that does nothing, beside dd bs=1M over the same
// file. The counter ratio_to_dd is the scan's time over dd's; the driver
// should stay within twice the time of one plain read of the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"

extern char** environ;

namespace {

constexpr int64_t ImageSize = int64_t{1} << 30;
constexpr uint32_t ChunkSize = 1 << 20;

class BenchImage {
public:
    BenchImage()
        : path_(std::filesystem::temp_directory_path() /
                ("vestrel-bench-scandriver-" + std::to_string(getpid()) + ".img"))
    {
        std::vector<char> chunk(ChunkSize);
        std::mt19937_64 random(11);
        std::ofstream out(path_, std::ios::binary);
        for (int64_t done = 0; done < ImageSize; done += ChunkSize) {
            for (size_t i = 0; i < chunk.size(); i += 8) {
                const uint64_t value = random();
                std::memcpy(chunk.data() + i, &value, 8);
            }
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    ~BenchImage() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

const BenchImage& Image()
{
    static BenchImage image;
    return image;
}

void WarmPageCache()
{
    const int fd = ::open(Image().path().c_str(), O_RDONLY);
    std::vector<char> buffer(ChunkSize);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

// Seconds dd takes to read the image once; false when dd cannot run.
bool RunDd(double& seconds)
{
    std::vector<std::string> args = {"dd", "if=" + Image().path().string(), "of=/dev/null", "bs=1M", "status=none"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "dd", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TNoOpAnalyser : public vestrel::TAbstractAnalyser {
    VESTREL_CLASS(TNoOpAnalyser)
public:
    using TAbstractAnalyser::TAbstractAnalyser;
    void ScanBegin() override {}
    void scan() override { benchmark::DoNotOptimize(owner->FDataBlock.data()); }
    void ScanEnd() override {}
    uint32_t getPreferredAnalyseSize() override { return 512; }
    bool skipAllocationBlock(bool used, int64_t) override { return used; }
};

void BM_ScanDriverNoOpAnalyser(benchmark::State& state)
{
    using namespace vestrel;
    // The scan's own log lines would measure the logger, not the driver.
    TLogger quiet;
    TLogger* previous = globalLogger;
    globalLogger = &quiet;
    registerAnalyserClass(TFileSystemType::FAT, [](TRecovery* owner) -> std::unique_ptr<TAbstractAnalyser> {
        return std::make_unique<TNoOpAnalyser>(owner);
    });
    WarmPageCache();
    double ddSeconds = 0;
    if (!RunDd(ddSeconds)) state.SkipWithError("dd cannot be run");
    TImageDisk image(Image().path().string());
    TRecovery engine;
    double scanSeconds = 0;
    for (auto _ : state) {
        engine.setDisk(&image);
        engine.scanType = TScanType::scanLostFiles;
        engine.fileSystems = FileSystemBit(TFileSystemType::FAT);
        const auto start = std::chrono::steady_clock::now();
        engine.doScan();
        scanSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    engine.setDisk(nullptr);
    registerAnalyserClass(TFileSystemType::FAT, {});
    globalLogger = previous;
    state.SetBytesProcessed(state.iterations() * ImageSize);
    state.counters["dd_s"] = ddSeconds;
    if (ddSeconds > 0) state.counters["ratio_to_dd"] = scanSeconds / double(state.iterations()) / ddSeconds;
}
BENCHMARK(BM_ScanDriverNoOpAnalyser)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DdBs1M(benchmark::State& state)
{
    WarmPageCache();
    for (auto _ : state) {
        double seconds = 0;
        if (!RunDd(seconds)) {
            state.SkipWithError("dd cannot be run");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * ImageSize);
}
BENCHMARK(BM_DdBs1M)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
