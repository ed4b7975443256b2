// SPDX-License-Identifier: GPL-3.0-or-later
// Saving every file of a 1 GiB exFAT image with 20,000 files into a folder,
// beside cp -r of the same files out of the image's exfat-fuse mount into
// another folder of the same file system: ours mounts, lists and saves
// through the engine; both sides' exact files are counted. The image is
// made once per run with mkfs.exfat and filled through exfat-fuse on a loop
// device (root only), then mounted again read-only for the peer; both sides
// read it from the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "benchimage.h"
#include "benchlog.h"
#include "benchvolume.h"
#include "filesystems/exfatvolume.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::Succeeds;

const char* const kNeeds = "could not make the image (it needs root, /dev/fuse, loop devices and mount.exfat-fuse)";

// The image on a loop device, mounted through exfat-fuse while the object lives.
class FuseMount {
public:
    FuseMount(const fs::path& image, const fs::path& mountPoint, bool readOnly) : mountPoint_(mountPoint)
    {
        if (FILE* pipe = popen(("losetup --find --show " + image.string()).c_str(), "r")) {
            char line[256] = {};
            if (fgets(line, sizeof line, pipe)) loop_ = line;
            pclose(pipe);
        }
        while (!loop_.empty() && loop_.back() == '\n') loop_.pop_back();
        if (loop_.empty()) return;
        fs::create_directories(mountPoint);
        mounted_ = Succeeds({"mount.exfat-fuse", "-o", readOnly ? "ro,noatime" : "noatime", loop_, mountPoint.string()});
    }
    ~FuseMount()
    {
        if (mounted_) Succeeds({"umount", mountPoint_.string()});
        if (!loop_.empty()) Succeeds({"losetup", "-d", loop_});
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path mountPoint_;
    std::string loop_;
    bool mounted_ = false;
};

vestrel::bench::ContentSums& Files()
{
    static vestrel::bench::ContentSums sums;
    return sums;
}

const vestrel::bench::MadeImage& Image()
{
    static const vestrel::bench::MadeImage image("exfat", "bench.img", [](const auto& folder, const fs::path& file) {
        if (getuid() != 0 || !fs::exists("/dev/fuse")) return false;
        if (!Succeeds({"truncate", "-s", "1G", file.string()}) ||
            !Succeeds({"mkfs.exfat", file.string()}, vestrel::bench::Output::NoStandardOutput))
            return false;
        FuseMount fill(file, folder / "fill", false);
        if (!fill.mounted()) return false;
        vestrel::bench::WriteFileTree(folder / "fill", 200, 100, 13, 64 * 1024);
        Files().addTree(folder / "fill");
        return true;
    });
    return image;
}

void BM_ExfatSaveAllBesideCpFromFuseMount(benchmark::State& state)
{
    const auto& bench = Image();
    if (!bench.readyFor(state, kNeeds)) return;
    vestrel::bench::TQuietLog quiet;
    static const FuseMount mount(bench.image(), bench.folder() / "mnt", true);
    vestrel::bench::SaveAllBesidePeer<vestrel::TExFATVolume>(
        state, bench.image(), bench.folder(), Files(), [&](const fs::path& target) {
            return mount.mounted() && Succeeds({"cp", "-r", (bench.folder() / "mnt").string(), target.string()});
        });
}
BENCHMARK(BM_ExfatSaveAllBesideCpFromFuseMount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
