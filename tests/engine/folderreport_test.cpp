// SPDX-License-Identifier: GPL-3.0-or-later
// The folder report over items the test builds: the text and HTML forms row
// by row, escaping checked with python3's own HTML parser, progress, cancel,
// and a large tree whose rows reach the writer one at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "core/streams.h"
#include "core/textreader.h"
#include "engine/recovery.h"
#include "enginetest.h"
#include "recoverytestsupport.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::TFakeItem;

class TReportListener : public test::TRecordingListener {
public:
    void RecoveryTranslate(const std::string& key, std::string& text) override
    {
        static const std::map<std::string, std::string> texts = {
            {"ContentOfFolder", "Content of %s"}, {"Name", "Name"}, {"Size", "Size"},
            {"Type", "Type"},  {"DateModified", "Modified"}, {"ID", "ID"},
            {"File", "File"},  {"NotAvailable", "n/a"},   {"reportcancel", "CANCELLED"},
            {"DeletedFile", "Deleted"}, {"Deleted", "gone"}, {"overwrittenWhole", "all overwritten"},
            {"overwrittenShare", "%d%% overwritten"},
        };
        const auto found = texts.find(key);
        text = found != texts.end() ? found->second : key;
    }
};

// Every write is recorded by its size, so a test sees how much text the
// report held before handing it on.
class TRecordingStream : public TMemoryStream {
public:
    int32_t Write(const void* buffer, int32_t count) override
    {
        largestWrite = std::max(largestWrite, count);
        ++writes;
        return TMemoryStream::Write(buffer, count);
    }
    int32_t largestWrite = 0;
    int64_t writes = 0;
};

// A text longer than its column pushes the next ones to the right.
std::string Column(const std::string& text, size_t width)
{
    return text + std::string(width - std::min(width, text.size()), ' ');
}

std::string TextRow(const std::string& name, const std::string& size, const std::string& type,
                    const std::string& date, const std::string& id)
{
    return Column(name, 40) + ",  " + Column(size, 10) + ",  " + Column(type, 10) +
           ",  " + Column(date, 14) + ",  " + Column(id, 8) + "\r\n";
}

std::string Heading(const std::string& folder)
{
    return "\r\nContent of " + folder + "\r\n" + TextRow("Name", "Size", "Type", "Modified", "ID");
}

class FolderReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine_.setListener(&listener_);
        engine_.setProgressClock([this] { return now_ += 3s; });
    }

    std::string report(std::vector<TVolumeItem*> items, bool asHTML, const std::string& title = "TITLE",
                       const std::string& footer = "FOOTER")
    {
        stream_.Clear();
        TTextReaderWriter writer(&stream_, false);
        TVolumeItemList list(4);
        for (TVolumeItem* item : items) list.PushBack(item);
        engine_.doCreateFolderReport(list, &writer, title, footer, asHTML);
        return stream_.DataAsString();
    }

    TReportListener listener_;
    TRecovery::Clock::time_point now_{};
    TRecovery engine_;
    TRecordingStream stream_;
};

TEST_F(FolderReportTest, OneFileInTheTextForm)
{
    TFakeItem file("a.txt", nullptr, false, 1536, 0, 7);
    // A file that lies in no folder still gets the column row above it.
    EXPECT_EQ(report({&file}, false), "TITLE\r\n\r\n" + TextRow("Name", "Size", "Type", "Modified", "ID") +
                                          TextRow("a.txt", "1.50K", "File", "n/a", "7") + "\r\n\r\nFOOTER\r\n");
    // A long name is not cut: it pushes the other columns to the right.
    file.name = std::string(45, 'x');
    const std::string text = report({&file}, false);
    EXPECT_NE(text.find(file.name + ",  1.50K     ,  File"), std::string::npos) << text;
    // A name of other letters takes as many columns as it has characters
    // (a wide one two), as the column row counts them, not its bytes.
    for (const auto& [name, columns] : {std::pair<std::string, size_t>{"\xc3\xa4rger.txt", 9},
                                        {"\xe6\x97\xa5\xe6\x9c\xac.txt", 8}}) {
        file.name = name;
        const std::string row = report({&file}, false);
        EXPECT_NE(row.find(name + std::string(40 - columns, ' ') + ",  1.50K"), std::string::npos) << row;
    }
}

TEST_F(FolderReportTest, FilesBeforeSubfoldersAndEmptyFolders)
{
    TFakeItem folder("top", nullptr, true);
    folder.add("s", true)->add("c", false, 3);
    folder.add("a", false, 1);
    folder.add("b", false, 2);
    folder.add("empty", true);
    const std::string expected = "TITLE\r\n" + Heading("top") + TextRow("a", "1.00B", "File", "n/a", "0") +
                                 TextRow("b", "2.00B", "File", "n/a", "0") + "\r\n" + Heading("empty") + "\r\n" +
                                 Heading("s") + TextRow("c", "3.00B", "File", "n/a", "0") + "\r\n" +
                                 "\r\n\r\nFOOTER\r\n";
    EXPECT_EQ(report({&folder}, false), expected);
    // Without a totalling before, the progress knows no percentage.
    ASSERT_FALSE(listener_.progress.empty());
    for (double percent : listener_.progress) EXPECT_EQ(percent, -1.0);
}

