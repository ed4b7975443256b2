// SPDX-License-Identifier: GPL-3.0-or-later
// The NTFS analyser: a deleted-file scan of a 2 GiB NTFS image with 20,000
// files of which half were deleted, with the analysers the window proposes
// for a hard disk and with the NTFS analyser alone, each beside
// tsk_recover and dd over the same image in the same iteration: ours saves
// all it found, which on NTFS is the deleted files, and so does
// tsk_recover without -e (the same work, the ratio that counts);
// tsk_recover -e, which writes every file of the image, deleted or not,
// twice the files ours writes, runs in the same rounds for comparison;
// the lost-file and lost-volume scans of that image beside dd (neither side
// writes); a scan and save of the deleted files beside tsk_recover saving
// the deleted files (all from the page cache; both sides write into the
// bench's folder, and the counters say how many saved files are byte for
// byte the deleted ones, on both sides); and the peak memory of lost-file scans of the 256 MiB
// two-volume disk of the tests and of a 4 GiB disk of 16 copies of it,
// intact and with the boot sectors and $MFT heads gone (rebuilt from carved
// records), each scan in a child process of its own so that its peak is its
// alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "benchimage.h"
#include "benchlog.h"
#include "benchscan.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "filesystems/registration.h"
#include "ntfs/registration.h"
#include "signatures/registration.h"
#include "wizard/fsproposal.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::Median;
using vestrel::bench::Output;
using vestrel::bench::ScanBesideDdRounds;
using vestrel::bench::SecondsOf;
using vestrel::bench::Succeeds;

constexpr int FolderCount = 200;

// The deleted files' contents as the mounted volume shows them.
vestrel::bench::ContentSums& Deleted()
{
    static vestrel::bench::ContentSums sums;
    return sums;
}

// mkntfs and ntfs-3g make the volume; the files are copied in, then the
// folders d1, d3, ... are removed through the mount.
const vestrel::bench::MadeImage& DeletedImage()
{
    static const vestrel::bench::MadeImage image("ntfsscan", "deleted.img", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        const fs::path mount = folder / "mnt";
        const auto folders = vestrel::bench::WriteFileTree(source, FolderCount, 100, 29, 64 * 1024);
        fs::create_directories(mount);
        bool ready = Succeeds({"truncate", "-s", "2G", file.string()}) &&
                     Succeeds({"mkntfs", "-F", "-f", "-q", "-c", "4096", file.string()}) &&
                     Succeeds({"ntfs-3g", file.string(), mount.string()});
        if (ready) {
            bool filled = Succeeds({"cp", "-r", (source / ".").string(), mount.string()});
            filled = Succeeds({"umount", mount.string()}) && filled;
            filled = filled && Succeeds({"ntfs-3g", file.string(), mount.string()});
            // The bytes of the files to delete as the mounted volume shows
            // them just before the delete, not as the source tree holds them.
            for (size_t d = 1; filled && d < folders.size(); d += 2) Deleted().addTree(mount / folders[d].filename());
            for (size_t d = 1; filled && d < folders.size(); d += 2)
                filled = Succeeds({"rm", "-r", (mount / folders[d].filename()).string()});
            ready = Succeeds({"umount", mount.string()}) && filled;
        }
        fs::remove_all(source);
        return ready;
    });
    return image;
}

int64_t ExactFiles(const fs::path& target) { return Deleted().exactBelow(target); }

using vestrel::bench::QuietListener;

// One NTFS scan of the given type over disk.
void ScanNtfs(vestrel::TRecovery& engine, vestrel::TDisk& disk, QuietListener& listener, vestrel::TScanType type,
              vestrel::TFileSystemSet fileSystems = vestrel::FileSystemBit(vestrel::TFileSystemType::NTFS))
{
    engine.setDisk(&disk);
    engine.setListener(&listener);
    engine.scanType = type;
    engine.fileSystems = fileSystems;
    engine.doScan();
}

