// SPDX-License-Identifier: GPL-3.0-or-later
// The exFAT entry walker on hand-built entry runs: what makes a set, what is
// rejected, names over several entries, time zones, the root entries, and
// runs that go on at the disk past their buffer up to its end.
#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>

#include "core/byteorder.h"
#include "core/filetimes.h"
#include "exfattest.h"

namespace vestrel::test {
namespace {

using Entry = std::array<uint8_t, 32>;

constexpr uint32_t kStamp = (42u << 25) | (6u << 21) | (15u << 16) | (10u << 11) | (20u << 5) | 4u;  // 2022-06-15 10:20:08

Entry FileEntry(uint8_t secondaries, uint8_t attributes = 0x20, uint32_t modified = kStamp, uint8_t utcOffset = 0)
{
    Entry e{};
    e[0] = 0x85;
    e[1] = secondaries;
    e[4] = attributes;
    PutLE32(&e[8], kStamp);
    PutLE32(&e[12], modified);
    PutLE32(&e[16], kStamp);
    e[23] = utcOffset;
    return e;
}

Entry StreamEntry(uint32_t firstCluster, uint64_t length, uint8_t nameLength, uint8_t flags = 0x03)
{
    Entry e{};
    e[0] = 0xC0;
    e[1] = flags;
    e[3] = nameLength;
    PutLE64(&e[8], length);
    PutLE32(&e[20], firstCluster);
    PutLE64(&e[24], length);
    return e;
}

Entry NameEntry(const std::u16string& part)
{
    Entry e{};
    e[0] = 0xC1;
    for (size_t i = 0; i < part.size() && i < 15; ++i) PutLE16(&e[2 + 2 * i], part[i]);
    return e;
}

Entry RootEntry(uint8_t type, uint32_t firstCluster = 2, uint64_t length = 13)
{
    Entry e{};
    e[0] = type;
    if (type == 0x83) {
        e[1] = 3;
        PutLE16(&e[2], 'V');
        PutLE16(&e[4], 'O');
        PutLE16(&e[6], 'L');
    } else {
        PutLE32(&e[20], firstCluster);
        PutLE64(&e[24], length);
    }
    return e;
}

// A file of one name entry.
std::vector<Entry> FileSet(const std::u16string& name, uint32_t firstCluster, uint64_t length)
{
    return {FileEntry(2), StreamEntry(firstCluster, length, static_cast<uint8_t>(name.size())), NameEntry(name)};
}

// The set with its file entry's checksum over the set as it is in use.
std::vector<Entry> Summed(std::vector<Entry> set)
{
    uint16_t sum = 0;
    for (size_t n = 0; n < set.size(); ++n)
        for (size_t i = 0; i < 32; ++i)
            if (n != 0 || (i != 2 && i != 3))
                sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[n][i]);
    PutLE16(&set[0][2], sum);
    return set;
}

std::vector<Entry> Deleted(std::vector<Entry> set)
{
    set = Summed(std::move(set));
    for (Entry& e : set) e[0] &= 0x7F;
    return set;
}

struct SeenSet {
    std::string name;
    uint32_t firstCluster;
    uint64_t dataLength;
    bool deleted;
    uint32_t modified;
};

class RecordingVisitor : public TExFATDirectoryVisitor {
public:
    using TExFATDirectoryVisitor::TExFATDirectoryVisitor;
    void visitLabel(const TExFATLabel& label) override { roots.push_back("label " + label.text() + Mask()); }
    void visitBitmap() override { roots.push_back("bitmap" + Mask()); }
    void visitUpcaseTable(uint32_t) override { roots.push_back("upcase" + Mask()); }
    void visitFileEntrySet() override
    {
        sets.push_back({parser->name, parser->firstCluster, parser->dataLength, parser->deletedSet, parser->timeModified()});
    }
    std::string Mask() const { return " " + std::to_string(parser->rootEntryMask); }

