// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/raidtypes.h"

#include <gtest/gtest.h>

#include "core/containers.h"
#include "core/exceptions.h"
#include "disktestsupport.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

// The stripe blocks of each column of a row, "P" for parity, as one text.
std::string RowText(const TRAIDParameters& params, int64_t row)
{
    // Empty text doubles as the sign that no column has been written yet, so blanks stand only
    // between entries. The result is compared for equality with the table's strings, so a leading
    // or trailing blank would fail the test.
    std::string text;
    for (int32_t column = 0; column < params.getDiskCount(); ++column) {
        int64_t stripeBlock = 0;
        if (!text.empty()) text += " ";
        // A false return marks the parity column, and stripeBlock is not used then. Row 1 of a
        // four-disk prForward layout gives 3, false, 4, 5 and so "3 P 4 5".
        text += params.computeStripeBlock(column, row, stripeBlock) ? std::to_string(stripeBlock) : "P";
    }
    return text;
}

TEST(RAIDGeometryTest, FourMemberLayoutsOfEveryRotation)
{
    // Rows hold four data blocks without parity and three with it. In the two Dyn rotations data
    // starts in the column after parity and wraps round: row 2 of prForwardDyn has parity in
    // column 1, so 6 and 7 go to columns 2 and 3 and 8 to column 0. The fifth row matters for the
    // Delay rotations, whose parity stays in column 3 through rows 0 to 3 and first moves at row
    // 4.
    const std::vector<std::pair<TParityRotation, std::vector<std::string>>> table = {
        {prNone, {"0 1 2 3", "4 5 6 7", "8 9 10 11", "12 13 14 15", "16 17 18 19"}},
        {prForward, {"P 0 1 2", "3 P 4 5", "6 7 P 8", "9 10 11 P", "P 12 13 14"}},
        {prBackward, {"0 1 2 P", "3 4 P 5", "6 P 7 8", "P 9 10 11", "12 13 14 P"}},
        {prForwardDyn, {"0 1 2 P", "P 3 4 5", "8 P 6 7", "10 11 P 9", "12 13 14 P"}},
        {prBackwardDyn, {"0 1 2 P", "4 5 P 3", "8 P 6 7", "P 9 10 11", "12 13 14 P"}},
        {prForwardDelay, {"0 1 2 P", "3 4 5 P", "6 7 8 P", "9 10 11 P", "P 12 13 14"}},
        {prBackwardDelay, {"0 1 2 P", "3 4 5 P", "6 7 8 P", "9 10 11 P", "12 13 P 14"}},
    };
    for (const auto& [rotation, rows] : table) {
        TRAIDParameters params(rtRAID5, 4, 0, 128, rotation);
        for (size_t row = 0; row < rows.size(); ++row)
            EXPECT_EQ(RowText(params, static_cast<int64_t>(row)), rows[row])
                << ParityRotationName(rotation) << " row " << row;
    }
}

TEST(RAIDGeometryTest, StripeBlockInvertsRowColumnForEveryRotationAndCount)
{
    // Counting through the enumerators as integers relies on prNone to prBackwardDelay having
    // consecutive values. A rotation added after prBackwardDelay would not be covered until this
    // bound is changed.
    for (uint32_t rotation = prNone; rotation <= prBackwardDelay; ++rotation) {
        for (uint8_t n = 2; n <= 14; ++n) {
            TRAIDParameters params(rtRAID5, n, 0, 64, static_cast<TParityRotation>(rotation));
            // The set starts empty for each pairing of rotation and disk count, since different
            // layouts may use the same places.
            std::set<std::pair<int64_t, int32_t>> used;
            // For n = 4 this gives 48 stripe blocks, which fill 16 rows with parity or 12 without.
            // Both reach beyond row 4, where the delayed rotations of a four-disk set first move
            // their parity.
            for (uint64_t b = 0; b < uint64_t{n} * n * 3; ++b) {
                // The outputs start at -1 so that a value computeRowCol fails to set is not
                // mistaken for a valid position; column is range-checked right below.
                int64_t row = -1;
                int32_t column = -1;
                int32_t parity = -1;
                params.computeRowCol(b, row, column, parity);
                ASSERT_GE(column, 0);
                ASSERT_LT(column, n);
                if (params.hasParity()) {
                    ASSERT_NE(column, parity) << "data placed on the parity column";
                }
                int64_t back = -1;
                // Success here also shows that both directions agree on the parity column, because
                // computeStripeBlock returns false for it.
                ASSERT_TRUE(params.computeStripeBlock(column, row, back))
                    << ParityRotationName(rotation) << " n=" << int{n} << " b=" << b;
                ASSERT_EQ(back, static_cast<int64_t>(b));
                ASSERT_TRUE(used.insert({row, column}).second) << "two stripe blocks in one place";
            }
        }
    }
}

