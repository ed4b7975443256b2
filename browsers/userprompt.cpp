// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/userprompt.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>
#include <QMessageBox>
#include <QPushButton>
#include <map>

#include "browsers/texts.h"
#include "browsers/toolwindowmanners.h"

namespace vestrel {

namespace {

// The text for each button is looked up under this key in ask. None is no button to show, so it
// has no key.
const char* ButtonKey(TPromptButton button)
{
    switch (button) {
    case TPromptButton::OK: return "gui_OK";
    case TPromptButton::Yes: return "gui_Yes";
    case TPromptButton::No: return "gui_No";
    case TPromptButton::YesToAll: return "gui_YesToAll";
    case TPromptButton::NoToAll: return "gui_NoToAll";
    case TPromptButton::Cancel: return "gui_Cancel";
    case TPromptButton::Ignore: return "gui_Ignore";
    case TPromptButton::None: break;
    }
    return "";
}

// The role decides where Qt places the button and which one Escape or the close box stands for: a
// single RejectRole button, else a single NoRole one. With Yes and No, closing the box therefore
// answers No; with Cancel added it answers Cancel.
QMessageBox::ButtonRole RoleOf(TPromptButton button)
{
    switch (button) {
    case TPromptButton::No:
    case TPromptButton::NoToAll: return QMessageBox::NoRole;
    case TPromptButton::Cancel: return QMessageBox::RejectRole;
    case TPromptButton::Ignore: return QMessageBox::DestructiveRole;
    default: return QMessageBox::YesRole;
    }
}

// A save-file dialog that takes what the name field says: a folder typed
// there means the offered name in that folder, where the plain dialog only
// changes into it and leaves Save without a name.
class TSaveFileDialog final : public QFileDialog {
public:
    TSaveFileDialog(QWidget* parent, const QString& caption, const QString& folder, const QString& offeredName)
        : QFileDialog(parent, caption, folder), offeredName_(offeredName)
    {
        setAcceptMode(QFileDialog::AcceptSave);
        setFileMode(QFileDialog::AnyFile);
        // Changed into a folder, the offered name stands in it again.
        if (!offeredName_.isEmpty())
            connect(this, &QFileDialog::directoryEntered, this, [this] { selectFile(offeredName_); });
    }

    // Ends the dialog with QDialog::accept where the typed text alone settles the path, since
    // QFileDialog's own accept would enter a typed folder instead of closing. With /data showing
    // and a.img offered, typing sub gives /data/sub/a.img if that folder exists, else the file
    // /data/sub.
    void accept() override
    {
        // The name field as typed is the answer: a folder there is the
        // folder to save in under the offered name, a file the file.
        const auto* name = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        // Without a field of that name the text counts as empty, and the plain accept at the end
        // decides.
        const QString typed = name ? name->text().trimmed() : QString();
        if (!typed.isEmpty()) {
            // A relative name belongs to the folder the dialog shows, not to the program's working
            // directory.
            QString path = QFileInfo(typed).isAbsolute() ? typed : directory().filePath(typed);
            if (QFileInfo(path).isDir()) {
                if (!offeredName_.isEmpty()) {
                    chosen_ = QDir(path).filePath(offeredName_);
                    QDialog::accept();
                    return;
                }
            } else if (QFileInfo(QFileInfo(path).absolutePath()).isDir()) {
                // With the default suffix txt, report becomes report.txt, while report.csv keeps
                // its own.
                if (!defaultSuffix().isEmpty() && QFileInfo(path).suffix().isEmpty()) path += "." + defaultSuffix();
                chosen_ = QDir::cleanPath(path);
                QDialog::accept();
                return;
            }
        }
        // Left to Qt: an empty field, a folder with no name to offer, and a path whose parent
        // folder does not exist. chosen_ stays empty then.
        QFileDialog::accept();
    }

