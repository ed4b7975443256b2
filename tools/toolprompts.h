// SPDX-License-Identifier: GPL-3.0-or-later
// The messages and file choices the tool windows put to the user, as
// replaceable routines: the windows show Qt's message boxes and save dialog,
// and a test answers in their place.
#pragma once

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace vestrel {

enum class TToolMessageKind { Information, Error };

struct TToolPrompts {
    // Shows a translated caption and a text with one OK button.
    std::function<void(TToolMessageKind kind, const std::string& caption, const std::string& text)> message;
    // The file to write, proposed under fileName; none when the user cancelled.
    std::function<std::optional<std::string>(const std::string& fileName, const std::string& defaultSuffix)>
        chooseSaveFile;

    // Message boxes and the save dialog over the parent window.
    static TToolPrompts Dialogs(QWidget* parent);
};

}  // namespace vestrel