TEST(RAIDGeometryTest, CountsAndOrderTexts)
{
    // The capture must exist before the first TRAIDParameters, as the expected message is logged
    // during construction.
    TLogCapture log(TLogLevel::Error);
    TRAIDParameters none(rtRAID0, 0, 0, 0, prNone);
    EXPECT_EQ(none.getDiskCount(), 0);
    EXPECT_TRUE(log.contains("Error: invalid disk count (0)!"));
    // Fourteen disks is the limit. A count outside 1 to 14 does not throw but leaves an object
    // with no disks.
    TRAIDParameters tooMany(rtRAID0, 15, 0, 0, prNone);
    EXPECT_EQ(tooMany.getDiskCount(), 0);
    EXPECT_EQ(tooMany.getDiskOrderText(), "");
    TRAIDParameters fourteen(rtRAID0, 14, 0, 0, prNone);
    EXPECT_EQ(fourteen.getDiskCount(), 14);

    TRAIDParameters params(rtRAID5, 4, 63, 128, prBackwardDyn);
    EXPECT_EQ(params.getDiskOrderText(), "1-2-3-4");
    params.setDiskOrderText("4-3-2-1");
    EXPECT_EQ(params.getDiskOrderText(), "4-3-2-1");
    // Each text breaks one rule: disk 5 in a set of four, a token that is not a number, a 0 where
    // numbering starts at 1, and fifteen entries where fourteen fit. The order was reversed
    // beforehand, so a rejected text that reset it to 1-2-3-4 would be noticed.
    for (const char* bad : {"1-5", "1-x", "0-1", "1-2-3-4-1-2-3-4-1-2-3-4-1-2-3"}) {
        params.setDiskOrderText(bad);
        EXPECT_EQ(params.getDiskOrderText(), "4-3-2-1") << bad;
    }
    // The constructor's first sector fills all fourteen slots, not just those of the four members.
    // Index 13 is therefore readable, while 14 and -1 throw.
    EXPECT_EQ(params.getFirstSector(13), 63);
    EXPECT_THROW(params.setFirstSector(14, 0), EBadIndex);
    EXPECT_THROW(params.getFirstSector(-1), EBadIndex);

    // assign copies all fourteen positions, not only the members'.
    TRAIDParameters wide(rtRAID5, 14, 0, 8, prForward);
    wide.setDiskOrderText("14-13-12-11-10-9-8-7-6-5-4-3-2-1");
    TRAIDParameters narrow(rtRAID0, 2, 5, 16, prNone);
    narrow.assign(wide);
    // The text counts disks from 1 and diskOrder from 0, so the final "1" of the text is stored as
    // 0.
    EXPECT_EQ(narrow.diskOrder[13], 0);
    EXPECT_EQ(narrow.getDiskOrderText(), "14-13-12-11-10-9-8-7-6-5-4-3-2-1");
    EXPECT_EQ(narrow.getFirstSector(3), 0);
}

