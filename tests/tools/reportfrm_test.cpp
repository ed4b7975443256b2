// The scan report window over a log file written by the program's own file
// sink: exactly the REPORT lines and their continuation lines come through,
// under a header and above a footer; a report of 200 lines printed to PDF
// has the pages pdfinfo counts and numbers them "n/pages" as pdftotext
// reads; a saved report opened again keeps every line; save and open
// failures are shown.
#include <gtest/gtest.h>

#include <QPrinter>
#include <QTextEdit>
#include <fstream>
#include <filesystem>
#include <regex>

#include "core/logging.h"
#include "tools/reportfrm.h"
#include "toolstest.h"

namespace vestrel::test {
namespace {

// Splits text into lines without their ends. A final line break adds no extra empty entry, while a
// blank line in the middle is kept: "a\r\n\r\nb\r\n" gives "a", "", "b". That matters because
// blank continuation lines are part of a report.
std::vector<std::string> FileLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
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

// Google Test builds a new fixture for each test, so the form, the temporary directory and the
// collected errors start fresh every time.
class ReportTest : public ::testing::Test {
protected:
    ReportTest()
    {
        // Error messages are collected here, so a test can compare their wording, number and
        // order.
        form.ShowError = [this](const std::string& text) { errors.push_back(text); };
    }
    // Writes the messages through the file sink as the program logs them.
    void writeLog(const std::vector<std::pair<TLogLevel, std::string>>& messages)
    {
        // The sink lives only for this call, so it is already destroyed when a test reads the file
        // or hands it to the form.
        TTextFileLogSink sink(TLogLevel::Debug2, logFile.string(), false, true);
        for (const auto& [level, text] : messages) sink.Log(level, text);
    }

    // Members are built in this order and destroyed in reverse: the environment exists before the
    // form and outlasts it, and dir must come before logFile, whose path is made from it.
    TWindowEnvironment environment;
    TempDir dir;
    std::filesystem::path logFile = dir / "vestrel.log";
    TFormReport form;
    std::vector<std::string> errors;
};

TEST_F(ReportTest, KeepsTheReportLinesAndTheirContinuations)
{
    // The fourth message spans four lines, one of them blank, and all belong to the report. The
    // last one carries the REPORT mark inside its text, so a search for the mark anywhere in a
    // line would wrongly keep it.
    writeLog({{TLogLevel::Info, "TForm1.ActionSaveExecute"},
              {TLogLevel::Report, "Vol sda1   : 10 GB free"},
              {TLogLevel::Error, "a read failed"},
              {TLogLevel::Report, "Item properties of a.txt\r\nID=5, Parent ID=2\r\n\r\n----"},
              {TLogLevel::Warning, "keyword too short"},
              {TLogLevel::Debug, "REPORT  : an INFO text that only looks like a report"}});
    // Lines that another clock format would have written: a 12-hour time
    // must not let a log line of another level through.
    {
        // Binary mode writes the \r\n pairs unchanged, and the enclosing block closes the stream
        // before the file is read back.
        std::ofstream out(logFile, std::ios::app | std::ios::binary);
        out << "1:05:03 PM  1234      INFO    : twelve-hour info\r\n"
            << "1:05:04 PM  1234      REPORT  : twelve-hour report\r\n"
            << "12:00:00 A\r\n";
    }
    // What grep finds of the level column, and the continuations by hand.
    const std::string log = ReadWholeFile(logFile);
    std::vector<std::string> expected;
    // A line is expected if REPORT stands in its level column, if it does not begin with a digit
    // (a continuation), or if it is the cut-off time "12:00:00 A", which begins with a digit but
    // is no complete log line.
    for (const std::string& line : FileLines(log))
        if (std::regex_search(line, std::regex("^[0-9:]+( PM)?  \\S+ +REPORT  : ")) || !std::regex_search(line, std::regex("^[0-9]")) ||
            line == "12:00:00 A")
            expected.push_back(line);
    // One line for the volume, four for the item properties, the twelve-hour report and "12:00:00
    // A" make seven. Stopping here on a mismatch also protects the index below.
    ASSERT_EQ(expected.size(), 7u) << log;
    EXPECT_EQ(expected[2], "ID=5, Parent ID=2");

    form.ShowReport(logFile.string());
    EXPECT_TRUE(form.isVisible());
    const std::vector<std::string> lines = Strings(form.lines());
    // Five header lines come before the body and one footer line after it, here 5 + 7 + 1 = 13.
    // The fixed indexes and iterator offsets below rely on this size.
    ASSERT_EQ(lines.size(), 5 + expected.size() + 1);
    EXPECT_EQ(lines[0], "Scan report");
    EXPECT_EQ(lines[2], "Copyright  ");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "Drawn from " + logFile.string());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end() - 1), expected);
    EXPECT_EQ(lines.back(), "End of the scan report");
    // Lines are separated by breaks, so 13 lines hold 12 of them.
    EXPECT_EQ(form.memo()->toPlainText().count('\n') + 1, static_cast<int>(lines.size()));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ReportTest, MissingFileShowsNothing)
{
    form.ShowReport((dir / "none.log").string());
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(form.lines().empty());
}

