// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/folderreport.h"

#include <algorithm>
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
    const uint32_t modified = item.getDateModified();
    const std::string date = modified != 0 ? text(UnixTimeToText(modified)) : notAvailable_;
    const int64_t id = item.getID();
    std::string type = item.isDeleted() ? deletedFileType_ : fileType_;
    if (const std::string mark = engine_.damagedMark(item); !mark.empty()) type += text(" (" + mark + ")");
    if (asHTML_)
        return Format("<tr> <td><small>%s</small></td><td><small>%s</small></td><td><small>%s</small></td>"
                      "<td><small>%s</small></td><td><small>%d</small></td> </tr>",
                      name, size, type, date, id);
    return Format(kTextColumns, name, size, type, date, std::to_string(id)) + kTextLineEnd;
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
