// SPDX-License-Identifier: GPL-3.0-or-later
// The file-type icon list: its cache by lower-case extension, the limit of
// 250 icons replaced in place, and the icon theme behind it.
#include <gtest/gtest.h>

#include <QIcon>
#include <QLocale>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "browsers/sysimagelists.h"
#include "core/lang.h"
#include "browserstest.h"

namespace vestrel {
namespace {

// An icon source that paints each name's own colour and counts the asks.
class SysImageListsTest : public ::testing::Test {
protected:
    SysImageListsTest()
    {
        list.iconSource = [this](const std::string& name, int32_t edge) {
            ++asked[name];
            QImage icon(edge * 2, edge * 2, QImage::Format_ARGB32);
            icon.fill(QColor::fromRgb(static_cast<QRgb>(std::hash<std::string>()(name) & 0xffffff)));
            return icon;
        };
        list.addImage(QImage(16, 16, QImage::Format_ARGB32));
    }

    TSystemImageList list;
    std::map<std::string, int> asked;
};

// A file type is shown in the user's words, in the program's language;
// a type the desktop does not know keeps its name.
TEST(DescribeMimeTypeTest, NamesATypeInTheLanguageOfTheProgram)
{
    const QLocale before;
    const std::string resources = std::string(VESTREL_SOURCE_DIR) + "/resources/";
    globalLanguage->setliffoldername("lang", {"-lang", "en"}, resources);
    QLocale::setDefault(QLocale(QLocale::English));
    EXPECT_EQ(DescribeMimeType("image/jpeg"), "JPEG image");
    EXPECT_EQ(DescribeMimeType("text/plain"), "plain text document");
    EXPECT_EQ(DescribeMimeType("application/x-no-such-type"), "application/x-no-such-type");
    EXPECT_EQ(DescribeMimeType("application/x-68k", "68k"), "68K file") << "unknown: by its extension";
    // The program in German, Qt's locale too.
    globalLanguage->setliffoldername("lang", {"-lang", "de"}, resources);
    QLocale::setDefault(QLocale(QLocale::German));
    EXPECT_EQ(DescribeMimeType("image/jpeg"), "JPEG-Bild");
    // Where Qt's locale is not the program's language, no words of another
    // language: the extension, else the type's name.
    QLocale::setDefault(QLocale(QLocale::English));
    EXPECT_EQ(DescribeMimeType("image/jpeg"), "image/jpeg");
    EXPECT_EQ(DescribeMimeType("image/jpeg", "jpg"), "JPG-Datei");
    globalLanguage->setliffoldername("lang", {"-lang", "en"}, resources);
    QLocale::setDefault(before);
}

TEST_F(SysImageListsTest, OneEntryPerLowerCaseExtension)
{
    struct TCase {
        const char* name;
        const char* key;
    };
    for (const TCase& c : {TCase{"REPORT.PDF", ".pdf"}, TCase{"report.pdf", ".pdf"}, TCase{"a/b.c/README", ""},
                           TCase{"archive.tar.GZ", ".gz"}, TCase{"noextension", ""}, TCase{".hidden", ".hidden"}})
        EXPECT_EQ(TSystemImageList::extensionKey(c.name), c.key) << c.name;

    const int32_t upper = list.GetFileIconIndex("REPORT.PDF");
    EXPECT_EQ(upper, 1) << "after the owner's own picture";
    EXPECT_EQ(list.GetFileIconIndex("report.pdf"), upper);
    EXPECT_EQ(list.GetFileIconIndex("README"), 2);
    EXPECT_EQ(list.GetFileIconIndex("notes"), 2);
    EXPECT_EQ(list.imageCount(), 3);
    EXPECT_EQ(asked, (std::map<std::string, int>{{".pdf", 1}, {"", 1}})) << "the source sees the extension alone, once";
    EXPECT_EQ(list.image(upper).size(), QSize(16, 16)) << "the 32-pixel icon fits the 16-pixel list";
}

TEST_F(SysImageListsTest, OffOrWithoutAnIconTheAnswerIsMinusOne)
{
    list.iconsEnabled = false;
    EXPECT_EQ(list.GetFileIconIndex("a.txt"), -1);
    EXPECT_TRUE(asked.empty());
    list.iconsEnabled = true;
    list.iconSource = [](const std::string&, int32_t) { return QImage(); };
    EXPECT_EQ(list.GetFileIconIndex("a.txt"), -1);
    EXPECT_EQ(list.imageCount(), 1);
}

TEST_F(SysImageListsTest, The251stExtensionReplacesTheLeastAskedInPlace)
{
    for (int i = 0; i < 250; ++i) ASSERT_EQ(list.GetFileIconIndex("f.e" + std::to_string(i)), i + 1);
    // Every entry but ".e7" is asked once more.
    for (int i = 0; i < 250; ++i)
        if (i != 7) list.GetFileIconIndex("g.E" + std::to_string(i));
    const QImage before = list.image(8);
    EXPECT_EQ(list.GetFileIconIndex("new.xyz"), 8);
    EXPECT_EQ(list.imageCount(), 251) << "the list does not grow";
    EXPECT_NE(list.image(8), before);
    EXPECT_EQ(list.GetFileIconIndex("other.xyz"), 8) << "the new entry is cached";
    EXPECT_EQ(asked[".xyz"], 1);
    // Every entry has one hit now: the front one goes for ".e7".
    EXPECT_EQ(list.GetFileIconIndex("back.e7"), 1);
    EXPECT_EQ(asked[".e7"], 2);
}

TEST(SysImageListsSizes, KindsGiveTheirEdgesAndOthersKeepTheSize)
{
    struct TCase {
        int32_t kind;
        int32_t edge;
    };
    for (const TCase& c : {TCase{0, 16}, TCase{1, 32}, TCase{2, 48}, TCase{3, 96}, TCase{4, 128}, TCase{5, 256},
                           TCase{6, 16}, TCase{-1, 16}}) {
        TSystemImageList list(c.kind);
        EXPECT_EQ(list.width(), c.edge) << c.kind;
        EXPECT_EQ(list.height(), c.edge) << c.kind;
    }
}

// The real icon theme, asked from the GUI thread and from a worker.
TEST(SysImageListsTheme, TypeIconsComeFromTheThemeOnAnyThread)
{
    TSystemImageList list(4);
    const int32_t text = list.GetFileIconIndex("notes.txt");
    if (text < 0) GTEST_SKIP() << "no icon theme with file-type icons is installed";
    const int32_t picture = list.GetFileIconIndex("photo.PNG");
    ASSERT_GE(picture, 0);
    EXPECT_EQ(list.image(text).size(), QSize(128, 128));
    EXPECT_NE(list.image(text), list.image(picture)) << "text and picture icons differ";
    std::optional<QImage> fromWorker;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fromWorker = list.getShellIconBitmap(".png");
        done = true;
    });
    const bool answered = test::QtPumpUntil([&] { return done.load(); });
    worker.join();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(fromWorker.has_value());
    EXPECT_EQ(fromWorker->size(), QSize(128, 128));
}

// Without a desktop that names a theme (as here, on the offscreen
// platform), the installed Adwaita stands in and also backs up any theme.
TEST(SysImageListsTheme, AdwaitaStandsInWhenTheDesktopSetsNoTheme)
{
    if (!std::filesystem::exists("/usr/share/icons/Adwaita/index.theme")) GTEST_SKIP() << "Adwaita is not installed";
    UseFallbackIconTheme();
    EXPECT_FALSE(QIcon::themeName().isEmpty());
    EXPECT_EQ(QIcon::fallbackThemeName().toStdString(), "Adwaita");
    EXPECT_FALSE(ThemeIconForName(".pdf", 32).isNull()) << "a file-type icon comes from the theme";
}

}  // namespace
}  // namespace vestrel