vestrel::TVolumeItem* ChildNamed(vestrel::TVolumeItem* folder, const std::string& name)
{
    for (uint32_t i = 0; folder && i < folder->getChildCount(true); ++i)
        if (folder->getChild(i, true)->name == name) return folder->getChild(i, true);
    return nullptr;
}

// The deleted-file scan and the save of everything it found, with the file
// systems the window proposes for a hard disk (argument 1) or NTFS alone
// (0), beside tsk_recover, tsk_recover -e and dd in the same round.
void BM_NtfsDeletedScanBesidePeers(benchmark::State& state)
{
    vestrel::bench::DeletedScanBench(state, DeletedImage(), "could not make the image (needs root and ntfs-3g)",
                                     vestrel::TFileSystemType::NTFS, Deleted(),
                                     {vestrel::bench::TskRecoverDeleted(), vestrel::bench::TskRecoverAll()});
}
BENCHMARK(BM_NtfsDeletedScanBesidePeers)
    ->Arg(1)->Arg(0)->ArgName("window_defaults")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

// The lost-file (argument 2) and lost-volume (3) scans of the same image
// with the file systems the window proposes for a hard disk, each beside dd
// reading the image once in the same iteration, taking turns to go first;
// the ratio is the median of the rounds' own ratios.
void BM_NtfsLostScanBesideDd(benchmark::State& state)
{
    const auto& image = DeletedImage();
    if (!image.readyFor(state, "could not make the image (needs root and ntfs-3g)")) return;
    vestrel::bench::TQuietLog quiet;
    vestrel::RegisterFileSystems();
    vestrel::RegisterNTFS();
    vestrel::RegisterSignatureScan();
    const auto type = static_cast<vestrel::TScanType>(state.range(0));
    const vestrel::TFileSystemSet fileSystems = vestrel::ParseFileSystemList(vestrel::DefaultFileSystemList(0));
    ScanBesideDdRounds rounds(image.image());
    uint32_t volumes = 0;
    for (auto _ : state) {
        rounds.run(state, [&] {
            vestrel::TImageDisk disk(image.image().string());
            QuietListener listener;
            vestrel::TRecovery engine;
            ScanNtfs(engine, disk, listener, type, fileSystems);
            volumes = engine.getVolumeCount();
            engine.setDisk(nullptr);
        });
    }
    rounds.report(state);
    state.counters["volumes"] = volumes;
}
BENCHMARK(BM_NtfsLostScanBesideDd)
    ->Arg(static_cast<int>(vestrel::TScanType::scanLostFiles))
    ->Arg(static_cast<int>(vestrel::TScanType::scanLostVolumes))
    ->ArgName("scan_type")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

