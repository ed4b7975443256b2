// SPDX-License-Identifier: GPL-3.0-or-later
// The signature scan beside its peers: a raw scan of an image made by the
// signature-scan fixture (real pictures and sounds between filler) that
// saves what it found into a folder, against photorec saving into another
// (and foremost, when it is installed) over the same file, in one run; each
// side's saved files that hold exactly the bytes of a file laid in are
// counted, per format too, and the others with their bytes as false files.
// The same on an image of photographs, where decoding each JPEG is the cost. The same on ext2 volumes of
// photos and files whose inode tables are zeroed. The same on the mixed image of pictures, sounds,
// video, archives and documents. The same on images of this machine's texts
// (the text carving fixture's) at 4 KiB and at 512-byte boundaries, and on
// an image of this machine's pictures, compressed archives and programs
// that holds no text. Each scan runs as the window runs it, with texts
// found beside the signatures (text=1), and the image benches also without
// (text=0), which shows what finding texts costs and changes on images of
// other files; BM_TextCostBesideDd measures that cost in rounds of both
// scans beside dd. Peak resident memory of a scan and save in
// a process of its own at 256 MiB and 1 GiB of the same files with more
// filler. The matcher's cost per scanned byte with 10 and 200 signatures.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "benchjpegs.h"
#include "benchlog.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoveryutils.h"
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

std::string FileContent(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file's bytes as a key: its size and a hash of its content.
using TContentKey = std::pair<int64_t, size_t>;

TContentKey KeyOf(const std::string& bytes)
{
    return {static_cast<int64_t>(bytes.size()), std::hash<std::string>{}(bytes)};
}

// The saved files of one side: the laid files they hold exactly (by start
// block), and the others, which hold nothing or other files' bytes.
struct TScore {
    std::set<int64_t> exact;
    int64_t falseFiles = 0;
    int64_t falseBytes = 0;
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
        load();
    }
    // Photographs as cjpeg writes them, 4 KiB aligned between gaps of one
    // to eight blocks of random bytes: the decoder's share of a scan.
    TCarveImage(const std::string& name, const vestrel::bench::JpegShape& shape)
        : dir_(fs::temp_directory_path() / ("vestrel-bench-" + name + "-" + std::to_string(getpid()))),
          imageName_("carve.img")
    {
        const vestrel::bench::JpegFolder photos(name + "-photos", "photo", shape);
        fs::create_directories(dir_);
        std::mt19937 random(74);
        std::ofstream image(this->image(), std::ios::binary);
        std::ofstream manifest(dir_ / "manifest.txt");
        int64_t at = 0;
        const auto fill = [&](int64_t count) {
            std::string bytes(static_cast<size_t>(count), '\0');
            for (char& c : bytes) c = static_cast<char>(random());
            image.write(bytes.data(), count);
            at += count;
        };
        for (const fs::path& photo : photos.files()) {
            fill((-at & 4095) + 4096 * static_cast<int64_t>(1 + random() % 8));
            const std::string bytes = FileContent(photo);
            manifest << at << " " << bytes.size() << " image/jpeg found " << photo.filename().string() << "\n";
            image.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            at += static_cast<int64_t>(bytes.size());
        }
        fill((-at & 4095) + 4096);
        made_ = !photos.files().empty() && image.good() && manifest.good();
        image.close();
        manifest.close();
        load();
    }
    // The text carving fixture's image of texts at 4 KiB (text.img) or at
    // 512-byte boundaries (text512.img), of that many texts.
    TCarveImage(const std::string& name, const std::string& textImage, int texts)
        : dir_(fs::temp_directory_path() / ("vestrel-bench-" + name + "-" + std::to_string(getpid()))),
          imageName_(textImage), manifestName_(textImage == "text.img" ? "manifest.txt" : "manifest512.txt")
    {
        const std::string script = std::string(VESTREL_SOURCE_DIR) + "/tests/fixtures/carve_texts.sh";
        made_ = RunProgram({"bash", script, dir_.string(), std::to_string(texts)}, Output::Silent) ==
                RunResult::Succeeded;
        load();
    }
    // An ext2 volume of that block size made by mke2fs -d from photos and
    // files of this machine, its inode tables zeroed (the ext2 carving
    // fixture's bench image); a file's true bytes are its source's.
    struct TExt2Volume {
        int blockSize;
    };
    TCarveImage(const std::string& name, TExt2Volume volume)
        : dir_(fs::temp_directory_path() / ("vestrel-bench-" + name + "-" + std::to_string(getpid()))),
          imageName_("bench.img"), manifestName_("bench.manifest"), sourceDir_(dir_ / "src")
    {
        const std::string script = std::string(VESTREL_SOURCE_DIR) + "/tests/fixtures/carve_ext2.sh";
        made_ = RunProgram({"bash", script, dir_.string(), "bench", std::to_string(volume.blockSize)}, Output::Silent) ==
                RunResult::Succeeded;
        load();
    }
    // This machine's pictures, compressed archives and programs, no text
    // among them (the no-text carving fixture's image), of about mib MiB.
    struct TMachineFilesWithoutText {
        int mib;
    };
    TCarveImage(const std::string& name, TMachineFilesWithoutText files)
        : dir_(fs::temp_directory_path() / ("vestrel-bench-" + name + "-" + std::to_string(getpid()))),
          imageName_("notext.img")
    {
        const std::string script = std::string(VESTREL_SOURCE_DIR) + "/tests/fixtures/carve_notext.sh";
        made_ = RunProgram({"bash", script, dir_.string(), std::to_string(files.mib)}, Output::Silent) ==
                RunResult::Succeeded;
        load();
    }
    ~TCarveImage() { fs::remove_all(dir_); }
    TCarveImage(const TCarveImage&) = delete;
    TCarveImage& operator=(const TCarveImage&) = delete;

    bool made() const { return made_ && fs::exists(image()); }
    fs::path image() const { return dir_ / imageName_; }
    int64_t size() const { return made() ? static_cast<int64_t>(fs::file_size(image())) : 0; }
    // start block -> the file that starts there
    const std::map<int64_t, TExpectedFile>& expected() const { return expected_; }

    // What the saved files below folder are worth: the start blocks of the
    // files laid in that a saved file holds exactly, and the saved files that
    // are no such copy. The image holds some files twice: n saved copies of
    // such bytes stand for at most n of the places they were laid in. The
    // peers' own reports beside the files are not counted.
    TScore scoreOf(const fs::path& folder) const
    {
        TScore score;
        if (!fs::exists(folder)) return score;
        std::map<TContentKey, size_t> copies;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            const std::string name = entry.path().filename().string();
            if (name == "report.xml" || name == "audit.txt") continue;
            const auto size = static_cast<int64_t>(entry.file_size());
            const auto found = std::any_of(expected_.begin(), expected_.end(),
                                           [size](const auto& file) { return file.second.size == size; })
                                   ? blocksOf_.find(KeyOf(FileContent(entry.path())))
                                   : blocksOf_.end();
            if (found != blocksOf_.end() && copies[found->first] < found->second.size()) {
                score.exact.insert(found->second[copies[found->first]++]);
            } else {
                ++score.falseFiles;
                score.falseBytes += size;
            }
        }
        return score;
    }

