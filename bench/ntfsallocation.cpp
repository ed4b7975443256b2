// SPDX-License-Identifier: GPL-3.0-or-later
// The cluster allocation of a large NTFS volume rebuilt from its live
// records where $Bitmap is lost. The volume is 2000 MiB (mkntfs -Q, 512-byte
// clusters, the most clusters a volume of that size can have): 2,000 small
// files in 20 folders written through ntfs-3g and 7 files of 250 MiB whose
// clusters ntfsfallocate takes (3.6 million clusters in use in runs of up
// to hundreds of thousands, a few MiB of image on the disk); its copy has
// record 6 ($Bitmap) zeroed.
//
// Both cases run the deleted-file scan: the intact volume reads its
// $Bitmap, the copy reads every record in use once and marks the clusters
// of their runs. The peer in the same rounds is ntfsresize --info, which
// does that same work: it reads every record in use, marks the clusters of
// the runs of each of its attributes in an allocation of its own, and then
// holds that against $Bitmap (and notes where the last files lie, for the
// size it could shrink to). It runs on the intact volume (it will not open
// one without $Bitmap), for the same records and runs. The counters give
// the clusters our allocation holds in use (in the copy fewer by $Bitmap's
// own 1,000, which no record left names), the same as ntfsresize prints
// them (MB of 10^6 bytes rounded up, and the share of the volume to a tenth
// of a percent: it counts no finer), ntfsresize's own figures for the
// intact volume, and the rounds' medians.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchimage.h"
#include "benchscan.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "ntfs/ntfsvolume.h"
#include "ntfs/registration.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::MadeImage;
using vestrel::bench::Succeeds;

constexpr int64_t VolumeBytes = int64_t{2000} << 20;
constexpr int64_t ClusterBytes = 512;
constexpr int LargeFiles = 7;

const MadeImage& IntactImage()
{
    static const MadeImage image("ntfsallocation", "intact.img", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        const fs::path mount = folder / "mnt";
        vestrel::bench::WriteFileTree(source, 20, 100, 90, 2048);
        fs::create_directories(mount);
        bool ok = Succeeds({"truncate", "-s", std::to_string(VolumeBytes), file.string()}) &&
                  Succeeds({"mkntfs", "-F", "-f", "-Q", "-q", "-c", std::to_string(ClusterBytes), file.string()},
                           vestrel::bench::Output::Silent) &&
                  Succeeds({"ntfs-3g", file.string(), mount.string()});
        if (ok) {
            ok = Succeeds({"cp", "-r", (source / ".").string(), mount.string()});
            for (int i = 0; ok && i < LargeFiles; ++i)
                ok = Succeeds({"touch", (mount / ("large" + std::to_string(i))).string()});
            ok = Succeeds({"umount", mount.string()}) && ok;
        }
        for (int i = 0; ok && i < LargeFiles; ++i)
            ok = Succeeds({"ntfsfallocate", "-f", "-l", "250M", file.string(), "large" + std::to_string(i)},
                          vestrel::bench::Output::Silent);
        fs::remove_all(source);
        return ok;
    });
    return image;
}

bool ZeroBytes(const fs::path& file, int64_t offset, size_t count)
{
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(offset);
    const std::vector<char> zeros(count, 0);
    out.write(zeros.data(), static_cast<std::streamsize>(count));
    return static_cast<bool>(out);
}

const MadeImage& BitmapRecordZeroedImage()
{
    static const MadeImage image("ntfsallocationzeroed", "zeroed.img", [](const auto&, const fs::path& file) {
        const fs::path intact = IntactImage().image();
        if (!fs::exists(intact) || !Succeeds({"cp", "--sparse=always", intact.string(), file.string()})) return false;
        std::vector<char> boot(512);
        std::ifstream(file, std::ios::binary).read(boot.data(), 512);
        int64_t mftLcn = 0;
        std::memcpy(&mftLcn, boot.data() + 0x30, 8);
        // Records of 1 KiB: record 6 lies 6 KiB into $MFT.
        return ZeroBytes(file, mftLcn * ClusterBytes + 6 * 1024, 1024);
    });
    return image;
}

// The space in use that ntfsresize --info prints for the image, "<MB> MB
// (<percent>%)": its count of the clusters its walk found in use. Zeros
// where it does not print one.
std::pair<double, double> PeerSpaceInUse(const fs::path& image)
{
    const fs::path listing =
        fs::temp_directory_path() / ("vestrel-bench-ntfsresize-" + std::to_string(getpid()) + ".txt");
    std::pair<double, double> inUse{0, 0};
    if (Succeeds({"sh", "-c", "exec ntfsresize --info --no-progress-bar \"$0\" > \"$1\"", image.string(),
                  listing.string()},
                 vestrel::bench::Output::Silent)) {
        std::ifstream in(listing);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("Space in use")) {
                std::sscanf(line.c_str(), "Space in use : %lf MB (%lf%%)", &inUse.first, &inUse.second);
                break;
            }
    }
    std::error_code ignored;
    fs::remove(listing, ignored);
    return inUse;
}

