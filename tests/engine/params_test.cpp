// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "enginetest.h"

namespace vestrel {
namespace {

using test::TFakeItem;
using test::TFakeVolume;
using test::TLogCapture;
using test::TMemoryDisk;

// A range that is empty or reversed as given is ignored and the previous one stays; any other is
// cut to the disk.
TEST(ScanRange, PercentAndOffsetsClampToTheDiskAndIgnoreEmptyRanges)
{
    // 8 bytes by 125 sectors make 1000 bytes, so one percent is 10 bytes and 10 to 20 percent is
    // 100 to 200.
    TMemoryDisk disk(8, 125);  // 1000 bytes
    TScanParams params(0);
    params.setScanRangePercent(disk, 10, 20);
    EXPECT_EQ(params.scanRangeFrom, 100);
    EXPECT_EQ(params.scanRangeTo, 200);

    struct Case {
        int64_t from, to;
        int64_t expectedFrom, expectedTo;
    };
    // Each case starts from the range 100 .. 200.
    const Case cases[] = {
        {300, 300, 100, 200},   // empty
        {400, 300, 100, 200},   // reversed
        {0, 10000, 0, 1000},    // beyond the end
        {950, 2000, 950, 1000},
        {-5, 10, 100, 200},     // a negative start is the larger as unsigned numbers
        {-5, -1, 100, 200},     // a negative end would end before the disk
        {2000, 3000, 1000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << ".." << c.to);
        // Set anew for each case, so an ignored range shows as 100 to 200 and not as the result of
        // the case before.
        params.setScanRangePercent(disk, 10, 20);
        // The test for an empty range comes before the cut: 2000 to 3000 is accepted, then both
        // ends become 1000. An accepted range can therefore still hold no bytes.
        params.setScanRangeOfs(disk, c.from, c.to);
        EXPECT_EQ(params.scanRangeFrom, c.expectedFrom);
        EXPECT_EQ(params.scanRangeTo, c.expectedTo);
    }

    TLogCapture log;
    params.setScanRangePercent(disk, 0, 100);
    EXPECT_EQ(params.scanRangeFrom, 0);
    EXPECT_EQ(params.scanRangeTo, 1000);
    // One call writes both lines: the percent form works out the offsets and hands them to the
    // offset form, whose figures are bytes.
    EXPECT_TRUE(log.contains("setScanRangePercent 0-100%"));
    EXPECT_TRUE(log.contains("setScanRangeOfs 0-1000%"));
}

TEST(WipeParams, FillWipeBufferByMethod)
{
    // 4099 leaves 3 bytes after the last whole word, whether words have 4 or 8 bytes. None of the
    // fixed patterns is 0x11, so a byte that was missed stands out.
    std::vector<uint8_t> buffer(4099, 0x11);
    TWipeParams params(buffer.data(), static_cast<int32_t>(buffer.size()), 0);
    EXPECT_EQ(params.scratchBlockSize, 262140);
    // The constructor sets up this block itself, apart from the caller's buffer.
    ASSERT_NE(params.scratchBlock, nullptr);
    auto all = [&](uint8_t value) { return std::all_of(buffer.begin(), buffer.end(), [&](uint8_t b) { return b == value; }); };

    // No method has been chosen yet: the default fills with 0xAA.
    params.fillWipeBuffer();
    EXPECT_TRUE(all(0xAA));
    params.wipeMethod = 0;
    params.fillWipeBuffer();
    EXPECT_TRUE(all(0));
    // A method number that is not known falls back to 0xAA. The buffer holds zeros from the step
    // before, so the fill is seen to happen.
    params.wipeMethod = 7;
    params.fillWipeBuffer();
    EXPECT_TRUE(all(0xAA));

    params.wipeMethod = 1;
    params.fillWipeBuffer();
    const std::vector<uint8_t> first = buffer;
    std::vector<int> histogram(256);
    for (uint8_t b : buffer) ++histogram[b];
    // 4099 bytes spread over 256 values give about 16 each. A limit of 60 is far enough above that
    // for chance not to reach it, while a constant fill would put 4099 in one place.
    EXPECT_LT(*std::max_element(histogram.begin(), histogram.end()), 60);
    // The tail after the last whole word is random too.
    EXPECT_FALSE(buffer[4096] == 0x11 && buffer[4097] == 0x11 && buffer[4098] == 0x11);
    // A second fill has to bring new random bytes, not repeat the first ones.
    params.fillWipeBuffer();
    EXPECT_NE(buffer, first);

    // A size without a buffer: the fill must return without writing anything.
    TWipeParams noBuffer(nullptr, 100, 0);
    noBuffer.fillWipeBuffer();
}

TEST(GeneralParams, ResetClearsCountersAndKeepsSettings)
{
    std::vector<uint8_t> buffer(16);
    TWipeParams wipe(buffer.data(), 16, 0x5);
    TFakeVolume volume(nullptr, nullptr);
    TFakeItem item("x", &volume, false);
    int progress = 0;
    // The callback counts as a setting: it is still called after the reset. The final count of 1
    // also shows that the reset reported no progress itself.
    wipe.OnProgress = [&](TBaseObject*, TGeneralParams&) { ++progress; };
    wipe.cancelOperation = true;
    wipe.currentItem = &item;
    wipe.currentItemName = "x";
    // Every counter gets a value other than zero first, or the zeros after the reset would prove
    // nothing.
    wipe.processedBytes = wipe.processedItems = 9;
    wipe.filesWiped = wipe.filesFailed = wipe.foldersWiped = wipe.foldersFailed = 3;
    // The time stamp belongs to one run and is cleared, while the method and the report switch set
    // below it stay for the next.
    wipe.reportTimeStamp = "01-02-2024 10-11-12";
    wipe.wipeMethod = 1;
    wipe.createWipeReport = true;
    wipe.reset();
    EXPECT_FALSE(wipe.cancelOperation);
    EXPECT_EQ(wipe.currentItem, nullptr);
    EXPECT_TRUE(wipe.currentItemName.empty());
    EXPECT_EQ(wipe.processedBytes + wipe.processedItems, 0u);
    EXPECT_EQ(wipe.filesWiped + wipe.filesFailed + wipe.foldersWiped + wipe.foldersFailed, 0);
    EXPECT_TRUE(wipe.reportTimeStamp.empty());
    EXPECT_EQ(wipe.wipeMethod, 1);
    EXPECT_TRUE(wipe.createWipeReport);
    EXPECT_EQ(wipe.options, 0x5);
    wipe.fireProgress(nullptr);
    EXPECT_EQ(progress, 1);

    TCalcOverAllSizeParams sizes(0);
    sizes.overallSize = sizes.overAllCount = 4;
    sizes.overAllFolderCount = 2;
    // Set to false so that a reset which put back a value of true would be noticed.
    sizes.recursive = false;
    sizes.reset();
    EXPECT_EQ(sizes.overallSize + sizes.overAllCount, 0u);
    EXPECT_EQ(sizes.overAllFolderCount, 0);
    EXPECT_FALSE(sizes.recursive);
    // With no callback set and no cancel requested, the operation goes on.
    EXPECT_FALSE(sizes.checkCancel(nullptr));

    TSaveParams save(buffer.data(), 16, 0);
    save.errorCount = 2;
    save.destinationFolder = "/out";
    save.reset();
    EXPECT_EQ(save.errorCount, 0);
    EXPECT_EQ(save.destinationFolder, "/out");
}

// The counters say what the result tree lists when every folder is opened:
// a folder not yet read is read for the count and keeps what it read (a file
// system may list a folder only once), and the search results, which only
// link items of the tree, are not counted twice.
TEST(RecoveryStatistic, CountsWhatTheResultTreeHolds)
{
    TRecoveryStatistic statistic;
    TMemoryDisk disk(512, 4);
    TFakeVolume volume(&disk, nullptr);
    TFakeItem root("Deleted", nullptr, true);
    auto* volumeRoot = root.add("VOL", true);
    // The flag makes this item count as a volume, so it is missing from the folder total.
    volumeRoot->setFlag(TVolumeItem::IS_FS_ROOT, true);
    TFakeItem* docs = volumeRoot->add("Docs", true);
    docs->add("a.txt", false);
    docs->add("Nested", true)->add("b.txt", false);
    TFakeItem* unread = volumeRoot->add("Unread", true);
    // Two levels that only a read lists: a file, and a folder with two.
    unread->generator = [](TFakeItem& folder) {
        folder.add("listed.txt", false);
        // The inner folder gets its own generator only when the outer one is read, so the count
        // has to read each level before it can find the next.
        folder.add("Inner", true)->generator = [](TFakeItem& inner) {
            inner.add("one.txt", false);
            inner.add("two.txt", false);
        };
    };
    TFakeItem* emptyFolder = volumeRoot->add("Empty", true);
    volumeRoot->add("c.bin", false);
    TFakeItem* results = root.add("Search results", true);
    results->add("a.txt", false);

    statistic.countResultTree(&root, results);
    // The six are a.txt, b.txt, listed.txt, one.txt, two.txt and c.bin. The a.txt among the search
    // results is the seventh file of the tree and is left out.
    EXPECT_EQ(statistic.TotalFilesFound, 6);
    EXPECT_EQ(statistic.TotalFoldersFound, 5) << "Docs, Nested, Unread, Inner, Empty; not the search results";
    EXPECT_EQ(statistic.TotalVolumesFound, 1);
    EXPECT_EQ(statistic.TotalDisksFound, 1);
    EXPECT_EQ(unread->fills, 1);
    EXPECT_EQ(unread->getChildCount(true), 2u) << "what was read stays, as when a view opens the folder";

    // Totals are worked out anew at each call: a second count gives 6 again, not 12.
    statistic.countResultTree(&root, results);
    EXPECT_EQ(statistic.TotalFilesFound, 6);
    EXPECT_EQ(unread->fills, 1) << "a folder read once is not read at the next report";
    EXPECT_EQ(emptyFolder->fills, 2) << "an empty folder may still get entries: it is asked again";
    emptyFolder->add("late.txt", false);
    statistic.countResultTree(&root, results);
    EXPECT_EQ(statistic.TotalFilesFound, 7);

    // A lost partition an analyser adds to the disk list is a volume found
    // too, and it stays counted when the tree is counted again.
    statistic.countFoundObject(&disk);
    // Neither an item nor null changes a total here; only the disk passed before them does. The
    // volumes become 2: one from the tree and one reported.
    statistic.countFoundObject(docs);
    statistic.countFoundObject(nullptr);
    statistic.countResultTree(&root, results);
    EXPECT_EQ(statistic.TotalVolumesFound, 2);
    EXPECT_EQ(statistic.TotalFilesFound, 7) << "items count from the tree only";

    TRecoveryStatistic empty;
    empty.countResultTree(nullptr, nullptr);
    EXPECT_EQ(empty.TotalVolumesFound + empty.TotalDisksFound + empty.TotalFilesFound, 0) << "nothing found, no disk";

    TLogCapture log(TLogLevel::Info);
    statistic.dump();
    EXPECT_TRUE(log.contains("TotalFilesFound=7"));
    EXPECT_TRUE(log.contains("TotalBytesFound=0"));
    statistic.BytesPerSecond = 5;
    statistic.reset();
    EXPECT_EQ(statistic.TotalFilesFound + statistic.TotalFoldersFound + statistic.TotalDisksFound +
                  statistic.TotalVolumesFound,
              0);
    EXPECT_EQ(statistic.BytesPerSecond, 0);
    // Without a tree only the reported partitions could add to the volumes, so 0 shows that the
    // reset dropped them as well as the visible totals.
    statistic.countResultTree(nullptr, nullptr);
    EXPECT_EQ(statistic.TotalVolumesFound, 0) << "a reset forgets the lost partitions";
}

}  // namespace
}  // namespace vestrel
