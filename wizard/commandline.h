// SPDX-License-Identifier: GPL-3.0-or-later
// The program's command line, looked at before any window exists: the
// options are checked, and --help and --version are answered, without a
// display. The options keep their single dash ("-lang de"); the parts of the
// program that use them read them from the arguments themselves.
#pragma once

#include <string>
#include <vector>

namespace vestrel {

enum class TCommandLineAction {
    Run,          // start the program
    ShowHelp,     // print the usage to the standard output, exit 0
    ShowVersion,  // print the version to the standard output, exit 0
    Refuse,       // print the error and the usage to the standard error, exit 2
};

struct TCommandLine {
    TCommandLineAction action = TCommandLineAction::Run;
    // The usage, the version line, or the error line.
    std::string text;
};

// The arguments after the program's name. Options that the program accepts
// in any letter case ("-DEBUG", "-chooselang", ...) are taken so; an option
// the program does not know, a double-dash form of a single-dash option or
// a missing value refuses the command line.
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// "Usage: vestrel [option ...]" and one line per option.
std::string CommandLineUsage();

// The exit status of a command line that does not start the program.
int CommandLineExitStatus(TCommandLineAction action);

}  // namespace vestrel
