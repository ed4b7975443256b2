// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "core/programenvironment.h"
#include "core/scrambledinifile.h"
#include "support/testsupport.h"

using namespace vestrel;
using vestrel::test::ReadWholeFile;
using vestrel::test::TempDir;
using vestrel::test::WriteWholeFile;

namespace {

// A program folder with the three layers, each written the way the program
// finds it: the default file scrambled and stamped, "setup.ini" plain, the
// user's file scrambled.
class ConfigTest : public ::testing::Test {
protected:
    // The logger is swapped before a config is built, so that its messages reach lines_, where
    // Logged looks for them. The write path templates are global and a config may replace one from
    // its files, so each is saved here for TearDown to restore.
    void SetUp() override
    {
        previousLogger_ = globalLogger;
        globalLogger = &logger_;
        logger_.AddSink(std::make_unique<TCallbackLogSink>(
            TLogLevel::Info, [this](TLogLevel, const std::string& line) { lines_.push_back(line); }));
        std::filesystem::create_directories(programFolder());
        std::filesystem::create_directories(userFolder());
        for (int32_t type = 0; type < DATA_WRITE_PATH_TYPE_COUNT; ++type)
            savedTemplates_.push_back(DataWritePathTemplate(type));
    }
    void TearDown() override
    {
        // SetUp saved the templates in ascending order of type, so the type is also the index.
        for (int32_t type = 0; type < DATA_WRITE_PATH_TYPE_COUNT; ++type)
            SetDataWritePathTemplate(type, savedTemplates_[static_cast<size_t>(type)]);
        // logger_ dies with the fixture; the global pointer must not outlive it.
        globalLogger = previousLogger_;
    }

    std::filesystem::path programFolder() const { return dir_ / "program"; }
    std::filesystem::path userFolder() const { return dir_ / "user"; }
    std::filesystem::path defaultFile() const { return programFolder() / "vestrel.ini"; }
    std::filesystem::path setupFile() const { return programFolder() / "setup.ini"; }
    std::filesystem::path userFile() const { return userFolder() / "vestrel.ini"; }

    static void WriteIni(const std::filesystem::path& path, bool encrypted, const std::vector<std::string>& lines,
                         bool stamp)
    {
        // The lines are first gathered in an ini object without a file, so that the stamp, if
        // wanted, is among the strings copied to the real file. UpdateFile comes last, when the
        // list is complete.
        TEncryptedIniFile ini;
        ini.SetStrings(lines);
        if (stamp) StampDefaultConfig(ini);
        TEncryptedIniFile file(path.string(), encrypted, 0, fmCreate);
        file.SetStrings(ini.GetStrings());
        file.UpdateFile();
    }
    void WriteDefault(const std::vector<std::string>& lines, bool stamp = true)
    {
        WriteIni(defaultFile(), true, lines, stamp);
    }
    void WriteSetup(const std::vector<std::string>& lines) { WriteIni(setupFile(), false, lines, false); }
    void WriteUser(const std::vector<std::string>& lines) { WriteIni(userFile(), true, lines, false); }

    // Each call gives a fresh copy, so a test can change one field, such as the program folder,
    // without touching the others.
    TConfigSources Sources(bool skipCheck = false) const
    {
        TConfigSources sources;
        sources.programFolder = programFolder().string();
        sources.programName = "vestrel";
        sources.userConfigFolder = userFolder().string();
        sources.skipCheck = skipCheck;
        return sources;
    }

