// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/containers.h"
#include "disks/badblocks.h"
#include "disktestsupport.h"

namespace vestrel::test {

// Checks how disks read, write and open, using in-memory disks that record the device calls
// reaching them. The table-driven test sets unreadable blocks, listed blocks and trust, makes one
// request, then compares the calls, the buffer, the bad list and the new trust with the case.
// Small helpers build the expected lists, and ranges are inclusive at both ends. Further tests
// cover state carried between requests, byte offsets, raw sectors, simulated errors, open counts,
// partitions and a caching wrapper. Global switches changed by a test have to be put back before
// it ends.
std::vector<uint8_t> FileBytes(const std::filesystem::path& path, int64_t offset, size_t count)
{
    std::vector<uint8_t> bytes(count);
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return bytes;
    EXPECT_EQ(::pread(fd, bytes.data(), count, offset), static_cast<ssize_t>(count));
    ::close(fd);
    return bytes;
}

namespace {

// Both ends are inclusive, so {3, 3} is one block and {8, 30} is 23 blocks.
struct Range {
    int64_t from, to;
    // Lets EXPECT_EQ compare whole vectors of ranges; the stream operator below makes a mismatch
    // print as 8..30.
    bool operator==(const Range&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Range& r) { return os << r.from << ".." << r.to; }

// Copies the entries in list order, so a comparison with the expected vector also fails on a
// different order or on neighbours that were not merged into one entry.
std::vector<Range> BadList(TDisk& disk)
{
    std::vector<Range> list;
    for (int32_t i = 0; i < disk.getBadBlocks().getCount(); ++i)
        list.push_back({disk.getBadBlocks().getEntry(i)->fromBlock, disk.getBadBlocks().getEntry(i)->toBlock});
    return list;
}

// The leading false marks a call as a read, so an unexpected write to the same blocks does not
// compare equal.
std::vector<DeviceCall> Reads(std::initializer_list<std::pair<int64_t, uint32_t>> calls)
{
    std::vector<DeviceCall> list;
    for (auto [first, count] : calls) list.push_back({false, first, count});
    return list;
}

// Both ends are included: SingleReads(10, 11) gives {10, 1} and {11, 1}.
std::vector<DeviceCall> SingleReads(int64_t from, int64_t to)
{
    std::vector<DeviceCall> list;
    for (int64_t b = from; b <= to; ++b) list.push_back({false, b, 1});
    return list;
}

std::vector<DeviceCall> Concat(std::vector<DeviceCall> a, const std::vector<DeviceCall>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Filled by position in the table below, so a field added or moved here shifts the values of each
// case. The last field has a default and may be left out.
struct ReadCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters and
    // digits.
    const char* name;
    std::set<int64_t> unreadable;
    std::vector<Range> listedBefore;
    // The value of readTrust before the request. At 0 the first block is read alone; at 50 and 100
    // the whole range is tried in one call.
    int32_t trust;
    bool fastSkipping;
    int64_t first;
    uint32_t count;
    // In the table the result is false for a refused request, or when at least half of the
    // requested blocks are newly found bad: one of two fails, one of four passes. Blocks listed
    // beforehand do not count, so a request wholly inside a listed range succeeds with zeros.
    bool expectResult;
    std::vector<Range> expectBadList;
    // Newly found bad blocks bring trust down to 0. Otherwise the number of requested blocks is
    // added, up to 100: 50 and a request of 4 give 54. A refused request leaves it as it was.
    int32_t expectTrust;
    // Compared in order and in full, so an extra retry or a different split fails the case even
    // when the data is right.
    std::vector<DeviceCall> expectCalls;
    // Blocks that must come back as zeros; all others as on the disk.
    std::set<int64_t> expectZero;
    // The rest of the request is given up untried, with a log line.
    bool givesUpTheRest = false;
};

// Inclusive like Range, so the same two numbers describe an unreadable stretch and its expected
// bad list entry.
std::set<int64_t> Blocks(int64_t from, int64_t to)
{
    std::set<int64_t> s;
    for (int64_t b = from; b <= to; ++b) s.insert(b);
    return s;
}

class ReadPathTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadPathTest, FollowsTheRules)
{
    const ReadCase& c = GetParam();
    TLogCapture log;
    // With 128 blocks, 120 + 8 just fits and 121 + 8 is one block too far.
    TMemoryDisk disk(128);
    disk.unreadable = c.unreadable;
    disk.readTrust = c.trust;
    disk.FastBadBlockSkipping = c.fastSkipping;
    // Listed before the request, and not made unreadable by this: such blocks must come back as
    // zeros because of the list alone.
    for (const Range& r : c.listedBefore) disk.getBadBlocks().add(r.from, r.to);

