// SPDX-License-Identifier: GPL-3.0-or-later
// Saving every file of a FAT volume whose chains are cross-linked into one
// long chain and loop (damaged_<MiB>.img of tests/fixtures/fat_chains.sh),
// beside the sound volume it was made from (sound_<MiB>.img) and beside
// mcopy -s of each, at 1, 64 and 1024 MiB. The save goes through the engine
// as the window starts it: the root's files, the deleted one among them,
// whose read builds the table of the clusters that live files own.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "benchimage.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "filesystems/fat.h"
#include "filesystems/registration.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::Succeeds;

const vestrel::bench::MadeImage& Images()
{
    static const vestrel::bench::MadeImage images("fatchains", "sound_1.img", [](const auto& folder, const fs::path&) {
        return Succeeds({"bash", std::string(VESTREL_SOURCE_DIR) + "/tests/fixtures/fat_chains.sh",
                         (folder / "fixture").string()});
    });
    return images;
}

fs::path ImageOf(const benchmark::State& state)
{
    const std::string kind = state.range(0) == 0 ? "sound_" : "damaged_";
    return Images().folder() / "fixture" / (kind + std::to_string(state.range(1)) + ".img");
}

void BM_SaveRootFiles(benchmark::State& state)
{
    if (!Images().readyFor(state)) return;
    vestrel::RegisterFileSystems();
    const fs::path image = ImageOf(state);
    vestrel::bench::WarmPageCache(image);
    const fs::path target = Images().folder() / "saved";
    int64_t bytes = 0;
    for (auto _ : state) {
        fs::create_directories(target);
        vestrel::TImageDisk disk(image.string());
        vestrel::TRecovery engine;
        if (!engine.setDisk(&disk)) {
            state.SkipWithError("no disk");
            return;
        }
        {
            vestrel::TFATVolume volume(engine.getDisk(), engine.FScanParams.get());
            if (!volume.mount(true)) {
                state.SkipWithError("mount failed");
                return;
            }
            volume.rootItem->addChildren(nullptr);
            vestrel::TVolumeItemList list(16);
            for (uint32_t i = 0; i < volume.rootItem->getChildCount(true); ++i)
                list.PushBack(volume.rootItem->getChild(i, true));
            engine.SavePath = target.string();
            engine.doSave(list);
            bytes += static_cast<int64_t>(engine.FSaveParams->processedBytes);
        }
        engine.setDisk(nullptr);
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SaveRootFiles)
    ->ArgsProduct({{0, 1}, {1, 64, 1024}})
    ->ArgNames({"damaged", "MiB"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// mcopy ends with an error on the damaged volumes (it finds the loop and
// the chains that end before their sizes) after saving what it could.
void BM_McopyAll(benchmark::State& state)
{
    if (!Images().readyFor(state)) return;
    const fs::path image = ImageOf(state);
    vestrel::bench::WarmPageCache(image);
    const fs::path target = Images().folder() / "mcopied";
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    for (auto _ : state) {
        fs::create_directories(target);
        vestrel::bench::RunProgram({"mcopy", "-s", "-n", "-i", image.string(), "::/", target.string()},
                                   vestrel::bench::Output::Silent);
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_McopyAll)
    ->ArgsProduct({{0, 1}, {1, 64, 1024}})
    ->ArgNames({"damaged", "MiB"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