    // The path chosen; "" when the dialog was cancelled.
    QString chosen() const
    {
        if (result() != QDialog::Accepted) return {};
        // Filled only where accept settled the path itself; otherwise Qt's selection holds the
        // answer.
        if (!chosen_.isEmpty()) return chosen_;
        return selectedFiles().isEmpty() ? QString() : selectedFiles().front();
    }

private:
    QString offeredName_;
    QString chosen_;
};

}  // namespace

TPromptButton TQtUserPrompt::ask(TPromptKind kind, const std::string& caption, const std::string& text,
                                 const std::vector<TPromptButton>& buttons)
{
    QMessageBox box(parent_);
    box.setWindowTitle(QString::fromStdString(caption));
    KeepTitleWhole(box);
    box.setText(QString::fromStdString(text));
    // Otherwise Qt guesses the format, and a text with tags in it could be shown as rich text.
    box.setTextFormat(Qt::PlainText);
    switch (kind) {
    case TPromptKind::Information: box.setIcon(QMessageBox::Information); break;
    case TPromptKind::Warning: box.setIcon(QMessageBox::Warning); break;
    case TPromptKind::Error: box.setIcon(QMessageBox::Critical); break;
    case TPromptKind::Confirmation: box.setIcon(QMessageBox::Question); break;
    }
    std::map<QAbstractButton*, TPromptButton> answers;
    for (TPromptButton button : buttons)
        answers[box.addButton(QString::fromStdString(Translate(ButtonKey(button))), RoleOf(button))] = button;
    box.exec();
    // The return value of exec does not name a button added by text and role, so the clicked
    // pointer is looked up instead. A null pointer, or the OK button Qt adds by itself when
    // buttons is empty, is not in the map and gives None.
    const auto found = answers.find(box.clickedButton());
    return found == answers.end() ? TPromptButton::None : found->second;
}

std::optional<std::string> TQtUserPrompt::chooseFolder(const std::string& caption, const std::string& start)
{
    const QString folder =
        QFileDialog::getExistingDirectory(parent_, QString::fromStdString(caption), QString::fromStdString(start));
    if (folder.isEmpty()) return std::nullopt;
    return folder.toStdString();
}

std::optional<std::string> TQtUserPrompt::chooseSaveFile(const std::string& caption, const std::string& folder,
                                                         const std::string& fileName, const std::string& defaultSuffix)
{
    TSaveFileDialog dialog(parent_, QString::fromStdString(caption), QString::fromStdString(folder),
                           QString::fromStdString(fileName));
    dialog.setViewMode(QFileDialog::Detail);
    // The user names a file in the folder to write to; no question about an
    // existing file, the commands decide what happens to it.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (!defaultSuffix.empty()) dialog.setDefaultSuffix(QString::fromStdString(defaultSuffix));
    // Fills the name field for the start folder; the directoryEntered handler serves only later
    // changes of folder.
    dialog.selectFile(QString::fromStdString(fileName));
    // The zero timer waits for the event loop that exec starts, so the callback meets a dialog
    // already showing. With the dialog as its context, it cannot fire once the dialog is gone.
    if (onSaveDialogShown) QTimer::singleShot(0, &dialog, [&dialog, this] { onSaveDialogShown(dialog); });
    dialog.exec();
    const QString chosen = dialog.chosen();
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.toStdString();
}

std::optional<std::string> TQtUserPrompt::chooseOpenFile(const std::string& caption, const std::string& folder,
                                                         const std::string& fileName,
                                                         const std::vector<std::string>& filters)
{
    QFileDialog dialog(parent_, QString::fromStdString(caption), QString::fromStdString(folder));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // In this mode Qt does not accept a name that does not exist.
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setViewMode(QFileDialog::Detail);
    QStringList names;
    for (const std::string& filter : filters) names.append(QString::fromStdString(filter));
    if (!names.isEmpty()) dialog.setNameFilters(names);
    if (!fileName.empty()) dialog.selectFile(QString::fromStdString(fileName));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front().toStdString();
}

}  // namespace vestrel