// Entries come in the order the file system keeps them; the report lists
// them by name (letters folded, as the table sorts), and marks the deleted.
TEST_F(FolderReportTest, RowsStandInNameOrderAndDeletedOnesAreMarked)
{
    TFakeItem top("top", nullptr, true);
    top.add("zeta", false, 1);
    top.add("Beta", false, 2)->setFlag(TVolumeItem::DELETED, true);
    top.add("alpha", false, 3);
    top.add("y-dir", true)->add("x", false, 4);
    top.add("Old", true)->setFlag(TVolumeItem::DELETED, true);
    const std::string expected = "TITLE\r\n" + Heading("top") + TextRow("alpha", "3.00B", "File", "n/a", "0") +
                                 TextRow("Beta", "2.00B", "Deleted", "n/a", "0") +
                                 TextRow("zeta", "1.00B", "File", "n/a", "0") + "\r\n" + Heading("Old (gone)") +
                                 "\r\n" + Heading("y-dir") + TextRow("x", "4.00B", "File", "n/a", "0") + "\r\n" +
                                 "\r\n\r\nFOOTER\r\n";
    EXPECT_EQ(report({&top}, false), expected);
}

// A deleted file whose blocks other files hold now carries the share they
// took in its type column; a live file's blocks are its own.
TEST_F(FolderReportTest, DeletedFilesThatOthersWroteOverAreMarkedWithTheShare)
{
    test::TFakeVolume volume(nullptr, nullptr);
    for (int64_t block = 10; block < 20; ++block) volume.used.insert(block);
    TFakeItem top("top", &volume, true);
    const auto file = [&](const char* name, int64_t first, bool deleted) {
        TFakeItem* item = top.add(name, false, 1);
        item->blocks = {{first, 10}};
        item->setFlag(TVolumeItem::DELETED, deleted);
    };
    file("a-whole", 10, true);
    file("b-half", 15, true);
    file("c-intact", 30, true);
    file("d-live", 10, false);
    const std::string expected = "TITLE\r\n" + Heading("top") +
                                 TextRow("a-whole", "1.00B", "Deleted (all overwritten)", "n/a", "0") +
                                 TextRow("b-half", "1.00B", "Deleted (50% overwritten)", "n/a", "0") +
                                 TextRow("c-intact", "1.00B", "Deleted", "n/a", "0") +
                                 TextRow("d-live", "1.00B", "File", "n/a", "0") + "\r\n\r\n\r\nFOOTER\r\n";
    EXPECT_EQ(report({&top}, false), expected);
}

TEST_F(FolderReportTest, FilesOfTheListStandUnderTheHeadingOfTheirFolder)
{
    TFakeItem top("top", nullptr, true);
    TFakeItem* a = top.add("a", false, 1);
    TFakeItem* b = top.add("b", false, 2);
    TFakeItem* sub = top.add("sub", true);
    sub->add("c", false, 3);
    // Two files of one folder share its heading; a folder of the list and a
    // file of another folder after it each bring their own.
    const std::string expected = "TITLE\r\n" + Heading("top") + TextRow("a", "1.00B", "File", "n/a", "0") +
                                 TextRow("b", "2.00B", "File", "n/a", "0") + Heading("sub") +
                                 TextRow("c", "3.00B", "File", "n/a", "0") + "\r\n" + Heading("top") +
                                 TextRow("a", "1.00B", "File", "n/a", "0") + "\r\n\r\nFOOTER\r\n";
    EXPECT_EQ(report({a, b, sub, a}, false), expected);
}

