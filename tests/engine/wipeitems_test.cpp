// SPDX-License-Identifier: GPL-3.0-or-later
// The item wipe of the engine with items whose results the test chooses: the
// wipe report line by line, the method's fill, cancels and the search links
// that a wipe must drop.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "core/streams.h"
#include "engine/itemsearch.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/wipeitems.h"
#include "enginetest.h"
#include "recoverytestsupport.h"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::TFakeItem;
using test::TFakeVolume;
using test::TMemoryDisk;

// Texts of the report keys with their arguments, as a language file gives them.
class TTranslatingListener : public test::TRecordingListener {
public:
    // A key missing from the table comes back as its own name, so a report text with no entry here
    // shows up as a mismatch in the expected lines instead of as an empty string.
    void RecoveryTranslate(const std::string& key, std::string& text) override
    {
        static const std::map<std::string, std::string> texts = {
            {"wipe_volume", "Volume: %s"},
            {"wipe_deletiondate", "Wiped on: %s"},
            {"wipe_method", "Method: %s"},
            {"wipe_methodzerowrite", "zeros"},
            {"wipe_methodrandomnumbers", "random"},
            {"wipe_methodtogglebits", "pattern"},
            {"wipe_folderentry", "Folder %s (%s): %s"},
            {"wipe_fileentry", "File %s, %d bytes (%s): %s"},
            {"wiped", "wiped"},
            {"wipeerror", "FAILED"},
            {"notAvailable", "n/a"},
            {"reportcancel", "CANCELLED"},
            {"wipe_totalbytesprocessed", "Bytes: %d"},
            {"wipe_totalitemsprocessed", "Items: %d"},
            {"wipe_deleteditems", "Wiped:"},
            {"wipe_skippedAndErrorItems", "Skipped:"},
            {"wipe_files", "files %d"},
            {"wipe_folders", "folders %d"},
        };
        const auto found = texts.find(key);
        text = found != texts.end() ? found->second : key;
    }
};

// An item whose wipe answers the code the test chose and reports like the
// file systems' wipes do; onWipe runs first.
class TWipeItem : public TFakeItem {
    VESTREL_CLASS(TWipeItem)
public:
    TWipeItem(const std::string& name, bool folder, int64_t size, int32_t result)
        : TFakeItem(name, nullptr, folder, size), result(result)
    {
    }
    // The result and the totals go into params before the two fire calls, because those calls are
    // handed only the item. The wipe counter goes up first, so a test can tell an item that failed
    // from one that was never reached.
    int32_t wipe(TWipeParams& params) override
    {
        ++wipes;
        if (onWipe) onWipe();
        params.currentItem = this;
        params.currentItemName = name;
        params.lastResult = result;
        // Only a zero result adds to the totals: with a.txt (5 bytes, result 0) and dir (result
        // 20) the run ends at 5 bytes and 1 item.
        if (result == 0) {
            params.processedBytes += static_cast<uint64_t>(size);
            params.processedItems += 1;
        }
        // A cancel answered here does not cut this item short; it is still reported as done and
        // its own result is returned.
        params.fireProgress(this);
        params.fireItemDone(this);
        return result;
    }
    int32_t result;
    int wipes = 0;
    std::function<void()> onWipe;
};

// Splits at CR LF, so "a\r\n\r\n" gives "a" and an empty line, and an empty text gives no lines.
// Text after the last line end is left out of the result and fails the expectation below instead.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    // This has to be an EXPECT, since the fatal ASSERT macros only work in functions that return
    // void.
    EXPECT_EQ(start, text.size()) << "the report ends with a line end";
    return lines;
}

class WipeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine_.setListener(&listener_);
        // Each reading of the clock is 3 s later than the one before, so the progress times do not
        // depend on how fast the machine runs.
        engine_.setProgressClock([this] { return now_ += 3s; });
        // 1700000000 as local wall-clock seconds: 14 November 2023, 22:13:20.
        engine_.setReportClock([] { return int64_t{1700000000}; });
        auto volume = std::make_unique<TFakeVolume>(&disk_, nullptr);
        // The line feed is deliberate: head() expects it as one U+FFFD character, so the volume
        // line stays a single line.
        volume->name = "Test\nVolume";
        engine_.AnalyseVolume = std::move(volume);
        TWipeParams& params = *engine_.FWipeParams;
        params.createWipeReport = true;
        params.reportStream = &stream_;
        params.reportHeader = "HEADER";
        params.reportFooter = "FOOTER";
        params.wipeMethod = TWipeParams::wipePattern;
        // The fixture has no delete for the two items; they hang under root_, while list_ only
        // names what is to be wiped.
        root_.addChild(file_);
        root_.addChild(folder_);
        list_.PushBack(file_);
        list_.PushBack(folder_);
    }
    // The volume was built on the address of disk_, so it is released while the fixture's members
    // still exist.
    void TearDown() override { engine_.AnalyseVolume.reset(); }

    std::vector<std::string> head(const std::string& method) const
    {
        // These eight lines put the method at index 5 and the first item at index 8, which the
        // other tests rely on. A hex escape swallows every hex digit after it; the V of "Volume"
        // ends this one, but a name starting with A to F would need a split literal.
        return {"HEADER",
                "",
                "Volume: Test\xEF\xBF\xBDVolume",
                "Wiped on: 11/14/2023 22:13:20",
                "",
                "Method: " + method,
                "", ""};
    }

    // The listener, the clock value and the disk are declared before engine_ and so are destroyed
    // after it, as the engine is given their addresses.
    TTranslatingListener listener_;
    TRecovery::Clock::time_point now_{};
    TMemoryDisk disk_{512, 64};
    TRecovery engine_;
    TMemoryStream stream_;
    TFakeItem root_{"root", nullptr, true};
    TWipeItem* file_ = new TWipeItem("a.txt", false, 5, 0);
    TWipeItem* folder_ = new TWipeItem("dir", true, 0, 20);
    TVolumeItemList list_{4};
};

TEST_F(WipeTest, ReportListsEachItemAndCountsFilesAndFoldersApart)
{
    engine_.doWipe(list_);
    std::vector<std::string> expected = head("pattern");
    const std::vector<std::string> rest = {"File a.txt, 5 bytes (n/a): wiped",
                                           "Folder dir (n/a): FAILED",
                                           "",
                                           "",
                                           "Bytes: 5",
                                           "Items: 1",
                                           "",
                                           "Wiped:",
                                           "files 1",
                                           "folders 0",
                                           "",
                                           "Skipped:",
                                           "files 0",
                                           "folders 1",
                                           "",
                                           "FOOTER"};
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(Lines(stream_.DataAsString()), expected);
    // The time stamp is the same instant as the "Wiped on" line, written with dashes in place of
    // slashes and colons.
    EXPECT_EQ(engine_.FWipeParams->reportTimeStamp, "11-14-2023 22-13-20");
    EXPECT_EQ(engine_.FWipeParams->reportWriter, nullptr);
    EXPECT_EQ(engine_.FProcessedItems, 1);
    EXPECT_EQ(engine_.FProcessedBytes, 5);
}

TEST_F(WipeTest, AMethodOutsideTheTableBecomesThePattern)
{
    const std::pair<int32_t, std::string> cases[] = {{7, "pattern"}, {-1, "pattern"}, {0, "zeros"}};
    for (const auto& [method, text] : cases) {
        SCOPED_TRACE(method);
        // All runs write to the same stream; without the clear, index 5 would still show the first
        // run's method.
        stream_.Clear();
        engine_.FWipeParams->wipeMethod = method;
        engine_.doWipe(list_);
        const auto lines = Lines(stream_.DataAsString());
        ASSERT_GT(lines.size(), 6u);
        EXPECT_EQ(lines[5], "Method: " + text);
        // The buffer is read after the wipe, at its first and last byte. The zero case comes last,
        // when the buffer still holds 0xAA from the runs before, so it passes only if the buffer
        // is filled anew.
        const auto* fill = static_cast<const uint8_t*>(engine_.FWorkBuffer);
        const uint8_t byte = method == 0 ? 0x00 : 0xAA;
        EXPECT_EQ(fill[0], byte);
        EXPECT_EQ(fill[TRecovery::FWorkBufferSize - 1], byte);
    }
    EXPECT_EQ(engine_.FWipeParams->wipeMethod, 0);
}

TEST_F(WipeTest, CancelInTheListStopsAfterTheItemAndIsReportedBeforeTheTotals)
{
    // The answer changes during the first item's wipe, so that item still counts as wiped and the
    // folder is never started.
    file_->onWipe = [this] { listener_.progressAnswer = false; };
    engine_.doWipe(list_);
    EXPECT_EQ(folder_->wipes, 0);
    const auto lines = Lines(stream_.DataAsString());
    // Eight head lines, one item and the usual 14 closing lines, plus one for the cancel text
    // between the two empty lines.
    ASSERT_EQ(lines.size(), 8u + 1u + 15u);
    EXPECT_EQ(lines[8], "File a.txt, 5 bytes (n/a): wiped");
    EXPECT_EQ(lines[9], "");
    EXPECT_EQ(lines[10], "CANCELLED");
    EXPECT_EQ(lines[11], "");
    EXPECT_EQ(lines[12], "Bytes: 5");
}

