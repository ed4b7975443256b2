// SPDX-License-Identifier: GPL-3.0-or-later
// TCryptedFileStream: a file stream that hides the text it carries. Every
// byte is scrambled with a one-byte key on the way to the file and restored on
// the way back; nothing is added to the file. This keeps configuration files
// from being read or edited in a text editor; it protects nothing.
#pragma once

#include <cstdint>
#include <string>

#include "core/files.h"

namespace vestrel {

// The key byte used when none is given. It is a build setting
// (VESTREL_INI_KEY), not a constant of the code.
uint8_t BuiltInScrambleKey() noexcept;

// scrambled = ((plain + c) mod 256) xor key, and back.
uint8_t ScrambleByte(uint8_t plain, uint8_t key) noexcept;
uint8_t UnscrambleByte(uint8_t scrambled, uint8_t key) noexcept;

class TCryptedFileStream : public TFileStreamUNC {
public:
    TCryptedFileStream(const std::string& fileName, uint16_t mode);
    TCryptedFileStream(const std::string& fileName, uint8_t key, uint16_t mode);

    int32_t Read(void* buffer, int32_t count) override;
    // Scrambles a copy: the caller's bytes stay as they are.
    int32_t Write(const void* buffer, int32_t count) override;

    uint8_t Key() const noexcept { return key_; }

private:
    uint8_t key_;
};

}  // namespace vestrel
