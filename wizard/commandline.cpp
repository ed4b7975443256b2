// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/commandline.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <algorithm>
#include <array>

#include "core/texts.h"

namespace vestrel {

namespace {

// Checks the program's arguments against one table of options, which also supplies the usage text.
// ParseCommandLine first refuses double-dash forms the program does not read, then brings the
// letter case of each argument to the table's spelling and hands the list to Qt's parser. The
// outcome is an action with the text to print; option values are checked for presence but not
// returned. An option added to the table is therefore accepted and, unless it is marked as Qt's,
// listed in the usage without further code.
struct TOptionSpec {
    // Written without its dash, in the exact spelling that Qt's parser compares with regard to
    // letter case.
    const char* name;
    // Empty for a switch.
    const char* valueName;
    // Appears in the usage only, so Qt's own options leave it empty.
    const char* description;
    // Accepted in any letter case, as the program compares it so.
    bool anyCase;
    // Qt's own window options, which QApplication takes from the arguments:
    // accepted, and left out of the usage.
    bool qtOption;
};

// The usage lists the options in this order.
constexpr std::array kOptions{
    TOptionSpec{"lang", "locale", "Shows the texts in the language of the locale (for example de).", false, false},
    TOptionSpec{"chooselang", "", "Shows the language choice at the start; the choice is kept.", true, false},
    TOptionSpec{"log", "level", "Writes log lines of the level and above (for example DEBUG).", false, false},
    TOptionSpec{"logfile", "path", "Writes the log to the path in place of the usual log file.", false, false},
    TOptionSpec{"nologfile", "", "Writes no log file.", false, false},
    TOptionSpec{"console", "", "Writes the log lines to the standard output as well.", false, false},
    TOptionSpec{"constantflush", "", "Writes each log line to the file at once.", false, false},
    TOptionSpec{"nocrcvalidation", "", "Reads the default configuration without checking its check value.", true, false},
    TOptionSpec{"DEBUG", "", "Shows the Debug menu and the internal details of the windows, and logs at DEBUG.", true,
                false},
    TOptionSpec{"SIMREADERRORS", "", "Test mode: the disks read fail at some sectors.", true, false},
    TOptionSpec{"SIMCORRUPTDISK", "", "Test mode: the disks read return damaged data.", true, false},
    TOptionSpec{"help", "", "Prints this text and exits.", false, false},
    TOptionSpec{"version", "", "Prints the version and exits.", false, false},
    TOptionSpec{"platform", "name", "", false, true},
    TOptionSpec{"platformpluginpath", "path", "", false, true},
    TOptionSpec{"platformtheme", "name", "", false, true},
    TOptionSpec{"plugin", "name", "", false, true},
    TOptionSpec{"display", "name", "", false, true},
    TOptionSpec{"geometry", "geometry", "", false, true},
    TOptionSpec{"qwindowgeometry", "geometry", "", false, true},
    TOptionSpec{"qwindowicon", "icon", "", false, true},
    TOptionSpec{"qwindowtitle", "title", "", false, true},
    TOptionSpec{"session", "id", "", false, true},
    TOptionSpec{"style", "style", "", false, true},
    TOptionSpec{"stylesheet", "path", "", false, true},
    TOptionSpec{"reverse", "", "", false, true},
    TOptionSpec{"widgetcount", "", "", false, true},
    TOptionSpec{"nograb", "", "", false, true},
    TOptionSpec{"dograb", "", "", false, true},
    TOptionSpec{"sync", "", "", false, true},
};

// Only these two are written the usual way too.
bool IsDoubleDashOption(const std::string& argument) { return argument == "--help" || argument == "--version"; }

// "-h" asks for the help, as it does of most programs.
constexpr const char* kShortHelp = "-h";

// The option's own spelling when the program accepts the argument in any
// letter case; the argument unchanged otherwise.
std::string CanonicalSpelling(const std::string& argument)
{
    // Both sides are lowered for the comparison, so "-debug" becomes "-DEBUG". "-LANG" comes back
    // unchanged, because lang is not marked anyCase, and the parser then refuses it as unknown.
    const std::string lowered = AsciiLowerCase(argument);
    for (const TOptionSpec& option : kOptions)
        if (option.anyCase && lowered == AsciiLowerCase(std::string("-") + option.name))
            return std::string("-") + option.name;
    return argument;
}

TCommandLine Refused(const std::string& reason)
{
    // The reason comes first and the full usage follows, so every refusal also shows what is
    // accepted.
    return {TCommandLineAction::Refuse, "vestrel: " + reason + "\n" + CommandLineUsage()};
}

}  // namespace

std::string CommandLineUsage()
{
    std::string usage = "Usage: vestrel [option ...]\n"
                        "Finds and saves back deleted and lost files of disks, partitions and disk images.\n"
                        "\n"
                        "Options:\n";
    for (const TOptionSpec& option : kOptions) {
        if (option.qtOption) continue;
        const bool doubleDash = IsDoubleDashOption(std::string("--") + option.name);
        std::string names = (doubleDash ? "--" : "-") + std::string(option.name);
        // Only the help line gets a second name and reads "-h, --help".
        if (names == "--help") names = std::string(kShortHelp) + ", " + names;
        if (*option.valueName) names += std::string(" <") + option.valueName + ">";
        // Pads the names to 24 characters so the descriptions line up: "-lang <locale>" has 14 and
        // gets 10 spaces. Names too long for the column still keep two spaces before the
        // description.
        names.resize(std::max<size_t>(names.size() + 2, 24), ' ');
        usage += "  " + names + option.description + "\n";
    }
    return usage;
}

TCommandLine ParseCommandLine(const std::vector<std::string>& arguments)
{
    QCommandLineParser parser;
    // By default Qt would read "-lang" as the four short options l, a, n and g.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const TOptionSpec& option : kOptions) {
        // An empty value name makes the option a switch; with a name, parse() fails when the value
        // is missing.
        QCommandLineOption parsed(QString::fromLatin1(option.name), QString::fromLatin1(option.description),
                                  QString::fromLatin1(option.valueName));
        parser.addOption(parsed);
    }
    // Qt's parser takes the first entry for the program's name and skips it, so without this the
    // first real argument would be lost.
    QStringList list{QStringLiteral("vestrel")};
    for (const std::string& argument : arguments) {
        // The program reads its options in their single-dash form alone: a
        // double dash that the parser would take would do nothing.
        if (argument.starts_with("--") && !IsDoubleDashOption(argument))
            return Refused("Unknown option '" + argument + "'.");
        // Single-dash words are read as long options, so "-h" would be looked up as an option
        // named h, which the table does not have; it is replaced by the full form.
        list << QString::fromStdString(argument == kShortHelp ? "--help" : CanonicalSpelling(argument));
    }
    // parse() only reports an error, where process() would print it and end the program itself. An
    // error wins over the help: "--help" together with an unknown option is refused.
    if (!parser.parse(list)) return Refused(parser.errorText().toStdString());
    // The help is answered before the version, and both before stray arguments are looked at, so
    // "--help disk.img" still prints the usage.
    if (parser.isSet(QStringLiteral("help"))) return {TCommandLineAction::ShowHelp, CommandLineUsage()};
    if (parser.isSet(QStringLiteral("version")))
        return {TCommandLineAction::ShowVersion, std::string("vestrel ") + VESTREL_VERSION + "\n"};
    // The program takes options only; the first stray argument is named in the error.
    if (!parser.positionalArguments().isEmpty())
        return Refused("Unexpected argument '" + parser.positionalArguments().front().toStdString() + "'.");
    // The defaults mean Run with an empty text.
    return {};
}

int CommandLineExitStatus(TCommandLineAction action) { return action == TCommandLineAction::Refuse ? 2 : 0; }

}  // namespace vestrel