TEST(RAIDGeometryTest, DumpDrawsTheLayoutAndSurvivesNoMembers)
{
    TLogCapture log(TLogLevel::Info);
    TRAIDParameters params(rtRAID5, 4, 63, 128, prBackwardDyn);
    params.dump();
    EXPECT_TRUE(log.contains("diskOrder: 1-2-3-4"));
    EXPECT_TRUE(log.contains("  idx03 firstsec=63"));
    // This is row 1 of prBackwardDyn, "4 5 P 3" in the layout table above, with * drawn for
    // parity.
    EXPECT_TRUE(log.contains(" 4 5 * 3"));
    EXPECT_FALSE(log.contains("is broken"));
    TRAIDParameters empty(rtRAID0, 0, 0, 0, prNone);
    // No expectation follows; the check is that dump returns when there are no disks to draw.
    empty.dump();
}

// ---- Product catalogue ----------------------------------------------------------

class RAIDCatalogueTest : public ::testing::Test {
protected:
    // The text goes through a real file because TRAIDProductsFile takes a path. googletest builds
    // a new fixture object for each test, so tests do not share dir.
    std::unique_ptr<TRAIDProductsFile> Load(const std::string& text)
    {
        WriteWholeFile(dir / "raidproducts.ini", text);
        return std::make_unique<TRAIDProductsFile>((dir / "raidproducts.ini").string());
    }
    TempDir dir;
};

TEST_F(RAIDCatalogueTest, IdsWithGapsPresetsAndValueRules)
{
    TLogCapture log(TLogLevel::Info);
    auto file = Load(
        "[ids]\n0=first\n2=second\n5=\n1000=ignored\n"
        "[base]\ntype=RAID5\nprobeStripeSizes=64 128\nallowProbe=1\n"
        "[a]\ndefaultStripeSize=16\ndefaultFirstSector=1\n"
        "[b]\ndefaultStripeSize=32\n"
        "[first]\ndefaults=base a b\nname=Box\nprobeStripeSizes=32\ndefaultFirstSector=x\n"
        "probeParityRotations=backwarddyn forwarddyn\nprobeDiskOrder=true\n"
        "[second]\ntype=raid5\nallowProbe=true\nprobeParityRotations=backwarddyn  forward\n"
        "defaultParityRotation=Forward\n"
        "[ignored]\ntype=RAID5\n");
    // Keys 0 and 2 count; the empty entry at 5 and the one at 1000 do not, even though [ignored]
    // exists. Products are then indexed by position, so "second" is 1 despite its key 2.
    ASSERT_EQ(file->getCount(), 2);
    const TRAIDProduct* first = file->getProduct(0);
    EXPECT_EQ(first->id, "first");
    EXPECT_EQ(first->type, rtRAID5);
    // The product's own value replaces the "64 128" from base and is not appended to it.
    EXPECT_EQ(first->probeStripeSizes, "32");
    EXPECT_EQ(first->defaultStripeSize, 32);  // b after a
    EXPECT_EQ(first->defaultFirstSector, 1);  // "x" keeps the preset's value
    EXPECT_TRUE(first->allowProbe);
    EXPECT_FALSE(first->probeDiskOrder);  // only a leading 1 is true
    EXPECT_EQ(first->probeParityRotations, RotationBit(prForwardDyn) | RotationBit(prBackwardDyn));
    EXPECT_EQ(first->getDisplayName(), "RAID5 - Box");

    const TRAIDProduct* second = file->getProduct(1);
    EXPECT_EQ(second->type, rtRAID0);  // lower-case type names nothing
    EXPECT_FALSE(second->allowProbe);
    EXPECT_EQ(second->probeParityRotations, RotationBit(prBackwardDyn));  // a double blank ends the list
    // Rotation names are case-sensitive too, so "Forward" leaves the default at prNone.
    EXPECT_EQ(second->defaultParityRotation, prNone);
    EXPECT_EQ(second->getDisplayName(), "RAID0");

    EXPECT_EQ(file->findProduct("second"), 1);
    EXPECT_EQ(file->findProduct("Second"), -1);
    EXPECT_EQ(file->getProduct(2), nullptr);
    EXPECT_EQ(file->getProduct(-1), nullptr);
    EXPECT_TRUE(log.contains("TRAIDProductsFile.dump - entries: 2"));
    // Rotations are kept as a bit mask, which loses the order in the file: "backwarddyn
    // forwarddyn" is printed as "forwarddyn backwarddyn".
    EXPECT_TRUE(log.contains("first     : RAID5 - Box               (dFirstSec=1, dStripeSize=32, dParity=none, "
                             "pFirstSectors=, pStripeSizes=32, pDiskOrder=0, pParity=forwarddyn backwarddyn )"));
}

