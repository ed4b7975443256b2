// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/enginetest.h"
#include "engine/recoverytestsupport.h"
#include "fatscantest.h"

namespace vestrel::test {
namespace {

using namespace fatscan;

std::vector<uint8_t> Sector(std::initializer_list<uint8_t> head)
{
    std::vector<uint8_t> bytes(512, 0);
    std::copy(head.begin(), head.end(), bytes.begin());
    return bytes;
}

struct StartCase {
    const char* what;
    std::vector<uint8_t> bytes;
    TFatType type;
    bool isStart;
};

TEST(FatBlockTests, FatStarts)
{
    const StartCase cases[] = {
        {"FAT12", Sector({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), TFatType::FAT12, true},
        {"FAT12 bad media FF", Sector({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), TFatType::FAT12, false},
        {"FAT32", Sector({0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}), TFatType::FAT32, true},
        {"FAT32 of mkfs.fat", Sector({0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xF8, 0xFF, 0xFF, 0x0F}),
         TFatType::FAT32, true},
        {"FAT32 dirty", Sector({0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0x0F}),
         TFatType::FAT32, true},
        {"FAT32 root chained on", Sector({0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0x42, 0, 0, 0}),
         TFatType::FAT32, true},
        {"FAT32 root free", Sector({0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0}), TFatType::FAT32, false},
        {"FAT32 root naming itself", Sector({0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0x02, 0, 0, 0}),
         TFatType::FAT32, false},
        {"FAT32 root bad", Sector({0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xF7, 0xFF, 0xFF, 0x0F}),
         TFatType::FAT32, false},
        {"FAT16", Sector({0xF8, 0xFF, 0xFF, 0xFF}), TFatType::FAT16, true},
        {"FAT16 dirty", Sector({0xF8, 0xFF, 0xFF, 0x3F}), TFatType::FAT16, true},
        {"FAT16 entry 1 not all ones", Sector({0xF8, 0xFF, 0xFE, 0xFF}), TFatType::FAT16, false},
        {"FAT16 entry 0 high byte", Sector({0xF8, 0x7F, 0xFF, 0xFF}), TFatType::FAT16, false},
        {"no type", Sector({0xF8, 0xFF, 0xFF, 0xFF}), TFatType::FATnone, false},
    };
    for (const StartCase& c : cases) {
        EXPECT_EQ(isFATStart(c.bytes.data(), 512, c.type), c.isStart) << c.what;
        if (c.isStart) EXPECT_TRUE(looksLikeFATStart(c.bytes.data(), 512)) << c.what;
    }
    EXPECT_FALSE(looksLikeFATStart(Sector({0xF8, 0x00}).data(), 512));
    // The media byte decides before any variant is tried: at the edges of
    // its range the quick answer is the variants' answer.
    for (const auto& [media, accepted] : {std::pair{0xEF, false}, {0xF0, true}, {0xF1, false}, {0xF7, false},
                                          {0xF8, true}, {0xFE, true}, {0xFF, false}}) {
        const auto bytes = Sector({static_cast<uint8_t>(media), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0x0F});
        const bool anyVariant = isFATStart(bytes.data(), 512, TFatType::FAT12) ||
                                isFATStart(bytes.data(), 512, TFatType::FAT16) ||
                                isFATStart(bytes.data(), 512, TFatType::FAT32);
        EXPECT_EQ(anyVariant, accepted) << media;
        EXPECT_EQ(looksLikeFATStart(bytes.data(), 512), accepted) << media;
    }
}

// A FAT16 table: the reserved entries, then one chain with that many links
// from an entry to the next.
std::vector<uint8_t> Fat16Table(int links, bool linkOneClusterTwice)
{
    std::vector<uint8_t> bytes = Sector({0xF8, 0xFF, 0xFF, 0xFF});
    uint16_t cluster = 2;
    for (int i = 0; i <= links; ++i, ++cluster) PutLE16(bytes.data() + cluster * 2, static_cast<uint16_t>(cluster + 1));
    PutLE16(bytes.data() + cluster * 2, 0xFFFF);
    if (linkOneClusterTwice) PutLE16(bytes.data() + 200 * 2, 5);
    return bytes;
}

TEST(FatBlockTests, FatTypeNeedsMoreThan32LinksAndNoClusterTwice)
{
    std::vector<uint32_t> scratch;
    struct Case {
        int links;
        bool twice;
        bool found;
    } const cases[] = {{33, false, true}, {32, false, false}, {60, true, false}};
    for (const Case& c : cases) {
        const auto table = Fat16Table(c.links, c.twice);
        bool isStart = false;
        TFatType type = TFatType::FATnone;
        uint32_t maxValue = 0;
        const bool found = detectFATType(table.data(), 512, isStart, type, maxValue, scratch);
        EXPECT_EQ(found && type == TFatType::FAT16, c.found) << c.links << " links, twice " << c.twice;
        if (c.found) {
            EXPECT_TRUE(isStart);
            EXPECT_EQ(maxValue, 0xFFFFu);
        }
    }
}

// A FAT32 table of one sector: the reserved entries, then runs of entries
// each naming the cluster after the one it names before (a chain's links).
struct LinkRun {
    uint32_t entry;
    uint32_t firstValue;
    uint32_t count;
};

std::vector<uint8_t> Fat32Table(std::initializer_list<LinkRun> runs)
{
    std::vector<uint8_t> bytes = Sector({0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F});
    for (const LinkRun& run : runs)
        for (uint32_t i = 0; i < run.count; ++i) PutLE32(bytes.data() + (run.entry + i) * 4, run.firstValue + i);
    return bytes;
}

// Links that rise, that fall back, that lie close together and that lie
// far apart each take their own way to the question whether a cluster is
// named twice: each gives the same answer.
TEST(FatBlockTests, AClusterNamedTwiceTurnsATableAwayHoweverItsLinksLie)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> table;
        bool found;
    } const cases[] = {
        {"one rising chain", Fat32Table({{3, 4, 60}}), true},
        {"one rising chain whose last cluster the next entry names again", Fat32Table({{3, 4, 60}, {63, 63, 1}}),
         false},
        {"a chain, then one that names clusters before it", Fat32Table({{3, 64, 40}, {50, 4, 40}}), true},
        {"a chain, then one that names one of its clusters", Fat32Table({{3, 64, 40}, {50, 30, 40}}), false},
        {"the last entry is not looked at", Fat32Table({{3, 4, 60}, {127, 10, 1}}), true},
        {"a chain far above the other", Fat32Table({{3, 0x800000, 40}, {50, 4, 40}}), true},
        {"a chain far above the other, and a cluster named twice",
         Fat32Table({{3, 0x800000, 40}, {50, 4, 40}, {100, 20, 1}}), false},
    };
    std::vector<uint32_t> scratch;
    for (const Case& c : cases) {
        bool isStart = false;
        TFatType type = TFatType::FATnone;
        uint32_t maxValue = 0;
        const bool found = detectFATType(c.table.data(), 512, isStart, type, maxValue, scratch);
        EXPECT_EQ(found && type == TFatType::FAT32, c.found) << c.what;
    }
    // A FAT16 table whose second chain names clusters before the first's.
    std::vector<uint8_t> falling = Sector({0xF8, 0xFF, 0xFF, 0xFF});
    for (uint16_t i = 0; i < 40; ++i) {
        PutLE16(falling.data() + (2 + i) * 2, static_cast<uint16_t>(100 + i));
        PutLE16(falling.data() + (50 + i) * 2, static_cast<uint16_t>(3 + i));
    }
    for (const bool twice : {false, true}) {
        if (twice) PutLE16(falling.data() + 200 * 2, 120);
        bool isStart = false;
        TFatType type = TFatType::FATnone;
        uint32_t maxValue = 0;
        const bool found = detectFATType(falling.data(), 512, isStart, type, maxValue, scratch);
        EXPECT_EQ(found && type == TFatType::FAT16, !twice) << "FAT16 falling, twice " << twice;
    }
}

// The table test's answer, entry by entry as the rule states it: more than
// 32 entries naming the cluster after the one their entry before names,
// no cluster named by two entries but the last, the first type that holds
// one taken, the reserved entries of a start left out.
bool TableByTheRule(const std::vector<uint8_t>& bytes, bool& isStart, TFatType& fatType, uint32_t& maxValue)
{
    const auto size = static_cast<uint32_t>(bytes.size());
    for (const TFatType type : {TFatType::FAT32, TFatType::FAT16, TFatType::FAT12}) {
        const uint32_t entries = type == TFatType::FAT32 ? size / 4 : type == TFatType::FAT16 ? size / 2 : size * 2 / 3;
        if (entries < 2) continue;
        const uint32_t firstBad = type == TFatType::FAT12 ? 0xFF1 : type == TFatType::FAT16 ? 0xFFF1 : 0x0FFFFFF1;
        const auto next = [&](uint32_t value) { return value != 0 && value < firstBad; };
        const bool start = isFATStart(bytes.data(), size, type);
        std::vector<uint32_t> values;
        for (uint32_t e = start ? 2 : 0; e < entries; ++e)
            values.push_back(getFATEntryFromBuffer(bytes.data(), size, type, e));
        int links = 0;
        for (size_t i = 0; i + 1 < values.size(); ++i)
            links += next(values[i]) && next(values[i + 1]) && values[i] + 1 == values[i + 1];
        if (links <= 32) continue;
        std::set<uint32_t> named;
        bool twice = false;
        for (size_t i = 0; i + 1 < values.size() && !twice; ++i)
            if (next(values[i])) twice = !named.insert(values[i]).second;
        if (twice) continue;
        isStart = start;
        fatType = type;
        maxValue = *std::max_element(values.begin(), values.end());
        return true;
    }
    return false;
}

// Reads of every length, of chains of each type broken at random, with
// clusters named twice, reserved values and noise between them, beginning
// like a table or not: the table test gives each the rule's answer.
TEST(FatBlockTests, TheTableTestGivesTheRulesAnswerForEveryRead)
{
    std::mt19937 random(88);
    std::map<TFatType, int> tables;
    int turnedAway = 0;
    std::vector<uint32_t> scratch;
    for (int trial = 0; trial < 6000; ++trial) {
        const TFatType type = std::array{TFatType::FAT12, TFatType::FAT16, TFatType::FAT32}[random() % 3];
        // FAT32's reads reach past 1024 entries too, where the link count's
        // next piece begins.
        const uint32_t size = 12 + random() % (type == TFatType::FAT32 ? 6000 : 3000);
        std::vector<uint8_t> bytes(size);
        // A little noise; less where a cluster it names twice would turn
        // away a read that tells the fewest links apart.
        const uint32_t noise = trial % 3 == 0 ? 1024 : 32;
        for (uint8_t& b : bytes) b = random() % noise ? 0 : static_cast<uint8_t>(random());
        const uint32_t entries = type == TFatType::FAT32 ? size / 4 : type == TFatType::FAT16 ? size / 2 : size * 2 / 3;
        const uint32_t mask = type == TFatType::FAT12 ? 0xFFF : type == TFatType::FAT16 ? 0xFFFF : 0x0FFFFFFF;
        const auto put = [&](uint32_t e, uint32_t written) {
            if (type == TFatType::FAT32) {
                PutLE32(bytes.data() + e * 4, written | (random() % 2 ? 0xF0000000 : 0));
            } else if (type == TFatType::FAT16) {
                PutLE16(bytes.data() + e * 2, static_cast<uint16_t>(written));
            } else {
                uint8_t* at = bytes.data() + e * 3 / 2;
                const uint16_t word = LE16(at);
                const uint32_t kept = e & 1 ? (word & 0x000F) | (written << 4) : (word & 0xF000) | written;
                PutLE16(at, static_cast<uint16_t>(kept));
            }
        };
        if (trial % 3 == 0) {
            // 32 or 33 links, the fewest a table lacks or has, in pieces
            // anywhere in the read, some running into the reserved values;
            // often in one piece across the entries 1023 and 1024, where
            // the link count's next piece begins;
            // some in one piece up to the last entry.
            const bool across = entries > 1100 && random() % 2;
            const bool atEnd = !across && entries > 40 && random() % 4 == 0;
            uint32_t value = random() % 4 ? 2 + random() % (type == TFatType::FAT12 ? 0xE00 : 0x8000)
                                          : mask - 0x30 + random() % 0x20;
            uint32_t left = 32 + (trial / 3) % 2;
            uint32_t e = across ? 1024 - random() % 32 : atEnd ? entries - 1 - left : random() % (entries / 2 + 1);
            for (int piece = 0, pieces = across || atEnd ? 1 : 1 + random() % 3; piece < pieces; ++piece) {
                const uint32_t links = piece == pieces - 1 ? left : random() % (left + 1);
                left -= links;
                for (uint32_t n = 0; n <= links && e < entries; ++n) put(e++, value++ & mask);
                e += 1 + random() % 20;
                value += 1 + random() % 20;
            }
        } else {
            // Chains broken by free entries, ends of chain and jumps ahead;
            // half the reads go back to clusters named before.
            const bool goesBack = trial % 2;
            uint32_t value = random() % 64;
            for (uint32_t e = 0; e < entries; ++e) {
                const uint32_t pick = random() % 40;
                value = pick == 0 ? value + random() % 50 : pick == 1 && goesBack ? value - 5 : value + 1;
                value &= mask;
                if (random() % 4) put(e, pick == 2 ? 0 : pick == 3 ? mask : value);
            }
        }
        // Half the reads begin as a table of their type does.
        constexpr std::array<uint8_t, 12> start{0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
        if (random() % 2)
            std::copy_n(start.begin(), type == TFatType::FAT32 ? 12 : type == TFatType::FAT16 ? 4 : 8, bytes.begin());
        bool isStart = false, ruleStart = false;
        TFatType found = TFatType::FATnone, ruleType = TFatType::FATnone;
        uint32_t maxValue = 0, ruleMax = 0;
        const bool table = detectFATType(bytes.data(), size, isStart, found, maxValue, scratch);
        ASSERT_EQ(table, TableByTheRule(bytes, ruleStart, ruleType, ruleMax)) << trial;
        if (!table) {
            ++turnedAway;
            continue;
        }
        ++tables[found];
        EXPECT_EQ(found, ruleType) << trial;
        EXPECT_EQ(isStart, ruleStart) << trial;
        EXPECT_EQ(maxValue, ruleMax) << trial;
    }
    for (const TFatType type : {TFatType::FAT12, TFatType::FAT16, TFatType::FAT32})
        EXPECT_GT(tables[type], 100) << FatTypeName(type);
    EXPECT_GT(turnedAway, 1000);
}

// The scan turns a block away by its first entry only where the folder
// test would reject it: entries of every kind with names that hold a
// control byte at each place, and records of other file systems.
TEST(FatBlockTests, AFirstEntryTurnedAwayIsOneTheFolderTestRejects)
{
    std::mt19937 random(11);
    int turnedAway = 0, byTheName = 0, passed = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        std::vector<uint8_t> block(512);
        for (uint8_t& b : block) b = static_cast<uint8_t>(random());
        const char* names[] = {"README  TXT", "FOLDER     ", "A       B  ", "\xE5" "ELETED TXT"};
        std::memcpy(block.data(), names[random() % 4], 11);
        if (random() % 2) block[1 + random() % 10] = static_cast<uint8_t>(random() % 0x20);
        const uint8_t attributes[] = {0x20, 0x10, 0x0F, 0x08, static_cast<uint8_t>(random())};
        block[11] = attributes[random() % 5];
        if (random() % 2) std::fill(block.begin() + 12, block.begin() + 32, uint8_t{0});
        if (random() % 4 == 0) std::fill(block.begin() + 32, block.end(), uint8_t{0});
        const bool rejected = firstEntryRejectsFolder(block.data());
        const bool nameHoldsControl =
            std::any_of(block.begin() + 1, block.begin() + 11, [](uint8_t b) { return b < 0x20; });
        if (rejected) {
            ++turnedAway;
            byTheName += nameHoldsControl && (block[11] & 0xC0) == 0 && (block[11] & 0x3F) != 0x0F;
            EXPECT_NE(testDirCluster(block.data(), 512, 1000), 0) << trial;
        } else {
            ++passed;
            EXPECT_FALSE(nameHoldsControl && (block[11] & 0xC0) == 0 && (block[11] & 0x3F) != 0x0F) << trial;
        }
    }
    EXPECT_GT(byTheName, 2000);
    EXPECT_GT(passed, 2000) << turnedAway;
    // An MFT record and an index record begin with a word and binary fields.
    for (const char* head : {"FILE0\0\3\0\0\0\0\0", "INDX(\0\x09\0\0\0\0\0"}) {
        std::vector<uint8_t> record(512);
        std::memcpy(record.data(), head, 12);
        EXPECT_TRUE(firstEntryRejectsFolder(record.data())) << head;
    }
}

TEST(FatBlockTests, BootFieldsCheapChecks)
{
    std::vector<uint8_t> boot = ReadBytes(FatImagePath("fat16_512_s4"), 0, 512);
    EXPECT_TRUE(hasPlausibleBootFields(boot.data(), 512));
    EXPECT_FALSE(hasPlausibleBootFields(boot.data(), 511));
    struct Patch {
        const char* what;
        size_t offset;
        uint8_t value;
    } const patches[] = {{"no 55AA", 510, 0}, {"1536-byte sectors", 12, 6}, {"0 sectors per cluster", 13, 0},
                         {"3 FATs", 16, 3},   {"0 reserved", 14, 0}};
    for (const Patch& p : patches) {
        auto patched = boot;
        patched[p.offset] = p.value;
        if (p.offset == 14) patched[15] = 0;
        EXPECT_FALSE(hasPlausibleBootFields(patched.data(), 512)) << p.what;
    }
}

// Any item (invented folders too) by its path below folder.
TVolumeItem* PathIn(TVolumeItem* folder, const std::string& path)
{
    std::stringstream parts(path);
    std::string part;
    while (folder && std::getline(parts, part, '/')) {
        TVolumeItem* next = nullptr;
        for (uint32_t i = 0; i < folder->getChildCount(true) && !next; ++i)
            if (folder->getChild(i, true)->name == part) next = folder->getChild(i, true);
        folder = next;
    }
    return folder;
}

// An engine with an empty 8 MiB disk and a result root, for rebuilds from
// directories the test lays out itself.
struct RebuildBench {
    TempDir dir;
    std::unique_ptr<TImageDisk> disk;
    TRecovery engine;
    std::unique_ptr<TFATAnalyser> analyser;

