// SPDX-License-Identifier: GPL-3.0-or-later
// Thumbnails of a folder of 2,000 found JPEGs (640 by 480) made by the
// thumbnail grid's collector thread to the last cell, beside ImageMagick's
// `convert -thumbnail 260x260` of the same files, in one run. The collector
// reads each file through the thumbnail extraction (the search for embedded
// pictures, then the JPEG reader). The grid keeps at most 200 pictures: the
// peak resident memory grown during the run (VmHWM after clear_refs, less
// VmRSS before) is reported beside the bytes of 200 thumbnails and a margin
// for the decoder's working memory. VESTREL_BENCH_THUMBNAILS sets the number
// of files (2,000 by default).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "benchjpegs.h"
#include "browsers/thumbbrowser.h"
#include "browsers/thumbnailextraction.h"
#include "core/files.h"

namespace {

constexpr int32_t kBox = vestrel::TThumbBrowser::MaxThumbSize;
// The decoder's rows, the stream's blocks, the scaling's copy and the
// allocator's slack, above the pictures kept.
constexpr double kMarginMiB = 24;

int FileCount()
{
    const char* text = std::getenv("VESTREL_BENCH_THUMBNAILS");
    const int count = text ? std::atoi(text) : 2000;
    return count > 0 ? count : 2000;
}

// A field of /proc/self/status ("VmRSS", "VmHWM") in KiB; -1 without it.
long StatusKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// Sets the peak resident size back to the present one; false on kernels
// without it.
bool ResetResidentPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

void BM_CollectorThumbnailsBesideConvert(benchmark::State& state)
{
    static const vestrel::bench::JpegFolder pictures(
        "thumbnails", "found", {.count = FileCount(), .width = 640, .height = 480, .lowestQuality = 60,
                                .qualities = 36, .seed = 31});
    if (pictures.files().empty()) {
        state.SkipWithError("the pictures could not be made");
        return;
    }
    if (!ResetResidentPeak()) {
        state.SkipWithError("/proc/self/clear_refs does not reset the peak resident size");
        return;
    }
    const int32_t count = static_cast<int32_t>(pictures.files().size());
    double ours = 0, peer = 0;
    long grownKiB = 0;
    int32_t kept = 0, thumbnails = 0, failures = 0;
    int64_t keptBytes = 0, largestBytes = 0;
    for (auto _ : state) {
        ResetResidentPeak();
        const long before = StatusKiB("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        {
            vestrel::TThumbBrowser browser;
            const vestrel::TFrameGrabber noGrabber;
            browser.setRequestBitmap([&](int32_t index) {
                const auto& file = pictures.files()[static_cast<size_t>(index)];
                vestrel::TFileStreamUNC stream(file.string(), vestrel::fmOpenRead);
                return vestrel::CreateThumbnailBitmap(file.filename().string(), stream, kBox, kBox, true, "",
                                                      noGrabber);
            });
            browser.setThumbCount(count);
            // The last cell is asked for last, so it is served first; the
            // run ends when every request has been served.
            for (int32_t i = 0; i < count; ++i) browser.lookUp(i, true);
            while (browser.pendingRequests() > 0) {
                QApplication::processEvents();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            grownKiB = std::max(grownKiB, StatusKiB("VmHWM") - before);
            kept = browser.storedCount();
            keptBytes = 0;
            thumbnails = 0;
            for (int32_t i = 0; i < count; ++i) {
                const QImage picture = browser.lookUp(i, false);
                keptBytes += picture.sizeInBytes();
                largestBytes = std::max<int64_t>(largestBytes, picture.sizeInBytes());
                thumbnails += picture.width() == kBox;
            }
        }
        peer += pictures.timeConvertThumbnails(kBox, failures);
    }
    const double n = static_cast<double>(state.iterations());
    const double capMiB = vestrel::TThumbBrowser::RecencyCapacity * static_cast<double>(largestBytes) / 1048576.0;
    const double grownMiB = static_cast<double>(grownKiB) / 1024.0;
    state.counters["files"] = count;
    state.counters["ours_s"] = ours / n;
    state.counters["convert_s"] = peer / n;
    state.counters["ratio_to_convert"] = peer > 0 ? ours / peer : -1;
    state.counters["convert_failures"] = failures;
    state.counters["pictures_kept"] = kept;
    state.counters["kept_260_wide"] = thumbnails;
    state.counters["kept_MiB"] = static_cast<double>(keptBytes) / 1048576.0;
    state.counters["cap_200_MiB"] = capMiB;
    state.counters["resident_grown_MiB"] = grownMiB;
    state.counters["under_cap_and_margin"] = grownMiB <= capMiB + kMarginMiB;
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
