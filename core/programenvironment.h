// SPDX-License-Identifier: GPL-3.0-or-later
// The program's place on this machine: path variables that configuration
// texts and command lines use ("%exedir%", "%homedir%", "%date%", ...), the
// per-purpose data folders, the program's own file, files shipped with it,
// launching other programs and finding or ending running ones.
//
// Where the Windows program named Windows folders, this one follows the XDG
// base directories: configuration in $XDG_CONFIG_HOME (~/.config), log and
// session state in $XDG_STATE_HOME (~/.local/state), databases in
// $XDG_DATA_HOME (~/.local/share), temporary data in a folder of this
// process's own below $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp. There is
// no Windows folder or system folder: "%windir%" and "%systemroot%" expand to
// nothing. Paths use "/" as their delimiter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

class TProcessUNC;

// ---- Global operating-system variables ------------------------------------

// Folders are stored without a trailing delimiter. Empty until
// InitGlobalOSVars runs; computed on the main thread at start-up and only
// read afterwards.
struct TGlobalOSVars {
    std::string appID;          // program file name without folder and extension
    std::string dateStr;        // date, time and both, in the user's locale,
    std::string timeStr;        //   made valid as file names ("/" and ":" -> "_")
    std::string dateTimeStr;
    std::string userTempDir;    // $TMPDIR, else /tmp
    std::string globalTempDir;  // the same
    std::string userAppConfigDir;    // $XDG_CONFIG_HOME/<application title>
    std::string globalAppConfigDir;  // first of $XDG_CONFIG_DIRS (/etc/xdg)/<application title>
    std::string xdgConfigHome;  // $XDG_CONFIG_HOME, else ~/.config
    std::string xdgStateHome;   // $XDG_STATE_HOME, else ~/.local/state
    std::string xdgDataHome;    // $XDG_DATA_HOME, else ~/.local/share
    std::string binaryName;      // program file name with extension
    std::string binaryNameOnly;  // without extension
    std::string binaryPath;      // program folder
    std::string homeDir;
    std::string desktopDir;
    std::string exeDir;
    std::string exeVol;  // mount point of the volume holding exeDir ("" for "/")
    std::string windir;
    std::string systemroot;
    std::string appPath;
    std::string locale;  // the translation service's locale
};

extern TGlobalOSVars globalOSVars;

// Computes every variable; each step is guarded on its own and, with log,
// failures are logged at ERROR and the values at INFO.
void InitGlobalOSVars(bool log);
// Empties the variables and restores the built-in data-folder templates.
void ClearGlobalOSVars();

// The title the configuration folders are named after; while none is set,
// the program file name without extension.
void SetApplicationTitle(std::string_view title);
std::string ApplicationTitle();

// Expands the path variables, case-sensitively and in a fixed order, after
// turning "\" into "/"; unknown variables stay as written.
std::string ReplaceCmdLineVariablesUTF8(std::string_view text);

// Delimiter "\": every "/" becomes "\"; "/": every "\" becomes "/"; any other
// delimiter leaves the text unchanged.
std::string SetPathDelimiters(std::string_view text, std::string_view delimiter);

// ---- Data folders ---------------------------------------------------------

enum TDataWritePathType : int32_t {
    dwptUserConfig = 0,
    dwptLogging = 1,
    dwptSessionData = 2,
    dwptSave = 3,
    dwptDatabase = 4,
    dwptTempData = 5,
};
constexpr int32_t DATA_WRITE_PATH_TYPE_COUNT = 6;

// "dwptUserConfig" ... "dwptTempData"; "unknown" for other values.
const char* DataWritePathTypeName(int32_t type);
// The key of section "main" that holds this platform's template of a kind
// ("dwptUserConfig_Linux"); empty for other values.
std::string DataWritePathKey(int32_t type);
// The template of a kind (built-in until the configuration replaces it);
// empty for other values, and for temporary data while it goes to the
// process's own folder (ProcessTempFolder).
std::string DataWritePathTemplate(int32_t type);
std::string BuiltInDataWritePathTemplate(int32_t type);
void SetDataWritePathTemplate(int32_t type, std::string_view text);

// The folder of a kind, ending in "/", created with its parents when
// missing; any other value gives the program's folder.
std::string GetAllowedDataWritePath(int32_t type);

// Removes the temporary-data folders with their content, but only those this
// process created (through GetAllowedDataWritePath or ProcessTempFolder) that
// are still the same folders; true when one was removed.
bool RemoveCreatedTempDataFolder();

// The folder of this process's temporary files, without a trailing "/": made
// on first use with a generated name and mode 0700 below $XDG_RUNTIME_DIR,
// else $TMPDIR, else /tmp, and removed with its content when the process
// exits. A shared temporary folder lets any local user make or replace a
// fixed name in it first; a name nobody can know beforehand cannot be taken.
// Empty when no folder could be made.
std::string ProcessTempFolder();
// A new folder nobody else can know or own beforehand (mkdtemp: mode 0700,
// name prefix-XXXXXX) inside folder; empty when none could be made.
std::string MakePrivateSubfolder(const std::string& folder, std::string_view prefix);

// ---- The program and the user's folders -----------------------------------

std::string getAppID();
// /proc/self/exe; empty when it cannot be read.
std::string GetModuleFileNameUTF8();
std::string GetExecutableName();
// The program's folder with a trailing "/".
std::string GetAppPath();
std::string GetExeDir();

