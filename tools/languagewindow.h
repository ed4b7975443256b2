// SPDX-License-Identifier: GPL-3.0-or-later
// TLanguageForm: the choice of the user interface's language among the
// language files of the program's "lang" folder. Choosing an entry switches
// the language at once. Each entry names its language in that language, so
// a user finds their own whatever language the window shows now.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;

namespace vestrel {

// The language's name for itself ("Deutsch" for "de"); a code the program
// knows no name for stands as it is.
std::string LanguageSelfName(const std::string& code);

class TLanguageForm : public QDialog {
    Q_OBJECT
public:
    explicit TLanguageForm(QWidget* parent = nullptr);

    // The chosen entry's locale becomes the language.
    void ComboBox1Change();
    void Button1Click();
    // Shows the language in force as the chosen entry, without choosing.
    void selectCurrentLocale();
    // The window's own texts, in the language in force.
    void showTexts();

    // Told after each language change that an entry made.
    std::function<void()> OnLocaleChanged;

    QLabel* Image1 = nullptr;
    QLabel* Label1 = nullptr;
    QComboBox* ComboBox1 = nullptr;
    QPushButton* Button1 = nullptr;
    // The locale codes of the entries, in their order.
    std::vector<std::string> Locales;
};

}  // namespace vestrel
