// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/config.h"

#include <charconv>

#include "core/files.h"
#include "core/logging.h"
#include "core/programenvironment.h"
#include "core/scrambledinifile.h"
#include "core/texts.h"

namespace vestrel {

// Builds the settings object from three INI layers and answers lookups by letting each higher
// layer override the one below. The constructor opens the layers from the bottom up, because the
// lower ones decide where the user file lives and whether it may be used or created. A default or
// user file that cannot be read is replaced by an empty in-memory layer, while an absent setup
// layer stays null and is skipped. InitConfig and FreeConfig own the single instance behind this
// pointer.
TConfig* globalConfig = nullptr;

namespace {

// An empty folder stays empty, so the file name appended to it remains relative instead of landing
// in "/". "/etc/x" becomes "/etc/x/", and "/etc/x/" is left as it is.
std::string WithDelimiter(std::string folder)
{
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace

TConfigSources TConfigSources::ForProgram()
{
    TConfigSources sources;
    sources.programName = getAppID();
    // Beside the program in a build folder, in the installed data folder otherwise.
    sources.programFolder = ShippedFileFolder(sources.programName + ".ini");
    // A build folder keeps every layer beside the program; an installation
    // keeps the administrator's apart from what the package ships.
    const std::string programFolder = GetExeDir();
    sources.setupFolder =
        sources.programFolder == programFolder ? programFolder : AdministratorSettingsFolder(programFolder);
    sources.skipCheck = HasCmdLineSwitch("-nocrcvalidation");
    return sources;
}

TConfig::TConfig(const TConfigSources& sources)
{
    // The order matters: the path templates and both user-file switches are read through GetValue
    // while userIni_ is still null, so only the default and setup layers can decide them.
    OpenDefaultLayer(sources, sources.skipCheck);
    OpenSetupLayer(sources);
    ReadDataPathTemplates();
    enableUserCfgDiskWrite_ = GetBool("main", "enableUserCfgDiskWrite", true);
    OpenUserLayer(sources);
}

// Defined here, where TEncryptedIniFile is a complete type; the header only forward-declares it,
// and unique_ptr could not delete it there.
TConfig::~TConfig() = default;

void TConfig::OpenDefaultLayer(const TConfigSources& sources, bool skipCheck)
{
    const std::string path = WithDelimiter(sources.programFolder) + sources.programName + ".ini";
    if (FileExistsUNC(path)) {
        defaultFileName_ = path;
        LogFmt(TLogLevel::Info, "reading default config file: %s", path);
        try {
            defaultIni_ = std::make_unique<TEncryptedIniFile>(path, true, 0, fmOpenRead);
        } catch (const std::exception&) {
            defaultIni_.reset();
        }
        // A failed check only sets crcError_; the layer stays loaded and lookups still use it, so
        // the caller has to ask CRCError().
        if (defaultIni_ && !skipCheck && !validateDefaultCRC()) {
            LogFmt(TLogLevel::Error, "Default configuration CRC validation failed: %s", path);
            crcError_ = true;
        }
    }
    // Reached for a missing file as well as an unreadable one. With the empty layer, lookups fall
    // through to the default each caller passes.
    if (!defaultIni_) {
        Log(TLogLevel::Error, "cannot read default config file => will use in-memory config!");
        defaultIni_ = std::make_unique<TEncryptedIniFile>();
    }
}

void TConfig::OpenSetupLayer(const TConfigSources& sources)
{
    const std::string path =
        WithDelimiter(sources.setupFolder.empty() ? sources.programFolder : sources.setupFolder) + "setup.ini";
    // Without the file setupIni_ stays null, which the lookups take as "no such layer".
    if (!FileExistsUNC(path)) return;
    setupFileName_ = path;
    LogFmt(TLogLevel::Info, "reading setup config file: %s", path);
    try {
        setupIni_ = std::make_unique<TEncryptedIniFile>(path, false, 0, fmOpenRead);
    } catch (const std::exception&) {
        setupIni_.reset();
    }
}

void TConfig::ReadDataPathTemplates()
{
    // The current template is passed as the default, so a key absent from both layers leaves that
    // template as it was.
    for (int32_t type : {dwptUserConfig, dwptSessionData, dwptLogging, dwptSave, dwptDatabase, dwptTempData})
        SetDataWritePathTemplate(type, GetValue("main", DataWritePathKey(type), DataWritePathTemplate(type)));
}

void TConfig::OpenUserLayer(const TConfigSources& sources)
{
    if (!GetBool("main", "enableUserCfgFile", true)) {
        // An empty layer rather than null, so SetValue still works and its values last for this
        // run.
        userIni_ = std::make_unique<TEncryptedIniFile>();
        return;
    }
    try {
        std::string folder = sources.userConfigFolder;
        // Asked for only now, since the answer depends on the templates set by
        // ReadDataPathTemplates.
        if (folder.empty()) folder = GetAllowedDataWritePath(dwptUserConfig);
        else if (!DirectoryExistsUNC(folder)) ForceDirectoriesUNC(folder);
        userFileName_ = WithDelimiter(folder) + sources.programName + ".ini";

        if (FileExistsUNC(userFileName_)) {
            LogFmt(TLogLevel::Info, "reading user config file: %s", userFileName_);
            userIni_ = std::make_unique<TEncryptedIniFile>(userFileName_, true, 0, fmOpenReadWrite);
            // An unreadable file shows up here as an empty FileName(), without an exception.
            if (!userIni_->FileName().empty()) return;
            // The file is there but cannot be read: creating it anew would
            // destroy the user's settings, so this run keeps them in memory.
            LogFmt(TLogLevel::Error, "cannot read user config file %s => will use in-memory userconfig",
                   userFileName_);
            userIni_ = std::make_unique<TEncryptedIniFile>();
            return;
        }
        if (enableUserCfgDiskWrite_) {
            LogFmt(TLogLevel::Error, "cannot read user config file => will create new userconfig file %s",
                   userFileName_);
            userIni_ = std::make_unique<TEncryptedIniFile>(userFileName_, true, 0, fmCreate);
        } else {
            Log(TLogLevel::Error, "disk write is disabled => will create in-memory userconfig");
            userIni_ = std::make_unique<TEncryptedIniFile>();
        }
    } catch (const std::exception& e) {
        // When opening throws, userIni_ stays null: lookups then use the lower layers, and
        // SetValue and SetInt64 do nothing.
        LogFmt(TLogLevel::Error, "TConfig.create: EXCEPTION occured: %s at address: %p ", std::string(e.what()),
               static_cast<const void*>(&e));
    }
}

void TConfig::KeepUserLayerInMemory()
{
    enableUserCfgDiskWrite_ = false;
    if (userIni_) userIni_->SetFileName("");
}

std::string TConfig::GetValue(std::string_view section, std::string_view key, std::string_view defaultValue) const
{
    std::string value = defaultIni_ ? defaultIni_->ReadString(section, key, defaultValue) : std::string(defaultValue);
    // ValueExists guards the read, since an absent key would otherwise replace the lower value
    // with "". With "a" in the default file, "b" in setup and no user entry, the result is "b".
    if (setupIni_ && setupIni_->ValueExists(section, key)) value = setupIni_->ReadString(section, key, "");
    if (userIni_ && userIni_->ValueExists(section, key)) value = userIni_->ReadString(section, key, "");
    // Only a whole value is a boolean: "/media/TrueNAS" stays as written.
    if (value.size() == 4 || value.size() == 5) {
        std::string lowered = AsciiLowerCase(value);
        if (lowered == "true" || lowered == "false") return lowered;
    }
    return value;
}

void TConfig::SetValue(std::string_view section, std::string_view key, std::string_view value)
{
    if (!userIni_) return;
    userIni_->WriteString(section, key, value);
    userIni_->UpdateFile();
}

int64_t TConfig::GetInt64(std::string_view section, std::string_view key, int64_t defaultValue) const
{
    // Each layer's result is the default for the next, so no ValueExists test is needed: 5 in the
    // default file, nothing in setup and 8 in the user file give 5, 5, 8.
    int64_t value = defaultIni_ ? defaultIni_->ReadInt64(section, key, defaultValue) : defaultValue;
    if (setupIni_) value = setupIni_->ReadInt64(section, key, value);
    if (userIni_) value = userIni_->ReadInt64(section, key, value);
    return value;
}

void TConfig::SetInt64(std::string_view section, std::string_view key, int64_t value)
{
    if (!userIni_) return;
    userIni_->WriteInt64(section, key, value);
    userIni_->UpdateFile();
}

bool TConfig::validateDefaultCRC()
{
    if (!defaultIni_) return false;
    try {
        // An exception during the check counts as a failed check.
        return DefaultConfigCheckPasses(*defaultIni_);
    } catch (const std::exception&) {
        return false;
    }
}

std::string TConfig::FloatText(double value)
{
    char buffer[64];
    // Without a precision argument to_chars writes the shortest text that reads back exactly,
    // independent of locale: 0.1 gives "0.1". It adds no terminator, so result.ptr marks the end.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

void InitConfig(const TConfigSources& sources)
{
    Log(TLogLevel::Info, "initializing config");
    // A repeated call replaces the instance, so pointers kept to the earlier one become invalid.
    delete globalConfig;
    globalConfig = new TConfig(sources);
}

void FreeConfig()
{
    Log(TLogLevel::Info, "freeing config");
    delete globalConfig;
    // Reset so that a second FreeConfig or a later InitConfig deletes null, which does nothing.
    globalConfig = nullptr;
}

}  // namespace vestrel