    bool Logged(const std::string& part) const
    {
        // A substring is enough, so whatever the logger puts around a message does not matter.
        for (const std::string& line : lines_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    TempDir dir_;
    TLogger logger_;
    TLogger* previousLogger_ = nullptr;
    std::vector<std::string> lines_;
    std::vector<std::string> savedTemplates_;
};

}  // namespace

TEST_F(ConfigTest, HigherLayersWinAndTheCallSiteDefaultFillsTheRest)
{
    // The key names tell which layers hold them: inAll is in all three files, so the user's "u"
    // must win, while defaultAndSetup is missing from the user file and must come from setup.ini.
    WriteDefault({"[main]", "onlyDefault=d", "inAll=d", "defaultAndSetup=d", "[numbers]", "n=1", "m=2", "k=3"});
    WriteSetup({"[main]", "onlySetup=s", "inAll=s", "defaultAndSetup=s", "[numbers]", "m=0x20"});
    // Two edge cases sit here. An empty text counts as found, but a text that is no number does
    // not count for GetInt64: n is "letters" here and absent from setup.ini, so the 1 of the
    // default file is used.
    WriteUser({"[main]", "inAll=u", "empty=", "[numbers]", "k=0x10", "n=letters"});
    TConfig config(Sources());
    // The check concerns the default layer alone: the other two files are written without a stamp
    // and raise no error.
    ASSERT_FALSE(config.CRCError());
    EXPECT_EQ(config.DefaultFileName(), defaultFile().string());
    EXPECT_EQ(config.SetupFileName(), setupFile().string());
    EXPECT_EQ(config.UserFileName(), userFile().string());

    EXPECT_EQ(config.GetValue("main", "onlyDefault", "call site"), "d");
    EXPECT_EQ(config.GetValue("main", "onlySetup", "call site"), "s");
    EXPECT_EQ(config.GetValue("main", "defaultAndSetup", "call site"), "s");
    // Sections and keys are found whatever their case, so MAIN and INALL lead to inAll=u.
    EXPECT_EQ(config.GetValue("MAIN", "INALL", "call site"), "u");
    EXPECT_EQ(config.GetValue("main", "empty", "call site"), "") << "a present empty value is a value";
    EXPECT_EQ(config.GetValue("main", "nowhere", "call site"), "call site");
    // A default that is not a string comes back as its text.
    EXPECT_EQ(config.GetValue("nosection", "nowhere", 42), "42");

    EXPECT_EQ(config.GetInt64("numbers", "k", 0), 16) << "hexadecimal in the user file";
    EXPECT_EQ(config.GetInt64("numbers", "m", 0), 32) << "from setup.ini";
    EXPECT_EQ(config.GetInt64("numbers", "n", 0), 1) << "letters leave the layer below";
    EXPECT_EQ(config.GetInt64("numbers", "none", -7), -7);
}

TEST_F(ConfigTest, WholeBooleanValuesAreNormalisedAndOtherTextsStay)
{
    // Only a value that is "true" or "false" as a whole, in whatever case, is turned to lower
    // case. A path or a sentence that merely contains the word must come back unchanged.
    WriteDefault({"[t]", "a=TRUE", "b=False", "c=NotTrue", "d=/media/TrueNAS", "e=true story", "f=tRuE"});
    TConfig config(Sources());
    const struct {
        const char* key;
        const char* expected;
    } cases[] = {{"a", "true"}, {"b", "false"}, {"c", "NotTrue"}, {"d", "/media/TrueNAS"},
                 {"e", "true story"}, {"f", "true"}};
    for (const auto& c : cases) EXPECT_EQ(config.GetValue("t", c.key, ""), c.expected) << c.key;

    EXPECT_EQ(config.GetValue("t", "missing", true), "true");
    EXPECT_EQ(config.GetValue("t", "missing", false), "false");
    EXPECT_EQ(config.GetValue("t", "missing", 2.5), "2.5");
    // The largest 64-bit value shows that the unsigned type is kept; converted as signed it would
    // read "-1".
    EXPECT_EQ(config.GetValue("t", "missing", uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_TRUE(config.GetBool("t", "f", false));
    // The key exists, so the default of true is not used, and "NotTrue" does not count as true.
    EXPECT_FALSE(config.GetBool("t", "c", true));
    EXPECT_TRUE(config.GetBool("t", "missing", true));
}

TEST_F(ConfigTest, WritesGoOnlyToTheUserFileAndAreReadBack)
{
    WriteDefault({"[main]", "k=default"});
    WriteSetup({"[main]", "k=setup"});
    // Both lower files are kept as raw bytes, so even a rewrite with equal settings but different
    // bytes would be noticed.
    const std::string defaultBefore = ReadWholeFile(defaultFile());
    const std::string setupBefore = ReadWholeFile(setupFile());
    {
        // The inner scope destroys this config before the files are compared, so anything it
        // writes at its end is covered too.
        TConfig config(Sources());
        config.SetValue("main", "k", "user");
        config.SetValue("main", "flag", true);
        // 2 to the power of 40 is 1099511627776, which would be lost if the value passed through
        // 32 bits.
        config.SetInt64("main", "big", int64_t{1} << 40);
        EXPECT_EQ(config.GetValue("main", "k", ""), "user");
    }
    EXPECT_EQ(ReadWholeFile(defaultFile()), defaultBefore);
    EXPECT_EQ(ReadWholeFile(setupFile()), setupBefore);

    // Reading the file without TConfig shows the exact lines: one section, with the keys in the
    // order they were set and nothing copied up from the lower layers.
    TEncryptedIniFile user(userFile().string(), true, 0, fmOpenRead);
    EXPECT_EQ(user.GetStrings(), (std::vector<std::string>{"[main]", "k=user", "flag=true", "big=1099511627776"}));

    // A second config has no memory of the first, so these values can only come from disk.
    TConfig again(Sources());
    EXPECT_EQ(again.GetValue("main", "k", ""), "user");
    EXPECT_EQ(again.GetInt64("main", "big", 0), int64_t{1} << 40);
}

TEST_F(ConfigTest, TheDefaultFileMustCarryItsOwnCheckValue)
{
    const std::vector<std::string> content = {"[main]", "k=v", "[appname]", "short=x"};
    WriteDefault(content);
    // The temporary config is gone at the end of this statement, before the default file is
    // changed below.
    EXPECT_FALSE(TConfig(Sources()).CRCError());

    // The same content with one value edited but the old stamp kept.
    TEncryptedIniFile stamped(defaultFile().string(), true, 0, fmOpenReadWrite);
    // Only the value changes; the check value in the file still belongs to k=v.
    stamped.WriteString("main", "k", "edited");
    stamped.UpdateFile();
    {
        TConfig config(Sources());
        EXPECT_TRUE(config.CRCError());
        EXPECT_TRUE(Logged("Default configuration CRC validation failed: " + defaultFile().string()));
        EXPECT_EQ(config.GetValue("main", "k", ""), "edited") << "the layer is still read";
    }
    // The same edited file is used, so the switch alone makes the difference.
    EXPECT_FALSE(TConfig(Sources(true)).CRCError()) << "the switch skips the check";

    WriteDefault(content, false);
    EXPECT_TRUE(TConfig(Sources()).CRCError()) << "a file without the check value fails";
}

TEST_F(ConfigTest, TheBuiltDefaultFilePassesItsCheck)
{
    // Only the program folder is replaced. The user file still goes to the temporary folder and
    // not into the build tree.
    TConfigSources sources = Sources();
    sources.programFolder = std::string(VESTREL_BINARY_DIR) + "/bin";
    // This has to stop the test: a missing default file gives no CRC error either, so the check
    // below would pass without having checked a file.
    ASSERT_TRUE(std::filesystem::exists(sources.programFolder + "/vestrel.ini")) << "built by resources/";
    TConfig config(sources);
    EXPECT_FALSE(config.CRCError());
    EXPECT_EQ(config.GetValue("appname", "short", ""), "vestrel");
    EXPECT_TRUE(config.GetBool("main", "enableUserCfgFile", false));
}

TEST_F(ConfigTest, MissingFilesGiveEmptyLayersAndANewUserFile)
{
    TConfig config(Sources());
    // A missing default file is not a failed check: the layer is empty, its name is empty and the
    // program goes on with call site defaults.
    EXPECT_FALSE(config.CRCError());
    EXPECT_EQ(config.DefaultFileName(), "");
    EXPECT_EQ(config.SetupFileName(), "");
    EXPECT_TRUE(Logged("cannot read default config file => will use in-memory config!"));
    EXPECT_TRUE(Logged("will create new userconfig file " + userFile().string()));
    EXPECT_TRUE(std::filesystem::exists(userFile())) << "created at once";
    EXPECT_EQ(config.GetValue("main", "k", "call site"), "call site");
}

TEST_F(ConfigTest, WithDiskWritesDisabledTheUserLayerLivesInMemory)
{
    // The switch has to come from a layer that is read before the user's; here it is setup.ini.
    WriteSetup({"[main]", "enableUserCfgDiskWrite=false"});
    {
        TConfig config(Sources());
        EXPECT_FALSE(config.EnableUserCfgDiskWrite());
        EXPECT_TRUE(Logged("disk write is disabled => will create in-memory userconfig"));
        config.SetValue("main", "k", "changed");
        EXPECT_EQ(config.GetValue("main", "k", ""), "changed");
    }
    // SetUp made this folder, so it exists but must hold no file, even after SetValue.
    EXPECT_TRUE(std::filesystem::is_empty(userFolder()));

    // The switch is read before the user layer exists, so a user file cannot
    // turn itself off.
    WriteSetup({"[main]", "enableUserCfgFile=false"});
    // WriteSetup has replaced the whole file, so the disk write switch of the first half is gone
    // and only enableUserCfgFile=false applies. The user file now exists, and its value must still
    // be ignored.
    WriteUser({"[main]", "k=from user file"});
    TConfig config(Sources());
    EXPECT_EQ(config.GetValue("main", "k", "call site"), "call site");
    config.SetValue("main", "k", "memory");
    // The file is opened anew while the config is alive, to show that "memory" did not reach the
    // disk.
    TEncryptedIniFile user(userFile().string(), true, 0, fmOpenRead);
    EXPECT_EQ(user.ReadString("main", "k", ""), "from user file");
}

// A copy of the program that may not run (another holds the lock) keeps
// what it reads, and writes nothing back.
TEST_F(ConfigTest, AUserLayerKeptInMemoryWritesNothingBack)
{
    WriteUser({"[main]", "k=from user file"});
    const std::string before = ReadWholeFile(userFile());
    TConfig config(Sources());
    // The call comes after the constructor has read the user file, so its values stay readable;
    // only later changes are kept from the disk.
    config.KeepUserLayerInMemory();
    EXPECT_EQ(config.GetValue("main", "k", ""), "from user file");
    config.SetValue("main", "k", "memory");
    config.SetInt64("main", "big", 7);
    EXPECT_EQ(config.GetValue("main", "k", ""), "memory");
    EXPECT_EQ(ReadWholeFile(userFile()), before);
    EXPECT_FALSE(config.EnableUserCfgDiskWrite());
}

TEST_F(ConfigTest, TheUserFolderTemplateComesFromTheLowerLayersOnly)
{
    const std::string key = DataWritePathKey(dwptUserConfig);
    // The slash at the end is needed, because the file name is joined directly to the template:
    // folder, slash, then "vestrel.ini".
    const std::string fromDefault = (dir_ / "fromdefault").string() + "/";
    WriteDefault({"[main]", key + "=" + fromDefault});

    TConfigSources sources = Sources();
    // With no folder given, the config has to take it from the write path template, which the
    // default file sets here.
    sources.userConfigFolder.clear();
    std::string userPath;
    {
        TConfig config(sources);
        EXPECT_EQ(DataWritePathTemplate(dwptUserConfig), fromDefault);
        userPath = config.UserFileName();
        EXPECT_EQ(userPath, fromDefault + "vestrel.ini");
        // This puts a different folder under the same key in the user's own file.
        config.SetValue("main", key, (dir_ / "fromuser").string() + "/");
    }
    // The user file must be found before it can be read, so a folder named inside it cannot decide
    // where it lies. The second config therefore arrives at the same path, and the other folder is
    // never created.
    TConfig again(sources);
    EXPECT_EQ(again.UserFileName(), userPath);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "fromuser"));
}

TEST_F(ConfigTest, GlobalConfigLivesFromInitToFree)
{
    WriteDefault({"[main]", "k=v"});
    InitConfig(Sources());
    // A fatal check, since the next line follows the pointer.
    ASSERT_NE(globalConfig, nullptr);
    EXPECT_EQ(globalConfig->GetValue("main", "k", ""), "v");
    FreeConfig();
    // FreeConfig also resets the pointer, so a test for null tells whether a config is in force.
    EXPECT_EQ(globalConfig, nullptr);
    EXPECT_TRUE(Logged("initializing config"));
    EXPECT_TRUE(Logged("freeing config"));
}
