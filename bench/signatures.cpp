// The signature scan beside its peer: a raw scan of an image made by the
// signature-scan fixture (real pictures and sounds between filler) against
// photorec over the same file, in one run, with the files each finds
// exactly (start and size as the manifest says); the same beside photorec on
// the mixed image of pictures, sounds, video, archives and documents, counted
// per format. Peak resident memory of a
// scan in a process of its own at 256 MiB and 1 GiB of the same files with
// more filler. The matcher's cost per scanned byte with 10 and 200 signatures.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "benchimage.h"
#include "benchlog.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "signatures/rawanalyser.h"
#include "signatures/registration.h"
#include "signatures/sigmatcher.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::RunProgram;
using vestrel::bench::Output;
using vestrel::bench::RunResult;

constexpr int64_t kBlock = 512;

struct TExpectedFile {
    int64_t size;
    std::string mime;
};

// The fixture's image and manifest, made in the temporary folder; the most
// filler blocks between two files decide the size. A mixed image holds the
// container fixture's files with the picture fixture's among them.
class TCarveImage {
public:
    TCarveImage(const std::string& name, int fillerBlocks, bool mixed = false)
        : dir_(fs::temp_directory_path() / ("vestrel-bench-" + name + "-" + std::to_string(getpid()))),
          imageName_(mixed ? "mixed/containers.img" : "carve.img")
    {
        const std::string fixtures = std::string(VESTREL_SOURCE_DIR) + "/tests/fixtures/";
        if (mixed) {
            const fs::path pictures = dir_ / "pictures";
            made_ = RunProgram({"bash", fixtures + "carve_images.sh", pictures.string()}, Output::Silent) ==
                        RunResult::Succeeded &&
                    RunProgram({"bash", fixtures + "carve_containers.sh", (dir_ / "mixed").string(),
                                std::to_string(fillerBlocks),
                                (pictures / "src").string()},
                               Output::Silent) == RunResult::Succeeded;
        } else {
            made_ = RunProgram({"bash", fixtures + "carve_images.sh", dir_.string(), std::to_string(fillerBlocks)},
                               Output::Silent) == RunResult::Succeeded;
        }
        std::ifstream manifest(image().parent_path() / "manifest.txt");
        std::string line;
        while (std::getline(manifest, line)) {
            std::istringstream fields(line);
            int64_t offset = 0, size = 0;
            std::string mime, expectation;
            fields >> offset >> size >> mime >> expectation;
            if (expectation == "found" || expectation == "exact") expected_[offset / kBlock] = {size, mime};
        }
    }
    ~TCarveImage() { fs::remove_all(dir_); }
    TCarveImage(const TCarveImage&) = delete;
    TCarveImage& operator=(const TCarveImage&) = delete;

    bool made() const { return made_ && fs::exists(image()); }
    fs::path image() const { return dir_ / imageName_; }
    int64_t size() const { return made() ? static_cast<int64_t>(fs::file_size(image())) : 0; }
    // start block -> the file that starts there
    const std::map<int64_t, TExpectedFile>& expected() const { return expected_; }

private:
    fs::path dir_;
    std::string imageName_;
    bool made_ = false;
    std::map<int64_t, TExpectedFile> expected_;
};

const TCarveImage& Image256()
{
    static TCarveImage image("signatures-256", 53700);
    return image;
}

const TCarveImage& Image1G()
{
    static TCarveImage image("signatures-1g", 149800);
    return image;
}

const TCarveImage& MixedImage256()
{
    static TCarveImage image("signatures-mixed-256", 16200, true);
    return image;
}

// Runs one raw scan of the image; answers the start blocks of the files
// found exactly.
std::set<int64_t> RawScan(const TCarveImage& image)
{
    using namespace vestrel;
    TImageDisk disk(image.image().string());
    TRecovery engine;
    engine.setDisk(&disk);
    engine.scanType = TScanType::scanLostFiles;
    engine.fileSystems = FileSystemBit(TFileSystemType::Raw);
    engine.doScan();
    std::set<int64_t> exact;
    TVolumeItem* root = engine.getRootItem();
    for (uint32_t i = 0; root && i < root->getChildCount(true); ++i) {
        TVolumeItem* major = root->getChild(i, true);
        for (uint32_t j = 0; j < major->getChildCount(true); ++j) {
            TVolumeItem* minor = major->getChild(j, true);
            for (uint32_t k = 0; k < minor->getChildCount(true); ++k) {
                auto* item = dynamic_cast<TRawVolumeItem*>(minor->getChild(k, true));
                if (!item) continue;
                const auto want = image.expected().find(item->startBlock);
                if (want != image.expected().end() && want->second.size == item->size &&
                    want->second.mime == item->mimeType)
                    exact.insert(item->startBlock);
            }
        }
    }
    engine.setDisk(nullptr);
    return exact;
}

// photorec names each file after its first sector: f<sector>.<ext>.
std::set<int64_t> PeerExactFiles(const TCarveImage& image, const fs::path& out)
{
    std::set<int64_t> exact;
    for (const auto& entry : fs::recursive_directory_iterator(out.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.size() < 2 || name[0] != 'f') continue;
        const int64_t sector = std::strtoll(name.c_str() + 1, nullptr, 10);
        const auto want = image.expected().find(sector);
        if (want != image.expected().end() && static_cast<int64_t>(entry.file_size()) == want->second.size)
            exact.insert(sector);
    }
    return exact;
}

