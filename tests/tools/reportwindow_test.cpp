// SPDX-License-Identifier: GPL-3.0-or-later
// The scan report window over a log file written by the program's own file
// sink: exactly the entries added to the report and their continuation
// lines come through, without the log's columns, under a header and the
// summary and above a footer; a report of 200 lines printed to PDF
// has the pages pdfinfo counts and numbers them "n/pages" as pdftotext
// reads; a saved report opened again keeps every line; save and open
// failures are shown.
#include <gtest/gtest.h>

#include <QPrinter>
#include <QTest>
#include <QTextEdit>
#include <algorithm>
#include <fstream>
#include <filesystem>
#include <regex>

#include "core/logging.h"
#include "engine/reporttext.h"
#include "tools/reportwindow.h"
#include "tools/scansummary.h"
#include "toolstest.h"

namespace vestrel::test {
namespace {

// Drives a TFormReport through its public calls: the fixture writes a log through the file sink,
// ShowReport extracts the report from it, and the tests compare the result with lines(). The
// choice of a file or printer goes through callbacks that a test sets before SaveReport,
// Openreport or PrintReport, and messages for the user are collected in errors, so no test waits
// for a dialog. The two helpers turn a file's text and the window's lines into vectors of the same
// type, so that a whole report is compared at once.
std::vector<std::string> FileLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    // A line break at the very end adds no empty line: "a\nb\n" and "a\nb" both give two lines.
    // Empty lines between others are kept.
    for (std::string line; std::getline(in, line);) {
        // getline stops at the line feed and leaves a carriage return before it, which would make
        // every line of a CR LF file differ from the window's.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Strings(const std::vector<QString>& lines)
{
    std::vector<std::string> result;
    for (const QString& line : lines) result.push_back(line.toStdString());
    return result;
}

// Members are built in the order they are declared: environment before the form that needs it, and
// dir before logFile, whose path is made from it.
class ReportTest : public ::testing::Test {
protected:
    ReportTest()
    {
        form.ShowError = [this](const std::string& text) { errors.push_back(text); };
    }
    // Writes the messages through the file sink as the program logs them.
    void writeLog(const std::vector<std::pair<TLogLevel, std::string>>& messages)
    {
        // The sink lives only for this call, so it is gone before a test appends to the file or
        // lets the window read it. Debug2 lets the Debug message of the first test through as
        // well.
        TTextFileLogSink sink(TLogLevel::Debug2, logFile.string(), false, true);
        for (const auto& [level, text] : messages) sink.Log(level, text);
    }

    TWindowEnvironment environment;
    TempDir dir;
    std::filesystem::path logFile = dir / "vestrel.log";
    TFormReport form;
    std::vector<std::string> errors;
};

TEST_F(ReportTest, KeepsTheEntriesAddedAndTheirContinuationsWithoutTheLogsColumns)
{
    const std::string mark(kReportEntryMark);
    // Only the Report entries that start with the mark are wanted. The unmarked one counts as
    // internal, the Error entry brings a continuation line that must go with it, and the Debug
    // text holds "REPORT  :" in its message, where it must not be taken for the level column.
    writeLog({{TLogLevel::Info, "TForm1.ActionSaveExecute"},
              {TLogLevel::Report, mark + "Vol sda1   : 10 GB free"},
              {TLogLevel::Report, "end reason: FScanEngineBlock >= FScanEngineBlockCount (5 >= 5)\r\n  its detail"},
              {TLogLevel::Error, "a read failed\r\n  the error's second line"},
              {TLogLevel::Report, mark + "Item properties of a.txt\r\nID=5, Parent ID=2\r\n\r\n----"},
              {TLogLevel::Warning, "keyword too short"},
              {TLogLevel::Debug, "REPORT  : an INFO text that only looks like a report"}});
    // Lines of another clock format, and a listing the scan report stream
    // wrote as it is, each line behind the mark.
    {
        // Appending keeps what the sink wrote, and binary mode writes each CR LF as it stands. The
        // block closes the stream before ShowReport reads the file.
        std::ofstream out(logFile, std::ios::app | std::ios::binary);
        out << "1:05:03 PM  1234      INFO    : twelve-hour info\r\n"
            << "1:05:04 PM  1234      REPORT  : " << mark << "twelve-hour report\r\n"
            << mark << "Content of folder Docs\r\n"
            << mark << "a.txt,  1.00K\r\n";
    }
    // The empty string is the blank line inside the item properties: a blank line neither ends an
    // entry nor gets lost.
    const std::vector<std::string> expected{"Vol sda1   : 10 GB free", "Item properties of a.txt", "ID=5, Parent ID=2",
                                            "", "----", "twelve-hour report", "Content of folder Docs",
                                            "a.txt,  1.00K"};

    form.ShowReport(logFile.string());
    EXPECT_TRUE(form.isVisible());
    const std::vector<std::string> lines = Strings(form.lines());
    EXPECT_EQ(lines[0], "Scan report");
    EXPECT_EQ(lines[2], "Copyright  ");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "Drawn from " + logFile.string());
    // Without an engine there is no scan to sum up.
    const std::vector<std::string> summary{"", "Summary", "No scan has run in this session.", "",
                                           "Entries added to the report:"};
    // 5 header lines, 5 of summary, 8 of entries and the footer make 19. This has to hold before
    // the iterator ranges below are formed, since they rely on that length.
    ASSERT_EQ(lines.size(), 5 + summary.size() + expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.begin() + 5 + summary.size()), summary);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 1 - expected.size(), lines.end() - 1), expected);
    EXPECT_EQ(lines.back(), "End of the scan report");
    // Lines joined by breaks have one break less than lines: 18 breaks for the 19 lines, so the
    // memo shows just what lines() returns.
    EXPECT_EQ(form.memo()->toPlainText().count('\n') + 1, static_cast<int>(lines.size()));
    EXPECT_TRUE(errors.empty());

    // With the internals shown, the program's own REPORT line and its
    // continuation join them, still without the log's columns.
    form.ShowInternals = true;
    // The changed setting takes effect with a new extraction; the call names no file and works on
    // the log that ShowReport was given.
    form.ExtractReport();
    const std::vector<std::string> all = Strings(form.lines());
    const auto at = std::find(all.begin(), all.end(), "end reason: FScanEngineBlock >= FScanEngineBlockCount (5 >= 5)");
    // Must stop the test when the line is not found, because at is dereferenced next.
    ASSERT_NE(at, all.end());
    EXPECT_EQ(*(at + 1), "  its detail");
    // A continuation shares the fate of the entry above it. That entry is an Error, so its second
    // line stays out even with the internals shown.
    EXPECT_EQ(std::find(all.begin(), all.end(), "  the error's second line"), all.end());
}

