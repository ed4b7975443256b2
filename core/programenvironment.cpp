// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/programenvironment.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/format.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/processes.h"
#include "core/rescuemedium.h"
#include "core/startinguser.h"
#include "core/texts.h"

namespace vestrel {

// Finds out where the program lives, where its user's folders are and where its data may be
// written, and starts, finds and ends other programs. InitGlobalOSVars fills globalOSVars from the
// environment, /proc and the XDG rules; ReplaceCmdLineVariablesUTF8 puts those values into path
// templates, and GetAllowedDataWritePath turns a template into an existing folder, filling the
// variables itself when the program folder is still empty. Temporary folders made on the way are
// remembered with device and inode under one mutex, so that removal at exit touches only what was
// made here. Launches go through TProcessUNC with argument vectors, and those meant for the
// desktop first take on the starting user's identity. The last part counts usable processors and
// locates files shipped beside the program.
TGlobalOSVars globalOSVars;

namespace {

namespace fs = std::filesystem;

const char* const kDataWritePathTypeNames[DATA_WRITE_PATH_TYPE_COUNT] = {
    "dwptUserConfig", "dwptLogging", "dwptSessionData", "dwptSave", "dwptDatabase", "dwptTempData",
};

// Configuration in the XDG configuration home, log and session state in the
// state home, the database in the data home. Temporary data has no template
// of its own: while none is configured it goes to the process's own folder.
const char* const kBuiltInTemplates[DATA_WRITE_PATH_TYPE_COUNT] = {
    "%xdgconfighome%/%appid%/", "%xdgstatehome%/%appid%/",   "%xdgstatehome%/%appid%/",
    "%homedir%/",               "%xdgdatahome%/%appid%/db/", "",
};

// Guards templates, which settings may change while another thread asks for a path. Hold it only
// for the copy or the assignment: DataWritePathTemplate returns a copy, so the text is expanded
// without the lock.
std::mutex templatesLock;
// The templates in force, starting as the built-in ones. ClearGlobalOSVars puts the built-in ones
// back, so a configured template does not outlive that call.
std::string templates[DATA_WRITE_PATH_TYPE_COUNT] = {
    kBuiltInTemplates[0], kBuiltInTemplates[1], kBuiltInTemplates[2],
    kBuiltInTemplates[3], kBuiltInTemplates[4], kBuiltInTemplates[5],
};

// Guards applicationTitle only. ApplicationTitle releases it before it asks getAppID for the
// fallback.
std::mutex titleLock;
std::string applicationTitle;

// A temporary-data folder this process made, to be removed at exit.
struct TCreatedFolder {
    // Path as it was made, without a trailing delimiter. It is not enough for removal on its own;
    // device and inode must match as well.
    std::string path;
    // Device and inode together identify a folder on a running system, whatever its name.
    // RemoveMadeFolder compares both with what lies at the path now.
    dev_t device = 0;
    ino_t inode = 0;
};
// Guards the two records below. Code that removes a folder first swaps the record out under this
// lock and then deletes without it, so that a folder is removed by one caller only and slow file
// work does not block others.
std::mutex createdTempLock;
// The one a configured template named.
std::optional<TCreatedFolder> createdTempFolder;
// The process's own (ProcessTempFolder).
std::optional<TCreatedFolder> processTempFolder;

// Guards each index into the name and template arrays; types arrive as plain integers and may be
// negative or too large.
bool ValidType(int32_t type) { return type >= 0 && type < DATA_WRITE_PATH_TYPE_COUNT; }

// Removes every delimiter at the end, so "/a//" becomes "/a". The root becomes an empty string,
// which lets callers append "/" and a name without getting "//name".
std::string WithoutTrailingDelimiter(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The loop stops at one character, so a path of slashes only arrives here as "/".
    if (path == "/") path.clear();
    return path;
}

// Makes sure the path ends with a delimiter, so that a file name can be appended directly.
std::string WithTrailingDelimiter(std::string path)
{
    // An empty path becomes "/", the root. Callers for which empty means "no such folder" must
    // test for that before calling, as GetSpecialFolder and GetAppPath do.
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// An unset variable and one set to nothing look the same to callers, and both lead them to their
// defaults.
std::string EnvironmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// HOME wins over the password database, so a user can redirect the folder. The result may be empty
// when neither source knows one, and callers must expect that.
std::string HomeFolder()
{
    std::string home = EnvironmentValue("HOME");
    if (!home.empty()) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is no error for getpwuid_r: it returns 0 and leaves found null, so
    // both are tested. pw_dir points into buffer and is copied into the returned string before
    // buffer goes away.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

// An XDG base directory: the variable when it holds an absolute path, else
// the default below the home folder.
std::string XdgHome(const char* variable, const char* belowHome)
{
    const std::string value = EnvironmentValue(variable);
    // A relative value counts as unset, because it would mean another folder after each change of
    // the working folder.
    if (!value.empty() && value.front() == '/') return WithoutTrailingDelimiter(value);
    // Without a home folder the result is empty rather than a path like "/.config" at the root.
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : WithoutTrailingDelimiter(home) + "/" + belowHome;
}

std::string XdgConfigDirsFirst()
{
    // Takes the first entry of the colon-separated list: "/a:/b" gives "/a". Without a colon find
    // returns npos and substr keeps the whole text; an empty or relative first entry gives
    // "/etc/xdg".
    const std::string value = EnvironmentValue("XDG_CONFIG_DIRS");
    const std::string first = value.substr(0, value.find(':'));
    return !first.empty() && first.front() == '/' ? WithoutTrailingDelimiter(first) : "/etc/xdg";
}

// XDG_DESKTOP_DIR of the user-dirs file ("$HOME/Desktop" form), else ~/Desktop.
std::string DesktopFolder()
{
    const std::string home = WithoutTrailingDelimiter(HomeFolder());
    // A file that cannot be opened makes the first getline fail, so the loop is skipped and the
    // default below applies.
    std::ifstream dirs(XdgHome("XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs");
    for (std::string line; std::getline(dirs, line);) {
        if (!line.starts_with("XDG_DESKTOP_DIR=")) continue;
        std::string value = line.substr(std::string_view("XDG_DESKTOP_DIR=").size());
        // Takes off the enclosing quotes. The size test keeps a lone quote character from being
        // counted as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // Only a leading $HOME is expanded: with the home folder /home/u, "$HOME/Desktop" becomes
        // "/home/u/Desktop". The 5 is the length of "$HOME".
        if (value.starts_with("$HOME")) value = home + value.substr(5);
        // A value that is not absolute is passed over and the search goes on with the following
        // lines.
        if (!value.empty() && value.front() == '/') return value;
    }
    return home.empty() ? std::string() : home + "/Desktop";
}

// The mount point of the file system holding the folder: the highest
// ancestor on the same device.
std::string MountPointOf(const std::string& folder)
{
    struct stat status {};
    // A folder that is empty or cannot be examined has no known mount point, and the result is
    // empty.
    if (folder.empty() || stat(folder.c_str(), &status) != 0) return {};
    fs::path current = fs::path(folder).lexically_normal();
    // Climbs while the parent is on the same device. For /opt/app/bin with a file system mounted
    // on /opt, the climb passes /opt/app and reaches /opt, then stops because "/" has another
    // device number.
    while (current.has_relative_path()) {
        fs::path parent = current.parent_path();
        if (parent == current) break;
        struct stat parentStatus {};
        if (stat(parent.c_str(), &parentStatus) != 0 || parentStatus.st_dev != status.st_dev) break;
        current = parent;
    }
    // When the climb reaches the root, the result is an empty string, since
    // WithoutTrailingDelimiter turns "/" into that. A template such as "%exevol%/data" then still
    // becomes "/data".
    return WithoutTrailingDelimiter(current.string());
}

// Formats a time in the user's own time locale and makes the text fit for a file name, since these
// values are put into paths; a date like 12/31/24 would otherwise add folder levels.
std::string TimeText(const char* format, const tm& now)
{
    // A separate locale object for the time category leaves the process-wide locale, which other
    // threads use for numbers and text, untouched. The empty name means the locale from the
    // environment.
    locale_t userLocale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    char buffer[256];
    size_t length;
    if (userLocale) {
        length = strftime_l(buffer, sizeof buffer, format, &now, userLocale);
        freelocale(userLocale);
    } else {
        length = strftime(buffer, sizeof buffer, format, &now);
    }
    // strftime returns 0 when the text does not fit, and the contents of buffer are then
    // undefined. Taking exactly length characters gives an empty text in that case.
    return MakeValidFileName(std::string_view(buffer, length));
}

// The kernel gives the arguments separated by NUL characters, so blanks and empty arguments
// survive. The first element is the name the program was started with. The result is empty when
// the file cannot be read.
std::vector<std::string> CommandLineArguments()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
    return arguments;
}

// Programs started from here never share this process's terminal.
TProcessOptions LaunchOptions(bool doNotWait)
{
    // Without poWaitOnExit, Execute returns while the program may still be running, and the exit
    // status read afterwards may be STILL_ACTIVE.
    return poNoConsole | (doNotWait ? 0u : static_cast<TProcessOptions>(poWaitOnExit));
}

// What of this process's environment a program on the user's desktop needs.
bool KeptForTheDesktop(std::string_view line)
{
    // Entries ending in "=" match one variable exactly, so "PATH=" does not let PATHEXT through.
    // "LC_" has no "=" on purpose of the match: it covers LC_ALL, LC_TIME and the other locale
    // categories.
    static constexpr std::string_view kKept[] = {"DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY=", "PATH=",
                                                 "LANG=", "LANGUAGE=", "LC_", "XDG_CURRENT_DESKTOP=",
                                                 "XDG_SESSION_TYPE=", "DESKTOP_SESSION="};
    return std::any_of(std::begin(kKept), std::end(kKept),
                       [line](std::string_view start) { return line.starts_with(start); });
}

// A program for the desktop (the viewer of a file, the browser of an
// address) with whole arguments; waits unless told not to.
uint32_t RunProgram(const std::string& program, const std::vector<std::string>& parameters, bool doNotWait)
{
    // The process object lives only for this call. With doNotWait the program may outlive it, and
    // TProcessUNC then reaps the child in the background.
    TProcessUNC process;
    PrepareDesktopProcess(process);
    process.SetOptions(LaunchOptions(doNotWait));
    process.ApplicationName = program;
    process.Parameters = parameters;
    // Throws EProcess when the program cannot be started. Callers that promise a plain result have
    // to catch it, as Launchwebbrowser does.
    process.Execute();
    return process.GetExitStatus();
}

}  // namespace

// ---- Global operating-system variables ------------------------------------

void SetApplicationTitle(std::string_view title)
{
    std::lock_guard lock(titleLock);
    applicationTitle = title;
}

// An empty title counts as not set, and the application id takes its place.
std::string ApplicationTitle()
{
    {
        std::lock_guard lock(titleLock);
        if (!applicationTitle.empty()) return applicationTitle;
    }
    return getAppID();
}

// Fills the variables step by step. A title given by SetApplicationTitle must be set before this
// call to show up in the two application configuration folders, because they are built here and
// not on each use.
void InitGlobalOSVars(bool log)
{
    TGlobalOSVars& v = globalOSVars;
    // Each step runs in its own try block, so an exception in one leaves the remaining steps to
    // run. Values the failed step had not yet reached keep what they held before the call.
    auto guarded = [log](const char* step, auto&& body) {
        try {
            body();
        } catch (const std::exception& e) {
            if (log)
                LogFmt(TLogLevel::Error, std::string("InitGlobalOSVars: ") + step + " - EXCEPTION occured %s at address: %p",
                       std::string(e.what()), static_cast<const void*>(&e));
        }
    };
    guarded("getAppID", [&] { v.appID = getAppID(); });
    guarded("convert time strings", [&] {
        // Clears the three texts first, so that a failure further down leaves them empty instead
        // of showing an earlier time.
        v.dateStr.clear();
        v.timeStr.clear();
        v.dateTimeStr.clear();
        // The time is taken once for all three texts, so date and time cannot fall on different
        // sides of midnight. They stay fixed until the next call, and paths built from them stay
        // the same meanwhile.
        const time_t seconds = time(nullptr);
        tm now{};
        localtime_r(&seconds, &now);
        v.dateStr = TimeText("%x", now);
        v.timeStr = TimeText("%X", now);
        v.dateTimeStr = TimeText("%x %X", now);
    });
    guarded("getTempDir", [&] {
        std::string temp = EnvironmentValue("TMPDIR");
        if (temp.empty()) temp = "/tmp";
        v.userTempDir = WithoutTrailingDelimiter(temp);
        // Both temporary folders are the same here, so templates using either name lead to one
        // place.
        v.globalTempDir = v.userTempDir;
        const std::string title = ApplicationTitle();
        const std::string localAppData = WithoutTrailingDelimiter(GetSpecialFolder(CSIDL_LOCAL_APPDATA));
        const std::string commonAppData = WithoutTrailingDelimiter(GetSpecialFolder(CSIDL_COMMON_APPDATA));
        const std::string programFolder = WithoutTrailingDelimiter(GetExeDir());
        // With ~/.config as configuration home and the title "Demo" this gives ~/.config/Demo.
        // When no home folder is known, the folder beside the program takes its place.
        v.userAppConfigDir = (localAppData.empty() ? programFolder : localAppData) + "/" + title;
        v.globalAppConfigDir = (commonAppData.empty() ? programFolder : commonAppData) + "/" + title;
        v.xdgConfigHome = XdgHome("XDG_CONFIG_HOME", ".config");
        v.xdgStateHome = XdgHome("XDG_STATE_HOME", ".local/state");
        v.xdgDataHome = XdgHome("XDG_DATA_HOME", ".local/share");
    });
    guarded("ExtractFileName", [&] {
        // For /opt/demo/demo.bin the three values are "demo.bin", "demo" and "/opt/demo". The stem
        // drops only the last extension.
        const fs::path program = GetModuleFileNameUTF8();
        v.binaryName = program.filename().string();
        v.binaryNameOnly = program.stem().string();
        v.binaryPath = WithoutTrailingDelimiter(program.parent_path().string());
    });
    guarded("folder detection", [&] {
        v.exeVol.clear();
        v.homeDir = WithoutTrailingDelimiter(GetHomeFolder());
        v.desktopDir = WithoutTrailingDelimiter(GetDesktopFolder());
        v.exeDir = WithoutTrailingDelimiter(GetExeDir());
        // Needs exeDir from the line before. It is emptied at the start of this step, so an
        // exception in between does not leave the mount point of an earlier run.
        v.exeVol = MountPointOf(v.exeDir);
        // GetSpecialFolder has no case for these two, so both values are empty and the
        // placeholders %windir% and %systemroot% vanish from a text.
        v.windir = WithoutTrailingDelimiter(GetSpecialFolder(CSIDL_WINDOWS));
        v.systemroot = WithoutTrailingDelimiter(GetSpecialFolder(CSIDL_SYSTEM));
        v.appPath = WithoutTrailingDelimiter(GetAppPath());
        // The language object may not exist yet when this runs early; the locale then keeps its
        // former value, and a later call can fill it.
        if (globalLanguage) v.locale = globalLanguage->Locale();
    });
    if (!log) return;
    LogFmt(TLogLevel::Info, "InitGlobalOSVars: appID=%s, dateStr=%s, timeStr=%s, dateTimeStr=%s", v.appID, v.dateStr,
           v.timeStr, v.dateTimeStr);
    LogFmt(TLogLevel::Info, "userTempDir=%s, globalTempDir=%s", v.userTempDir, v.globalTempDir);
    LogFmt(TLogLevel::Info, "binaryName=%s, binaryNameOnly=%s, binaryPath=%s", v.binaryName, v.binaryNameOnly,
           v.binaryPath);
    LogFmt(TLogLevel::Info, "homeDir=%s, desktopDir=%s", v.homeDir, v.desktopDir);
    LogFmt(TLogLevel::Info, "exeDir=%s, exeVol=%s", v.exeDir, v.exeVol);
    LogFmt(TLogLevel::Info, "windir=%s, systemroot=%s", v.windir, v.systemroot);
    LogFmt(TLogLevel::Info, "userAppConfigDir=%s, globalAppConfigDir=%s", v.userAppConfigDir, v.globalAppConfigDir);
    LogFmt(TLogLevel::Info, "xdgConfigHome=%s, xdgStateHome=%s, xdgDataHome=%s", v.xdgConfigHome, v.xdgStateHome,
           v.xdgDataHome);
    LogFmt(TLogLevel::Info, "appPath=%s", v.appPath);
    LogFmt(TLogLevel::Info, "locale=%s", v.locale);
}

// Puts variables and templates back to their initial state. An empty exeDir is also the sign by
// which GetAllowedDataWritePath knows that it must fill the variables again.
void ClearGlobalOSVars()
{
    globalOSVars = TGlobalOSVars{};
    std::lock_guard lock(templatesLock);
    for (int32_t type = 0; type < DATA_WRITE_PATH_TYPE_COUNT; ++type) templates[type] = kBuiltInTemplates[type];
}

// Converts in one direction only, towards the given delimiter. Any delimiter other than a single
// backslash or slash returns the text unchanged.
std::string SetPathDelimiters(std::string_view text, std::string_view delimiter)
{
    std::string result(text);
    if (delimiter == "\\")
        std::replace(result.begin(), result.end(), '/', '\\');
    else if (delimiter == "/")
        std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

// Replaces known placeholders by their current values; unknown ones stay in the text as they are.
// Values come from the last InitGlobalOSVars, so before it placeholders are replaced by empty
// strings. If a step throws, the text is returned as far as it got.
std::string ReplaceCmdLineVariablesUTF8(std::string_view text)
{
    if (text.empty()) return {};
    std::string result;
    try {
        // Delimiters are converted before the values go in, so a template written with backslashes
        // works while a backslash inside a folder's real name is kept. "%homedir%\data" becomes
        // "%homedir%/data" and then "/home/u/data".
        result = SetPathDelimiters(text, "/");
        const TGlobalOSVars& v = globalOSVars;
        // Longer names that begin like shorter ones ("%datetime%", "%date%")
        // are safe in any order: the closing "%" is part of each name.
        const std::pair<const char*, const std::string*> variables[] = {
            {"%executionvol%", &v.exeVol},
            {"%executiondir%", &v.exeDir},
            {"%exevol%", &v.exeVol},
            {"%exedir%", &v.exeDir},
            {"%homedir%", &v.homeDir},
            {"%desktopdir%", &v.desktopDir},
            {"%usertempdir%", &v.userTempDir},
            {"%globalTempDir%", &v.globalTempDir},
            {"%date%", &v.dateStr},
            {"%time%", &v.timeStr},
            {"%datetime%", &v.dateTimeStr},
            {"%binaryname%", &v.binaryName},
            {"%binarynameonly%", &v.binaryNameOnly},
            {"%binarypath%", &v.binaryPath},
            {"%appid%", &v.appID},
            {"%systemroot%", &v.systemroot},
            {"%windir%", &v.windir},
            {"%userAppConfigDir%", &v.userAppConfigDir},
            {"%globalAppConfigDir%", &v.globalAppConfigDir},
            {"%appPath%", &v.appPath},
            {"%locale%", &v.locale},
            {"%langcodeISO639%", &v.locale},
            {"%xdgconfighome%", &v.xdgConfigHome},
            {"%xdgstatehome%", &v.xdgStateHome},
            {"%xdgdatahome%", &v.xdgDataHome},
        };
        // The replacements run one after another over the whole text, so a value that itself
        // contains a placeholder listed further down is expanded too. Keep this in mind when
        // changing the order of the table.
        for (const auto& [name, value] : variables) ReplaceAll(result, name, *value);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "ReplaceCmdLineVariablesUTF8: EXCEPTION occured %s at address: %p",
               std::string(e.what()), static_cast<const void*>(&e));
    }
    return result;
}

// ---- Data folders ---------------------------------------------------------

const char* DataWritePathTypeName(int32_t type) { return ValidType(type) ? kDataWritePathTypeNames[type] : "unknown"; }

// Gives the settings key of a type, for example "dwptLogging_Linux". The suffix keeps this
// system's paths apart from others in the same settings. An unknown type gives an empty key.
std::string DataWritePathKey(int32_t type)
{
    return ValidType(type) ? std::string(kDataWritePathTypeNames[type]) + "_Linux" : std::string();
}

std::string DataWritePathTemplate(int32_t type)
{
    if (!ValidType(type)) return {};
    std::lock_guard lock(templatesLock);
    // Returns a copy made under the lock; a reference would be open to changes by
    // SetDataWritePathTemplate.
    return templates[type];
}

std::string BuiltInDataWritePathTemplate(int32_t type) { return ValidType(type) ? kBuiltInTemplates[type] : ""; }

// An unknown type is ignored. The text is stored unexpanded, so placeholders are resolved at each
// use, and an empty text for temporary data selects the process's own folder.
void SetDataWritePathTemplate(int32_t type, std::string_view text)
{
    if (!ValidType(type)) return;
    std::lock_guard lock(templatesLock);
    templates[type] = text;
}

// Gives the folder for a kind of data with a trailing delimiter, creating it when missing. A
// non-empty result does not prove that the folder exists: a failed creation is only logged and the
// path is returned all the same.
std::string GetAllowedDataWritePath(int32_t type)
{
    std::string result;
    try {
        // Lets callers ask for a path before the explicit initialisation, for instance to find the
        // folder of the log. Logging is off for that filling.
        if (globalOSVars.exeDir.empty()) InitGlobalOSVars(false);
        // The program folder is the answer for an unknown type, and also what remains when an
        // exception comes before the template is expanded.
        result = globalOSVars.exeDir;
        if (type == dwptTempData && DataWritePathTemplate(type).empty()) {
            const std::string folder = ProcessTempFolder();
            // An empty result has to stay empty, because WithTrailingDelimiter would turn it into
            // the root folder.
            result = folder.empty() ? folder : WithTrailingDelimiter(folder);
            LogFmt(TLogLevel::Info, "GetAllowedDataWritePath: forType=%s, result=%s", DataWritePathTypeName(type), result);
            return result;
        }
        if (ValidType(type)) result = ReplaceCmdLineVariablesUTF8(DataWritePathTemplate(type));
        result = WithTrailingDelimiter(result);
        LogFmt(TLogLevel::Info, "GetAllowedDataWritePath: forType=%s, result=%s", DataWritePathTypeName(type), result);
        if (!DirectoryExistsUNC(result)) {
            // The highest folder that is missing now is the one this process creates.
            fs::path firstMissing = fs::path(WithoutTrailingDelimiter(result));
            // With only /home/u existing and /home/u/a/b/c wanted, the walk goes from c over b to
            // a and stops at /home/u, so firstMissing is /home/u/a. It has to run before the
            // folders are created, since afterwards nothing is missing any more.
            for (fs::path parent = firstMissing.parent_path(); !parent.empty() && parent != firstMissing &&
                                                               !DirectoryExistsUNC(parent.string());
                 parent = parent.parent_path()) {
                firstMissing = parent;
                if (parent == parent.parent_path()) break;
            }
            const bool created = ForceDirectoriesUNC(result);
            LogFmt(TLogLevel::Info, "GetAllowedDataWritePath: dir created. Result=%d", created ? 1 : 0);
            struct stat status {};
            // Only folders for temporary data are recorded for removal; the other types hold data
            // that must survive the process. lstat describes the entry itself, as the later
            // comparison in RemoveMadeFolder does.
            if (created && type == dwptTempData && lstat(firstMissing.c_str(), &status) == 0) {
                std::lock_guard lock(createdTempLock);
                // The first folder made stays the recorded one. A second one, after a change of
                // the template, does not replace it and is not removed by this mechanism.
                if (!createdTempFolder) createdTempFolder = TCreatedFolder{firstMissing.string(), status.st_dev, status.st_ino};
            }
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "GetAllowedDataWritePath: result=%s, EXCEPTION: %s at address: %p", result,
               std::string(e.what()), static_cast<const void*>(&e));
    }
    return result;
}

namespace {

// Removes the folder with its content when it is still the very folder made
// here: one put in its place since (in a temporary folder anyone may write
// to) is left alone.
bool RemoveMadeFolder(const TCreatedFolder& folder)
{
    struct stat status {};
    // lstat does not follow links, so a link put at the path fails the directory test even if it
    // points to the original folder.
    if (lstat(folder.path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_dev != folder.device ||
        status.st_ino != folder.inode) {
        LogFmt(TLogLevel::Warning, "RemoveCreatedTempDataFolder: %s is no longer the folder created here", folder.path);
        return false;
    }
    // The error code form is used because this also runs from the exit handler, where an exception
    // from the removal would end the process abnormally.
    std::error_code error;
    fs::remove_all(folder.path, error);
    LogFmt(TLogLevel::Info, "RemoveCreatedTempDataFolder: %s removed=%d", folder.path, error ? 0 : 1);
    return !error;
}

// The process's own folder as a signal handler removes it: the folder
// open (its lock held on it), the folder it lies in open, and its name.
int processTempFolderFd = -1;
// The signal handler removes the folder by name relative to this descriptor, so it neither builds
// a path nor depends on the working folder.
int processTempBaseFd = -1;
// A plain array, because a signal handler must not touch a std::string that may be changing or may
// allocate. ProcessTempFolder stores a name only if it fits with its terminating NUL.
char processTempName[256] = {};

// Registered once with atexit. If RemoveCreatedTempDataFolder has already taken the record, there
// is nothing left to do here.
void RemoveProcessTempFolderAtExit()
{
    std::optional<TCreatedFolder> folder;
    {
        std::lock_guard lock(createdTempLock);
        folder.swap(processTempFolder);
    }
    if (folder) RemoveMadeFolder(*folder);
}

// Limits stack and descriptors, as each level keeps a 4096-byte buffer and an open folder. Levels
// 0 to 16 make 17 frames, about 68 KiB of buffers. Folders nested deeper stay, and so do the
// folders around them.
constexpr int kMaxTempTreeDepth = 16;

// Removes what the open folder holds with system calls only, so that a
// signal handler may call it; links are removed, never followed.
void RemoveTreeBelow(int folderFd, int depth)
{
    char entries[4096];
    // Deleting entries while listing can make the listing skip some, so the folder is read again
    // from the start after each pass that removed something. A pass that removes nothing ends the
    // loop, which keeps entries that cannot be deleted from causing an endless one.
    for (bool removed = true; removed;) {
        removed = false;
        if (lseek(folderFd, 0, SEEK_SET) != 0) return;
        const ssize_t count = getdents64(folderFd, entries, sizeof entries);
        if (count <= 0) return;
        for (ssize_t at = 0; at < count;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            // Records have different lengths, so the position moves on by the record's own length.
            // This comes before any continue, or a skipped entry would be read forever.
            at += entry->d_reclen;
            const char* name = entry->d_name;
            // Skips "." and "..", the second of which would lead out of the folder. Other names
            // starting with a dot, such as ".x" or "..x", are removed normally.
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            // Without AT_REMOVEDIR this removes files and links but fails on folders, so a failure
            // is the hint to try the entry as a folder.
            if (unlinkat(folderFd, name, 0) == 0) {
                removed = true;
                continue;
            }
            if (depth >= kMaxTempTreeDepth) continue;
            // O_NOFOLLOW makes the open fail if a link has taken the place of the folder since, so
            // the removal cannot wander out of the tree.
            const int inner = openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0) continue;
            RemoveTreeBelow(inner, depth + 1);
            close(inner);
            if (unlinkat(folderFd, name, AT_REMOVEDIR) == 0) removed = true;
        }
    }
}

// SIGTERM, SIGHUP and SIGINT end the process as they would, without
// leaving its folder behind.
void RemoveProcessTempFolderOnSignal(int signalNumber)
{
    // Uses only descriptors, the name array and system calls. The mutex, the heap and logging are
    // off limits, since the signal may have interrupted a thread in the middle of any of them.
    const int saved = errno;
    if (processTempFolderFd >= 0 && processTempBaseFd >= 0) {
        RemoveTreeBelow(processTempFolderFd, 0);
        unlinkat(processTempBaseFd, processTempName, AT_REMOVEDIR);
    }
    errno = saved;
    // The default action is restored before the signal is raised again. As the signal is blocked
    // while its handler runs, it is delivered once the handler returns and ends the process, so
    // the parent sees death by that signal and not a normal exit.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// A signal another part of the program handles, or one ignored (nohup), is
// left as it is.
void RemoveProcessTempFolderOnSignals()
{
    for (const int signalNumber : {SIGTERM, SIGHUP, SIGINT}) {
        struct sigaction current {};
        // Once the handler is installed, the action is no longer SIG_DFL, so a repeated call for a
        // new folder changes nothing; the handler reads the current descriptors anyway.
        if (sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO) != 0)
            continue;
        struct sigaction action {};
        action.sa_handler = RemoveProcessTempFolderOnSignal;
        sigemptyset(&action.sa_mask);
        // The handler blocks all three signals, so a second one, such as Ctrl+C during a SIGTERM,
        // waits instead of starting another removal within the first.
        for (const int blocked : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&action.sa_mask, blocked);
        sigaction(signalNumber, &action, nullptr);
    }
}

// Folders that processes of this program made below base and left when
// they ended (a crash, SIGKILL): each live one is locked by its process, so
// one that can be locked has none. Only folders of this user, as mkdtemp
// made them, are looked at.
void RemoveTempFoldersOfEndedProcesses(const std::string& base, const std::string& appID)
{
    const int baseFd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (baseFd < 0) return;
    // closedir closes the descriptor its stream was made from. The duplicate goes to the stream,
    // and baseFd stays open for the calls relative to it.
    DIR* listing = fdopendir(dup(baseFd));
    const std::string prefix = appID + "-";
    std::vector<std::string> ended;
    for (const dirent* entry = listing ? readdir(listing) : nullptr; entry; entry = readdir(listing)) {
        const std::string name = entry->d_name;
        // mkdtemp fills in exactly six characters, so with the prefix "demo-" only names of 5 + 6
        // = 11 characters qualify. This also passes over programs whose id merely begins the same
        // way.
        if (name.size() != prefix.size() + 6 || name.rfind(prefix, 0) != 0) continue;
        struct stat status {};
        // The mode must be exactly 0700, with no group, other or special bits. AT_SYMLINK_NOFOLLOW
        // makes a link fail the directory test.
        if (fstatat(baseFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != geteuid() || (status.st_mode & 07777) != 0700)
            continue;
        const int folder = openat(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) continue;
        // LOCK_NB returns at once when a living process holds the lock. A flock lock belongs to
        // the open file and disappears when its process ends, even by SIGKILL, so no stale locks
        // remain. It is held here during the removal, which keeps other starts from working on the
        // same folder.
        if (flock(folder, LOCK_EX | LOCK_NB) == 0) {
            RemoveTreeBelow(folder, 0);
            if (unlinkat(baseFd, name.c_str(), AT_REMOVEDIR) == 0) ended.push_back(name);
        }
        close(folder);
    }
    if (listing) closedir(listing);
    close(baseFd);
    // Logging waits until the descriptors are closed and the locks released.
    for (const std::string& name : ended)
        LogFmt(TLogLevel::Info, "ProcessTempFolder: removed %s/%s of a process that has ended", base, name);
}

}  // namespace

// Takes both records and removes both folders; true when at least one was removed. A later
// ProcessTempFolder call finds no record and makes a new folder, so paths handed out before must
// not be used after this.
bool RemoveCreatedTempDataFolder()
{
    std::optional<TCreatedFolder> configured;
    std::optional<TCreatedFolder> own;
    {
        std::lock_guard lock(createdTempLock);
        configured.swap(createdTempFolder);
        own.swap(processTempFolder);
    }
    bool removed = false;
    if (configured && RemoveMadeFolder(*configured)) removed = true;
    if (own && RemoveMadeFolder(*own)) removed = true;
    return removed;
}

// Makes the folder on the first call and returns the same path on later ones. The lock is held
// throughout, so threads asking at the same time get one folder. The result has no trailing
// delimiter and is empty when no place allowed a folder.
std::string ProcessTempFolder()
{
    std::lock_guard lock(createdTempLock);
    if (processTempFolder) return processTempFolder->path;
    std::string appID = getAppID();
    if (appID.empty()) appID = "vestrel";
    // The bases are tried in this order, and a failure moves on to the next: the user's runtime
    // folder, then TMPDIR, then /tmp.
    for (const std::string& base : {EnvironmentValue("XDG_RUNTIME_DIR"), EnvironmentValue("TMPDIR"), std::string("/tmp")}) {
        // A relative base would move with the working folder.
        if (base.empty() || base.front() != '/') continue;
        RemoveTempFoldersOfEndedProcesses(WithoutTrailingDelimiter(base), appID);
        std::string pattern = WithoutTrailingDelimiter(base) + "/" + appID + "-XXXXXX";
        struct stat status {};
        // mkdtemp replaces the six X in place and creates the folder with mode 0700 in one step,
        // so a name already taken by somebody else is never used. errno is meaningful for the
        // message because either failing call sets it.
        if (!mkdtemp(pattern.data()) || lstat(pattern.c_str(), &status) != 0) {
            LogFmt(TLogLevel::Warning, "ProcessTempFolder: no folder below %s: %s", base, std::string(strerror(errno)));
            continue;
        }
        processTempFolder = TCreatedFolder{pattern, status.st_dev, status.st_ino};
        // The static makes the registration happen once per process, even if the folder is removed
        // and made anew. The handler looks up the current record when it runs, so one registration
        // serves later folders too.
        static const bool removedAtExit = std::atexit(RemoveProcessTempFolderAtExit) == 0;
        if (!removedAtExit) LogFmt(TLogLevel::Warning, "ProcessTempFolder: %s is not removed at exit", pattern);
        // Held while the process lives: a later start sees the folder is in use.
        const std::string name = pattern.substr(pattern.rfind('/') + 1);
        const int folderFd = open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The descriptors are published for the signal handler only when the lock is held and the
        // name fits. Otherwise the folder is still used and removed at a normal exit, but not on a
        // signal.
        if (folderFd >= 0 && flock(folderFd, LOCK_EX | LOCK_NB) == 0 && name.size() < sizeof processTempName) {
            // Descriptors left from an earlier folder, already taken away by
            // RemoveCreatedTempDataFolder, are closed here, which also gives up their lock.
            if (processTempFolderFd >= 0) close(processTempFolderFd);
            if (processTempBaseFd >= 0) close(processTempBaseFd);
            processTempFolderFd = folderFd;
            processTempBaseFd = open(WithoutTrailingDelimiter(base).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // The extra byte copies the terminating NUL, which unlinkat needs.
            std::memcpy(processTempName, name.c_str(), name.size() + 1);
            RemoveProcessTempFolderOnSignals();
        } else if (folderFd >= 0) {
            close(folderFd);
        }
        LogFmt(TLogLevel::Info, "ProcessTempFolder: %s", pattern);
        return pattern;
    }
    Log(TLogLevel::Error, "ProcessTempFolder: no temporary folder could be made");
    return {};
}

// Makes a new folder such as "base/prefix-a1B2c3" with access for this user only. It is not
// recorded for removal: it goes with the process's folder when it lies inside that one, otherwise
// the caller has to delete it.
std::string MakePrivateSubfolder(const std::string& folder, std::string_view prefix)
{
    if (folder.empty()) return {};
    std::string pattern = WithTrailingDelimiter(folder) + std::string(prefix) + "-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        LogFmt(TLogLevel::Error, "MakePrivateSubfolder: no folder below %s: %s", folder, std::string(strerror(errno)));
        return {};
    }
    return pattern;
}

// ---- The program and the user's folders -----------------------------------

std::string GetModuleFileNameUTF8()
{
    std::error_code error;
    // The link names the real program file, so a start through a symbolic link or PATH gives the
    // same answer. An unreadable link gives an empty path instead of an exception.
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.string();
}

std::string GetExecutableName() { return GetModuleFileNameUTF8(); }

// The id is the file name of the program without its last extension. Renaming the program
// therefore changes the id, and with it the configuration, state and temporary folder names.
std::string getAppID()
{
    try {
        return fs::path(GetModuleFileNameUTF8()).stem().string();
    } catch (const std::exception&) {
        return {};
    }
}

std::string GetAppPath()
{
    const std::string program = GetModuleFileNameUTF8();
    // Returns early because WithTrailingDelimiter would make the root folder out of an unknown
    // path.
    if (program.empty()) return {};
    return WithTrailingDelimiter(fs::path(program).parent_path().string());
}

std::string GetExeDir() { return GetAppPath(); }

std::string GetSpecialFolder(int32_t folder)
{
    try {
        std::string path;
        switch (folder) {
            case CSIDL_DESKTOPDIRECTORY: path = DesktopFolder(); break;
            case CSIDL_LOCAL_APPDATA: path = XdgHome("XDG_CONFIG_HOME", ".config"); break;
            case CSIDL_COMMON_APPDATA: path = XdgConfigDirsFirst(); break;
            case CSIDL_PROFILE: path = HomeFolder(); break;
            default: break;
        }
        // Known folders end with a delimiter; unknown kinds and folders that could not be
        // determined stay empty. InitGlobalOSVars takes the delimiter off again.
        return path.empty() ? path : WithTrailingDelimiter(path);
    } catch (const std::exception&) {
        return {};
    }
}

std::string GetHomeFolder() { return GetSpecialFolder(CSIDL_PROFILE); }
std::string GetDesktopFolder() { return GetSpecialFolder(CSIDL_DESKTOPDIRECTORY); }

// Compares whole arguments without regard to ASCII case: "-LOG" matches "-log", but "-log=1" does
// not.
bool HasCmdLineSwitch(std::string_view switchText, const std::vector<std::string>& arguments)
{
    const std::string wanted = AsciiLowerCase(switchText);
    return std::any_of(arguments.begin(), arguments.end(),
                       [&](const std::string& argument) { return AsciiLowerCase(argument) == wanted; });
}

bool HasCmdLineSwitch(std::string_view switchText)
{
    std::vector<std::string> arguments = CommandLineArguments();
    // Drops the program's own name, which could otherwise match a switch.
    if (!arguments.empty()) arguments.erase(arguments.begin());
    return HasCmdLineSwitch(switchText, arguments);
}

// ---- Launching programs ---------------------------------------------------

uint32_t ExecuteCmdLine(const std::string& commandLine, bool doNotWait)
{
    // Runs with this process's own user and environment, since PrepareDesktopProcess is not called
    // here. A failed start throws, unlike in ExecuteCmdLineProcess.
    TProcessUNC process;
    process.SetOptions(LaunchOptions(doNotWait));
    process.CommandLine = commandLine;
    process.Execute();
    return process.GetExitStatus();
}

// Hands the process object to the caller, who can go on to query or end the program. The result is
// 64 bits wide so that -1 for a failed start cannot be confused with any 32-bit exit status; the
// object is set even then.
int64_t ExecuteCmdLineProcess(const std::string& commandLine, bool doNotWait, std::unique_ptr<TProcessUNC>& process)
{
    process = std::make_unique<TProcessUNC>();
    process->SetOptions(LaunchOptions(doNotWait));
    process->CommandLine = commandLine;
    try {
        process->Execute();
        return process->GetExitStatus();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "%s", std::string(e.what()));
        return -1;
    }
}

void PrepareDesktopProcess(TProcessUNC& process)
{
    const std::optional<TStartingUser> user = StartingUser();
    // Without a separate starting user the process stays as it is and inherits this process's
    // identity, environment and working folder.
    if (!user) return;
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(user->uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        // Never root's: a start without the user's name cannot be made.
        process.RunAs = TProcessUNC::TRunAs{user->uid, user->gid, {user->gid}};
        process.Environment = {"PATH=/usr/local/bin:/usr/bin:/bin"};
        process.CurrentDirectory = "/";
        return;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When 64 places are too few, the call fails and writes the number needed into count, so the
    // second attempt uses a list of that size.
    if (::getgrouplist(entry.pw_name, user->gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(entry.pw_name, user->gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    // The user's main group is always in the list, so the program never starts with an empty one
    // even when the lookup failed.
    if (groups.empty()) groups.push_back(user->gid);
    process.RunAs = TProcessUNC::TRunAs{user->uid, user->gid, groups};

    // A non-empty list replaces the inherited environment completely, so what the program should
    // see must be added here. The identity variables come from the password entry, as this
    // process's own may name another user.
    std::vector<std::string> lines = {std::string("HOME=") + entry.pw_dir, std::string("USER=") + entry.pw_name,
                                      std::string("LOGNAME=") + entry.pw_name, std::string("SHELL=") + entry.pw_shell};
    for (char** line = environ; line && *line; ++line)
        if (KeptForTheDesktop(*line)) lines.emplace_back(*line);
    const std::string runtime = "/run/user/" + std::to_string(user->uid);
    struct stat status {};
    // The runtime folder is passed on only if it exists and belongs to the user. The same applies
    // to the session bus, which is named only if its socket is there; programs otherwise get no
    // variable instead of one leading nowhere.
    if (::stat(runtime.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == user->uid) {
        lines.push_back("XDG_RUNTIME_DIR=" + runtime);
        if (::stat((runtime + "/bus").c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
            lines.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
    process.Environment = lines;
    // This process's working folder may be closed to the other user, while the root can be entered
    // by everyone.
    process.CurrentDirectory = "/";
}

bool OpenInExplorer(const std::string& path, bool doNotWait)
{
    // The exit status is not looked at: true means the opener was started. A failed start leaves
    // this method as an exception.
    RunProgram("xdg-open", {path}, doNotWait);
    return true;
}

bool ShowInExplorer(const std::string& path)
{
    // File managers are opened on the folder; selecting the file in it has
    // no common interface.
    const std::string folder = path.empty() || path.back() == '/' ? path : fs::path(path).parent_path().string();
    // "/a/b.txt" opens "/a", "/a/" is taken as a folder and stays, and a bare file name gives ".".
    // It does not wait, since a file manager may stay open for long.
    RunProgram("xdg-open", {folder.empty() ? std::string(".") : folder}, true);
    return true;
}

// Returns false on every call, so callers need another way to show the picture.
bool ShowImageFullscreen(const std::string& path, bool)
{
    LogFmt(TLogLevel::Warning, "ShowImageFullscreen: no full-screen picture viewer on this system (%s)", path);
    return false;
}

bool PlayMediaFile(const std::string& path, bool doNotWait)
{
    // Looks for tools/mplayer in the shipped folders; a player installed elsewhere on the system
    // is not considered.
    const std::string player = GetResourcePath("mplayer", "", "tools");
    if (player.empty()) {
        LogFmt(TLogLevel::Warning, "PlayMediaFile: no media player beside the program for %s", path);
        return false;
    }
    RunProgram(player, {path}, doNotWait);
    return true;
}

// Opens an address with the configured browser command in the WinPE case and with xdg-open
// otherwise. Exceptions from the start end here and become false.
bool Launchwebbrowser(const std::string& address, bool doNotWait)
{
    if (address.empty()) {
        Log(TLogLevel::Error, "Launchwebbrowser: URL is empty!");
        return false;
    }
    std::string url = address;
    if (url.find("http://") != std::string::npos) std::replace(url.begin(), url.end(), '\\', '/');

    if (isRunningInWinPE && !winPEbrowserexec.empty()) {
        try {
            LogFmt(TLogLevel::Info, "executing: %s", winPEbrowserexec + " \"" + url + "\"");
            // The address is one whole argument, whatever it holds.
            TProcessUNC process;
            PrepareDesktopProcess(process);
            process.SetOptions(LaunchOptions(doNotWait));
            // Only the configured command is split into arguments, so it may bring options of its
            // own. The address follows in Parameters and is not split, even with blanks or quotes
            // in it.
            process.CommandLine = winPEbrowserexec;
            process.Parameters = {url};
            process.Execute();
            return true;
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "Launchwebbrowser: PE execution - Exception %s occured", std::string(e.what()));
            return false;
        }
    }

    ReplaceAll(url, "file://", "");
    LogFmt(TLogLevel::Info, "executing via shell: %s", url);
    try {
        const uint32_t status = RunProgram("xdg-open", {url}, doNotWait);
        // Without waiting, the status may be STILL_ACTIVE and says nothing about success, so it is
        // judged only after a wait.
        if (doNotWait || status == 0) return true;
        LogFmt(TLogLevel::Error, "ShellExecute return error code: %d", status);
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// True when the process is gone or only a zombie waiting for its parent.
bool ProcessEnded(int32_t processID)
{
    std::ifstream stat("/proc/" + std::to_string(processID) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The line has the form "42 (name) S ...", and the name may itself contain blanks and
    // brackets. Searching for the last ")" finds its end: in "42 (a) b) Z 1" the state is the Z
    // two characters further on.
    const size_t nameEnd = line.rfind(')');
    return nameEnd == std::string::npos || nameEnd + 2 >= line.size() || line[nameEnd + 2] == 'Z' ||
           line[nameEnd + 2] == 'X';
}

}  // namespace

// Finds a program by its name, compared as a whole and without regard to ASCII case. This process
// is not left out, so a search for its own name can find itself. On failure processID is 0 and
// programName empty.
bool IsSimiliarProcessRunning(const std::string& searchText, int32_t& processID, std::string& programName)
{
    processID = 0;
    programName.clear();
    DIR* proc = opendir("/proc");
    if (!proc) {
        Log(TLogLevel::Error, "IsSimiliarProcessRunning: cannot list /proc");
        return false;
    }
    std::vector<int32_t> ids;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        // Only entries that are numbers throughout are processes; names like "self" or "meminfo"
        // fail the test for the end of the text.
        if (end && *end == '\0' && id > 0 && id <= INT32_MAX) ids.push_back(static_cast<int32_t>(id));
    }
    closedir(proc);
    // The order of a directory listing is not fixed; sorting makes the lowest matching id win each
    // time.
    std::sort(ids.begin(), ids.end());

    const std::string wanted = AsciiLowerCase(searchText);
    if (!wanted.empty()) {
        for (int32_t id : ids) {
            const std::string folder = "/proc/" + std::to_string(id);
            std::string comm;
            std::getline(std::ifstream(folder + "/comm"), comm);
            std::error_code error;
            // Tried before comm because the kernel cuts comm to 15 characters. The link cannot be
            // read for kernel threads and many processes of other users; the path is then empty
            // and comm decides.
            std::string exe = fs::read_symlink(folder + "/exe", error).filename().string();
            // The kernel adds this suffix when the program file was deleted or replaced while
            // running, as after an update; without it the name would not match.
            if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - std::string_view(" (deleted)").size());
            std::string match;
            if (!exe.empty() && AsciiLowerCase(exe) == wanted)
                match = exe;
            else if (!comm.empty() && AsciiLowerCase(comm) == wanted)
                match = comm;
            // A zombie is no running program: it has ended and only waits
            // for its parent.
            if (match.empty() || ProcessEnded(id)) continue;
            processID = id;
            programName = match;
            LogFmt(TLogLevel::Info, "IsSimiliarProcessRunning: %s found (searchStr=%s) pid=%d", match, wanted, id);
            return true;
        }
    }
    LogFmt(TLogLevel::Info, "IsSimiliarProcessRunning: %s not found", searchText);
    return false;
}

// Asks the process to end with SIGTERM, waits up to five seconds and then sends SIGKILL. True
// after SIGKILL means only that the signal was sent, not that the process is already gone.
bool TerminateProcessByPID(int32_t processID)
{
    LogFmt(TLogLevel::Info, "TerminateProcessByPID: PID=%d", processID);
    // 0 and negative ids address process groups, never one process.
    if (processID <= 0) return false;
    constexpr int kGraceMilliSeconds = 5000;

    // A process descriptor keeps naming this process even if its id is reused.
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, processID, 0));
    if (handle >= 0) {
        bool result = false;
        if (syscall(SYS_pidfd_send_signal, handle, SIGTERM, nullptr, 0) == 0) {
            // A process descriptor becomes readable when its process ends, so poll returns at that
            // moment and not only after the full time.
            pollfd ended{handle, POLLIN, 0};
            int ready;
            do {
                ready = poll(&ended, 1, kGraceMilliSeconds);
            } while (ready < 0 && errno == EINTR);
            // A result of 0 from poll means that the time ran out, and the process is then killed
            // through the same descriptor.
            result = ready > 0 || syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0;
        }
        close(handle);
        return result;
    }
    // Only a kernel without this call leads to the older way below. Any other error, such as no
    // process with this id, is final.
    if (errno != ENOSYS) return false;

    if (kill(processID, SIGTERM) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGraceMilliSeconds);
    // Without a descriptor nothing reports the end, so /proc is looked at every 20 ms.
    // ProcessEnded counts a zombie as ended, which matters because kill still succeeds on one.
    while (std::chrono::steady_clock::now() < deadline) {
        if (ProcessEnded(processID)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return kill(processID, SIGKILL) == 0;
}

// ---- Processors ------------------------------------------------------------

TBatchSchedulingScope::TBatchSchedulingScope()
{
    int policy = 0;
    sched_param param{};
    // Changes only a thread with the normal policy; one already given another policy, such as a
    // real-time one, keeps it. active_ then stays as it was and the destructor does nothing.
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || policy != SCHED_OTHER) return;
    param.sched_priority = 0;
    active_ = pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
}

TBatchSchedulingScope::~TBatchSchedulingScope()
{
    // Restores the policy of the calling thread, so the object has to be destroyed on the thread
    // that created it.
    if (!active_) return;
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

uint32_t UsableProcessorCount()
{
    cpu_set_t affinity;
    CPU_ZERO(&affinity);
    // The affinity mask counts the processors this process may run on, which can be fewer than the
    // machine has. If it cannot be read, the number of processors online is used, and at worst 1.
    uint32_t count = sched_getaffinity(0, sizeof affinity, &affinity) == 0 ? CPU_COUNT(&affinity) : 0;
    if (count == 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<uint32_t>(online) : 1;
    }
    // A container may be given a share of the processors rather than some
    // of them: "quota period" in its group's cpu.max ("max" for none).
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // The line starting with "0::" belongs to the unified cgroup hierarchy, and the rest of it
        // is the group's path. "0::/app" leads to /sys/fs/cgroup/app/cpu.max.
        if (line.rfind("0::", 0) != 0) continue;
        std::ifstream limit("/sys/fs/cgroup" + line.substr(3) + "/cpu.max");
        std::string quota;
        int64_t period = 0;
        if (limit >> quota >> period && quota != "max" && period > 0) {
            char* end = nullptr;
            const long long allowed = std::strtoll(quota.c_str(), &end, 10);
            if (end && *end == '\0' && allowed > 0) {
                // Rounds up, so a quota of 150000 in a period of 100000 gives 2 processors and one
                // of 50000 gives 1.
                const long long quotaProcessors = std::max<long long>((allowed + period - 1) / period, 1);
                // The smaller value is chosen in 64 bits before the cast, so a huge quota cannot
                // wrap to a small number. The quota can lower the count but not raise it.
                count = std::min<uint32_t>(count, static_cast<uint32_t>(std::min<long long>(quotaProcessors, count)));
            }
        }
        break;
    }
    return std::max<uint32_t>(count, 1);
}

// ---- Files shipped beside the program -------------------------------------

std::vector<std::string> ShippedFileFolders()
{
    const std::string programFolder = GetExeDir();
    const std::string installed =
        WithTrailingDelimiter((fs::path(programFolder) / VESTREL_INSTALLED_DATA_DIR).lexically_normal().string());
    // When both names lead to the same folder it is listed once, so searches do not look there
    // twice. The list has at least one element, which ShippedFileFolder relies on when it takes
    // the front.
    if (installed == programFolder) return {programFolder};
    return {programFolder, installed};
}

std::string ShippedFileFolder(std::string_view relativePath)
{
    const std::vector<std::string> folders = ShippedFileFolders();
    for (const std::string& folder : folders)
        if (FileExistsUNC(folder + std::string(relativePath))) return folder;
    // With the file in neither folder the program's own is returned, so the result is a usable
    // folder but no proof that the file exists.
    return folders.front();
}

std::string AdministratorSettingsFolder(const std::string& programFolder)
{
    // Goes up from the program folder: "/opt/demo/bin/" gives "/opt/demo/etc/vestrel/". For
    // "/usr/bin/" the prefix is /usr, which is left out to give "/etc/vestrel/", while
    // "/usr/local/bin/" gives "/usr/local/etc/vestrel/".
    fs::path prefix = fs::path(WithoutTrailingDelimiter(programFolder)).parent_path();
    if (prefix.filename() == "usr") prefix = prefix.parent_path();
    return WithTrailingDelimiter((prefix / "etc" / "vestrel").lexically_normal().string());
}

// Returns the full path of a shipped file, with the program folder taking precedence over the
// installed data folder. The result is empty, with an error logged that names the places tried,
// when neither has it.
std::string GetResourcePath(const std::string& name, const std::string& extension, const std::string& folder)
{
    std::string relative;
    if (!folder.empty()) relative = WithTrailingDelimiter(SetPathDelimiters(folder, "/"));
    relative += name;
    // The extension may come with or without its dot: "png" and ".png" give the same name.
    if (!extension.empty()) relative += extension.front() == '.' ? extension : "." + extension;
    std::string tried;
    for (const std::string& shipped : ShippedFileFolders()) {
        const std::string path = shipped + relative;
        if (FileExistsUNC(path)) return path;
        tried += (tried.empty() ? "" : " or: ") + path;
    }
    LogFmt(TLogLevel::Error, "Cannot find resource (%s, %s, %s) at: %s", name, extension, folder, tried + " ");
    return {};
}

}  // namespace vestrel