// The scan and photorec over one image in one run, each timed; the files
// found exactly are joined on their start sector, and counted per format.
void ScanBesidePhotorec(benchmark::State& state, const TCarveImage& image)
{
    if (!image.made()) {
        state.SkipWithError("the fixture image cannot be made");
        return;
    }
    vestrel::bench::TQuietLog quiet;
    vestrel::RegisterSignatureScan();
    vestrel::bench::WarmPageCache(image.image());
    double ours = 0, peer = 0;
    std::set<int64_t> ourExact, peerExact;
    bool peerRan = false;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ourExact = RawScan(image);
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        const fs::path out = fs::temp_directory_path() / ("vestrel-bench-photorec-" + std::to_string(getpid()));
        fs::remove_all(out);
        fs::create_directories(out);
        start = std::chrono::steady_clock::now();
        const RunResult ran = RunProgram({"photorec", "/log", "/d", (out / "out").string(), "/cmd",
                                          image.image().string(), "partition_none,fileopt,everything,enable,search"},
                                          Output::Silent);
        peer += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peerRan = ran == RunResult::Succeeded;
        peerExact = peerRan ? PeerExactFiles(image, out / "out") : std::set<int64_t>{};
        fs::remove_all(out);
        fs::remove("photorec.log");
    }
    const auto n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * image.size());
    state.counters["ours_s"] = ours / n;
    state.counters["photorec_s"] = peer / n;
    if (peer > 0) state.counters["ratio_to_photorec"] = ours / peer;
    state.counters["expected_files"] = static_cast<double>(image.expected().size());
    state.counters["ours_exact"] = static_cast<double>(ourExact.size());
    state.counters["photorec_exact"] = peerRan ? static_cast<double>(peerExact.size()) : -1;

    struct TCounts {
        int files = 0, ours = 0, peer = 0;
    };
    std::map<std::string, TCounts> byFormat;
    for (const auto& [block, file] : image.expected()) {
        TCounts& counts = byFormat[file.mime];
        ++counts.files;
        counts.ours += ourExact.count(block) ? 1 : 0;
        counts.peer += peerExact.count(block) ? 1 : 0;
    }
    std::printf("%-30s %6s %6s %9s\n", "format", "files", "ours", "photorec");
    for (const auto& [mime, counts] : byFormat)
        std::printf("%-30s %6d %6d %9d\n", mime.c_str(), counts.files, counts.ours, counts.peer);
}

void BM_RawScanBesidePhotorec(benchmark::State& state)
{
    ScanBesidePhotorec(state, Image256());
}
BENCHMARK(BM_RawScanBesidePhotorec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_MixedScanBesidePhotorec(benchmark::State& state)
{
    ScanBesidePhotorec(state, MixedImage256());
}
BENCHMARK(BM_MixedScanBesidePhotorec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A scan in a child process of its own, so that its peak resident memory is
// the scan's and not this program's.
void BM_RawScanPeakMemory(benchmark::State& state)
{
    const TCarveImage& image = state.range(0) == 256 ? Image256() : Image1G();
    if (!image.made()) {
        state.SkipWithError("the fixture image cannot be made");
        return;
    }
    long peakKiB = 0;
    int64_t exact = 0;
    for (auto _ : state) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) break;
        const pid_t child = fork();
        if (child == 0) {
            close(pipeFds[0]);
            vestrel::bench::TQuietLog quiet;
            vestrel::RegisterSignatureScan();
            const auto found = static_cast<int64_t>(RawScan(image).size());
            (void)!write(pipeFds[1], &found, sizeof found);
            _exit(0);
        }
        close(pipeFds[1]);
        (void)!read(pipeFds[0], &exact, sizeof exact);
        close(pipeFds[0]);
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        peakKiB = usage.ru_maxrss;
    }
    state.counters["image_MiB"] = static_cast<double>(image.size() >> 20);
    state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
    state.counters["exact_files"] = static_cast<double>(exact);
}
BENCHMARK(BM_RawScanPeakMemory)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The matcher alone over random blocks; bytes are the scanned bytes (one
// 512-byte block per match of its 600-byte window).
void BM_SigMatcher(benchmark::State& state)
{
    vestrel::bench::TQuietLog quiet;
    std::mt19937 rng(7);
    vestrel::TSigMatcher matcher;
    for (int64_t i = 0; i < state.range(0); ++i) {
        std::string bytes(4 + rng() % 5, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        matcher.addSignature(static_cast<uint8_t>(i % 40), bytes, static_cast<int32_t>(rng() % 4 == 0 ? rng() % 64 : 0));
    }
    matcher.prepare();
    std::vector<uint8_t> disk(1 << 22);
    for (uint8_t& b : disk) b = static_cast<uint8_t>(rng());
    size_t at = 0;
    vestrel::TAnalyserSet out;
    for (auto _ : state) {
        matcher.match(disk.data() + at, 600, out);
        benchmark::DoNotOptimize(out);
        at = (at + kBlock) % (disk.size() - 600);
    }
    state.SetBytesProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_SigMatcher)->Arg(10)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
