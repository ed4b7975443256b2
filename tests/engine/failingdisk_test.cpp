// SPDX-License-Identifier: GPL-3.0-or-later
// Disks that fail as real ones do, made by the kernel: the failing-disk file
// server serves an image whose chosen byte ranges fail with EIO, read
// directly as an image file and through a read-only loop device; the server
// killed in the middle of a scan makes the disk vanish. Compared with the
// sound image with only the bad bytes zeroed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <filesystem>
#include <optional>
#include <thread>

#include "disks/blockdevicedisk.h"
#include "core/memory.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "enginetest.h"
#include "recoverytestsupport.h"
#include "signatures/registration.h"
#include "support/failingdiskserver.h"
#include "support/loopdevice.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

namespace fs = std::filesystem;

TWinDisk* FindDisk(TWinDiskManager& manager, const std::string& devicePath)
{
    manager.scanForDisks();
    for (int32_t i = 0; i < manager.getDiskCount(); ++i) {
        auto* disk = dynamic_cast<TWinDisk*>(manager.getDisk(i));
        if (disk && disk->getDevicePath() == devicePath) return disk;
    }
    return nullptr;
}

// An image of distinct bytes: every misplaced or missing sector shows.
std::string PatternImage(const fs::path& path, size_t size)
{
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i / 512) * 31 + i % 509 + 1);
    WriteWholeFile(path, content);
    return content;
}

// How many bytes of read differ from expected, which is as long.
size_t DifferingBytes(const std::string& read, const std::string& expected)
{
    size_t wrong = 0;
    for (size_t i = 0; i < read.size(); ++i) wrong += read[i] != expected[i];
    return wrong;
}

// The sectors the disk lists as bad.
std::set<int64_t> ListedBadSectors(TDisk& disk)
{
    std::set<int64_t> listed;
    for (int32_t i = 0; i < disk.getBadBlocks().getCount(); ++i)
        for (int64_t s = disk.getBadBlocks().getEntry(i)->fromBlock; s <= disk.getBadBlocks().getEntry(i)->toBlock; ++s)
            listed.insert(s);
    return listed;
}

// Reads the whole disk in steps of many blocks, as a scan or a copy does.
std::string ReadAll(TDisk& disk)
{
    std::string content(static_cast<size_t>(disk.getSize()), '\0');
    const uint32_t step = 256;
    for (int64_t block = 0; block < disk.getBlockCount(); block += step) {
        const auto count = static_cast<uint32_t>(std::min<int64_t>(step, disk.getBlockCount() - block));
        disk.readBlocks(count, content.data() + block * disk.getBlockSize(), block);
    }
    return content;
}

TEST(FailingDisk, OnlyTheUnreadableSectorsOfADeviceAreLost)
{
    TempDir dir;
    const size_t size = 4 << 20;
    std::string expected = PatternImage(dir / "sound.img", size);
    // Single sectors inside a page, at its start and across two pages.
    const std::vector<std::pair<int64_t, int64_t>> bad{{40960 + 1024, 40960 + 1536}, {1 << 20, (1 << 20) + 512},
                                                       {3 * 4096 + 3584, 4 * 4096 + 512}};
    TFailingDiskServer server(dir / "sound.img", dir / "served", {bad});
    if (!server.ready()) GTEST_SKIP() << server.error();
    for (const auto& [from, to] : bad) std::fill(expected.begin() + from, expected.begin() + to, '\0');

    {
        TImageDisk image(server.file().string());
        ASSERT_TRUE(image.open(false));
        EXPECT_TRUE(ReadAll(image) == expected) << "through the served file";
        image.close();
    }
    const std::string loop = server.attachLoop();
    if (loop.empty()) GTEST_SKIP() << server.error();
    TWinDiskManager manager;
    TWinDisk* device = FindDisk(manager, loop);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->open(false));
    const std::string read = ReadAll(*device);
    device->close();
    ASSERT_EQ(read.size(), expected.size());
    EXPECT_EQ(DifferingBytes(read, expected), 0u) << "bytes that differ from the sound image with only the bad sectors zeroed";
}

// Bad sectors laid out on the served disk, read in the scan's steps: the
// split read loses exactly the bad sectors, lists exactly them, and issues
// a bounded number of reads (each counted by the server itself).
struct BadLayout {
    const char* name;
    // Runs of bad sectors: first sector, count.
    std::vector<std::pair<int64_t, int64_t>> runs;
    // Reads allowed beyond one a request: for each lone bad sector twice
    // log2 of the request, for each request that meets a run three times
    // (halving to its edge, probing its far edge out and back).
    int64_t lone;
    int64_t requestsMeetingRuns;
};

class FailingDiskLayout : public ::testing::TestWithParam<BadLayout> {};