    RebuildBench()
    {
        RegisterFileSystems();
        const auto image = dir / "empty.img";
        WriteWholeFile(image, std::string(8 * 1024 * 1024, '\0'));
        disk = std::make_unique<TImageDisk>(image.string());
        engine.setDisk(disk.get());
        engine.scanType = TScanType::scanLostFiles;
        engine.setRootItem(new TDummyVolumeItem("Lost", nullptr, true));
        analyser = std::make_unique<TFATAnalyser>(&engine);
    }
    TFATDir& addDir(uint32_t cluster, int64_t block, std::vector<TFATVolumeItem*> items = {})
    {
        analyser->dirList.push_back(std::make_unique<TFATDir>(cluster, 0, block));
        analyser->dirList.back()->items = std::move(items);
        return *analyser->dirList.back();
    }
    static TFATVolumeItem* item(const std::string& name, bool folder, uint32_t cluster)
    {
        auto* made = new TFATVolumeItem(name, nullptr, folder);
        made->dataCluster = cluster;
        return made;
    }
    std::vector<TFATVolume*> volumes()
    {
        std::vector<TFATVolume*> result;
        for (uint32_t i = 0; i < engine.getVolumeCount(); ++i) result.push_back(dynamic_cast<TFATVolume*>(engine.getVolume(i)));
        return result;
    }
};

TEST(FatRebuild, PairsImplyClusterSizeAndDataStart)
{
    RebuildBench bench;
    bench.addDir(10, 1000);
    bench.addDir(12, 1016);
    bench.addDir(20, 1080);
    // Cluster size 3 blocks, and a data start before the disk: no volume.
    bench.addDir(100, 3000);
    bench.addDir(102, 3006);
    bench.addDir(4000, 100);
    bench.addDir(4001, 108);
    bench.analyser->rebuildVolumes();
    const auto volumes = bench.volumes();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0]->DataOfs, 936 * 512);
    EXPECT_EQ(volumes[0]->getAllocationBlockSize(), 8 * 512);
    EXPECT_EQ(volumes[0]->name, "Block 936");
}