    std::vector<SeenSet> sets;
    std::vector<std::string> roots;
};

// A volume of 100 clusters over a disk that holds the entries at offset 0.
class ExfatDirTest : public ::testing::Test {
protected:
    void walk(const std::vector<Entry>& entries, int64_t bufferEntries = -1, int64_t diskBytes = 65536)
    {
        std::string bytes(static_cast<size_t>(diskBytes), '\0');
        for (size_t i = 0; i < entries.size() && 32 * (i + 1) <= bytes.size(); ++i)
            std::memcpy(&bytes[32 * i], entries[i].data(), 32);
        WriteWholeFile(image, bytes);
        disk = std::make_unique<TImageDisk>(image.string());
        volume = std::make_unique<TExFATVolume>(disk.get(), &params);
        volume->superBlock.clustercount = 100;
        const int64_t size = bufferEntries < 0 ? diskBytes : 32 * bufferEntries;
        parser = TExFATDirectoryParser::CreateForBuffer(volume.get(), 0, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                        size);
        visitor = std::make_unique<RecordingVisitor>(parser.get());
        parser->parse(visitor.get(), true);
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        for (const SeenSet& s : visitor->sets) result.push_back(s.name);
        return result;
    }

    TempDir dir;
    std::filesystem::path image = dir / "entries.img";
    TScanParams params{0};
    std::unique_ptr<TImageDisk> disk;
    std::unique_ptr<TExFATVolume> volume;
    std::unique_ptr<TExFATDirectoryParser> parser;
    std::unique_ptr<RecordingVisitor> visitor;
};

std::vector<Entry> Join(std::initializer_list<std::vector<Entry>> parts)
{
    std::vector<Entry> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(ExfatDirTest, WhichSetsAreReported)
{
    std::vector<Entry> tenEmpty;
    for (char16_t c = u'0'; c <= u'9'; ++c) {
        const auto set = FileSet(std::u16string(u"e") + c, 0, 0);
        tenEmpty.insert(tenEmpty.end(), set.begin(), set.end());
    }
    auto badSeconds = FileSet(u"bad", 10, 5);
    badSeconds[0] = FileEntry(2, 0x20, kStamp | 30);
    auto badMonth = FileSet(u"bad", 10, 5);
    badMonth[0] = FileEntry(2, 0x20, (kStamp & ~(0xFu << 21)) | (13u << 21));
    auto badOffset = FileSet(u"bad", 10, 5);
    badOffset[0] = FileEntry(2, 0x20, kStamp, 0xFD);
    auto tooMany = FileSet(u"bad", 10, 5);
    tooMany[0] = FileEntry(21);
    auto badAttributes = FileSet(u"bad", 10, 5);
    badAttributes[0] = FileEntry(2, 0x08);
    auto wrongSum = Deleted(FileSet(u"gone", 4, 3));
    wrongSum[2][5] ^= 1;
    auto mixed = Deleted(FileSet(u"gone", 4, 3));
    mixed[2][0] = 0xC1;
    auto liveMixed = Summed(FileSet(u"live", 4, 3));
    liveMixed[2][0] = 0x41;
    const auto tailOfDeleted = Deleted(FileSet(u"13.bin", 5, 1));
    auto cutShort = FileSet(u"cut", 4, 3);
    cutShort[0] = FileEntry(3);
    Entry vendorEntry{};
    vendorEntry[0] = 0xE0;
    auto vendor = Summed({FileEntry(3), StreamEntry(3, 1, 4), NameEntry(u"vend"), vendorEntry});
    vendor = Deleted(vendor);

    // A rejected file entry still opens its set: its secondaries complete
    // it, and only the rejection count (eight end the walk) tells.
    const struct {
        const char* what;
        std::vector<Entry> entries;
        std::vector<std::string> expected;
        uint32_t rejected;
    } cases[] = {
        {"end marker first", Join({{Entry{}}, FileSet(u"after", 5, 1)}), {}, 0},
        {"ten empty files and one more", Join({tenEmpty, FileSet(u"last", 7, 9)}),
         {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9", "last"}, 0},
        {"first data cluster", FileSet(u"two", 2, 100), {"two"}, 0},
        {"last cluster of the heap", FileSet(u"end", 101, 1), {"end"}, 0},
        {"cluster beyond the heap", Join({FileSet(u"far", 102, 1), FileSet(u"ok", 3, 1)}), {"ok"}, 1},
        {"cluster 1", Join({FileSet(u"one", 1, 1), FileSet(u"ok", 3, 1)}), {"ok"}, 1},
        {"data at cluster 0", Join({FileSet(u"zero", 0, 10), FileSet(u"ok", 3, 1)}), {"ok"}, 1},
        {"seconds field 30", Join({badSeconds, FileSet(u"ok", 3, 1)}), {"bad", "ok"}, 1},
        {"month 13", Join({badMonth, FileSet(u"ok", 3, 1)}), {"bad", "ok"}, 1},
        {"offset byte 0xFD", Join({badOffset, FileSet(u"ok", 3, 1)}), {"bad", "ok"}, 1},
        {"system attribute bits", Join({badAttributes, FileSet(u"ok", 3, 1)}), {"bad", "ok"}, 1},
        // The next file entry begins a set of its own.
        {"21 secondaries", Join({tooMany, FileSet(u"ok", 3, 1)}), {"ok"}, 1},
        {"deleted set", Deleted(FileSet(u"gone", 4, 3)), {"gone"}, 0},
        {"deleted set whose sum fails", Join({wrongSum, FileSet(u"ok", 3, 1)}), {"ok"}, 0},
        {"deleted set with a live name entry", Join({mixed, FileSet(u"ok", 3, 1)}), {"ok"}, 1},
        {"live set with a deleted name entry", Join({liveMixed, FileSet(u"ok", 3, 1)}), {"ok"}, 0},
        // A walk that starts inside a set (a folder cluster that begins
        // with the end of a set) takes nothing of it into the next one.
        {"tail of a set, then a set", Join({{StreamEntry(5, 1, 3), NameEntry(u"13.bin")}, FileSet(u"14", 6, 1)}),
         {"14"}, 2},
        // What is left of a deleted set is free space, not damage.
        {"deleted tail, then a deleted set",
         Join({{tailOfDeleted[1], tailOfDeleted[2]}, Deleted(FileSet(u"14", 6, 1))}), {"14"}, 0},
        {"ten leftovers of deleted sets", Join({std::vector<Entry>(10, tailOfDeleted[2]), FileSet(u"ok", 3, 1)}),
         {"ok"}, 0},
        {"set cut short by the next one", Join({cutShort, FileSet(u"ok", 3, 1)}), {"ok"}, 0},
        {"vendor entry inside a set", vendor, {"vend"}, 0},
        {"name longer than the stream says", std::vector<Entry>{FileEntry(2), StreamEntry(3, 1, 2), NameEntry(u"abcd")},
         {"ab"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        walk(c.entries);
        EXPECT_EQ(names(), c.expected);
        EXPECT_EQ(parser->rejectedCount, c.rejected);
    }
    walk(Deleted(FileSet(u"gone", 4, 3)));
    ASSERT_EQ(visitor->sets.size(), 1u);
    EXPECT_TRUE(visitor->sets[0].deleted);
}

TEST_F(ExfatDirTest, EightRejectedEntriesEndTheWalk)
{
    std::vector<Entry> entries(8, Entry{});
    for (Entry& e : entries) e[0] = 0xA0;  // volume GUID entries
    const auto after = FileSet(u"after", 3, 1);
    entries.insert(entries.end(), after.begin(), after.end());
    walk(entries);
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(parser->rejectedCount, 8u);
    entries.erase(entries.begin());
    walk(entries);
    EXPECT_EQ(names(), std::vector<std::string>{"after"});
}

TEST_F(ExfatDirTest, NameOverThreeEntriesAndUtcOffsets)
{
    const std::u16string full = u"abcdefghijklmnoABCDEFGHIJKLMNO1234";
    walk({FileEntry(4, 0x20, kStamp, 0x84), StreamEntry(3, 10, 34), NameEntry(full.substr(0, 15)),
          NameEntry(full.substr(15, 15)), NameEntry(full.substr(30))});
    ASSERT_EQ(visitor->sets.size(), 1u);
    EXPECT_EQ(visitor->sets[0].name, "abcdefghijklmnoABCDEFGHIJKLMNO1234");
    const uint32_t plain = FATDateTimeToUnixTime(static_cast<uint16_t>(kStamp >> 16), static_cast<uint16_t>(kStamp));
    EXPECT_EQ(visitor->sets[0].modified, plain - 3600);
}

TEST_F(ExfatDirTest, BitmapLengthAndClusterBounds)
{
    walk({RootEntry(0x81, 2, 13), RootEntry(0x81, 2, 14), RootEntry(0x81, 1, 1), RootEntry(0x81, 102, 1),
          RootEntry(0x81, 101, 1)});
    EXPECT_EQ(visitor->roots, (std::vector<std::string>{"bitmap 1", "bitmap 1"}));
    EXPECT_EQ(parser->rejectedCount, 3u);
}

TEST_F(ExfatDirTest, RootEntriesInARowCompleteTheMask)
{
    walk({RootEntry(0x83), RootEntry(0x81), RootEntry(0x82, 3, 5836)});
    EXPECT_EQ(visitor->roots, (std::vector<std::string>{"label VOL 2", "bitmap 3", "upcase 7"}));
    EXPECT_EQ(parser->RootHeapFirstEntryOfs, 0);
    Entry guid{};
    guid[0] = 0xA0;
    walk({RootEntry(0x83), guid, RootEntry(0x81), RootEntry(0x82, 3, 5836)});
    EXPECT_EQ(visitor->roots, (std::vector<std::string>{"label VOL 2", "bitmap 1", "upcase 5"}));
    EXPECT_EQ(parser->RootHeapFirstEntryOfs, 64);
}

TEST_F(ExfatDirTest, OffsetRunsGoOnAtTheDiskAndEndAtItsEnd)
{
    std::vector<Entry> entries;
    for (char16_t c = u'a'; c <= u'z'; ++c) {
        const auto set = FileSet(std::u16string(1, c), 3, 1);
        entries.insert(entries.end(), set.begin(), set.end());
    }
    // The buffer holds the first two sets; the rest is read from the disk.
    walk(entries, 6);
    EXPECT_EQ(visitor->sets.size(), 26u);
    EXPECT_EQ(parser->nextEntryOfs, 32 * 78);
    // Entries up to the last byte of a disk of four blocks: the walk ends
    // there, inside the 22nd set.
    walk(entries, 6, 2048);
    EXPECT_EQ(visitor->sets.size(), 21u);
    EXPECT_EQ(parser->nextEntryOfs, 2048);
}

// The lost-file scan walks run after run with one parser: a walk that
// ended inside a set, after root entries and a rejected entry, must leave
// nothing behind for the next.
// The lost-file scan answers for most walks without one: wherever that
// answer is given, the walk reports no set and no root, and processes as
// many entries. Runs of random entries, free slots and rejected ones among
// file entries, whole sets in use and deleted, sets cut short or broken
// (no stream, two, no name, a cluster outside the volume, a deleted set
// whose checksum no longer holds), root entries alone and in a row, with
// fields that pass and fields that do not.
TEST_F(ExfatDirTest, AWalkAnsweredWithoutOneEndsAsTheWalkDoes)
{
    std::mt19937 random(7);
    const auto randomEntry = [&] {
        Entry e;
        for (uint8_t& b : e) b = static_cast<uint8_t>(random());
        return e;
    };
    const auto typed = [&](uint8_t type) {
        Entry e = randomEntry();
        e[0] = type;
        return e;
    };
    const auto withByte = [&](std::vector<Entry> set, size_t entry, size_t at, uint8_t value) {
        set.at(entry)[at] = value;
        return set;
    };
    // A few entries of a kind drawn at random: sets whole and broken in
    // each way that keeps them from being reported.
    const auto piece = [&]() -> std::vector<Entry> {
        switch (random() % 28) {
        case 16: return Summed(FileSet(u"h", 500, 2));
        case 17: return Deleted(FileSet(u"i", 500, 2));
        case 18: return withByte(Deleted(FileSet(u"j", 4, 2)), 2, 2, 'k');
        case 19: return {FileEntry(2), StreamEntry(4, 2, 1), NameEntry(u"")};
        case 20: return {FileEntry(2), StreamEntry(4, 2, 0), NameEntry(u"l")};
        case 21: return {FileEntry(2), NameEntry(u"m"), StreamEntry(4, 2, 1)};
        case 22: return {FileEntry(3), StreamEntry(4, 2, 1), StreamEntry(5, 2, 1), NameEntry(u"n")};
        case 23: return {FileEntry(3), StreamEntry(4, 2, 1), NameEntry(u"o"), typed(0xE0)};
        case 24: return {FileEntry(4), StreamEntry(4, 2, 1), NameEntry(u"p")};
        case 25: return withByte(FileSet(u"q", 4, 2), 0, 1, static_cast<uint8_t>(1 + random() % 4));
        case 26: return {typed(0x85), typed(0xC0), typed(0xC1)};
        case 27: return withByte(Deleted(FileSet(u"r", 0, static_cast<uint8_t>(random() % 2))), 0, 1, 2);
        case 0: return {FileEntry(2)};
        case 1: return {FileEntry(2), typed(0x20)};
        case 2: return {FileEntry(static_cast<uint8_t>(random() % 4)), typed(static_cast<uint8_t>(random()))};
        case 3: return Summed(FileSet(u"f", 4, 2));
        case 4: return Deleted(FileSet(u"g", 5, 2));
        case 5: return {typed(0x85)};
        case 6: return {typed(0x05), typed(static_cast<uint8_t>(0x40 + random() % 0x40))};
        case 7: return {RootEntry(static_cast<uint8_t>(0x81 + random() % 3), 2 + random() % 120)};
        case 8: return {RootEntry(0x81), RootEntry(0x82, 3), RootEntry(0x83)};
        case 9: return {RootEntry(0x81, 200), RootEntry(0x82, 3), RootEntry(0x83)};
        case 10: return {typed(static_cast<uint8_t>(0x81 + random() % 3))};
        case 11: return {typed(0xC0)};
        case 12: return {typed(0xC1)};
        case 13: return {typed(0x00)};
        default: return {typed(static_cast<uint8_t>(0x40 + random() % 0x40))};
        }
    };
    int answered = 0, walked = 0, reported = 0, throughSets = 0;
    for (int run = 0; run < 400; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<Entry> entries;
        while (entries.size() < 40) {
            auto more = random() % 3 == 0 ? piece() : std::vector<Entry>{randomEntry()};
            // Ends of the folder now and then only, or every walk is short.
            if (more.front()[0] == 0x00 && random() % 4 != 0) more.front()[0] = 0x20;
            entries.insert(entries.end(), more.begin(), more.end());
        }
        entries.resize(40);
        std::string bytes(entries.size() * 32, '\0');
        for (size_t i = 0; i < entries.size(); ++i) std::memcpy(&bytes[32 * i], entries[i].data(), 32);
        walk(entries, static_cast<int64_t>(entries.size()));
        const int64_t answer = TExFATDirectoryParser::EntriesOfAWalkThatFindsNothing(
            reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()),
            volume->superBlock.clustercount);
        const bool rootMade = std::any_of(visitor->roots.begin(), visitor->roots.end(),
                                          [](const std::string& root) { return root.ends_with(" 7"); });
        const bool found = !visitor->sets.empty() || rootMade;
        reported += found;
        if (answer < 0) {
            ++walked;
            continue;
        }
        ++answered;
        EXPECT_FALSE(found);
        EXPECT_EQ(int64_t{parser->entriesProcessed}, answer);
        // Answered through a file entry whose next entry is in its set.
        for (int64_t i = 0; i + 1 < answer; ++i) {
            const uint8_t type = entries[i][0], next = entries[i + 1][0];
            if ((type == 0x85 || type == 0x05) && entries[i][1] > 0 && (next & 0x40) &&
                ((next & 0x80) == 0) == (type == 0x05)) {
                ++throughSets;
                break;
            }
        }
    }
    // Both answers came up, and walks that report something.
    EXPECT_GT(answered, 100) << walked << " walked, " << reported << " reported";
    EXPECT_GT(throughSets, 30) << answered << " answered";
    EXPECT_GT(walked, 50);
    EXPECT_GT(reported, 20);
}

// The lost-file scan leaves out the walks from slots in front of the next
// pair a walk needs (a file entry and a secondary of its set, or root
// entries in a row) when every walk from there ends before it. Runs of
// free entries (as text gives), rejected ones, ends of the folder and the
// first entries of pairs with every kind of next entry: each walk left out
// ends before the pair, having reported nothing.
TEST_F(ExfatDirTest, AWalkLeftOutInFrontOfTheNextPairEndsBeforeIt)
{
    std::mt19937 random(13);
    constexpr size_t kSlots = 48;
    int leftOut = 0, walksChecked = 0, pairsFound = 0;
    for (int run = 0; run < 300; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<Entry> entries(kSlots);
        const uint32_t freeShare = random() % 4;  // quarters of the slots that are free
        for (Entry& e : entries) {
            for (uint8_t& b : e) b = static_cast<uint8_t>(random());
            if (random() % 4 < freeShare) e[0] = static_cast<uint8_t>(0x40 + random() % 0x40);
            if (random() % 12 == 0) e[0] = std::array<uint8_t, 6>{0x85, 0x05, 0x81, 0x82, 0x83, 0x00}[random() % 6];
            if (e[0] == 0x00 && random() % 3 != 0) e[0] = 0x20;
        }
        // Now and then the three root entries in a row, in any order, with
        // fields that pass.
        if (random() % 4 == 0) {
            std::array<uint8_t, 3> roots{0x81, 0x82, 0x83};
            std::shuffle(roots.begin(), roots.end(), random);
            const size_t at = random() % (kSlots - 2);
            for (size_t k = 0; k < 3; ++k) entries[at + k] = RootEntry(roots[k]);
        }
        std::string bytes(kSlots * 32, '\0');
        for (size_t i = 0; i < kSlots; ++i) std::memcpy(&bytes[32 * i], entries[i].data(), 32);
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        const int64_t pair = exfatscan::firstPairSlot(data, 0, kSlots);
        pairsFound += pair < static_cast<int64_t>(kSlots);
        const int64_t end = exfatscan::walksEndBefore(data, 0, pair);
        ASSERT_LE(end, pair);
        for (int64_t start = 0; start < end; ++start) {
            ++leftOut;
            // The latest and the first walk left out with the parser, the
            // others as it is answered without one.
            if (start == end - 1 || start == 0) {
                const std::vector<Entry> from(entries.begin() + start, entries.end());
                walk(from, static_cast<int64_t>(from.size()));
                ++walksChecked;
                EXPECT_TRUE(visitor->sets.empty()) << start;
                EXPECT_FALSE(std::any_of(visitor->roots.begin(), visitor->roots.end(),
                                         [](const std::string& root) { return root.ends_with(" 7"); }));
                EXPECT_LE(start + int64_t{parser->entriesProcessed}, pair) << start;
            }
            const int64_t answer = TExFATDirectoryParser::EntriesOfAWalkThatFindsNothing(
                data + 32 * start, static_cast<int64_t>(bytes.size()) - 32 * start, volume->superBlock.clustercount);
            EXPECT_GE(answer, 0) << start;
            EXPECT_LE(start + answer, pair) << start;
        }
    }
    EXPECT_GT(leftOut, 2000);
    EXPECT_GT(walksChecked, 200);
    EXPECT_GT(pairsFound, 100);
}

// The next pair from a slot on, as the scan finds it sixteen slots at a
// time, is the first slot that, looked at alone, starts one: a file entry
// (in use or deleted) with secondaries whose next entry is in use exactly
// when it is, or root entries in a row; a pair type in the last slot counts,
// its next entry lying past the bytes. Every type byte value stands in each
// place of a group, runs start anywhere in one and end in the middle of one.
TEST_F(ExfatDirTest, TheNextPairIsTheFirstSlotThatStartsOne)
{
    const auto startsPair = [](const std::string& bytes, int64_t slot, int64_t slots) {
        const auto type = [&](int64_t k) { return static_cast<uint8_t>(bytes[32 * k]); };
        const bool root = type(slot) >= 0x81 && type(slot) <= 0x83;
        const bool file = type(slot) == 0x85 || type(slot) == 0x05;
        if (!root && !file) return false;
        if (slot + 1 >= slots) return true;
        if (root) return type(slot + 1) >= 0x81 && type(slot + 1) <= 0x83;
        const bool nextInSet = (type(slot + 1) & 0x40) && ((type(slot + 1) & 0x80) != 0) == (type(slot) == 0x85);
        return bytes[32 * slot + 1] != 0 && nextInSet;
    };
    std::mt19937 random(29);
    int pairs = 0;
    for (int run = 0; run < 4000; ++run) {
        const int64_t slots = 1 + static_cast<int64_t>(random() % 80);
        std::string bytes(static_cast<size_t>(slots) * 32, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        // Each type byte value in turn, and the pair types often.
        for (int64_t k = 0; k < slots; ++k) {
            if (random() % 3 == 0)
                bytes[32 * k] = static_cast<char>(std::array<uint8_t, 8>{0x85, 0x05, 0x81, 0x82, 0x83, 0xC0, 0x40, 0x41}[random() % 8]);
            else if (random() % 2 == 0)
                bytes[32 * k] = static_cast<char>((run + k) & 0xFF);
        }
        const int64_t from = static_cast<int64_t>(random() % static_cast<uint32_t>(slots + 1));
        int64_t expected = slots;
        for (int64_t k = from; k < slots && expected == slots; ++k)
            if (startsPair(bytes, k, slots)) expected = k;
        pairs += expected < slots;
        ASSERT_EQ(exfatscan::firstPairSlot(reinterpret_cast<const uint8_t*>(bytes.data()), from, slots), expected)
            << "run " << run << ", from " << from << " of " << slots;
    }
    EXPECT_GT(pairs, 2000);
}

TEST_F(ExfatDirTest, ARestartedParserWalksLikeANewOne)
{
    Entry guid{};
    guid[0] = 0xA0;
    // The disk ends with the run: nothing clears the set it was in.
    walk({guid, RootEntry(0x83), RootEntry(0x81), FileEntry(10), StreamEntry(3, 10, 4), NameEntry(u"ab")}, -1, 192);
    ASSERT_EQ(parser->remaining, 8);
    ASSERT_EQ(parser->RootHeapFirstEntryOfs, 32);
    ASSERT_EQ(parser->rejectedCount, 1u);

    const std::vector<Entry> next = Join({{RootEntry(0x82, 3, 5836)}, FileSet(u"x", 4, 2), {Entry{}}});
    std::string bytes(32 * next.size(), '\0');
    for (size_t i = 0; i < next.size(); ++i) std::memcpy(&bytes[32 * i], next[i].data(), 32);
    parser->restartForBuffer(volume.get(), 4096, reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<int64_t>(bytes.size()));
    RecordingVisitor restarted(parser.get());
    parser->parse(&restarted, true);
    const auto restartedState = std::make_tuple(parser->rejectedCount, parser->entriesProcessed, parser->setsReported,
                                                parser->nextEntryOfs - 4096, parser->RootHeapFirstEntryOfs - 4096);

    walk(next);
    EXPECT_EQ(restarted.roots, visitor->roots);
    EXPECT_EQ(restarted.roots, std::vector<std::string>{"upcase 4"});
    ASSERT_EQ(restarted.sets.size(), 1u);
    EXPECT_EQ(restarted.sets[0].name, "x");
    EXPECT_EQ(restarted.sets[0].modified, visitor->sets.at(0).modified);
    EXPECT_EQ(restartedState, std::make_tuple(parser->rejectedCount, parser->entriesProcessed, parser->setsReported,
                                              parser->nextEntryOfs, parser->RootHeapFirstEntryOfs));
}

}  // namespace
}  // namespace vestrel::test
