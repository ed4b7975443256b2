// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/raiddisk.h"

#include <gtest/gtest.h>

#include "core/bytebuffers.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "disks/diskmanager.h"
#include "disks/raidsim.h"
#include "disktestsupport.h"
#include "raidtestsupport.h"
#include "support/sampledisksroot.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

// Tests RAID sets put together from member images, in-memory disks or simulated members, mostly by
// reading a whole set and comparing it with the source volume it was striped from. Sets are read
// complete, with members left out and with failing blocks, which covers rebuilding from parity,
// zero filling and the error counter. The simulator works the other way, from source to members.
// The probing tests hand a set candidate starts, stripes, rotations and orders, and expect the
// layout used to lead a list sorted by score, or at least to score alike with its best.
const std::string& RaidSource(const std::string& name = "source.img")
{
    // Shared by the whole test run, so a source is read from disk once. std::map does not move its
    // elements, so a reference handed out earlier stays valid when another source is added.
    static std::map<std::string, std::string> sources;
    if (!sources.count(name)) sources[name] = ReadWholeFile(FixturePath("raid_sets", name));
    return sources[name];
}

// The first blocks of the source volume, as a set of that size must hold them.
std::string SourcePrefix(int64_t blocks, const std::string& name = "source.img")
{
    // substr stops at the end of the source, so a set that claims more blocks than the source has
    // gives unequal lengths and fails the comparison.
    return RaidSource(name).substr(0, static_cast<size_t>(blocks) * 512);
}

TEST(RAIDDiskSetsTest, EveryGeneratedSetReadsBackTheSource)
{
    const std::vector<std::string> names = RaidSetNames("");
    // Without a lower bound, a fixture directory that yields no names would let the loop pass
    // without testing anything.
    ASSERT_GE(names.size(), 20u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const RaidFixtureSet set = LoadRaidSet(name);
        AssembledRaidSet assembled(set);
        ASSERT_EQ(assembled.raid->getBlockCount(), set.blocks());
        bool ok = false;
        const std::string data = ReadWholeDisk(*assembled.raid, ok);
        EXPECT_TRUE(ok);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both whole volumes on failure.
        EXPECT_TRUE(data == SourcePrefix(set.blocks(), set.values.at("source")))
            << "reassembled data differs from the source";
        EXPECT_EQ(assembled.raid->getErrorCounter(), 0);
    }
}

TEST(RAIDDiskSetsTest, AMissingMemberOfEachRotationIsRebuiltFromParity)
{
    for (const std::string& name : RaidSetNames("r5_")) {
        const RaidFixtureSet set = LoadRaidSet(name);
        // Leaving out each of the three slots in turn makes the missing member hold data in some
        // rows and parity in others, so both situations are read.
        if (set.members() != 3) continue;
        for (int32_t missing = 0; missing < 3; ++missing) {
            SCOPED_TRACE(name + " without slot " + std::to_string(missing));
            AssembledRaidSet assembled(set, {missing});
            bool ok = false;
            const std::string data = ReadWholeDisk(*assembled.raid, ok);
            EXPECT_TRUE(ok);
            EXPECT_TRUE(data == SourcePrefix(set.blocks()));
        }
    }
}

