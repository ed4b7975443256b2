// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/inifile.h"
#include "core/lang.h"
#include "core/logging.h"
#include "support/testsupport.h"

using namespace vestrel;
using vestrel::test::ReadWholeFile;
using vestrel::test::TempDir;
using vestrel::test::WriteWholeFile;

namespace {

// Sets environment variables for one test and puts them back afterwards.
class TEnvironment {
public:
    void Set(const char* name, const char* value)
    {
        // The old value is copied before setenv or unsetenv runs, because either may invalidate
        // the pointer getenv returned.
        const char* old = std::getenv(name);
        // nullopt records that the variable was not set, which differs from being set to an empty
        // text, and the destructor restores the two differently.
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Only LANG speaks, as on a system with just one locale setting.
    void OnlyLang(const char* value)
    {
        // These three take precedence over LANG in the usual locale lookup, so one left over from
        // the user's session would decide the result.
        Set("LANGUAGE", nullptr);
        Set("LC_ALL", nullptr);
        Set("LC_MESSAGES", nullptr);
        Set("LANG", value);
    }
    ~TEnvironment()
    {
        // Goes backwards because a name can be saved several times. If LANG was "de" and then set
        // to "C" and "fr", the list holds "de" and "C", and undoing from the end leaves "de" in
        // place.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousLogger_ = globalLogger;
        // Code under test logs through the global pointer, so it is redirected to this fixture's
        // logger for the length of the test.
        globalLogger = &logger_;
        logger_.AddSink(std::make_unique<TCallbackLogSink>(TLogLevel::Info, [this](TLogLevel level, const std::string& line) {
            // One test looks up texts from several threads, and their log lines may arrive at the
            // same time. CountLines and ClearLines take the same lock.
            std::lock_guard guard(linesLock_);
            lines_.push_back({level, line});
        }));
        std::filesystem::create_directories(dir_ / "lang");
        // "lines" holds a backslash and an n as two characters, not a line break. Turning them
        // into CR LF is the job of the lookup.
        WriteWholeFile(dir_ / "lang" / "en.lif",
                       "[main]\n"
                       "both=English both\n"
                       "onlyEnglish=English only\n"
                       "emptyInGerman=English for empty\n"
                       "lines=one\\ntwo\n"
                       "product=%globalproductnameshort% by %globalcompanyname%\n"
                       "pair={0} of {1}\n"
                       "percent=%d files\n"
                       "[wizard]\n"
                       "title=English wizard title\n");
        // The German file differs from the English one in ways the tests rely on: it starts with a
        // byte order mark, lacks some keys, leaves one empty, and has a semicolon inside a value,
        // where an INI reader might see a comment.
        WriteWholeFile(dir_ / "lang" / "de.lif",
                       "\xEF\xBB\xBF[main]\n"
                       "both=Deutsch beide; mit Semikolon\n"
                       "emptyInGerman=\n"
                       "[wizard]\n"
                       "title=Deutscher Titel\n");
        // Keeps the language of the machine out of the tests: without a "-lang" argument the
        // result is English.
        env_.OnlyLang("C");
    }
    // Runs before the members are destroyed, so the global pointer doesn't outlive logger_.
    void TearDown() override { globalLogger = previousLogger_; }

    // Ends in a slash because the expected file names are formed by plain appending, as in Base()
    // + "lang/de.lif".
    std::string Base() const { return dir_.path().string() + "/"; }

    size_t CountLines(TLogLevel level, const std::string& part)
    {
        std::lock_guard guard(linesLock_);
        size_t count = 0;
        for (const auto& [lineLevel, line] : lines_)
            if (lineLevel == level && line.find(part) != std::string::npos) ++count;
        return count;
    }
    void ClearLines()
    {
        std::lock_guard guard(linesLock_);
        lines_.clear();
    }

    TempDir dir_;
    TEnvironment env_;
    TLogger logger_;
    TLogger* previousLogger_ = nullptr;
    std::mutex linesLock_;
    std::vector<std::pair<TLogLevel, std::string>> lines_;
};

}  // namespace

TEST_F(LanguageTest, LooksUpTheCurrentLanguageThenEnglishThenTheKey)
{
    TLanguage language;
    EXPECT_EQ(language.translate("main", "both"), "both") << "nothing loaded yet";
    // The arguments are passed in as the program would receive them, which makes the choice count
    // as coming from the command line.
    language.setliffoldername("lang", {"-lang", "de"}, Base());
    ASSERT_EQ(language.Locale(), "de");
    EXPECT_TRUE(language.LocaleFromCmdLine());
    EXPECT_EQ(language.BaseDir(), Base());
    EXPECT_EQ(language.FileName(), Base() + "lang/de.lif");
    ClearLines();

    // "title" exists only in [wizard], so asking for it in [main] shows that a lookup doesn't
    // stray into other sections.
    const struct {
        const char* section;
        const char* key;
        const char* expected;
        // Falling back to English is silent. A warning comes only when neither language has a text
        // and the key itself is returned.
        bool warns;
    } cases[] = {
        {"main", "both", "Deutsch beide; mit Semikolon", false},
        {"MAIN", "BOTH", "Deutsch beide; mit Semikolon", false},
        {"main", "onlyEnglish", "English only", false},
        {"main", "emptyInGerman", "English for empty", false},
        {"main", "nowhere", "nowhere", true},
        {"wizard", "title", "Deutscher Titel", false},
        {"main", "title", "title", true},
        {"main", "lines", "one\r\ntwo", false},
    };
    for (const auto& c : cases) {
        ClearLines();
        EXPECT_EQ(language.translate(c.section, c.key), c.expected) << c.section << "/" << c.key;
        EXPECT_EQ(CountLines(TLogLevel::Warning, "translate: not defined section="), c.warns ? 1u : 0u) << c.key;
    }
}

TEST_F(LanguageTest, FillsInProductTextsAndArguments)
{
    TLanguage language;
    language.setliffoldername("lang", {}, Base());
    ASSERT_EQ(language.Locale(), "en");
    // The names are set after the file was loaded and still show up, so the placeholders are
    // filled in at lookup.
    globalProductNameShort = "vestrel";
    globalCompanyName = "us";
    EXPECT_EQ(language.translate("main", "product"), "vestrel by us");
    // The globals outlive this test, so they are emptied again for the ones that follow.
    globalProductNameShort.clear();
    globalCompanyName.clear();

    EXPECT_EQ(language.translateFmt("main", "pair", 3, 7), "3 of 7");
    // 2^40 does not fit into 32 bits, so a narrowed argument would show here.
    EXPECT_EQ(language.translateFmt("main", "pair", int64_t{1} << 40, std::string("all")), "1099511627776 of all");
    EXPECT_EQ(language.translateFmt("main", "pair", 1.5, "x"), "1.50 of x");
    // If inserted text were scanned again, the result would be "namey of y".
    EXPECT_EQ(language.translateFmt("main", "pair", "name{1}", "y"), "name{1} of y")
        << "an argument is never taken for a marker";

    ClearLines();
    // A bool is not among the supported argument types: its marker becomes empty, the other one is
    // still filled, and one warning is logged.
    EXPECT_EQ(language.translateFmt("main", "pair", true, 7), " of 7");
    EXPECT_EQ(CountLines(TLogLevel::Warning, "unknown argument type in translation string: pair"), 1u);

    EXPECT_EQ(language.translateFmt("main", "percent", 5), "5 files") << "no markers: a printf-style format";
    ClearLines();
    // With a text for %d nothing is formatted. The unformatted translation comes back, along with
    // a warning that names the key.
    EXPECT_EQ(language.translateFmt("main", "percent", std::string("five")), "%d files");
    EXPECT_EQ(CountLines(TLogLevel::Warning, "Badly formatted translation string -- \"percent\"!"), 1u);
}

TEST_F(LanguageTest, LocalesAreFileNamesOnlyWhenTheyAreLettersAndUnderscores)
{
    // A real file in the place "../outside" leads to, so a locale name joined to the path
    // unchecked would load it and show its text.
    WriteWholeFile(dir_ / "outside.lif", "[main]\nboth=outside the language folder\n");
    for (const char* bad : {"../outside", "/etc/passwd", "de.", "", "de-DE", "de\n"}) {
        // A new object for each name keeps one round's locale from carrying over into the next.
        TLanguage language;
        ClearLines();
        language.setliffoldername("lang", {"-lang", bad}, Base());
        EXPECT_EQ(language.Locale(), "en") << "\"" << bad << "\"";
        EXPECT_EQ(language.translate("main", "both"), "English both");
        EXPECT_EQ(CountLines(TLogLevel::Error, "TLanguage.setLocale:"), 1u) << "\"" << bad << "\"";
    }

    TLanguage language;
    // "fr" is a well-formed name without a file. It gives a different message from the refused
    // names, with the full path that was tried.
    language.setliffoldername("lang", {"-lang", "fr"}, Base());
    EXPECT_EQ(language.Locale(), "en");
    EXPECT_EQ(CountLines(TLogLevel::Error, "TLanguage.setLocale: " + Base() + "lang/fr.lif not found. Locale=en"), 1u);
    EXPECT_TRUE(language.setLocale("de"));
    EXPECT_FALSE(language.setLocale("fr"));
    EXPECT_EQ(language.Locale(), "de") << "a missing file keeps the current language";
}

TEST_F(LanguageTest, PrefersTheUsersLanguageFromTheEnvironment)
{
    TLanguage language;
    // The list spells it "De" and the expected result is "de", so matching ignores case and the
    // answer is in small letters.
    const std::vector<std::string> locales = {"en", "De", "zh_cn"};
    // Encoding and modifier are ignored. zh_CN is found whole, while de_DE and de_AT are not in
    // the list and match by their language part "de". Without any match the result is "en".
    const struct {
        const char* lang;
        const char* expected;
    } cases[] = {
        {"de_DE.UTF-8", "de"}, {"de_AT@euro", "de"}, {"zh_CN.GB2312", "zh_cn"}, {"fr_FR.UTF-8", "en"},
        {"C", "en"},           {"", "en"},
    };
    for (const auto& c : cases) {
        env_.OnlyLang(c.lang);
        EXPECT_EQ(language.getPreferredLocale(locales), c.expected) << c.lang;
    }
    env_.OnlyLang("fr_FR.UTF-8");
    // LANGUAGE holds a list separated by colons. Its first entry de_CH leads to "de" although LANG
    // asks for French.
    env_.Set("LANGUAGE", "de_CH:fr");
    EXPECT_EQ(language.getPreferredLocale(locales), "de") << "LANGUAGE comes first";

    // Also removes the LANGUAGE set just above, which would otherwise keep deciding.
    env_.OnlyLang("de_DE.UTF-8");
    TLanguage started;
    started.setliffoldername("lang", {}, Base());
    EXPECT_EQ(started.Locale(), "de");
    EXPECT_FALSE(started.LocaleFromCmdLine());
    std::vector<std::string> found = started.Locales();
    // The order in which a folder lists its files is unspecified, so the names are sorted before
    // comparing.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"de", "en"}));
}

TEST_F(LanguageTest, LanguageNamesComeFromTheTable)
{
    EXPECT_EQ(TLanguage::getLanguageName("ZH_CN"), "Chinese (China)");
    EXPECT_EQ(TLanguage::getLanguageName("de"), "German");
    EXPECT_EQ(TLanguage::getLanguageName("sv"), "Swedish");
    // An unknown code comes back as it was given, with its case unchanged.
    EXPECT_EQ(TLanguage::getLanguageName("Xx"), "Xx");
}

TEST_F(LanguageTest, LookupsFromManyThreadsWhileTheLocaleChanges)
{
    TLanguage language;
    language.setliffoldername("lang", {}, Base());
    constexpr int kReaders = 6;
    std::atomic<int> finished{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                const std::string both = language.translate("main", "both");
                const std::string only = language.translate("main", "onlyEnglish");
                const std::string pair = language.translateFmt("main", "pair", 1, 2);
                // The locale may change between two calls, so either text of "both" is right. The
                // other two keys are absent from the German file and have one valid result
                // whatever the locale.
                if ((both != "English both" && both != "Deutsch beide; mit Semikolon") || only != "English only" ||
                    pair != "1 of 2")
                    ++wrong;
            }
            ++finished;
        });
    // Switching goes on until all readers are done, and happens at least twice even if they finish
    // first. Even counts choose "de", odd ones "en".
    int switches = 0;
    while (finished < kReaders || switches < 2) language.setLocale(switches++ % 2 ? "en" : "de");
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(LanguageTest, GlobalShortcutsTranslateSectionMain)
{
    ASSERT_NE(globalLanguage, nullptr);
    globalLanguage->setliffoldername("lang", {}, Base());
    EXPECT_EQ(tr("onlyEnglish"), "English only");
    EXPECT_EQ(trFmt("pair", 4, 5), "4 of 5");
    EXPECT_EQ(tr("title"), "title");
}

