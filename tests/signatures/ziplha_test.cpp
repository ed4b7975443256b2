// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "containertest.h"
#include "signatures/extindirectskips.h"
#include "signatures/lhastreamanalyser.h"
#include "signatures/zipstreamanalyser.h"

namespace vestrel {
namespace {

using namespace std::string_literals;
using test::DetectContainer;

std::string LE16s(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string LE32s(uint32_t v) { return LE16s(static_cast<uint16_t>(v)) + LE16s(static_cast<uint16_t>(v >> 16)); }

// A stored ZIP of the given entries; the parts are kept apart so that a
// test can cut or move them.
struct TZipParts {
    std::string locals;
    std::string directory;
    std::string endRecord;
};

TZipParts StoredZip(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& comment = "")
{
    TZipParts zip;
    for (const auto& [name, data] : entries) {
        const auto offset = static_cast<uint32_t>(zip.locals.size());
        const std::string sizes = LE32s(0x12345678) + LE32s(static_cast<uint32_t>(data.size())) +
                                  LE32s(static_cast<uint32_t>(data.size()));
        zip.locals += "PK\x03\x04"s + LE16s(10) + LE16s(0) + LE16s(0) + LE32s(0) + sizes +
                      LE16s(static_cast<uint16_t>(name.size())) + LE16s(0) + name + data;
        zip.directory += "PK\x01\x02"s + LE16s(20) + LE16s(10) + LE16s(0) + LE16s(0) + LE32s(0) + sizes +
                         LE16s(static_cast<uint16_t>(name.size())) + LE16s(0) + LE16s(0) + LE16s(0) + LE16s(0) +
                         LE32s(0) + LE32s(offset) + name;
    }
    zip.endRecord = "PK\x05\x06"s + LE32s(0) + LE16s(static_cast<uint16_t>(entries.size())) +
                    LE16s(static_cast<uint16_t>(entries.size())) +
                    LE32s(static_cast<uint32_t>(zip.directory.size())) +
                    LE32s(static_cast<uint32_t>(zip.locals.size())) + LE16s(static_cast<uint16_t>(comment.size())) +
                    comment;
    return zip;
}

TEST(ZipDetect, TheDirectoryAndItsEndRecordGiveTypeAndEnd)
{
    TZipStreamAnalyser zip;
    const TZipParts parts = StoredZip(
        {{"[Content_Types].xml", "<Types/>"}, {"Word/Document.XML", "<w/>"}, {"xl/workbook.xml", "<x/>"}},
        "ten bytes!");
    const std::string whole = parts.locals + parts.directory + parts.endRecord;
    auto found = DetectContainer(zip, whole + "trailing bytes");
    ASSERT_TRUE(found);
    // The later entry decides; names are compared in lower case.
    EXPECT_EQ(found->mimeType, "application/zip-msexcel");
    EXPECT_EQ(found->stop, static_cast<int64_t>(whole.size()) - 1);
    EXPECT_FALSE(found->isMinEnd);
    EXPECT_EQ(zip.centralDirectoryPosition, static_cast<int64_t>(parts.locals.size()));

    // A directory beyond the search's reach is reached by the local headers.
    zip.maxStreamSize = static_cast<int64_t>(parts.locals.size()) - 10;
    found = DetectContainer(zip, whole);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->stop, static_cast<int64_t>(whole.size()) - 1);
    EXPECT_EQ(found->mimeType, "application/zip-msexcel");
}

TEST(ZipDetect, ATruncatedArchiveKeepsALowerBoundBeforeTheNextOne)
{
    const TZipParts first = StoredZip({{"a.txt", std::string(3000, 'a')}, {"word/document.xml", "<w/>"}});
    const TZipParts second = StoredZip({{"b.txt", std::string(700, 'b')}});
    const std::string next = second.locals + second.directory + second.endRecord;
    struct Case {
        std::string archive;
        int64_t stop;
        std::string mimeType;
    };
    // The first archive cut inside its first member's data: only that
    // member's header is known to be there.
    const std::string cut = first.locals.substr(0, 1000);
    // Cut after its members: the directory it reaches has no end record.
    const std::string noEnd = first.locals + first.directory;
    const Case cases[] = {
        {cut, 30 + 5 - 1, "application/zip-compressed"},
        {noEnd, static_cast<int64_t>(noEnd.size()) - 1, "application/zip-msword"},
    };
    for (const Case& c : cases) {
        TZipStreamAnalyser zip;
        // The next archive lies after filler, where the scan must still find it.
        const std::string disk = c.archive + std::string(4096 - c.archive.size() % 4096, '\x7E') + next;
        const auto found = DetectContainer(zip, disk);
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->isMinEnd);
        EXPECT_EQ(found->stop, c.stop);
        EXPECT_EQ(found->mimeType, c.mimeType);
        EXPECT_EQ(zip.centralDirectoryPosition, c.archive == noEnd ? static_cast<int64_t>(first.locals.size()) : 0);
    }
}

struct TZipAnswer {
    std::string mimeType;
    int64_t stop = 0;
    bool isMinEnd = false;
    int64_t directory = 0;
    bool operator==(const TZipAnswer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TZipAnswer& answer)
{
    return out << answer.mimeType << " stop " << answer.stop << (answer.isMinEnd ? " (at least)" : "")
               << " directory " << answer.directory;
}

TZipAnswer DetectAt(TZipStreamAnalyser& zip, TComfortDataStream& stream, int64_t at)
{
    stream.Seek(at, TSeekOrigin::Beginning);
    TAnalyseResult result;
    EXPECT_TRUE(zip.Detect(stream, result)) << at;
    return {result.mimeType, result.stop, result.isMinEnd, zip.centralDirectoryPosition};
}

// The answer of an analyser that has seen nothing before, on a stream of
// its own.
TZipAnswer FreshAnswer(TDiskDataStream& inner, int64_t reach, int64_t at)
{
    TZipStreamAnalyser fresh;
    fresh.maxStreamSize = reach;
    TComfortDataStream stream(&inner);
    return DetectAt(fresh, stream, at);
}

// The scan tries one analyser at every local header it meets, in the order
// of the disk: what the analyser keeps from one detection to the next (the
// search for a directory, the directories read) must give every header the
// answer of an analyser that knows nothing yet, within every reach, and
// must be forgotten with the streams that showed the bytes.
TEST(ZipDetect, EveryLocalHeaderGetsTheAnswerOfAnAnalyserThatKnowsNothing)
{
    const TZipParts inner = StoredZip({{"xl/workbook.xml", "<x/>"}});
    const std::string innerZip = inner.locals + inner.directory + inner.endRecord;
    // Members that hold a whole archive, then another archive, then the
    // members' own directory: the first directory after them is not theirs.
    const TZipParts moved = StoredZip(
        {{"a.txt", std::string(1500, 'a')}, {"inner.zip", innerZip}, {"word/document.xml", std::string(900, 'w')}});
    const TZipParts between = StoredZip({{"ppt/presentation.xml", std::string(700, 'p')}});
    // Cut inside its second member, with no directory anywhere after it.
    const TZipParts cut = StoredZip({{"b.txt", std::string(400, 'b')}, {"c.txt", std::string(2000, 'c')}});
    const std::string filler(777, '\x7E');
    const std::string bytes = moved.locals + filler + between.locals + between.directory + between.endRecord +
                              filler + moved.directory + moved.endRecord + filler +
                              cut.locals.substr(0, cut.locals.size() - 1500);
    // Its members followed by a data descriptor, their sizes given there
    // and in the directory only: the local headers do not lead to it.
    TZipParts streamedParts = StoredZip({{"d.txt", "dddd"}});
    streamedParts.locals[6] = '\x08';
    streamedParts.locals.replace(18, 4, LE32s(0));
    const std::string streamed = streamedParts.locals + streamedParts.directory + streamedParts.endRecord;
    std::vector<int64_t> headers;
    for (size_t at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 1))
        headers.push_back(static_cast<int64_t>(at));
    ASSERT_EQ(headers.size(), 7u);

