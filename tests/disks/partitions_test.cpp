// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "core/ranges.h"
#include "disks/blockdevicedisk.h"
#include "disks/imagedisk.h"
#include "disks/partitions.h"
#include "disktestsupport.h"
#include "support/loopdevice.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

// Checks partition scans of MBR, GPT and Apple tables against two kinds of truth: what sfdisk
// lists for the same disk, and tables put together here byte by byte. A test scans an image or a
// loop device, flattens the partitions found into comparable records and sets them against the
// expected list. sfdisk gives a start and a size, the disks a first and an inclusive last block,
// so sizes are converted on the way. Tests of damaged, looping and oversized tables also capture
// the log, as its message tells which check or limit ended the scan.
struct ToolPartition {
    int64_t start, size;
    std::string type;
};

// The partitions of a JSON listing of sfdisk.
std::vector<ToolPartition> SfdiskPartitionsOf(const std::string& text)
{
    std::vector<ToolPartition> list;
    // The three keys must follow one another in this order with nothing but commas and blanks
    // between them. An entry laid out otherwise is passed over in silence, which is why the tests
    // assert the number of partitions first.
    const std::regex entry(R"re("start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([^"]+)")re");
    // A default-constructed iterator marks the end of the matches. The iterators point into text,
    // so it must live through the loop; the list holds copies and may outlive it.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it)
        list.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), (*it)[3]});
    return list;
}

// The partitions as sfdisk -J reported them when the fixture was made.
std::vector<ToolPartition> SfdiskPartitions(const std::string& json)
{
    return SfdiskPartitionsOf(ReadWholeFile(FixturePath("partition_tables", json)));
}

