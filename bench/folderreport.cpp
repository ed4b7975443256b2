// SPDX-License-Identifier: GPL-3.0-or-later
// The text folder report of a FAT32 image with 100,000 files, beside mdir -/
// of the same image (its output thrown away, as the report's is). The image
// is made once per run with mkfs.fat and mcopy and removed at exit; both
// sides read it from the page cache and list every folder from the disk.
#include <benchmark/benchmark.h>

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

using vestrel::bench::Output;
using vestrel::bench::Succeeds;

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

// Small files of a few bytes: the report reads names, not data.
const vestrel::bench::MadeImage& ReportImage()
{
    static const vestrel::bench::MadeImage image("report", "report.img", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        std::vector<fs::path> folders;
        for (int d = 0; d < FolderCount; ++d) {
            const fs::path dir = source / ("DIR" + std::to_string(d));
            fs::create_directories(dir);
            for (int f = 0; f < FilesPerFolder; ++f) {
                std::ofstream out(dir / ("F" + std::to_string(f) + ".TXT"), std::ios::binary);
                out << f;
            }
            folders.push_back(dir);
        }
        const bool made = vestrel::bench::MakeFat32Image(file, folders, 1, 524288);
        fs::remove_all(source);
        return made;
    });
    return image;
}

void BM_FolderReportText(benchmark::State& state)
{
    const auto& bench = ReportImage();
    if (!bench.readyFor(state)) return;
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
    const auto& bench = ReportImage();
    if (!bench.readyFor(state)) return;
    for (auto _ : state) {
        if (!Succeeds({"mdir", "-/", "-i", bench.image().string(), "::/"}, Output::NoStandardOutput)) {
            state.SkipWithError("mdir failed");
            return;
        }
    }
}
BENCHMARK(BM_MdirAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
