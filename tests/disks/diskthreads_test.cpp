// SPDX-License-Identifier: GPL-3.0-or-later
// Two threads reading one disk at once: the scan worker and a second reader
// of a volume share the disk, its cache and a RAID set's members. Each read
// covers part blocks at both ends and the two threads' ranges overlap, so a
// scratch block or a read report shared between them shows as wrong bytes
// (and under ThreadSanitizer as a race).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "core/format.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "disks/linereadahead.h"
#include "disks/zerochunks.h"
#include "disktestsupport.h"
#include "raidtestsupport.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

const std::string& Source()
{
    static const std::string bytes = ReadWholeFile(FixturePath("raid_sets", "source.img"));
    return bytes;
}

// Byte reads of odd sizes at odd offsets in the first span bytes; the
// first mismatch or failed read, empty when every read was right.
std::string ReadPieces(TDisk& disk, const std::string& expected, int64_t span, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> piece;
    for (int round = 0; round < 600; ++round) {
        const uint32_t size = 1 + random() % 5000;
        const int64_t at = static_cast<int64_t>(random() % static_cast<uint64_t>(span - size));
        piece.assign(size, 0xA5);
        if (!disk.read(size, piece.data(), at)) return Format("read of %d bytes at %d failed", size, at);
        if (std::memcmp(piece.data(), expected.data() + at, size) != 0)
            return Format("%d bytes at %d differ", size, at);
    }
    return {};
}

// Runs both readers at once and reports what each of them found.
void InTwoThreads(const std::function<std::string(uint32_t)>& reader)
{
    std::string found[2];
    std::thread first([&] { found[0] = reader(1); });
    std::thread second([&] { found[1] = reader(2); });
    first.join();
    second.join();
    EXPECT_EQ(found[0], "");
    EXPECT_EQ(found[1], "");
}

TEST(DiskThreads, TwoReadersOfAnImageAndOfItsCacheGetTheImageBytes)
{
    TImageDisk image(FixturePath("raid_sets", "source.img").string());
    ASSERT_EQ(image.getSize(), static_cast<int64_t>(Source().size()));
    // A small cache of short lines, so that the readers replace each other's lines.
    TCachedDisk cache(&image, 16 * 4096, 4096);
    ASSERT_TRUE(cache.open(false));
    // Only the first MiB, so that both threads cross the same blocks often.
    const int64_t span = 1 << 20;
    const std::string expected = Source().substr(0, span);
    InTwoThreads([&](uint32_t seed) { return ReadPieces(image, expected, span, seed); });
    InTwoThreads([&](uint32_t seed) { return ReadPieces(cache, expected, span, seed); });
    // One reader through the cache and one straight at the disk below it.
    InTwoThreads([&](uint32_t seed) {
        TDisk& disk = seed == 1 ? static_cast<TDisk&>(cache) : image;
        return ReadPieces(disk, expected, span, seed);
    });
    cache.close();
}

// The scan's way through the cache: a span of each line in turn, the next
// lines read ahead on the cache's own thread; the first mismatch or failed
// span, empty when every one was right.
std::string ReadForward(TCachedDisk& cache, const std::string& expected, int64_t span)
{
    const int64_t lineBytes = int64_t{cache.getBlocksPerRead()} * cache.getBlockSize();
    TForwardSpan forward;
    for (int round = 0; round < 4; ++round)
        for (int64_t at = 0; at < span; at += lineBytes) {
            if (!cache.getForwardSpan(512, at, forward)) return Format("span at %d failed", at);
            // The span may run on over the lines read ahead after this one.
            const auto compared = static_cast<size_t>(std::min<int64_t>(forward.size, span - at));
            if (forward.size < lineBytes || forward.size % lineBytes != 0 ||
                std::memcmp(forward.data, expected.data() + at, compared) != 0)
                return Format("span at %d differs", at);
        }
    cache.releaseForwardSpan();
    return {};
}

TEST(DiskThreads, AForwardReaderAndAnotherReaderOfTheCacheWhileLinesAreReadAhead)
{
    TImageDisk image(FixturePath("raid_sets", "source.img").string());
    TCachedDisk cache(&image, 16 * 4096, 4096);
    ASSERT_TRUE(cache.open(false));
    const int64_t span = 1 << 20;
    const std::string expected = Source().substr(0, span);
    InTwoThreads([&](uint32_t seed) {
        return seed == 1 ? ReadForward(cache, expected, span) : ReadPieces(cache, expected, span, seed);
    });
    cache.close();
}

