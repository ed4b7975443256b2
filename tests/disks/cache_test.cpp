// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "core/bytebuffers.h"
#include "core/datablock.h"
#include "disks/imagedisk.h"
#include "disktestsupport.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

std::filesystem::path FatImage() { return FixturePath("partition_tables", "fat.img"); }

std::vector<uint8_t> ReadVia(TCachedDisk& cache, uint32_t count, int64_t offset)
{
    std::vector<uint8_t> bytes(count, 0xCC);
    EXPECT_TRUE(cache.read(count, bytes.data(), offset)) << "read " << count << " @" << offset;
    return bytes;
}

std::vector<uint8_t> OfsDataVia(TCachedDisk& cache, TDataBlock& block, uint32_t count, int64_t offset)
{
    EXPECT_TRUE(cache.getOfsData(count, block, offset)) << "getOfsData " << count << " @" << offset;
    return std::vector<uint8_t>(block.data(), block.data() + block.getSize());
}

// 512-byte blocks, 8 blocks a line: line k covers bytes k*4096 .. k*4096+4095.
TEST(CachedDisk, ReadsOfARealImageEqualTheFile)
{
    TImageDisk image(FatImage().string());
    const int64_t size = image.getSize();
    ASSERT_EQ(size, 8190 * 1024);
    ASSERT_NE(size % 4096, 0) << "the image must end in a partial line";
    TCachedDisk cache(&image, 40960, 4096);
    ASSERT_TRUE(cache.open(false));
    EXPECT_EQ(cache.getBlocksPerRead(), 8u);
    EXPECT_EQ(cache.getCacheLines(), 10u);

    struct Request {
        int64_t offset;
        uint32_t count;
        bool oneLine;
    };
    const int64_t lastLine = (size / 4096) * 4096;
    const std::vector<Request> requests = {
        {0, 1, true},          {4095, 1, true},       {4095, 2, false},       {3000, 100, true},
        {4000, 100, false},    {4096, 4096, true},    {1000, 20000, false},   {lastLine - 10, 20, false},
        {lastLine, uint32_t(size - lastLine), true},  {size - 1, 1, true},    {511, 514, true},
        {123456, 1 << 20, false}};
    TDataBlock block;
    for (const Request& r : requests) {
        const auto want = FileBytes(FatImage(), r.offset, r.count);
        EXPECT_EQ(ReadVia(cache, r.count, r.offset), want) << r.offset << " +" << r.count;
        EXPECT_EQ(OfsDataVia(cache, block, r.count, r.offset), want) << r.offset << " +" << r.count;
        // Bytes in one line are handed out in place, others gathered.
        EXPECT_EQ(block.owns(), !r.oneLine) << r.offset << " +" << r.count;
    }
    for (int64_t firstBlock : {int64_t{0}, int64_t{7}, int64_t{13}, size / 512 - 3}) {
        std::vector<uint8_t> got(3 * 512);
        ASSERT_TRUE(cache.readBlocks(3, got.data(), firstBlock));
        EXPECT_EQ(got, FileBytes(FatImage(), firstBlock * 512, 3 * 512)) << "block " << firstBlock;
    }

    std::vector<uint8_t> past(2);
    EXPECT_FALSE(cache.read(2, past.data(), size - 1));
    EXPECT_FALSE(cache.readBlocks(1, past.data(), size / 512));
    EXPECT_FALSE(cache.read(1, past.data(), -1));
    TLogCapture log;
    std::vector<uint8_t> huge(TDisk::MaxByteTransfer + 1);
    EXPECT_FALSE(cache.read(TDisk::MaxByteTransfer + 1, huge.data(), 0));
    EXPECT_FALSE(log.contains("getOfsData"));
    EXPECT_FALSE(cache.getOfsData(TDisk::MaxByteTransfer + 1, block, 0));
    EXPECT_TRUE(log.contains("getOfsData: incorrect parameters"));
    cache.close();
}