TEST_F(FolderReportTest, CancelEndsTheListingAndTheTailSaysSo)
{
    TFakeItem folder("top", nullptr, true);
    for (const char* name : {"a", "b", "c"}) folder.add(name, false, 1);
    TFakeItem later("later.txt", nullptr, false);
    listener_.progressAnswer = false;
    const std::string text = report({&folder, &later}, false);
    EXPECT_NE(text.find(TextRow("a", "1.00B", "File", "n/a", "0")), std::string::npos);
    EXPECT_EQ(text.find("\r\nb "), std::string::npos);
    EXPECT_EQ(text.find("later.txt"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\r\nCANCELLED\r\nFOOTER\r\n")) << text;
}

TEST_F(FolderReportTest, RunsOnItsWorker)
{
    TQueuedDispatcher dispatcher;
    engine_.setDispatcher(&dispatcher);
    TFakeItem file("w.txt", nullptr, false, 2, 0, 9);
    TTextReaderWriter writer(&stream_, false);
    TVolumeItemList list(1);
    list.PushBack(&file);
    engine_.startCreateFolderReport(list, &writer, "T", "F", false);
    ASSERT_TRUE(test::PumpUntil(dispatcher, [&] { return listener_.finishedCount > 0; }));
    engine_.waitForActiveRecoveryThread();
    engine_.setDispatcher(nullptr);
    EXPECT_EQ(stream_.DataAsString(), "T\r\n\r\n" + TextRow("Name", "Size", "Type", "Modified", "ID") +
                                          TextRow("w.txt", "2.00B", "File", "n/a", "9") + "\r\n\r\nF\r\n");
    const auto events = listener_.eventList();
    EXPECT_NE(std::find(events.begin(), events.end(), "info creatingreport"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "info done"), events.end());
}

TEST_F(FolderReportTest, AFolderThatContainsItselfEndsAtTheDepthLimit)
{
    test::TLogCapture log(TLogLevel::Warning);
    TFakeItem loop("loop", nullptr, true);
    loop.generator = [](TFakeItem& folder) { folder.add("loop", true); };
    const std::string text = report({&loop}, false);
    EXPECT_TRUE(log.contains("writeFolderReportEntries: depth limit 256 reached at loop"));
    EXPECT_TRUE(text.ends_with("\r\n\r\nFOOTER\r\n"));
    size_t headings = 0;
    for (size_t at = 0; (at = text.find("Content of loop", at)) != std::string::npos; ++at) ++headings;
    EXPECT_EQ(headings, 257u);
}

TEST_F(FolderReportTest, AWriterThatCouldNotOpenGetsNothing)
{
    test::TLogCapture log;
    TTextReaderWriter broken("/nonexistent/folder/report.txt", 0);
    TVolumeItemList list(1);
    engine_.doCreateFolderReport(list, &broken, "T", "F", false);
    EXPECT_TRUE(log.contains("RW creation error flag set!"));
}

// The cells of every table row as python3's HTML parser reads them, one row
// a line, the cells separated by a tab; then the title and the small texts.
std::string ParsedHtml(const std::string& html)
{
    const std::string script = R"(
import html.parser, sys
class P(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.rows, self.row, self.cell, self.h3 = [], None, None, None
    def handle_starttag(self, tag, attrs):
        if tag == 'tr': self.row = []
        if tag == 'td': self.cell = ''
        if tag == 'h3': self.h3 = ''
    def handle_endtag(self, tag):
        if tag == 'td': self.row.append(self.cell); self.cell = None
        if tag == 'tr': self.rows.append(self.row); self.row = None
        if tag == 'h3': self.rows.append(['TITLE', self.h3]); self.h3 = None
    def handle_data(self, data):
        if self.cell is not None: self.cell += data
        elif self.h3 is not None: self.h3 += data
        elif self.row is None: self.rows.append(['TEXT', data])
p = P()
p.feed(sys.stdin.buffer.read().decode('utf-8'))
sys.stdout.buffer.write('\n'.join('\t'.join(r) for r in p.rows).encode('utf-8'))
)";
    auto result = test::RunToolWithInput({"python3", "-c", script}, html);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

TEST_F(FolderReportTest, HtmlShowsEveryInsertedTextAsText)
{
    const std::string hostile = "<script>alert(1)</script>&\"'.txt";
    TFakeItem folder("<b>folder</b>", nullptr, true);
    folder.add(hostile, false, 10);
    folder.add("bad\xFF\xC0name\r\n.txt", false, 20);
    const std::string html = report({&folder}, true, "<i>title</i> & co", "foot </small>\"'");
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    const std::string expected = "TITLE\t<i>title</i> & co\n"
                                 "Content of <b>folder</b>\n"
                                 "Name\tSize\tType\tModified\tID\n" +
                                 hostile + "\t10.00B\tFile\tn/a\t0\n" +
                                 "bad\xEF\xBF\xBD\xEF\xBF\xBDname\xEF\xBF\xBD\xEF\xBF\xBD.txt\t20.00B\tFile\tn/a\t0\n"
                                 "\t\t\t\t\n"
                                 "TEXT\tfoot </small>\"'";
    EXPECT_EQ(ParsedHtml(html), expected);
}

TEST_F(FolderReportTest, ALargeTreeReachesTheWriterRowByRow)
{
    constexpr int kFolders = 100;
    constexpr int kFilesPerFolder = 1000;
    TFakeItem root("root", nullptr, true);
    for (int f = 0; f < kFolders; ++f) {
        TFakeItem* folder = root.add("folder" + std::to_string(f), true);
        for (int i = 0; i < kFilesPerFolder; ++i) folder->add("file" + std::to_string(i) + ".dat", false, i);
    }
    const std::string text = report({&root}, false);
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    // The title, three line ends of each heading and one of its separator, the files, the tail.
    EXPECT_EQ(lines, 1u + (kFolders + 1u) * 4u + size_t{kFolders} * kFilesPerFolder + 3u);
    EXPECT_LT(stream_.largestWrite, 512);
    EXPECT_GT(stream_.writes, kFolders * kFilesPerFolder);
}

}  // namespace
}  // namespace vestrel