    // The filler differs from zero, so a block that was zeroed can be told from one that was never
    // written. The count is widened first to keep the product out of 32-bit arithmetic.
    std::vector<uint8_t> buffer(size_t{c.count} * 512, 0xCC);
    EXPECT_EQ(disk.readBlocks(c.count, buffer.data(), c.first), c.expectResult);
    EXPECT_EQ(disk.calls, c.expectCalls);
    EXPECT_EQ(BadList(disk), c.expectBadList);
    EXPECT_EQ(disk.readTrust, c.expectTrust);
    // Both conditions are needed. A request inside a listed range makes no calls either, but it
    // succeeds and its zeros still have to be checked; a failed read with calls has blocks to
    // check too.
    if (!c.expectResult && c.expectCalls.empty()) {
        // A refused request touches nothing.
        EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0xCC));
        // The range of a refused request lies partly off the disk, so there are no expected blocks
        // to compare with.
        return;
    }
    for (uint32_t i = 0; i < c.count; ++i) {
        const int64_t block = c.first + i;
        std::vector<uint8_t> got(buffer.begin() + i * 512, buffer.begin() + (i + 1) * 512);
        // Checked even when the request failed: blocks that could be read must keep their data
        // next to the zeroed ones.
        const std::vector<uint8_t> want = c.expectZero.count(block) ? std::vector<uint8_t>(512, 0)
                                                                      : disk.expectedBlock(block);
        EXPECT_EQ(got, want) << "block " << block;
    }
    // Counts blocks skipped because they were already listed as well as newly found ones: 11 for
    // the request around 10..20, though none of them was tried.
    EXPECT_EQ(disk.getGivenUpBlockCount(), static_cast<int64_t>(c.expectZero.size()));
    EXPECT_EQ(log.contains("Area marked as bad."), c.givesUpTheRest);
}