// The server's options for the layout's runs, read counted; the sectors the
// runs cover are zeroed in expected and put in bad.
TFailingDiskOptions OptionsFailing(const BadLayout& layout, std::string& expected, std::set<int64_t>& bad)
{
    TFailingDiskOptions options;
    for (const auto& [first, count] : layout.runs) {
        options.bad.push_back({first * 512, (first + count) * 512});
        for (int64_t s = first; s < first + count; ++s) bad.insert(s);
        std::fill(expected.begin() + first * 512, expected.begin() + (first + count) * 512, '\0');
    }
    options.countReads = true;
    return options;
}

TEST_P(FailingDiskLayout, EachBadSectorCostsAFewReadsAndOnlyItself)
{
    const BadLayout& layout = GetParam();
    constexpr int64_t Sectors = 16384;
    constexpr uint32_t Step = 256;
    TempDir dir;
    std::string expected = PatternImage(dir / "sound.img", Sectors * 512);
    std::set<int64_t> bad;
    TFailingDiskServer server(dir / "sound.img", dir / "served", OptionsFailing(layout, expected, bad));
    if (!server.ready()) GTEST_SKIP() << server.error();

    TImageDisk disk(server.file().string());
    ASSERT_TRUE(disk.open(false));
    // Page-aligned, so that no request of a step is split by the kernel.
    TPageBuffer buffer(Step * 512);
    ASSERT_TRUE(buffer);
    std::string read(expected.size(), '\0');
    const int64_t before = server.reads();
    for (int64_t block = 0; block < Sectors; block += Step) {
        disk.readBlocks(Step, buffer.data(), block);
        std::memcpy(read.data() + block * 512, buffer.data(), Step * 512);
    }
    const int64_t reads = server.reads() - before;
    disk.close();

    EXPECT_EQ(DifferingBytes(read, expected), 0u) << "bytes that differ from the sound image with only the bad sectors zeroed";
    EXPECT_EQ(ListedBadSectors(disk), bad);
    const int64_t log2Step = 8;
    const int64_t bound = Sectors / Step + 2 * log2Step * layout.lone + 3 * log2Step * layout.requestsMeetingRuns;
    EXPECT_LE(reads, bound) << "reads issued";
    RecordProperty("reads", std::to_string(reads));
}

// The image of the same disk, made in two passes: every readable byte at its
// place, exactly the bad sectors zeros and listed, and the reads bounded by
// a step per 8 MiB, 16 clusters per failing area read again, twice log2 of
// a cluster per edge trimmed, and one read per block left between the edges.
TEST_P(FailingDiskLayout, AnImageRescuesEveryReadableByteInTwoPasses)
{
    const BadLayout& layout = GetParam();
    constexpr int64_t Sectors = 16384;
    TempDir dir;
    std::string expected = PatternImage(dir / "sound.img", Sectors * 512);
    std::set<int64_t> bad;
    int64_t runBlocks = 0;
    for (const auto& [first, count] : layout.runs)
        if (count > 1) runBlocks += count;
    TFailingDiskServer server(dir / "sound.img", dir / "served", OptionsFailing(layout, expected, bad));
    if (!server.ready()) GTEST_SKIP() << server.error();

    TImageDisk disk(server.file().string());
    TRecovery engine;
    TLogCapture log;
    const int64_t before = server.reads();
    EXPECT_EQ(engine.doCreateImageFile(&disk, (dir / "rescued.img").string()), bad.empty());
    const int64_t reads = server.reads() - before;
    const std::string image = ReadWholeFile(dir / "rescued.img");
    ASSERT_EQ(image.size(), expected.size());
    EXPECT_EQ(DifferingBytes(image, expected), 0u) << "bytes that differ from the sound image with only the bad sectors zeroed";
    EXPECT_EQ(ListedBadSectors(disk), bad);
    const int64_t areas = layout.lone + layout.requestsMeetingRuns;
    // An 8 MiB step is read by the kernel in 64 requests of 128 KiB.
    const int64_t bound = 64 + 16 * areas + 4 * 7 * areas + runBlocks + layout.lone;
    EXPECT_LE(reads, bound) << "reads issued";
    RecordProperty("reads", std::to_string(reads));
}

std::vector<std::pair<int64_t, int64_t>> Scattered()
{
    std::vector<std::pair<int64_t, int64_t>> runs;
    for (int64_t i = 0; i < 16; ++i) runs.push_back({i * 1013 + 77, 1});
    return runs;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FailingDiskLayout,
    ::testing::Values(BadLayout{"OneSector", {{5000, 1}}, 1, 0}, BadLayout{"Scattered", Scattered(), 16, 0},
                      BadLayout{"ARun", {{3000, 1000}}, 0, 5},
                      BadLayout{"RunsAtStartAndEnd", {{0, 100}, {16284, 100}}, 0, 2},
                      BadLayout{"AllBad", {{0, 16384}}, 0, 64}),
    [](const ::testing::TestParamInfo<BadLayout>& info) { return std::string(info.param.name); });

