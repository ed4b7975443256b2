// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/reportwindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontDialog>
#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRegularExpression>
#include <cstring>
#include <QTextEdit>
#include <QVBoxLayout>

#include "browsers/guardedslot.h"
#include "browsers/propertieswindow.h"
#include "browsers/toolwindowmanners.h"
#include "core/config.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/logging.h"
#include "engine/reporttext.h"
#include "tools/scansummary.h"

namespace vestrel {

namespace {

QString TextFilesFilter() { return QString::fromStdString(vestrel::tr("other_filter_textfiles")) + " (*.txt)"; }

// The language text of a key; Qt's QObject has a tr of its own.
std::string LangText(std::string_view key) { return vestrel::tr(key); }
template <typename... Args>
std::string LangFmt(std::string_view key, const Args&... args)
{
    return vestrel::trFmt(key, args...);
}
QString QLang(std::string_view key) { return QString::fromStdString(vestrel::tr(key)); }
template <typename... Args>
QString QLangFmt(std::string_view key, const Args&... args)
{
    return QString::fromStdString(vestrel::trFmt(key, args...));
}

std::string ConfigText(std::string_view section, std::string_view key)
{
    return globalConfig ? globalConfig->GetValue(section, key, "") : std::string();
}

// A log line as the logger writes it: the time (in any clock format the
// file may hold, 24 or 12 hours), the thread column, the level padded to
// eight characters and ": ".
const QRegularExpression& LogLinePattern()
{
    // Group 1 is the time, group 2 the level, and the match ends just behind ": ", so the rest of
    // the line is the message. For "9:05:12 PM main REPORT  : Found 3" the groups hold "9:05:12
    // PM" and "REPORT", and the message is "Found 3". The thread column must be a single word
    // without spaces, and a time without seconds does not match. Being static, the expression is
    // built once, on the first call.
    static const QRegularExpression pattern(
        "^(\\d{1,2}:\\d{2}:\\d{2}(?: ?[AaPp]\\.?[Mm]\\.?)?)\\s+\\S+\\s+(NONE|REPORT|ERROR|WARNING|INFO|DEBUG|DEBUG2) *: ");
    return pattern;
}

// The longest line read from a log file; a longer one is cut there.
constexpr qint64 MaxLineBytes = 1 << 20;

}  // namespace

// Builds the controls, binds the buttons and menu actions to the handlers, and fills the four
// std::function members with Qt's dialogs. Those members are set here, so a caller replaces them
// after construction; the handlers test them for being empty before they call them.
TFormReport::TFormReport(QWidget* parent) : QDialog(parent)
{
    CentreOnEachShowing(*this);
    Log(TLogLevel::Info, "TFormReport.FormCreate");
    resize(817, 441);
    RichMemo = new QTextEdit(this);
    RichMemo->setReadOnly(true);
    // A long sentence (German runs past 800 pixels) or path wraps at the
    // window's width: nothing lies off to the right. The saved report
    // keeps its lines as they are.
    RichMemo->setLineWrapMode(QTextEdit::WidgetWidth);
    RichMemo->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    RichMemo->setAcceptRichText(false);
    // A fixed pitch keeps columns padded with spaces in line. printTo derives its own font from
    // the one set here.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(10);
    RichMemo->setFont(font);
    RichMemo->setContextMenuPolicy(Qt::CustomContextMenu);
    ButtonSave = new QPushButton(this);
    ButtonOpen = new QPushButton(this);
    ButtonPrint = new QPushButton(this);
    ButtonOk = new QPushButton(this);
    // Enter in the window presses the close button.
    ButtonOk->setDefault(true);
    PopupMenu1 = new QMenu(this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(ButtonSave);
    buttons->addWidget(ButtonOpen);
    buttons->addWidget(ButtonPrint);
    buttons->addStretch();
    buttons->addWidget(ButtonOk);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(RichMemo);
    layout->addLayout(buttons);

    setWindowTitle(QLang("frmreport_caption"));
    ButtonSave->setText(QLang("frmreport_btnsave"));
    ButtonOpen->setText(QLang("frmreport_btnopen"));
    ButtonPrint->setText(QLang("frmreport_btnprint"));
    ButtonOk->setText(QLang("frmreport_btnclose"));
    // Read once, while the window is built. ExtractReport uses it to decide whether unmarked
    // REPORT messages appear in the text.
    ShowInternals = InternalsRequested();
    // Each handler catches what it raises: a window event never ends the program.
    const auto guarded = [](const char* name, std::function<void()> handler) {
        return GuardedSlot(std::string("TFormReport.") + name, std::move(handler));
    };
    QAction* copy = PopupMenu1->addAction(QLang("frmreport_popup_copy"), this,
                                          guarded("MenuItemCopyClick", [this] { MenuItemCopyClick(); }));
    copy->setShortcut(QKeySequence::Copy);
    QAction* save = PopupMenu1->addAction(QLang("frmreport_popup_save"), this, guarded("MenuItemSaveClick", [this] {
                                              Log(TLogLevel::Info, "TFormReport.MenuItemSaveClick:");
                                              SaveReport();
                                          }));
    save->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    QAction* open = PopupMenu1->addAction(QLang("frmreport_popup_open"), this, guarded("MenuItemOpenClick", [this] {
                                              Log(TLogLevel::Info, "TFormReport.MenuItemImportClick:");
                                              Openreport();
                                          }));
    open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    PopupMenu1->addSeparator();
    QAction* font_ = PopupMenu1->addAction(QLang("frmreport_popup_changefont"), this,
                                           guarded("MenuItemChangeFontClick", [this] { MenuItemChangeFontClick(); }));
    font_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    // The actions are added to the dialog as well as to the menu, because shortcuts of actions
    // that live in a closed popup menu alone would not fire. With the window context they work
    // whichever control of the window has the focus.
    for (QAction* action : {copy, save, open, font_}) {
        action->setShortcutContext(Qt::WindowShortcut);
        addAction(action);
    }
    // For a scroll area such as QTextEdit the requested position is in viewport coordinates, so it
    // is the viewport that maps it to the screen.
    connect(RichMemo, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(RichMemo->viewport()->mapToGlobal(at)); });
    connect(ButtonSave, &QPushButton::clicked, this, guarded("ButtonSaveClick", [this] { ButtonSaveClick(); }));
    connect(ButtonOpen, &QPushButton::clicked, this, guarded("ButtonOpenClick", [this] { ButtonOpenClick(); }));
    connect(ButtonPrint, &QPushButton::clicked, this, guarded("ButtonPrintClick", [this] { ButtonPrintClick(); }));
    connect(ButtonOk, &QPushButton::clicked, this, guarded("ButtonOkClick", [this] { ButtonOkClick(); }));

    ChooseSaveFile = [this](const std::string& caption, const std::string& proposed) -> std::optional<std::string> {
        const QString chosen = QFileDialog::getSaveFileName(this, QString::fromStdString(caption),
                                                            QString::fromStdString(proposed), TextFilesFilter());
        // Qt reports a cancelled dialog as an empty name; the callers expect none for that.
        if (chosen.isEmpty()) return std::nullopt;
        return chosen.toStdString();
    };
    ChooseOpenFile = [this](const std::string& caption) -> std::optional<std::string> {
        const QString chosen =
            QFileDialog::getOpenFileName(this, QString::fromStdString(caption), QString(), TextFilesFilter());
        if (chosen.isEmpty()) return std::nullopt;
        return chosen.toStdString();
    };
    // The dialog writes the user's choices straight into the caller's printer object, which
    // PrintReport then prints on.
    ChoosePrinter = [this](QPrinter& printer) {
        QPrintDialog dialog(&printer, this);
        return dialog.exec() == QDialog::Accepted;
    };
    ShowError = [this](const std::string& text) {
        QMessageBox::critical(this, QLang("gui_Error"), QString::fromStdString(text));
    };
    hide();
}

// Hides the window without destroying it: the lines and the file name stay for the next showing.
void TFormReport::ButtonOkClick() { hide(); }

// Takes over the lines and shows them joined with "\n", with none after the last. Saving and
// printing work from lines_ and not from the text box, so the wrapping on screen does not reach
// the file or the paper.
void TFormReport::setLines(std::vector<QString> lines)
{
    lines_ = std::move(lines);
    QString text;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines_[i];
    }
    RichMemo->setPlainText(text);
}

