// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/folderreport.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "core/filetimes.h"
#include "core/textreader.h"
#include "core/texts.h"
#include "engine/recovery.h"
#include "engine/reporttext.h"

namespace vestrel {

namespace {

constexpr const char* kHtmlLineEnd = "<br>";
constexpr const char* kTextLineEnd = "\r\n";
constexpr const char* kTextColumns = "%-40s,  %-10s,  %-10s,  %-14s,  %-8s";

// Appends value left-aligned in a column of width characters, counted as
// the column row's printf form counts them; a name of plain ASCII, the most
// common, needs no count of its characters.
void AppendPadded(std::string& out, std::string_view value, size_t width)
{
    const bool ascii = std::all_of(value.begin(), value.end(), [](char c) { return (c & 0x80) == 0; });
    if (!ascii) {
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("{:<{}}"), value, width);
        return;
    }
    out += value;
    if (value.size() < width) out.append(width - value.size(), ' ');
}

}  // namespace

TFolderReportFormat::TFolderReportFormat(TRecovery& engine, bool asHTML)
    : engine_(engine),
      asHTML_(asHTML),
      contentOfFolder_(text(engine.translate("ContentOfFolder"))),
      fileType_(text(engine.translate("File"))),
      deletedFileType_(text(engine.translate("DeletedFile"))),
      deletedMark_(text(" (" + engine.translate("Deleted") + ")")),
      notAvailable_(text(engine.translate("NotAvailable"))),
      cancelLine_(text(engine.translate("reportcancel")))
{
    const std::string name = text(engine.translate("Name"));
    const std::string size = text(engine.translate("Size"));
    const std::string type = text(engine.translate("Type"));
    const std::string date = text(engine.translate("DateModified"));
    const std::string id = text(engine.translate("ID"));
    if (asHTML_)
        columnRow_ = Format("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>", name, size, type, date,
                            id);
    else
        columnRow_ = Format(kTextColumns, name, size, type, date, id) + kTextLineEnd;
}

// HTML-escaped in the HTML form; in both forms valid UTF-8 without control
// characters, so that no value breaks its row.
std::string TFolderReportFormat::text(const std::string& value) const
{
    return asHTML_ ? HtmlEscape(value) : ReportSafeText(value);
}

std::string TFolderReportFormat::head(const std::string& title) const
{
    if (asHTML_) {
        // The title's lines (split by CR LF) are escaped one by one and
        // joined by a line break of the page.
        std::string heading;
        size_t start = 0;
        for (;;) {
            const size_t end = title.find("\r\n", start);
            heading += HtmlEscape(std::string_view(title).substr(start, end == std::string::npos ? end : end - start));
            if (end == std::string::npos) break;
            heading += "<br>";
            start = end + 2;
        }
        return "<html><head><meta http-equiv=\"Content-type\" content=\"text/html;charset=UTF-8\" /></head><body><h3>" +
               heading + "</h3><small><table border='0'>" + kHtmlLineEnd;
    }
    return title + kTextLineEnd;
}

std::string TFolderReportFormat::folderHeading(const std::string& folderName, bool deleted) const
{
    const std::string heading = Format(contentOfFolder_, text(folderName) + (deleted ? deletedMark_ : std::string()));
    if (asHTML_) return "<tr><td><b>" + heading + "</b></td></tr>" + columnRow_;
    return kTextLineEnd + heading + kTextLineEnd + columnRow_;
}

std::string TFolderReportFormat::columnHeading() const
{
    return asHTML_ ? columnRow_ : kTextLineEnd + columnRow_;
}

