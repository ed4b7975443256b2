// SPDX-License-Identifier: GPL-3.0-or-later
// TFormWipeReport: shows the report the engine wrote while it wiped chosen
// files, and saves it as a file.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QPlainTextEdit;
class QPushButton;

namespace vestrel {

class TStream;

class TFormWipeReport : public QDialog {
    Q_OBJECT
public:
    // The most of a report that is shown and saved; a wipe's report is a
    // few lines per item.
    static constexpr int64_t MaxReportBytes = 64 * 1024 * 1024;

    explicit TFormWipeReport(QWidget* parent = nullptr);

    // Loads the report (the stream stays the caller's) and shows the window
    // modally; answers the modal result.
    int ShowModalReport(TStream* stream, const std::string& wipeDate);
    // What ShowModalReport does before the window is shown.
    void loadReport(TStream* stream, const std::string& wipeDate);
    // The name offered for the report: one valid file-name component.
    std::string proposedFileName() const;
    // The lines shown.
    std::vector<std::string> lines() const;

    void ButtonCloseClick();
    void ButtonSaveReportClick();

    // The save dialog (caption, folder, proposed name) -> the chosen file,
    // none when cancelled; the error message; the file manager showing the
    // saved file. Qt's dialogs and the desktop unless a test sets its own.
    std::function<std::optional<std::string>(const std::string&, const std::string&, const std::string&)>
        ChooseSaveFile;
    std::function<void(const std::string& text)> ShowError;
    std::function<void(const std::string& path)> ShowInFolder;

private:
    QPlainTextEdit* Memo1 = nullptr;
    QPushButton* ButtonSaveReport = nullptr;
    QPushButton* ButtonClose = nullptr;
    TStream* ReportStream = nullptr;  // not owned
    std::string WipeDate;
};

}  // namespace vestrel