void TFormReport::ShowReport(const std::string& fileName)
{
    LogFileName = fileName;
    // Marks the file as a log of this program's session, which makes ExtractReport add the scan
    // summary; Openreport clears the flag.
    sessionLog_ = true;
    LogFmt(TLogLevel::Info, "TFormReport.ShowReport: showing %s", fileName);
    if (!FileExistsUNC(fileName)) {
        LogFmt(TLogLevel::Error, "TFormReport.ShowReport: %s does not exist!", fileName);
        return;
    }
    show();
    raise();
    // The result is not needed here: after a failed read the text itself ends with the error line.
    ExtractReport();
}

// Gathers the header in lines and the body in entries, because the summary placed between them
// needs facts that are complete only after the whole file has been read. Whatever was read before
// an error is still shown. When the file does not exist, the text already in the window stays as
// it was.
bool TFormReport::ExtractReport()
{
    LogFmt(TLogLevel::Info, "TFormReport.ExtractReport: LogFileName=%s", LogFileName);
    if (!FileExistsUNC(LogFileName)) {
        Log(TLogLevel::Error, "file does not exist!");
        return false;
    }
    std::vector<QString> lines;
    // An exception while a header line is built is logged and costs that line and the header lines
    // after it; the body still follows.
    try {
        lines.push_back(QLang("frmreport_header1"));
        lines.push_back(QLangFmt("frmreport_header2",
                                 QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat).toStdString()));
        lines.push_back(QLangFmt("about_copyright", ConfigText("about", "year") + " " + ConfigText("about", "company")));
        lines.push_back(QString());
        lines.push_back(QLangFmt("frmreport_header3", LogFileName));
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TFormReport.ExtractReport: %s", std::string(e.what()));
    }
    bool error = false;
    std::vector<QString> entries;
    TScanLogFacts facts;
    const QString mark = QString::fromUtf8(kReportEntryMark.data(), static_cast<qsizetype>(kReportEntryMark.size()));
    // Read while the logger may go on appending to it.
    QFile file(QString::fromStdString(LogFileName));
    if (!file.open(QIODevice::ReadOnly)) {
        error = true;
    } else {
        // A line that is no log line continues the message of the log line
        // before it, and goes where that one went; the lines before the first
        // log line (a saved report) are kept.
        bool keeping = true;
        // A line longer than MaxLineBytes comes back in pieces. A later piece normally has no time
        // and level in front, so it is handled as a continuation line.
        while (!file.atEnd()) {
            QByteArray raw = file.readLine(MaxLineBytes);
            // An empty array with an error set is a failed read; a blank line in the file still
            // carries its line end here and passes.
            if (raw.isEmpty() && file.error() != QFileDevice::NoError) {
                error = true;
                break;
            }
            // The order matters: "\n" goes first so that a "\r" before it becomes the last
            // character. Reports written by SaveReport end their lines with "\r\n".
            if (raw.endsWith('\n')) raw.chop(1);
            if (raw.endsWith('\r')) raw.chop(1);
            const QString line = QString::fromUtf8(raw);
            const QRegularExpressionMatch match = LogLinePattern().match(line);
            if (!match.hasMatch()) {
                // A marked line that is no log line counts as an entry even after a skipped
                // message, and the lines that follow it are kept too. The mark itself is cut off.
                if (line.startsWith(mark)) {
                    entries.push_back(line.mid(mark.size()));
                    keeping = true;
                } else if (keeping) {
                    entries.push_back(line);
                }
                continue;
            }
            const QString message = line.mid(match.capturedEnd());
            // From here keeping also decides about the continuation lines of this message. A line
            // of level INFO, for example, sets it to false, and the unmarked lines below it are
            // dropped until the next log line or marked line.
            keeping = match.captured(2) == "REPORT";
            if (!keeping) continue;
            // A marked message is meant for the reader and goes into the entries without its mark.
            // It is not passed to facts, and keeping stays true for its continuation lines.
            if (message.startsWith(mark)) {
                entries.push_back(message.mid(mark.size()));
                continue;
            }
            // An unmarked REPORT message feeds the summary, with its time and text. It appears in
            // the report itself only when ShowInternals is on, and its continuation lines share
            // that fate.
            facts.readReportLine(match.captured(1).toStdString(), message.toStdString());
            keeping = ShowInternals;
            if (keeping) entries.push_back(message);
        }
    }
    // The summary belongs to a session's log. For an opened file it is left out, and the kept
    // lines follow the header directly.
    if (sessionLog_) {
        lines.push_back(QString());
        for (const std::string& line : ScanSummaryLines(engine_, facts)) lines.push_back(QString::fromStdString(line));
        lines.push_back(QString());
        lines.push_back(QLang(entries.empty() ? "frmreport_noentries" : "frmreport_entries"));
    }
    for (QString& entry : entries) lines.push_back(std::move(entry));
    // The last line tells how the reading went: the error text or the footer. The window title
    // names the file only after a good read. As one of the two is always added, lines_ is not
    // empty after this point, which saving and printing rely on.
    if (error) {
        lines.push_back(QLang("frmreport_error"));
        setWindowTitle(QLang("frmreport_caption"));
    } else {
        lines.push_back(QLang("frmreport_footer1"));
        setWindowTitle(QLang("frmreport_caption") + " - " + QString::fromStdString(ShortenPath(LogFileName, 40)));
    }
    setLines(std::move(lines));
    LogFmt(TLogLevel::Info, "TFormReport.ExtractReport: done. Error=%d", error ? 1 : 0);
    return !error;
}

