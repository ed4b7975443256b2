// SPDX-License-Identifier: GPL-3.0-or-later
// What follows the chosen language beside the language files: Qt's own
// dialogs and buttons (its translations), and how dates, times and numbers
// are written (the language's locale).
#pragma once

#include <QString>
#include <string>

namespace vestrel {

// Loads Qt's translation of the locale ("de", "zh_cn") in place of the one
// loaded before, makes the locale Qt's default and sets the display format
// of sizes and dates from it. English needs no translation; a locale Qt has
// none for keeps Qt's English, which is logged.
void ApplyLanguageToQt(const std::string& locale);

// A Qt date or time pattern ("dd.MM.yy", "h:mm:ss AP") as a strftime pattern
// ("%d.%m.%y", "%-I:%M:%S %p"); the time zone is left out.
std::string StrftimePattern(const QString& qtPattern);

}  // namespace vestrel
