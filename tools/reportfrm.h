// TFormReport: the scan report, drawn from the program's log file: a
// header, every line logged at level REPORT with the continuation lines of
// its message (and every other line that is no log line, so that a saved
// report reads back whole), and a footer. The window saves, opens, copies
// and prints it.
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

class TFormReport : public QDialog {
    Q_OBJECT
public:
    explicit TFormReport(QWidget* parent = nullptr);

    // Shows the window with the report of the file; an ERROR line and
    // nothing shown when the file does not exist.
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
    void MenuItemCopyClick();
    void MenuItemChangeFontClick();

    // Whether a line of a log file enters the report: every line that is
    // not a log line as the logger writes it, and the log lines of level
    // REPORT.
    static bool KeepsLine(const QString& line);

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
    QMenu* PopupMenu1 = nullptr;
    std::string LogFileName;
    std::vector<QString> lines_;
};

}  // namespace vestrel
