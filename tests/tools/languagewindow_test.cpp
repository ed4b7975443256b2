// SPDX-License-Identifier: GPL-3.0-or-later
// The language window over a language folder of its own: one entry per
// language file, the current one chosen, and a choice that switches the
// texts before OK is pressed.
#include <gtest/gtest.h>

#include <QComboBox>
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
    EXPECT_EQ(form.ComboBox1->itemText(0).toStdString(), TLanguage::getLanguageName("en"));
}

TEST_F(LanguageFormTest, ChoosingAnEntrySwitchesTheLanguageAtOnce)
{
    writeLanguage("en", "Continue");
    writeLanguage("de", "Weiter");
    point();
    TLanguageForm form;
    ASSERT_EQ(form.ComboBox1->count(), 2);
    EXPECT_EQ(form.ComboBox1->currentText().toStdString(), TLanguage::getLanguageName("en"));
    EXPECT_EQ(vestrel::tr("wiz_continue"), "Continue");
    const int german = form.ComboBox1->findText(QString::fromStdString(TLanguage::getLanguageName("de")));
    ASSERT_GE(german, 0);
    form.ComboBox1->setCurrentIndex(german);
    EXPECT_EQ(globalLanguage->Locale(), "de");
    EXPECT_EQ(vestrel::tr("wiz_continue"), "Weiter") << "before OK";
    // Closed by its system menu, the window keeps the language last chosen.
    form.reject();
    EXPECT_EQ(vestrel::tr("wiz_continue"), "Weiter");
}

}  // namespace
}  // namespace vestrel