void BM_NtfsDeletedScanAndSave(benchmark::State& state)
{
    const auto& image = DeletedImage();
    if (!image.readyFor(state, "could not make the image (needs root and ntfs-3g)")) return;
    vestrel::RegisterNTFS();
    const fs::path target = image.folder() / "saved";
    int64_t exact = 0;
    for (auto _ : state) {
        fs::create_directories(target);
        vestrel::TImageDisk disk(image.image().string());
        QuietListener listener;
        vestrel::TRecovery engine;
        ScanNtfs(engine, disk, listener, vestrel::TScanType::scanDeletedFiles);
        vestrel::TVolumeItem* deleted = ChildNamed(engine.getRootItem(), "NTFS deleted");
        if (!deleted) {
            state.SkipWithError("no \"NTFS deleted\" folder");
            return;
        }
        engine.SavePath = target.string();
        vestrel::TVolumeItemList list(1);
        list.PushBack(deleted);
        engine.doSave(list);
        state.PauseTiming();
        exact = ExactFiles(target);
        fs::remove_all(target);
        state.ResumeTiming();
    }
    state.counters["exact"] = static_cast<double>(exact);
    state.counters["deleted"] = static_cast<double>(Deleted().size());
}
BENCHMARK(BM_NtfsDeletedScanAndSave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TskRecoverDeleted(benchmark::State& state)
{
    const auto& image = DeletedImage();
    if (!image.readyFor(state, "could not make the image (needs root and ntfs-3g)")) return;
    const fs::path target = image.folder() / "tsk";
    const std::vector<std::string> args = {"tsk_recover", image.image().string(), target.string()};
    vestrel::bench::TimePeerCopy(state, target, args, "tsk_recover failed");
    fs::create_directories(target);
    Succeeds(args, Output::NoStandardOutput);
    state.counters["exact"] = static_cast<double>(ExactFiles(target));
    state.counters["deleted"] = static_cast<double>(Deleted().size());
    fs::remove_all(target);
}
BENCHMARK(BM_TskRecoverDeleted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A disk of the tests' fixture script: the intact two-volume disk, or its
// copy whose boot sectors and $MFT heads are gone, which only the carved
// records and index blocks describe (the pools fill); each alone or as 16
// copies one after the other.
using vestrel::bench::MadeImage;

MadeImage FixtureDisk(const std::string& name, const std::string& file)
{
    return MadeImage(name, file, [file](const auto& folder, const fs::path& made) {
        const fs::path fixture = folder / "fixture";
        const bool ok =
            Succeeds({"bash", std::string(VESTREL_SOURCE_DIR) + "/tests/fixtures/ntfs_lost.sh", fixture.string()}) &&
            fs::exists(fixture / file);
        if (ok) fs::rename(fixture / file, made);
        fs::remove_all(fixture);
        return ok;
    });
}

MadeImage SixteenCopies(const MadeImage& one, const std::string& name, const std::string& file)
{
    return MadeImage(name, file, [&one](const auto&, const fs::path& made) {
        const uintmax_t size = fs::exists(one.image()) ? fs::file_size(one.image()) : 0;
        bool ok = size > 0;
        for (int i = 0; ok && i < 16; ++i)
            ok = Succeeds({"dd", "if=" + one.image().string(), "of=" + made.string(), "bs=1M",
                           "seek=" + std::to_string(i * (size >> 20)), "conv=notrunc,sparse", "status=none"});
        return ok;
    });
}

const MadeImage& LostDisk(int copies, bool carved)
{
    static const MadeImage intact = FixtureDisk("ntfslost1", "disk.img");
    static const MadeImage intact16 = SixteenCopies(intact, "ntfslost16", "disk16.img");
    static const MadeImage headless = FixtureDisk("ntfscarved1", "nomfthead.img");
    static const MadeImage headless16 = SixteenCopies(headless, "ntfscarved16", "nomfthead16.img");
    if (carved) return copies == 1 ? headless : headless16;
    return copies == 1 ? intact : intact16;
}

// Peak resident memory of a lost-file scan of the disk, in a child process,
// and the volumes the engine keeps.
void BM_NtfsLostFileScanPeakMemory(benchmark::State& state)
{
    const auto& image = LostDisk(static_cast<int>(state.range(0)), state.range(1) != 0);
    if (!image.readyFor(state, "could not make the disk (needs root and ntfs-3g)")) return;
    long peakKiB = 0;
    int volumes = 0;
    for (auto _ : state) {
        const pid_t child = fork();
        if (child == 0) {
            vestrel::RegisterNTFS();
            vestrel::TImageDisk disk(image.image().string());
            QuietListener listener;
            vestrel::TRecovery engine;
            ScanNtfs(engine, disk, listener, vestrel::TScanType::scanLostFiles);
            _exit(static_cast<int>(std::min<uint32_t>(engine.getVolumeCount(), 255)));
        }
        int status = 0;
        rusage usage{};
        if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status)) {
            state.SkipWithError("the scan did not end");
            return;
        }
        peakKiB = usage.ru_maxrss;
        volumes = WEXITSTATUS(status);
    }
    state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
    state.counters["volumes"] = volumes;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(fs::file_size(image.image())));
}
BENCHMARK(BM_NtfsLostFileScanPeakMemory)
    ->ArgsProduct({{1, 16}, {0, 1}})
    ->ArgNames({"copies", "carved"})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
