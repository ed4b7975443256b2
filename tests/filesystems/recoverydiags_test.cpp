// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/recoverydiags.h"

#include <gtest/gtest.h>

#include <regex>

#include "disks/badblocks.h"
#include "disks/disktestsupport.h"
#include "engine/volumes.h"
#include "filesystems/registration.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

namespace fs = std::filesystem;

// Runs the recovery diagnostics scan on in-memory disks and checks the state it gives each block.
// The main test loads a fixture image, makes four blocks unreadable and compares the state map
// with the disk's log of reads, the boot sector's fields and the free space counted by mdir. The
// disk is set before the burst size, and callbacks are attached before the scan starts, so that no
// report is missed. The other tests cover pausing, empty and very small disks, the choice of burst
// sizes and the state map on its own.
fs::path DiagsImage()
{
    return FixturePath("diags_images", "diags.img");
}

// Counted in 512-byte blocks, so the partition begins at byte 1,048,576, the offset handed to
// mdir.
constexpr int64_t kPartitionStart = 2048;
// These blocks lie between the partition table and the partition, so the faults do not disturb the
// mount. They are consecutive and must be listed as one bad range.
const std::set<int64_t> kInjected = {100, 101, 102, 103};

// The fixture disk in memory, with blocks that fail to read.
std::unique_ptr<TMemoryDisk> MakeFaultyDisk()
{
    const std::string bytes = ReadWholeFile(DiagsImage());
    // The image length must be a multiple of 512: the block count is rounded down, while the copy
    // below takes every byte.
    auto disk = std::make_unique<TMemoryDisk>(static_cast<int64_t>(bytes.size() / 512));
    std::memcpy(disk->data.data(), bytes.data(), bytes.size());
    disk->unreadable = kInjected;
    // Must follow the copy, since the partition table is read from the disk's data.
    disk->scanPartitionTable();
    return disk;
}

// Bytes free of the FAT volume as mdir counts them.
int64_t MdirBytesFree()
{
    // The part after "@@" is the byte offset at which mtools looks for the file system inside the
    // image.
    const ToolResult listing = RunToolWithInput(
        {"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-i", DiagsImage().string() + "@@" + std::to_string(kPartitionStart * 512),
         "::"},
        "");
    std::smatch match;
    // mdir groups digits with spaces, so "1 234 567 bytes free" is matched whole and the spaces
    // are removed before the conversion.
    const std::regex freeLine("([0-9 ]+) bytes free");
    // -1 stands for a failed call or output without the line; the caller's check for a positive
    // number then stops the test.
    if (listing.exitCode != 0 || !std::regex_search(listing.output, match, freeLine)) return -1;
    std::string digits = match[1];
    std::erase(digits, ' ');
    return std::stoll(digits);
}

class RecoveryDiagsTest : public testing::Test {
protected:
    void SetUp() override { RegisterFileSystems(); }

    // Every block's reported states in order, from prepareScan on.
    void record(TRecoveryDiags& diags)
    {
        // The callback writes into the fixture's map, which keeps its contents until a test clears
        // it.
        diags.OnBlockState = [this](int32_t state, int64_t block) { reports[block].push_back(state); };
    }
    std::map<int64_t, std::vector<int32_t>> reports;
};

