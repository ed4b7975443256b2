// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/qtlanguage.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>

#include "core/displayformat.h"
#include "core/logging.h"

namespace vestrel {

namespace {

// Carries a language choice over to Qt: the default locale, the program's display format for dates
// and decimals, and the translation of Qt's own texts. ApplyLanguageToQt does the work and may be
// called again for each change; StrftimePattern converts Qt's date and time patterns for it. The
// one shared state is the translator held here, which has to live on after the call because Qt
// does not take ownership of an installed translator.
std::unique_ptr<QTranslator>& InstalledTranslator()
{
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

QLocale LocaleOf(const std::string& locale)
{
    // The language files name a country in lower case ("zh_cn").
    QString name = QString::fromStdString(locale);
    const qsizetype underscore = name.indexOf('_');
    // "zh_cn" becomes "zh_CN"; a name without an underscore, such as "de", passes unchanged.
    if (underscore > 0) name = name.left(underscore) + '_' + name.mid(underscore + 1).toUpper();
    return QLocale(name);
}

}  // namespace

std::string StrftimePattern(const QString& qtPattern)
{
    std::string pattern;
    // In Qt patterns "h" means the 12-hour clock only when an AM/PM mark is present, so the whole
    // pattern is searched before the first letter is converted.
    const bool twelveHours = qtPattern.contains(QLatin1String("AP"), Qt::CaseInsensitive);
    for (qsizetype i = 0; i < qtPattern.size();) {
        const QChar c = qtPattern[i];
        qsizetype run = 1;
        while (i + run < qtPattern.size() && qtPattern[i + run] == c) ++run;
        if (c == '\'') {
            // Quoted text stands as it is; two quotes are one.
            const qsizetype end = qtPattern.indexOf('\'', i + 1);
            const QString literal = end < 0 ? qtPattern.mid(i + 1) : qtPattern.mid(i + 1, end - i - 1);
            pattern += literal.isEmpty() ? "'" : literal.toStdString();
            i = end < 0 ? qtPattern.size() : end + 1;
            continue;
        }
        // A single letter means no leading zero: "d" becomes "%-d" and writes 7, while "dd"
        // becomes "%d" and writes 07.
        const auto twoDigits = [run](const char* padded, const char* plain) { return run >= 2 ? padded : plain; };
        switch (c.unicode()) {
        case 'd': pattern += run >= 4 ? "%A" : run == 3 ? "%a" : twoDigits("%d", "%-d"); break;
        case 'M': pattern += run >= 4 ? "%B" : run == 3 ? "%b" : twoDigits("%m", "%-m"); break;
        case 'y': pattern += run >= 4 ? "%Y" : "%y"; break;
        case 'H': pattern += twoDigits("%H", "%-H"); break;
        case 'h': pattern += twelveHours ? twoDigits("%I", "%-I") : twoDigits("%H", "%-H"); break;
        case 'm': pattern += twoDigits("%M", "%-M"); break;
        case 's': pattern += twoDigits("%S", "%-S"); break;
        case 'A': pattern += "%p"; break;
        case 'a': pattern += "%P"; break;
        // The second letter of "AP" adds nothing, since the "A" before it has already produced the
        // whole mark.
        case 'P':
        case 'p': break;
        case 't':
        case 'z': break;
        // A percent sign must be doubled to come out of strftime as itself.
        case '%': pattern += std::string(static_cast<size_t>(run) * 2, '%'); break;
        default: pattern += QString(run, c).toStdString(); break;
        }
        i += run;
    }
    // A zone left out leaves its separator behind.
    while (!pattern.empty() && pattern.back() == ' ') pattern.pop_back();
    return pattern;
}

void ApplyLanguageToQt(const std::string& locale)
{
    const QLocale qtLocale = LocaleOf(locale);
    QLocale::setDefault(qtLocale);
    TDisplayFormat format;
    const QString decimal = qtLocale.decimalPoint();
    // The separator field is a single char, so a decimal point outside ASCII leaves the default of
    // TDisplayFormat in place.
    if (decimal.size() == 1 && decimal[0].unicode() < 0x80) format.decimalSeparator = static_cast<char>(decimal[0].unicode());
    format.datePattern = StrftimePattern(qtLocale.dateFormat(QLocale::ShortFormat));
    format.dateTimePattern = format.datePattern + " " + StrftimePattern(qtLocale.timeFormat(QLocale::LongFormat));
    SetDisplayFormat(format);

    std::unique_ptr<QTranslator>& installed = InstalledTranslator();
    // Removed ahead of the English return below, so a change from German to English really drops
    // the German texts.
    if (installed) {
        QCoreApplication::removeTranslator(installed.get());
        installed.reset();
    }
    if (qtLocale.language() == QLocale::English) return;
    auto translator = std::make_unique<QTranslator>();
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(qtLocale, QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
        LogFmt(TLogLevel::Warning, "no translation of Qt's own texts for %s in %s", locale, folder.toStdString());
        return;
    }
    QCoreApplication::installTranslator(translator.get());
    // Stored only after a successful load; after a failure the holder stays empty and Qt shows its
    // built-in English.
    installed = std::move(translator);
    LogFmt(TLogLevel::Info, "Qt's own texts in %s", locale);
}

}  // namespace vestrel