// Feeds the facts line by line in log order, the time apart from the text, as they build on each
// other: the doScan line sets the type and clears the rest, and later lines fill in the times.
TEST_F(ReportTest, TheSummaryTakesTheScansTimesFromTheLog)
{
    TScanLogFacts facts;
    facts.readReportLine("09:00:00", "-------------- doScan: scanType=scanDeletedFiles ----------------");
    facts.readReportLine("09:00:01", "------------ scan started ------------");
    // A report line that is no milestone of the scan must leave the facts as they are.
    facts.readReportLine("09:00:05", "skipUsedScanBlocks: 1");
    facts.readReportLine("10:02:03", "--------------- scan finished -----------------");
    EXPECT_EQ(facts.scanType, "scanDeletedFiles");
    EXPECT_EQ(facts.started, "09:00:01");
    EXPECT_EQ(facts.finished, "10:02:03");
    // From 09:00:01 to 10:02:03 is 1 h 2 min 2 s: 3600 + 120 + 2 = 3722.
    EXPECT_EQ(SecondsBetween(facts.started, facts.finished), 3722);
    // The log's times carry no date, so an end earlier than the start is taken as the next day: 10
    // seconds up to midnight and 10 after it.
    EXPECT_EQ(SecondsBetween("23:59:50", "00:00:10"), 20) << "a scan over midnight";
    EXPECT_EQ(SecondsBetween("11:59:58 PM", "12:00:03 AM"), 5);
    // A missing time gives -1, which cannot be mixed up with a scan of 0 seconds.
    EXPECT_EQ(SecondsBetween("", "10:00:00"), -1);
    EXPECT_FALSE(facts.cancelled);
    facts.readReportLine("10:02:03", "--------------- scan cancelled ----------------");
    EXPECT_TRUE(facts.cancelled) << "the scan driver marks a cancelled scan before its end";
    // A new scan starts the facts afresh.
    facts.readReportLine("11:00:00", "-------------- doScan: scanType=scanLostFiles ----------------");
    EXPECT_EQ(facts.scanType, "scanLostFiles");
    EXPECT_TRUE(facts.started.empty());
    EXPECT_TRUE(facts.finished.empty());
    EXPECT_FALSE(facts.cancelled);
}

TEST_F(ReportTest, EscapeAndReturnCloseTheReport)
{
    writeLog({{TLogLevel::Report, std::string(kReportEntryMark) + "an entry"}});
    // The same form is used for both keys, so the second round also shows that a closed report can
    // be opened again.
    for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
        form.ShowReport(logFile.string());
        ASSERT_TRUE(form.isVisible());
        // The key goes to the memo, not to the form, so the memo must not keep it to itself.
        QTest::keyClick(form.memo(), key);
        EXPECT_FALSE(form.isVisible()) << key;
    }
}