TEST(CachedDisk, ReplacesTheLeastRecentlyUsedLine)
{
    TMemoryDisk disk(64);
    TCachedDisk cache(&disk, 2 * 4096, 4096);
    ASSERT_EQ(cache.getCacheLines(), 2u);
    std::vector<uint8_t> block(512);
    for (int64_t b : {7, 8, 3, 17}) ASSERT_TRUE(cache.readBlocks(1, block.data(), b));
    // Lines 0, 1, 0 (a hit), 2: line 1 was used least recently.
    EXPECT_EQ(disk.calls, (std::vector<DeviceCall>{{false, 0, 8}, {false, 8, 8}, {false, 16, 8}}));
    EXPECT_TRUE(cache.holdsLine(0));
    EXPECT_FALSE(cache.holdsLine(1));
    EXPECT_TRUE(cache.holdsLine(2));
    disk.calls.clear();
    ASSERT_TRUE(cache.readBlocks(1, block.data(), 2));
    EXPECT_TRUE(disk.calls.empty());
    EXPECT_EQ(block, disk.expectedBlock(2));
}

TEST(CachedDisk, WholeLinesItDoesNotHoldGoStraightIntoTheCallersBuffer)
{
    TMemoryDisk disk(64);
    TCachedDisk cache(&disk, 4 * 4096, 4096);
    std::vector<uint8_t> bytes(4 * 4096);
    // Line 1 is held; lines 0, 2 and 3 are read around it, each run of them
    // in one device call, and not kept.
    ASSERT_TRUE(cache.readBlocks(1, bytes.data(), 9));
    disk.calls.clear();
    ASSERT_TRUE(cache.readBlocks(32, bytes.data(), 0));
    EXPECT_EQ(disk.calls, (std::vector<DeviceCall>{{false, 0, 8}, {false, 16, 16}}));
    for (int64_t b = 0; b < 32; ++b)
        ASSERT_EQ(std::vector<uint8_t>(bytes.begin() + b * 512, bytes.begin() + (b + 1) * 512), disk.expectedBlock(b))
            << "block " << b;
    EXPECT_TRUE(cache.holdsLine(1));
    EXPECT_FALSE(cache.holdsLine(0));
    EXPECT_FALSE(cache.holdsLine(2));
    // A byte read from the middle of a line up to past the next: the first
    // piece through its line, the whole line after it straight.
    disk.calls.clear();
    ASSERT_TRUE(cache.read(4096 + 2048, bytes.data(), 4 * 4096 + 2048));
    EXPECT_EQ(disk.calls, (std::vector<DeviceCall>{{false, 32, 8}, {false, 40, 8}}));
    EXPECT_TRUE(cache.holdsLine(4));
    EXPECT_FALSE(cache.holdsLine(5));
    const auto line5 = disk.expectedBlock(40);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 2048, bytes.begin() + 2048 + 512), line5);
}

