// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/languagewindow.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <exception>

#include "browsers/toolwindowmanners.h"
#include "browsers/windowpictures.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/texts.h"

namespace vestrel {

// Offers the interface languages in a combo box and switches to the chosen one at once. The form
// fills the box from globalLanguage, showing each locale under its own name for itself, and keeps
// the codes in Locales so that an entry's index finds its code. A choice runs ComboBox1Change,
// which sets the locale, renews the window's texts and then calls OnLocaleChanged; the OK button
// just closes the window. Without globalLanguage the box stays empty.
std::string LanguageSelfName(const std::string& code)
{
    struct TSelfName {
        const char* code;
        const char* name;
    };
    static constexpr TSelfName kSelfNames[] = {
        {"ar", "العربية"},        {"cz", "Čeština"},          {"da", "Dansk"},     {"de", "Deutsch"},
        {"el", "Ελληνικά"},        {"en", "English"},          {"es", "Español"},   {"fi", "Suomi"},
        {"fr", "Français"},        {"hu", "Magyar"},           {"it", "Italiano"},  {"iw", "עברית"},
        {"ja", "日本語"},          {"ko", "한국어"},           {"nl", "Nederlands"}, {"no", "Norsk"},
        {"pl", "Polski"},          {"pt", "Português"},        {"ru", "Русский"},   {"sv", "Svenska"},
        {"tr", "Türkçe"},          {"zh_cn", "简体中文"},      {"zh_tw", "繁體中文"},
    };
    // The table holds lower-case codes, so "ZH_CN" finds "zh_cn". The loop compares this copy,
    // while an unknown code goes back to the caller in its first spelling.
    const std::string lowered = AsciiLowerCase(code);
    for (const TSelfName& entry : kSelfNames)
        if (lowered == entry.code) return entry.name;
    return code;
}

TLanguageForm::TLanguageForm(QWidget* parent) : QDialog(parent)
{
    CentreOnEachShowing(*this);
    setObjectName("LanguageForm");
    setModal(true);
    auto* layout = new QHBoxLayout(this);
    Image1 = new QLabel(this);
    layout->addWidget(Image1, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    Label1 = new QLabel(this);
    ComboBox1 = new QComboBox(this);
    ComboBox1->setMinimumWidth(220);
    Button1 = new QPushButton(QStringLiteral("OK"), this);
    Button1->setDefault(true);
    column->addWidget(Label1);
    column->addWidget(ComboBox1);
    column->addStretch(1);
    column->addWidget(Button1, 0, Qt::AlignRight);
    layout->addLayout(column, 1);
    showTexts();
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    try {
        LoadPNG4(Image1, "ico_lang");
        if (globalLanguage) {
            Locales = globalLanguage->Locales();
            for (const std::string& code : Locales) ComboBox1->addItem(QString::fromStdString(LanguageSelfName(code)));
            selectCurrentLocale();
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TLanguageForm.FormCreate: Exception %s", std::string(e.what()));
    }
    // Connected after the list is filled: filling it chooses no language.
    connect(ComboBox1, &QComboBox::currentIndexChanged, this, [this] { ComboBox1Change(); });
}

void TLanguageForm::selectCurrentLocale()
{
    if (!globalLanguage) return;
    // The entry is found by its shown name, since the box holds no codes.
    const std::string current = LanguageSelfName(globalLanguage->Locale());
    // Holds back currentIndexChanged while the index is set. Otherwise showing the present
    // language would run ComboBox1Change and set that language again.
    const QSignalBlocker quiet(ComboBox1);
    for (int i = 0; i < ComboBox1->count(); ++i)
        if (ComboBox1->itemText(i).toStdString() == current) ComboBox1->setCurrentIndex(i);
}

void TLanguageForm::ComboBox1Change()
{
    const int index = ComboBox1->currentIndex();
    // The index is -1 when no entry is chosen, and Locales must not be read with it.
    if (!globalLanguage || index < 0 || index >= static_cast<int>(Locales.size())) return;
    // When setLocale refuses, the texts stay as they are and OnLocaleChanged is not called.
    if (!globalLanguage->setLocale(Locales[static_cast<size_t>(index)])) return;
    showTexts();
    if (OnLocaleChanged) OnLocaleChanged();
}

void TLanguageForm::showTexts()
{
    setWindowTitle(QString::fromStdString(vestrel::tr("language_title")));
    Label1->setText(QString::fromStdString(vestrel::tr("language_choose")));
    // The small window is made wide enough for the whole of its title.
    setMinimumWidth(TitleBarWidth(*this));
}

void TLanguageForm::Button1Click() { accept(); }

}  // namespace vestrel
