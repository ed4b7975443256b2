// SPDX-License-Identifier: GPL-3.0-or-later
// TConfig: the program's one source of settings. Three INI layers are read
// on every lookup: the scrambled default file among the files shipped with
// the program, an optional plain "setup.ini" of the administrator (beside the
// program in a build folder, in /etc/vestrel when installed), and the user's own
// scrambled file in the user-configuration folder. A higher layer wins;
// writes go only to the user's file, which is rewritten whole on every change.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>


namespace vestrel {

class TEncryptedIniFile;

// Where the layers come from. The program uses ForProgram(); tests point the
// folders at a temporary folder of their own.
struct TConfigSources {
    // Folder of the default file.
    std::string programFolder;
    // Folder of "setup.ini", the administrator's settings; empty: the
    // program folder.
    std::string setupFolder;
    // The program's file name without folder and extension; names the
    // default file and the user's file ("<name>.ini").
    std::string programName;
    // Folder of the user's file; empty: the user-configuration data folder,
    // taken after the default and setup layers have set its template.
    std::string userConfigFolder;
    // Leave the default file unchecked (the switch "-nocrcvalidation").
    bool skipCheck = false;

    // The running program's name and command-line switch, the shipped
    // folder (ShippedFileFolders) that holds its default file, and the
    // administrator's folder of an installation.
    static TConfigSources ForProgram();
};

class TConfig final {
public:
    explicit TConfig(const TConfigSources& sources = TConfigSources::ForProgram());
    ~TConfig();
    TConfig(const TConfig&) = delete;
    TConfig& operator=(const TConfig&) = delete;

    // The value of (section, key) from the highest layer that holds the key,
    // else the default in its text form. A whole value of "true" or "false"
    // in any letter case comes back in lower case.
    std::string GetValue(std::string_view section, std::string_view key, std::string_view defaultValue) const;
    std::string GetValue(std::string_view section, std::string_view key, const char* defaultValue) const
    {
        return GetValue(section, key, std::string_view(defaultValue));
    }
    std::string GetValue(std::string_view section, std::string_view key, const std::string& defaultValue) const
    {
        return GetValue(section, key, std::string_view(defaultValue));
    }
    template <typename T>
        requires std::is_arithmetic_v<T>
    std::string GetValue(std::string_view section, std::string_view key, T defaultValue) const
    {
        return GetValue(section, key, std::string_view(ValueText(defaultValue)));
    }

    // GetValue compared with "true": the reading every boolean setting uses.
    bool GetBool(std::string_view section, std::string_view key, bool defaultValue) const
    {
        return GetValue(section, key, defaultValue) == "true";
    }

    // Writes the value's text form into the user layer and saves the user
    // file at once; errors of the write reach the caller.
    void SetValue(std::string_view section, std::string_view key, std::string_view value);
    void SetValue(std::string_view section, std::string_view key, const char* value)
    {
        SetValue(section, key, std::string_view(value));
    }
    void SetValue(std::string_view section, std::string_view key, const std::string& value)
    {
        SetValue(section, key, std::string_view(value));
    }
    template <typename T>
        requires std::is_arithmetic_v<T>
    void SetValue(std::string_view section, std::string_view key, T value)
    {
        SetValue(section, key, std::string_view(ValueText(value)));
    }

    // Each layer in turn, a value that does not convert keeping the one below.
    int64_t GetInt64(std::string_view section, std::string_view key, int64_t defaultValue) const;
    void SetInt64(std::string_view section, std::string_view key, int64_t value);

    // The default file carries the check value of its own content.
    bool validateDefaultCRC();

    const std::string& DefaultFileName() const noexcept { return defaultFileName_; }
    const std::string& SetupFileName() const noexcept { return setupFileName_; }
    const std::string& UserFileName() const noexcept { return userFileName_; }
    bool EnableUserCfgDiskWrite() const noexcept { return enableUserCfgDiskWrite_; }
    // From now on the user's settings live in memory only: a copy of the
    // program that may not run writes none of them.
    void KeepUserLayerInMemory();
    // The default file failed its check: the program must not go on.
    bool CRCError() const noexcept { return crcError_; }

    // The text form of a default or value: "true"/"false", decimal numbers,
    // the shortest text that reads back as the same floating-point value.
    static std::string ValueText(bool value) { return value ? "true" : "false"; }
    template <typename T>
        requires std::is_arithmetic_v<T> && (!std::same_as<T, bool>)
    static std::string ValueText(T value)
    {
        if constexpr (std::is_floating_point_v<T>) return FloatText(static_cast<double>(value));
        else if constexpr (std::is_signed_v<T>) return std::to_string(static_cast<long long>(value));
        else return std::to_string(static_cast<unsigned long long>(value));
    }

private:
    static std::string FloatText(double value);
    void OpenDefaultLayer(const TConfigSources& sources, bool skipCheck);
    void OpenSetupLayer(const TConfigSources& sources);
    void ReadDataPathTemplates();
    void OpenUserLayer(const TConfigSources& sources);

    std::unique_ptr<TEncryptedIniFile> defaultIni_;
    std::unique_ptr<TEncryptedIniFile> setupIni_;
    std::unique_ptr<TEncryptedIniFile> userIni_;
    std::string defaultFileName_;
    std::string setupFileName_;
    std::string userFileName_;
    bool enableUserCfgDiskWrite_ = true;
    bool crcError_ = false;
};

// Lives from InitConfig, early in the program body, to FreeConfig at its end.
extern TConfig* globalConfig;

void InitConfig(const TConfigSources& sources = TConfigSources::ForProgram());
void FreeConfig();

}  // namespace vestrel