// Lines of 4 MiB read in requests of 1 MiB, as a sequential reader does:
// each request comes from the device into the caller's buffer in one call,
// not through a line first; short requests and lines the cache holds still
// go through the lines.
TEST(CachedDisk, LongRunsInsideLinesItDoesNotHoldGoStraightIntoTheCallersBuffer)
{
    constexpr int64_t lineBlocks = 8192;
    TMemoryDisk disk(2 * lineBlocks + 1000);
    TCachedDisk cache(&disk, 4 * 4096 * 1024, 4096 * 1024);
    ASSERT_EQ(cache.getBlocksPerRead(), uint32_t(lineBlocks));
    std::vector<uint8_t> bytes(1 << 20);
    const auto expect = [&](int64_t firstBlock, uint32_t blocks) {
        for (uint32_t b = 0; b < blocks; b += 511)
            ASSERT_EQ(std::vector<uint8_t>(bytes.begin() + b * 512, bytes.begin() + (b + 1) * 512),
                      disk.expectedBlock(firstBlock + b))
                << "block " << firstBlock + b;
    };
    for (int64_t first = 0; first < lineBlocks; first += 2048) {
        disk.calls.clear();
        ASSERT_TRUE(cache.readBlocks(2048, bytes.data(), first));
        EXPECT_EQ(disk.calls, (std::vector<DeviceCall>{{false, first, 2048}}));
        expect(first, 2048);
    }
    EXPECT_EQ(cache.getCachedLineCount(), 0u);
    // A byte read of 300 KiB from the middle of the last, short line.
    disk.calls.clear();
    ASSERT_TRUE(cache.read(600 * 512, bytes.data(), (2 * lineBlocks + 10) * 512));
    EXPECT_EQ(disk.calls, (std::vector<DeviceCall>{{false, 2 * lineBlocks + 10, 600}}));
    expect(2 * lineBlocks + 10, 600);
    // Short requests fill the line, and a long one in it is then served from it.
    disk.calls.clear();
    ASSERT_TRUE(cache.readBlocks(8, bytes.data(), lineBlocks + 16));
    ASSERT_TRUE(cache.readBlocks(2048, bytes.data(), lineBlocks + 1024));
    EXPECT_EQ(disk.calls, (std::vector<DeviceCall>{{false, lineBlocks, uint32_t(lineBlocks)}}));
    expect(lineBlocks + 1024, 2048);
    // A run ends at a held line; what lies in it comes from the line.
    disk.calls.clear();
    ASSERT_TRUE(cache.readBlocks(2048, bytes.data(), lineBlocks - 1024));
    EXPECT_EQ(disk.calls, (std::vector<DeviceCall>{{false, lineBlocks - 1024, 1024}}));
    expect(lineBlocks - 1024, 2048);
}

TEST(CachedDisk, LockedLineOutlivesNewerReads)
{
    TMemoryDisk disk(64);
    TCachedDisk cache(&disk, 0, 4096);
    EXPECT_EQ(cache.getCacheLines(), 2u) << "at least two lines whatever the size";
    TDataBlock data;
    ASSERT_TRUE(cache.getOfsData(100, data, 1000));
    ASSERT_FALSE(data.owns());
    std::vector<uint8_t> block(512);
    // Line 0 is least recently used each time, but locked.
    for (int64_t b : {8, 16, 24, 32}) ASSERT_TRUE(cache.readBlocks(1, block.data(), b));
    EXPECT_TRUE(cache.holdsLine(0));
    EXPECT_EQ(std::vector<uint8_t>(data.data(), data.data() + 100), disk.expectedBlock(1, 1000 - 512, 100));
}

TEST(CachedDisk, ForwardSpanStaysWhileOtherLinesComeAndGo)
{
    TMemoryDisk disk(64);
    TCachedDisk cache(&disk, 0, 4096);
    TForwardSpan span;
    // From byte 1000 to the end of line 0.
    ASSERT_TRUE(cache.getForwardSpan(100, 1000, span));
    ASSERT_EQ(span.byteOffset, 1000);
    ASSERT_EQ(span.size, 4096u - 1000);
    EXPECT_TRUE(span.covers(4000, 96));
    EXPECT_FALSE(span.covers(4000, 97));
    EXPECT_FALSE(span.covers(999, 1));
    EXPECT_FALSE(span.holdsGivenUp);
    const std::vector<uint8_t> expected = disk.expectedBlock(1, 1000 - 512, 512);
    const auto spanBytes = [&] { return std::vector<uint8_t>(span.data, span.data + 512); };
    EXPECT_EQ(spanBytes(), expected);
    // A locked line besides: in a cache of two lines neither is replaced.
    TDataBlock locked;
    ASSERT_TRUE(cache.getOfsData(100, locked, 8 * 512));
    std::vector<uint8_t> block(512);
    for (int64_t b : {16, 24, 32}) ASSERT_TRUE(cache.readBlocks(1, block.data(), b));
    EXPECT_TRUE(cache.holdsLine(0));
    EXPECT_EQ(spanBytes(), expected);
    // Dropping every line keeps the bytes the reader holds.
    cache.invalidate();
    EXPECT_FALSE(cache.holdsLine(0));
    EXPECT_EQ(spanBytes(), expected);
    // Bytes that run past their line are not one span.
    EXPECT_FALSE(cache.getForwardSpan(200, 4000, span));
    EXPECT_EQ(span.data, nullptr);
    cache.releaseForwardSpan();
}

