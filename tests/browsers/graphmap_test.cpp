// SPDX-License-Identifier: GPL-3.0-or-later
// The disk map: its layout for the widths and block counts of the table
// below, the colour rules of a cell, and what a painted map shows over a
// disk image partitioned by sfdisk.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>

#include "browsers/graphmap.h"
#include "browsers/browserstest.h"
#include "disks/imagedisk.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

TEST(GraphMapLayout, CellsFollowTheWidthAndTheBlockCount)
{
    struct TCase {
        int32_t width;
        uint64_t blocks;
        uint64_t perCell;
        int32_t cells;
        int32_t bar;
    };
    for (const TCase& c : {TCase{720, 1000000, 1429, 700, 699}, {720, 500, 1, 500, 500}, {720, 1, 1, 1, 1},
                           {720, 1000, 2, 500, 500}, {15, 77, 77, 1, 1}, {0, 3, 3, 1, 1}}) {
        SCOPED_TRACE(std::to_string(c.width) + " px, " + std::to_string(c.blocks) + " blocks");
        TGraphMapLayout layout;
        layout.recalc(c.blocks, c.width);
        EXPECT_FALSE(layout.layoutPending());
        EXPECT_EQ(layout.getBlocksPerCell(), c.perCell);
        EXPECT_EQ(layout.getCellCount(), c.cells);
        EXPECT_EQ(layout.getBarWidth(), c.bar);
    }
    TGraphMapLayout empty;
    empty.recalc(0, 720);
    EXPECT_TRUE(empty.layoutPending());
    EXPECT_EQ(empty.cellIndexAt(50), -1);
    empty.addBlockState(4, 0);
    EXPECT_EQ(empty.cellAt(0), nullptr);
}

TEST(GraphMapLayout, ACellTakesBadFirstThenTheMoreFrequentStateUsedOnATie)
{
    TGraphMapLayout layout;
    layout.recalc(1000, 720);  // two blocks a cell
    layout.addBlockState(1, 0);
    layout.addBlockState(3, 1);
    layout.addBlockState(3, 2);
    layout.addBlockState(3, 3);
    layout.addBlockState(1, 4);
    layout.addBlockState(4, 5);
    layout.addBlockState(6, 8);        // no such state: the cell exists, empty
    layout.addBlockState(4, 1000000);  // beyond the last cell
    EXPECT_EQ(layout.cellAt(0)->getColor(), GraphMapStateColor(1)) << "used and free tie: used";
    EXPECT_EQ(layout.cellAt(1)->getColor(), GraphMapStateColor(3));
    EXPECT_EQ(layout.cellAt(2)->getColor(), 0xFF0000u) << "a bad block makes the cell red";
    ASSERT_NE(layout.cellAt(4), nullptr);
    EXPECT_EQ(layout.cellAt(4)->getColor(), GraphMapStateColor(0));
    EXPECT_EQ(layout.cellAt(3), nullptr);
    EXPECT_EQ(layout.cellIndexAt(9), -1) << "the margin is no cell";
    EXPECT_EQ(layout.cellIndexAt(12), 2);
    layout.clearItems();
    EXPECT_EQ(layout.cellAt(0), nullptr);
    EXPECT_EQ(layout.getCellCount(), 500);
}

class GraphMapPaintTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = dir / "disk.img";
        test::WriteWholeFile(image, "");
        fs::resize_file(image, 1000 * 512);
        ASSERT_EQ(test::RunToolWithInput({"sfdisk", "-q", image.string()}, "label: dos\nstart=100, size=600, type=83\n")
                      .exitCode,
                  0);
        disk = std::make_unique<TImageDisk>(image.string());
        disk->scanPartitionTable();
        disk->setWholePhysicalDisk(true);
        ASSERT_EQ(disk->getPartitionCount(), 1u);
    }
    test::TempDir dir;
    fs::path image;
    std::unique_ptr<TImageDisk> disk;
};

TEST_F(GraphMapPaintTest, TheMapPaintsItsCellsOverThePartitionBar)
{
    Tgraphmap map;
    map.resize(720, 150);
    map.setDisk(disk.get());
    ASSERT_EQ(map.layout().getBlocksPerCell(), 2u);
    map.addBlockRun(3, 0, 500);
    map.addBlockRun(4, 500, 10);  // cells 250..254
    map.addBlockRun(3, 510, 90);
    map.addBlockState(1, 600);  // cell 300: one used, one free
    map.addBlockState(3, 601);
    map.addBlockRun(3, 602, 398);
    const QImage shot = map.grab().toImage();
    const int cellY = 150 / 2 - 20 + 6 + 10;
    const auto at = [&](int cell) { return shot.pixelColor(TGraphMapLayout::Margin + cell, cellY).rgb() & 0xFFFFFF; };
    for (int cell : {250, 252, 254}) EXPECT_EQ(at(cell), 0xFF0000u) << cell;
    EXPECT_EQ(at(249), 0x000000u);
    EXPECT_EQ(at(255), 0x000000u);
    EXPECT_EQ(at(300), 0x008000u) << "used on a tie with free";
    // Beside the cells, the bar shows the partition (blocks 100..699) in a
    // colour of no state (nothing is read by being a partition) and the
    // partition table's block in navy.
    const int barY = 150 / 2 - 40 + 6 + 2;
    const auto bar = [&](int x) { return shot.pixelColor(x, barY).rgb() & 0xFFFFFF; };
    EXPECT_EQ(bar(TGraphMapLayout::Margin + 1), 0x000080u) << "the table block";
    for (int32_t state = 0; state < GraphMapStateCount; ++state)
        EXPECT_NE(bar(TGraphMapLayout::Margin + 200), GraphMapStateColor(state)) << "inside the partition: " << state;
    EXPECT_NE(bar(TGraphMapLayout::Margin + 200), 0xC0C0C0u) << "inside the partition";
    EXPECT_EQ(bar(TGraphMapLayout::Margin + 450), 0xC0C0C0u) << "after it";
}

}  // namespace
}  // namespace vestrel