// Windows shell special-folder numbers and what they are here, each with a
// trailing "/"; empty for a folder this system does not have.
constexpr int32_t CSIDL_DESKTOPDIRECTORY = 16;
constexpr int32_t CSIDL_LOCAL_APPDATA = 28;
constexpr int32_t CSIDL_COMMON_APPDATA = 35;
constexpr int32_t CSIDL_WINDOWS = 36;
constexpr int32_t CSIDL_SYSTEM = 37;
constexpr int32_t CSIDL_PROFILE = 40;
std::string GetSpecialFolder(int32_t folder);
std::string GetHomeFolder();
std::string GetDesktopFolder();

// True when one of the program's arguments equals the switch, comparing with
// "A"-"Z" lowered in both.
bool HasCmdLineSwitch(std::string_view switchText);
// The same over the given arguments (those after the program name).
bool HasCmdLineSwitch(std::string_view switchText, const std::vector<std::string>& arguments);

// ---- Launching programs ---------------------------------------------------

// Runs the command line (split into arguments as Windows does, never through
// a shell); the exit code when it waited, 259 while the program runs.
uint32_t ExecuteCmdLine(const std::string& commandLine, bool doNotWait);
// The same, handing the process object to the caller; -1 when the program
// could not be started (logged at ERROR).
int64_t ExecuteCmdLineProcess(const std::string& commandLine, bool doNotWait, std::unique_ptr<TProcessUNC>& process);
// Makes a process that shows something on the user's desktop (a file, a
// folder, a web address, a program of theirs) run as that user: started
// through pkexec, it gets the starting user's ids and groups, their home,
// name and shell, this process's display, language and search path, and
// the user's session bus, and starts in "/"; otherwise it is left as it is.
// Every start for the desktop goes through here, so that no viewer runs as
// root on the user's display with a file recovered from an untrusted disk.
void PrepareDesktopProcess(TProcessUNC& process);
// Opens the file or folder with the desktop's default program (xdg-open).
bool OpenInExplorer(const std::string& path, bool doNotWait);
// Opens the folder of a file, or a path ending in "/" itself, in the file
// manager; never waits.
bool ShowInExplorer(const std::string& path);
// The Windows picture viewer has no counterpart here: false, with a WARNING line.
bool ShowImageFullscreen(const std::string& path, bool doNotWait);
// Plays the file with "tools/mplayer" beside the program; the Windows media
// player has no counterpart, so without that player the result is false.
bool PlayMediaFile(const std::string& path, bool doNotWait);
// Opens a web address: under the configured rescue-medium command when one
// is set (see rescuemedium.h), otherwise through xdg-open.
bool Launchwebbrowser(const std::string& address, bool doNotWait);

// First running process (in process-id order) whose program name — its
// /proc/<pid>/comm or the file name of its executable — equals the search
// text exactly, ignoring the case of "A"-"Z".
bool IsSimiliarProcessRunning(const std::string& searchText, int32_t& processID, std::string& programName);
// Asks the process to end (SIGTERM), waits up to 5000 ms, then kills it;
// false for ids below 1 or a process that cannot be signalled.
bool TerminateProcessByPID(int32_t processID);

// The processors the calling thread may run on: those of its affinity,
// no more than its control group's processor quota allows; at least 1.
uint32_t UsableProcessorCount();

// While it lives, the thread that made it is scheduled as a batch job, and
// after that as before. Woken, such a thread waits for the tick rather than
// take the processor from the one that woke it: a scan woken for each run
// its read-ahead thread reads would otherwise trade the processor with that
// thread at every run where the two share one. Nothing changes where the
// thread has a policy other than the normal one, or the system refuses.
class TBatchSchedulingScope {
public:
    TBatchSchedulingScope();
    ~TBatchSchedulingScope();
    TBatchSchedulingScope(const TBatchSchedulingScope&) = delete;
    TBatchSchedulingScope& operator=(const TBatchSchedulingScope&) = delete;

    bool active() const noexcept { return active_; }

private:
    bool active_ = false;
};

// ---- Files shipped with the program ---------------------------------------

// The folders that may hold the files shipped with the program, each with a
// trailing "/", in the order they are searched: the program's own folder (a
// build folder, or a copy unpacked anywhere), then the data folder of an
// installation, found from the program's folder ("<prefix>/bin" gives
// "<prefix>/share/vestrel"), so that an installation works under any prefix
// and in any root it is unpacked into. Files the program writes never go
// there: they go to the data folders above.
std::vector<std::string> ShippedFileFolders();
// The first of those folders that holds the file ("/"-delimited, relative to
// the folder); the program's own folder when none does.
std::string ShippedFileFolder(std::string_view relativePath);

// The folder of the administrator's settings ("setup.ini") of an
// installation whose program lies in programFolder ("<prefix>/bin/"), with a
// trailing "/": "<prefix>/etc/vestrel/", except that a program in /usr keeps
// them in /etc/vestrel/, as the Filesystem Hierarchy Standard asks; found
// from the program's folder, so that an unpacked root keeps them in its etc/.
std::string AdministratorSettingsFolder(const std::string& programFolder);

// <shipped folder>/<folder>/<name>.<extension> of the first shipped folder
// that holds that file ("\" in folder counts as "/", an extension may begin
// with "."); otherwise empty, with an ERROR line that names every path tried.
std::string GetResourcePath(const std::string& name, const std::string& extension, const std::string& folder);

}  // namespace vestrel
