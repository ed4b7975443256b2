// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "core/programenvironment.h"
#include "core/rescuemedium.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteWholeFile;

// Sets environment variables for one test and puts the old values back.
class EnvironmentOverride {
public:
    // A name that was not set before is removed again rather than set to an empty text, because
    // programs can tell the two apart.
    ~EnvironmentOverride()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void Set(const std::string& name, const std::optional<std::string>& value)
    {
        // Only the first change of a name saves its value. SetUp sets TMPDIR and a test may then
        // unset it; saving again would keep the test's folder as the old value.
        if (!saved_.count(name)) {
            const char* old = getenv(name.c_str());
            // The text is copied at once, since a later setenv may invalidate the pointer that
            // getenv gave.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A machine of its own: home, XDG folders and TMPDIR inside a temporary
// folder, a capturing logger, and the global variables restored afterwards.
class PathVariables : public ::testing::Test {
protected:
    // Saves the globals before anything changes them, then points the logger and the environment
    // at this fixture. Only home, tmp and run are made here; the config, state and data folders
    // are left out, so a test can see that the program creates them itself.
    void SetUp() override
    {
        savedVars_ = globalOSVars;
        previousLogger_ = globalLogger;
        globalLogger = &logger_;
        // The sink writes to lines_ through this, so TearDown has to take logger_ out of
        // globalLogger before the fixture is destroyed.
        logger_.AddSink(std::make_unique<TCallbackLogSink>(
            TLogLevel::Debug2, [this](TLogLevel, const std::string& line) { lines_.push_back(line); }));
        logger_.SetLogLevel(TLogLevel::Info);
        environment_.Set("HOME", Path("home"));
        environment_.Set("TMPDIR", Path("tmp"));
        environment_.Set("XDG_RUNTIME_DIR", Path("run"));
        environment_.Set("XDG_CONFIG_HOME", Path("config"));
        environment_.Set("XDG_STATE_HOME", Path("state"));
        environment_.Set("XDG_DATA_HOME", Path("data"));
        // The first entry of the list is the one that globalAppConfigDir has to use; the second
        // shows that the list is split at the colon.
        environment_.Set("XDG_CONFIG_DIRS", Path("etc-xdg") + ":/etc/xdg");
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(dir_ / "run");
        // The test program's own folder, made before this machine's
        // environment applied, is made anew below it.
        RemoveCreatedTempDataFolder();
    }
    // The temporary folder goes first, while the state that the test worked with still stands.
    // ClearGlobalOSVars also drops path templates that a test has set, so the saved values are put
    // back only after it. The environment follows later, when environment_ is destroyed.
    void TearDown() override
    {
        RemoveCreatedTempDataFolder();
        ClearGlobalOSVars();
        SetApplicationTitle("");
        globalOSVars = savedVars_;
        globalLogger = previousLogger_;
    }
    std::string Path(const std::string& relative) const { return (dir_ / relative).string(); }
    // Finds the text anywhere in a line, so a test can name only the part of a message it cares
    // about.
    bool Logged(const std::string& text) const
    {
        for (const std::string& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    TempDir dir_;
    // Declared after dir_ and so destroyed before it: the old environment is back while the
    // temporary folder's object still exists.
    EnvironmentOverride environment_;
    TGlobalOSVars savedVars_;
    TLogger logger_;
    TLogger* previousLogger_ = nullptr;
    std::vector<std::string> lines_;
};

TEST_F(PathVariables, EveryVariableExpandsCaseSensitivelyInTableOrder)
{
    TGlobalOSVars& v = globalOSVars;
    // Starts from empty values, so that nothing of the real machine can get into the results.
    v = TGlobalOSVars{};
    v.exeVol = "/vol";
    v.exeDir = "/opt/prog";
    v.homeDir = "/home/u";
    v.desktopDir = "/home/u/Desk";
    v.userTempDir = "/tmp/user";
    v.globalTempDir = "/tmp/global";
    v.dateStr = "11_06_24";
    v.timeStr = "10_20_30";
    v.dateTimeStr = "11_06_24 10_20_30";
    v.binaryName = "prog.bin";
    v.binaryNameOnly = "prog";
    v.binaryPath = "/opt/bin";
    v.appID = "progid";
    v.systemroot = "SYS";
    v.windir = "WIN";
    v.userAppConfigDir = "/cfg/user";
    v.globalAppConfigDir = "/cfg/global";
    v.appPath = "/opt/app";
    v.locale = "de";
    v.xdgConfigHome = "/x/config";
    v.xdgStateHome = "/x/state";
    v.xdgDataHome = "/x/data";

    // Each value is different wherever two variables could be mixed up. Two names may share one
    // value, as %executionvol% and %exevol% do, and backslashes come out as slashes. A name that
    // is unknown, written in other case or lacks its closing percent sign stays as it is.
    const struct {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"", ""},
        {"%exedir%/logs/", "/opt/prog/logs/"},
        {"%exedir%\\logs\\", "/opt/prog/logs/"},
        {"%executionvol%|%executiondir%|%exevol%", "/vol|/opt/prog|/vol"},
        {"%homedir%|%desktopdir%|%usertempdir%|%globalTempDir%", "/home/u|/home/u/Desk|/tmp/user|/tmp/global"},
        {"%date%|%time%|%datetime%", "11_06_24|10_20_30|11_06_24 10_20_30"},
        {"%binaryname%|%binarynameonly%|%binarypath%|%appid%", "prog.bin|prog|/opt/bin|progid"},
        {"%systemroot%|%windir%", "SYS|WIN"},
        {"%userAppConfigDir%|%globalAppConfigDir%|%appPath%", "/cfg/user|/cfg/global|/opt/app"},
        {"%locale%|%langcodeISO639%", "de|de"},
        {"%xdgconfighome%|%xdgstatehome%|%xdgdatahome%", "/x/config|/x/state|/x/data"},
        {"%exedir%%exedir%", "/opt/prog/opt/prog"},
        {"%Exedir%|%HOMEDIR%|%globaltempdir%", "%Exedir%|%HOMEDIR%|%globaltempdir%"},
        {"%unknown%|100%|%exedir", "%unknown%|100%|%exedir"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplaceCmdLineVariablesUTF8(c.text), c.expanded) << c.text;

    // A value is searched by the variables after its own, not by those before.
    v.homeDir = "/h/%appid%";
    EXPECT_EQ(ReplaceCmdLineVariablesUTF8("%homedir%"), "/h/progid");
    v.homeDir = "/h/%exedir%";
    // The turn of %exedir% is over when %homedir% brings it in, so the text remains. With %appid%,
    // which comes later, the same step gave /h/progid.
    EXPECT_EQ(ReplaceCmdLineVariablesUTF8("%homedir%"), "/h/%exedir%");
}

TEST_F(PathVariables, SetPathDelimiters)
{
    // Both kinds of separator become the one asked for. A delimiter that is neither slash nor
    // backslash, such as the colon, leaves the text unchanged.
    EXPECT_EQ(SetPathDelimiters("a/b\\c", "\\"), "a\\b\\c");
    EXPECT_EQ(SetPathDelimiters("a/b\\c", "/"), "a/b/c");
    EXPECT_EQ(SetPathDelimiters("a/b\\c", ":"), "a/b\\c");
}

TEST_F(PathVariables, InitGlobalOSVarsReadsThisMachine)
{
    fs::create_directories(dir_ / "config");
    WriteWholeFile(dir_ / "config" / "user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    // The XDG rules allow absolute paths only, so this value must give way to the default below
    // the home folder.
    environment_.Set("XDG_DATA_HOME", "relative/is/ignored");
    // The title has to be set before the variables are computed: it names the two configuration
    // folders, while appID still comes from the program's file name.
    SetApplicationTitle("Recovery Title");
    InitGlobalOSVars(true);
    const TGlobalOSVars& v = globalOSVars;

    const fs::path program = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(v.exeDir, program.parent_path().string());
    EXPECT_EQ(v.appPath, v.exeDir);
    EXPECT_EQ(v.binaryPath, v.exeDir);
    EXPECT_EQ(v.binaryName, program.filename().string());
    EXPECT_EQ(v.binaryNameOnly, program.stem().string());
    EXPECT_EQ(v.appID, program.stem().string());
    EXPECT_EQ(GetModuleFileNameUTF8(), program.string());
    // GetExeDir ends with a slash and exeDir does not, so a path must not be joined to both in the
    // same way.
    EXPECT_EQ(GetExeDir(), v.exeDir + "/");

    EXPECT_EQ(v.homeDir, Path("home"));
    EXPECT_EQ(v.desktopDir, Path("home") + "/Schreibtisch");
    EXPECT_EQ(v.userTempDir, Path("tmp"));
    EXPECT_EQ(v.globalTempDir, Path("tmp"));
    EXPECT_EQ(v.xdgConfigHome, Path("config"));
    EXPECT_EQ(v.xdgStateHome, Path("state"));
    EXPECT_EQ(v.xdgDataHome, Path("home") + "/.local/share");
    EXPECT_EQ(v.userAppConfigDir, Path("config") + "/Recovery Title");
    EXPECT_EQ(v.globalAppConfigDir, Path("etc-xdg") + "/Recovery Title");
    EXPECT_EQ(v.windir, "");
    EXPECT_EQ(v.systemroot, "");

    for (const std::string* text : {&v.dateStr, &v.timeStr, &v.dateTimeStr}) {
        EXPECT_FALSE(text->empty());
        // Without slashes and colons the texts can stand in a file name as one part of a path.
        EXPECT_EQ(text->find_first_of("/:"), std::string::npos) << *text;
    }

    // The program's volume: same device as the program folder, and the
    // folder above it (when there is one) on another device.
    struct stat exeStatus {}, volumeStatus {};
    ASSERT_EQ(stat(v.exeDir.c_str(), &exeStatus), 0);
    // An empty exeVol stands for the root, which stat needs as "/". For a program in
    // /mnt/data/prog on a device mounted at /mnt/data, exeVol would be /mnt/data, and /mnt would
    // have to be on another device.
    const std::string volume = v.exeVol.empty() ? "/" : v.exeVol;
    ASSERT_EQ(stat(volume.c_str(), &volumeStatus), 0);
    EXPECT_EQ(exeStatus.st_dev, volumeStatus.st_dev);
    // With a start position of 0, rfind can match only at the beginning, so this tests a prefix;
    // an empty exeVol passes too.
    EXPECT_EQ(v.exeDir.rfind(v.exeVol, 0), 0u);
    if (!v.exeVol.empty()) {
        struct stat aboveStatus {};
        ASSERT_EQ(stat(fs::path(v.exeVol).parent_path().c_str(), &aboveStatus), 0);
        EXPECT_NE(aboveStatus.st_dev, volumeStatus.st_dev);
    }
    EXPECT_TRUE(Logged("InitGlobalOSVars: appID=" + v.appID + ", dateStr="));
    EXPECT_TRUE(Logged("exeDir=" + v.exeDir + ", exeVol=" + v.exeVol));

    environment_.Set("TMPDIR", std::nullopt);
    environment_.Set("XDG_CONFIG_HOME", std::nullopt);
    // v is a reference to the globals and shows the new values without being fetched again. With
    // the two variables unset, the defaults /tmp and .config in the home folder apply.
    InitGlobalOSVars(false);
    EXPECT_EQ(v.userTempDir, "/tmp");
    EXPECT_EQ(v.xdgConfigHome, Path("home") + "/.config");
}

TEST_F(PathVariables, SpecialFolders)
{
    EXPECT_EQ(GetSpecialFolder(CSIDL_PROFILE), Path("home") + "/");
    EXPECT_EQ(GetHomeFolder(), Path("home") + "/");
    // No user-dirs.dirs exists in this test, so the folder is the default Desktop and not one read
    // from the file.
    EXPECT_EQ(GetDesktopFolder(), Path("home") + "/Desktop/");
    EXPECT_EQ(GetSpecialFolder(CSIDL_LOCAL_APPDATA), Path("config") + "/");
    // Folders that only Windows has, and numbers that name no folder, give an empty text without
    // the slash that the others end with.
    EXPECT_EQ(GetSpecialFolder(CSIDL_WINDOWS), "");
    EXPECT_EQ(GetSpecialFolder(CSIDL_SYSTEM), "");
    EXPECT_EQ(GetSpecialFolder(12345), "");
}

TEST_F(PathVariables, DataFoldersFollowTheXdgFoldersAndAreCreated)
{
    ClearGlobalOSVars();  // the first request computes the variables itself
    const std::string appID = getAppID();
    // dwptLogging and dwptSessionData share the state folder, and dwptDatabase gets a db folder of
    // its own below the data folder. Types without a meaning, here 9 and -1, fall back to the
    // program's folder.
    const struct {
        int32_t type;
        std::string folder;
    } cases[] = {
        {dwptUserConfig, Path("config") + "/" + appID + "/"},
        {dwptLogging, Path("state") + "/" + appID + "/"},
        {dwptSessionData, Path("state") + "/" + appID + "/"},
        {dwptSave, Path("home") + "/"},
        {dwptDatabase, Path("data") + "/" + appID + "/db/"},
        {dwptTempData, ProcessTempFolder() + "/"},
        {9, GetExeDir()},
        {-1, GetExeDir()},
    };
    for (const auto& c : cases) {
        // This call both answers the path and creates the folder, so it has to come before the
        // check that the folder exists.
        EXPECT_EQ(GetAllowedDataWritePath(c.type), c.folder) << c.type;
        EXPECT_TRUE(fs::is_directory(c.folder)) << c.folder;
    }
    EXPECT_TRUE(Logged("GetAllowedDataWritePath: forType=dwptDatabase, result=" + Path("data") + "/" + appID + "/db/"));
    EXPECT_TRUE(Logged("GetAllowedDataWritePath: dir created. Result=1"));
    EXPECT_TRUE(Logged("GetAllowedDataWritePath: forType=unknown, result=" + GetExeDir()));

    // The template has backslashes and no separator at its end; the result has slashes and ends
    // with one, so a file name can be added directly.
    SetDataWritePathTemplate(dwptSave, "%homedir%\\saved\\%appid%");
    EXPECT_EQ(GetAllowedDataWritePath(dwptSave), Path("home") + "/saved/" + appID + "/");
    EXPECT_TRUE(fs::is_directory(Path("home") + "/saved/" + appID));
    // Clearing the variables also takes back the template set above, so dwptSave has its built-in
    // one again.
    ClearGlobalOSVars();
    EXPECT_EQ(DataWritePathTemplate(dwptSave), BuiltInDataWritePathTemplate(dwptSave));
}

TEST_F(PathVariables, DataWritePathNamesAndKeys)
{
    EXPECT_STREQ(DataWritePathTypeName(dwptUserConfig), "dwptUserConfig");
    EXPECT_STREQ(DataWritePathTypeName(dwptTempData), "dwptTempData");
    EXPECT_STREQ(DataWritePathTypeName(6), "unknown");
    EXPECT_EQ(DataWritePathKey(dwptDatabase), "dwptDatabase_Linux");
    EXPECT_EQ(DataWritePathKey(-1), "");
    EXPECT_EQ(DataWritePathTemplate(99), "");
    // Setting a template for an unknown type is ignored without an error, and reading it still
    // gives an empty text.
    SetDataWritePathTemplate(99, "ignored");
    EXPECT_EQ(DataWritePathTemplate(99), "");
}

TEST_F(PathVariables, OnlyATemporaryFolderWeCreatedIsRemoved)
{
    InitGlobalOSVars(false);
    // A folder that the configuration names.
    SetDataWritePathTemplate(dwptTempData, "%usertempdir%/%appid%/");
    const std::string created = GetAllowedDataWritePath(dwptTempData);
    WriteWholeFile(fs::path(created) / "scratch.bin", "data");
    fs::create_directories(fs::path(created) / "inner");
    EXPECT_TRUE(RemoveCreatedTempDataFolder());
    EXPECT_FALSE(fs::exists(created));
    // A removal also forgets the folder, so a second call has nothing to do and answers false.
    EXPECT_FALSE(RemoveCreatedTempDataFolder());

    // Already there before we asked: not ours.
    fs::create_directories(created);
    WriteWholeFile(fs::path(created) / "theirs.txt", "keep");
    // The path is the same as before, but this time the folder was not created by the call, and so
    // the removal below has to leave it and its file alone.
    EXPECT_EQ(GetAllowedDataWritePath(dwptTempData), created);
    EXPECT_FALSE(RemoveCreatedTempDataFolder());
    EXPECT_TRUE(fs::exists(fs::path(created) / "theirs.txt"));
    fs::remove_all(created);

    // Created by us, then replaced by a link to someone else's folder.
    EXPECT_EQ(GetAllowedDataWritePath(dwptTempData), created);
    fs::remove(created);
    fs::create_directories(dir_ / "elsewhere");
    WriteWholeFile(dir_ / "elsewhere" / "precious.txt", "keep");
    // created ends with a slash, and parent_path takes off just that: "tmp/prog/" becomes
    // "tmp/prog". The link therefore stands exactly where the folder was.
    fs::create_directory_symlink(dir_ / "elsewhere", fs::path(created).parent_path());
    // The folder was recorded as created, but its place now holds a link. Following it would
    // delete precious.txt, so the removal has to refuse.
    EXPECT_FALSE(RemoveCreatedTempDataFolder());
    EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "precious.txt"));
}

// Names made in a shared temporary folder beforehand, by anyone, take no part.
TEST_F(PathVariables, TemporaryDataGoesToAPrivateFolderOfTheProcess)
{
    InitGlobalOSVars(false);
    const std::string appID = getAppID();
    fs::create_directories(dir_ / "elsewhere");
    // Both possible base folders get a folder open to everyone and a link with the plain appID as
    // its name. A program that used that name would write into elsewhere.
    for (const char* base : {"run", "tmp"}) {
        fs::create_directories(dir_ / base / "taken");
        fs::permissions(dir_ / base / "taken", fs::perms::all);
        fs::create_directory_symlink(dir_ / "elsewhere", dir_ / base / appID);
    }
    // Asks for the temporary folder and checks that it lies under the given base, has appID and a
    // dash at the start of its name, and belongs to this user alone. It returns the path, which
    // ends with a slash.
    const auto privateFolder = [&](const std::string& base) {
        const std::string folder = GetAllowedDataWritePath(dwptTempData);
        EXPECT_EQ(folder.rfind(Path(base) + "/" + appID + "-", 0), 0u) << folder;
        struct stat status {};
        EXPECT_EQ(lstat(folder.c_str(), &status), 0) << folder;
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        // The mask 07777 keeps the set-ID and sticky bits as well, so those have to be off too,
        // not only the rights of group and others.
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(status.st_uid, geteuid());
        EXPECT_EQ(GetAllowedDataWritePath(dwptTempData), folder) << "one folder for the whole run";
        return folder;
    };
    const std::string inRuntime = privateFolder("run");
    const std::string opened = MakePrivateSubfolder(inRuntime, "open");
    EXPECT_EQ(opened.rfind(inRuntime + "open-", 0), 0u) << opened;
    // The same name asked for twice gives two folders, because each gets its own ending after
    // "open-".
    EXPECT_NE(MakePrivateSubfolder(inRuntime, "open"), opened);
    EXPECT_EQ(fs::status(opened).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(RemoveCreatedTempDataFolder());
    EXPECT_FALSE(fs::exists(inRuntime));

    // Without a runtime folder the next choice is TMPDIR, and without that /tmp.
    environment_.Set("XDG_RUNTIME_DIR", std::nullopt);
    privateFolder("tmp");
    environment_.Set("TMPDIR", std::nullopt);
    // TMPDIR is already unset here although the folder lies below its old value. The removal has
    // to go by the path it remembered and not compute it anew.
    EXPECT_TRUE(RemoveCreatedTempDataFolder());
    const std::string inTmp = GetAllowedDataWritePath(dwptTempData);
    EXPECT_EQ(inTmp.rfind("/tmp/" + appID + "-", 0), 0u) << inTmp;
    EXPECT_TRUE(RemoveCreatedTempDataFolder());
    // Nothing was written through the links or into the folders that were there before.
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    EXPECT_TRUE(fs::is_empty(dir_ / "run" / "taken"));
}

// Two copies of a program at once get folders of their own; each goes with
// what it holds when its program ends.
TEST_F(PathVariables, EachProcessHasItsOwnTemporaryFolderRemovedAtItsExit)
{
    struct TChild {
        std::FILE* pipe = nullptr;
        std::string folder;
    };
    // Each child is given this path, and the file is made only after the running children have
    // been examined.
    const fs::path go = dir_ / "go";
    const auto start = [&] {
        TChild child;
        // The single quotes keep a path with spaces as one argument for the shell that popen
        // starts.
        const std::string command = "env XDG_RUNTIME_DIR='" + Path("run") + "' '" + std::string(VESTREL_TEMPCHILD) +
                                    "' '" + go.string() + "'";
        child.pipe = ::popen(command.c_str(), "r");
        char line[4096] = {};
        // fgets waits for the child's first line, so start returns only once the child has printed
        // its folder or ended. The newline is cut off below, as it would spoil the path.
        if (child.pipe && std::fgets(line, sizeof line, child.pipe)) child.folder = line;
        if (!child.folder.empty() && child.folder.back() == '\n') child.folder.pop_back();
        return child;
    };
    TChild first = start();
    TChild second = start();
    ASSERT_TRUE(first.pipe && second.pipe);
    for (const TChild* child : {&first, &second}) {
        EXPECT_EQ(child->folder.rfind(Path("run") + "/vestrel_tempchild-", 0), 0u) << child->folder;
        EXPECT_EQ(fs::status(child->folder).permissions(), fs::perms::owner_all) << child->folder;
        // The child's own file shows that the folder is in use and that its removal later has to
        // take content with it.
        EXPECT_TRUE(fs::exists(child->folder + "left.bin"));
    }
    EXPECT_NE(first.folder, second.folder);
    WriteWholeFile(go, "");
    // pclose waits for the child to end and gives its status, so both removals are over before the
    // run folder is looked at. Zero means a normal exit.
    EXPECT_EQ(::pclose(first.pipe), 0);
    EXPECT_EQ(::pclose(second.pipe), 0);
    EXPECT_TRUE(fs::is_empty(dir_ / "run")) << "both folders go when their programs end";
}

// SIGTERM and SIGHUP end the program as they would and take its folder
// with them; the folder of a program killed outright stays until the next
// start, which removes it, while the folders of programs still running stay.
TEST_F(PathVariables, AFolderLeftByAnEndedProcessGoesAtTheNextStartAndASignalTakesItsOwn)
{
    struct TChild {
        std::FILE* pipe = nullptr;
        std::string folder;
        pid_t pid = 0;
    };
    const fs::path go = dir_ / "go";
    const auto start = [&] {
        TChild child;
        // With exec the shell is replaced by env and that by the child, so pclose gives the
        // child's own status. A shell in between would usually report SIGTERM as exit code 143,
        // which is 128 + 15, and WIFSIGNALED would be false.
        const std::string command = "exec env XDG_RUNTIME_DIR='" + Path("run") + "' '" +
                                    std::string(VESTREL_TEMPCHILD) + "' '" + go.string() + "'";
        child.pipe = ::popen(command.c_str(), "r");
        char line[4096] = {};
        if (child.pipe && std::fgets(line, sizeof line, child.pipe)) child.folder = line;
        if (!child.folder.empty() && child.folder.back() == '\n') child.folder.pop_back();
        // The second line that the child prints is its process ID. It stays 0 if the line does not
        // come.
        if (child.pipe && std::fgets(line, sizeof line, child.pipe)) child.pid = static_cast<pid_t>(std::atoi(line));
        return child;
    };
    for (const int signalNumber : {SIGTERM, SIGHUP}) {
        TChild child = start();
        // The check of the ID must come before kill, because an ID of 0 would send the signal to
        // the test's own process group.
        ASSERT_TRUE(child.pipe && child.pid > 0 && fs::exists(child.folder + "left.bin")) << child.folder;
        ASSERT_EQ(::kill(child.pid, signalNumber), 0);
        const int status = ::pclose(child.pipe);
        // The child has to end by the signal itself; cleaning up and then leaving with an exit
        // code would not pass.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << status;
        EXPECT_FALSE(fs::exists(child.folder)) << "signal " << signalNumber;
    }
    // Both are started before one is killed, so the next start finds one folder in use and one
    // left behind.
    TChild running = start();
    TChild killed = start();
    ASSERT_TRUE(running.pid > 0 && killed.pid > 0);
    ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
    ::pclose(killed.pipe);
    EXPECT_TRUE(fs::exists(killed.folder + "left.bin")) << "nothing runs at a SIGKILL";
    // pclose has already collected the killed child, so its process ID no longer belongs even to a
    // zombie when this one starts.
    TChild next = start();
    EXPECT_FALSE(fs::exists(killed.folder)) << "the next start removes what an ended process left";
    EXPECT_TRUE(fs::exists(running.folder + "left.bin")) << "a running process keeps its folder";
    EXPECT_TRUE(fs::exists(next.folder + "left.bin"));
    WriteWholeFile(go, "");
    EXPECT_EQ(::pclose(running.pipe), 0);
    EXPECT_EQ(::pclose(next.pipe), 0);
    EXPECT_TRUE(fs::is_empty(dir_ / "run"));
}

TEST_F(PathVariables, CreatedParentsAreRemovedWithTheTemporaryFolder)
{
    InitGlobalOSVars(false);
    // Neither outer nor the folder below it exists, so the request creates two levels. Both have
    // to go, while tmp, which was there before, stays.
    SetDataWritePathTemplate(dwptTempData, "%usertempdir%/outer/%appid%/");
    const std::string created = GetAllowedDataWritePath(dwptTempData);
    EXPECT_EQ(created, Path("tmp") + "/outer/" + getAppID() + "/");
    EXPECT_TRUE(RemoveCreatedTempDataFolder());
    EXPECT_FALSE(fs::exists(Path("tmp") + "/outer"));
    EXPECT_TRUE(fs::exists(Path("tmp")));
}

TEST(CommandLineSwitches, CompareWithAsciiLettersLowered)
{
    // An argument has to match as a whole: -debug2 does not count as -DEBUG, nor -logfile as -log.
    // Only ASCII letters are lowered, so the last pair, which differs in a byte beyond ASCII, is
    // not equal.
    const struct {
        const char* switchText;
        std::vector<std::string> arguments;
        bool present;
    } cases[] = {
        {"-DEBUG", {"-debug"}, true},
        {"-nocrcvalidation", {"-lang", "de", "-NoCrcValidation"}, true},
        {"-DEBUG", {"x-debug", "-debug2"}, false},
        {"-log", {"-logfile", "x"}, false},
        {"-DEBUG", {}, false},
        {"-\xC3\x84", {"-\xC3\xA4"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(HasCmdLineSwitch(c.switchText, c.arguments), c.present) << c.switchText;
    EXPECT_FALSE(HasCmdLineSwitch("-a-switch-nobody-passes"));
}

// Adds a configuration read from a setup.ini of the test's own and puts the global one back
// afterwards.
class RescueMediumSettings : public PathVariables {
protected:
    // globalConfig has to leave config_ before the fixture destroys it. The base version is called
    // by hand, since this override takes its place, and comes last because it puts back the logger
    // and the variables.
    void TearDown() override
    {
        ClearWinPEVariables();
        globalConfig = previousConfig_;
        PathVariables::TearDown();
    }
    // Writes the text as setup.ini, loads it and makes it the global configuration. To be called
    // once in a test: a second call would take the test's own configuration for the previous one.
    void LoadConfig(const std::string& setupIni)
    {
        fs::create_directories(dir_ / "program");
        WriteWholeFile(dir_ / "program" / "setup.ini", setupIni);
        TConfigSources sources;
        sources.programFolder = Path("program");
        sources.programName = "vestrel";
        sources.userConfigFolder = Path("user");
        sources.skipCheck = true;
        config_ = std::make_unique<TConfig>(sources);
        previousConfig_ = globalConfig;
        globalConfig = config_.get();
    }
    std::unique_ptr<TConfig> config_;
    // TearDown writes this back in every case, so a test that does not call LoadConfig has to fill
    // it itself.
    TConfig* previousConfig_ = nullptr;
};

TEST_F(RescueMediumSettings, WithoutConfigurationNothingChanges)
{
    previousConfig_ = globalConfig;
    globalConfig = nullptr;
    InitWinPEVariables();
    EXPECT_TRUE(Logged("InitWinPEVariables: cfg class is missing!"));
    EXPECT_FALSE(isRunningInWinPE);
}

TEST_F(RescueMediumSettings, CommandsAreReadOnlyWhenSwitchedOn)
{
    // Both commands are given but the switch is off, so they have to stay empty.
    LoadConfig("[winpe]\nisRunningInWinPE=false\nwinPEbrowserexec=browser\nwinPEopenLogExec=viewer\n");
    InitWinPEVariables();
    EXPECT_FALSE(isRunningInWinPE);
    EXPECT_EQ(winPEbrowserexec, "");
    EXPECT_EQ(winPEopenLogExec, "");
    EXPECT_TRUE(Logged("isRunningInWinPE=0"));
}

TEST_F(RescueMediumSettings, CommandsExpandTheirVariables)
{
    LoadConfig(
        "[winpe]\nisRunningInWinPE=TRUE\nwinPEbrowserexec=%homedir%\\bin\\browser --new\n"
        "winPEopenLogExec=%exedir%\\viewer\n");
    // The variables have to be filled first, because the commands are expanded while
    // InitWinPEVariables reads them.
    InitGlobalOSVars(false);
    InitWinPEVariables();
    EXPECT_TRUE(isRunningInWinPE);
    // Backslashes become slashes here as well, and the argument after the space is kept.
    EXPECT_EQ(winPEbrowserexec, Path("home") + "/bin/browser --new");
    EXPECT_EQ(winPEopenLogExec, globalOSVars.exeDir + "/viewer");
    EXPECT_TRUE(Logged("isRunningInWinPE=1"));
    EXPECT_TRUE(Logged("winPEbrowserExec=" + winPEbrowserexec));
}

}  // namespace
}  // namespace vestrel
