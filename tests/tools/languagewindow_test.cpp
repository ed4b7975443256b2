// SPDX-License-Identifier: GPL-3.0-or-later
// The language window over a language folder of its own: one entry per
// language file, the current one chosen, and a choice that switches the
// texts before OK is pressed.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/lang.h"
#include "support/testsupport.h"
#include "tools/languagewindow.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

class LanguageFormTest : public ::testing::Test {
protected:
    void writeLanguage(const std::string& locale, const std::string& text)
    {
        fs::create_directories(dir / "lang");
        std::ofstream(dir / "lang" / (locale + ".lif")) << "[main]\nwiz_continue=" << text << "\n";
    }
    void point()
    {
        globalLanguage->setliffoldername("lang", {"-lang", "en"}, dir.path().string() + "/");
    }
    ~LanguageFormTest() override
    {
        globalLanguage->setliffoldername("lang", {"-lang", "en"}, std::string(VESTREL_SOURCE_DIR) + "/resources/");
    }
    test::TempDir dir;
};

TEST_F(LanguageFormTest, OnlyEnglishGivesOneChosenEntry)
{
    writeLanguage("en", "Continue");
    point();
    TLanguageForm form;
    ASSERT_EQ(form.ComboBox1->count(), 1);
    EXPECT_EQ(form.ComboBox1->currentIndex(), 0);
    EXPECT_EQ(form.ComboBox1->itemText(0).toStdString(), LanguageSelfName("en"));
}

TEST_F(LanguageFormTest, ChoosingAnEntrySwitchesTheLanguageAtOnce)
{
    writeLanguage("en", "Continue");
    writeLanguage("de", "Weiter");
    point();
    TLanguageForm form;
    ASSERT_EQ(form.ComboBox1->count(), 2);
    EXPECT_EQ(form.ComboBox1->currentText().toStdString(), LanguageSelfName("en"));
    EXPECT_EQ(vestrel::tr("wiz_continue"), "Continue");
    const int german = form.ComboBox1->findText(QString::fromStdString(LanguageSelfName("de")));
    ASSERT_GE(german, 0);
    form.ComboBox1->setCurrentIndex(german);
    EXPECT_EQ(globalLanguage->Locale(), "de");
    EXPECT_EQ(vestrel::tr("wiz_continue"), "Weiter") << "before OK";
    // Closed by its system menu, the window keeps the language last chosen.
    form.reject();
    EXPECT_EQ(vestrel::tr("wiz_continue"), "Weiter");
}

// Each language is listed by its own name, whichever language is in force, so
// a user who reads none of the others finds theirs; the window's own texts
// follow the choice.
TEST_F(LanguageFormTest, EachLanguageNamesItselfAndTheWindowFollowsTheChoice)
{
    writeLanguage("en", "Continue\nlanguage_title=Language selection\nlanguage_choose=Choose:");
    writeLanguage("de", "Weiter\nlanguage_title=Sprachauswahl\nlanguage_choose=Wählen:");
    writeLanguage("fr", "Continuer");
    point();
    TLanguageForm form;
    std::vector<std::string> entries;
    for (int i = 0; i < form.ComboBox1->count(); ++i) entries.push_back(form.ComboBox1->itemText(i).toStdString());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"Deutsch", "English", "Français"}));
    EXPECT_EQ(form.windowTitle().toStdString(), "Language selection");
    form.ComboBox1->setCurrentIndex(form.ComboBox1->findText("Deutsch"));
    EXPECT_EQ(form.windowTitle().toStdString(), "Sprachauswahl");
    EXPECT_EQ(form.Label1->text().toStdString(), "Wählen:");
    EXPECT_GE(form.ComboBox1->findText("English"), 0) << "the entries keep their own names";
    EXPECT_EQ(LanguageSelfName("XX"), "XX") << "an unknown code stands as it is";
}

// The window is small: a title with the program's name after it, as the
// window manager writes it in bold, was cut. The window is as wide as that
// title in either language.
TEST_F(LanguageFormTest, TheWindowIsWideEnoughForItsWholeTitle)
{
    writeLanguage("en", "Continue\nlanguage_title=Language selection");
    writeLanguage("de", "Weiter\nlanguage_title=Die Auswahl der Sprache des Programms");
    point();
    const QString displayName = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("vestrel"));
    TLanguageForm form;
    QFont bold = form.font();
    bold.setBold(true);
    for (const char* locale : {"en", "de"}) {
        form.ComboBox1->setCurrentIndex(form.ComboBox1->findText(QString::fromStdString(LanguageSelfName(locale))));
        const int title = QFontMetrics(bold).horizontalAdvance(form.windowTitle() + QStringLiteral(" \u2014 vestrel"));
        form.adjustSize();
        EXPECT_GT(form.width(), title) << locale;
    }
    QGuiApplication::setApplicationDisplayName(displayName);
}

}  // namespace
}  // namespace vestrel
