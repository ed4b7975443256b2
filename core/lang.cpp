// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/lang.h"

#include <filesystem>
#include <mutex>

#include "core/files.h"
#include "core/inifile.h"
#include "core/programenvironment.h"
#include "core/texts.h"

namespace vestrel {

// Finds, loads and serves the translations. setliffoldername must run first: it loads English,
// keeps it as the fallback, then tries the command-line or environment locale through setLocale.
// translate reads the current and fallback texts under a shared lock, and setLocale exchanges the
// current one under an exclusive lock, so a lookup sees either the old language or the new one.
// The free functions at the end reach the service through globalLanguage and return the bare key
// while that is null.
std::string globalProductNameShort;
std::string globalProductNameLong;
std::string globalCompanyName;
std::string globalProductURL;
std::string globalSupportMail;

// Null by static initialization, so tr called before the holder below is constructed returns its
// key.
TLanguage* globalLanguage = nullptr;

namespace {

// The one translation service, alive from the module's start to its end.
struct TLanguageHolder {
    TLanguage language;
    TLanguageHolder() { globalLanguage = &language; }
    ~TLanguageHolder()
    {
        // The pointer goes first, so that later calls of tr fall back to the key. This body runs
        // before the language member is destroyed, and the strings, defined earlier in this file,
        // still exist because statics are destroyed in reverse order.
        globalLanguage = nullptr;
        globalProductNameShort.clear();
        globalProductNameLong.clear();
        globalCompanyName.clear();
        globalProductURL.clear();
        globalSupportMail.clear();
    }
};
TLanguageHolder languageHolder;

// A locale becomes part of a file name, so it may hold nothing that leads
// out of the language folder.
bool IsLocaleName(std::string_view locale)
{
    if (locale.empty()) return false;
    for (char c : locale)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
    return true;
}

// An empty folder stays empty; adding "/" to it would turn a relative path into one from the root.
std::string WithDelimiter(std::string folder)
{
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

struct TLanguageName {
    const char* code;
    const char* name;
};
// The codes must be in lower case, since getLanguageName lowers its argument before comparing.
constexpr TLanguageName kLanguageNames[] = {
    {"ar", "Arabic"},    {"de", "German"},     {"el", "Greek"},           {"en", "English"},
    {"es", "Spanish"},   {"fr", "French"},     {"it", "Italian"},         {"iw", "Hebrew"},
    {"ja", "Japanese"},  {"ko", "Korean"},     {"nl", "Dutch"},           {"pt", "Portuguese"},
    {"ru", "Russian"},   {"tr", "Turkish"},    {"zh_cn", "Chinese (China)"}, {"zh_tw", "Chinese (Taiwan)"},
    {"cz", "Czech"},     {"da", "Danish"},     {"fi", "Finnish"},         {"hu", "Hungarian"},
    {"no", "Norwegian"}, {"pl", "Polish"},     {"sv", "Swedish"},
};

}  // namespace

TLanguage::~TLanguage() = default;

void TLanguage::setliffoldername(const std::string& folderName, const std::vector<std::string>& arguments,
                                 const std::string& baseDir)
{
    std::string base = baseDir;
    if (base.empty()) {
        // The base is two levels above the English file: "/opt/app/lang/en.lif" gives
        // "/opt/app/lang", then "/opt/app". If that file is not found, the program's folder
        // serves.
        const std::string english = GetResourcePath("en", "lif", folderName);
        base = english.empty() ? GetExeDir()
                               : std::filesystem::absolute(std::filesystem::path(english).parent_path().parent_path())
                                     .string();
    }
    {
        // The lock ends with this block because setLocale takes it again, and a shared_mutex
        // cannot be locked twice by one thread.
        std::unique_lock guard(lock_);
        lifFolderName_ = folderName;
        baseDir_ = WithDelimiter(base);
    }

    Log(TLogLevel::Info, "TLanguage.setliffoldername: default lang init with locale \"en\"");
    setLocale("en");
    std::vector<std::string> found = locateLanguageFileLocales(WithDelimiter(base) + folderName);
    std::string candidate = getPreferredLocale(found);
    bool fromCmdLine = false;
    // Stopping one short of the end ignores a "-lang" without a value. With several, the last one
    // wins.
    for (size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "-lang") {
            candidate = arguments[i + 1];
            fromCmdLine = true;
        }
    {
        std::unique_lock guard(lock_);
        // English stays the fallback for the life of the service.
        fallbackIni_ = currentIni_;
        locales_ = std::move(found);
        localeFromCmdLine_ = fromCmdLine;
    }
    LogFmt(TLogLevel::Info, "TLanguage.setliffoldername: trying lang init with new locale: %s", candidate);
    // If this fails, the language loaded before it remains in use.
    setLocale(candidate);
}

bool TLanguage::setLocale(const std::string& locale)
{
    try {
        std::string path;
        {
            std::unique_lock guard(lock_);
            // Must come before the path is built, because the locale goes into it unchanged.
            // "de_DE" passes; digits, "-", "." and "/" are refused.
            if (!IsLocaleName(locale)) {
                LogFmt(TLogLevel::Error, "TLanguage.setLocale: \"%s\" is not a locale name. Locale=%s", locale,
                       locale_);
                return false;
            }
            path = baseDir_ + lifFolderName_ + "/" + locale + ".lif";
            fileName_ = path;
            if (!FileExistsUNC(path)) {
                LogFmt(TLogLevel::Error, "TLanguage.setLocale: %s not found. Locale=%s", path, locale_);
                return false;
            }
        }
        LogFmt(TLogLevel::Info, "TLanguage.setLocale: locale file found: %s", locale);
        LogFmt(TLogLevel::Info, "TLanguage.setLocale: filename=%s", path);
        // Reading and parsing run without the lock, so lookups go on in the old language
        // meanwhile. An exception here leaves that language in place, as nothing has been
        // exchanged yet.
        TMemoryStream content;
        LoadFileSkipBOM(path, content);
        auto ini = std::make_shared<TMemIniFile>();
        ini->SetStrings(TMemIniFile::SplitLines(content.DataAsString()));
        {
            std::unique_lock guard(lock_);
            // The name and the texts change under one lock, with the object already complete. It
            // is held as const from here on, so readers may share it.
            locale_ = locale;
            currentIni_ = std::move(ini);
        }
        Log(TLogLevel::Info, "TLanguage.setLocale: success");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> TLanguage::locateLanguageFileLocales(const std::string& folder) const
{
    std::vector<std::string> locales;
    TSearchRecUNC record;
    for (int rc = FindFirstUNC(WithDelimiter(folder) + "*.lif", faAnyFile & ~faDirectory, record); rc == 0;
         rc = FindNextUNC(record)) {
        if (record.Name == "." || record.Name == "..") continue;
        std::string locale = StripFileExt(record.Name);
        LogFmt(TLogLevel::Info, "TLanguage.locateLanguageFileLocales: found:%s", locale);
        locales.push_back(std::move(locale));
    }
    FindCloseUNC(record);
    return locales;
}

void TLanguage::SystemLanguage(std::string& languageAndCountry, std::string& language)
{
    languageAndCountry.clear();
    language.clear();
    std::string value;
    // The first variable that is set and not empty decides alone; the later ones are not consulted
    // even if its value names no language.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* text = std::getenv(name);
        if (text && *text) {
            value = text;
            break;
        }
    }
    // "de_DE.UTF-8@euro", or a list "de_DE:en" of which the first counts.
    value = value.substr(0, value.find(':'));
    value = value.substr(0, value.find_first_of(".@"));
    // Tested after the cuts, so that "C.UTF-8" also counts as no language.
    if (value.empty() || value == "C" || value == "POSIX") return;
    languageAndCountry = value;
    language = value.substr(0, value.find('_'));
}

std::string TLanguage::getPreferredLocale(const std::vector<std::string>& locales) const
{
    std::string languageAndCountry, language;
    SystemLanguage(languageAndCountry, language);
    LogFmt(TLogLevel::Info, "TLanguage.getPreferredLocale: lang=%s", languageAndCountry);
    LogFmt(TLogLevel::Info, "TLanguage.getPreferredLocale: fallbacklang=%s", language);
    // The full code is tried against the whole list before the language alone, so the listing
    // order cannot favour the shorter match. With "de_DE" and the files "de" and "en", "de_de"
    // finds nothing and "de" matches.
    for (const std::string& wanted : {AsciiLowerCase(languageAndCountry), AsciiLowerCase(language)}) {
        if (wanted.empty()) continue;
        for (const std::string& locale : locales)
            if (AsciiLowerCase(locale) == wanted) return wanted;
    }
    return "en";
}

std::string TLanguage::getLanguageName(std::string_view code)
{
    const std::string lowered = AsciiLowerCase(code);
    for (const TLanguageName& entry : kLanguageNames)
        if (lowered == entry.code) return entry.name;
    return std::string(code);
}

std::string TLanguage::translate(std::string_view section, std::string_view key) const
{
    std::string text;
    try {
        {
            // Covers only the lookup. ReadString returns a copy, so the replacements below need no
            // lock.
            std::shared_lock guard(lock_);
            if (!currentIni_) return std::string(key);
            text = currentIni_->ReadString(section, key, "");
            // An entry with an empty value is treated like a missing one and falls through to
            // English, then to the key.
            if (text.empty() && fallbackIni_) text = fallbackIni_->ReadString(section, key, "");
        }
        if (text.empty()) {
            LogFmt(TLogLevel::Warning, "translate: not defined section=%s, key=%s", std::string(section),
                   std::string(key));
            text = key;
        }
        // Turns the two characters backslash and "n" into a line break. It runs before the
        // placeholders are filled, so a product text holding these characters is left as it is.
        ReplaceAll(text, "\\n", "\r\n");
        // One search spares the five replacements for texts without a placeholder.
        if (text.find("%global") != std::string::npos) {
            ReplaceAll(text, "%globalproductnameshort%", globalProductNameShort);
            ReplaceAll(text, "%globalproductnamelong%", globalProductNameLong);
            ReplaceAll(text, "%globalcompanyname%", globalCompanyName);
            ReplaceAll(text, "%globalproducturl%", globalProductURL);
            ReplaceAll(text, "%globalsupportmail%", globalSupportMail);
        }
    } catch (const std::exception&) {
        // The text as far as it got.
    }
    return text;
}

// Copies the text piece by piece into result, with at marking the first character not yet copied.
// "{0} of {1}" with "3" and "7" becomes "3 of 7". When no marker is found the text is left
// untouched, and translateFmt then treats it as a printf-style format.
bool TLanguage::ReplaceMarkers(std::string& text, std::string_view key,
                               const std::vector<std::optional<std::string>>& argumentTexts)
{
    // One pass over the text, so that an argument holding "{1}" (a file name,
    // say) is not itself taken for a marker.
    std::string result;
    bool anyMarker = false;
    std::vector<bool> warned(argumentTexts.size(), false);
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find('{', at);
        if (open == std::string::npos) break;
        const size_t close = text.find('}', open + 1);
        if (close == std::string::npos) break;
        const std::string_view digits = std::string_view(text).substr(open + 1, close - open - 1);
        size_t index = 0;
        // Nine digits give at most 999999999, so the index cannot overflow even a 32-bit size_t.
        bool isMarker = !digits.empty() && digits.size() <= 9;
        for (char c : digits)
            if (c < '0' || c > '9') isMarker = false;
            else index = index * 10 + static_cast<size_t>(c - '0');
        if (!isMarker || index >= argumentTexts.size()) {
            // Only the brace and what precedes it are copied, and the scan resumes right behind
            // it. So in "{{0}" the inner marker is still found. An index without an argument, such
            // as "{2}" with two arguments, stays in the text.
            result.append(text, at, open + 1 - at);
            at = open + 1;
            continue;
        }
        result.append(text, at, open - at);
        anyMarker = true;
        if (argumentTexts[index]) {
            result += *argumentTexts[index];
        } else if (!warned[index]) {
            warned[index] = true;
            LogFmt(TLogLevel::Warning, "unknown argument type in translation string: %s", std::string(key));
        }
        at = close + 1;
    }
    if (!anyMarker) return false;
    // Adds what follows the last marker, including an opening brace that is never closed.
    result.append(text, at, std::string::npos);
    text = std::move(result);
    return true;
}

// This and the getters below return copies made under the shared lock, so a later change of
// language does not affect what the caller holds.
std::string TLanguage::FileName() const
{
    std::shared_lock guard(lock_);
    return fileName_;
}

std::string TLanguage::BaseDir() const
{
    std::shared_lock guard(lock_);
    return baseDir_;
}

std::string TLanguage::LifFolderName() const
{
    std::shared_lock guard(lock_);
    return lifFolderName_;
}

std::string TLanguage::Locale() const
{
    std::shared_lock guard(lock_);
    return locale_;
}

std::vector<std::string> TLanguage::Locales() const
{
    std::shared_lock guard(lock_);
    return locales_;
}

bool TLanguage::LocaleFromCmdLine() const
{
    std::shared_lock guard(lock_);
    return localeFromCmdLine_;
}

std::string tr(std::string_view key)
{
    if (!globalLanguage) return std::string(key);
    return globalLanguage->translate("main", key);
}

// Only exactly 1 takes the "_one" key; 0 and negative counts use the plain key, as in "0 folders".
std::string trCount(std::string_view key, int64_t count)
{
    return count == 1 ? trFmt(std::string(key) + "_one", count) : trFmt(key, count);
}

}  // namespace vestrel
