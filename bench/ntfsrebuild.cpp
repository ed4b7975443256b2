// SPDX-License-Identifier: GPL-3.0-or-later
// Listing an NTFS volume rebuilt from carved records after a lost-file scan,
// against listing the same volume intact. The image is one 320 MiB volume
// (mkntfs, filled with 50,000 files of up to 4 KiB through ntfs-3g); its
// carved copy has both boot sectors and the first cluster of $MFT zeroed, so
// that only the carved records and index blocks describe it.
//
// Each case runs in a child process of its own (its peak is its alone):
//   intact: mount the volume and list its whole tree;
//   carved: the lost-file scan of the carved copy, then the whole tree of
//           every volume it rebuilt.
// Both sides list the same tree and nothing else; the counters give the
// files listed, the bytes the process read (/proc/self/io) against the
// image's size (all of them, and those of the listing alone), the heap
// bytes per listed file once the tree is listed (all of them, the scan's
// pools and disk cache included, and those the listing added), the peak
// resident memory, and the heap extrapolated to 10 million found files.
// dd reads the image beside each case in the same iteration as the peer
// that reads the image once.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchimage.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "ntfs/ntfsvolume.h"
#include "ntfs/registration.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::MadeImage;
using vestrel::bench::Succeeds;

constexpr int FolderCount = 100;
constexpr int FilesPerFolder = 500;

class QuietListener : public vestrel::IRecoveryEventListener {
public:
    bool RecoveryProgress(double) override { return true; }
    void RecoveryMessage(vestrel::TLogLevel, const std::string&) override {}
    void RecoveryThreadFinished(vestrel::TRecoveryThread*) override {}
    void RecoveryStatusText(const std::string&) override {}
    int32_t RecoveryQuestion(const std::string&) override { return vestrel::answer::yesToAll; }
    void diskListChanged() override {}
    void RecoveryItemChanged(vestrel::TVolumeItem*) override {}
    void RecoveryTranslate(const std::string& key, std::string& text) override { text = key; }
    void RecoveryInfoMsg(const std::string&, int32_t) override {}
    int32_t RecoveryDiskFull(const std::string&, uint64_t) override { return vestrel::answer::diskFullStop; }
    void RecoveryStatistic(const vestrel::TRecoveryStatistic&) override {}
};

const MadeImage& IntactImage()
{
    static const MadeImage image("ntfsrebuild", "intact.img", [](const auto& folder, const fs::path& file) {
        const fs::path source = folder / "src";
        const fs::path mount = folder / "mnt";
        vestrel::bench::WriteFileTree(source, FolderCount, FilesPerFolder, 62, 4096);
        fs::create_directories(mount);
        bool ok = Succeeds({"truncate", "-s", "320M", file.string()}) &&
                  Succeeds({"mkntfs", "-F", "-f", "-q", "-c", "4096", file.string()}) &&
                  Succeeds({"ntfs-3g", file.string(), mount.string()});
        if (ok) {
            ok = Succeeds({"cp", "-r", (source / ".").string(), mount.string()});
            ok = Succeeds({"umount", mount.string()}) && ok;
        }
        fs::remove_all(source);
        return ok;
    });
    return image;
}

void Zero(const fs::path& file, int64_t offset, size_t count)
{
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(offset);
    const std::vector<char> zeros(count, 0);
    out.write(zeros.data(), static_cast<std::streamsize>(count));
}

const MadeImage& CarvedImage()
{
    static const MadeImage image("ntfsrebuildcarved", "carved.img", [](const auto&, const fs::path& file) {
        const fs::path intact = IntactImage().image();
        if (!fs::exists(intact) || !Succeeds({"cp", "--sparse=always", intact.string(), file.string()})) return false;
        std::vector<uint8_t> boot(512);
        {
            std::ifstream in(file, std::ios::binary);
            in.read(reinterpret_cast<char*>(boot.data()), 512);
        }
        const uint32_t cluster = uint32_t{static_cast<uint16_t>(boot[0x0B] | boot[0x0C] << 8)} * boot[0x0D];
        int64_t mftLcn = 0;
        std::memcpy(&mftLcn, boot.data() + 0x30, 8);
        const auto size = static_cast<int64_t>(fs::file_size(file));
        Zero(file, 0, 512);
        Zero(file, size - 512, 512);
        Zero(file, mftLcn * cluster, cluster);
        return true;
    });
    return image;
}

// Files and folders below folder, each folder listed once.
int64_t ListTree(vestrel::TVolumeItem* folder, int depth = 0)
{
    if (!folder || depth > 64) return 0;
    if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
    int64_t items = 0;
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        vestrel::TVolumeItem* child = folder->getChild(i, true);
        items += child->isContainer() ? ListTree(child, depth + 1) : 1;
    }
    return items;
}