TEST(FatRebuild, OrphansJoinTheNearestVolumeWithinTheLargestRoot)
{
    RebuildBench bench;
    bench.addDir(10, 10000, {RebuildBench::item("a.txt", false, 50)});
    bench.addDir(12, 10016);
    // Fixed roots 512 bytes and 32 KiB before the data start (block 9936),
    // and one more than the largest root before it.
    bench.addDir(0, 9935, {RebuildBench::item("ROOT.TXT", false, 40)});
    bench.addDir(0, 9936 - 64, {RebuildBench::item("FAR.TXT", false, 41)});
    bench.addDir(0, 10, {RebuildBench::item("NONE.TXT", false, 42)});
    TLogCapture log;
    bench.analyser->rebuildVolumes();
    const auto volumes = bench.volumes();
    ASSERT_EQ(volumes.size(), 1u);
    TVolumeItem* root = volumes[0]->rootItem;
    EXPECT_NE(ChildNamed(root, "ROOT.TXT"), nullptr);
    EXPECT_NE(ChildNamed(root, "FAR.TXT"), nullptr);
    EXPECT_EQ(ChildNamed(root, "NONE.TXT"), nullptr);
    EXPECT_TRUE(log.contains("could not assign orphaned item index: 4"));
    // a.txt's folder (cluster 10) was not found: it waits below OrphanedFolders.
    EXPECT_NE(PathIn(root, "OrphanedFolders/Cluster 10/a.txt"), nullptr);
    EXPECT_TRUE(log.contains("could not assign FAT to volume Block 9936"));
    EXPECT_EQ(volumes[0]->fat, nullptr);
}

