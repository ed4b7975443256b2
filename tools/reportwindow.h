// SPDX-License-Identifier: GPL-3.0-or-later
// TFormReport: the scan report, drawn from the program's log file: a
// header, a summary of the session's scan (see scansummary.h), the entries
// the user added to the report (logged at level REPORT behind the entry
// mark, with the continuation lines of their messages; every line before the
// first log line is kept too, so that a saved report reads back whole), and
// a footer. The program's own REPORT lines join them only while internals
// are shown. The window saves, opens, copies and prints it.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QMenu;
class QPrinter;
class QPushButton;
class QTextEdit;

namespace vestrel {

class TRecovery;

class TFormReport : public QDialog {
    Q_OBJECT
public:
    explicit TFormReport(QWidget* parent = nullptr);

    // The engine whose scan the summary tells; not owned, may be null.
    void setEngine(TRecovery* engine) { engine_ = engine; }
    // Shows the window with the report of the session's log file; an ERROR
    // line and nothing shown when the file does not exist.
    void ShowReport(const std::string& fileName);
    // Rebuilds the text from LogFileName; false when it could not be read.
    bool ExtractReport();
    void SaveReport();
    void Openreport();
    // The pages printed; 0 when nothing was printed.
    int PrintReport();
    // Lays the report out on the printer's pages and prints it; answers the
    // pages printed. The page numbers read "n/pages" with the same count.
    int printTo(QPrinter& printer);

    void ButtonSaveClick();
    void ButtonOpenClick();
    void ButtonPrintClick();
    void ButtonOkClick();
    void MenuItemCopyClick();
    void MenuItemChangeFontClick();

    // The program's own REPORT lines (scan parameters, build, system) join
    // the user's entries; off unless the program was started with -debug.
    bool ShowInternals = false;

    const std::vector<QString>& lines() const { return lines_; }
    const std::string& logFileName() const { return LogFileName; }
    QTextEdit* memo() const { return RichMemo; }

    // The dialogs and messages; Qt's unless a test sets its own. The file
    // choosers answer none when cancelled, the printer choice false.
    std::function<std::optional<std::string>(const std::string& caption, const std::string& proposed)> ChooseSaveFile;
    std::function<std::optional<std::string>(const std::string& caption)> ChooseOpenFile;
    std::function<bool(QPrinter& printer)> ChoosePrinter;
    std::function<void(const std::string& text)> ShowError;

private:
    void setLines(std::vector<QString> lines);

    QTextEdit* RichMemo = nullptr;
    QPushButton* ButtonSave = nullptr;
    QPushButton* ButtonOpen = nullptr;
    QPushButton* ButtonPrint = nullptr;
    // The default button: Return closes the window as Escape does.
    QPushButton* ButtonOk = nullptr;
    QMenu* PopupMenu1 = nullptr;
    std::string LogFileName;
    // The log file is the session's own: the summary then stands above it.
    bool sessionLog_ = false;
    TRecovery* engine_ = nullptr;
    std::vector<QString> lines_;
};

}  // namespace vestrel
