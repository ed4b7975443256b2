// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/rescuemedium.h"

#include "core/config.h"
#include "core/logging.h"
#include "core/programenvironment.h"

namespace vestrel {

// Mirrors configuration section "winpe" in three process-wide variables. The flag is read first
// and decides whether the two commands are read at all; clearing puts all three back to their
// startup state.
bool isRunningInWinPE = false;
std::string winPEbrowserexec;
std::string winPEopenLogExec;

void InitWinPEVariables()
{
    if (!globalConfig) {
        Log(TLogLevel::Error, "InitWinPEVariables: cfg class is missing!");
        return;
    }
    isRunningInWinPE = globalConfig->GetBool("winpe", "isRunningInWinPE", false);
    LogFmt(TLogLevel::Info, "isRunningInWinPE=%d", isRunningInWinPE ? 1 : 0);
    if (!isRunningInWinPE) return;
    // Variables are replaced before the delimiters are set, so SetPathDelimiters also sees the
    // paths that the variables bring in.
    winPEbrowserexec = SetPathDelimiters(
        ReplaceCmdLineVariablesUTF8(globalConfig->GetValue("winpe", "winPEbrowserexec", "")), "/");
    LogFmt(TLogLevel::Info, "winPEbrowserExec=%s", winPEbrowserexec);
    winPEopenLogExec = ReplaceCmdLineVariablesUTF8(globalConfig->GetValue("winpe", "winPEopenLogExec", ""));
    LogFmt(TLogLevel::Info, "winPEopenLogExec=%s", winPEopenLogExec);
}

void ClearWinPEVariables()
{
    isRunningInWinPE = false;
    winPEbrowserexec.clear();
    winPEopenLogExec.clear();
}

}  // namespace vestrel