TEST_F(WipeTest, CancelWhileTotallingAndNoReportWanted)
{
    // Refusing from the start ends the run before any item is wiped and before a byte of the
    // report is written.
    listener_.progressAnswer = false;
    engine_.doWipe(list_);
    EXPECT_EQ(file_->wipes + folder_->wipes, 0);
    EXPECT_EQ(stream_.GetSize(), 0);

    listener_.progressAnswer = true;
    engine_.FWipeParams->createWipeReport = false;
    engine_.doWipe(list_);
    EXPECT_EQ(file_->wipes, 1);
    EXPECT_EQ(folder_->wipes, 1);
    EXPECT_EQ(stream_.GetSize(), 0);

    // Without a volume the wipe leaves the items alone: the count stays at 1 from the run before.
    engine_.AnalyseVolume.reset();
    engine_.doWipe(list_);
    EXPECT_EQ(file_->wipes, 1);
}

TEST_F(WipeTest, ControlCharactersInANameKeepTheReportLinesWhole)
{
    // CR, LF and 0x01 are each replaced on their own, giving two marks before "lines" and one
    // after. Left raw, the CR LF would split the entry and change the line count.
    file_->name = "two\r\nlines\x01.txt";
    engine_.doWipe(list_);
    const auto lines = Lines(stream_.DataAsString());
    ASSERT_EQ(lines.size(), 8u + 2u + 14u);
    EXPECT_EQ(lines[8], "File two\xEF\xBF\xBD\xEF\xBF\xBDlines\xEF\xBF\xBD.txt, 5 bytes (n/a): wiped");
}

TEST_F(WipeTest, TheWipeDropsTheSearchLinksBeforeItCanFreeItems)
{
    // A folder wipe frees its wiped children, as the file systems' wipes do.
    auto* root = new TFakeItem("root", nullptr, true);
    auto* folder = new TWipeItem("dir", true, 0, 0);
    root->addChild(folder);
    folder->add("inner", false, 3);
    folder->onWipe = [folder] { folder->clearChildren(); };
    engine_.setRootItem(root);
    engine_.doSearchItems("inner");
    TVolumeItem* results = engine_.FSearchResultsFolder;
    ASSERT_NE(results, nullptr);
    // The link has to exist before the wipe, or the zero count at the end would prove nothing.
    ASSERT_EQ(results->getChildCount(true), 1u);

    TVolumeItemList list(1);
    list.PushBack(folder);
    engine_.doWipe(list);
    EXPECT_EQ(folder->getChildCount(true), 0u);
    // Under AddressSanitizer a link to the freed child would be caught here.
    for (uint32_t i = 0; i < results->getChildCount(true); ++i) EXPECT_FALSE(results->getChild(i, true)->name.empty());
    // With the links dropped the loop above runs zero times; its body is reached only if a link
    // was left behind.
    EXPECT_EQ(results->getChildCount(true), 0u);
    engine_.deleteRootItem();
    EXPECT_EQ(engine_.FSearchResultsFolder, nullptr);
}

TEST_F(WipeTest, RunsOnItsWorkerWithACopyOfTheList)
{
    TQueuedDispatcher dispatcher;
    engine_.setDispatcher(&dispatcher);
    engine_.startWipe(list_);
    // Emptying the caller's list right after the start shows that the worker does not depend on
    // it.
    list_.Clear();
    ASSERT_TRUE(test::PumpUntil(dispatcher, [&] { return listener_.finishedCount > 0; }));
    // The worker is waited for before the counters and the stream are read, and the dispatcher is
    // detached because it is a local that dies before engine_.
    engine_.waitForActiveRecoveryThread();
    engine_.setDispatcher(nullptr);
    EXPECT_EQ(file_->wipes, 1);
    EXPECT_EQ(folder_->wipes, 1);
    EXPECT_EQ(listener_.offMainThreadCalls, 0);
    EXPECT_EQ(Lines(stream_.DataAsString()).size(), 24u);
}

TEST(ReportDates, BothPatternsHaveTwoDigitFields)
{
    EXPECT_EQ(ReportDateTimeText(0, false), "01/01/1970 00:00:00");
    // 951868799 is the last second of the leap day in 2000, one second before 1 March.
    EXPECT_EQ(ReportDateTimeText(951868799, true), "02-29-2000 23-59-59");
}

}  // namespace
}  // namespace vestrel