// Bursts that do not line up with the partition, and the default burst,
// which the scan reads in pieces of at most 1 MiB.
TEST_F(RecoveryDiagsTest, ScanOfAPartitionedDiskAttributesEveryBlock)
{
    // With 100 blocks a burst, 2048 is no multiple of the burst, so one that starts at block 2000
    // runs across the partition start.
    for (const int32_t burst : {100 * 512, TRecoveryDiags::DefaultScanBurstSize}) {
        SCOPED_TRACE(burst);
        reports.clear();
        auto disk = MakeFaultyDisk();
        ASSERT_EQ(disk->getPartitionCount(), 1u);
        const int64_t partitionBlocks = disk->getPartition(0)->getBlockCount();
        TRecoveryDiags diags;
        diags.setDisk(disk.get());
        diags.setScanBurstSize(burst);
        record(diags);
        TLogCapture log;
        diags.prepareScan();
        diags.Scan();
        ASSERT_TRUE(diags.isFinished());
        // Every block was read, none in a read of more than 1 MiB.
        std::vector<int> readsOf(static_cast<size_t>(disk->getBlockCount()));
        uint32_t largest = 0;
        for (const DeviceCall& call : disk->calls) {
            largest = std::max(largest, call.count);
            // A call covers count blocks from first on, so the end is exclusive. Reads made by
            // prepareScan are in the log as well.
            for (int64_t b = call.first; b < call.first + call.count; ++b) ++readsOf[static_cast<size_t>(b)];
        }
        EXPECT_EQ(std::count(readsOf.begin(), readsOf.end(), 0), 0);
        // The small burst stays at 100 blocks. The default of 16384 blocks is cut to 2048, which
        // is 1 MiB.
        EXPECT_EQ(largest, std::min<uint32_t>(2048, static_cast<uint32_t>(burst / 512)));
        EXPECT_TRUE(log.contains("Status: scan finished"));
        EXPECT_TRUE(log.contains("Mount success: disk blocks per allocation block=4"));

        const TDiagStateMap& states = diags.getStates();
        const int64_t blocks = disk->getBlockCount();
        int64_t total = 0;
        // The counts of the six states add up to the disk's size only if no block is left without
        // a state or counted twice.
        for (int32_t s = 0; s <= 5; ++s) total += states.countOf(s);
        EXPECT_EQ(total, blocks);

        // The MBR sfdisk wrote.
        EXPECT_EQ(states.stateAt(0), dbsPartitionTable);
        EXPECT_EQ(states.countOf(dbsPartitionTable), 1);
        // Injected faults: reported bad and listed.
        for (int64_t b : kInjected) EXPECT_EQ(states.stateAt(b), dbsBad) << b;
        EXPECT_EQ(states.countOf(dbsBad), static_cast<int64_t>(kInjected.size()));
        ASSERT_EQ(disk->getBadBlocks().getCount(), 1);
        EXPECT_EQ(disk->getBadBlocks().getEntry(0)->fromBlock, 100);
        EXPECT_EQ(disk->getBadBlocks().getEntry(0)->toBlock, 103);

        // The boot sector and both FATs, from the boot sector's own fields.
        const auto boot = ReadBytes(DiagsImage(), kPartitionStart * 512, 512);
        // The FAT boot sector is little-endian: bytes 14 and 15 give the reserved sectors, byte 16
        // the number of FATs and bytes 22 and 23 the sectors of one FAT. The sums are used as
        // 512-byte blocks.
        const int64_t reserved = boot[14] | (boot[15] << 8);
        const int64_t fatBlocks = int64_t{boot[16]} * (boot[22] | (boot[23] << 8));
        for (int64_t b = kPartitionStart; b < kPartitionStart + reserved + fatBlocks; ++b)
            ASSERT_EQ(states.stateAt(b), dbsFileSystemArea) << b;
        // Free blocks are exactly the free bytes mdir counts.
        const int64_t bytesFree = MdirBytesFree();
        ASSERT_GT(bytesFree, 0);
        EXPECT_EQ(states.countOf(dbsFree), bytesFree / 512);
        // Everything of the partition is attributed; nothing outside it is.
        for (int64_t b = kPartitionStart; b < kPartitionStart + partitionBlocks; ++b) ASSERT_NE(states.stateAt(b), dbsRead) << b;
        // What stays merely read is the space outside the partition, less the one partition table
        // block and the four bad ones.
        EXPECT_EQ(states.countOf(dbsRead), blocks - partitionBlocks - 1 - static_cast<int64_t>(kInjected.size()));
        EXPECT_GT(states.countOf(dbsUsed), 0);

        // The per-block callback saw what the map keeps, last report winning.
        ASSERT_EQ(static_cast<int64_t>(reports.size()), blocks);
        for (const auto& [block, seen] : reports) ASSERT_EQ(seen.back(), states.stateAt(block)) << block;
    }
}

TEST_F(RecoveryDiagsTest, PauseAndResumeReportNoBlockTwice)
{
    // An uninterrupted scan with the same burst size is the reference. Comparing with it, not with
    // a count of one, allows for blocks that a normal scan reports more than once.
    auto whole = MakeFaultyDisk();
    TRecoveryDiags straight;
    straight.setDisk(whole.get());
    straight.setScanBurstSize(256 * 512);
    std::map<int64_t, int> once;
    straight.OnBlockState = [&](int32_t, int64_t block) { ++once[block]; };
    straight.Scan();
    ASSERT_TRUE(straight.isFinished());

    auto disk = MakeFaultyDisk();
    TRecoveryDiags diags;
    diags.setDisk(disk.get());
    diags.setScanBurstSize(256 * 512);
    std::map<int64_t, int> counts;
    diags.OnBlockState = [&](int32_t, int64_t block) {
        ++counts[block];
        // The pause is requested from inside a callback, in the middle of a burst. The scan may
        // finish some work before it stops, so the test asks for a resume point beyond 5000 and
        // not for an exact block.
        if (block == 5000) diags.Pause();
    };
    int pauses = 0;
    diags.OnScanPause = [&](TRecoveryDiags*) { ++pauses; };
    TLogCapture log;
    diags.Scan();
    EXPECT_EQ(pauses, 1);
    EXPECT_TRUE(diags.isPaused());
    EXPECT_FALSE(diags.isFinished());
    EXPECT_TRUE(log.contains("Status: pause"));
    const int64_t resumeAt = diags.getCurrentBlock();
    EXPECT_GT(resumeAt, 5000);
    EXPECT_LT(resumeAt, disk->getBlockCount());
    // Calling Scan again continues from the current block. If block 5000 were reported again, the
    // callback would pause once more and the scan would not finish.
    diags.Scan();
    EXPECT_TRUE(diags.isFinished());
    EXPECT_TRUE(log.contains("Status: scan finished"));
    // Equal maps show that the pause neither skipped a block nor repeated one.
    EXPECT_EQ(counts, once);
}