struct Found {
    std::string name;
    int64_t first, last;
    uint32_t kind;
    // Field-by-field equality, so a difference in name, bounds or kind fails the comparison of
    // whole lists.
    bool operator==(const Found&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Found& f)
{
    return os << f.name << " " << f.first << ".." << f.last << " kind " << f.kind;
}

// Keeps the disk's own order, so comparing two lists also checks order and number. EXPECT is
// needed here because a fatal assertion does not compile in a function that returns a value.
std::vector<Found> Partitions(TDisk& disk)
{
    std::vector<Found> list;
    for (uint32_t i = 0; i < disk.getPartitionCount(); ++i) {
        auto* p = dynamic_cast<TPartition*>(disk.getPartition(i));
        EXPECT_NE(p, nullptr);
        if (!p) continue;
        EXPECT_EQ(p->getParentDisk(), &disk);
        list.push_back({p->getName(), p->getFirstBlock(), p->getLastBlock(), p->getPartitionKind()});
    }
    return list;
}

// Takes the type as sfdisk prints it for a DOS label: hexadecimal without prefix or leading zero,
// so 0x07 arrives as "7" and 0x0C as "c". Types outside this list come back as pkUnknown.
uint32_t KindOfMBRType(const std::string& type)
{
    if (type == "83") return pkLinuxData;
    if (type == "7") return pkNTFS;
    if (type == "c") return pkFAT;
    if (type == "82") return pkLinuxSwap;
    if (type == "8e") return pkLinuxLVM;
    return pkUnknown;
}

// Builds the name the scan should give the partition at this index, counted from 0: index 3 gives
// "Part03", followed by the kind's name in brackets. Kind 0 gets no suffix.
std::string Named(int index, uint32_t kind)
{
    return Format("Part%.2d", index) + (kind ? std::string(" (") + PartitionKindNames[kind] + ")" : "");
}

TEST(PartitionTables, MBRWithLogicalPartitionsAsSfdiskSeesThem)
{
    TImageDisk image(FixturePath("partition_tables", "mbr.img").string());
    image.scanPartitionTable();
    std::vector<Found> expected;
    for (const ToolPartition& p : SfdiskPartitions("mbr.json")) {
        // The extended partition is a container and is not listed by the scan. Skipping it before
        // expected.size() serves as the index keeps the numbering free of gaps.
        if (p.type == "5") continue;
        const uint32_t kind = KindOfMBRType(p.type);
        // The last block is inclusive: a start of 2048 and a size of 8192 end at 10239.
        expected.push_back({Named(static_cast<int>(expected.size()), kind), p.start, p.start + p.size - 1, kind});
    }
    ASSERT_EQ(expected.size(), 7u);
    ASSERT_EQ(expected.back().kind, pkLinuxLVM);
    EXPECT_EQ(Partitions(image), expected);

    // The MBR and the four extended boot records are table blocks.
    int64_t remaining = 0;
    EXPECT_GE(image.getPartitionTableRanges().Find(0, remaining), 0);
    EXPECT_GE(image.getPartitionTableRanges().Find(24576, remaining), 0);
    EXPECT_EQ(image.getPartitionTableRanges().Count(), 5);

    // A logical partition reads the image's bytes at its own offset.
    TDisk* logical = image.getPartition(3);
    std::vector<uint8_t> got(4096);
    // Byte 1000 lies in the partition's second block and the read ends inside its tenth, so
    // neither end is on a block boundary. The partition starts at block 26624, which puts the same
    // bytes at 26624 * 512 + 1000 = 13632488 in the image.
    ASSERT_TRUE(logical->read(4096, got.data(), 1000));
    EXPECT_EQ(got, FileBytes(FixturePath("partition_tables", "mbr.img"), 26624 * 512 + 1000, 4096));
    EXPECT_FALSE(logical->isWholePhysicalDisk());

    // A second scan finds the same partitions and adds none twice.
    image.scanPartitionTable();
    EXPECT_EQ(image.getPartitionCount(), 7u);
}

// Compares the GUID as sfdisk prints it, in upper case. Two types are mapped; the rest, the EFI
// system partition among them, are expected as pkUnknown.
uint32_t KindOfGPTType(const std::string& type)
{
    if (type == "0FC63DAF-8483-4772-8E79-3D69D8477DE4") return pkLinuxData;
    if (type == "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7") return pkWinBasicData;
    return pkUnknown;
}

// A disk of the sector size (a loop device) with an MBR that chains three
// logical partitions, or with a GPT: every partition sfdisk lists comes back
// in the disk's sectors, and so it does from a copy of the disk in an image
// file, which is read in blocks of 512 bytes.
class SectorSizedDisk : public ::testing::TestWithParam<unsigned> {};

TEST_P(SectorSizedDisk, PartitionsAsSfdiskListsThemAlsoFromAnImageOfTheDisk)
{
    const unsigned sectorSize = GetParam();
    // Starts and sizes in MiB, as sectors of the disk.
    const int64_t mib = (1 << 20) / sectorSize;
    // In MiB: a primary at 1 to 5, an extended partition at 8 to 56, and logical ones at 9 to 13,
    // 20 to 28 and 40 to 52. The gap before each logical partition leaves room for its extended
    // boot record. With 4096-byte sectors a MiB is 256 sectors, so the primary starts at 256 and
    // is 1024 long.
    const std::string dos = Format(
        "label: dos\nstart=%d, size=%d, type=83\nstart=%d, size=%d, type=5\nstart=%d, size=%d, type=83\n"
        "start=%d, size=%d, type=7\nstart=%d, size=%d, type=c\n",
        1 * mib, 4 * mib, 8 * mib, 48 * mib, 9 * mib, 4 * mib, 20 * mib, 8 * mib, 40 * mib, 12 * mib);
    const std::string gpt = Format("label: gpt\nstart=%d, size=%d, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
                                   "start=%d, size=%d, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n",
                                   1 * mib, 4 * mib, 8 * mib, 20 * mib);
    for (const bool isDos : {true, false}) {
        const std::string& script = isDos ? dos : gpt;
        SCOPED_TRACE(isDos ? "dos" : "gpt");
        // Locals are destroyed in reverse order, so the loop device declared below goes before the
        // directory that holds its image file.
        TempDir dir;
        const auto image = dir / "disk.img";
        CreateImage(image, 64 << 20);
        TLoopDevice loop(image, sectorSize);
        if (loop.device().empty()) GTEST_SKIP() << "loop devices unavailable: " << loop.error();
        ASSERT_TRUE(loop.partition(script)) << loop.error();
        std::vector<Found> expected;
        // sfdisk is asked about the device and not the image file, so its starts and sizes count
        // in the device's sectors.
        for (const ToolPartition& p : SfdiskPartitionsOf(RunTool({"sfdisk", "-J", loop.device()}).output)) {
            if (p.type == "5") continue;
            const uint32_t kind = isDos ? KindOfMBRType(p.type) : KindOfGPTType(p.type);
            expected.push_back({Named(static_cast<int>(expected.size()), kind), p.start, p.start + p.size - 1, kind});
        }
        ASSERT_EQ(expected.size(), isDos ? 4u : 2u);
        // A mark at the start of the last partition, to read through it.
        const auto marked =
            RunTool({"dd", "if=/dev/urandom", "of=" + loop.device(), "bs=" + std::to_string(sectorSize),
                     "seek=" + std::to_string(expected.back().first), "count=1", "oflag=direct", "conv=notrunc",
                     "status=none"});
        // Without the mark the last partition could hold nothing but zeros, and a read at a wrong
        // offset would go unnoticed.
        ASSERT_EQ(marked.exitCode, 0) << marked.output;

        TWinDiskManager manager;
        manager.scanForDisks();
        TDisk* device = nullptr;
        for (int32_t i = 0; i < manager.getDiskCount() && !device; ++i)
            if (auto* listed = dynamic_cast<TWinDisk*>(manager.getDisk(i));
                listed && listed->getDevicePath() == loop.device())
                device = listed;
        ASSERT_NE(device, nullptr) << loop.device() << " is not listed";
        ASSERT_EQ(device->getBlockSize(), sectorSize);
        EXPECT_EQ(Partitions(*device), expected);
        // The rest works on the image file. The listed disk must not be read after this, so its
        // partitions are compared first.
        loop.detach();

        // The start is in device sectors, hence the factor: with 4096-byte sectors the last DOS
        // partition, at 40 MiB, is sector 10240. The first 512 bytes of the mark are enough for
        // one block of the image.
        const std::string mark = ReadWholeFile(image).substr(expected.back().first * sectorSize, 512);
        TImageDisk copy(image.string());
        copy.scanPartitionTable();
        std::vector<Found> inBlocks = expected;
        const int64_t blocks = sectorSize / 512;
        for (Found& f : inBlocks) {
            f.first *= blocks;
            // Scales the exclusive end, then makes it inclusive again. Sectors 256..1279 of 4096
            // bytes become blocks 2048..10239; scaling 1279 itself would give 10232 and lose seven
            // blocks.
            f.last = (f.last + 1) * blocks - 1;
        }
        EXPECT_EQ(Partitions(copy), inBlocks);
        ASSERT_EQ(copy.getPartitionCount(), expected.size());
        std::vector<uint8_t> got(512);
        ASSERT_TRUE(copy.getPartition(copy.getPartitionCount() - 1)->read(512, got.data(), 0));
        EXPECT_EQ(std::string(got.begin(), got.end()), mark);
    }
}

// With 512, sectors and image blocks are the same; with 4096, one sector is eight blocks and a
// missed conversion shows.
INSTANTIATE_TEST_SUITE_P(Sectors, SectorSizedDisk, ::testing::Values(512u, 4096u));

TEST(PartitionTables, GPTListsEveryTypeThoseOutsideTheTableAsUnknown)
{
    TImageDisk image(FixturePath("partition_tables", "gpt.img").string());
    image.scanPartitionTable();
    const auto tool = SfdiskPartitions("gpt.json");
    ASSERT_EQ(tool.size(), 4u);
    // An EFI system partition and one of a type GUID made up by the fixture.
    ASSERT_EQ(tool[2].type, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    const std::vector<Found> expected = {
        {Named(0, pkLinuxData), tool[0].start, tool[0].start + tool[0].size - 1, pkLinuxData},
        {Named(1, pkWinBasicData), tool[1].start, tool[1].start + tool[1].size - 1, pkWinBasicData},
        {Named(2, pkUnknown), tool[2].start, tool[2].start + tool[2].size - 1, pkUnknown},
        {Named(3, pkUnknown), tool[3].start, tool[3].start + tool[3].size - 1, pkUnknown},
    };
    EXPECT_EQ(Partitions(image), expected);
    // The EFI partition is a window onto the disk's own bytes there.
    std::vector<uint8_t> got(4096);
    ASSERT_TRUE(image.getPartition(2)->read(4096, got.data(), 0));
    EXPECT_EQ(got, FileBytes(FixturePath("partition_tables", "gpt.img"), tool[2].start * 512, 4096));
    auto* first = dynamic_cast<TPartition*>(image.getPartition(0));
    // 128-byte entries from LBA 2: the first lies at byte 1024.
    EXPECT_EQ(first->getTableLocationOffset(), 1024);
    EXPECT_EQ(first->getTableLocationBlock(), 2);
}

// A copy of a fixture image with bytes changed.
std::filesystem::path PatchedCopy(const TempDir& dir, const std::string& image,
                                  const std::vector<std::pair<int64_t, std::vector<uint8_t>>>& patches)
{
    const auto path = dir / ("patched-" + image);
    std::filesystem::copy_file(FixturePath("partition_tables", image), path);
    // Opened without O_TRUNC, so that bytes outside the patches keep the fixture's values.
    const int fd = ::open(path.c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    for (const auto& [offset, bytes] : patches)
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return path;
}

TEST(PartitionTables, DamagedGPTHeaders)
{
    struct Case {
        const char* name;
        // Byte offsets in the image and the bytes to put there. The GPT header starts at 512 and
        // the first entry at 1024.
        std::vector<std::pair<int64_t, std::vector<uint8_t>>> patches;
        size_t expectCount;
        // Kind of partition 0, which tells whether the GPT's entries or the protective MBR's entry
        // were listed.
        uint32_t expectFirstKind;
        const char* expectLog;
    };
    // The header keeps the entries' start block at 72, their number at 80 and their size at 84, in
    // little-endian order. A start block whose top byte is 0x40 is 2^62, far past the image. The
    // last case sets the end block of entry 0, at 1024 + 40; that entry is dropped, three remain,
    // and the Windows data partition moves up to index 0.
    const std::vector<Case> cases = {
        {"absurd entry count", {{512 + 80, {0xFF, 0xFF, 0xFF, 0xFF}}}, 4, pkLinuxData, "Corrected to 128."},
        {"entry size 0", {{512 + 84, {0, 0, 0, 0}}}, 1, pkUnknown, "invalid entry size"},
        {"entries past the disk", {{512 + 72, {0, 0, 0, 0, 0, 0, 0, 0x40}}}, 1, pkUnknown, "error reading at ofs"},
        // Without its signature the protective MBR entry is all that is left.
        {"no signature", {{512, {'X'}}}, 1, pkUnknown, "no header"},
        // A first entry reaching to the end of int64: no disk has that many
        // bytes, and the window's size would overflow.
        {"entry past any disk", {{1024 + 40, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}}}, 3, pkWinBasicData,
         "has no valid block range"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        TLogCapture log;
        TImageDisk image(PatchedCopy(dir, "gpt.img", c.patches).string());
        image.scanPartitionTable();
        ASSERT_EQ(image.getPartitionCount(), c.expectCount) << c.name;
        EXPECT_EQ(image.getPartition(0)->getPartitionKind(), c.expectFirstKind) << c.name;
        EXPECT_TRUE(log.contains(c.expectLog)) << c.name;
    }
}

// A sparse image file of the given size with sectors written into it.
std::filesystem::path HandBuiltImage(const TempDir& dir, const std::string& name, int64_t size,
                                     const std::vector<std::pair<int64_t, std::vector<uint8_t>>>& sectors)
{
    const auto path = dir / name;
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    // Sets the size without writing, so that the parts no sector covers read as zeros.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    for (const auto& [offset, bytes] : sectors)
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return path;
}

// Stores the lowest bytes of value, most significant first: 8000 in four bytes becomes 00 00 1F
// 40. The caller has to keep at + bytes within s.
void PutBE(std::vector<uint8_t>& s, size_t at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}
// The same with the least significant byte first, as MBR entries need: 2048 in four bytes becomes
// 00 08 00 00.
void PutLE(std::vector<uint8_t>& s, size_t at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// An Apple map entry: the signature "PM", the number of entries in the map, start and length, then
// name and type at 16 and 48. A name of more than 32 bytes would run into the type, as nothing
// here cuts it.
std::vector<uint8_t> AppleEntry(uint32_t mapEntries, uint32_t start, uint32_t count, const std::string& name,
                                const std::string& type)
{
    std::vector<uint8_t> s(512, 0);
    PutBE(s, 0, 0x504D, 2);
    PutBE(s, 4, mapEntries, 4);
    PutBE(s, 8, start, 4);
    PutBE(s, 12, count, 4);
    std::copy(name.begin(), name.end(), s.begin() + 16);
    std::copy(type.begin(), type.end(), s.begin() + 48);
    return s;
}

TEST(PartitionTables, ApplePartitionMap)
{
    TempDir dir;
    std::vector<uint8_t> descriptor(512, 0);
    PutBE(descriptor, 0, 0x4552, 2);
    // Map entries of 2048 bytes: they lie at bytes 2048, 4096, 6144, 8192.
    PutBE(descriptor, 2, 2048, 2);
    const auto path = HandBuiltImage(dir, "apple.img", 8 << 20,
                                     {{0, descriptor},
                                      {2048, AppleEntry(4, 1, 63, "Apple", "Apple_partition_map")},
                                      {4096, AppleEntry(4, 64, 8000, "Macintosh HD", "Apple_HFS")},
                                      {6144, AppleEntry(4, 8064, 100, "Driver", "Apple_Driver43")},
                                      {8192, AppleEntry(4, 8164, 4000, "Mirror", "Apple_RAID")},
                                      // Past the map's four entries: never read.
                                      {10240, AppleEntry(4, 12164, 10, "Stray", "Apple_HFS")}});
    TImageDisk image(path.string());
    image.scanPartitionTable();
    // The map's entry for itself and the driver's are not listed. Starts count in blocks of 512
    // bytes although the entries lie 2048 apart: 64 + 8000 - 1 = 8063 and 8164 + 4000 - 1 = 12163.
    EXPECT_EQ(Partitions(image), (std::vector<Found>{{"Macintosh HD (Apple_HFS)", 64, 8063, pkAppleHFS},
                                                      {"Mirror (Apple_RAID)", 8164, 12163, pkAppleRAID}}));
    auto* hfs = dynamic_cast<TPartition*>(image.getPartition(0));
    EXPECT_EQ(hfs->getTableLocationOffset(), 4096);
    EXPECT_EQ(hfs->getTableLocationBlock(), 8);
}

TEST(PartitionTables, AppleMapClaimingEndlessEntriesEndsAtTheCap)
{
    // Map entries 4 bytes apart, each starting "PM", the first claiming
    // 0x504D0000 entries: every entry read is valid, and the walk must end
    // at the cap, long before the end of the disk.
    std::vector<uint8_t> map(4 * (TPartitionTableParser::MaxAppleMapEntries + 1) + 512);
    for (size_t i = 0; i < map.size(); i += 4) {
        map[i] = 'P';
        map[i + 1] = 'M';
    }
    // Replaces the "PM" the loop put at byte 0, so it must follow the loop. A block size of 4
    // places the first entry at byte 4, and its count field, at byte 8, then holds the next "PM"
    // and two zeros.
    PutBE(map, 0, 0x4552, 2);
    PutBE(map, 2, 4, 2);
    TempDir dir;
    TLogCapture log;
    TImageDisk image(HandBuiltImage(dir, "endless.img", 8 << 20, {{0, map}}).string());
    image.scanPartitionTable();
    EXPECT_EQ(image.getPartitionCount(), 0u);
    EXPECT_TRUE(log.contains("cut after 65536"));
}

// Builds a boot sector for up to four entries, since 446 + 4 * 16 = 510 is where the signature
// begins. Entry 1 starts at 462, with its type at 466, its start at 470 and its count at 474. Boot
// flags stay 0.
std::vector<uint8_t> BootRecord(std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> entries)
{
    std::vector<uint8_t> s(512, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        auto [type, start, count] = entries[i];
        s[446 + 16 * i + 4] = type;
        PutLE(s, 446 + 16 * i + 8, start, 4);
        PutLE(s, 446 + 16 * i + 12, count, 4);
    }
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

TEST(PartitionTables, ExtendedChainsEnd)
{
    struct Case {
        const char* name;
        int records;   // extended boot records in the chain
        int loopBack;  // -1: the last one ends the chain; else it links to record n
        size_t expectLogical;
        const char* expectLog;
    };
    const std::vector<Case> cases = {
        {"chain of 12 stops at the tenth", 12, -1, 10, "max. recursion level reached"},
        {"last links to the first", 3, 0, 3, "the extended partition chain loops"},
        {"record links to itself", 1, 0, 1, "the extended partition chain loops"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        TLogCapture log;
        const uint32_t extendedStart = 2048;
        const uint32_t stride = 1000;
        std::vector<std::pair<int64_t, std::vector<uint8_t>>> sectors;
        sectors.push_back({0, BootRecord({{0x83, 100, 900}, {0x05, extendedStart, uint32_t(stride * 20)}})});
        for (int r = 0; r < c.records; ++r) {
            // The last record takes loopBack: -1 writes no link and ends the chain, 0 points back
            // to the first record. With a single record that is the record itself.
            const int next = r + 1 < c.records ? r + 1 : c.loopBack;
            std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> entries = {{0x83, 10, 500}};
            // Links count from the start of the extended partition, while the data entry's start
            // of 10 counts from the record that holds it.
            if (next >= 0) entries.push_back({0x05, uint32_t(next) * stride, 5});
            sectors.push_back({int64_t(extendedStart + r * stride) * 512, BootRecord(entries)});
        }
        TImageDisk image(HandBuiltImage(dir, "chain.img", 32 << 20, sectors).string());
        image.scanPartitionTable();
        ASSERT_EQ(image.getPartitionCount(), 1 + c.expectLogical) << c.name;
        for (size_t i = 1; i <= c.expectLogical; ++i) {
            auto* p = dynamic_cast<TPartition*>(image.getPartition(static_cast<uint32_t>(i)));
            // Logical partition 2 belongs to record 1: 2048 + 1000 + 10 = 3058.
            EXPECT_EQ(p->getFirstBlock(), extendedStart + (i - 1) * stride + 10) << c.name << " " << i;
        }
        EXPECT_TRUE(log.contains(c.expectLog)) << c.name;
    }
}

TEST(PartitionTables, ExtendedTablesThatFanOutEndAtTheTableCap)
{
    // Every extended boot record links to three others, seven levels deep:
    // 3280 distinct tables, none visited twice, all within the depth limit.
    const uint32_t extendedStart = 2048;
    // 1 + 3 + 9 and so on up to 3^7 = 2187 add up to 3280.
    const uint32_t nodes = 3280;
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> sectors;
    sectors.push_back({0, BootRecord({{0x05, extendedStart, nodes * 2 + 2}})});
    // Table n lies at block 2n of the extended partition and its one-block data partition fills
    // the odd block after it, so nothing overlaps.
    for (uint32_t n = 0; n < nodes; ++n) {
        std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> entries = {{0x83, 1, 1}};
        // The children of table n are 3n + 1 to 3n + 3, which with the data entry fill the four
        // slots. From n = 1093 on there are none, as 3 * 1093 + 1 = 3280.
        for (uint32_t child = 3 * n + 1; child <= 3 * n + 3 && child < nodes; ++child)
            entries.push_back({0x05, child * 2, 1});
        sectors.push_back({int64_t(extendedStart + n * 2) * 512, BootRecord(entries)});
    }
    TempDir dir;
    TLogCapture log;
    TImageDisk image(HandBuiltImage(dir, "fanout.img", 8 << 20, sectors).string());
    image.scanPartitionTable();
    // More than 10 shows that the branches are followed and not just one chain. A table adds one
    // data partition, so the partitions cannot outnumber the tables allowed.
    EXPECT_GT(image.getPartitionCount(), 10u);
    EXPECT_LE(image.getPartitionCount(), TPartitionTableParser::MaxMBRTables);
    EXPECT_TRUE(log.contains("more than 256 partition tables"));
}

// An image of a disk whose MBR holds only primary partitions: the sectors
// the entries count in are those at whose multiple of the first entry a
// volume starts (here a boot sector), and 512 bytes when none does.
TEST(PartitionTables, PrimaryEntriesCountInTheSectorsWhereTheirVolumeStarts)
{
    std::vector<uint8_t> bootSector(512, 0);
    bootSector[510] = 0x55;
    bootSector[511] = 0xAA;
    struct Case {
        const char* name;
        int64_t volumeAt;  // byte offset of the boot sector; -1 for none
        int64_t first, last;
    };
    // The entry covers sectors 256..1279. At 4096 bytes each, that is 256 * 8 = 2048 to 1280 * 8 -
    // 1 = 10239 in the image's blocks; otherwise the numbers stand as they are.
    const std::vector<Case> cases = {{"4096-byte sectors", 256 * 4096, 256 * 8, 1280 * 8 - 1},
                                     {"512-byte sectors", 256 * 512, 256, 1279},
                                     {"no volume anywhere", -1, 256, 1279}};
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::pair<int64_t, std::vector<uint8_t>>> sectors = {{0, BootRecord({{0x83, 256, 1024}})}};
        if (c.volumeAt >= 0) sectors.push_back({c.volumeAt, bootSector});
        TImageDisk image(HandBuiltImage(dir, "primaries.img", 64 << 20, sectors).string());
        image.scanPartitionTable();
        EXPECT_EQ(Partitions(image), (std::vector<Found>{{Named(0, pkLinuxData), c.first, c.last, pkLinuxData}}))
            << c.name;
    }
}

TEST(PartitionTables, InvalidMBRsGiveNothing)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> mbr;
    };
    // Each case departs from a valid record in one respect, so an empty result can be put down to
    // that. These two entries do not overlap; just their flags clash.
    auto twoBootFlags = BootRecord({{0x83, 100, 100}, {0x07, 300, 100}});
    twoBootFlags[446] = 0x80;
    twoBootFlags[446 + 16] = 0x80;
    auto badBootFlag = BootRecord({{0x83, 100, 100}});
    badBootFlag[446] = 0x01;
    auto noSignature = BootRecord({{0x83, 100, 100}});
    noSignature[511] = 0;
    const std::vector<Case> cases = {{"two boot flags", twoBootFlags},
                                     {"boot flag 0x01", badBootFlag},
                                     {"overlapping entries", BootRecord({{0x83, 100, 100}, {0x07, 150, 100}})},
                                     {"no signature", noSignature}};
    for (const Case& c : cases) {
        TempDir dir;
        TImageDisk image(HandBuiltImage(dir, "mbr.img", 1 << 20, {{0, c.mbr}}).string());
        image.scanPartitionTable();
        EXPECT_EQ(image.getPartitionCount(), 0u) << c.name;
    }
}

}  // namespace
}  // namespace vestrel::test