// The language files that ship: English holds every key the code asks for
// by name and every key of the other languages.
TEST_F(LanguageTest, ShippedEnglishHoldsEveryKeyInUse)
{
    const std::filesystem::path shipped = std::filesystem::path(VESTREL_BINARY_DIR) / "bin" / "lang";
    ASSERT_TRUE(std::filesystem::exists(shipped / "en.lif")) << "copied by resources/";
    TMemIniFile english;
    english.SetStrings(TMemIniFile::SplitLines(ReadWholeFile(shipped / "en.lif")));
    // An English file that failed to parse is reported here once, not as a failure for each key
    // below.
    ASSERT_FALSE(english.ReadSection("main").empty());

    size_t otherLanguages = 0;
    for (const auto& entry : std::filesystem::directory_iterator(shipped)) {
        if (entry.path().extension() != ".lif" || entry.path().stem() == "en") continue;
        ++otherLanguages;
        std::string text = ReadWholeFile(entry.path());
        // The byte order mark would otherwise stay in front of the first line, which is usually a
        // section header.
        if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
        TMemIniFile other;
        other.SetStrings(TMemIniFile::SplitLines(text));
        for (const std::string& section : other.ReadSections())
            for (const std::string& key : other.ReadSection(section))
                EXPECT_TRUE(english.ValueExists(section, key)) << entry.path().filename() << ": " << section << "/" << key;
    }
    EXPECT_GE(otherLanguages, 1u);

    // Finds tr and trFmt calls whose first argument is a literal: trFmt("pair", 4, 5) yields pair.
    // Keys passed in variables are not seen. The word boundary keeps names that merely end in tr
    // out, and the raw string needs its own delimiter because the pattern contains a parenthesis
    // followed by a quote.
    const std::regex call(R"re(\btr(?:Fmt)?\(\s*"([^"]+)")re");
    size_t keysSeen = 0;
    for (const char* folder : {"core", "platform", "disks", "engine", "filesystems", "ntfs", "signatures", "wizard",
                               "browsers", "tools"}) {
        const std::filesystem::path root = std::filesystem::path(VESTREL_SOURCE_DIR) / folder;
        if (!std::filesystem::exists(root)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            const auto extension = entry.path().extension();
            if (extension != ".cpp" && extension != ".h") continue;
            const std::string source = ReadWholeFile(entry.path());
            // The iterator refers to the text instead of copying it, so source has to be a named
            // string that lives as long as the loop.
            for (auto it = std::sregex_iterator(source.begin(), source.end(), call); it != std::sregex_iterator(); ++it) {
                ++keysSeen;
                EXPECT_TRUE(english.ValueExists("main", (*it)[1].str()))
                    << (*it)[1].str() << " used in " << entry.path().filename();
            }
        }
    }
    // Folders that don't exist are skipped, so a wrong source path would otherwise let the test
    // succeed without checking a key.
    EXPECT_GT(keysSeen, 0u);

    TLanguage language;
    // This base folder has no slash at its end, unlike Base(), and has to work as well.
    language.setliffoldername("lang", {"-lang", "de"}, shipped.parent_path().string());
    EXPECT_EQ(language.Locale(), "de");
    EXPECT_EQ(language.translate("main", "other_x_of_y"), "%s von %s");
    // German holds a text of every key (the window's texts test sees to it).
    EXPECT_EQ(language.translate("main", "flag_rootEmpty"), "Stammordner leer");
}
