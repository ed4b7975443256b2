// SPDX-License-Identifier: GPL-3.0-or-later
// Deleted files that new files wrote over, on the two volumes a user meets
// most (overwritten_files.sh makes them): a FAT32 camera card of 2200 MiB
// with 32 KiB clusters whose 200 photos were deleted before 20 new ones
// were taken, and an NTFS volume of 64 MiB with 100 of 120 files deleted
// and 15 MB written after (as root with FUSE). The deleted-files scan of
// each, beside dd reading the image in the same rounds; the counters say
// how many deleted files it lists, how many The Sleuth Kit's allocation
// finds overwritten, how many of those are marked and how many intact ones
// are marked (0), and what holding every deleted file against a fresh copy
// of the volume's allocation costs (mark_s). The lost-file scan of the NTFS
// and exFAT volumes, intact and rebuilt from what it finds (boot sectors
// zeroed; for NTFS also record 0 of $MFT and $MFTMirr), lists and marks
// them alike.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "benchimage.h"
#include "benchscan.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "filesystems/registration.h"
#include "ntfs/registration.h"

namespace {

namespace fs = std::filesystem;

// The fixture script's images, made once into the bench's folder.
const vestrel::bench::MadeImage& Images()
{
    static const vestrel::bench::MadeImage images(
        "overwritten", "made/camera.img", [](const auto& folder, const fs::path&) {
            const std::string script = std::string(VESTREL_SOURCE_DIR) + "/tests/fixtures/overwritten_files.sh";
            return vestrel::bench::Succeeds({"bash", script, (folder.path() / "made").string()},
                                            vestrel::bench::Output::Silent);
        });
    return images;
}

// First disk sector of each deleted file that overwritten_truth.py lists,
// and whether any block of it is in use now.
std::map<int64_t, bool> Truth(const fs::path& image)
{
    std::map<int64_t, bool> overwritten;
    std::ifstream lines(image.string() + ".truth");
    int64_t sector = 0, blocks = 0, inUse = 0;
    std::string path;
    while (lines >> sector >> blocks >> inUse >> path) overwritten[sector] = inUse > 0;
    return overwritten;
}

void CollectDeletedFiles(vestrel::TVolumeItem* folder, std::vector<vestrel::TVolumeItem*>& files, int depth = 0)
{
    if (depth > 64) return;
    if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        vestrel::TVolumeItem* child = folder->getChild(i, true);
        if (!child) continue;
        if (child->isContainer())
            CollectDeletedFiles(child, files, depth + 1);
        else if (child->isDeleted())
            files.push_back(child);
    }
}