// A disk that fails on every block logs a few lines for its one bad area,
// however large it is: its log once grew by a line for each block.
TEST(FailingDisk, AScanOfADiskThatFailsEverywhereLogsAsMuchWhateverItsSize)
{
    RegisterSignatureScan();
    std::vector<size_t> lines;
    for (const int64_t size : {int64_t{4} << 20, int64_t{64} << 20}) {
        TempDir dir;
        CreateImage(dir / "disk.img", size);
        TFailingDiskServer server(dir / "disk.img", dir / "served", TFailingDiskOptions{{{0, size}}});
        if (!server.ready()) GTEST_SKIP() << server.error();
        TImageDisk disk(server.file().string());
        TLogCapture log(TLogLevel::Info);
        TRecovery engine;
        TQuietScanListener listener;
        engine.setListener(&listener);
        ASSERT_TRUE(engine.setDisk(&disk));
        engine.scanType = TScanType::scanLostFiles;
        engine.fileSystems = FileSystemBit(TFileSystemType::Raw);
        engine.doScan();
        EXPECT_GT(disk.getBadBlocks().getCount(), 0);
        lines.push_back(log.count(""));
        engine.setDisk(nullptr);
    }
    registerRawAnalyserClass({});
    // Sixteen times the disk: a line more for each doubling of its bad area
    // in each of the few places that log it, no more.
    EXPECT_LE(lines[1], lines[0] + 8) << "the larger disk's log";
}

class VanishingDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterSignatureScan(); }
    static void TearDownTestSuite() { registerRawAnalyserClass({}); }

    void SetUp() override
    {
        CreateImage(dir / "disk.img", 512 << 20);
        // Slow enough that the scan is in its middle when the server ends.
        server.emplace(dir / "disk.img", dir / "served", TFailingDiskOptions{{}, false, 2});
        if (!server->ready()) GTEST_SKIP() << server->error();
    }

    // Scans the disk for lost files, ending the server a moment after the
    // start; answers the seconds from the end of the server to the end of the scan.
    double scanWhileTheServerEnds(TDisk& disk)
    {
        TRecovery engine;
        TQuietScanListener listener;
        engine.setListener(&listener);
        EXPECT_TRUE(engine.setDisk(&disk));
        engine.scanType = TScanType::scanLostFiles;
        engine.fileSystems = FileSystemBit(TFileSystemType::Raw);
        std::chrono::steady_clock::time_point killed;
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            killed = std::chrono::steady_clock::now();
            server->kill();
        });
        engine.doScan();
        const auto ended = std::chrono::steady_clock::now();
        killer.join();
        engine.setDisk(nullptr);
        return std::chrono::duration<double>(ended - killed).count();
    }

    TempDir dir;
    std::optional<TFailingDiskServer> server;
};

TEST_F(VanishingDisk, AScanEndsWithTheRemovalWhenTheServedFileVanishes)
{
    TLogCapture log;
    TImageDisk disk(server->file().string());
    const double seconds = scanWhileTheServerEnds(disk);
    EXPECT_TRUE(log.contains("the disk was removed")) << seconds;
    EXPECT_TRUE(log.contains("the scan ends with what it found"));
    EXPECT_EQ(log.count("bad blks"), 0u) << testing::PrintToString(log.linesWith("bad blks"));
    EXPECT_LT(seconds, 5.0);
    RecordProperty("secondsAfterRemoval", std::to_string(seconds));
}

TEST_F(VanishingDisk, AScanEndsWithTheRemovalWhenTheLoopDevicesFileVanishes)
{
    const std::string loop = server->attachLoop();
    if (loop.empty()) GTEST_SKIP() << server->error();
    TWinDiskManager manager;
    TWinDisk* device = FindDisk(manager, loop);
    ASSERT_NE(device, nullptr);
    TLogCapture log;
    const double seconds = scanWhileTheServerEnds(*device);
    EXPECT_TRUE(log.contains("the disk was removed")) << seconds;
    EXPECT_TRUE(log.contains("the scan ends with what it found"));
    // The loop device fails the lines read ahead that were in flight as the
    // server died, before its backing file answers "not connected": those few
    // may be listed as bad; the rest of the disk must not be (it was, line by
    // line, before the removal was noticed).
    EXPECT_LE(log.count("bad blks"), 8u) << testing::PrintToString(log.linesWith("bad blks"));
    EXPECT_LT(seconds, 5.0);
    RecordProperty("secondsAfterRemoval", std::to_string(seconds));
}

}  // namespace
}  // namespace vestrel::test
