// SPDX-License-Identifier: GPL-3.0-or-later
#include "ntfs/fuzzysearch.h"

#include <array>
#include <cstring>
#include <string>

#include "core/byteorder.h"
#include "core/texts.h"

namespace vestrel {

namespace {

// Positions 0 to 11 are the system records with those MFT numbers.
constexpr std::array<std::string_view, 18> SystemFileNames = {
    "$MFT",    "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", ".",      "$Bitmap",     "$Boot",   "$BadClus",
    "$Secure", "$UpCase",  "$Extend",  "$Quota",  "$ObjId",   "$Reparse", "$RmMetadata", "$Repair", "$Tops"};

const std::array<std::string, 18>& LoweredSystemFileNames()
{
    // Built on the first call and kept for the rest of the run, so later lookups compare against
    // ready strings instead of lowering 18 names again. The language makes this initialization
    // happen once even when threads arrive together.
    static const std::array<std::string, 18> lowered = [] {
        std::array<std::string, 18> names;
        for (size_t i = 0; i < SystemFileNames.size(); ++i) names[i] = AsciiLowerCase(SystemFileNames[i]);
        return names;
    }();
    return lowered;
}

}  // namespace

bool IsNTFSBootSector(const uint8_t* sector)
{
    if (!sector) return false;
    // The jump byte first: it lies in the line the scan has read already,
    // where the end mark lies at the far end of the sector.
    if (sector[0] != 0xEB) return false;
    if (sector[0x1FE] != 0x55 || sector[0x1FF] != 0xAA) return false;
    const uint16_t bytesPerSector = LE16(sector + 0x0B);
    if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 && bytesPerSector != 4096 &&
        bytesPerSector != 8192)
        return false;
    // The name field is eight bytes without a terminator, so strnlen stops at 8. A zero byte
    // inside the field shortens the view and the comparison fails.
    const char* name = reinterpret_cast<const char*>(sector + 3);
    return std::string_view(name, strnlen(name, 8)) == "NTFS    ";
}

bool IsNTFSSystemFileName(std::string_view name)
{
    // Nothing this test accepts starts with another character, so ordinary names leave before a
    // lowered copy is made.
    if (name.empty() || (name[0] != '$' && name[0] != '.')) return false;
    const std::string lower = AsciiLowerCase(name);
    if (lower.compare(0, 4, "$txf") == 0) return true;
    for (const std::string& systemName : LoweredSystemFileNames())
        if (lower == systemName) return true;
    return false;
}

bool IsInBuffer(const void* p, const void* b, int64_t len, int64_t size)
{
    if (!p || !b || len < 0 || size < 0) return false;
    const auto pointer = reinterpret_cast<uintptr_t>(p);
    const auto base = reinterpret_cast<uintptr_t>(b);
    if (pointer < base) return false;
    // Working with the offset instead of p + len keeps huge lengths from wrapping round. With size
    // 1024 and offset 1000, a len of 24 fits and 25 does not; offset 1024 passes only with len 0.
    const uintptr_t offset = pointer - base;
    return offset <= static_cast<uintptr_t>(size) && static_cast<uintptr_t>(len) <= static_cast<uintptr_t>(size) - offset;
}

}  // namespace vestrel