// Two threads of the read ahead, each reading runs of two lines of its
// own, so that lines are read out of order: the taker still gets every
// line in the order asked, with the image's bytes, across runs broken by
// lines left out, after the lines not started are dropped in the middle,
// and with lines in flight when the read ahead ends.
TEST(DiskThreads, TwoReadAheadThreadsHandLinesOverInTheOrderAsked)
{
    TImageDisk image(FixturePath("raid_sets", "source.img").string());
    ASSERT_TRUE(image.open(false));
    constexpr uint32_t LineBlocks = 128;
    constexpr size_t Depth = 8;
    const size_t lineBytes = size_t{LineBlocks} * image.getBlockSize();
    const auto lineCount = static_cast<int64_t>(Source().size() / lineBytes);
    std::vector<uint8_t> slots(Depth * lineBytes);
    // Every fifth line is left out, so that runs end before two lines.
    const auto asked = [](int64_t line) { return line % 5 != 4; };
    {
        TLineReadAhead ahead(image, Depth, 2, 2);
        uint64_t askedCount = 0;
        int64_t next = 0;
        int64_t expected = 0;
        bool dropped = false;
        while (expected < lineCount) {
            for (; next < lineCount && ahead.waiting() < Depth; ++next) {
                if (!asked(next)) continue;
                uint8_t* slot = slots.data() + (askedCount++ % Depth) * lineBytes;
                ASSERT_TRUE(ahead.ask(next, next * LineBlocks, LineBlocks, slot));
            }
            if (!dropped && next > lineCount / 2) {
                // The dropped lines are the last ones asked, and are asked again.
                dropped = true;
                const auto gone = ahead.dropUnstarted();
                int64_t lastAsked = next - 1;
                while (!asked(lastAsked)) --lastAsked;
                for (size_t i = 0; i < gone.size(); ++i) {
                    const int64_t before = i == 0 ? 0 : gone[i - 1].number;
                    EXPECT_EQ(gone[i].number, i == 0 ? lastAsked : before - (asked(before - 1) ? 1 : 2));
                    EXPECT_FALSE(gone[i].read);
                }
                askedCount -= gone.size();
                if (!gone.empty()) next = gone.back().number;
                continue;
            }
            while (expected < lineCount && !asked(expected)) ++expected;
            if (expected >= lineCount) break;
            const TLineReadAhead::TReadLine line = ahead.takeFirst();
            ASSERT_EQ(line.number, expected);
            ASSERT_TRUE(line.read);
            ASSERT_EQ(std::memcmp(line.data, Source().data() + expected * lineBytes, lineBytes), 0)
                << "line " << expected;
            ++expected;
        }
        EXPECT_TRUE(dropped);
        EXPECT_EQ(ahead.waiting(), 0u);
        // Lines in flight as the read ahead ends are finished, not handed over.
        for (int64_t line = 0; line < int64_t{Depth}; ++line)
            ASSERT_TRUE(ahead.ask(line, line * LineBlocks, LineBlocks, slots.data() + line * lineBytes));
    }
    image.close();
}

