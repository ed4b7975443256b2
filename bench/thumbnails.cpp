// Thumbnails of a folder of 2,000 JPEGs (640 by 480, made by ImageMagick and
// cjpeg at different qualities) made by the thumbnail grid's collector
// thread to the last cell, beside ImageMagick's `convert -thumbnail 260x260`
// of the same files, in one run. The collector reads each file through the
// thumbnail extraction (the search for embedded pictures, then the JPEG
// reader); the resident memory grown meanwhile is reported beside the
// pictures kept, which the grid caps at 200. VESTREL_BENCH_THUMBNAILS sets the
// number of files (2,000 by default).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "benchimage.h"
#include "browsers/thumbbrowser.h"
#include "browsers/thumbnailextraction.h"
#include "core/unicodeStream.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::BenchFolder;
using vestrel::bench::Output;
using vestrel::bench::Succeeds;

int FileCount()
{
    const char* text = std::getenv("VESTREL_BENCH_THUMBNAILS");
    const int count = text ? std::atoi(text) : 2000;
    return count > 0 ? count : 2000;
}

// The resident set size in KiB, from /proc/self/status.
long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

class TFoundPictures {
public:
    TFoundPictures() : folder_("thumbnails")
    {
        const fs::path source = folder_.path() / "source.ppm";
        if (!Succeeds({"convert-im6.q16", "-seed", "31", "-size", "640x480", "plasma:fractal", source.string()},
                      Output::Silent))
            return;
        for (int i = 0; i < FileCount(); ++i) {
            const fs::path file = folder_.path() / ("found" + std::to_string(i) + ".jpg");
            const std::string quality = std::to_string(60 + i % 36);
            if (!Succeeds({"cjpeg", "-quality", quality, "-outfile", file.string(), source.string()}, Output::Silent))
                return;
            files_.push_back(file);
        }
        fs::remove(source);
        for (const auto& file : files_) vestrel::bench::WarmPageCache(file);
    }
    const std::vector<fs::path>& files() const { return files_; }
    const fs::path& folder() const { return folder_.path(); }

private:
    BenchFolder folder_;
    std::vector<fs::path> files_;
};

double Seconds(const std::chrono::steady_clock::time_point& start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CollectorThumbnailsBesideConvert(benchmark::State& state)
{
    static const TFoundPictures pictures;
    if (pictures.files().empty()) {
        state.SkipWithError("the pictures could not be made");
        return;
    }
    const int32_t count = static_cast<int32_t>(pictures.files().size());
    double ours = 0, peer = 0;
    long grownKiB = 0;
    int32_t kept = 0;
    for (auto _ : state) {
        const long before = ResidentKiB();
        long peak = before;
        auto start = std::chrono::steady_clock::now();
        {
            vestrel::TThumbBrowser browser;
            const vestrel::TFrameGrabber noGrabber;
            browser.setRequestBitmap([&](int32_t index) {
                const fs::path& file = pictures.files()[static_cast<size_t>(index)];
                vestrel::TFileStreamUNC stream(file.string(), vestrel::fmOpenRead);
                return vestrel::CreateThumbnailBitmap(file.filename().string(), stream, 260, 260, true, "", noGrabber);
            });
            browser.setThumbCount(count);
            // The last cell is asked for last, so it is served first; the
            // run ends when every request has been served.
            for (int32_t i = 0; i < count; ++i) browser.lookUp(i, true);
            while (browser.pendingRequests() > 0) {
                QApplication::processEvents();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                peak = std::max(peak, ResidentKiB());
            }
            kept = browser.storedCount();
        }
        ours += Seconds(start);
        grownKiB = std::max(grownKiB, peak - before);
        start = std::chrono::steady_clock::now();
        const fs::path out = pictures.folder() / "thumbnail.jpg";
        for (const auto& file : pictures.files())
            Succeeds({"convert-im6.q16", file.string(), "-thumbnail", "260x260", out.string()}, Output::Silent);
        peer += Seconds(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["files"] = count;
    state.counters["ours_s"] = ours / n;
    state.counters["convert_s"] = peer / n;
    state.counters["ratio_to_convert"] = peer > 0 ? ours / peer : -1;
    state.counters["pictures_kept"] = kept;
    // 200 thumbnails of 260 x 195 in 32 bits are about 40 MiB.
    state.counters["resident_grown_MiB"] = static_cast<double>(grownKiB) / 1024.0;
}
BENCHMARK(BM_CollectorThumbnailsBesideConvert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