TEST(FatRebuild, LostFoldersAndVolumesAreNamedInTheWindowsLanguage)
{
    struct Case {
        const char* file;
        const char* lostFolders;
        const char* folder;
        const char* volume;
    };
    for (const Case& c : {Case{"en.lif", "Lost folders", "Lost folder at cluster 10", "FAT volume, its data from block 9936"},
                          Case{"de.lif", "Verlorene Ordner", "Verlorener Ordner bei Cluster 10",
                               "FAT-Volume, Daten ab Block 9936"}}) {
        RebuildBench bench;
        TLanguageFileListener listener(c.file);
        bench.engine.setListener(&listener);
        bench.addDir(10, 10000, {RebuildBench::item("a.txt", false, 50)});
        bench.addDir(12, 10016);
        bench.analyser->rebuildVolumes();
        const auto volumes = bench.volumes();
        bench.engine.setListener(nullptr);
        ASSERT_EQ(volumes.size(), 1u) << c.file;
        EXPECT_EQ(volumes[0]->name, c.volume);
        EXPECT_EQ(volumes[0]->rootItem->name, c.volume);
        EXPECT_NE(PathIn(volumes[0]->rootItem, std::string(c.lostFolders) + "/" + c.folder + "/a.txt"), nullptr)
            << c.file;
    }
}

