// SPDX-License-Identifier: GPL-3.0-or-later
// The lost-file scan with every analyser of a disk that holds real files
// and no free space: a 4 GiB ext4 volume (mkfs.ext4, mounted through a loop
// device) filled with copies of this machine's /usr/share and /usr/lib
// until the copy found no more room, made at bench time. Every block the
// scan reads holds data, so the figure is what the analysers cost on a
// full disk, beside dd reading the same image in the same rounds (neither
// side writes files; bench/benchlostscan.h gives the counters). The image
// is read from the page cache, and also cold, what the kernel caches of it
// dropped before each side: as a file, and through a read-only loop device over
// it, the way a disk is read. Run the binary under taskset to see the scan
// on one, two or five cores.
#include <benchmark/benchmark.h>
#include <sys/statvfs.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "benchimage.h"
#include "benchlostscan.h"
#include "disks/blockdevicedisk.h"
#include "platform/blockdevices.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::MadeImage;
using vestrel::bench::Output;
using vestrel::bench::Succeeds;

constexpr int64_t ImageBytes = int64_t{4} << 30;
constexpr double ImageGiB = 4.0;

// The free bytes the filled volume has left, as its mount reported them
// (-1 for an image made by an earlier run).
double FreeMiB = -1;

// The ext4 volume, with no blocks kept back for root, filled until full.
bool MakeFullDisk(const fs::path& folder, const fs::path& file)
{
    const fs::path mount = folder / "mnt";
    fs::create_directories(mount);
    if (!Succeeds({"truncate", "-s", std::to_string(ImageBytes), file.string()}) ||
        !Succeeds({"mkfs.ext4", "-F", "-q", "-m", "0", file.string()}) ||
        !Succeeds({"mount", "-o", "loop", file.string(), mount.string()}))
        return false;
    // cp fails once the volume is full: that ends the filling.
    for (const char* source : {"/usr/share", "/usr/lib"})
        Succeeds({"cp", "-a", source, (mount / fs::path(source).filename()).string()}, Output::Silent);
    struct statvfs volume {};
    if (statvfs(mount.c_str(), &volume) == 0)
        FreeMiB = static_cast<double>(volume.f_bfree) * static_cast<double>(volume.f_frsize) / (1 << 20);
    return Succeeds({"umount", mount.string()});
}

// The image, or with VESTREL_FULLDISK_IMAGE set the one it names, made
// there first when it does not exist and kept, so that the runs on one,
// two and five cores read the same files.
const MadeImage& FullDisk()
{
    static const MadeImage image("fulldisk", "disk.img", [](const auto& folder, const fs::path& made) {
        const char* named = std::getenv("VESTREL_FULLDISK_IMAGE");
        if (!named || !*named) return MakeFullDisk(folder.path(), made);
        if (!fs::exists(named) && !MakeFullDisk(folder.path(), named)) return false;
        std::error_code failed;
        fs::create_symlink(named, made, failed);
        return !failed;
    });
    return image;
}

// A read-only loop device over the image while it lives.
class LoopDevice {
public:
    explicit LoopDevice(const fs::path& image)
    {
        const std::string command = "losetup -r -f --show " + image.string();
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return;
        std::array<char, 256> line{};
        if (fgets(line.data(), static_cast<int>(line.size()), pipe)) path_ = line.data();
        if (pclose(pipe) != 0) path_.clear();
        while (!path_.empty() && (path_.back() == '\n' || path_.back() == ' ')) path_.pop_back();
    }
    ~LoopDevice()
    {
        if (!path_.empty()) Succeeds({"losetup", "-d", path_});
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The loop device as the program lists it among the machine's disks.
std::unique_ptr<vestrel::TDisk> DeviceDiskOf(const fs::path& device)
{
    for (const vestrel::TBlockDisk& disk : vestrel::ScanBlockDevices())
        if (disk.devicePath == device.string()) return std::make_unique<vestrel::TWinDisk>(disk);
    return nullptr;
}

void Report(benchmark::State& state)
{
    state.counters["free_MiB"] = FreeMiB;
}

void BM_FullDiskLostScanBesideDd(benchmark::State& state)
{
    if (!FullDisk().readyFor(state, "could not make the image (needs root, mkfs.ext4 and a loop device)")) return;
    vestrel::bench::WarmPageCache(FullDisk().image());
    vestrel::bench::LostScanBesideDd(state, FullDisk().image(), ImageGiB);
    Report(state);
}

void BM_FullDiskColdLostScanBesideDd(benchmark::State& state)
{
    if (!FullDisk().readyFor(state, "could not make the image (needs root, mkfs.ext4 and a loop device)")) return;
    vestrel::bench::LostScanBesideDd(state, FullDisk().image(), ImageGiB, {FullDisk().image()});
    Report(state);
}

void BM_FullDiskColdLoopDeviceLostScanBesideDd(benchmark::State& state)
{
    if (!FullDisk().readyFor(state, "could not make the image (needs root, mkfs.ext4 and a loop device)")) return;
    const LoopDevice loop(FullDisk().image());
    if (loop.path().empty() || !DeviceDiskOf(loop.path())) {
        state.SkipWithError("could not set up a loop device over the image");
        return;
    }
    vestrel::bench::LostScanBesideDd(state, loop.path(), ImageGiB, {loop.path(), FullDisk().image()},
                                      DeviceDiskOf);
    Report(state);
}

BENCHMARK(BM_FullDiskLostScanBesideDd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FullDiskColdLostScanBesideDd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_FullDiskColdLoopDeviceLostScanBesideDd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