// A block can be condemned without a read of its own. With block 3 bad, {0, 4} fails while {0, 2}
// and {2, 1} succeed, which leaves only 3. Probes that succeed deliver data as well: once 30 is
// found as the last bad block of a run, 31 is already in the buffer and reading goes on with {32,
// 32}. Fast skipping stops at the readable probe 39, so 31 to 38 are listed though they are
// readable, and reading goes on at 40.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPathTest,
    ::testing::Values(
        // A failed chunk is halved; only the failing half is split further,
        // and the block after a bad one is read alone.
        ReadCase{"BadBlockInTheMiddleOfEight", {3}, {}, 100, false, 0, 8, true, {{3, 3}}, 0,
                 Reads({{0, 8}, {0, 4}, {0, 2}, {2, 1}, {4, 1}, {5, 3}}), {3}},
        // The readable block of a pair keeps its data and is not listed,
        // also after the bad one: a cluster of two sectors loses only one.
        ReadCase{"TwoBlocksTheSecondBad", {11}, {}, 100, false, 10, 2, false, {{11, 11}}, 0,
                 Reads({{10, 2}, {10, 1}}), {11}},
        ReadCase{"TwoBlocksTheFirstBad", {10}, {}, 100, false, 10, 2, false, {{10, 10}}, 0,
                 Reads({{10, 2}, {10, 1}, {11, 1}}), {10}},
        ReadCase{"TwoBlocksTheFirstBadAtTrust0", {10}, {}, 0, false, 10, 2, false, {{10, 10}}, 0,
                 SingleReads(10, 11), {10}},
        // Once the failed calls outnumber the blocks left, each is read once.
        ReadCase{"FourBlocksTwoBad", {20, 22}, {}, 100, false, 20, 4, false, {{20, 20}, {22, 22}}, 0,
                 Reads({{20, 4}, {20, 2}, {20, 1}, {21, 1}, {22, 1}, {23, 1}}), {20, 22}},
        ReadCase{"FourBlocksOneBad", {21}, {}, 100, false, 20, 4, true, {{21, 21}}, 0,
                 Reads({{20, 4}, {20, 2}, {20, 1}, {22, 1}, {23, 1}}), {21}},
        // Two bad blocks in a row start a run: its far edge is probed.
        ReadCase{"ShortRequestAllBad", Blocks(40, 47), {}, 100, false, 40, 8, false, {{40, 47}}, 0,
                 Reads({{40, 8}, {40, 4}, {40, 2}, {40, 1}, {41, 1}, {43, 1}, {47, 1}}), Blocks(40, 47), true},
        ReadCase{"OneBlockAtTrust100", {5}, {}, 100, false, 5, 1, false, {{5, 5}}, 0, Reads({{5, 1}}), {5}},
        ReadCase{"OneBlockAtTrust0", {5}, {}, 0, false, 5, 1, false, {{5, 5}}, 0, Reads({{5, 1}}), {5}},
        // After a failing request the next one reads its first block alone,
        // then the rest in one call.
        ReadCase{"TrustZeroProbesTheFirstBlock", {}, {}, 0, false, 20, 4, true, {}, 4, Reads({{20, 1}, {21, 3}}), {}},
        ReadCase{"PartialTrustSplitsToo", {3}, {}, 50, false, 0, 8, true, {{3, 3}}, 0,
                 Reads({{0, 8}, {0, 4}, {0, 2}, {2, 1}, {4, 1}, {5, 3}}), {3}},
        ReadCase{"InsideListedRange", {}, {{10, 20}}, 50, false, 12, 4, true, {{10, 20}}, 54, {}, Blocks(12, 15)},
        ReadCase{"AroundListedRange", {}, {{10, 20}}, 100, false, 5, 20, true, {{10, 20}}, 100,
                 Reads({{5, 5}, {21, 4}}), Blocks(10, 20)},
        // A run's far edge: probes 11, 15, 23, 39 with doubling strides, then
        // halving back between 23 and 39 (31, 27, 29, 30); its inside is
        // listed untried and what follows is read in one call.
        ReadCase{"ARunIsFoundFromItsEdges", Blocks(8, 30), {}, 100, false, 0, 64, true, {{8, 30}}, 0,
                 Reads({{0, 64}, {0, 32}, {0, 16}, {0, 8}, {8, 4}, {8, 2}, {8, 1}, {9, 1}, {11, 1}, {15, 1},
                        {23, 1}, {39, 1}, {31, 1}, {27, 1}, {29, 1}, {30, 1}, {32, 32}}),
                 Blocks(8, 30), true},
        // Fast skipping takes the first readable probe as the run's edge.
        ReadCase{"FastSkippingTakesTheFirstReadableProbe", Blocks(8, 30), {}, 100, true, 0, 64, true, {{8, 38}}, 0,
                 Reads({{0, 64}, {0, 32}, {0, 16}, {0, 8}, {8, 4}, {8, 2}, {8, 1}, {9, 1}, {11, 1}, {15, 1},
                        {23, 1}, {39, 1}, {40, 24}}),
                 Blocks(8, 38), true},
        // A wholly bad request costs about twice log2 of its length.
        ReadCase{"MostlyUnreadableGivesUp", Blocks(0, 63), {}, 100, false, 0, 64, false, {{0, 63}}, 0,
                 Reads({{0, 64}, {0, 32}, {0, 16}, {0, 8}, {0, 4}, {0, 2}, {0, 1}, {1, 1}, {3, 1}, {7, 1}, {15, 1},
                        {31, 1}, {63, 1}}),
                 Blocks(0, 63), true},
        // A run that went on from the request before is gone on with at once
        // (its first block follows a listed one), and is logged no more.
        ReadCase{"ARunGoesOnFromTheRequestBefore", Blocks(0, 19), {{0, 9}}, 0, false, 10, 20, false, {{0, 19}}, 0,
                 Reads({{10, 1}, {12, 1}, {16, 1}, {24, 1}, {20, 1}, {18, 1}, {19, 1}, {21, 9}}), Blocks(10, 19)},
        ReadCase{"LastBlockOfDisk", {}, {}, 100, false, 120, 8, true, {}, 100, Reads({{120, 8}}), {}},
        ReadCase{"OneBlockPastTheEnd", {}, {}, 100, false, 121, 8, false, {}, 100, {}, {}},
        ReadCase{"NegativeFirstBlock", {}, {}, 100, false, -1, 2, false, {}, 100, {}, {}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// The steps build on each other, as trust and the bad list stay with the disk from one request to
// the next.
TEST(ReadPath, TrustComesBackAfterACleanCall)
{
    TMemoryDisk disk(64);
    disk.unreadable = {3};
    std::vector<uint8_t> buffer(64 * 512);
    // One bad block in eight still counts as success, but the failed calls take trust from its
    // starting value to 0.
    ASSERT_TRUE(disk.readBlocks(8, buffer.data(), 0));
    EXPECT_EQ(disk.readTrust, 0);
    ASSERT_TRUE(disk.readBlocks(10, buffer.data(), 20));
    // Starting from 0, the ten blocks read add ten.
    EXPECT_EQ(disk.readTrust, 10);
    // Drops the calls made so far, so the comparison below sees this one request only.
    disk.calls.clear();
    ASSERT_TRUE(disk.readBlocks(8, buffer.data(), 40));
    // Above 0 the whole range goes in one call again.
    EXPECT_EQ(disk.calls, Reads({{40, 8}}));
    ASSERT_TRUE(disk.readBlocks(64, buffer.data(), 0));
    // 10 + 8 + 64 = 82. This request covers block 3 again, but it is listed by now and is skipped,
    // so no call fails and trust is not reset.
    EXPECT_EQ(disk.readTrust, 82);
    ASSERT_TRUE(disk.readBlocks(64, buffer.data(), 0));
    // 82 + 64 would be 146; the value stops at 100.
    EXPECT_EQ(disk.readTrust, 100);
}

TEST(ReadPath, ByteReadsWorkForEveryBlockSize)
{
    for (uint32_t blockSize : {512u, 2048u, 4096u, 8192u, 65536u}) {
        TMemoryDisk disk(32, blockSize);
        // The requests cover one byte, two bytes across a block boundary, three blocks' worth
        // starting and ending inside a block, whole aligned blocks, and a tail that ends exactly
        // with the disk: 31 blocks + 7 + (one block - 7) is 32 blocks.
        const std::vector<std::pair<int64_t, uint32_t>> requests = {
            {0, 1}, {blockSize - 1, 2}, {3, blockSize * 3}, {blockSize * 2, blockSize * 4}, {blockSize * 31 + 7,
                                                                                           blockSize - 7}};
        for (auto [offset, count] : requests) {
            std::vector<uint8_t> got(count, 0xCC);
            ASSERT_TRUE(disk.read(count, got.data(), offset)) << blockSize << " @" << offset;
            std::vector<uint8_t> want(disk.data.begin() + offset, disk.data.begin() + offset + count);
            EXPECT_EQ(got, want) << blockSize << " @" << offset << " +" << count;
        }
        std::vector<uint8_t> tooFar(2);
        // The first of the two bytes is the last one on the disk and the second is past it; a
        // partial overlap is refused as a whole.
        EXPECT_FALSE(disk.read(2, tooFar.data(), int64_t{blockSize} * 32 - 1));
        EXPECT_FALSE(disk.read(1, tooFar.data(), -1));
    }
}

TEST(ReadPath, ByteReadZeroesWhatItCouldNotRead)
{
    TMemoryDisk disk(64);
    // Starting at byte 100, the request runs to byte 10340 and so touches blocks 0 to 20, of which
    // 0 to 9 can be read.
    disk.unreadable = Blocks(10, 63);
    std::vector<uint8_t> got(20 * 512, 0xCC);
    EXPECT_FALSE(disk.read(20 * 512, got.data(), 100));
    // What was read before the unreadable stretch is kept; the rest is zero.
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 412), disk.expectedBlock(0, 100, 412));
    // Block 10 starts at disk byte 5120, which is index 5020 in the buffer. ASSERT stops at the
    // first wrong byte instead of reporting thousands.
    for (size_t i = 10 * 512 - 100; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << i;
    EXPECT_FALSE(disk.read(TDisk::MaxByteTransfer + 1, got.data(), 0));
}

TEST(ReadPath, RawSectorsAreTranslated)
{
    // Each 2352-byte sector carries 2048 bytes of data starting 16 bytes in. Callers count in
    // 2048-byte blocks, and the read has to cut the data out of the sector.
    TMemoryDisk disk(40, 0, 2352);
    EXPECT_EQ(disk.getBlockSize(), 2048u);
    EXPECT_EQ(disk.getBlockSizeShift(), 11u);
    EXPECT_EQ(disk.getPhysicalBlockOfs(), 16);
    std::vector<uint8_t> buffer(3 * 2048);
    // The start, a place in the middle, and the last three blocks: 37 + 3 = 40.
    for (int64_t first : {0, 17, 37}) {
        ASSERT_TRUE(disk.readBlocks(3, buffer.data(), first)) << first;
        for (int64_t i = 0; i < 3; ++i)
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + i * 2048, buffer.begin() + (i + 1) * 2048),
                      disk.expectedBlock(first + i, 16, 2048))
                << "block " << first + i;
    }
    TLogCapture log;
    // One block more than 16384, which makes 32 MiB plus 2048 bytes.
    std::vector<uint8_t> big(size_t{16385} * 2048);
    // With 20000 blocks the request lies well inside the disk, so it is refused for its size and
    // not for its end.
    TMemoryDisk large(20000, 0, 2352);
    EXPECT_FALSE(large.readBlocks(16385, big.data(), 0));
    // The doubled backslash is meant: the logged text holds a backslash and an n, not a line
    // break.
    EXPECT_TRUE(log.contains("readBlocks - parameter mismatch!\\n"));
    EXPECT_TRUE(large.calls.empty());
    EXPECT_EQ(big[0], 0);
    // Translated writes are refused.
    EXPECT_FALSE(disk.writeBlocks(1, buffer.data(), 0));
}