TEST(FatRebuild, ItemsHangUnderTheirFolderOrphansTogetherLoopsAtTheRoot)
{
    RebuildBench bench;
    // Folder A (cluster 12) is listed in the directory of cluster 10, and
    // TEN (cluster 10) in A's: a loop. The folder of cluster 40 is listed
    // nowhere.
    bench.addDir(10, 1000, {RebuildBench::item("A", true, 12), RebuildBench::item("x.bin", false, 60)});
    bench.addDir(12, 1016, {RebuildBench::item("TEN", true, 10), RebuildBench::item("inA.txt", false, 62)});
    bench.addDir(40, 1000 + 30 * 8, {RebuildBench::item("lost1", false, 70), RebuildBench::item("lost2", false, 71)});
    bench.analyser->fatStarts.push_back({TFatType::FAT12, 1024});
    bench.analyser->fatStarts.push_back({TFatType::FAT16, 2048});
    bench.analyser->fatStarts.push_back({TFatType::FAT32, 936 * 512 + 512});
    bench.analyser->rebuildVolumes();
    const auto volumes = bench.volumes();
    ASSERT_EQ(volumes.size(), 1u);
    TVolumeItem* root = volumes[0]->rootItem;
    // The nearest FAT start before the data area.
    ASSERT_NE(volumes[0]->fat, nullptr);
    EXPECT_EQ(volumes[0]->fat->fatType, TFatType::FAT16);
    EXPECT_EQ(volumes[0]->fat->fatOfs, 2048);
    // A went below TEN first; TEN below A would be its own ancestor, so it
    // hangs at the root.
    EXPECT_NE(PathIn(root, "TEN/A/inA.txt"), nullptr);
    EXPECT_NE(PathIn(root, "TEN/x.bin"), nullptr);
    EXPECT_NE(PathIn(root, "OrphanedFolders/Cluster 40/lost1"), nullptr);
    EXPECT_NE(PathIn(root, "OrphanedFolders/Cluster 40/lost2"), nullptr);
}

}  // namespace
}  // namespace vestrel::test