// The threads sleep between asks and are woken for a run's worth of
// lines: fewer lines asked while all of them sleep are read all the same,
// once they are taken.
TEST(DiskThreads, LinesAskedShortOfARunAreReadWhileTheThreadsSleep)
{
    TImageDisk image(FixturePath("raid_sets", "source.img").string());
    ASSERT_TRUE(image.open(false));
    constexpr uint32_t LineBlocks = 16;
    constexpr size_t LinesPerRead = 4;
    const size_t lineBytes = size_t{LineBlocks} * image.getBlockSize();
    std::vector<uint8_t> slots(LinesPerRead * lineBytes);
    {
        TLineReadAhead ahead(image, LinesPerRead, LinesPerRead, 2);
        int64_t next = 0;
        for (size_t round = 0; round < 6; ++round) {
            const size_t count = 1 + round % (LinesPerRead - 1);
            const int64_t first = next;
            for (size_t i = 0; i < count; ++i, ++next)
                ASSERT_TRUE(ahead.ask(next, next * LineBlocks, LineBlocks, slots.data() + i * lineBytes));
            for (int64_t expected = first; expected < next; ++expected) {
                const TLineReadAhead::TReadLine line = ahead.takeFirst();
                ASSERT_EQ(line.number, expected);
                ASSERT_TRUE(line.read);
                ASSERT_EQ(std::memcmp(line.data, Source().data() + expected * lineBytes, lineBytes), 0)
                    << "line " << expected;
            }
            // Time for both threads to find nothing more and sleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    image.close();
}

// Lines of 4096 bytes for the read ahead of lines of zeros: some all
// zeros, others with data, or zeros but for their first or last byte.
std::string LinesOfZerosAndData()
{
    std::string bytes(8 * 4096, '\0');
    for (size_t i = 0; i < 4096; ++i) bytes[1 * 4096 + i] = static_cast<char>(i * 7 + 1);
    bytes[2 * 4096 + 4095] = 1;
    bytes[3 * 4096] = 1;
    bytes[6 * 4096 + 1000] = 'x';
    return bytes;
}

// Threads that read through memory of their own hand a line of zeros over
// as such and leave where it was asked as it was: lines with data are
// written there, whole, with their chunks of zeros. A thread whose last run
// held no line of zeros reads its next straight into the lines: a line of
// zeros is then handed over as such too, but written. On an image file,
// which reads a run in one call, and on a disk that reads line by line.
TEST(DiskThreads, ReadAheadThreadsLeaveLinesOfZerosUnwritten)
{
    const std::string bytes = LinesOfZerosAndData();
    TempDir temp;
    WriteWholeFile(temp / "lines.img", bytes);
    TImageDisk image((temp / "lines.img").string());
    ASSERT_TRUE(image.open(false));
    TMemoryDisk memory(8 * 8);
    std::memcpy(memory.data.data(), bytes.data(), bytes.size());
    const uint32_t chunkBytes = ZeroChunkBytes(4096);
    const auto* source = reinterpret_cast<const uint8_t*>(bytes.data());
    // readAll: every line asked of the read-ahead and taken; which of them
    // were left unwritten.
    const auto readAll = [&](TDisk& disk, unsigned threads, bool leave, const std::vector<int64_t>& lines) {
        std::vector<uint8_t> slots(bytes.size(), 0xAA);
        std::vector<bool> unwritten;
        TLineReadAhead ahead(disk, 8, 2, threads, chunkBytes, leave);
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(ahead.ask(lines[i], lines[i] * 8, 8, slots.data() + i * 4096));
        for (const int64_t line : lines) {
            const TLineReadAhead::TReadLine read = ahead.takeFirst();
            EXPECT_EQ(read.number, line);
            EXPECT_TRUE(read.read);
            const uint8_t* expected = source + line * 4096;
            const bool zeros = std::all_of(expected, expected + 4096, [](uint8_t b) { return b == 0; });
            EXPECT_EQ(read.zeros, leave && zeros) << "line " << line;
            EXPECT_EQ(read.zeroChunks, FindZeroChunks(expected, 4096, chunkBytes)) << "line " << line;
            const bool untouched = std::all_of(read.data, read.data + 4096, [](uint8_t b) { return b == 0xAA; });
            EXPECT_TRUE(untouched || std::memcmp(read.data, expected, 4096) == 0) << "line " << line;
            EXPECT_TRUE(!untouched || read.zeros) << "line " << line;
            unwritten.push_back(untouched);
        }
        return unwritten;
    };
    const std::vector<int64_t> inOrder{0, 1, 2, 3, 4, 5, 6, 7};
    for (TDisk* disk : std::initializer_list<TDisk*>{&image, &memory}) {
        for (const bool leave : {true, false}) {
            SCOPED_TRACE(std::string(disk == &image ? "image" : "memory") + (leave ? ", zeros left" : ""));
            // The first run a thread reads goes through its own memory.
            EXPECT_EQ(readAll(*disk, 2, leave, inOrder).front(), leave);
        }
    }
    // One thread, lines apart, so that each run is one line however the
    // asks and the reads interleave: after a run without zeros the next is
    // read straight, after one with them through its memory again.
    const std::vector<bool> unwritten = readAll(image, 1, true, {1, 3, 0, 5, 2, 4, 7});
    EXPECT_EQ(unwritten, (std::vector<bool>{false, false, false, true, false, false, true}));
    image.close();
}

TEST(DiskThreads, TwoReadersOfARaidSetGetTheSourceBytes)
{
    const RaidFixtureSet set = LoadRaidSet("r5_forward_n4_s64");
    for (const std::set<int32_t>& missing : {std::set<int32_t>{}, std::set<int32_t>{2}}) {
        SCOPED_TRACE(missing.empty() ? "all members" : "slot 2 missing");
        AssembledRaidSet assembled(set, missing);
        ASSERT_TRUE(assembled.raid->open(false));
        const int64_t span = std::min<int64_t>(assembled.raid->getSize(), 2 << 20);
        const std::string expected = Source().substr(0, static_cast<size_t>(span));
        InTwoThreads([&](uint32_t seed) { return ReadPieces(*assembled.raid, expected, span, seed); });
        assembled.raid->close();
    }
}

// A member with unreadable blocks is rebuilt from parity only when the set
// learns that the member's read gave them up; another reader of that
// member at the same time must not take that report away from it.
TEST(DiskThreads, ARaidSetRebuildsAFailingMemberWhileAnotherThreadReadsTheMember)
{
    const RaidFixtureSet set = LoadRaidSet("r5_backwarddyn_n3");
    FailingRaidSet failingSet(set);
    auto& members = failingSet.members;
    TRAIDDisk& raid = failingSet.raid;
    // Every eighth block of member 0 past its first sector fails.
    for (int64_t b = 100; b < 4000; b += 8) members[0]->failing.insert(b);
    ASSERT_TRUE(raid.open(false));
    const std::string memberBytes = ReadWholeFile(set.memberPath(0));
    const int64_t span = 1 << 20;
    const std::string expected = Source().substr(0, span);
    InTwoThreads([&](uint32_t seed) -> std::string {
        if (seed == 1) return ReadPieces(raid, expected, span, seed);
        // Blocks of member 0 below the failing ones, read again and again.
        std::vector<uint8_t> block(512);
        for (int round = 0; round < 3000; ++round) {
            const int64_t b = round % 100;
            if (!members[0]->readBlocks(1, block.data(), b) || !members[0]->getLastGivenUpRuns().empty() ||
                std::memcmp(block.data(), memberBytes.data() + b * 512, 512) != 0)
                return Format("member block %d read wrong", b);
        }
        return {};
    });
    raid.close();
}

}  // namespace
}  // namespace vestrel::test
