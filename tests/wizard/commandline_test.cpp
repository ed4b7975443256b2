// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/commandline.h"

#include <gtest/gtest.h>

#include <regex>

namespace vestrel {
namespace {

// Feeds argument lists to the parser and checks the action and text it returns, without starting
// the program. For help and version the text is what gets printed; for a refusal it holds the
// error together with the usage, and the action maps to exit status 2. The second test reads the
// usage back through the same parser, so the options it describes are checked as the user sees
// them.
TEST(CommandLine, TakesTheSingleDashOptionsAndRefusesWhatItDoesNotKnow)
{
    using A = TCommandLineAction;
    // The refusal is only a part of the expected text. An unknown single-dash option is named
    // without its dash, while an argument such as "--lang" is quoted whole. "-LANG" is refused
    // although "-ChooseLang" passes, so letter case is free for some options only.
    const struct {
        std::vector<std::string> arguments;
        TCommandLineAction action;
        std::string refusal;
    } cases[] = {
        {{}, A::Run, ""},
        {{"-lang", "de", "-log", "debug", "-logfile", "/tmp/x.txt", "-nologfile", "-console", "-constantflush"}, A::Run, ""},
        // Compared in any letter case by the parts that read them.
        {{"-debug", "-ChooseLang", "-NOCRCVALIDATION", "-simreaderrors", "-SimCorruptDisk"}, A::Run, ""},
        // Qt's own window options reach QApplication.
        {{"-platform", "offscreen", "-style", "Fusion", "-reverse"}, A::Run, ""},
        {{"--help"}, A::ShowHelp, ""},
        {{"-help"}, A::ShowHelp, ""},
        {{"-h"}, A::ShowHelp, ""},
        {{"-lang", "de", "-h"}, A::ShowHelp, ""},
        {{"-lang", "de", "--version"}, A::ShowVersion, ""},
        {{"-nosuchoption"}, A::Refuse, "'nosuchoption'"},
        {{"--lang", "de"}, A::Refuse, "'--lang'"},
        {{"-LANG", "de"}, A::Refuse, "'LANG'"},
        {{"-logfile"}, A::Refuse, "Missing value"},
        {{"image.img"}, A::Refuse, "'image.img'"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The joined arguments go into each failure message, since the loop itself would not tell
        // which case failed.
        for (const std::string& argument : c.arguments) shown += argument + " ";
        const TCommandLine parsed = ParseCommandLine(c.arguments);
        EXPECT_EQ(parsed.action, c.action) << shown << parsed.text;
        if (c.action == A::Refuse) {
            EXPECT_NE(parsed.text.find(c.refusal), std::string::npos) << shown << parsed.text;
            EXPECT_NE(parsed.text.find(CommandLineUsage()), std::string::npos) << "the usage follows the error";
            EXPECT_EQ(CommandLineExitStatus(parsed.action), 2);
        }
    }
}

TEST(CommandLine, TheUsageNamesEachOptionAsTheProgramReadsIt)
{
    const std::string usage = ParseCommandLine({"--help"}).text;
    // Each option must start a usage line after two spaces and be followed by spaces and a capital
    // letter, so a mere mention inside another description does not count. The names go into the
    // pattern unescaped, which works because none holds a character special to regular
    // expressions.
    for (const char* option : {"-lang <locale>", "-chooselang", "-log <level>", "-logfile <path>", "-nologfile",
                               "-console", "-constantflush", "-nocrcvalidation", "-DEBUG", "-SIMREADERRORS",
                               "-SIMCORRUPTDISK", "-h, --help", "--version"})
        EXPECT_TRUE(std::regex_search(usage, std::regex(std::string("\n  ") + option + " +[A-Z]"))) << option << "\n" << usage;
    EXPECT_EQ(usage.find("-platform"), std::string::npos) << "Qt's options are Qt's to describe";
    EXPECT_EQ(ParseCommandLine({"--version"}).text, std::string("vestrel ") + VESTREL_VERSION + "\n");
    // Compared with the whole text from above, so the short form cannot drift from the long one.
    EXPECT_EQ(ParseCommandLine({"-h"}).text, usage) << "-h prints what --help prints";
}

}  // namespace
}  // namespace vestrel
