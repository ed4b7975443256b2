// SPDX-License-Identifier: GPL-3.0-or-later
// Thumbnails of camera-sized JPEGs (4000 by 3000) beside ImageMagick's
// `convert -thumbnail 260x260` of the same files, in one run: ours reads each
// file through the JPEG reader from a file stream and fits the picture into
// the 260 box as the thumbnail grid does. VESTREL_BENCH_PICTURES sets the
// number of files (200 by default).
#include <benchmark/benchmark.h>

#include <QImage>
#include <chrono>
#include <cstdlib>

#include "benchjpegs.h"
#include "browsers/thumbnailextraction.h"
#include "core/files.h"
#include "pictures/jpegreader.h"

namespace {

constexpr int kBox = 260;

int PictureCount()
{
    const char* text = std::getenv("VESTREL_BENCH_PICTURES");
    const int count = text ? std::atoi(text) : 200;
    return count > 0 ? count : 200;
}

void BM_JpegThumbnailsBesideConvert(benchmark::State& state)
{
    static const vestrel::bench::JpegFolder pictures(
        "pictures", "camera", {.count = PictureCount(), .width = 4000, .height = 3000, .seed = 21});
    if (pictures.files().empty()) {
        state.SkipWithError("the camera pictures could not be made");
        return;
    }
    double ours = 0, peer = 0;
    int thumbnails = 0, failures = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& file : pictures.files()) {
            vestrel::TFileStreamUNC stream(file.string(), vestrel::fmOpenRead);
            vestrel::TPicture picture;
            vestrel::TFPReaderJPEG reader;
            vestrel::LoadPicture(picture, stream, reader);
            const QImage thumbnail = vestrel::PictureToThumbnail(picture, kBox, kBox);
            thumbnails += thumbnail.width() == kBox;
            benchmark::DoNotOptimize(thumbnail.constBits());
        }
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peer += pictures.timeConvertThumbnails(kBox, failures);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["pictures"] = static_cast<double>(pictures.files().size());
    state.counters["MiB"] = static_cast<double>(pictures.totalBytes()) / (1024.0 * 1024.0);
    state.counters["ours_s"] = ours / n;
    state.counters["convert_s"] = peer / n;
    state.counters["ratio_to_convert"] = peer > 0 ? ours / peer : -1;
    state.counters["thumbnails_260_wide"] = thumbnails / n;
    state.counters["convert_failures"] = failures;
}
BENCHMARK(BM_JpegThumbnailsBesideConvert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