TEST_F(RecoveryDiagsTest, EmptyDisksAndTinyBurstsEndAtOnce)
{
    for (int64_t blocks : {int64_t{0}, int64_t{3}}) {
        TMemoryDisk disk(blocks);
        disk.setWholePhysicalDisk(false);
        TRecoveryDiags diags;
        diags.setDisk(&disk);
        // A burst of zero has to be raised to one block; otherwise the scan could not advance.
        diags.setScanBurstSize(0);
        std::vector<int64_t> seen;
        diags.OnBlockState = [&](int32_t state, int64_t block) {
            EXPECT_EQ(state, dbsRead);
            seen.push_back(block);
        };
        diags.prepareScan();
        // The mount attempt of prepareScan reads for itself.
        disk.calls.clear();
        diags.Scan();
        EXPECT_TRUE(diags.isFinished()) << blocks;
        EXPECT_EQ(static_cast<int64_t>(seen.size()), blocks);
        // One block per read: the burst never falls below a block.
        EXPECT_EQ(static_cast<int64_t>(disk.calls.size()), blocks);
        for (const DeviceCall& call : disk.calls) EXPECT_EQ(call.count, 1u);
    }
}

TEST_F(RecoveryDiagsTest, BurstSizeChoices)
{
    TRecoveryDiags diags;
    TLogCapture log;
    std::vector<std::string> texts;
    int32_t selected = -1;
    diags.fillScanBurstSizes(texts, selected);
    // Without a disk there is a single choice, the default size: 16384 blocks of 512 bytes are
    // 8192 kB.
    EXPECT_EQ(texts, (std::vector<std::string>{"8192 kB/ 16384 block(s)"}));
    EXPECT_EQ(selected, 0);
    // Index 0 is refused although the list shows it, because no disk is set; the burst size stays
    // as it was.
    diags.SetSelectedIdxScanBurstSize(0);
    EXPECT_TRUE(log.contains("TRecoveryDiags.SetSelectedIdxScanBurstSize: wrong idx=0"));
    EXPECT_EQ(diags.getScanBurstSize(), TRecoveryDiags::DefaultScanBurstSize);

    TMemoryDisk disk(10);
    diags.setDisk(&disk);
    diags.fillScanBurstSizes(texts, selected);
    // Sizes double from one block: entry i is 512 << i bytes, so entry 3 is 4096 bytes, entry 14
    // the default 8 MiB and entry 15 the last, 16 MiB.
    ASSERT_EQ(texts.size(), 16u);
    EXPECT_EQ(texts.front(), "512 bytes/ 1 block(s)");
    EXPECT_EQ(texts[1], "1 kB/ 2 block(s)");
    EXPECT_EQ(texts.back(), "16384 kB/ 32768 block(s)");
    EXPECT_EQ(selected, 14);
    EXPECT_EQ(texts[14], "8192 kB/ 16384 block(s)");
    diags.SetSelectedIdxScanBurstSize(3);
    EXPECT_EQ(diags.getScanBurstSize(), 4096);
}

TEST(RecoveryDiagsStateMapTest, KeepsTheLastStateOfEveryBlockAsRuns)
{
    TDiagStateMap map;
    map.assign(0, 99, dbsRead);
    map.assign(10, 19, dbsBad);
    // Both ends of a range are inclusive, and a later range replaces what it overlaps: blocks 15
    // to 19 turn from bad to used.
    map.assign(15, 30, dbsUsed);
    map.assign(31, 40, dbsUsed);
    // Runs past the end of the map: blocks 95 to 99 are replaced and 100 to 120 are added.
    map.assign(95, 120, dbsFree);
    EXPECT_EQ(map.stateAt(9), dbsRead);
    EXPECT_EQ(map.stateAt(14), dbsBad);
    EXPECT_EQ(map.stateAt(15), dbsUsed);
    EXPECT_EQ(map.stateAt(41), dbsRead);
    EXPECT_EQ(map.stateAt(120), dbsFree);
    // A block that no range has covered gives -1.
    EXPECT_EQ(map.stateAt(121), -1);
    // Blocks 15 to 30 are 16 and 31 to 40 are 10, together 26. The read state keeps 0 to 9 and 41
    // to 94, which are 10 and 54.
    EXPECT_EQ(map.countOf(dbsUsed), 26);
    EXPECT_EQ(map.countOf(dbsRead), 10 + 54);
    // Adjacent runs of one state are one run.
    EXPECT_EQ(map.getRuns().size(), 5u);
}

}  // namespace
}  // namespace vestrel::test