private:
    // Reads the manifest and the files laid in, as the image holds them.
    void load()
    {
        std::ifstream manifest(image().parent_path() / manifestName_);
        std::string line;
        while (std::getline(manifest, line)) {
            std::istringstream fields(line);
            int64_t offset = 0, size = 0;
            std::string mime, expectation;
            std::string source;
            fields >> offset >> size >> mime >> expectation >> source;
            if (expectation == "found" || expectation == "exact") expected_[offset / kBlock] = {size, mime};
            if (!sourceDir_.empty()) blocksOf_[KeyOf(FileContent(sourceDir_ / source))].push_back(offset / kBlock);
            // The text manifests: "offset size md5 text|other source".
            if (expectation == "text" || expectation == "other") expected_[offset / kBlock] = {size, expectation};
        }
        if (!sourceDir_.empty()) return;
        // The files laid in, as the image holds them.
        std::ifstream bytes(image(), std::ios::binary);
        for (const auto& [block, file] : expected_) {
            std::string content(static_cast<size_t>(file.size), '\0');
            bytes.seekg(block * kBlock);
            bytes.read(content.data(), file.size);
            blocksOf_[KeyOf(content)].push_back(block);
        }
    }

    fs::path dir_;
    std::string imageName_;
    std::string manifestName_ = "manifest.txt";
    fs::path sourceDir_;  // where the true bytes are, when not in the image
    bool made_ = false;
    std::map<int64_t, TExpectedFile> expected_;
    std::map<TContentKey, std::vector<int64_t>> blocksOf_;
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