void BM_NtfsAllocationRebuild(benchmark::State& state)
{
    const bool zeroed = state.range(0) != 0;
    const MadeImage& image = zeroed ? BitmapRecordZeroedImage() : IntactImage();
    if (!image.readyFor(state, "could not make the volume (needs root, ntfs-3g and ntfsfallocate)")) return;
    vestrel::RegisterNTFS();
    const std::vector<std::string> peer = {"ntfsresize", "--info", "--no-progress-bar",
                                           IntactImage().image().string()};
    vestrel::bench::QuietListener listener;
    std::vector<double> ours, peers;
    int64_t inUse = 0, total = 0;
    for (auto _ : state) {
        double peerSeconds = 0;
        bool peerRan = true;
        const auto runPeer = [&] {
            peerSeconds = vestrel::bench::SecondsOf(
                [&] { peerRan = Succeeds(peer, vestrel::bench::Output::Silent); });
        };
        // Turns: the peer first in odd rounds.
        if (ours.size() % 2 == 1) runPeer();
        vestrel::TImageDisk disk(image.image().string());
        vestrel::TRecovery engine;
        engine.setListener(&listener);
        engine.setDisk(&disk);
        engine.scanType = vestrel::TScanType::scanDeletedFiles;
        engine.fileSystems = vestrel::FileSystemBit(vestrel::TFileSystemType::NTFS);
        ours.push_back(vestrel::bench::SecondsOf([&] { engine.doScan(); }));
        if (ours.size() % 2 == 1) runPeer();
        if (!peerRan) {
            state.SkipWithError("ntfsresize failed");
            return;
        }
        peers.push_back(peerSeconds);
        // The volume the deleted files were listed from.
        vestrel::TVolumeItem* item = engine.getRootItem();
        for (int depth = 0; item && !item->volume && item->getChildCount(true) > 0 && depth < 4; ++depth)
            item = item->getChild(0, true);
        inUse = 0;
        if (auto* volume = item ? dynamic_cast<vestrel::TNTFSVolume*>(item->volume) : nullptr) {
            total = volume->getTotalClusterCount();
            for (int64_t cluster = 0; cluster < volume->getAllocationBlockEnd(); ++cluster)
                inUse += volume->isAllocationBlockUsed(cluster);
        }
    }
    const auto [peerMB, peerPercent] = PeerSpaceInUse(IntactImage().image());
    state.counters["clusters_in_use"] = static_cast<double>(inUse);
    state.counters["in_use_MB"] = static_cast<double>((inUse * ClusterBytes + 999999) / 1000000);
    state.counters["in_use_pct"] =
        total > 0 ? std::round(1000.0 * static_cast<double>(inUse) / static_cast<double>(total)) / 10 : 0;
    state.counters["ntfsresize_MB"] = peerMB;
    state.counters["ntfsresize_pct"] = peerPercent;
    state.counters["ours_s"] = vestrel::bench::Median(ours);
    state.counters["ntfsresize_s"] = vestrel::bench::Median(peers);
}
BENCHMARK(BM_NtfsAllocationRebuild)
    ->ArgName("bitmap_record_zeroed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(15);

// The marking alone, on the runs of the volume above: 7 files of 512,000
// clusters and 2,000 of 4, over 4,096,000 clusters; a run's bits set a
// word at a time (ours) and one at a time (the way it was). Both leave the
// same bitmap; the counter gives the clusters marked.
void BM_NtfsMarkClusterRuns(benchmark::State& state)
{
    const bool bitAtATime = state.range(0) != 0;
    constexpr int64_t clusters = VolumeBytes / ClusterBytes;
    std::vector<std::pair<int64_t, int64_t>> runs;
    for (int64_t i = 0; i < LargeFiles; ++i) runs.emplace_back(100000 + i * 520000 + 3, 512000);
    for (int64_t i = 0; i < 2000; ++i) runs.emplace_back(40000 + i * 29, 4);
    int64_t marked = 0;
    for (auto _ : state) {
        std::vector<uint8_t> bitmap(static_cast<size_t>((clusters + 7) / 8));
        marked = 0;
        for (const auto& [first, length] : runs) {
            if (!bitAtATime) {
                marked += vestrel::TNTFSVolume::markClusterRange(bitmap, first, first + length);
                continue;
            }
            for (int64_t cluster = first; cluster < first + length; ++cluster) {
                uint8_t& byte = bitmap[static_cast<size_t>(cluster >> 3)];
                const auto bit = static_cast<uint8_t>(1u << (cluster & 7));
                marked += (byte & bit) ? 0 : 1;
                byte |= bit;
            }
        }
        benchmark::DoNotOptimize(bitmap.data());
    }
    state.counters["clusters_marked"] = static_cast<double>(marked);
}
BENCHMARK(BM_NtfsMarkClusterRuns)->ArgName("bit_at_a_time")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
