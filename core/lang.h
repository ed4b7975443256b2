// SPDX-License-Identifier: GPL-3.0-or-later
// TLanguage: every text the user sees is a key looked up in a language file
// ("lang/<locale>.lif" beside the program, an INI text in UTF-8). English is
// loaded first and stays as the fallback for keys that the chosen language
// lacks. Lookups may come from any thread at any time.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/format.h"
#include "core/logging.h"

namespace vestrel {

class TMemIniFile;

// The product texts that replace their placeholders ("%globalproductnameshort%"
// and so on) in every translation. The start-up sets them from the
// configuration before any other thread runs; afterwards they are only read.
extern std::string globalProductNameShort;
extern std::string globalProductNameLong;
extern std::string globalCompanyName;
extern std::string globalProductURL;
extern std::string globalSupportMail;

class TLanguage {
public:
    TLanguage() = default;
    ~TLanguage();
    TLanguage(const TLanguage&) = delete;
    TLanguage& operator=(const TLanguage&) = delete;

    // Loads English from the language folder, then the user's locale, or the
    // one after "-lang" among the command-line arguments (those after the
    // program name). The language folder lies in baseDir; an empty baseDir
    // means the program's folder.
    void setliffoldername(const std::string& folderName, const std::vector<std::string>& arguments,
                          const std::string& baseDir = "");

    // Loads "<locale>.lif" as the current language. A locale that is not
    // letters and "_" alone, or whose file is missing, logs an ERROR line and
    // keeps the current language.
    bool setLocale(const std::string& locale);

    // The locales of the "*.lif" files in the folder, in listing order.
    std::vector<std::string> locateLanguageFileLocales(const std::string& folder) const;
    // The first locale matching the user's language and country, else the
    // user's language alone, else "en"; the user's language comes from
    // LANGUAGE, LC_ALL, LC_MESSAGES or LANG, the first one set.
    std::string getPreferredLocale(const std::vector<std::string>& locales) const;
    // The English name of a language code ("zh_cn" -> "Chinese (China)");
    // an unknown code comes back unchanged.
    static std::string getLanguageName(std::string_view code);

    // The text of (section, key): current language, else English, else the
    // key itself (with a WARNING line). "\n" becomes CR LF; the product
    // placeholders are filled in.
    std::string translate(std::string_view section, std::string_view key) const;

    // translate, then the markers {0}, {1} ... replaced by the arguments
    // (numbers in decimal, floating-point values with two decimals, texts as
    // they are; other kinds log a WARNING and their markers are removed).
    // A text without any of the markers is formatted with the arguments as a
    // printf-style format instead; a mismatch logs a WARNING and returns the
    // text unformatted.
    template <typename... Args>
    std::string translateFmt(std::string_view section, std::string_view key, const Args&... args) const
    {
        std::string text = translate(section, key);
        const std::vector<std::optional<std::string>> argumentTexts{ArgumentText(args)...};
        if (ReplaceMarkers(text, key, argumentTexts)) return text;
        try {
            return Format(text, args...);
        } catch (const EConvertError&) {
            LogFmt(TLogLevel::Warning, "Badly formatted translation string -- \"%s\"!", std::string(key));
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Warning, "Unhandled %s exception while translating -- \"%s\"!",
                   ExceptionClassName(e), std::string(e.what()));
        }
        return text;
    }

    std::string FileName() const;
    std::string BaseDir() const;
    std::string LifFolderName() const;
    std::string Locale() const;
    std::vector<std::string> Locales() const;
    bool LocaleFromCmdLine() const;

    // The two codes of the user's language from the environment, such as
    // "de_DE" and "de"; empty texts when no variable names a language.
    static void SystemLanguage(std::string& languageAndCountry, std::string& language);

private:
    template <typename T>
    static std::optional<std::string> ArgumentText(const T& value)
    {
        using V = std::decay_t<T>;
        if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, char> || std::is_same_v<V, wchar_t> ||
                      std::is_same_v<V, char16_t> || std::is_same_v<V, char32_t>)
            return std::nullopt;
        else if constexpr (std::is_integral_v<V>)
            return std::to_string(value);
        else if constexpr (std::is_floating_point_v<V>)
            return Format("%.2f", static_cast<double>(value));
        else if constexpr (std::is_convertible_v<const T&, std::string_view>)
            return std::string(std::string_view(value));
        else
            return std::nullopt;
    }

    // Replaces the markers; false when the text held none of them.
    static bool ReplaceMarkers(std::string& text, std::string_view key,
                               const std::vector<std::optional<std::string>>& argumentTexts);

    mutable std::shared_mutex lock_;
    std::string fileName_;
    std::string baseDir_;
    std::string lifFolderName_;
    std::shared_ptr<const TMemIniFile> currentIni_;
    std::shared_ptr<const TMemIniFile> fallbackIni_;
    std::string locale_;
    std::vector<std::string> locales_;
    bool localeFromCmdLine_ = false;
};

// Lives for the whole run of the program.
extern TLanguage* globalLanguage;

// translate / translateFmt of section "main"; the key itself when there is
// no translation service.
std::string tr(std::string_view key);
template <typename... Args>
std::string trFmt(std::string_view key, const Args&... args)
{
    if (!globalLanguage) return std::string(key);
    return globalLanguage->translateFmt("main", key, args...);
}

// A count in words ("1 folder", "3 folders"): the text of key + "_one" for a
// count of one, else the text of key, with the count in its marker {0}.
std::string trCount(std::string_view key, int64_t count);

}  // namespace vestrel