const TCarveImage& NoTextImage()
{
    static TCarveImage image("signatures-notext", TCarveImage::TMachineFilesWithoutText{240});
    return image;
}

const TCarveImage& PhotoImage()
{
    static TCarveImage image("signatures-photos", vestrel::bench::JpegShape{100, 2048, 1536, 70, 26, 3});
    return image;
}

const TCarveImage& Ext2Image(int blockSize)
{
    static TCarveImage image1k("signatures-ext2-1k", TCarveImage::TExt2Volume{1024});
    static TCarveImage image4k("signatures-ext2-4k", TCarveImage::TExt2Volume{4096});
    return blockSize == 1024 ? image1k : image4k;
}

// About 3,000 texts, as many as the measured image held.
constexpr int kBenchTexts = 3200;

const TCarveImage& TextImage4K()
{
    static TCarveImage image("signatures-texts-4k", "text.img", kBenchTexts);
    return image;
}

const TCarveImage& TextImage512()
{
    static TCarveImage image("signatures-texts-512", "text512.img", kBenchTexts);
    return image;
}

// A folder of its own for one side's saved files, emptied at the start.
fs::path SaveFolder(const std::string& side)
{
    const fs::path folder = fs::temp_directory_path() / ("vestrel-bench-" + side + "-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Processor seconds this process spent so far, on all its threads.
double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One raw scan of the image that saves everything it found below target;
// texts are found beside the signatures when withText is set, as the
// shipped configuration has it. Gives the seconds of the scan alone, and
// in cpuSeconds, when given, the processor seconds of the scan on all the
// threads it keeps busy (the cache's read ahead, the text kinds asked).
double RawScanAndSave(const TCarveImage& image, const fs::path& target, bool withText, double* cpuSeconds = nullptr)
{
    using namespace vestrel;
    TImageDisk disk(image.image().string());
    TRecovery engine;
    engine.setOption(withText, opt::textAnalyser);
    engine.setDisk(&disk);
    engine.scanType = TScanType::scanLostFiles;
    engine.fileSystems = FileSystemBit(TFileSystemType::Raw);
    const double cpuBefore = ProcessCpuSeconds();
    const double scanSeconds = bench::SecondsOf([&] { engine.doScan(); });
    if (cpuSeconds) *cpuSeconds = ProcessCpuSeconds() - cpuBefore;
    if (TVolumeItem* root = engine.getRootItem()) {
        engine.SavePath = target.string();
        TVolumeItemList list(1);
        list.PushBack(root);
        engine.doSave(list);
    }
    engine.setDisk(nullptr);
    return scanSeconds;
}

// One side of the comparison: its time and what its saved files are worth.
struct TSide {
    double seconds = 0;
    // Of the scan alone, without the save (ours only).
    double scanSeconds = 0;
    TScore score;
    bool ran = false;
};

// A peer program that saves into the folder, timed; its exact files
// counted after the clock stops.
void RunPeer(const TCarveImage& image, const std::vector<std::string>& args, const fs::path& out, TSide& side)
{
    const auto start = std::chrono::steady_clock::now();
    side.ran = RunProgram(args, Output::Silent) == RunResult::Succeeded;
    side.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    side.score = side.ran ? image.scoreOf(out) : TScore{};
}

// The scan and save, photorec and, when installed, foremost over one image
// in one run, each timed and each saving into a folder of its own; the
// files saved exactly are joined on their start sector, and counted per
// format.
void ScanBesidePhotorec(benchmark::State& state, const TCarveImage& image, bool withText)
{
    if (!image.made()) {
        state.SkipWithError("the fixture image cannot be made");
        return;
    }
    vestrel::bench::TQuietLog quiet;
    vestrel::RegisterSignatureScan();
    vestrel::bench::WarmPageCache(image.image());
    const bool withForemost = RunProgram({"sh", "-c", "command -v foremost"}, Output::Silent) == RunResult::Succeeded;
    TSide ours, photorec, foremost;
    for (auto _ : state) {
        const fs::path ourFolder = SaveFolder("ours");
        ours.seconds += vestrel::bench::SecondsOf(
            [&] { ours.scanSeconds += RawScanAndSave(image, ourFolder, withText); });
        ours.score = image.scoreOf(ourFolder);
        ours.ran = true;
        fs::remove_all(ourFolder);

        const fs::path peerFolder = SaveFolder("photorec");
        RunPeer(image,
                {"photorec", "/log", "/d", (peerFolder / "out").string(), "/cmd", image.image().string(),
                 "partition_none,fileopt,everything,enable,search"},
                peerFolder, photorec);
        fs::remove_all(peerFolder);
        fs::remove("photorec.log");

        if (withForemost) {
            // foremost wants an output folder that does not exist yet.
            const fs::path foremostFolder = SaveFolder("foremost");
            RunPeer(image, {"foremost", "-Q", "-i", image.image().string(), "-o", (foremostFolder / "out").string()},
                    foremostFolder, foremost);
            fs::remove_all(foremostFolder);
        }
        ::sync();
    }
    const auto n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * image.size());
    state.counters["expected_files"] = static_cast<double>(image.expected().size());
    const auto count = [&state](const std::string& side, const TSide& result) {
        state.counters[side + "_exact"] = result.ran ? static_cast<double>(result.score.exact.size()) : -1;
        state.counters[side + "_false_files"] = result.ran ? static_cast<double>(result.score.falseFiles) : -1;
        state.counters[side + "_false_MB"] = result.ran ? static_cast<double>(result.score.falseBytes) / 1e6 : -1;
    };
    state.counters["ours_s"] = ours.seconds / n;
    state.counters["ours_scan_s"] = ours.scanSeconds / n;
    count("ours", ours);
    state.counters["photorec_s"] = photorec.seconds / n;
    count("photorec", photorec);
    if (photorec.seconds > 0) state.counters["ratio_to_photorec"] = ours.seconds / photorec.seconds;
    if (withForemost) {
        state.counters["foremost_s"] = foremost.seconds / n;
        count("foremost", foremost);
    }

    struct TCounts {
        int files = 0, ours = 0, photorec = 0, foremost = 0;
    };
    std::map<std::string, TCounts> byFormat;
    for (const auto& [block, file] : image.expected()) {
        TCounts& counts = byFormat[file.mime];
        ++counts.files;
        counts.ours += ours.score.exact.count(block) ? 1 : 0;
        counts.photorec += photorec.score.exact.count(block) ? 1 : 0;
        counts.foremost += foremost.score.exact.count(block) ? 1 : 0;
    }
    std::printf("%-30s %6s %6s %9s%s\n", "format", "files", "ours", "photorec", withForemost ? " foremost" : "");
    for (const auto& [mime, counts] : byFormat) {
        std::printf("%-30s %6d %6d %9d", mime.c_str(), counts.files, counts.ours, counts.photorec);
        if (withForemost) std::printf(" %8d", counts.foremost);
        std::printf("\n");
    }
}

void BM_RawScanBesidePhotorec(benchmark::State& state)
{
    ScanBesidePhotorec(state, Image256(), state.range(0) != 0);
}
BENCHMARK(BM_RawScanBesidePhotorec)
    ->ArgName("text")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_MixedScanBesidePhotorec(benchmark::State& state)
{
    ScanBesidePhotorec(state, MixedImage256(), state.range(0) != 0);
}
BENCHMARK(BM_MixedScanBesidePhotorec)
    ->ArgName("text")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_PhotoScanBesidePhotorec(benchmark::State& state)
{
    ScanBesidePhotorec(state, PhotoImage(), state.range(0) != 0);
}
BENCHMARK(BM_PhotoScanBesidePhotorec)
    ->ArgName("text")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_NoTextScanBesidePhotorec(benchmark::State& state)
{
    ScanBesidePhotorec(state, NoTextImage(), state.range(0) != 0);
}
BENCHMARK(BM_NoTextScanBesidePhotorec)
    ->ArgName("text")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// What finding texts costs a scan: rounds of a scan and save with texts
// found and one without, taking turns to go first, beside dd reading the
// image, on the image without text (image=0), the pictures image (1) and
// the mixed one (2). Each round's cost is the scan seconds with texts over
// those without, less one: the two scans of a round see nearly the same
// machine. The same of the processor seconds of the scans (all threads),
// which the rest of a loaded machine moves less than it moves wall time.
// Both scans' exact and false files are printed.
void BM_TextCostBesideDd(benchmark::State& state)
{
    const TCarveImage& image = state.range(0) == 0 ? NoTextImage() : state.range(0) == 1 ? Image256() : MixedImage256();
    if (!image.made()) {
        state.SkipWithError("the fixture image cannot be made");
        return;
    }
    vestrel::bench::TQuietLog quiet;
    vestrel::RegisterSignatureScan();
    vestrel::bench::WarmPageCache(image.image());
    std::vector<double> on, off, dd, costs, onCpu, offCpu, cpuCosts;
    TScore onScore, offScore;
    bool textFirst = true;
    for (auto _ : state) {
        double seconds[2] = {0, 0};
        double cpu[2] = {0, 0};
        for (const bool withText : {textFirst, !textFirst}) {
            const fs::path folder = SaveFolder(withText ? "text-on" : "text-off");
            seconds[withText ? 1 : 0] = RawScanAndSave(image, folder, withText, &cpu[withText ? 1 : 0]);
            (withText ? onScore : offScore) = image.scoreOf(folder);
            fs::remove_all(folder);
        }
        textFirst = !textFirst;
        double ddSeconds = 0;
        if (vestrel::bench::RunDd(image.image(), &ddSeconds) != RunResult::Succeeded) {
            state.SkipWithError("dd failed");
            return;
        }
        off.push_back(seconds[0]);
        on.push_back(seconds[1]);
        dd.push_back(ddSeconds);
        if (seconds[0] > 0) costs.push_back((seconds[1] / seconds[0] - 1) * 100);
        offCpu.push_back(cpu[0]);
        onCpu.push_back(cpu[1]);
        if (cpu[0] > 0) cpuCosts.push_back((cpu[1] / cpu[0] - 1) * 100);
    }
    state.SetBytesProcessed(state.iterations() * image.size());
    state.counters["image_MiB"] = static_cast<double>(image.size() >> 20);
    state.counters["text_on_scan_s"] = vestrel::bench::Median(on);
    state.counters["text_off_scan_s"] = vestrel::bench::Median(off);
    state.counters["dd_s"] = vestrel::bench::Median(dd);
    if (!costs.empty()) {
        state.counters["text_cost_pct"] = vestrel::bench::Median(costs);
        state.counters["text_cost_pct_min"] = *std::min_element(costs.begin(), costs.end());
        state.counters["text_cost_pct_max"] = *std::max_element(costs.begin(), costs.end());
    }
    state.counters["text_on_cpu_s"] = vestrel::bench::Median(onCpu);
    state.counters["text_off_cpu_s"] = vestrel::bench::Median(offCpu);
    if (!cpuCosts.empty()) {
        state.counters["text_cpu_cost_pct"] = vestrel::bench::Median(cpuCosts);
        state.counters["text_cpu_cost_pct_min"] = *std::min_element(cpuCosts.begin(), cpuCosts.end());
        state.counters["text_cpu_cost_pct_max"] = *std::max_element(cpuCosts.begin(), cpuCosts.end());
    }
    state.counters["on_exact"] = static_cast<double>(onScore.exact.size());
    state.counters["on_false_files"] = static_cast<double>(onScore.falseFiles);
    state.counters["off_exact"] = static_cast<double>(offScore.exact.size());
    state.counters["off_false_files"] = static_cast<double>(offScore.falseFiles);
}
BENCHMARK(BM_TextCostBesideDd)
    ->ArgName("image")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

// Texts at 4 KiB (block=4096) and at 512-byte boundaries (block=512).
// Photos and files of this machine on ext2 volumes whose inode tables are
// zeroed: the photos past twelve blocks hold the blocks of block numbers.
void BM_Ext2ScanBesidePhotorec(benchmark::State& state)
{
    ScanBesidePhotorec(state, Ext2Image(static_cast<int>(state.range(0))), true);
}
BENCHMARK(BM_Ext2ScanBesidePhotorec)
    ->ArgName("block")->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_TextScanBesidePhotorec(benchmark::State& state)
{
    ScanBesidePhotorec(state, state.range(0) == 512 ? TextImage512() : TextImage4K(), true);
}
BENCHMARK(BM_TextScanBesidePhotorec)
    ->ArgName("block")->Arg(4096)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A scan and save in a child process of its own, so that its peak resident
// memory is the scan's and not this program's.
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
            const fs::path folder = SaveFolder("memory");
            RawScanAndSave(image, folder, true);
            const auto found = static_cast<int64_t>(image.scoreOf(folder).exact.size());
            fs::remove_all(folder);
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