    test::TWritableDisk disk(512, static_cast<int64_t>(bytes.size()) / 512 + 2);
    disk.put(0, bytes);
    ASSERT_TRUE(disk.open(false));
    TDiskDataStream diskStream(&disk);
    for (const int64_t reach : {TStreamAnalyser::defaultMaxStreamSize, int64_t{5000}, int64_t{1200}}) {
        SCOPED_TRACE(reach);
        TZipStreamAnalyser zip;
        zip.maxStreamSize = reach;
        TComfortDataStream stream(&diskStream);
        for (const int64_t at : headers) EXPECT_EQ(DetectAt(zip, stream, at), FreshAnswer(diskStream, reach, at)) << at;
        // Tried again out of order, as after a scan that went back.
        EXPECT_EQ(DetectAt(zip, stream, headers[1]), FreshAnswer(diskStream, reach, headers[1]));

        // Other bytes on the disk, read by the next scan's streams: the
        // members' own directory right after them (a directory read before
        // at that place), and an archive whose local header gives no sizes
        // where the cut one began (a search made before from there).
        const int64_t cutStart = headers[5];
        const int64_t changed[] = {cutStart, 0};
        TZipAnswer before[2];
        for (int i = 0; i < 2; ++i) before[i] = DetectAt(zip, stream, changed[i]);
        disk.put(moved.locals.size(), moved.directory + moved.endRecord);
        disk.put(static_cast<size_t>(cutStart), streamed);
        TDiskDataStream nextDiskStream(&disk);
        TComfortDataStream nextStream(&nextDiskStream);
        // In the other order, so that what was learnt last is asked first.
        for (int i = 1; i >= 0; --i) {
            const TZipAnswer after = DetectAt(zip, nextStream, changed[i]);
            EXPECT_EQ(after, FreshAnswer(nextDiskStream, reach, changed[i]));
            EXPECT_TRUE(before[i].isMinEnd) << i;
            EXPECT_FALSE(after.isMinEnd) << i;
        }
        disk.put(0, bytes);
    }
    // On the whole reach the member's moved directory ends the archive
    // exactly, typed by its last entry, once it lies after the members.
    disk.put(moved.locals.size(), moved.directory + moved.endRecord);
    TZipStreamAnalyser zip;
    TComfortDataStream stream(&diskStream);
    const TZipAnswer exact = DetectAt(zip, stream, 0);
    EXPECT_EQ(exact.mimeType, "application/zip-msword");
    EXPECT_FALSE(exact.isMinEnd);
    EXPECT_EQ(exact.stop, static_cast<int64_t>(moved.locals.size() + moved.directory.size() + moved.endRecord.size()) - 1);
    disk.close();
}

// On an ext2/3 volume a file is carved around its blocks of block numbers:
// from its start the stream shows other bytes than the disk holds there,
// and what was learnt of the disk as it lies does not hold for them.
TEST(ZipDetect, AFileReadAroundItsBlockOfBlockNumbersIsSearchedAsItIsRead)
{
    // One member whose sizes only its directory gives, 20 KiB long: its
    // data runs past the file's twelve direct blocks of 1 KiB.
    TZipParts parts = StoredZip({{"e.txt", std::string(20000, 'e')}});
    parts.locals[6] = '\x08';
    parts.locals.replace(18, 4, LE32s(0));
    const std::string file = parts.locals + parts.directory + parts.endRecord;
    constexpr int64_t blockSize = 1024;
    constexpr int64_t fileBlock = 20;
    constexpr int64_t direct = 12;
    // The volume puts the indirect block after the twelfth, naming the
    // blocks that follow it.
    std::string indirect;
    const int64_t rest = (static_cast<int64_t>(file.size()) - direct * blockSize + blockSize - 1) / blockSize;
    for (int64_t i = 0; i < rest; ++i) indirect += LE32s(static_cast<uint32_t>(fileBlock + direct + 1 + i));
    indirect.resize(blockSize, '\0');
    const std::string onDisk = file.substr(0, direct * blockSize) + indirect + file.substr(direct * blockSize);

    test::TWritableDisk disk(512, 128);
    disk.put(fileBlock * blockSize, onDisk);
    ASSERT_TRUE(disk.open(false));
    TDiskDataStream diskStream(&disk);
    TComfortDataStream stream(&diskStream);
    const TExtIndirectSkips::TVolumeGeometry volume{0, 128 * 512, blockSize, 8192};
    TExtIndirectSkips skips(&disk, volume, fileBlock * blockSize);
    ASSERT_TRUE(skips.applies());

    TZipStreamAnalyser zip;
    // Read as it lies, the directory is not where its end record says.
    const TZipAnswer asItLies = DetectAt(zip, stream, fileBlock * blockSize);
    EXPECT_TRUE(asItLies.isMinEnd);
    diskStream.setSkips(&skips);
    stream.innerChanged();
    const TZipAnswer around = DetectAt(zip, stream, fileBlock * blockSize);
    EXPECT_FALSE(around.isMinEnd);
    EXPECT_EQ(around.stop, fileBlock * blockSize + static_cast<int64_t>(file.size()) - 1);
    diskStream.setSkips(nullptr);
    stream.innerChanged();
    EXPECT_EQ(DetectAt(zip, stream, fileBlock * blockSize), asItLies);
    disk.close();
}

// A disk a stretch of whose blocks cannot be read.
class TDiskWithBadBlocks final : public test::TWritableDisk {
public:
    TDiskWithBadBlocks(int64_t blockCount, int64_t first, int64_t last)
        : TWritableDisk(512, blockCount), first_(first), last_(last)
    {
    }

protected:
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override
    {
        return std::max(firstBlock, first_) > std::min(firstBlock + count - 1, last_) &&
               TWritableDisk::readBlocksImpl(count, buffer, firstBlock);
    }

private:
    int64_t first_;
    int64_t last_;
};

// The search and the directory read take the disk in large chunks: a bad
// block in a chunk is zeros in it, as in a line of the disk's cache, and
// the archive around it or before it is found whole.
TEST(ZipDetect, ABadBlockInAChunkLeavesTheArchiveWhole)
{
    // Sizes only in the directory, so that only the search finds it.
    TZipParts parts = StoredZip({{"f.txt", std::string(40000, 'f')}, {"word/document.xml", "<w/>"}});
    for (const size_t at : {size_t{0}, size_t{30 + 5 + 40000}}) {
        parts.locals[at + 6] = '\x08';
        parts.locals.replace(at + 18, 4, LE32s(0));
    }
    const std::string whole = parts.locals + parts.directory + parts.endRecord;
    // One block in the member's data; one after the archive, in the chunk
    // that holds the directory.
    for (const int64_t bad : {20, 82}) {
        SCOPED_TRACE(bad);
        TDiskWithBadBlocks disk(256, bad, bad);
        disk.put(0, whole);
        ASSERT_TRUE(disk.open(false));
        TDiskDataStream diskStream(&disk);
        TComfortDataStream stream(&diskStream);
        TZipStreamAnalyser zip;
        const TZipAnswer found = DetectAt(zip, stream, 0);
        EXPECT_FALSE(found.isMinEnd);
        EXPECT_EQ(found.stop, static_cast<int64_t>(whole.size()) - 1);
        EXPECT_EQ(found.mimeType, "application/zip-msword");
        EXPECT_EQ(found.directory, static_cast<int64_t>(parts.locals.size()));
        disk.close();
    }
}

std::string LhaLevel0(const std::string& name, const std::string& data)
{
    std::string rest = "-lh0-"s + LE32s(static_cast<uint32_t>(data.size())) +
                       LE32s(static_cast<uint32_t>(data.size())) + LE32s(0) + "\x20\x00"s +
                       static_cast<char>(name.size()) + name + LE16s(0);
    return static_cast<char>(rest.size()) + "\x00"s + rest + data;
}

TEST(LhaDetect, MembersAreWalkedToTheClosingZero)
{
    TLHAStreamAnalyser lha;
    const std::string members = LhaLevel0("one", std::string(900, '1')) + LhaLevel0("two", std::string(50, '2'));
    auto found = DetectContainer(lha, members + "\x00"s + "\x01\x02");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->mimeType, "archive/lha");
    EXPECT_EQ(found->stop, static_cast<int64_t>(members.size()));
    EXPECT_FALSE(found->isMinEnd);
    // Without the zero byte the members walked are a lower bound.
    found = DetectContainer(lha, members + "\x7F\x7F\x7F\x7F");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->stop, static_cast<int64_t>(members.size()) - 1);
    EXPECT_TRUE(found->isMinEnd);
    EXPECT_FALSE(DetectContainer(lha, "\x20\x00-lh9-"s + std::string(30, '\0')));
}

}  // namespace
}  // namespace vestrel