// name: the image scanned; truthOf: the one whose truth it has, where it
// is a copy with structures zeroed.
void ScanOfOverwrittenFiles(benchmark::State& state, const std::string& name, vestrel::TFileSystemType type,
                            vestrel::TScanType scanType, const std::string& truthOf)
{
    const auto& images = Images();
    if (!images.readyFor(state, "overwritten_files.sh failed")) return;
    const fs::path image = images.image().parent_path() / name;
    if (!fs::exists(image)) {
        state.SkipWithError("the image was not made (no root or no FUSE)");
        return;
    }
    vestrel::RegisterFileSystems();
    vestrel::RegisterNTFS();
    vestrel::bench::WarmPageCache(image);
    const std::map<int64_t, bool> truth = Truth(image.parent_path() / truthOf);
    vestrel::bench::ScanBesideDdRounds rounds(image);
    vestrel::bench::QuietListener listener;
    int64_t listed = 0, overwritten = 0, marked = 0, intactMarked = 0;
    std::vector<double> markSeconds;
    for (auto _ : state) {
        vestrel::TImageDisk disk(image.string());
        vestrel::TRecovery engine;
        engine.setListener(&listener);
        engine.setDisk(&disk);
        engine.scanType = scanType;
        engine.fileSystems = vestrel::FileSystemBit(type);
        rounds.run(state, [&] { engine.doScan(); });
        std::vector<vestrel::TVolumeItem*> files;
        if (engine.getRootItem()) CollectDeletedFiles(engine.getRootItem(), files);
        listed = overwritten = marked = intactMarked = 0;
        for (vestrel::TVolumeItem* file : files) {
            const auto known = truth.find(file->getFirstDataBlock());
            if (known == truth.end()) continue;
            ++listed;
            overwritten += known->second ? 1 : 0;
            const bool damaged = file->getOverwrittenPercent() > 0;
            marked += damaged && known->second ? 1 : 0;
            intactMarked += damaged && !known->second ? 1 : 0;
        }
        // The scan measured them already; measured again against a fresh
        // copy of the allocation, the work costs what a scan adds for it.
        markSeconds.push_back(vestrel::bench::SecondsOf([&] {
            std::map<vestrel::TVolume*, std::unique_ptr<vestrel::TAllocationSnapshot>> allocations;
            for (vestrel::TVolumeItem* file : files) {
                vestrel::TVolume* volume = file->volume;
                auto& allocation = allocations[volume];
                if (!allocation)
                    allocation = std::make_unique<vestrel::TAllocationSnapshot>(
                        [volume](int64_t block) { return volume->isAllocationBlockUsed(block); },
                        volume->getAllocationBlockEnd());
                vestrel::TBlockStretches stretches;
                if (file->listDataBlocks(stretches)) benchmark::DoNotOptimize(MeasureOverwritten(*allocation, stretches));
            }
        }));
    }
    state.counters["deleted"] = static_cast<double>(truth.size());
    state.counters["listed"] = static_cast<double>(listed);
    state.counters["overwritten"] = static_cast<double>(overwritten);
    state.counters["marked"] = static_cast<double>(marked);
    state.counters["intact_marked"] = static_cast<double>(intactMarked);
    state.counters["mark_s"] = vestrel::bench::Median(markSeconds);
    rounds.report(state);
}

void DeletedScanOfOverwrittenFiles(benchmark::State& state, const std::string& name, vestrel::TFileSystemType type)
{
    ScanOfOverwrittenFiles(state, name, type, vestrel::TScanType::scanDeletedFiles, name);
}

void LostScanOfOverwrittenFiles(benchmark::State& state, const std::string& name, vestrel::TFileSystemType type,
                                const std::string& truthOf)
{
    ScanOfOverwrittenFiles(state, name, type, vestrel::TScanType::scanLostFiles, truthOf);
}

void BM_CameraCard(benchmark::State& state)
{
    DeletedScanOfOverwrittenFiles(state, "camera.img", vestrel::TFileSystemType::FAT);
}
BENCHMARK(BM_CameraCard)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Ntfs64MiB(benchmark::State& state)
{
    DeletedScanOfOverwrittenFiles(state, "ntfs64.img", vestrel::TFileSystemType::NTFS);
}
BENCHMARK(BM_Ntfs64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Ntfs64MiBLostScan(benchmark::State& state)
{
    LostScanOfOverwrittenFiles(state, "ntfs64.img", vestrel::TFileSystemType::NTFS, "ntfs64.img");
}
BENCHMARK(BM_Ntfs64MiBLostScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_NtfsRebuiltFromIndexBlocksLostScan(benchmark::State& state)
{
    LostScanOfOverwrittenFiles(state, "ntfs_nomft.img", vestrel::TFileSystemType::NTFS, "ntfs.img");
}
BENCHMARK(BM_NtfsRebuiltFromIndexBlocksLostScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ExfatRebuiltFromRootLostScan(benchmark::State& state)
{
    LostScanOfOverwrittenFiles(state, "exfat_noboot.img", vestrel::TFileSystemType::ExFAT, "exfat.img");
}
BENCHMARK(BM_ExfatRebuiltFromRootLostScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