void TFormReport::ButtonSaveClick()
{
    Log(TLogLevel::Info, "TFormReport.ButtonSaveClick");
    SaveReport();
}

// Writes lines_ as UTF-8 to a file the user chooses. Nothing happens without lines, without a
// chooser or when the choice is cancelled.
void TFormReport::SaveReport()
{
    if (lines_.empty() || !ChooseSaveFile) return;
    Log(TLogLevel::Info, "TFormReport.Savereport");
    // The short date and time of a locale may hold characters such as "/" or ":", which cannot
    // stand in a file name on some systems, so the stamp is converted before it becomes part of
    // the proposed name.
    const std::string stamp =
        MakeValidFileName(QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat).toStdString());
    const std::optional<std::string> chosen = ChooseSaveFile(
        LangText("frmreport_savedlg_title"), LangFmt("frmreport_savedlg_filename", stamp) + ".txt");
    if (!chosen || chosen->empty()) return;
    LogFmt(TLogLevel::Info, "TFormReport.SaveReport: saving to %s", *chosen);
    QByteArray text;
    // Each line gets its own "\r\n", the last one included.
    for (const QString& line : lines_) text += line.toUtf8() + "\r\n";
    // A result other than 0 is an error number, which strerror turns into text for the log; the
    // user is told the file name.
    if (const int error = ReplaceFileWhole(*chosen, std::string_view(text.constData(), static_cast<size_t>(text.size())))) {
        LogFmt(TLogLevel::Error, "TFormReport.SaveReport: cannot write %s: %s", *chosen,
               std::string(std::strerror(error)));
        if (ShowError) ShowError(LangFmt("frmreport_saveerror", *chosen));
    }
}