std::string TFolderReportFormat::fileRow(TVolumeItem& item) const
{
    const std::string name = text(item.name);
    const std::string size = text(SizeToText(static_cast<uint64_t>(std::max<int64_t>(item.getSize(), 0))));
    const std::string& date = dateText(item.getDateModified());
    const int64_t id = item.getID();
    std::string type = item.isDeleted() ? deletedFileType_ : fileType_;
    if (const std::string mark = engine_.damagedMark(item); !mark.empty()) type += text(" (" + mark + ")");
    // A report of a whole disk makes a row per file: the rows are formatted
    // by a format checked at compile time, not parsed again for each file.
    // The widths count characters as the column row's printf form does.
    std::string row;
    row.reserve(name.size() + size.size() + type.size() + date.size() + 96);
    if (asHTML_)
        fmt::format_to(std::back_inserter(row),
                       FMT_COMPILE("<tr> <td><small>{}</small></td><td><small>{}</small></td><td><small>{}</small></td>"
                                   "<td><small>{}</small></td><td><small>{}</small></td> </tr>"),
                       name, size, type, date, id);
    else {
        AppendPadded(row, name, 40);
        row += ",  ";
        AppendPadded(row, size, 10);
        row += ",  ";
        AppendPadded(row, type, 10);
        row += ",  ";
        AppendPadded(row, date, 14);
        row += ",  ";
        fmt::format_to(std::back_inserter(row), FMT_COMPILE("{:<8}\r\n"), id);
    }
    return row;
}

// Files of one folder were mostly written at a few moments: the text of the
// last time is kept.
const std::string& TFolderReportFormat::dateText(uint32_t modified) const
{
    if (modified == 0) return notAvailable_;
    if (!lastDate_ || *lastDate_ != modified) {
        lastDateText_ = text(UnixTimeToText(modified));
        lastDate_ = modified;
    }
    return lastDateText_;
}

std::string TFolderReportFormat::separator() const
{
    return asHTML_ ? "<tr><td></td><td></td><td></td><td></td><td></td></tr>" : kTextLineEnd;
}

std::string TFolderReportFormat::tail(bool cancelled, const std::string& footer) const
{
    const std::string cancelText = cancelled ? cancelLine_ : std::string();
    if (asHTML_)
        return "</table></small><br><small>" + cancelText + kHtmlLineEnd + HtmlEscape(footer) + kHtmlLineEnd +
               "</small></body></html>";
    return kTextLineEnd + cancelText + kTextLineEnd + footer + kTextLineEnd;
}

// ---- The report ------------------------------------------------------------------

namespace {

// One listing of an item and everything below it, depth first, each folder's
// files before its subfolders. With a writer every row goes to it at once.
class TFolderReportWalk {
public:
    TFolderReportWalk(TRecovery& engine, const TFolderReportFormat& format, TTextReaderWriter* writer)
        : engine_(engine), format_(format), writer_(writer)
    {
    }

    bool entries(TVolumeItem& item, std::string& text, int32_t depth)
    {
        if (!item.isContainer()) {
            try {
                emit(text, format_.fileRow(item));
                return true;
            } catch (const std::exception& e) {
                engine_.incFatalErrorCounter();
                engine_.ExceptionCaught(e);
                return false;
            }
        }
        emit(text, format_.folderHeading(item.name, item.isDeleted()));
        if (depth >= TVolumeItem::walkMaxDepth) {
            engine_.LogFmt(TLogLevel::Warning, "writeFolderReportEntries: depth limit %d reached at %s", depth,
                           item.name);
            emit(text, format_.separator());
            return true;
        }
        if (item.getChildCount(true) == 0) item.addChildren(nullptr);
        bool counting = false;
        if (engine_.FReportTopCount == 0) {
            engine_.FReportTopCount = item.getChildCount(true);
            counting = engine_.FReportTopCount > 1;
            if (!counting) engine_.FReportTopCount = 0;
            engine_.FProcessedItems = 0;
        }
        for (const bool folders : {false, true}) {
            if (folders) emit(text, format_.separator());
            // In the order the table shows a folder in, whatever order the
            // file system keeps its entries in.
            std::vector<TVolumeItem*> children;
            for (uint32_t i = 0; i < item.getChildCount(true); ++i) {
                TVolumeItem* child = item.getChild(i, true);
                if (child && child->isContainer() == folders) children.push_back(child);
            }
            std::stable_sort(children.begin(), children.end(),
                             [](TVolumeItem* a, TVolumeItem* b) { return compareItems(a, b, false, false, false) < 0; });
            for (TVolumeItem* child : children) {
                const bool goOn = entries(*child, text, depth + 1);
                if (counting) ++engine_.FProcessedItems;
                reportProgress();
                if (!goOn || engine_.cancelled) return false;
            }
        }
        return true;
    }

private:
    void emit(std::string& text, const std::string& row)
    {
        text += row;
        if (!writer_) return;
        writer_->Write(text);
        text.clear();
    }