TEST(CachedDisk, ForwardSpanTellsOfGivenUpBlocks)
{
    TMemoryDisk disk(20);
    disk.unreadable.insert(9);
    TCachedDisk cache(&disk, 40960, 4096);
    TForwardSpan span;
    ASSERT_TRUE(cache.getForwardSpan(512, 0, span));
    EXPECT_FALSE(span.holdsGivenUp);
    EXPECT_EQ(cache.getGivenUpBlockCount(), 0);
    // Block 9 is served as zeros once, with the rest of its line.
    ASSERT_TRUE(cache.getForwardSpan(512, 8 * 512, span));
    EXPECT_TRUE(span.holdsGivenUp);
    EXPECT_EQ(cache.getGivenUpBlockCount(), 1);
    EXPECT_EQ(cache.givenUpBlocksIn(8, 1), 0);
    EXPECT_EQ(cache.givenUpBlocksIn(9, 1), 1);
    EXPECT_EQ(std::vector<uint8_t>(span.data + 512, span.data + 1024), std::vector<uint8_t>(512, 0));
    // The last line is short: its span ends with the disk.
    ASSERT_TRUE(cache.getForwardSpan(1, 17 * 512 + 3, span));
    EXPECT_EQ(span.size, 3u * 512 - 3);
    EXPECT_EQ(std::vector<uint8_t>(span.data, span.data + 509), disk.expectedBlock(17, 3, 509));
}

TEST(CachedDisk, WriteEmptiesTheCache)
{
    TMemoryDisk disk(64);
    TCachedDisk cache(&disk, 40960, 4096);
    std::vector<uint8_t> block(512);
    ASSERT_TRUE(cache.readBlocks(1, block.data(), 9));
    std::vector<uint8_t> fresh(512, 0x42);
    ASSERT_TRUE(cache.writeBlocks(1, fresh.data(), 9));
    EXPECT_EQ(cache.getCachedLineCount(), 0u);
    disk.calls.clear();
    ASSERT_TRUE(cache.readBlocks(1, block.data(), 9));
    EXPECT_EQ(block, fresh);
    EXPECT_EQ(disk.calls, (std::vector<DeviceCall>{{false, 8, 8}}));
    EXPECT_FALSE(cache.writeBlocks(1, fresh.data(), 64));
}