TEST_F(ReportTest, MissingFileShowsNothing)
{
    form.ShowReport((dir / "none.log").string());
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(form.lines().empty());
}

TEST_F(ReportTest, SavedReportOpenedAgainKeepsAllItsLines)
{
    const std::string mark(kReportEntryMark);
    writeLog({{TLogLevel::Report, mark + "first report line"},
              {TLogLevel::Info, "dropped"},
              {TLogLevel::Report, mark + "second\r\n  continued"}});
    form.ShowReport(logFile.string());
    const std::vector<std::string> first = Strings(form.lines());
    const std::string saved = (dir / "report.txt").string();
    // The proposal has to be a bare file name with its ending, without a directory. The lambda
    // holds saved by reference, so saved must live as long as the callback is used.
    form.ChooseSaveFile = [&](const std::string&, const std::string& proposed) {
        EXPECT_EQ(proposed.find('/'), std::string::npos) << proposed;
        EXPECT_TRUE(proposed.ends_with(".txt")) << proposed;
        return std::optional<std::string>(saved);
    };
    form.SaveReport();
    EXPECT_EQ(FileLines(ReadWholeFile(saved)), first);
    form.ChooseOpenFile = [&](const std::string&) { return std::optional<std::string>(saved); };
    form.Openreport();
    const std::vector<std::string> again = Strings(form.lines());
    EXPECT_EQ(form.logFileName(), saved);
    // The saved file is taken whole, its old header, summary and footer included, and set between
    // a new header and footer without a summary: 14 lines become 5 + 14 + 1 = 20.
    ASSERT_EQ(again.size(), 5 + first.size() + 1);
    EXPECT_EQ(std::vector<std::string>(again.begin() + 5, again.end() - 1), first);
    EXPECT_TRUE(errors.empty());

    // The folder "missing" is never created, so the file cannot be written.
    form.ChooseSaveFile = [&](const std::string&, const std::string&) {
        return std::optional<std::string>((dir / "missing" / "r.txt").string());
    };
    form.SaveReport();
    form.ChooseOpenFile = [&](const std::string&) { return std::optional<std::string>((dir / "gone.txt").string()); };
    form.Openreport();
    EXPECT_EQ(errors, (std::vector<std::string>{"The report cannot be written to " + (dir / "missing" / "r.txt").string() + ".",
                                                (dir / "gone.txt").string() + " cannot be read."}));
    // A failed open leaves the report opened before in place.
    EXPECT_EQ(form.logFileName(), saved);
}

TEST_F(ReportTest, PrintedPagesAgreeWithTheirNumbers)
{
    if (!HaveTool("pdfinfo") || !HaveTool("pdftotext")) GTEST_SKIP() << "poppler-utils missing";
    std::vector<std::pair<TLogLevel, std::string>> messages;
    for (int i = 1; i <= 200; ++i)
        messages.emplace_back(TLogLevel::Report, std::string(kReportEntryMark) + "report line " + std::to_string(i));
    writeLog(messages);
    form.ShowReport(logFile.string());
    const std::filesystem::path pdf = dir / "report.pdf";
    // Stands in for the print dialog; true lets the printing go ahead. The fixed A4 size keeps the
    // page count from depending on the default paper.
    form.ChoosePrinter = [&](QPrinter& printer) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdf.string()));
        printer.setPageSize(QPageSize(QPageSize::A4));
        return true;
    };
    const int pages = form.PrintReport();
    // With a single page the numbering would hardly be tested.
    ASSERT_GT(pages, 1);
    const ToolResult info = RunTool({"pdfinfo", pdf.string()});
    ASSERT_EQ(info.exitCode, 0) << info.output;
    std::smatch match;
    // match keeps iterators into info.output, so that string has to outlive it.
    ASSERT_TRUE(std::regex_search(info.output, match, std::regex("Pages:\\s+(\\d+)"))) << info.output;
    EXPECT_EQ(std::stoi(match[1]), pages);
    // The "-" sends the text to standard output, where RunTool collects it.
    const ToolResult text = RunTool({"pdftotext", "-layout", pdf.string(), "-"});
    ASSERT_EQ(text.exitCode, 0);
    for (int page = 1; page <= pages; ++page)
        EXPECT_NE(text.output.find(std::to_string(page) + "/" + std::to_string(pages)), std::string::npos) << page;
    // The last entry and the footer prove that the end of the report was printed too.
    EXPECT_NE(text.output.find("report line 200"), std::string::npos);
    EXPECT_NE(text.output.find("End of the scan report"), std::string::npos);
}

}  // namespace
}  // namespace vestrel::test