    void reportProgress()
    {
        if (engine_.cancelled) return;
        const uint64_t count = engine_.FCalcOverAllSizeParams->overAllCount;
        const double percent =
            count > 0 ? static_cast<double>(engine_.FProcessedItems) * 100.0 / static_cast<double>(count) : -1.0;
        engine_.cancelled = !engine_.fireProgress(percent);
    }

    TRecovery& engine_;
    const TFolderReportFormat& format_;
    TTextReaderWriter* writer_;
};

}  // namespace

TRecoveryThread* TRecovery::startCreateFolderReport(const TVolumeItemList& items, TTextReaderWriter* writer,
                                                    const std::string& title, const std::string& footer,
                                                    bool asHTML)
{
    return startThread<TCreateFolderReportRecoveryThread>(items, writer, title, footer, asHTML);
}

void TRecovery::doCreateFolderReport(TVolumeItemList& list, TTextReaderWriter* writer, const std::string& title,
                                     const std::string& footer, bool asHTML)
{
    Log(TLogLevel::Debug, "doCreateFolderReport");
    fireRecoveryInfoMsg(translate("creatingreport"), 1);
    if (!writer || writer->CreationError()) {
        Log(TLogLevel::Error, "RW creation error flag set!");
        return;
    }
    // Rows go to the writer as they are made; the writer is released also
    // when an exception ends the report.
    struct TWriterScope {
        TTextReaderWriter*& active;
        ~TWriterScope() { active = nullptr; }
    } scope{reportWriter_};
    try {
        const TFolderReportFormat format(*this, asHTML);
        writer->Write(format.head(title));
        FReportTopCount = 0;
        cancelled = false;
        reportWriter_ = writer;
        // Files of the list stand under the heading of their folder, with
        // the column row, as the files inside a listed folder do; files of
        // one folder that follow each other share it.
        const TVolumeItem* headedFolder = nullptr;
        bool headed = false;
        for (TVolumeItem* item : list) {
            if (!item) continue;
            std::string text;
            if (item->isContainer()) {
                headed = false;
            } else if (!headed || item->parent != headedFolder) {
                text += item->parent ? format.folderHeading(item->parent->name, item->parent->isDeleted()) : format.columnHeading();
                headedFolder = item->parent;
                headed = true;
            }
            cancelled = !writeFolderReportEntries(item, text, asHTML);
            writer->Write(text);
            if (cancelled) {
                ::vestrel::Log(TLogLevel::Debug, "canceled during saving report list");
                break;
            }
        }
        reportWriter_ = nullptr;
        writer->Write(format.tail(cancelled, footer));
        fireRecoveryInfoMsg(translate("done"), 1);
    } catch (const std::exception& e) {
        incFatalErrorCounter();
        ExceptionCaught(e);
    }
}

bool TRecovery::writeFolderReportEntries(TVolumeItem* item, std::string& text, bool asHTML)
{
    if (!item) return true;
    const TFolderReportFormat format(*this, asHTML);
    return TFolderReportWalk(*this, format, reportWriter_).entries(*item, text, 0);
}

}  // namespace vestrel
