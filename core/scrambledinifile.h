// SPDX-License-Identifier: GPL-3.0-or-later
// TEncryptedIniFile: an INI text in memory that loads itself from, and saves
// itself to, a scrambled file (or a plain one). Comments are dropped on
// loading; a check value over the content reveals an edited file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/inifile.h"

namespace vestrel {

class TEncryptedIniFile : public TMemIniFile {
public:
    // Lives in memory only: reads nothing, and UpdateFile writes nothing.
    TEncryptedIniFile();
    // Loads the file. A file that cannot be opened or read (a missing file
    // opened for reading, one that cannot be created) leaves an empty INI in
    // memory only, with an empty FileName, so nothing is ever written back.
    TEncryptedIniFile(const std::string& fileName, bool encrypted, uint8_t key, uint16_t mode);

    // FileName := name; Mode := read-write when the file exists, else create.
    void SetFileName(const std::string& fileName);
    // A new stream on FileName in Mode, scrambling when Encrypted.
    std::unique_ptr<TFileStreamUNC> OpenStream() const;

    // Writes the content to FileName: first into "<FileName>.tmp", flushed to
    // the device, then renamed over the file, so a crash or a full disk leaves
    // the old file whole. Nothing when FileName is empty; errors reach the
    // caller (and the old file stays as it was).
    void UpdateFile();

    // "0x"/"0X" + hexadecimal (text longer than two characters), "$" +
    // hexadecimal, or decimal with an optional sign; anything else, and a
    // missing key, gives the default.
    int64_t ReadInt64(std::string_view section, std::string_view key, int64_t defaultValue) const;
    void WriteInt64(std::string_view section, std::string_view key, int64_t value);

    // The check value of the content in its written form; rawSum receives the
    // 16-bit sum of the line values it is scaled from.
    int32_t GetCheckValue(uint16_t& rawSum) const;

    const std::string& FileName() const noexcept { return fileName_; }
    bool Encrypted() const noexcept { return encrypted_; }
    uint8_t Key() const noexcept { return key_; }
    uint16_t Mode() const noexcept { return mode_; }

protected:
    // The last step of UpdateFile: the finished temporary file takes the
    // place of FileName in one atomic rename.
    virtual void ReplaceFile(const std::string& temporaryName);

private:
    std::unique_ptr<TFileStreamUNC> StreamOn(const std::string& fileName, uint16_t mode) const;
    void Load();
    std::string ContentText() const;

    std::string fileName_;
    bool encrypted_ = true;
    uint8_t key_ = 0;
    uint16_t mode_ = fmOpenReadWrite;
};

// A file that guards itself (the default configuration) carries, in
// [validation] OEMEditChecksum, the check value of its own content computed
// with that key holding 0. DefaultConfigCheckValue computes it and leaves the
// content as it found it; stamping writes it into the key; the check compares.
int64_t DefaultConfigCheckValue(TEncryptedIniFile& ini);
void StampDefaultConfig(TEncryptedIniFile& ini);
bool DefaultConfigCheckPasses(TEncryptedIniFile& ini);

}  // namespace vestrel