TEST(ReadPath, TranslatingDisksReadOnTwoThreadsAtOnce)
{
    // Each disk translates in a buffer of its own, so two workers reading
    // raw-sector disks side by side never see each other's sectors.
    TMemoryDisk a(64, 0, 2352);
    TMemoryDisk b(64, 0, 2352);
    // Fills the second disk with one value, so that sectors mixed up between the two threads show
    // as a mismatch.
    std::fill(b.data.begin(), b.data.end(), 0x5A);
    std::atomic<int> wrong{0};
    // Only counts errors; the single check is made on the main thread after both workers have
    // finished.
    const auto reader = [&wrong](TMemoryDisk& disk) {
        std::vector<uint8_t> buffer(16 * 2048);
        for (int round = 0; round < 400; ++round) {
            // Starts lie in 0 to 47, so 16 blocks end at 63 at the latest. As 7 and 48 share no
            // factor, 48 rounds visit each start once.
            const int64_t first = (round * 7) % 48;
            if (!disk.readBlocks(16, buffer.data(), first)) ++wrong;
            for (int64_t i = 0; i < 16; ++i)
                if (std::memcmp(buffer.data() + i * 2048, disk.expectedBlock(first + i, 16, 2048).data(), 2048) != 0)
                    ++wrong;
        }
    };
    // std::ref is needed because std::thread otherwise copies its arguments, and the reader has to
    // work on this very disk.
    std::thread first(reader, std::ref(a));
    std::thread second(reader, std::ref(b));
    // Both threads must end before the counter is read and before the disks they use are
    // destroyed.
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ReadPath, TestWriteRewritesOnlyWhatItRead)
{
    TLogCapture log;
    TMemoryDisk good(32);
    EXPECT_TRUE(good.PerformTestWrite());
    EXPECT_EQ(good.getLockCount(), 0u) << "the test closes what it opened";
    // The last block, 32 - 1 = 31, is read once and then written once.
    EXPECT_EQ(good.calls, (std::vector<DeviceCall>{{false, 31, 1}, {true, 31, 1}}));
    // A fresh disk of the same size serves as the reference, which relies on new disks starting
    // with the same content.
    EXPECT_EQ(good.expectedBlock(31), TMemoryDisk(32).expectedBlock(31));

    TMemoryDisk bad(32);
    bad.unreadable = {31};
    EXPECT_FALSE(bad.PerformTestWrite());
    EXPECT_EQ(bad.getLockCount(), 0u);
    EXPECT_TRUE(log.contains("Reading block 31 failed"));
    // A write after the failed read would put the contents of the buffer over a block whose data
    // was never obtained.
    for (const DeviceCall& call : bad.calls) EXPECT_FALSE(call.write) << call;

    // A block already listed as bad is not written back as zeros either.
    TMemoryDisk listed(32);
    // Reading a listed block reports success and gives zeros, as the case InsideListedRange shows,
    // so the result of the read alone cannot protect the block.
    listed.getBadBlocks().add(31, 31);
    EXPECT_FALSE(listed.PerformTestWrite());
    EXPECT_TRUE(listed.calls.empty());
}

