// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/toolprompts.h"

#include <QFileDialog>
#include <QMessageBox>

#include "browsers/toolwindowmanners.h"
#include "core/lang.h"

namespace vestrel {

// Builds the two prompt routines from Qt's modal dialogs. Each captures just the parent pointer
// and creates its dialog when called, so a parent that is given must stay alive for as long as the
// routines are used, and a call returns after the user has closed the dialog.
TToolPrompts TToolPrompts::Dialogs(QWidget* parent)
{
    TToolPrompts prompts;
    prompts.message = [parent](TToolMessageKind kind, const std::string& caption, const std::string& text) {
        QMessageBox box(kind == TToolMessageKind::Error ? QMessageBox::Critical : QMessageBox::Information,
                        QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::NoButton, parent);
        KeepTitleWhole(box);
        box.addButton(QString::fromStdString(vestrel::tr("gui_OK")), QMessageBox::AcceptRole);
        box.exec();
    };
    prompts.chooseSaveFile = [parent](const std::string& fileName,
                                      const std::string& defaultSuffix) -> std::optional<std::string> {
        QFileDialog dialog(parent);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(QString::fromStdString(defaultSuffix));
        dialog.selectFile(QString::fromStdString(fileName));
        // A cancelled dialog and an empty selection both give no value, so the caller has a single
        // case to test.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return dialog.selectedFiles().front().toStdString();
    };
    return prompts;
}

}  // namespace vestrel
