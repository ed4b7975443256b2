// SPDX-License-Identifier: GPL-3.0-or-later
// The disk viewer's search: a 16-byte pattern searched through a 1 GiB image
// of random bytes (the pattern planted at known places) through the disk
// stream, beside grep -c -obUaP of the same pattern over the same file in
// the same run. Both read the image from the page cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>

#include "benchimage.h"
#include "core/hexview.h"
#include "disks/diskmanager.h"
#include "disks/imagedisk.h"

namespace {

using vestrel::bench::ImageSize;
using vestrel::bench::MadeImage;
using vestrel::bench::RunProgram;
using vestrel::bench::RunResult;

const std::string kPattern = "VESTREL-HEXBENCH";
constexpr int kPlanted = 64;

// Random bytes with the pattern at kPlanted places spread over the image.
const MadeImage& SearchImage()
{
    static const MadeImage image("hexsearch", "random.img", [](const auto&, const std::filesystem::path& path) {
        std::vector<char> chunk(vestrel::bench::ChunkSize);
        std::mt19937_64 random(45);
        std::ofstream out(path, std::ios::binary);
        const int64_t every = ImageSize / kPlanted;
        for (int64_t done = 0; done < ImageSize; done += static_cast<int64_t>(chunk.size())) {
            for (size_t i = 0; i < chunk.size(); i += 8) {
                const uint64_t value = random();
                std::memcpy(chunk.data() + i, &value, 8);
            }
            if (done % every == 0) std::memcpy(chunk.data() + 1000, kPattern.data(), kPattern.size());
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        return static_cast<bool>(out);
    });
    return image;
}

void BM_HexSearch(benchmark::State& state)
{
    const MadeImage& image = SearchImage();
    if (!image.readyFor(state)) return;
    int64_t hits = 0;
    for (auto _ : state) {
        vestrel::TImageDisk disk(image.image().string());
        vestrel::TDiskStream stream(&disk);
        vestrel::THexSearch search;
        hits = 0;
        search.OnFound = [&](int32_t, int64_t) { ++hits; };
        search.StopRequested = false;
        search.Search(&stream, kPattern);
    }
    if (hits != kPlanted) state.SkipWithError("the search missed planted patterns");
    state.SetBytesProcessed(state.iterations() * ImageSize);
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_HexSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GrepPeer(benchmark::State& state)
{
    const MadeImage& image = SearchImage();
    if (!image.readyFor(state)) return;
    for (auto _ : state) {
        // Its count is printed: grep stops at the first match when its
        // output goes to /dev/null.
        const RunResult result = RunProgram({"grep", "-c", "-obUaP", kPattern, image.image().string()});
        if (result != RunResult::Succeeded) {
            state.SkipWithError(result == RunResult::NotStarted ? "grep not found" : "grep failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * ImageSize);
}
BENCHMARK(BM_GrepPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
