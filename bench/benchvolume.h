// The benchmark that every file system shares: mount an image, list every
// folder and read every file in 4 MiB pieces, as a save of the whole volume
// would.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "disks/imagedisk.h"
#include "engine/params.h"
#include "engine/volumes.h"

namespace vestrel::bench {

constexpr uint32_t ReadChunk = 4 << 20;

struct ReadTotals {
    int64_t bytes = 0;
    int64_t files = 0;
    // A failed read would be timed as a fast one.
    bool failed = false;
};

// Lists the folder and everything below it, reads every file and frees
// each folder's children once walked.
inline void ReadAllFiles(TVolumeItem* folder, std::vector<char>& buffer, ReadTotals& totals)
{
    std::function<void(TVolumeItem*)> walk = [&](TVolumeItem* current) {
        current->addChildren(nullptr);
        for (uint32_t i = 0; i < current->getChildCount(true); ++i) {
            TVolumeItem* item = current->getChild(i, true);
            if (item->isContainer()) {
                walk(item);
                continue;
            }
            for (int64_t offset = 0; offset < item->getSize(); offset += ReadChunk) {
                const auto count = static_cast<int32_t>(std::min<int64_t>(ReadChunk, item->getSize() - offset));
                if (item->readfileAt(buffer.data(), count, offset) != count) totals.failed = true;
                benchmark::DoNotOptimize(buffer.data());
                totals.bytes += count;
            }
            ++totals.files;
        }
        current->clearChildren();
    };
    walk(folder);
}

// Each iteration mounts the image with a volume of the given class and reads
// all of it; bytes per second and files per iteration are reported.
template <class VolumeClass>
void MountListAndReadAll(benchmark::State& state, const std::filesystem::path& image)
{
    std::vector<char> buffer(ReadChunk);
    ReadTotals totals;
    for (auto _ : state) {
        TImageDisk disk(image.string());
        disk.open(false);
        TScanParams params(0);
        VolumeClass volume(&disk, &params);
        if (!volume.mount(true)) {
            state.SkipWithError("mount failed");
            return;
        }
        ReadAllFiles(volume.rootItem, buffer, totals);
        disk.close();
        if (totals.failed) {
            state.SkipWithError("a file could not be read");
            return;
        }
    }
    state.SetBytesProcessed(totals.bytes);
    state.counters["files"] =
        benchmark::Counter(static_cast<double>(totals.files) / static_cast<double>(state.iterations()));
}

}  // namespace vestrel::bench