void TFormReport::ButtonOpenClick()
{
    Log(TLogLevel::Info, "TFormReport.ButtonOpenClick");
    Openreport();
}

// Shows a chosen file in place of the current report. The file must exist before LogFileName and
// sessionLog_ change, so a cancelled or missing choice leaves both as they were.
void TFormReport::Openreport()
{
    Log(TLogLevel::Info, "TFormReport.Openreport");
    if (!ChooseOpenFile) return;
    const std::optional<std::string> chosen = ChooseOpenFile(LangText("frmreport_opendlg_title"));
    if (!chosen || chosen->empty()) return;
    if (!FileExistsUNC(*chosen)) {
        if (ShowError) ShowError(LangFmt("frmreport_openerror", *chosen));
        return;
    }
    LogFileName = *chosen;
    sessionLog_ = false;
    // A file that exists but cannot be read gets here: the window then shows the error line, and
    // the message box names the file.
    if (!ExtractReport() && ShowError) ShowError(LangFmt("frmreport_openerror", *chosen));
}

void TFormReport::MenuItemCopyClick()
{
    Log(TLogLevel::Info, "TFormReport.MenuItemCopyClick: copying to clipboard");
    const QString selected = RichMemo->textCursor().selectedText();
    // Without a selection the whole text is copied.
    QString text = selected.isEmpty() ? RichMemo->toPlainText() : selected;
    // A selection ends its lines with the paragraph separator.
    text.replace(QChar::ParagraphSeparator, '\n');
    QApplication::clipboard()->setText(text);
}

void TFormReport::MenuItemChangeFontClick()
{
    Log(TLogLevel::Info, "TFormReport.MenuItemChangeFontClick");
    bool accepted = false;
    // The current font is the dialog's starting point, and accepted tells a choice from a cancel.
    // The chosen font also sets the size of the next printout.
    const QFont font = QFontDialog::getFont(&accepted, RichMemo->font(), this);
    if (accepted) RichMemo->setFont(font);
}

void TFormReport::ButtonPrintClick()
{
    Log(TLogLevel::Info, "TFormReport.ButtonPrintClick");
    PrintReport();
}

// Returns 0 when there are no lines, no chooser, or the printer choice is cancelled; otherwise it
// returns what printTo answers, which can also be 0.
int TFormReport::PrintReport()
{
    if (lines_.empty() || !ChoosePrinter) return 0;
    LogFmt(TLogLevel::Info, "TFormReport.PrintReport: printing %d lines", lines_.size());
    QPrinter printer(QPrinter::HighResolution);
    if (!ChoosePrinter(printer)) return 0;
    const int pages = printTo(printer);
    Log(TLogLevel::Info, "TFormReport.PrintReport: done");
    return pages;
}

