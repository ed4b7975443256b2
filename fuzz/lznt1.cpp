// SPDX-License-Identifier: GPL-3.0-or-later
// LZNT1 compression units as they come: every chunk header, token and
// back reference of the input expanded into a unit of 64 KiB.
// Parser sources: ntfs/ntfsrecords.cpp
#include <vector>

#include "fuzz/support/fuzzsupport.h"
#include "ntfs/ntfsrecords.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    if (size > 65536) return 0;
    std::vector<uint8_t> unit(65536);
    uint32_t produced = 0;
    DecompressBufLZ77(data, unit.data(), static_cast<uint32_t>(size), static_cast<uint32_t>(unit.size()), produced);
    if (produced > unit.size()) __builtin_trap();
    return 0;
}