TEST(ReadPath, SimulatedReadErrorsFailEveryOtherRead)
{
    TLogCapture log;
    // The switches are globals, so both are set to a known state before parsing.
    SimulateReadErrors = false;
    SimulateCorruptDisk = false;
    // The first entry is the program's name, and an unknown switch is passed over.
    const char* argv[] = {"vestrel", "-simReadErrors", "-other"};
    ParseDiskSimulationSwitches(3, argv);
    EXPECT_TRUE(SimulateReadErrors);
    EXPECT_FALSE(SimulateCorruptDisk);

    TMemoryDisk disk(16, 0, 512);
    // Keeps a simulated failure from entering a good block in the bad list.
    disk.AutoAddBadBlocks = false;
    std::vector<uint8_t> buffer(512);
    EXPECT_TRUE(disk.readBlocks(1, buffer.data(), 0));
    EXPECT_TRUE(log.contains("disk implementation will simulate read errors!"));
    disk.readTrust = 0;
    EXPECT_FALSE(disk.readBlocks(1, buffer.data(), 3));
    EXPECT_EQ(disk.getErrorCounter(), 1);
    // Left on, this would make reads fail in tests that run later in the same process.
    SimulateReadErrors = false;
}

TEST(Disk, OpenCountsAndReopensForWriting)
{
    TMemoryDisk disk(8);
    ASSERT_TRUE(disk.open(true));
    // A read open on top of a write open adds to the count and does not take write access away.
    ASSERT_TRUE(disk.open(false));
    EXPECT_EQ(disk.getLockCount(), 2u);
    EXPECT_TRUE(disk.isOpenedForWriting());

    TMemoryDisk reader(8);
    ASSERT_TRUE(reader.open(false));
    ASSERT_TRUE(reader.open(false));
    // The disk is open for reading twice; the write open must upgrade it and carry the count on
    // from 2 to 3.
    ASSERT_TRUE(reader.open(true));
    EXPECT_EQ(reader.getLockCount(), 3u);
    EXPECT_TRUE(reader.isOpenedForWriting());
    // One close for each open is needed before the disk lets go of write access.
    reader.close();
    reader.close();
    reader.close();
    EXPECT_EQ(reader.getLockCount(), 0u);
    EXPECT_FALSE(reader.isOpenedForWriting());
}