// Prints in two passes over lines_: the first assigns a page to each line and counts the pages,
// the second draws. lines_ must hold at least one line, since the first one is drawn as the title;
// PrintReport checks that before calling.
int TFormReport::printTo(QPrinter& printer)
{
    QPainter painter;
    if (!painter.begin(&printer)) {
        Log(TLogLevel::Error, "TFormReport.PrintReport: the printer cannot be opened");
        if (ShowError) ShowError(LangText("frmreport_error"));
        return 0;
    }
    QFont font = RichMemo->font();
    // Paper gets a font three points smaller than the screen, 7 for 10. The test keeps the result
    // at 1 or more, and it leaves a font sized in pixels alone, as its point size reads -1.
    if (font.pointSizeF() >= 4) font.setPointSizeF(font.pointSizeF() - 3);
    painter.setFont(font);
    // All measures from here on are in the printer's own pixels, and the margins are whole
    // percentages of them. A page 4800 wide and 7000 high gets margins of 672 left, 480 right, 350
    // at the top and 560 at the bottom.
    const int width = painter.device()->width();
    const int height = painter.device()->height();
    const int h = std::max(1, QFontMetrics(font, painter.device()).height());
    const int left = width * 14 / 100;
    const int right = width * 10 / 100;
    const int top = height * 5 / 100;
    const int bottom = height * 8 / 100;
    QFont titleFont = font;
    titleFont.setPointSize(16);
    titleFont.setBold(true);
    titleFont.setStrikeOut(true);
    // The title takes twice its own line height, which leaves a gap before the second line of the
    // report.
    const int titleStep = 2 * std::max(1, QFontMetrics(titleFont, painter.device()).height());
    // A page holds at least ten lines, or nothing is printed.
    if (10 * h + top + bottom >= height) {
        painter.end();
        LogFmt(TLogLevel::Warning, "TFormReport.PrintReport: a page of %d pixels holds fewer than ten lines", height);
        return 0;
    }
    // The layout first: the page of every line, so that the count in the
    // page numbers is the count printed. The title stands on the first page.
    std::vector<int> pageOfLine(lines_.size(), 0);
    int pages = 1;
    {
        int y = titleStep;
        for (size_t i = 1; i < lines_.size(); ++i) {
            // A line moves to a new page when its lower edge would enter the bottom margin. With
            // height 7000, top 350, bottom 560, h 100 and titleStep 500, y may reach 5990: the
            // first page takes 55 lines below the title and later pages take 60, so a report of
            // 120 lines needs 3 pages.
            if (top + y + h + bottom > height) {
                ++pages;
                y = 0;
            }
            pageOfLine[i] = pages - 1;
            y += h;
        }
    }
    const auto pageNumber = [&](int page) {
        // Places the baseline of the number one line height below the text area, right-aligned to
        // the right margin. It uses the painter's current font, so that must be the text font when
        // this is called.
        const QRect box(0, height - bottom + h - QFontMetrics(font, painter.device()).ascent(), width - right, h * 2);
        painter.drawText(box, Qt::AlignRight | Qt::AlignTop, QString("%1/%2").arg(page).arg(pages));
    };
    const QFontMetrics metrics(font, painter.device());
    // Comes before the switch to the title font, so that the first page number is drawn like the
    // others.
    pageNumber(1);
    painter.setFont(titleFont);
    // drawText takes the baseline, so the ascent is added to the top edge here and for the lines
    // below.
    painter.drawText(left, top + QFontMetrics(titleFont, painter.device()).ascent(), lines_.front());
    painter.setFont(font);
    int y = titleStep;
    int page = 0;
    for (size_t i = 1; i < lines_.size(); ++i) {
        // page counts from 0 like pageOfLine, while the printed number counts from 1. The steps of
        // y must stay the same as in the layout loop above, or lines would run past the page they
        // were assigned to.
        if (pageOfLine[i] != page) {
            printer.newPage();
            page = pageOfLine[i];
            y = 0;
            pageNumber(page + 1);
        }
        painter.drawText(left, top + y + metrics.ascent(), lines_[i]);
        y += h;
    }
    painter.end();
    LogFmt(TLogLevel::Info, "TFormReport.PrintReport: %d lines on %d pages", lines_.size(), pages);
    return pages;
}

}  // namespace vestrel