TEST(RAIDDiskSetsTest, FailingMemberIsRebuiltAndTwoFailingGiveZerosAndAnError)
{
    const RaidFixtureSet set = LoadRaidSet("r5_backwarddyn_n3");
    FailingRaidSet failingSet(set);
    auto& members = failingSet.members;
    TRAIDDisk& raid = failingSet.raid;
    // Member blocks 63.. are row 0: stripe blocks 0 and 1 and the parity.
    for (int64_t b = 100; b < 110; ++b) members[0]->failing.insert(b);
    bool ok = false;
    std::string data = ReadWholeDisk(raid, ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(data == SourcePrefix(set.blocks()));
    // A block rebuilt from parity is no error: the counter stays 0 although ten blocks of slot 0
    // could not be read.
    EXPECT_EQ(raid.getErrorCounter(), 0);

    // The same ten blocks of a second member in the row. With a single parity there is nothing
    // left to rebuild them from.
    for (int64_t b = 100; b < 110; ++b) members[1]->failing.insert(b);
    raid.open(false);
    // Filled with 0xAA so that the zeros found later must have been written by the read.
    std::vector<uint8_t> stripe(128 * 512, 0xAA);
    EXPECT_FALSE(raid.readStripes(128, stripe.data(), false, 0));
    // Through the read path the lost blocks are listed as given up.
    std::vector<uint8_t> again(128 * 512, 0xAA);
    raid.readBlocks(128, again.data(), 0);
    // Member block 100 less the 63 blocks ahead of row 0 gives block 37 of the set, and the run is
    // ten blocks long.
    EXPECT_EQ(raid.getLastGivenUpRuns(), (std::vector<TBlockRun>{{37, 10}}));
    EXPECT_EQ(again, stripe);
    raid.close();
    EXPECT_GT(raid.getErrorCounter(), 0);
    const std::string& source = RaidSource();
    // Blocks 37..46 of stripe block 0 lie on slot 0's failing blocks.
    for (int64_t b = 37; b < 47; ++b)
        EXPECT_TRUE(AllBytesEqual(stripe.data() + b * 512, 512, 0)) << "block " << b;
    // The data on both sides of the gap still equals the source: 37 blocks before it and 128 - 47
    // = 81 after it. A lost block costs itself and not the whole stripe block.
    EXPECT_EQ(std::memcmp(stripe.data(), source.data(), 37 * 512), 0);
    EXPECT_EQ(std::memcmp(stripe.data() + 47 * 512, source.data() + 47 * 512, 81 * 512), 0);
}

// Requests of thousands of blocks that start and end inside stripes, some
// longer than one batch of member stretches, with every member and with one
// member missing (parity sets only).
TEST(RAIDDiskSetsTest, LargeUnalignedReadsAcrossManyStripesEqualTheSource)
{
    const std::vector<std::string> names = {"r5_backwarddyn_n3",  "r5_forward_n4_s64",     "r5_backward_n13_s4",
                                            "r5_order",           "r5_forwarddelay_n5_s8", "r5_backwarddelay_n6_s256",
                                            "r0_n5_s16_f0",       "r0_n3_order"};
    for (const std::string& name : names) {
        const RaidFixtureSet set = LoadRaidSet(name);
        const bool parity = set.values.at("rotation") != "none";
        const int64_t blocks = set.blocks();
        const int64_t stripe = std::stoll(set.values.at("stripe"));
        const std::string source = SourcePrefix(blocks);
        std::vector<std::set<int32_t>> variants = {{}};
        // The empty set stands for all members present. Parity sets also run without their first
        // and without their last slot; a striped set has nothing to rebuild one from.
        if (parity) variants.insert(variants.end(), {{0}, {set.members() - 1}});
        for (const std::set<int32_t>& missing : variants) {
            AssembledRaidSet assembled(set, missing);
            TRAIDDisk& raid = *assembled.raid;
            ASSERT_TRUE(raid.open(false));
            // The first request leaves out the first and the last block, the second starts five
            // blocks into the fourth stripe block, and the last crosses a single stripe boundary.
            // With a stripe of 16 the second covers blocks 53..4151.
            const std::vector<std::pair<int64_t, int64_t>> requests = {
                {1, blocks - 2}, {stripe * 3 + 5, 4099}, {blocks / 2 + 17, blocks / 3}, {stripe - 1, 2}};
            for (const auto& [first, count] : requests) {
                SCOPED_TRACE(Format("%s without %d members: %d blocks at %d", name, missing.size(), count, first));
                std::vector<uint8_t> data(static_cast<size_t>(count) * 512, 0xEE);
                EXPECT_TRUE(raid.readBlocks(static_cast<uint32_t>(count), data.data(), first));
                // Rebuilt blocks must not be listed as given up, so a missing member leaves no
                // trace here or in the error counter.
                EXPECT_TRUE(raid.getLastGivenUpRuns().empty());
                EXPECT_EQ(std::memcmp(data.data(), source.data() + first * 512, data.size()), 0);
            }
            raid.close();
            EXPECT_EQ(raid.getErrorCounter(), 0);
        }
    }
}

TEST(RAIDDiskSetsTest, StripedSetWithoutParityGivesZerosForAMissingMember)
{
    const RaidFixtureSet set = LoadRaidSet("r0_n2_s128_f63");
    AssembledRaidSet assembled(set, {1});
    TRAIDDisk& raid = *assembled.raid;
    raid.open(false);
    // Two stripe blocks of 128: the first lies on slot 0, the second on the missing slot 1.
    std::vector<uint8_t> block(256 * 512, 0xAA);
    // The read reports failure yet still delivers slot 0's half, as the comparisons below show.
    EXPECT_FALSE(raid.readBlocks(256, block.data(), 0));
    raid.close();
    EXPECT_EQ(std::memcmp(block.data(), RaidSource().data(), 128 * 512), 0);
    EXPECT_TRUE(AllBytesEqual(block.data() + 128 * 512, 128 * 512, 0));
    EXPECT_GT(raid.getErrorCounter(), 0);
}

TEST(RAIDDiskSetsTest, SpannedSetSkipsMissingMembersAndFailsPastItsEnd)
{
    const RaidFixtureSet set = LoadRaidSet("jbod_n3");
    AssembledRaidSet whole(set);
    TRAIDDisk& raid = *whole.raid;
    const int64_t blocks = raid.getBlockCount();
    raid.open(false);
    std::vector<uint8_t> block(512);
    // The first block past the end is refused, and so is the two-block request below, which starts
    // on the last block and runs one past it.
    EXPECT_FALSE(raid.readBlocks(1, block.data(), blocks));
    EXPECT_FALSE(raid.readJBOD(2, std::vector<uint8_t>(1024).data(), blocks - 1));
    raid.close();

    // Slot 0 gone: slot 1's piece comes first.
    AssembledRaidSet without(set, {0});
    // Slot 0 gives all the blocks of its disk to the set, so without it the set shrinks by that
    // number and its data starts at this offset of the source.
    const int64_t firstExtent = whole.members[0]->getBlockCount();
    EXPECT_EQ(without.raid->getBlockCount(), blocks - firstExtent);
    bool ok = false;
    const std::string data = ReadWholeDisk(*without.raid, ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(data == RaidSource().substr(static_cast<size_t>(firstExtent) * 512, data.size()));

    // A failing member: its piece is zeros and the read fails.
    TFailingImageDisk failing(set.memberPath(1).string());
    // Slot 1's piece starts at member block 63, so the eight blocks read below are 63..70 and
    // block 68 is among them.
    failing.failing.insert(63 + 5);
    // Declared after the disks whose addresses it is given, so it is destroyed before them. The
    // two healthy members are borrowed from whole.
    TRAIDDisk spanned("test");
    spanned.setMemberDisk(0, whole.members[0].get());
    spanned.setMemberDisk(1, &failing);
    spanned.setMemberDisk(2, whole.members[2].get());
    spanned.setRAIDParameters(*set.parameters());
    spanned.open(false);
    std::vector<uint8_t> piece(8 * 512, 0xAA);
    EXPECT_FALSE(spanned.readJBOD(8, piece.data(), firstExtent));
    spanned.close();
    // One bad block empties the whole piece: all eight blocks come back as zeros, not just the
    // sixth.
    EXPECT_TRUE(AllBytesEqual(piece.data(), piece.size(), 0));
    EXPECT_GT(spanned.getErrorCounter(), 0);
}

TEST(RAIDDiskGeometryTest, DegenerateLayoutsHaveNoBlocksAndMismatchedBlockSizesReadNothing)
{
    // The first numbers are block counts. wide has blocks of 1024 bytes and serves the mismatch
    // test at the end.
    TMemoryDisk small(500), large(1000), wide(1000, 1024);
    struct Case {
        const char* what;
        TRAIDType type;
        uint8_t count;
        int32_t stripe;
        int64_t firstSector;
        TParityRotation rotation;
        int64_t blocks;
    };
    // The smaller disk limits the rows. RAID0: 500 / 100 = 5 rows of two stripe blocks make 1000
    // blocks. RAID5: 500 / 128 leaves 3 whole rows with one data block each, 3 * 128 = 384.
    // Spanned: 1000 + 500 = 1500. The other cases have no usable layout and must report 0; first
    // sectors of 600 and 501 lie past the end of the disk of 500 blocks.
    const Case cases[] = {
        {"RAID0 of 500 and 1000 blocks", rtRAID0, 2, 100, 0, prNone, 1000},
        {"whole rows only", rtRAID5, 2, 128, 0, prForward, 384},
        {"stripe 0", rtRAID0, 2, 0, 0, prNone, 0},
        {"negative stripe", rtRAID5, 2, -8, 0, prBackwardDyn, 0},
        {"one member", rtRAID0, 1, 16, 0, prNone, 0},
        {"first sector beyond a member", rtRAID0, 2, 16, 600, prNone, 0},
        {"spanned", rtJBOD, 2, 0, 0, prNone, 1500},
        {"spanned, first sector beyond a member", rtJBOD, 2, 0, 501, prNone, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TRAIDDisk raid("test");
        raid.setMemberDisk(0, &large);
        raid.setMemberDisk(1, &small);
        raid.setRAIDParameters(TRAIDParameters(c.type, c.count, c.firstSector, c.stripe, c.rotation));
        EXPECT_EQ(raid.getBlockCount(), c.blocks);
        std::vector<uint8_t> block(512);
        // A set of 0 blocks has to refuse even block 0.
        if (c.blocks == 0) {
            EXPECT_FALSE(raid.readBlocks(1, block.data(), 0));
        }
    }

    // The smaller member bounds the set in whichever slot it stands.
    TRAIDDisk swapped("test");
    swapped.setMemberDisk(0, &small);
    swapped.setMemberDisk(1, &large);
    swapped.setRAIDParameters(TRAIDParameters(rtRAID0, 2, 0, 100, prNone));
    EXPECT_EQ(swapped.getPerMemberBlocks(), 500);

    TRAIDDisk mixed("test");
    // Here the parameters come before the members, the reverse of the sets above, so the
    // validation flags must take in members added later.
    mixed.setRAIDParameters(TRAIDParameters(rtRAID0, 2, 0, 16, prNone));
    mixed.setMemberDisk(0, &wide);
    mixed.setMemberDisk(1, &large);
    EXPECT_EQ(mixed.getValidationFlags(), TRAIDDisk::BlockSizeMismatch);
    EXPECT_EQ(mixed.getBlockSize(), 512u);
    std::vector<uint8_t> buffer(16 * 512, 0xAA);
    mixed.open(false);
    // A refused read still clears the buffer: the 0xAA has to be gone afterwards.
    EXPECT_FALSE(mixed.readBlocks(16, buffer.data(), 0));
    mixed.close();
    EXPECT_TRUE(AllBytesEqual(buffer.data(), buffer.size(), 0));
    // Probing such a set has to stop with an error in the log and an empty list, not with scores
    // for data that cannot be combined.
    TLogCapture log(TLogLevel::Error);
    mixed.probeParameters(rtRAID0, "0", "16", RotationBit(prNone), false);
    EXPECT_TRUE(mixed.getProbeCombinations().empty());
    EXPECT_TRUE(log.contains("probing refused"));
}

TEST(RAIDDiskGeometryTest, NamesMembersAndWrites)
{
    TMemoryDisk a(64), b(64);
    TRAIDDisk raid("sil5");
    // The number depends on how many RAID disks were created earlier in this process, so it is
    // read from the ID, after the four letters of "RAID". What is tested is its format and that
    // the next disk gets the next number.
    const int32_t number = std::stoi(raid.getID().substr(4));
    EXPECT_EQ(raid.getID(), Format("RAID%.2d", number));
    EXPECT_EQ(TRAIDDisk("x").getID(), Format("RAID%.2d", number + 1));
    EXPECT_EQ(GetDiskClassName(&raid), "TRaidDisk");
    TRAIDParameters params(rtRAID0, 2, 0, 8, prNone);
    // Orders count the disks from 1, so "2-1" puts the disk at slot index 1 first. The flag of
    // getMemberDisk chooses between this order and the plain slots.
    params.setDiskOrderText("2-1");
    raid.setMemberDisk(0, &a);
    raid.setMemberDisk(1, &b);
    raid.setRAIDParameters(params);
    EXPECT_EQ(raid.getMemberDisk(0, true), &b);
    EXPECT_EQ(raid.getMemberDisk(0, false), &a);
    EXPECT_EQ(raid.getMemberDisk(14, false), nullptr);
    std::vector<uint8_t> block(512);
    EXPECT_FALSE(raid.writeBlocks(1, block.data(), 0));
    // The write has to be refused before it reaches a member: a's last call, if it had one, must
    // not be a write.
    EXPECT_TRUE(a.calls.empty() || !a.calls.back().write);
}

TEST(RAIDDiskSetsTest, EveryProductDefaultLayoutReadsItsSetBack)
{
    TRAIDProductsFile catalogue(std::string(VESTREL_SOURCE_DIR) + "/resources/raidproducts.ini");
    ASSERT_GT(catalogue.getCount(), 0);
    for (int32_t i = 0; i < catalogue.getCount(); ++i) {
        const TRAIDProduct* product = catalogue.getProduct(i);
        SCOPED_TRACE(product->id);
        const RaidFixtureSet set = LoadRaidSet("product_" + product->id);
        std::vector<std::unique_ptr<TImageDisk>> members;
        // Declared after members, so it is destroyed first and does not outlive the disks it was
        // given.
        TRAIDDisk raid(product->id);
        for (int32_t slot = 0; slot < 3; ++slot) {
            members.push_back(std::make_unique<TImageDisk>(set.memberPath(slot).string()));
            raid.setMemberDisk(static_cast<uint8_t>(slot), members.back().get());
        }
        // The layout comes from the product's entry and not from the set's description, so it is
        // the catalogue's defaults that the fixture puts to the test.
        raid.setRAIDParameters(TRAIDParameters(product->type, 3, product->defaultFirstSector,
                                               product->defaultStripeSize, product->defaultParityRotation));
        bool ok = false;
        const std::string data = ReadWholeDisk(raid, ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(raid.getBlockCount(), set.blocks());
        EXPECT_TRUE(data == SourcePrefix(set.blocks()));
    }
}

// ---- Simulator --------------------------------------------------------------------

TEST(RAIDSimulatorTest, MembersEqualTheIndependentlyWrittenOnes)
{
    TImageDisk source(FixturePath("raid_sets", "source.img").string());
    for (const char* name : {"r0_n2_s128_f63", "r0_n5_s16_f0", "r5_forward_n3", "r5_backward_n3",
                                    "r5_forwarddyn_n3", "r5_backwarddyn_n3", "r5_forwarddelay_n3",
                                    "r5_backwarddelay_n3", "r5_backwarddyn_n14_s32", "r5_forward_n9_s2"}) {
        SCOPED_TRACE(name);
        const RaidFixtureSet set = LoadRaidSet(name);
        TRAIDSimulator simulator(nullptr, &source, set.parameters());
        ASSERT_EQ(simulator.getMemberDisks().size(), static_cast<size_t>(set.members()));
        for (int32_t slot = 0; slot < set.members(); ++slot) {
            TDisk* member = simulator.getMemberDisks()[static_cast<size_t>(slot)];
            // An ID is the simulator's name and the slot in two digits, so slot 2 ends in "_02".
            EXPECT_EQ(member->getID(), Format("%s_%.2d", simulator.getName(), slot));
            bool ok = false;
            const std::string data = ReadWholeDisk(*member, ok);
            EXPECT_TRUE(ok);
            // The whole member file is compared, so the blocks ahead of the first sector and the
            // parity have to match as well as the data.
            EXPECT_TRUE(data == ReadWholeFile(set.memberPath(slot))) << "member " << slot;
        }
    }
}

TEST(RAIDSimulatorTest, SizesNamesAndRefusals)
{
    TMemoryDisk source(1000);
    TRAIDSimulator simulator(nullptr, &source, std::make_unique<TRAIDParameters>(rtRAID5, 3, 63, 128, prBackwardDyn));
    // The running number follows the seven letters of "RAIDSIM". It is read back because
    // simulators created earlier raise it.
    const int32_t number = std::stoi(simulator.getName().substr(7));
    EXPECT_EQ(simulator.getName(), Format("RAIDSIM%.2d", number));
    TDisk* member = simulator.getMemberDisks()[2];
    // A row takes 2 * 128 = 256 source blocks, so 1000 blocks fill 3 whole rows and the rest is
    // left out. With the 63 blocks ahead of the first row, a member has 63 + 3 * 128 = 447.
    EXPECT_EQ(member->getBlockCount(), 447);
    EXPECT_EQ(member->getName(), simulator.getName() + "_02_memory");
    EXPECT_EQ(GetDiskClassName(member), "TRAIDSimulatorDisk");
    // Simulated members are computed from the source, so opening one for writing and writing to it
    // are both refused.
    EXPECT_FALSE(member->open(true));
    std::vector<uint8_t> block(512);
    EXPECT_FALSE(member->writeBlocks(1, block.data(), 0));

    // A failing source read is passed on: row 0's parity on slot 2 needs
    // source block 5.
    source.unreadable.insert(5);
    ASSERT_TRUE(member->open(false));
    std::vector<uint8_t> buffer(64 * 512);
    // Source block 5 has offset 5 in stripe block 0, and the parity for that offset is member
    // block 63 + 5 = 68. The other 63 blocks read do not depend on it, so a single block is given
    // up.
    member->readBlocks(64, buffer.data(), 63);
    EXPECT_EQ(member->getLastGivenUpRuns(), (std::vector<TBlockRun>{{68, 1}}));
    member->close();
}

// ---- Probing ----------------------------------------------------------------------

constexpr TParityRotationSet ParityRotations = RotationBit(prForward) | RotationBit(prBackward) |
                                               RotationBit(prForwardDyn) | RotationBit(prBackwardDyn) |
                                               RotationBit(prForwardDelay) | RotationBit(prBackwardDelay);

TEST(RAIDProbeTest, TheTrueLayoutRanksFirst)
{
    struct Case {
        const char* set;
        const char* firstSectors;
        const char* stripes;
        int64_t expectedCount;
    };
    // The factors are starts, stripes, rotations and member orders: 2 * 3 * 6 * 3! = 216 for three
    // members and 2 * 2 * 6 * 4! = 576 for four. For probe_n3, one of the three starts and one of
    // the four stripes named do not count, so candidates can be dropped before scoring.
    for (const Case& c : {Case{"probe_n3", "0 63 5000", "32 64 4096 128", 2 * 3 * 6 * 6},
                          Case{"probe_n4", "0 63", "64 128", 2 * 2 * 6 * 24}}) {
        SCOPED_TRACE(c.set);
        const RaidFixtureSet set = LoadRaidSet(c.set);
        AssembledRaidSet assembled(set);
        TRAIDDisk& raid = *assembled.raid;
        int64_t loads = 0;
        int64_t scored = 0;
        bool sorted = true;
        // Negative progress reports a member being loaded, other values a layout scored, so the
        // two are counted apart. The list is walked after each score to show that it stays sorted
        // while it grows and not just at the end.
        raid.OnProbeProgress = [&](bool&, double progress) {
            if (progress < 0) {
                ++loads;
                return;
            }
            ++scored;
            const auto& list = raid.getProbeCombinations();
            for (size_t i = 1; i < list.size(); ++i) sorted = sorted && list[i - 1]->score >= list[i]->score;
        };
        raid.probeParameters(rtRAID5, c.firstSectors, c.stripes, ParityRotations, true);
        EXPECT_EQ(loads, set.members());
        EXPECT_EQ(scored, c.expectedCount);
        EXPECT_TRUE(sorted);
        const auto& list = raid.getProbeCombinations();
        ASSERT_EQ(static_cast<int64_t>(list.size()), c.expectedCount);
        const TRAIDParameters& best = *list.front()->parameters;
        const auto truth = set.parameters();
        EXPECT_EQ(best.getFirstSector(0), truth->getFirstSector(0));
        EXPECT_EQ(best.stripeSectors, truth->stripeSectors);
        EXPECT_EQ(best.parityRotation, truth->parityRotation);
        EXPECT_EQ(best.getDiskOrderText(), truth->getDiskOrderText());
        // Strictly greater, since with a tie the true layout could stand first by chance.
        EXPECT_GT(list.front()->score, list[1]->score);
        EXPECT_EQ(list.front()->prate, 1);
    }
}

// Sets striped from real FAT32 and NTFS volumes: probing over the candidates
// a user would try ranks the layout the script used first.
TEST(RAIDProbeTest, TheTrueLayoutOfStripedVolumesRanksFirst)
{
    struct Case {
        const char* set;
        bool probeOrder;
        // A slot left empty, as in a degraded set: -1 for none.
        int32_t missing = -1;
    };
    const char* firstSectors = "0 63 2048";
    const char* stripes = "8 16 32 64 128 256 512 1024 2048";
    // With probeOrder false the member order is left out of the search; for five members it would
    // multiply the layouts by 5! = 120. The last two cases repeat earlier sets with one slot
    // empty, so the layout has to show without that member's own data.
    for (const Case& c : {Case{"fat_r0_n2_s128", true}, Case{"fat_r0_n3_s8", true}, Case{"fat_r0_n4_s2048", true},
                          Case{"fat_r5_forward_n3_s64", true}, Case{"fat_r5_backward_n4_s16", true},
                          Case{"fat_r5_forwarddyn_n5_s32", false}, Case{"fat_r5_backwarddyn_n3_s128", true},
                          Case{"fat_r5_forwarddelay_n4_s256", true}, Case{"fat_r5_backwarddelay_n3_s512", true},
                          Case{"ntfs_r0_n5_s256", false}, Case{"ntfs_r0_n2_s16", true},
                          Case{"ntfs_r5_backwarddyn_n4_s1024", true}, Case{"ntfs_r5_forward_n3_s8", true},
                          Case{"fat_r5_backward_n4_s16", true, 0}, Case{"ntfs_r5_backwarddyn_n4_s1024", true, 2}}) {
        SCOPED_TRACE(std::string(c.set) + " without slot " + std::to_string(c.missing));
        const RaidFixtureSet set = LoadRaidSet(c.set, "raid_volumes");
        AssembledRaidSet assembled(set, c.missing >= 0 ? std::set<int32_t>{c.missing} : std::set<int32_t>{});
        TRAIDDisk& raid = *assembled.raid;
        const auto truth = set.parameters();
        // A rotation has no meaning without parity, so a striped set is probed with prNone alone.
        const TParityRotationSet rotations = truth->hasParity() ? ParityRotations : RotationBit(prNone);
        raid.probeParameters(truth->raidType, firstSectors, stripes, rotations, c.probeOrder);
        const auto& list = raid.getProbeCombinations();
        ASSERT_GE(list.size(), 2u);
        const TRAIDParameters& best = *list.front()->parameters;
        EXPECT_EQ(best.getFirstSector(0), truth->getFirstSector(0));
        EXPECT_EQ(best.stripeSectors, truth->stripeSectors);
        EXPECT_EQ(best.parityRotation, truth->parityRotation);
        EXPECT_EQ(best.getDiskOrderText(), truth->getDiskOrderText());
        // FAT32 and NTFS volumes both start with a boot record, so the winning layout has to find
        // one.
        EXPECT_TRUE(list.front()->bootRecord);
        // Being first is not enough here: the runner-up must be far enough behind not to count as
        // alike.
        EXPECT_FALSE(TRAIDDisk::ScoresAlike(list[0]->score, list[1]->score))
            << list[0]->score << " against " << list[1]->score;
    }
}

// Sets probed over what the RAID dialog offers for a product whose layout is
// open (start sectors 0, 10, 63, 1024 and 1088, and 2048 for the sets that
// start there; stripes of 16 to 1,024 sectors), among them sets of a mostly
// free volume of a few text files: the layout used ranks first, or scores
// alike with the best, so that the "score alike" note names it.
TEST(RAIDProbeTest, TheTrueLayoutRanksFirstOverTheDialogsCandidates)
{
    struct Case {
        const char* set;
        bool probeOrder;
        const char* fixture = "raid_volumes";
    };
    const char* stripes = "16 32 64 128 256 512 1024";
    const char* sparse = "raid_volumes/sparse";
    for (const Case& c : {Case{"sparse_r0_n2_s128", true, sparse}, Case{"sparse_r5_backwarddyn_n3_s64", true, sparse},
                          Case{"sparse_r5_forward_n3_s128", true, sparse}, Case{"fat_r0_n2_s128", true},
                          Case{"fat_r5_forward_n3_s64", true}, Case{"fat_r5_backward_n4_s16", false},
                          Case{"fat_r5_forwarddyn_n5_s32", false}, Case{"fat_r5_backwarddyn_n3_s128", true},
                          Case{"fat_r5_forwarddelay_n4_s256", true}, Case{"fat_r5_backwarddelay_n3_s512", true},
                          Case{"ntfs_r0_n5_s256", false}, Case{"ntfs_r0_n2_s16", true},
                          Case{"ntfs_r5_backwarddyn_n4_s1024", false}}) {
        SCOPED_TRACE(c.set);
        const RaidFixtureSet set = LoadRaidSet(c.set, c.fixture);
        AssembledRaidSet assembled(set, {});
        TRAIDDisk& raid = *assembled.raid;
        const auto truth = set.parameters();
        const TParityRotationSet rotations = truth->hasParity() ? ParityRotations : RotationBit(prNone);
        // 2048 is offered just to the sets that start there; the others are ranked without it.
        const std::string firstSectors =
            std::string("0 10 63 1024 1088") + (truth->getFirstSector(0) == 2048 ? " 2048" : "");
        raid.probeParameters(truth->raidType, firstSectors, stripes, rotations, c.probeOrder);
        const auto& list = raid.getProbeCombinations();
        ASSERT_GE(list.size(), 2u);
        // The list's size stands for "not found". It is kept if no entry matches, and the
        // assertion after the loop then fails.
        size_t rank = list.size();
        for (size_t i = 0; i < list.size(); ++i) {
            const TRAIDParameters& p = *list[i]->parameters;
            // Start, stripe, rotation and order must all match; a layout that differs in one of
            // them is a wrong one, however well it scores.
            if (p.getFirstSector(0) == truth->getFirstSector(0) && p.stripeSectors == truth->stripeSectors &&
                p.parityRotation == truth->parityRotation && p.getDiskOrderText() == truth->getDiskOrderText()) {
                rank = i;
                break;
            }
        }
        ASSERT_LT(rank, list.size());
        // A true layout further down still passes if its score counts as alike with the best. At
        // rank 0 it passes in any case, even with a score of 0, which is alike with nothing.
        const bool named = TRAIDDisk::ScoresAlike(list[0]->score, list[rank]->score);
        EXPECT_TRUE(rank == 0 || named) << "ranked " << rank + 1 << ": " << static_cast<double>(list[rank]->score)
                                        << " against the best " << static_cast<double>(list[0]->score) << " (first "
                                        << list[0]->parameters->getFirstSector(0) << ", stripe "
                                        << list[0]->parameters->stripeSectors << ")";
    }
}

// A layout named twice scores twice alike, and the rule says so; the true
// layout and the next are clearly apart.
TEST(RAIDProbeTest, LayoutsTheDataCannotTellApartScoreAlike)
{
    const RaidFixtureSet set = LoadRaidSet("probe_n3");
    AssembledRaidSet assembled(set);
    TRAIDDisk& raid = *assembled.raid;
    // Naming 63 twice doubles the list: 2 starts * 2 stripes * 2 rotations = 8 layouts, with the
    // order left as it is. The two copies of the true layout then have to take the first two
    // places.
    raid.probeParameters(rtRAID5, "63 63", "64 128", RotationBit(prBackwardDyn) | RotationBit(prForward), false);
    const auto& list = raid.getProbeCombinations();
    ASSERT_EQ(list.size(), 8u);
    EXPECT_GT(list[0]->score, 0);
    EXPECT_EQ(list[0]->parameters->stripeSectors, 64);
    EXPECT_EQ(list[1]->parameters->stripeSectors, 64);
    EXPECT_TRUE(TRAIDDisk::ScoresAlike(list[0]->score, list[1]->score));
    EXPECT_FALSE(TRAIDDisk::ScoresAlike(list[1]->score, list[2]->score));

    struct Case {
        long double best, next;
        bool alike;
    };
    // The limit lies between 0.9 and 0.96 of the best score. Two scores of 0 are not alike, so
    // layouts that earned nothing are not reported as equals.
    for (const Case& c : {Case{1, 1, true}, Case{1, 0.96L, true}, Case{1, 0.9L, false}, Case{0, 0, false}})
        EXPECT_EQ(TRAIDDisk::ScoresAlike(c.best, c.next), c.alike) << static_cast<double>(c.next);
}

// md5 sums of files, by name, from md5sum's lines.
std::map<std::string, std::string> Md5ByName(const std::string& lines)
{
    std::map<std::string, std::string> sums;
    // A copy, because ExtractToken takes each line off the text it is given; the loop ends when
    // nothing is left.
    std::string text = lines;
    while (!text.empty()) {
        const std::string line = ExtractToken(text, '\n');
        // Two blanks separate the sum from the path, and a line without them is skipped. The path
        // is cut to its file name, so that sums made in a temporary directory meet the fixture's
        // under the same key: "files/a.txt" is stored as "a.txt".
        const auto gap = line.find("  ");
        if (gap != std::string::npos)
            sums[std::filesystem::path(line.substr(gap + 2)).filename().string()] = line.substr(0, gap);
    }
    return sums;
}

// Each volume set, reassembled with the layout it was striped with, holds the
// volume's files unchanged as mcopy and ntfscat read them from the set.
TEST(RAIDProbeTest, EveryVolumeSetReassemblesItsFilesExactly)
{
    const std::map<std::string, std::string> expected =
        Md5ByName(ReadWholeFile(FixturePath("raid_volumes", "files.md5")));
    // Exact numbers, so a fixture that has lost files or sets fails here and does not quietly
    // shorten the test.
    ASSERT_EQ(expected.size(), 28u);
    const std::vector<std::string> names = RaidSetNames("", "raid_volumes");
    ASSERT_EQ(names.size(), 14u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const RaidFixtureSet set = LoadRaidSet(name, "raid_volumes");
        AssembledRaidSet assembled(set);
        bool ok = false;
        const std::string data = ReadWholeDisk(*assembled.raid, ok);
        ASSERT_TRUE(ok);
        TempDir dir;
        const std::filesystem::path image = dir / "set.img";
        // The tools read a volume from a file, so the reassembled set is written out first.
        WriteWholeFile(image, data);
        const std::filesystem::path files = dir / "files";
        std::filesystem::create_directory(files);
        // The two dashes end md5sum's options, so whatever follows is taken as a file.
        std::vector<std::string> sumArgs{"md5sum", "--"};
        // mcopy takes the files out of a FAT volume in one call. ntfscat prints the one file it is
        // asked for, so for NTFS the loop below runs it per name and writes the output itself.
        if (set.values.at("source") == "fat32.img") {
            const ToolResult copied = RunTool({"mcopy", "-n", "-i", image.string(), "::/*", files.string()});
            ASSERT_EQ(copied.exitCode, 0) << copied.output;
        }
        for (const auto& [file, sum] : expected) {
            if (set.values.at("source") == "ntfs.img") {
                const ToolResult cat = RunTool({"ntfscat", image.string(), file});
                ASSERT_EQ(cat.exitCode, 0) << file;
                WriteWholeFile(files / file, cat.output);
            }
            sumArgs.push_back((files / file).string());
        }
        const ToolResult sums = RunTool(sumArgs);
        EXPECT_EQ(sums.exitCode, 0) << sums.output;
        // Both sides are keyed by file name, so the order of md5sum's lines does not matter.
        EXPECT_EQ(Md5ByName(sums.output), expected);
    }
}

TEST(RAIDProbeTest, ConstantDataScoresNothingAndOrdersComeInSequence)
{
    TMemoryDisk members[3] = {TMemoryDisk(4000), TMemoryDisk(4000), TMemoryDisk(4000)};
    TRAIDDisk raid("test");
    for (uint8_t slot = 0; slot < 3; ++slot) {
        // With the same byte everywhere no layout fits better than another, so none may earn a
        // score.
        std::fill(members[slot].data.begin(), members[slot].data.end(), 0x5A);
        raid.setMemberDisk(slot, &members[slot]);
    }
    raid.setRAIDParameters(TRAIDParameters(rtRAID5, 3, 0, 16, prBackwardDyn));
    TLogCapture log(TLogLevel::Info);
    raid.probeParameters(rtRAID5, "0", "16", RotationBit(prForward), true);
    EXPECT_EQ(raid.getPerDiskProbeBlockCount(), 54096u);
    EXPECT_TRUE(log.contains("perDiskProbeBlockCount: 54096"));
    EXPECT_TRUE(log.contains("combinations: 6"));
    // The list is sorted by score and says nothing about sequence when the scores are all 0. The
    // index of a combination gives its place in the order they were generated, so the texts are
    // sorted into their slots by it.
    std::vector<std::string> orders(6);
    for (const auto& combination : raid.getProbeCombinations()) {
        EXPECT_EQ(combination->score, 0);
        EXPECT_EQ(combination->cmp, 0);
        orders[static_cast<size_t>(combination->index)] = combination->parameters->getDiskOrderText();
    }
    // The 3! = 6 orders, each made from the one before by swapping two places: 1-2-3 becomes
    // 2-1-3, then 3-1-2.
    EXPECT_EQ(orders, (std::vector<std::string>{"1-2-3", "2-1-3", "3-1-2", "1-3-2", "2-3-1", "3-2-1"}));
    EXPECT_TRUE(log.contains("combi0000:order=1-2-3,firstsec=0000,stripesecs=0016,parity=      forward,cmp=0.000"));
    // Text that is no number among the start sectors has to throw and not be dropped in silence.
    EXPECT_THROW(raid.probeParameters(rtRAID5, "0 x", "16", RotationBit(prForward), false), EConvertError);
}

TEST(RAIDProbeTest, CancelStopsLoadingAndFourteenMembersStartAtOnce)
{
    const RaidFixtureSet set = LoadRaidSet("r5_backwarddyn_n14_s32");
    AssembledRaidSet assembled(set);
    TRAIDDisk& raid = *assembled.raid;
    int32_t calls = 0;
    // Cancelling at the first call stops the loading of members, so there is no second call and
    // nothing is scored.
    raid.OnProbeProgress = [&](bool& cancel, double) {
        ++calls;
        cancel = true;
    };
    raid.probeParameters(rtRAID5, "2048", "32", ParityRotations, true);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(raid.getProbeCombinations().empty());

    TLogCapture log(TLogLevel::Info);
    int64_t scored = 0;
    // Calls made while loading have negative progress and pass without being counted. Cancelling
    // on the third score still keeps that score, hence three combinations.
    raid.OnProbeProgress = [&](bool& cancel, double progress) {
        if (progress >= 0 && ++scored == 3) cancel = true;
    };
    // 14! is 87178291200, and 24 times that is the number expected in the log. The call has to
    // come back after three scores, so the orders cannot all be built beforehand.
    raid.probeParameters(rtRAID5, "0 2048", "32 64", ParityRotations, true);
    // 2 x 2 x 6 x 14! combinations: far beyond 32 bits.
    EXPECT_TRUE(log.contains("combinations: 2092278988800"));
    EXPECT_EQ(raid.getProbeCombinations().size(), 3u);
    // The list is in order of score, so the indexes go into a set: the three layouts scored must
    // be the first three generated.
    std::set<int64_t> indexes;
    for (const auto& combination : raid.getProbeCombinations()) indexes.insert(combination->index);
    EXPECT_EQ(indexes, (std::set<int64_t>{0, 1, 2}));
    // The disk keeps the layout scored last.
    EXPECT_EQ(raid.getParameters().stripeSectors, 32);
}

// ---- Disk manager -----------------------------------------------------------------

class TRAIDTestManager final : public TDiskManager {
public:
    // A no-op, so this manager adds no partitions of its own to the disks counted below.
    void scanForPartitions() override {}
};

TEST(RAIDDiskManagerTest, TestModeAssemblesTheTestAndSimulatedSets)
{
    TempDir root;
    const auto images = root / "images";
    std::filesystem::create_directories(images);
    const RaidFixtureSet set = LoadRaidSet("r5_backwarddyn_n3");
    // The copies are named win_raid5_1 to win_raid5_3, counted from 1, while the fixture's slots
    // count from 0.
    for (int32_t slot = 0; slot < 3; ++slot)
        std::filesystem::copy_file(set.memberPath(slot), images / ("win_raid5_" + std::to_string(slot + 1) + ".img"));
    std::filesystem::copy_file(FixturePath("raid_sets", "source.img"), images / "win_raid5_disk.img");
    std::filesystem::copy_file(FixturePath("raid_sets", "source.img"), images / "hfs_2partitions.dmg");
    // Has to be in place before the manager scans, so that the images are looked for below this
    // directory. Declared after root, it goes before the directory does.
    const TSampleDisksRoot sampleRoot(root.path().string());

    TLogCapture log(TLogLevel::Info);
    TRAIDTestManager manager;
    // The second scan has to end with the same sets and members as the first and not with twice as
    // many.
    for (int scan = 0; scan < 2; ++scan) {
        SCOPED_TRACE(scan);
        manager.scanForDisks();
        // Collected anew in each scan, so that no pointer from the scan before is used again.
        std::vector<TRAIDDisk*> sets;
        int32_t simulatedMembers = 0;
        for (int32_t i = 0; i < manager.getDiskCount(); ++i) {
            if (auto* raid = dynamic_cast<TRAIDDisk*>(manager.getDisk(i))) sets.push_back(raid);
            if (GetDiskClassName(manager.getDisk(i)) == "TRAIDSimulatorDisk") ++simulatedMembers;
        }
        // Members of the simulated sets alone; the three members of the test set are image files
        // and do not count here.
        EXPECT_EQ(simulatedMembers, 5);
        ASSERT_EQ(sets.size(), 3u);
        EXPECT_EQ(sets[0]->productID, "winraid0");
        EXPECT_EQ(sets[1]->productID, "winraid5");
        EXPECT_EQ(sets[2]->productID, "winraid5");
        EXPECT_TRUE(log.contains("ImageDisk_win_raid5_1.img - winraid5 image found"));
        // Row 4 of a three-member set starts with stripe block 4 * 2 = 8, at sector 8 * 128 =
        // 1024. The parity is on the middle slot, stripe block 8 on the slot after it, and 9 wraps
        // round to slot 0.
        EXPECT_TRUE(log.contains("row 0004 (1024):  9     *     8     "));
        // Every set holds the volume: the simulated ones over the source,
        // the test set over the fixture's members.
        for (TRAIDDisk* raid : sets) {
            EXPECT_TRUE(raid->allMembersPresent());
            EXPECT_FALSE(raid->isWholePhysicalDisk());
            bool ok = false;
            const std::string data = ReadWholeDisk(*raid, ok);
            EXPECT_TRUE(ok);
            // Each set is compared over its own length, since simulated sets and the test set need
            // not have the same number of blocks.
            EXPECT_TRUE(data == SourcePrefix(raid->getBlockCount()));
        }
    }
}

}  // namespace
}  // namespace vestrel::test