TEST_F(ReportTest, SavedReportOpenedAgainKeepsAllItsLines)
{
    writeLog({{TLogLevel::Report, "first report line"},
              {TLogLevel::Info, "dropped"},
              {TLogLevel::Report, "second\r\n  continued"}});
    form.ShowReport(logFile.string());
    const std::vector<std::string> first = Strings(form.lines());
    const std::string saved = (dir / "report.txt").string();
    // The proposed name must be a bare file name without a directory. The answer given back is the
    // full path in the temporary directory.
    form.ChooseSaveFile = [&](const std::string&, const std::string& proposed) {
        EXPECT_EQ(proposed.find('/'), std::string::npos) << proposed;
        EXPECT_TRUE(proposed.ends_with(".txt")) << proposed;
        return std::optional<std::string>(saved);
    };
    form.SaveReport();
    // The saved file holds the whole window text, header and footer included.
    EXPECT_EQ(FileLines(ReadWholeFile(saved)), first);
    form.ChooseOpenFile = [&](const std::string&) { return std::optional<std::string>(saved); };
    form.Openreport();
    const std::vector<std::string> again = Strings(form.lines());
    EXPECT_EQ(form.logFileName(), saved);
    // The old header and footer now count as body lines and get a new frame around them: the first
    // report has 5 + 3 + 1 = 9 lines, the reopened one 5 + 9 + 1 = 15.
    ASSERT_EQ(again.size(), 5 + first.size() + 1);
    EXPECT_EQ(std::vector<std::string>(again.begin() + 5, again.end() - 1), first);
    EXPECT_TRUE(errors.empty());

    // The directory "missing" is never created, so the file cannot be opened for writing.
    form.ChooseSaveFile = [&](const std::string&, const std::string&) {
        return std::optional<std::string>((dir / "missing" / "r.txt").string());
    };
    form.SaveReport();
    form.ChooseOpenFile = [&](const std::string&) { return std::optional<std::string>((dir / "gone.txt").string()); };
    form.Openreport();
    // Comparing the whole vector demands exactly one message per failure, the save before the
    // open.
    EXPECT_EQ(errors, (std::vector<std::string>{"The report cannot be written to " + (dir / "missing" / "r.txt").string() + ".",
                                                (dir / "gone.txt").string() + " cannot be read."}));
    // A failed open must leave the name of the report opened before it in place.
    EXPECT_EQ(form.logFileName(), saved);
}

TEST_F(ReportTest, PrintedPagesAgreeWithTheirNumbers)
{
    if (!HaveTool("pdfinfo") || !HaveTool("pdftotext")) GTEST_SKIP() << "poppler-utils missing";
    std::vector<std::pair<TLogLevel, std::string>> messages;
    for (int i = 1; i <= 200; ++i) messages.emplace_back(TLogLevel::Report, "report line " + std::to_string(i));
    writeLog(messages);
    form.ShowReport(logFile.string());
    const std::filesystem::path pdf = dir / "report.pdf";
    // Stands in for the choice of a printer: output goes to a PDF in the temporary directory, and
    // the fixed A4 size keeps the page count from depending on a default paper size.
    form.ChoosePrinter = [&](QPrinter& printer) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdf.string()));
        printer.setPageSize(QPageSize(QPageSize::A4));
        return true;
    };
    // The returned page count is the reference for both checks below, the count pdfinfo reports
    // and the "n/pages" marks in the extracted text.
    const int pages = form.PrintReport();
    ASSERT_GT(pages, 1);
    const ToolResult info = RunTool({"pdfinfo", pdf.string()});
    ASSERT_EQ(info.exitCode, 0) << info.output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(info.output, match, std::regex("Pages:\\s+(\\d+)"))) << info.output;
    EXPECT_EQ(std::stoi(match[1]), pages);
    // The final "-" makes pdftotext write to standard output instead of a file.
    const ToolResult text = RunTool({"pdftotext", "-layout", pdf.string(), "-"});
    ASSERT_EQ(text.exitCode, 0);
    for (int page = 1; page <= pages; ++page)
        EXPECT_NE(text.output.find(std::to_string(page) + "/" + std::to_string(pages)), std::string::npos) << page;
    // The last report line and the footer must both be in the PDF, which shows that printing did
    // not stop before the end.
    EXPECT_NE(text.output.find("report line 200"), std::string::npos);
    EXPECT_NE(text.output.find("End of the scan report"), std::string::npos);
}

}  // namespace
}  // namespace vestrel::test