TEST(Disk, ARefusedWriteOpenLeavesTheReadersTheirDisk)
{
    TMemoryDisk disk(8);
    disk.refuseWrites = true;
    ASSERT_TRUE(disk.open(false));
    ASSERT_TRUE(disk.open(false));
    // The attempt to upgrade has to leave the read access in place, or the two earlier openers
    // would lose the disk.
    EXPECT_FALSE(disk.open(true));
    EXPECT_EQ(disk.getLockCount(), 2u);
    EXPECT_FALSE(disk.isOpenedForWriting());

    std::vector<uint8_t> block(512, 0x5A);
    EXPECT_FALSE(disk.writeBlocks(1, block.data(), 3));
    // The write tries to open the disk for writing by itself; its failure must not change the
    // count.
    EXPECT_EQ(disk.getLockCount(), 2u);
    EXPECT_TRUE(disk.readBlocks(1, block.data(), 3));
    EXPECT_EQ(block, disk.expectedBlock(3));

    // A write that may open for writing takes the place of a read open.
    disk.refuseWrites = false;
    std::vector<uint8_t> pattern(512, 0xA5);
    EXPECT_TRUE(disk.writeBlocks(1, pattern.data(), 3));
    // The write gives back its own open, so the count is still that of the two readers, but the
    // disk stays open for writing.
    EXPECT_EQ(disk.getLockCount(), 2u);
    EXPECT_TRUE(disk.isOpenedForWriting());
}

