// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/scrambledfilestream.h"

#include <vector>

#ifndef VESTREL_INI_KEY
#error "VESTREL_INI_KEY (the scrambling key byte of configuration files) is set by resources/CMakeLists.txt"
#endif

namespace vestrel {

namespace {
// Shifts every byte before the key is applied, so that a file of one
// repeated character does not show the key itself.
constexpr uint8_t kScrambleShift = 0x5B;
}  // namespace

uint8_t BuiltInScrambleKey() noexcept
{
    // Stops the build on a value the cast would cut down: 256 would silently become key 0.
    static_assert(VESTREL_INI_KEY >= 0 && VESTREL_INI_KEY <= 255, "VESTREL_INI_KEY must be one byte");
    return static_cast<uint8_t>(VESTREL_INI_KEY);
}

uint8_t ScrambleByte(uint8_t plain, uint8_t key) noexcept
{
    // The inner cast wraps the sum to one byte before the xor. With key 0x0F, plain 0xF0 gives
    // 0x14B, wrapped to 0x4B, then 0x44.
    return static_cast<uint8_t>(static_cast<uint8_t>(plain + kScrambleShift) ^ key);
}

uint8_t UnscrambleByte(uint8_t scrambled, uint8_t key) noexcept
{
    // Undoes the steps in reverse order: 0x44 xor 0x0F is 0x4B, and 0x4B - 0x5B wraps back to
    // 0xF0.
    return static_cast<uint8_t>(static_cast<uint8_t>(scrambled ^ key) - kScrambleShift);
}

TCryptedFileStream::TCryptedFileStream(const std::string& fileName, uint16_t mode)
    : TCryptedFileStream(fileName, BuiltInScrambleKey(), mode)
{
}

TCryptedFileStream::TCryptedFileStream(const std::string& fileName, uint8_t key, uint16_t mode)
    : TFileStreamUNC(fileName, mode), key_(key)
{
}

int32_t TCryptedFileStream::Read(void* buffer, int32_t count)
{
    const int32_t done = TFileStreamUNC::Read(buffer, count);
    auto* bytes = static_cast<uint8_t*>(buffer);
    // Only the bytes actually read are restored. No byte depends on its offset, so short reads
    // need no state between calls.
    for (int32_t i = 0; i < done; ++i) bytes[i] = UnscrambleByte(bytes[i], key_);
    return done;
}

int32_t TCryptedFileStream::Write(const void* buffer, int32_t count)
{
    // A negative count would give the vector an invalid range, so such counts go straight to the
    // base class.
    if (count <= 0) return TFileStreamUNC::Write(buffer, count);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    std::vector<uint8_t> scrambled(bytes, bytes + count);
    for (uint8_t& b : scrambled) b = ScrambleByte(b, key_);
    return TFileStreamUNC::Write(scrambled.data(), count);
}

}  // namespace vestrel
