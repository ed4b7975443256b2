// Thumbnails of camera-sized JPEGs (4000 by 3000, made by ImageMagick and
// cjpeg at different qualities) beside ImageMagick's `convert -thumbnail
// 260x260` of the same files, in one run: ours reads each file through the
// JPEG reader from a file stream, turns the picture into a QImage and
// scales it into the 260 box. VESTREL_BENCH_PICTURES sets the number of
// files (200 by default).
#include <benchmark/benchmark.h>

#include <QImage>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchimage.h"
#include "browsers/pictureimage.h"
#include "core/unicodeStream.h"
#include "pictures/newfpreadjpeg.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::BenchFolder;
using vestrel::bench::Output;
using vestrel::bench::Succeeds;

int PictureCount()
{
    const char* text = std::getenv("VESTREL_BENCH_PICTURES");
    const int count = text ? std::atoi(text) : 200;
    return count > 0 ? count : 200;
}

class TCameraPictures {
public:
    TCameraPictures() : folder_("pictures")
    {
        const fs::path source = folder_.path() / "source.ppm";
        if (!Succeeds({"convert-im6.q16", "-seed", "21", "-size", "4000x3000", "plasma:fractal", "-blur", "0x1",
                       source.string()},
                      Output::Silent))
            return;
        for (int i = 0; i < PictureCount(); ++i) {
            const fs::path file = folder_.path() / ("camera" + std::to_string(i) + ".jpg");
            const std::string quality = std::to_string(70 + i % 26);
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

void BM_JpegThumbnailsBesideConvert(benchmark::State& state)
{
    static const TCameraPictures pictures;
    if (pictures.files().empty()) {
        state.SkipWithError("the camera pictures could not be made");
        return;
    }
    double ours = 0, peer = 0;
    int thumbnails = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (const auto& file : pictures.files()) {
            vestrel::TFileStreamUNC stream(file.string(), vestrel::fmOpenRead);
            vestrel::TPicture picture;
            vestrel::TFPReaderJPEG reader;
            vestrel::LoadPicture(picture, stream, reader);
            const QImage thumbnail = vestrel::PictureToQImage(picture).scaled(260, 260, Qt::KeepAspectRatio,
                                                                               Qt::SmoothTransformation);
            thumbnails += thumbnail.width() == 260;
            benchmark::DoNotOptimize(thumbnail.constBits());
        }
        ours += Seconds(start);
        start = std::chrono::steady_clock::now();
        const fs::path out = pictures.folder() / "thumbnail.jpg";
        for (const auto& file : pictures.files())
            Succeeds({"convert-im6.q16", file.string(), "-thumbnail", "260x260", out.string()}, Output::Silent);
        peer += Seconds(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["pictures"] = static_cast<double>(pictures.files().size());
    state.counters["ours_s"] = ours / n;
    state.counters["convert_s"] = peer / n;
    state.counters["ratio_to_convert"] = peer > 0 ? ours / peer : -1;
    state.counters["thumbnails_260_wide"] = thumbnails / n;
}
BENCHMARK(BM_JpegThumbnailsBesideConvert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
