// SPDX-License-Identifier: GPL-3.0-or-later
// Settings for running from a rescue boot medium that has no desktop to open
// web addresses or the log file: the commands that do it instead. They come
// from configuration section "winpe" and are used only when the
// configuration says the program runs from such a medium.
#pragma once

#include <string>

namespace vestrel {

// Set by InitWinPEVariables; false and empty until then.
extern bool isRunningInWinPE;
// Opens a web address, which is passed as one further argument.
extern std::string winPEbrowserexec;
// Opens the log file.
extern std::string winPEopenLogExec;

// Reads the three settings from the global configuration; without one it
// logs an ERROR line and changes nothing.
void InitWinPEVariables();
// Empties the settings again.
void ClearWinPEVariables();

}  // namespace vestrel