TEST(CachedDisk, FailedLineIsNeverServed)
{
    TMemoryDisk disk(64);
    for (int64_t b = 8; b < 16; ++b) disk.unreadable.insert(b);
    // Unlisted, the stretch fails on every fill instead of reading as known zeros.
    disk.AutoAddBadBlocks = false;
    TCachedDisk cache(&disk, 40960, 4096);
    // A stale line from an earlier read must not show through either.
    std::vector<uint8_t> block(512);
    ASSERT_TRUE(cache.readBlocks(1, block.data(), 0));
    std::vector<uint8_t> got(1024, 0xCC);
    EXPECT_FALSE(cache.readBlocks(2, got.data(), 9));
    EXPECT_EQ(got, std::vector<uint8_t>(1024, 0));
    EXPECT_FALSE(cache.holdsLine(1));
    TDataBlock data;
    EXPECT_FALSE(cache.getOfsData(10, data, 9 * 512));
    std::vector<uint8_t> bytes(4096 + 100, 0xCC);
    EXPECT_FALSE(cache.read(4096 + 100, bytes.data(), 0));
    for (size_t i = 4096; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
    // The line is read again when asked again, after the disk has recovered.
    disk.unreadable.clear();
    ASSERT_TRUE(cache.readBlocks(1, block.data(), 9));
    EXPECT_EQ(block, disk.expectedBlock(9));
}

TEST(CachedDisk, LastLineOfAnOddDiskIsShort)
{
    TLogCapture log;
    TMemoryDisk disk(20);
    TCachedDisk cache(&disk, 40960, 4096);
    std::vector<uint8_t> block(512);
    ASSERT_TRUE(cache.readBlocks(1, block.data(), 17));
    EXPECT_TRUE(log.contains("limiting cache reading by disk size"));
    EXPECT_EQ(disk.calls, (std::vector<DeviceCall>{{false, 16, 4}}));
    EXPECT_EQ(block, disk.expectedBlock(17));
    EXPECT_FALSE(cache.readBlocks(1, block.data(), 20));
}

// A reader going forward, as the scan does: a span of each line in turn
// from startLine to the end of the disk; its bytes are checked against the
// disk's.
void ReadForward(TCachedDisk& cache, const TMemoryDisk& disk, int64_t startLine, int64_t lines)
{
    TForwardSpan span;
    for (int64_t line = startLine; line < lines; ++line) {
        ASSERT_TRUE(cache.getForwardSpan(512, line * 4096, span)) << "line " << line;
        for (uint32_t b = 0; b < span.size / 512; ++b)
            ASSERT_EQ(std::vector<uint8_t>(span.data + b * 512, span.data + (b + 1) * 512),
                      disk.expectedBlock(line * 8 + b))
                << "line " << line << " block " << b;
    }
}

TEST(CachedDisk, ForwardReaderGetsEachLineReadOnceAheadOfIt)
{
    TMemoryDisk disk(8 * 40);
    std::vector<DeviceCall> lines;
    for (int64_t line = 0; line < 40; ++line) lines.push_back({false, line * 8, 8});
    // Two threads read their runs at once: the device sees each line once,
    // in any order.
    {
        TCachedDisk twoThreads(&disk, 16 * 4096, 4096, 2);
        ReadForward(twoThreads, disk, 0, 40);
        twoThreads.releaseForwardSpan();
        std::vector<DeviceCall> calls = disk.calls;
        std::sort(calls.begin(), calls.end(),
                  [](const DeviceCall& a, const DeviceCall& b) { return a.first < b.first; });
        EXPECT_EQ(calls, lines);
    }
    disk.calls.clear();
    // 16 lines, and the ring the lines are read ahead into.
    TCachedDisk cache(&disk, 16 * 4096, 4096, 1);
    ReadForward(cache, disk, 0, 40);
    cache.releaseForwardSpan();
    EXPECT_EQ(disk.calls, lines);
    EXPECT_GT(cache.getReadAheadLines(), 0u);
    EXPECT_LE(cache.getCachedLineCount(), 16u + cache.getReadAheadLines());

    // A reader that jumps gets the lines it jumps to, and no line is read
    // twice, whether it was on its way when the reader jumped or not. The
    // lines read ahead in front of the jump are kept as lines passed, so
    // the two read before it may have made room for them.
    cache.invalidate();
    disk.calls.clear();
    ReadForward(cache, disk, 0, 2);
    ReadForward(cache, disk, 20, 26);
    cache.releaseForwardSpan();
    for (int64_t line : {20, 21, 25}) EXPECT_TRUE(cache.holdsLine(line)) << line;
    for (const DeviceCall& call : disk.calls) {
        EXPECT_EQ(call.count, 8u) << "block " << call.first;
        EXPECT_EQ(std::count(disk.calls.begin(), disk.calls.end(), call), 1) << "block " << call.first;
    }
}

// An image file reads the lines it reads ahead for a forward reader several
// in one call; every line still holds the file's bytes.
TEST(CachedDisk, LinesReadAheadFromARealImageEqualTheFile)
{
    TImageDisk image(FatImage().string());
    TCachedDisk cache(&image, 32 * 4096, 4096);
    ASSERT_TRUE(cache.open(false));
    const int64_t lines = image.getSize() / 4096;
    const auto file = FileBytes(FatImage(), 0, static_cast<uint32_t>(lines * 4096));
    TForwardSpan span;
    for (int64_t line = 0; line < lines; ++line) {
        ASSERT_TRUE(cache.getForwardSpan(4096, line * 4096, span)) << "line " << line;
        ASSERT_TRUE(std::equal(span.data, span.data + 4096, file.begin() + line * 4096)) << "line " << line;
    }
    cache.releaseForwardSpan();
}

TEST(CachedDisk, LinesReadAheadKeepWhatTheDiskGaveUpAndFailures)
{
    TMemoryDisk disk(8 * 8);
    disk.unreadable.insert(8 * 3 + 5);
    for (int64_t b = 8 * 5; b < 8 * 6; ++b) disk.unreadable.insert(b);
    TCachedDisk cache(&disk, 16 * 4096, 4096);
    TForwardSpan span;
    for (int64_t line = 0; line < 3; ++line) ASSERT_TRUE(cache.getForwardSpan(512, line * 4096, span));
    EXPECT_EQ(cache.getGivenUpBlockCount(), 0);
    // Line 3 came from the read ahead with one block given up; it is served
    // as zeros and counted as served once.
    ASSERT_TRUE(cache.getForwardSpan(512, 3 * 4096, span));
    EXPECT_TRUE(span.holdsGivenUp);
    EXPECT_EQ(cache.getGivenUpBlockCount(), 1);
    EXPECT_EQ(cache.givenUpBlocksIn(8 * 3 + 5, 1), 1);
    EXPECT_EQ(std::vector<uint8_t>(span.data + 5 * 512, span.data + 6 * 512), std::vector<uint8_t>(512, 0));
    ASSERT_TRUE(cache.getForwardSpan(512, 4 * 4096, span));
    EXPECT_FALSE(span.holdsGivenUp);
    // Line 5 could not be read at all: it fails for the reader as if it had
    // read it itself, and is not kept.
    EXPECT_FALSE(cache.getForwardSpan(512, 5 * 4096, span));
    EXPECT_FALSE(cache.holdsLine(5));
    ReadForward(cache, disk, 6, 8);
    cache.releaseForwardSpan();
}

// The read ahead tells which chunks of each line hold only zeros, as a
// look at their bytes does; a line with a block the disk gave up on tells
// none, and neither does a line the reader read itself.
TEST(CachedDisk, LinesReadAheadTellWhichChunksHoldOnlyZeros)
{
    TMemoryDisk disk(8 * 12);
    // Line 2 all zeros, lines 3 to 9 zeros but for a byte here and there,
    // a block of line 6 given up.
    std::fill(disk.data.begin() + 2 * 4096, disk.data.begin() + 10 * 4096, 0);
    for (const size_t at : {3 * 4096, 3 * 4096 + 63, 4 * 4096 + 64, 5 * 4096 + 4095, 7 * 4096 + 2000, 9 * 4096 + 1})
        disk.data[at] = 1;
    disk.unreadable.insert(8 * 6 + 2);
    const uint32_t chunkBytes = ZeroChunkBytes(4096);
    for (const uint32_t threads : {1u, 2u}) {
        TCachedDisk cache(&disk, 16 * 4096, 4096, threads);
        TForwardSpan span;
        int linesMapped = 0;
        for (int64_t line = 0; line < 12; ++line) {
            ASSERT_TRUE(cache.getForwardSpan(512, line * 4096, span)) << "line " << line;
            ASSERT_NE(span.zeros.lines, nullptr);
            ASSERT_GE(span.zeros.lineCount, 1u);
            EXPECT_EQ(span.zeros.firstLineOffset, line * 4096);
            EXPECT_EQ(span.zeros.chunkBytes, chunkBytes);
            uint64_t byHand = 0;
            const auto first = disk.data.begin() + line * 4096;
            for (uint32_t chunk = 0; chunk < ZeroChunksPerLine; ++chunk)
                if (std::all_of(first + chunk * chunkBytes, first + (chunk + 1) * chunkBytes,
                                [](uint8_t b) { return b == 0; }))
                    byHand |= uint64_t{1} << chunk;
            const uint64_t word = span.zeros.lines[0];
            if (line == 0 || line == 6) {
                EXPECT_EQ(word, 0u) << "line " << line;
            } else if (word != 0) {
                EXPECT_EQ(word, byHand) << "line " << line;
                ++linesMapped;
            }
            for (uint32_t from = 0; from < 4096; from += 61)
                ASSERT_EQ(span.zeros.leadingZeroBytes(span.data + from, line * 4096 + from, 4096 - from),
                          LeadingZeroBytes(&*(first + from), 4096 - from))
                    << "line " << line << " from " << from;
        }
        cache.releaseForwardSpan();
        // Lines 2 to 9 hold zeros and come from the read ahead.
        EXPECT_GE(linesMapped, 7) << threads << " threads";
    }
}

// Most of a disk is often zeros: the lines the read ahead finds to hold
// only zeros are served without a slot of the ring, and do not pile up in
// the cache as a reader passes thousands of them. Every read, forward or
// back, through spans that cross lines or byte reads, gets the disk's bytes.
TEST(CachedDisk, LinesOfZerosReadAheadAreServedAsTheDiskHoldsThem)
{
    constexpr int64_t Lines = 400;
    std::string bytes(Lines * 4096, '\0');
    const auto holdsData = [](int64_t line) { return line % 9 == 4 || (line >= 100 && line < 140); };
    for (int64_t line = 0; line < Lines; ++line)
        if (holdsData(line))
            for (int64_t i = 0; i < 4096; i += 3) bytes[line * 4096 + i] = static_cast<char>(line + i % 251 + 1);
    TempDir temp;
    WriteWholeFile(temp / "sparse.img", bytes);
    const auto* file = reinterpret_cast<const uint8_t*>(bytes.data());
    for (const uint32_t threads : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        TImageDisk image((temp / "sparse.img").string());
        TCachedDisk cache(&image, 16 * 4096, 4096, threads);
        ASSERT_TRUE(cache.open(false));
        TForwardSpan span;
        size_t mostHeld = 0;
        bool spannedLines = false;
        for (int64_t line = 0; line < Lines; ++line) {
            // A span runs on through the lines that follow its own in memory.
            ASSERT_TRUE(cache.getForwardSpan(512, line * 4096, span)) << "line " << line;
            ASSERT_EQ(std::memcmp(span.data, file + line * 4096, span.size), 0) << "line " << line;
            ASSERT_EQ(span.zeros.leadingZeroBytes(span.data, line * 4096, span.size),
                      LeadingZeroBytes(file + line * 4096, span.size))
                << "line " << line;
            spannedLines = spannedLines || (span.size > 4096 && !holdsData(line) && !holdsData(line + 1));
            mostHeld = std::max(mostHeld, cache.getCachedLineCount());
        }
        EXPECT_TRUE(spannedLines);
        cache.releaseForwardSpan();
        // The cache's own lines, the ring's, and the lines of zeros it keeps.
        EXPECT_LE(mostHeld, 16u + 3u * cache.getReadAheadLines());
        TDataBlock block;
        for (int64_t at = Lines * 4096 - 5000; at > 0; at -= 4096 * 7 + 333) {
            EXPECT_EQ(ReadVia(cache, 5000, at), std::vector<uint8_t>(file + at, file + at + 5000)) << "at " << at;
            EXPECT_EQ(OfsDataVia(cache, block, 700, at), std::vector<uint8_t>(file + at, file + at + 700)) << "at " << at;
        }
    }
}

// A reader that goes back over free space it passed, while lines after the
// ones it left are still read ahead for it: the lines of zeros it comes
// back to may be the oldest the cache keeps when those are handed over,
// and the span it is given is of the line it asked for, still zeros.
TEST(CachedDisk, AReaderBackAtLinesOfZerosItPassedWhileMoreAreHandedOver)
{
    TMemoryDisk disk(8 * 1500);
    std::fill(disk.data.begin(), disk.data.end(), 0);
    TCachedDisk cache(&disk, 16 * 4096, 4096, 1);
    TForwardSpan span;
    const auto zeros = [&] { return std::all_of(span.data, span.data + span.size, [](uint8_t b) { return b == 0; }); };
    ASSERT_TRUE(cache.getForwardSpan(512, 0, span));
    const int64_t kept = 2 * int64_t{cache.getReadAheadLines()};
    ASSERT_GT(kept, 0);
    const int64_t passed = kept + 8;
    for (int64_t back = 0, turn = 0; back + passed < 1500; back += 3, ++turn) {
        for (int64_t line = back; line < back + passed; ++line) {
            ASSERT_TRUE(cache.getForwardSpan(512, line * 4096, span)) << "line " << line;
            ASSERT_TRUE(zeros()) << "line " << line;
        }
        // The read ahead reads on meanwhile; the reader goes back, each turn
        // to another of the lines it passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const int64_t to = back + turn * 7 % passed;
        for (int64_t line = to; line < to + 3; ++line) {
            ASSERT_TRUE(cache.getForwardSpan(512, line * 4096, span)) << "back at line " << line;
            ASSERT_TRUE(zeros()) << "back at line " << line;
        }
    }
    cache.releaseForwardSpan();
}

TEST(CachedDisk, WriteDuringAReadAheadIsNotHiddenByIt)
{
    TMemoryDisk disk(8 * 16);
    TCachedDisk cache(&disk, 16 * 4096, 4096);
    ReadForward(cache, disk, 0, 2);
    // Lines 2 to 5 are on their way; block 20 is in line 2.
    std::vector<uint8_t> fresh(512, 0x42);
    ASSERT_TRUE(cache.writeBlocks(1, fresh.data(), 20));
    TForwardSpan span;
    ASSERT_TRUE(cache.getForwardSpan(512, 2 * 4096, span));
    EXPECT_EQ(std::vector<uint8_t>(span.data + 4 * 512, span.data + 5 * 512), fresh);
    ReadForward(cache, disk, 3, 16);
    cache.releaseForwardSpan();
}

// A disk whose read of one block waits until the test lets it go on.
class TGatedDisk : public TMemoryDisk {
public:
    using TMemoryDisk::TMemoryDisk;
    int64_t gatedBlock = -1;
    std::promise<void> gate;
    std::promise<void> entered;

protected:
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t first) override
    {
        if (first == gatedBlock) {
            entered.set_value();
            gate.get_future().wait();
        }
        return TMemoryDisk::readBlocksImpl(count, buffer, first);
    }
};

TEST(CachedDisk, AReaderThatStopsWaitsOnlyForTheReadInFlight)
{
    TGatedDisk disk(8 * 16);
    disk.gatedBlock = 2 * 8;
    // One thread: a second one would go on to the lines after the hanging one.
    TCachedDisk cache(&disk, 16 * 4096, 4096, 1);
    ReadForward(cache, disk, 0, 2);
    // Lines 2 to 5 are asked for; the read of line 2 hangs, as on a failing
    // device, until a moment after the reader stops.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        disk.gate.set_value();
    });
    // The reader stops while the read of line 2 is in flight, not before the
    // read-ahead thread has come to it.
    disk.entered.get_future().wait();
    cache.releaseForwardSpan();
    opener.join();
    EXPECT_EQ(disk.calls, (std::vector<DeviceCall>{{false, 0, 8}, {false, 8, 8}, {false, 16, 8}}));
    EXPECT_TRUE(cache.holdsLine(2));
    EXPECT_FALSE(cache.holdsLine(3));
}

}  // namespace
}  // namespace vestrel::test