TEST(Disk, PartitionsAreWindowsOfTheirParent)
{
    TMemoryDisk disk(8192);
    disk.setDevicePath("/dev/memory");
    std::unique_ptr<TDisk> part = std::make_unique<TPartition>("Part01 (FAT)", &disk, 2048, 4095);
    // Kept because addPartition takes ownership when it succeeds; the pointer is valid only until
    // the partition list is cleared.
    TDisk* window = part.get();
    ASSERT_TRUE(disk.addPartition(part));
    EXPECT_EQ(window->getID(), disk.getID() + "_Partition_Part01 (FAT)_2048_4095_512");
    // The last block is included: 4095 - 2048 + 1 = 2048.
    EXPECT_EQ(window->getBlockCount(), 2048);
    EXPECT_FALSE(window->isWholePhysicalDisk());

    std::vector<uint8_t> buffer(2 * 512);
    // Window blocks 2046 and 2047 are the parent's 4094 and 4095, the end of the window.
    ASSERT_TRUE(window->readBlocks(2, buffer.data(), 2046));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 512, buffer.end()), disk.expectedBlock(4095));
    disk.calls.clear();
    // The parent has 8192 blocks and could serve each of these. The window must refuse them
    // itself: its block 2048 would be the parent's 4096, and -1 would be 2047.
    EXPECT_FALSE(window->readBlocks(2, buffer.data(), 2047));
    EXPECT_FALSE(window->readBlocks(1, buffer.data(), -1));
    EXPECT_FALSE(window->writeBlocks(1, buffer.data(), -5));
    EXPECT_FALSE(window->read(4, buffer.data(), 2048 * 512 - 2));
    EXPECT_TRUE(disk.calls.empty());

    std::unique_ptr<TDisk> twin = std::make_unique<TPartition>("Part01 (FAT)", &disk, 2048, 4095);
    EXPECT_FALSE(disk.addPartition(twin));
    // A refused partition stays with the caller, so the pointer must not have been emptied.
    EXPECT_NE(twin, nullptr);
    EXPECT_EQ(disk.getPartitionCount(), 1u);
    EXPECT_THROW(disk.getPartition(1), EBadIndex);
    EXPECT_EQ(GetDiskClassName(window), "TDisk");

    // Opening a partition opens its parent once; destroying it releases that.
    ASSERT_TRUE(window->open(false));
    ASSERT_TRUE(window->open(false));
    EXPECT_EQ(disk.getLockCount(), 1u);
    // Adds an open of the disk's own, so the count is 2 here: one for the partition and one for
    // this call.
    ASSERT_TRUE(disk.open(false));
    disk.clearPartitionList();
    // Clearing the list destroys the partition, which still had two opens, and gives back its
    // single hold on the parent. The disk's own open remains.
    EXPECT_EQ(disk.getLockCount(), 1u);
}

TEST(Disk, WrapperPassesEverythingDown)
{
    TMemoryDisk disk(100);
    TCachedDisk cache(&disk, 40960, 4096);
    // Changes are made through the wrapper and read from the disk beneath, so state kept only in
    // the wrapper would fail here.
    cache.setName("renamed");
    cache.addErrors(2);
    EXPECT_EQ(disk.getName(), "renamed");
    EXPECT_EQ(disk.getErrorCounter(), 2);
    EXPECT_EQ(cache.getID(), disk.getID());
    EXPECT_EQ(cache.getUnfilteredDisk(), &disk);
    std::unique_ptr<TDisk> part = std::make_unique<TPartition>("p", &disk, 0, 9);
    // The partition must land in the list of the disk beneath, not in one kept by the wrapper.
    ASSERT_TRUE(cache.addPartition(part));
    EXPECT_EQ(disk.getPartitionCount(), 1u);
    ASSERT_TRUE(cache.open(false));
    EXPECT_EQ(disk.getLockCount(), 1u);
    cache.close();
    EXPECT_EQ(disk.getLockCount(), 0u);
}

}  // namespace
}  // namespace vestrel::test
