// SPDX-License-Identifier: GPL-3.0-or-later
// The questions and choices the window puts to the user, behind one
// interface so that a test can answer them. The Qt form shows message boxes
// and the folder dialog.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QFileDialog;
class QWidget;

namespace vestrel {

enum class TPromptKind { Information, Warning, Error, Confirmation };
// None: the dialog was closed without a button.
enum class TPromptButton { None, OK, Yes, No, YesToAll, NoToAll, Cancel, Ignore };

class IUserPrompt {
public:
    virtual ~IUserPrompt() = default;
    // Caption and text are shown as given; the buttons in their order.
    virtual TPromptButton ask(TPromptKind kind, const std::string& caption, const std::string& text,
                              const std::vector<TPromptButton>& buttons) = 0;
    // A folder, or none when the user cancelled.
    virtual std::optional<std::string> chooseFolder(const std::string& caption, const std::string& start) = 0;
    // A file to write, named in the save dialog (it need not exist), or none
    // when the user cancelled. The dialog starts in folder with the name given.
    virtual std::optional<std::string> chooseSaveFile(const std::string& caption, const std::string& folder,
                                                      const std::string& fileName, const std::string& defaultSuffix)
    {
        (void)caption, (void)folder, (void)fileName, (void)defaultSuffix;
        return std::nullopt;
    }
    // An existing file to read, or none when the user cancelled. filters are
    // the dialog's name filters ("Disk images (*.img *.dd)"), the first one
    // chosen at the start.
    virtual std::optional<std::string> chooseOpenFile(const std::string& caption, const std::string& folder,
                                                      const std::string& fileName,
                                                      const std::vector<std::string>& filters)
    {
        (void)caption, (void)folder, (void)fileName, (void)filters;
        return std::nullopt;
    }
};

class TQtUserPrompt final : public IUserPrompt {
public:
    explicit TQtUserPrompt(QWidget* parent) : parent_(parent) {}
    TPromptButton ask(TPromptKind kind, const std::string& caption, const std::string& text,
                      const std::vector<TPromptButton>& buttons) override;
    std::optional<std::string> chooseFolder(const std::string& caption, const std::string& start) override;
    std::optional<std::string> chooseSaveFile(const std::string& caption, const std::string& folder,
                                              const std::string& fileName, const std::string& defaultSuffix) override;
    std::optional<std::string> chooseOpenFile(const std::string& caption, const std::string& folder,
                                              const std::string& fileName,
                                              const std::vector<std::string>& filters) override;

    // Called once a save-file dialog shows, for a test to act in it.
    std::function<void(QFileDialog& dialog)> onSaveDialogShown;

private:
    QWidget* parent_;
};

}  // namespace vestrel
