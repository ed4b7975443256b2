// SPDX-License-Identifier: GPL-3.0-or-later
// The disk tools over in-memory disks with known faults: what lands in the
// image, on the copy and on the refreshed disk, which blocks are written,
// and that no failure, refusal or cancel ends as success.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "disks/badblocks.h"
#include "disks/imagedisk.h"
#include "disktoolstest.h"
#include "enginetest.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

std::vector<uint8_t> FileBlock(const std::string& content, int64_t k, uint32_t blockSize)
{
    const auto begin = content.begin() + static_cast<ptrdiff_t>(k * blockSize);
    return {begin, begin + blockSize};
}

std::vector<std::pair<int64_t, int64_t>> BadRanges(TDisk& disk)
{
    std::vector<std::pair<int64_t, int64_t>> ranges;
    disk.getBadBlocks().sort();
    for (int32_t i = 0; i < disk.getBadBlocks().getCount(); ++i)
        ranges.emplace_back(disk.getBadBlocks().getEntry(i)->fromBlock, disk.getBadBlocks().getEntry(i)->toBlock);
    return ranges;
}

using ImageTest = DiskToolTest;

TEST_F(ImageTest, TheImageHoldsZerosExactlyWhereTheDiskCouldNotBeRead)
{
    struct Case {
        std::set<int64_t> bad;
        std::vector<std::pair<int64_t, int64_t>> listed;
        bool result;
    };
    const Case cases[] = {
        {{}, {}, true},
        {{100, 101, 102, 103, 517}, {{100, 103}, {517, 517}}, false},
        // Most of one step unreadable: the read fails, the readable blocks
        // after the bad ones and the rest of the image still follow.
        {{16, 17, 18, 19, 20, 21, 22, 23, 24, 25}, {{16, 25}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed.size());
        TempDir dir;
        TFaultDisk disk(512, 1000);
        disk.badReads = c.bad;
        const std::string image = (dir / "disk.img").string();
        EXPECT_EQ(engine.doCreateImageFile(&disk, image), c.result);
        const std::string content = ReadWholeFile(image);
        ASSERT_EQ(content.size(), 512000u);
        std::set<int64_t> zeroed;
        for (const auto& [from, to] : c.listed)
            for (int64_t k = from; k <= to; ++k) zeroed.insert(k);
        for (int64_t k = 0; k < 1000; ++k) {
            if (zeroed.count(k))
                ASSERT_EQ(FileBlock(content, k, 512), std::vector<uint8_t>(512, 0)) << "block " << k;
            else
                ASSERT_EQ(FileBlock(content, k, 512), disk.block(k)) << "block " << k;
        }
        EXPECT_EQ(BadRanges(disk), c.listed);
        EXPECT_EQ(disk.getLockCount(), 0u);
    }
}

// Stopped by the user in the first pass (at its second report) or in the
// second (after the 62 reports of the first), the image has the disk's size,
// every block either its own bytes or zeros, and all that was read is there.
TEST_F(ImageTest, AStopInEitherPassLeavesAnImageOfTheDisksLayout)
{
    class TStoppingListener : public TRecordingListener {
    public:
        bool RecoveryProgress(double percent) override
        {
            TRecordingListener::RecoveryProgress(percent);
            return --reportsLeft > 0;
        }
        int reportsLeft = 0;
    };
    for (const bool inSecondPass : {false, true}) {
        SCOPED_TRACE(inSecondPass ? "second pass" : "first pass");
        TStoppingListener stopping;
        stopping.reportsLeft = inSecondPass ? 64 : 2;
        engine.setListener(&stopping);
        TLogCapture log;
        TempDir dir;
        TFaultDisk disk(512, 1000);
        disk.badReads = {100, 101, 102, 103, 517};
        const std::string image = (dir / "disk.img").string();
        EXPECT_FALSE(engine.doCreateImageFile(&disk, image));
        EXPECT_EQ(log.contains("failing areas skipped, read again now"), inSecondPass);
        EXPECT_TRUE(log.contains("image creation cancelled by the user"));
        const std::string content = ReadWholeFile(image);
        ASSERT_EQ(content.size(), 512000u);
        int64_t right = 0;
        for (int64_t k = 0; k < 1000; ++k) {
            const std::vector<uint8_t> got = FileBlock(content, k, 512);
            if (got == disk.block(k))
                ++right;
            else
                ASSERT_EQ(got, std::vector<uint8_t>(512, 0)) << "block " << k;
        }
        // The first step; in the second pass, all but the two skipped areas.
        EXPECT_GE(right, inSecondPass ? 1000 - 64 : 16);
        // The progress counts blocks settled: it never goes back between passes.
        EXPECT_TRUE(std::is_sorted(stopping.progress.begin(), stopping.progress.end()));
        engine.setListener(&listener);
    }
}

TEST_F(ImageTest, NothingIsWrittenOverTheImageFileOfTheDisk)
{
    TempDir dir;
    const auto imagePath = dir / "source.img";
    WriteWholeFile(imagePath, std::string(64 * 512, 'x'));
    TImageDisk disk(imagePath.string());
    const uint32_t opens = disk.getLockCount();
    TLogCapture log;
    EXPECT_FALSE(engine.doCreateImageFile(&disk, imagePath.string()));
    EXPECT_EQ(ReadWholeFile(imagePath), std::string(64 * 512, 'x'));
    EXPECT_TRUE(log.contains("is the image file"));
    EXPECT_EQ(engine.getFatalErrorCounter(), 1);
    EXPECT_EQ(disk.getLockCount(), opens);
}

// While images are made, a thread puts a link and a hard link to the image
// file being read at the destination's name, again and again, between the
// check and the writes: the source keeps every byte, and what lands at
// the name is a file of its own.
TEST_F(ImageTest, ALinkOrHardLinkToTheSourcePutAtTheNameMeanwhileIsNeverWritten)
{
    TempDir dir;
    const auto sourcePath = dir / "source.img";
    const std::string original(64 * 512, 'x');
    WriteWholeFile(sourcePath, original);
    TImageDisk disk(sourcePath.string());
    const auto target = dir / "copy.img";
    std::atomic<bool> done{false};
    std::thread planter([&] {
        // The name is free about half of the time, so that images are made
        // between the plantings on a loaded machine too.
        for (uint32_t round = 0; !done; ++round) {
            ::unlink(target.c_str());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (round % 2) static_cast<void>(::link(sourcePath.c_str(), target.c_str()));
            else static_cast<void>(::symlink(sourcePath.c_str(), target.c_str()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    TLogCapture log;
    int written = 0;
    for (int round = 0; round < 300; ++round) written += engine.doCreateImageFile(&disk, target.string()) ? 1 : 0;
    done = true;
    planter.join();
    EXPECT_EQ(ReadWholeFile(sourcePath), original);
    EXPECT_GT(written, 0) << "the planter left no moment to make an image";
}

// Every tool, cancelled at its first progress report, fails.
TEST_F(DiskToolTest, ACancelAtTheFirstProgressReportEndsFalse)
{
    TempDir dir;
    const std::string image = (dir / "image.img").string();
    WriteWholeFile(image, std::string(200 * 512, 'i'));
    const std::vector<std::pair<const char*, std::function<bool(TFaultDisk&, TFaultDisk&)>>> tools = {
        {"image", [&](TFaultDisk& d, TFaultDisk&) { return engine.doCreateImageFile(&d, (dir / "new.img").string()); }},
        {"restore", [&](TFaultDisk& d, TFaultDisk&) { return engine.doRestoreImageFile(&d, image); }},
        {"copy", [&](TFaultDisk& d, TFaultDisk& other) { return engine.doCopyDisk(&d, &other); }},
        {"refresh", [&](TFaultDisk& d, TFaultDisk&) { return engine.doRefreshDisk(&d); }},
        {"wipe", [&](TFaultDisk& d, TFaultDisk&) { return engine.doWipeDisk(&d); }},
    };
    listener.progressAnswer = false;
    for (const auto& [name, tool] : tools) {
        SCOPED_TRACE(name);
        TFaultDisk disk(512, 200);
        TFaultDisk other(512, 200);
        const size_t reportsBefore = listener.progress.size();
        EXPECT_FALSE(tool(disk, other));
        EXPECT_GT(listener.progress.size(), reportsBefore);
        // The run stopped early: the last of the 200 blocks was never reached.
        const TFaultDisk& written = std::string(name) == "copy" ? other : disk;
        EXPECT_FALSE(written.touched(199));
        EXPECT_EQ(disk.getLockCount(), 0u);
        EXPECT_EQ(other.getLockCount(), 0u);
    }
}

using RefreshTest = DiskToolTest;

TEST_F(RefreshTest, OnlyBlocksReallyReadAreWrittenBack)
{
    TFaultDisk disk(512, 100);
    disk.badReads = {5, 40, 41};
    // Listed as bad by an earlier run, readable now: read again, not taken as zeros.
    disk.getBadBlocks().add(70, 71);
    const std::vector<uint8_t> before = disk.bytes;
    EXPECT_FALSE(engine.doRefreshDisk(&disk));
    for (int64_t k = 0; k < 100; ++k) {
        const bool bad = disk.badReads.count(k) != 0;
        EXPECT_EQ(disk.touched(k), !bad) << "block " << k;
    }
    EXPECT_EQ(disk.bytes, before);
    EXPECT_TRUE(disk.AutoSkipBadBlocks);
    EXPECT_EQ(disk.getLockCount(), 0u);

    TFaultDisk sound(512, 100);
    EXPECT_TRUE(engine.doRefreshDisk(&sound));
    for (int64_t k = 0; k < 100; ++k) EXPECT_TRUE(sound.touched(k)) << "block " << k;
}

TEST_F(RefreshTest, ThroughACacheTheZerosOfUnreadBlocksAreNotWrittenEither)
{
    TFaultDisk disk(512, 100);
    disk.badReads = {33};
    TCachedDisk cache(&disk, 0x10000, 0x2000);
    EXPECT_FALSE(engine.doRefreshDisk(&cache));
    for (int64_t k = 0; k < 100; ++k) EXPECT_EQ(disk.touched(k), k != 33) << "block " << k;
    EXPECT_EQ(disk.block(33), TFaultDisk(512, 100).block(33));
}

using CopyTest = DiskToolTest;

TEST_F(CopyTest, MixedBlockSizesCopyEveryByteAndPadTheLastDestinationBlock)
{
    // 19 source blocks in steps of 16: the last step holds 3 blocks, 1536 bytes.
    TFaultDisk source(512, 19);
    TFaultDisk destination(4096, 3);
    EXPECT_TRUE(engine.doCopyDisk(&source, &destination));
    EXPECT_TRUE(std::equal(source.bytes.begin(), source.bytes.end(), destination.bytes.begin()));
    EXPECT_EQ(std::vector<uint8_t>(destination.bytes.begin() + 19 * 512, destination.bytes.end()),
              std::vector<uint8_t>(3 * 4096 - 19 * 512, 0));

    TFaultDisk back(512, 24);
    EXPECT_TRUE(engine.doCopyDisk(&destination, &back));
    EXPECT_TRUE(std::equal(destination.bytes.begin(), destination.bytes.end(), back.bytes.begin()));
}

TEST_F(CopyTest, RefusalsAndFailuresWriteNothingOrEndFalse)
{
    TLogCapture log;
    TFaultDisk source(512, 100);
    TFaultDisk small(512, 99);
    EXPECT_FALSE(engine.doCopyDisk(&source, &small));
    EXPECT_TRUE(log.contains("destDisk.size < srcDisk.Size (50688 < 51200)"));
    EXPECT_TRUE(small.writes.empty());

    // A window of the source shares its blocks.
    TPartition window("p1", &source, 10, 99);
    EXPECT_FALSE(engine.doCopyDisk(&source, &window));
    EXPECT_FALSE(engine.doCopyDisk(&window, &source));
    EXPECT_FALSE(engine.doCopyDisk(&source, &source));
    EXPECT_TRUE(source.writes.empty());
    TPartition overlapping("p0", &source, 0, 49);
    EXPECT_FALSE(engine.doCopyDisk(&overlapping, &window));
    EXPECT_TRUE(source.writes.empty());
    TPartition before("p2", &source, 0, 9);
    TPartition after("p3", &source, 50, 59);
    EXPECT_TRUE(engine.doCopyDisk(&before, &after));

    // Unreadable source blocks arrive as zeros, and the copy fails.
    source.badReads = {3};
    TFaultDisk copy(512, 100);
    EXPECT_FALSE(engine.doCopyDisk(&source, &copy));
    EXPECT_EQ(copy.block(3), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(copy.block(4), source.block(4));
    EXPECT_EQ(source.getLockCount(), 0u);
}

using RestoreTest = DiskToolTest;

TEST_F(RestoreTest, WholeBlocksOfTheImageAreWrittenAndAnOversizedImageFails)
{
    TempDir dir;
    struct Case {
        size_t imageBytes;
        bool checkSize;
        int64_t blocksWritten;
        bool result;
    };
    const Case cases[] = {
        {1000, true, 1, true},   // 488 trailing bytes are not a block
        {300, true, 0, true},    // less than a block: nothing to do
        {512 * 40, true, 0, false},  // larger than the disk, refused
        {512 * 40, false, 32, false},  // larger than the disk: what fits, and still false
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.imageBytes);
        engine.setOption(c.checkSize, opt::CheckDiskFreeImageRestore);
        std::string content(c.imageBytes, '\0');
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
        const auto image = dir / "restore.img";
        WriteWholeFile(image, content);
        TFaultDisk disk(512, 32);
        const std::vector<uint8_t> before = disk.bytes;
        EXPECT_EQ(engine.doRestoreImageFile(&disk, image.string()), c.result);
        const size_t written = static_cast<size_t>(c.blocksWritten) * 512;
        EXPECT_EQ(std::memcmp(disk.bytes.data(), content.data(), written), 0);
        EXPECT_TRUE(std::equal(disk.bytes.begin() + written, disk.bytes.end(), before.begin() + written));
        EXPECT_EQ(disk.getLockCount(), 0u);
    }
}

TEST_F(RestoreTest, AFailedStepIsWrittenAgainBlockByBlockAndAnUnwritableBlockFails)
{
    TempDir dir;
    std::string content(512 * 32, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    WriteWholeFile(dir / "restore.img", content);
    TFaultDisk disk(512, 32);
    disk.badWrites = {3};
    EXPECT_FALSE(engine.doRestoreImageFile(&disk, (dir / "restore.img").string()));
    const std::vector<WriteCall> expected = {
        {0, 16, false}, {0, 1, true}, {1, 16, false}, {1, 1, true}, {2, 16, false}, {2, 1, true},
        {3, 16, false}, {3, 1, false}, {4, 1, true}, {5, 16, true}, {21, 11, true}};
    EXPECT_EQ(disk.writes, expected);
    for (int64_t k = 0; k < 32; ++k) {
        if (k == 3) continue;
        EXPECT_EQ(disk.block(k), FileBlock(content, k, 512)) << "block " << k;
    }
}

using DiskWipeTest = DiskToolTest;

TEST_F(DiskWipeTest, WritesEveryBlockOrFailsWithTheRangeThatCouldNotBeWritten)
{
    engine.FWipeParams->burstSize = 64 * 512;
    {
        TFaultDisk disk(512, 300);
        EXPECT_TRUE(engine.doWipeDisk(&disk));
        EXPECT_EQ(disk.bytes, std::vector<uint8_t>(300 * 512, TWipeParams::patternByte)) << "the default method";
        EXPECT_EQ(disk.getLockCount(), 0u);
    }
    {
        TLogCapture log;
        TFaultDisk disk(512, 300);
        disk.badWrites = {150};
        EXPECT_FALSE(engine.doWipeDisk(&disk));
        EXPECT_TRUE(log.contains("wipedisk: error while wiping disk. blocks: 128..191"));
        EXPECT_FALSE(disk.touched(192));
    }
    {
        TFaultDisk empty(512, 0);
        EXPECT_FALSE(engine.doWipeDisk(&empty));
    }
    {
        TLogCapture log;
        engine.FWipeParams->burstSize = 256;
        TFaultDisk disk(512, 10);
        EXPECT_FALSE(engine.doWipeDisk(&disk));
        EXPECT_TRUE(log.contains("Set larger scanburstsize in options!"));
        EXPECT_TRUE(disk.writes.empty());
        EXPECT_EQ(disk.getLockCount(), 0u);
    }
    {
        TFaultDisk busy(512, 10);
        busy.refuseWriteOpen = true;
        engine.FWipeParams->burstSize = 4096;
        EXPECT_FALSE(engine.doWipeDisk(&busy));
        EXPECT_TRUE(busy.writes.empty());
    }
}

// A random wipe writes bytes never written before over the whole disk: a
// 16 MiB disk in 1 MiB steps holds sixteen distinct chunks, no 4 KiB piece
// repeats another, and a second wipe writes other bytes again.
TEST_F(DiskWipeTest, ARandomWipeRepeatsNoPieceOfItsBytes)
{
    engine.FWipeParams->burstSize = 1 << 20;
    engine.FWipeParams->wipeMethod = TWipeParams::wipeRandom;
    TFaultDisk disk(512, 32768);
    ASSERT_TRUE(engine.doWipeDisk(&disk));
    std::set<std::string> pieces;
    constexpr size_t kPiece = 4096;
    for (size_t at = 0; at < disk.bytes.size(); at += kPiece)
        pieces.emplace(reinterpret_cast<const char*>(disk.bytes.data() + at), kPiece);
    EXPECT_EQ(pieces.size(), disk.bytes.size() / kPiece);
    const std::vector<uint8_t> first = disk.bytes;
    ASSERT_TRUE(engine.doWipeDisk(&disk));
    EXPECT_NE(std::memcmp(first.data(), disk.bytes.data(), kPiece), 0) << "each wipe has bytes of its own";
}

using CleanupTest = DiskToolTest;

// A link at the clean-up folder's name, planted before the run or swapped in
// for the folder at its first write, leads to a folder of the same volume:
// the run neither makes, fills nor empties anything through it.
TEST_F(CleanupTest, ALinkAtTheFolderNameIsNeitherFollowedNorWrittenThrough)
{
    namespace fs = std::filesystem;
    for (const bool planted : {true, false}) {
        SCOPED_TRACE(planted ? "planted before the run" : "swapped in at the first write");
        TempDir volume;
        fs::create_directory(volume / "elsewhere");
        WriteWholeFile(volume / "elsewhere" / "kept", "the user's");
        const fs::path store = volume / "cufiles";
        if (planted) fs::create_directory_symlink(volume / "elsewhere", store);
        bool swapped = false;
        engine.cleanupWrite = [&](int, const void*, size_t) -> ssize_t {
            if (!planted && !swapped) {
                fs::rename(store, volume / "moved");
                fs::create_directory_symlink(volume / "elsewhere", store);
                swapped = true;
            }
            errno = ENOSPC;
            return -1;
        };
        TFaultDisk disk(512, 64);
        disk.setWholePhysicalDisk(false);
        disk.setMountPoint(volume.path().string());
        TLogCapture log;
        EXPECT_EQ(engine.doCleanupDisk(&disk), !planted);
        EXPECT_EQ(log.contains("Error creating folder"), planted);
        EXPECT_EQ(swapped, !planted);
        ASSERT_TRUE(fs::is_symlink(store));
        EXPECT_EQ(fs::read_symlink(store), volume / "elsewhere");
        EXPECT_EQ(std::distance(fs::directory_iterator(volume / "elsewhere"), fs::directory_iterator()), 1);
        EXPECT_EQ(ReadWholeFile(volume / "elsewhere" / "kept"), "the user's");
        // The folder the run made and filled is emptied where it now stands.
        if (!planted) {
            EXPECT_TRUE(fs::is_empty(volume / "moved"));
        }
    }
}

// The workers keep the tool's result for the window.
class ResultListener : public TRecordingListener {
public:
    void RecoveryThreadFinished(TRecoveryThread* thread) override
    {
        results.push_back(thread->operationResult());
        TRecordingListener::RecoveryThreadFinished(thread);
    }
    std::vector<bool> results;
};

TEST(DiskToolWorkers, KeepTheToolsResult)
{
    ResultListener listener;
    TRecovery engine;
    engine.setListener(&listener);
    TFaultDisk sound(512, 64);
    TFaultDisk damaged(512, 64);
    damaged.badReads = {7};
    TFaultDisk target(512, 64);
    engine.startRefreshDisk(&sound);
    engine.waitForActiveRecoveryThread();
    engine.startCopyDisk(&damaged, &target);
    engine.waitForActiveRecoveryThread();
    EXPECT_EQ(listener.results, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vestrel::test
