// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/wipereportwindow.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <cstring>
#include <QVBoxLayout>
#include <vector>

#include "browsers/toolwindowmanners.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/programenvironment.h"
#include "core/streams.h"

namespace vestrel {

namespace {

// The language text of a key; Qt's QObject has a tr of its own.
std::string LangText(std::string_view key) { return vestrel::tr(key); }
template <typename... Args>
std::string LangFmt(std::string_view key, const Args&... args)
{
    return vestrel::trFmt(key, args...);
}
QString QLang(std::string_view key) { return QString::fromStdString(vestrel::tr(key)); }

// The report from its start, at most MaxReportBytes of it.
std::string ReadReport(TStream& stream)
{
    std::string text;
    // Each read starts at the beginning, so showing the report does not leave a later save with an
    // empty rest. A stream that cannot seek gives an empty text.
    if (stream.Seek(0, TSeekOrigin::Beginning) < 0) return text;
    char buffer[65536];
    // The size is tested before a block is read, so the last block can pass the limit; the resize
    // after the loop cuts off the excess.
    while (static_cast<int64_t>(text.size()) < TFormWipeReport::MaxReportBytes) {
        const int32_t got = stream.Read(buffer, sizeof buffer);
        // The end of the stream and a read error both stop here, and the text read so far is kept.
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    if (static_cast<int64_t>(text.size()) > TFormWipeReport::MaxReportBytes)
        text.resize(static_cast<size_t>(TFormWipeReport::MaxReportBytes));
    return text;
}

}  // namespace

// Lays out a read-only text view above the two buttons, then fills ChooseSaveFile, ShowError and
// ShowInFolder with default routines. The save handler calls through these members, so others can
// be put in their place once the window is built.
TFormWipeReport::TFormWipeReport(QWidget* parent) : QDialog(parent)
{
    CentreOnEachShowing(*this);
    resize(640, 480);
    Memo1 = new QPlainTextEdit(this);
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    ButtonSaveReport = new QPushButton(this);
    ButtonClose = new QPushButton(this);
    ButtonClose->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(ButtonSaveReport);
    buttons->addStretch();
    buttons->addWidget(ButtonClose);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Memo1);
    layout->addLayout(buttons);
    setWindowTitle(QLang("wipe_reportformcaption"));
    ButtonSaveReport->setText(QLang("wipe_savereport"));
    ButtonClose->setText(QLang("wipe_close"));

    ChooseSaveFile = [this](const std::string& caption, const std::string& folder,
                            const std::string& name) -> std::optional<std::string> {
        const QString chosen = QFileDialog::getSaveFileName(this, QString::fromStdString(caption),
                                                            QString::fromStdString(folder + "/" + name));
        if (chosen.isEmpty()) return std::nullopt;
        return chosen.toStdString();
    };
    ShowError = [this](const std::string& text) {
        QMessageBox::critical(this, QLang("gui_Error"), QString::fromStdString(text));
    };
    ShowInFolder = [](const std::string& path) { ShowInExplorer(path); };

    connect(ButtonClose, &QPushButton::clicked, this, [this] { ButtonCloseClick(); });
    connect(ButtonSaveReport, &QPushButton::clicked, this, [this] {
        // An exception must not leave a slot, because Qt's event loop does not carry it further;
        // it is logged here and the window stays open.
        try {
            ButtonSaveReportClick();
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "TFormWipeReport.ButtonSaveReportClick: %s", std::string(e.what()));
        }
    });
}

void TFormWipeReport::loadReport(TStream* stream, const std::string& wipeDate)
{
    // Just the pointer is kept, and saving reads the stream again, so the stream must outlive
    // every use of the save button.
    ReportStream = stream;
    WipeDate = wipeDate;
    LogFmt(TLogLevel::Info, "TFormWipeReport.ShowModalReport: Stream.size=%d; wipeDate=%s",
           stream ? stream->GetSize() : 0, wipeDate);
    Memo1->clear();
    if (!stream) return;
    try {
        QString text = QString::fromUtf8(ReadReport(*stream));
        // Line ends are made uniform and one closing line break is dropped, so a report of two
        // lines that ends in a break shows two lines and no empty third. This changes the view
        // alone, not what is saved.
        text.replace("\r\n", "\n");
        if (text.endsWith('\n')) text.chop(1);
        Memo1->setPlainText(text);
    } catch (const std::exception& e) {
        // A failed read is logged and goes no further, so ShowModalReport still opens the window,
        // with an empty view.
        LogFmt(TLogLevel::Error, "TFormWipeReport.ShowModalReport: %s", std::string(e.what()));
    }
}

int TFormWipeReport::ShowModalReport(TStream* stream, const std::string& wipeDate)
{
    loadReport(stream, wipeDate);
    return exec();
}

std::vector<std::string> TFormWipeReport::lines() const
{
    std::vector<std::string> result;
    // Splitting an empty text would give one empty line, so an empty view is answered with no
    // lines beforehand.
    if (Memo1->document()->isEmpty()) return result;
    for (const QString& line : Memo1->toPlainText().split('\n')) result.push_back(line.toStdString());
    return result;
}

std::string TFormWipeReport::proposedFileName() const
{
    // The date is put into the translated pattern first, so that the check for a valid file name
    // covers both.
    return MakeValidFileName(LangFmt("wipe_report_filename", WipeDate));
}

void TFormWipeReport::ButtonCloseClick()
{
    setResult(QDialog::Accepted);
    accept();
}

void TFormWipeReport::ButtonSaveReportClick()
{
    if (!ChooseSaveFile) return;
    const std::optional<std::string> chosen =
        ChooseSaveFile(LangText("other_choosedestfolder"), GetHomeFolder(), proposedFileName());
    if (!chosen || chosen->empty()) return;
    // Closing slashes are stripped from the copy, so "/a/b//" becomes "/a/b", while a lone "/"
    // stays.
    std::string path = *chosen;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    LogFmt(TLogLevel::Info, "TFormWipeReport.ButtonSaveReportClick: saving wipe report to %s", path);
    // Taken from the stream and not from the view, so the saved bytes keep their line ends, up to
    // the size limit. With no stream the file is written empty.
    const std::string report = ReportStream ? ReadReport(*ReportStream) : std::string();
    // An existing report is replaced whole or stays as it was.
    if (const int error = ReplaceFileWhole(path, report)) {
        LogFmt(TLogLevel::Error, "TFormWipeReport.ButtonSaveReportClick: cannot write %s: %s", path,
               std::string(std::strerror(error)));
        if (ShowError) ShowError(LangFmt("wipe_saveerror", path));
        return;
    }
    // An empty report has replaced the file by now, but it is logged as an error and the folder is
    // not shown.
    if (!report.empty()) {
        if (ShowInFolder) ShowInFolder(path);
    } else {
        LogFmt(TLogLevel::Error, "TFormWipeReport.ButtonSaveReportClick: Error saving files to %s, bytesCopied=%d",
               path, 0);
    }
}

}  // namespace vestrel
