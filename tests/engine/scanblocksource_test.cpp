// SPDX-License-Identifier: GPL-3.0-or-later
// The scan's block reads through the cache, on an image made by mkfs.fat
// whose size ends in half a cache line: every block served is compared with
// the file's own bytes, over lines read ahead side by side, jumps back, a
// line that cannot be read between good ones and the short last line.
#include "engine/scanblocksource.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "core/datablock.h"
#include "disks/imagedisk.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

constexpr uint32_t LineBytes = 4096;
constexpr uint32_t LineBlocks = LineBytes / 512;
// More than half a line: most blocks' bytes cross into the next line.
constexpr uint32_t AnalyseSize = 3000;

std::filesystem::path Image() { return FixturePath("partition_tables", "fat.img"); }

std::string FileContent(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The image file, of which the blocks of chosen lines cannot be read.
class TFailingLinesDisk : public TDisk {
public:
    TFailingLinesDisk(const std::filesystem::path& path, std::set<int64_t> failingLines)
        : image(path.string()), failing(std::move(failingLines))
    {
        setBlockSize(512);
        BlockCount = image.getBlockCount();
        setName("failing lines");
        // Unlisted, a failing line fails on every read instead of reading as known zeros.
        AutoAddBadBlocks = false;
    }

protected:
    bool openImpl(bool) override { return image.open(false); }
    void closeImpl() override { image.close(); }
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t first) override
    {
        for (int64_t block = first; block < first + count; ++block)
            if (failing.count(block / LineBlocks)) return false;
        return image.readBlocks(count, buffer, first);
    }
    bool writeBlocksImpl(uint32_t, const void*, int64_t) override { return false; }

private:
    TImageDisk image;
    std::set<int64_t> failing;
};

struct TReader {
    explicit TReader(std::set<int64_t> failingLines = {})
        : disk(Image(), std::move(failingLines)), content(FileContent(Image()))
    {
        EXPECT_TRUE(disk.open(false));
        EXPECT_EQ(int64_t(content.size()), disk.getSize());
    }

    // Reads the block at offset with its analyse bytes; whether it was
    // served, each served byte checked against the file.
    bool readAt(int64_t offset)
    {
        const auto count = static_cast<uint32_t>(std::min<int64_t>(AnalyseSize, int64_t(content.size()) - offset));
        bool mayHoldGivenUp = false;
        if (!source.read(offset, count, block, mayHoldGivenUp)) return false;
        EXPECT_EQ(block.getSize(), int32_t(count)) << offset;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()), count), content.substr(offset, count))
            << "block at " << offset;
        // The bytes said to lie in place after the block are the image's too.
        const uint32_t inPlace = source.bytesInPlace(offset, count);
        EXPECT_GE(inPlace, count) << offset;
        EXPECT_LE(offset + int64_t{inPlace}, int64_t(content.size())) << offset;
        EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(block.data()), inPlace) ==
                    std::string_view(content).substr(static_cast<size_t>(offset), inPlace))
            << "bytes in place from " << offset;
        if (inPlace > count) ++blocksWithBytesInPlaceAfter;
        // Consecutive blocks served from the same memory lie 512 bytes apart.
        if (offset == lastOffset + 512 && block.data() != lastData + 512) ++copiedOrMoved;
        lastOffset = offset;
        lastData = block.data();
        return true;
    }

    TFailingLinesDisk disk;
    std::string content;
    TCachedDisk cache{&disk, 16 * LineBytes, LineBytes};
    TScanBlockSource source{cache};
    TDataBlock block;
    int64_t lastOffset = -1;
    const uint8_t* lastData = nullptr;
    int copiedOrMoved = 0;
    int blocksWithBytesInPlaceAfter = 0;
};

TEST(ScanBlockSource, ServesTheImageBytesOfEveryBlockGoingForwardOverLinesSideBySide)
{
    TReader reader;
    const auto size = int64_t(reader.content.size());
    ASSERT_NE(size % LineBytes, 0) << "the image must end in a short line";
    for (int64_t offset = 0; offset < size; offset += 512) ASSERT_TRUE(reader.readAt(offset)) << offset;
    // Blocks whose bytes cross a line end are pointers into the lines read
    // ahead: the memory under the blocks changes only where the ring of
    // lines starts over (into the bytes gathered there and out of them),
    // and where a stretch of lines of zeros, which lie apart from the ring,
    // begins, ends or starts over in its own memory; not at every line end.
    const int64_t lines = size / LineBytes;
    const int64_t ringLines = reader.cache.getReadAheadLines();
    const int64_t zeroSlots = reader.cache.getZeroLineSlots();
    int64_t zeroLines = 0;
    int64_t zeroStretches = 0;
    bool inZeros = false;
    for (int64_t line = 0; line < lines; ++line) {
        const std::string_view bytes(reader.content.data() + line * LineBytes, LineBytes);
        const bool zeros = bytes.find_first_not_of('\0') == std::string_view::npos;
        if (zeros && !inZeros) ++zeroStretches;
        zeroLines += zeros;
        inZeros = zeros;
    }
    ASSERT_GT(ringLines, 1);
    EXPECT_GT(reader.blocksWithBytesInPlaceAfter, size / 512 / 2);
    EXPECT_GT(zeroStretches, 0);
    EXPECT_GT(reader.copiedOrMoved, 0);
    EXPECT_LE(reader.copiedOrMoved,
              2 * (lines - zeroLines) / ringLines + 2 * zeroLines / zeroSlots + 2 * zeroStretches + 4)
        << "in " << lines << " lines, " << zeroLines << " of them zeros";
}

TEST(ScanBlockSource, AJumpBackAndOnServesTheImageBytes)
{
    TReader reader;
    for (int64_t offset = 0; offset < 40 * LineBytes; offset += 512) ASSERT_TRUE(reader.readAt(offset));
    // Back into lines the reader went through, then far ahead, then on.
    for (const int64_t start : {int64_t{3} * LineBytes - 1024, int64_t{30} * LineBytes + 512, int64_t{1000} * LineBytes})
        for (int64_t offset = start; offset < start + 12 * LineBytes; offset += 512)
            ASSERT_TRUE(reader.readAt(offset)) << offset;
}

TEST(ScanBlockSource, ALineThatFailsBetweenGoodOnesFailsOnlyTheBlocksThatReachIt)
{
    const int64_t failed = 21;
    TReader reader({failed});
    const int64_t failedFrom = failed * LineBytes;
    const int64_t failedTo = failedFrom + LineBytes;
    for (int64_t offset = 0; offset < 60 * LineBytes; offset += 512) {
        const bool reachesFailed = offset + AnalyseSize > failedFrom && offset < failedTo;
        EXPECT_EQ(reader.readAt(offset), !reachesFailed) << offset;
    }
}

}  // namespace
}  // namespace vestrel::test