TEST_F(RAIDCatalogueTest, UnknownRotationTokenAddsNoneAndLoopsEnd)
{
    TLogCapture log(TLogLevel::Error);
    // Presets nest here: loop takes p, p takes q, and q points back to both. Loading has to end
    // and still collect the values found on the way.
    auto file = Load(
        "[ids]\n0=loop\n"
        "[loop]\ndefaults=p\nname=Loop\n"
        "[p]\ndefaults=q\ntype=JBOD\nprobeParityRotations=forward sideways\n"
        "[q]\ndefaults=LOOP p\ndefaultStripeSize=8\n");
    ASSERT_EQ(file->getCount(), 1);
    const TRAIDProduct* product = file->getProduct(0);
    EXPECT_EQ(product->type, rtJBOD);
    EXPECT_EQ(product->name, "Loop");
    // The 8 is set only in q, two levels below the product.
    EXPECT_EQ(product->defaultStripeSize, 8);
    // The unknown "sideways" contributes the prNone bit, and the valid "forward" before it is
    // kept.
    EXPECT_EQ(product->probeParityRotations, RotationBit(prNone) | RotationBit(prForward));
    EXPECT_TRUE(log.contains("lead back to"));
}

TEST_F(RAIDCatalogueTest, MissingFileGivesAnEmptyCatalogue)
{
    TLogCapture log(TLogLevel::Error);
    TRAIDProductsFile file((dir / "absent.ini").string());
    EXPECT_EQ(file.getCount(), 0);
    EXPECT_TRUE(log.contains("not found - exiting"));
}

TEST_F(RAIDCatalogueTest, ShippedCatalogueNamesTheTestSetProducts)
{
    // This reads the catalogue in the source tree, so edits to that file can fail the test without
    // any code change.
    TRAIDProductsFile file(std::string(VESTREL_SOURCE_DIR) + "/resources/raidproducts.ini");
    ASSERT_GE(file.getCount(), 3);
    const auto product = [&](const char* id) {
        const int32_t index = file.findProduct(id);
        EXPECT_GE(index, 0) << id;
        return file.getProduct(index);
    };
    EXPECT_EQ(product("winraid0")->type, rtRAID0);
    EXPECT_EQ(product("winraid5")->defaultParityRotation, prBackwardDyn);
    EXPECT_EQ(product("sil5")->defaultParityRotation, prForward);
    EXPECT_EQ(product("sil5")->defaultStripeSize, 128);
    EXPECT_EQ(product("mdraid5ls")->defaultFirstSector, 2048);
    for (int32_t i = 0; i < file.getCount(); ++i) {
        const TRAIDProduct* p = file.getProduct(i);
        EXPECT_FALSE(p->name.empty()) << p->id;
        EXPECT_NE(p->probeParityRotations, 0u) << p->id;
        // JBOD joins disks without striping, so a stripe size is not required there.
        if (p->type != rtJBOD) {
            EXPECT_GT(p->defaultStripeSize, 0) << p->id;
        }
    }
}

}  // namespace
}  // namespace vestrel::test
