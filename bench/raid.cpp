// SPDX-License-Identifier: GPL-3.0-or-later
// A four-member parity set holding 1 GiB read sequentially in 1 MiB requests
// through the RAID disk, beside reading the source image the same way (the
// ratio is the counter "raid_over_image"; the image read in stripe-sized
// requests shows what the request size alone costs), also with one member
// missing and rebuilt from parity; and probing a four-member set
// with the RAID dialog's candidate lists (4,320 combinations), in seconds.
#include <memory>
#include <vector>

#include "benchimage.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/raidsim.h"

namespace vestrel::bench {
namespace {

constexpr TParityRotationSet DialogRotations = RotationBit(prForward) | RotationBit(prBackward) |
                                               RotationBit(prForwardDyn) | RotationBit(prBackwardDyn) |
                                               RotationBit(prForwardDelay) | RotationBit(prBackwardDelay);

// The members of a backwarddyn set of the source, written to image files
// beside it, and a RAID disk over them.
class BenchRaidSet {
public:
    explicit BenchRaidSet(const std::filesystem::path& sourcePath) : source(sourcePath.string())
    {
        TRAIDSimulator simulator(nullptr, &source, std::make_unique<TRAIDParameters>(rtRAID5, 4, 0, 128, prBackwardDyn));
        std::vector<uint8_t> chunk(ChunkSize);
        for (int32_t slot = 0; slot < 4; ++slot) {
            TDisk* member = simulator.getMemberDisks()[static_cast<size_t>(slot)];
            paths.push_back(sourcePath.string() + ".member" + std::to_string(slot));
            std::ofstream out(paths.back(), std::ios::binary);
            member->open(false);
            const int64_t blocks = member->getBlockCount();
            for (int64_t b = 0; b < blocks; b += ChunkSize / 512) {
                const auto count = static_cast<uint32_t>(std::min<int64_t>(ChunkSize / 512, blocks - b));
                member->readBlocks(count, chunk.data(), b);
                out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize{count} * 512);
            }
            member->close();
        }
        for (int32_t slot = 0; slot < 4; ++slot) {
            members.push_back(std::make_unique<TImageDisk>(paths[static_cast<size_t>(slot)]));
            raid.setMemberDisk(static_cast<uint8_t>(slot), members.back().get());
        }
        raid.setRAIDParameters(TRAIDParameters(rtRAID5, 4, 0, 128, prBackwardDyn));
    }
    ~BenchRaidSet()
    {
        members.clear();
        for (const std::string& path : paths) std::filesystem::remove(path);
    }

    TImageDisk source;
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<TDisk>> members;
    TRAIDDisk raid{"bench"};
};

BenchImage& Source()
{
    static BenchImage image("raid", 14);
    return image;
}

BenchRaidSet& Set()
{
    static BenchRaidSet set(Source().path());
    return set;
}

double ReadSequentially(TDisk& disk, uint32_t request = ChunkSize)
{
    std::vector<uint8_t> chunk(request);
    const auto start = std::chrono::steady_clock::now();
    disk.open(false);
    const int64_t blocks = disk.getBlockCount();
    for (int64_t b = 0; b < blocks; b += request / 512)
        disk.readBlocks(static_cast<uint32_t>(std::min<int64_t>(request / 512, blocks - b)), chunk.data(), b);
    disk.close();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void RaidSequentialRead(benchmark::State& state)
{
    BenchRaidSet& set = Set();
    for (const std::string& path : set.paths) WarmPageCache(path);
    WarmPageCache(Source().path());
    double raidSeconds = 0;
    double imageSeconds = 0;
    double stripeSeconds = 0;
    for (auto _ : state) {
        raidSeconds += ReadSequentially(set.raid);
        imageSeconds += ReadSequentially(set.source);
        // The image in requests of one stripe: what the set asks of each member.
        stripeSeconds += ReadSequentially(set.source, 128 * 512);
    }
    state.counters["image_stripe_requests_s"] = stripeSeconds / static_cast<double>(state.iterations());
    state.counters["raid_s"] = raidSeconds / static_cast<double>(state.iterations());
    state.counters["image_s"] = imageSeconds / static_cast<double>(state.iterations());
    state.counters["raid_over_image"] = raidSeconds / imageSeconds;
}
BENCHMARK(RaidSequentialRead)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

void RaidSequentialReadWithoutAMember(benchmark::State& state)
{
    BenchRaidSet& set = Set();
    for (const std::string& path : set.paths) WarmPageCache(path);
    WarmPageCache(Source().path());
    set.raid.setMemberDisk(1, nullptr);
    double raidSeconds = 0;
    double imageSeconds = 0;
    for (auto _ : state) {
        raidSeconds += ReadSequentially(set.raid);
        imageSeconds += ReadSequentially(set.source);
    }
    set.raid.setMemberDisk(1, set.members[1].get());
    state.counters["raid_s"] = raidSeconds / static_cast<double>(state.iterations());
    state.counters["image_s"] = imageSeconds / static_cast<double>(state.iterations());
    state.counters["raid_over_image"] = raidSeconds / imageSeconds;
}
BENCHMARK(RaidSequentialReadWithoutAMember)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

void RaidProbeDialogLists(benchmark::State& state)
{
    BenchRaidSet& set = Set();
    for (auto _ : state) {
        set.raid.probeParameters(rtRAID5, "0 10 63 1024 1088", "16 32 64 128 256 512", DialogRotations, true);
        benchmark::DoNotOptimize(set.raid.getProbeCombinations().size());
    }
    state.counters["combinations"] = static_cast<double>(set.raid.getProbeCombinations().size());
}
BENCHMARK(RaidProbeDialogLists)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vestrel::bench

BENCHMARK_MAIN();