int64_t BytesReadSoFar()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Bytes the allocator hands out, from its arenas and its own mappings.
int64_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

struct Figures {
    int64_t files = 0;
    int64_t bytesRead = 0;
    // Of them, read by the listing after the scan (or the mount).
    int64_t listingBytesRead = 0;
    // Heap bytes the listing added.
    int64_t listingHeapBytes = 0;
    int64_t heapBytes = 0;
};

// The case in a child process: its figures through a pipe, its peak from
// wait4.
bool RunChild(bool carved, const fs::path& image, Figures& figures, long& peakKiB)
{
    int channel[2];
    if (pipe(channel) != 0) return false;
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        vestrel::RegisterNTFS();
        const int64_t heapBefore = HeapInUse();
        const int64_t readBefore = BytesReadSoFar();
        vestrel::TImageDisk disk(image.string());
        Figures found;
        if (carved) {
            QuietListener listener;
            vestrel::TRecovery engine;
            engine.setDisk(&disk);
            engine.setListener(&listener);
            engine.scanType = vestrel::TScanType::scanLostFiles;
            engine.fileSystems = vestrel::FileSystemBit(vestrel::TFileSystemType::NTFS);
            engine.doScan();
            const int64_t readByScan = BytesReadSoFar();
            const int64_t heapOfScan = HeapInUse();
            for (uint32_t i = 0; i < engine.getVolumeCount(); ++i)
                if (auto* volume = dynamic_cast<vestrel::TNTFSVolume*>(engine.getVolume(i)))
                    found.files += ListTree(volume->rootItem);
            found.heapBytes = HeapInUse() - heapBefore;
            found.bytesRead = BytesReadSoFar() - readBefore;
            found.listingBytesRead = BytesReadSoFar() - readByScan;
            found.listingHeapBytes = HeapInUse() - heapOfScan;
            (void)!write(channel[1], &found, sizeof found);
            _exit(0);
        }
        disk.open(false);
        vestrel::TScanParams params(0);
        vestrel::TNTFSVolume volume(&disk, &params);
        const int64_t readByMount = volume.mount(true) ? BytesReadSoFar() : 0;
        const int64_t heapOfMount = HeapInUse();
        if (readByMount > 0) found.files = ListTree(volume.rootItem);
        found.listingBytesRead = BytesReadSoFar() - readByMount;
        found.listingHeapBytes = HeapInUse() - heapOfMount;
        found.heapBytes = HeapInUse() - heapBefore;
        found.bytesRead = BytesReadSoFar() - readBefore;
        (void)!write(channel[1], &found, sizeof found);
        _exit(0);
    }
    close(channel[1]);
    const bool got = child > 0 && read(channel[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    close(channel[0]);
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status)) return false;
    peakKiB = usage.ru_maxrss;
    return got;
}

void BM_NtfsRebuiltListing(benchmark::State& state)
{
    const bool carved = state.range(0) != 0;
    const MadeImage& image = carved ? CarvedImage() : IntactImage();
    if (!image.readyFor(state, "could not make the volume (needs root and ntfs-3g)")) return;
    Figures figures;
    long peakKiB = 0;
    std::vector<double> ours, dd;
    for (auto _ : state) {
        double ddSeconds = 0;
        // Turns: dd first in odd rounds.
        if (ours.size() % 2 == 1) vestrel::bench::RunDd(image.image(), &ddSeconds);
        const double seconds = vestrel::bench::SecondsOf([&] {
            if (!RunChild(carved, image.image(), figures, peakKiB)) state.SkipWithError("the child did not end");
        });
        if (ours.size() % 2 == 0) vestrel::bench::RunDd(image.image(), &ddSeconds);
        ours.push_back(seconds);
        dd.push_back(ddSeconds);
    }
    const double imageBytes = static_cast<double>(fs::file_size(image.image()));
    const double perFile = figures.files > 0 ? static_cast<double>(figures.heapBytes) / figures.files : 0;
    state.counters["files"] = static_cast<double>(figures.files);
    state.counters["read_x_image"] = static_cast<double>(figures.bytesRead) / imageBytes;
    state.counters["listing_read_x_image"] = static_cast<double>(figures.listingBytesRead) / imageBytes;
    state.counters["heap_B_per_file"] = perFile;
    state.counters["listing_heap_B_per_file"] =
        figures.files > 0 ? static_cast<double>(figures.listingHeapBytes) / figures.files : 0;
    state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
    state.counters["heap_GiB_at_10M_files"] = perFile * 1e7 / (1024.0 * 1024 * 1024);
    state.counters["x_dd"] = vestrel::bench::Median(ours) / std::max(1e-9, vestrel::bench::Median(dd));
}
BENCHMARK(BM_NtfsRebuiltListing)->ArgName("carved")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
