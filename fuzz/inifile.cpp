// SPDX-License-Identifier: GPL-3.0-or-later
// The input loaded as a plain and as a scrambled INI file; every value read
// as a number, and the check value of the content computed.
// Parser sources: core/inifile.cpp core/scrambledinifile.cpp core/scrambledfilestream.cpp
#include "core/scrambledinifile.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

namespace {

constexpr size_t maxKeysRead = 10000;

void ReadEverything(const TEncryptedIniFile& ini)
{
    size_t read = 0;
    for (const std::string& section : ini.ReadSections()) {
        for (const std::string& key : ini.ReadSection(section)) {
            (void)ini.ReadInt64(section, key, -1);
            (void)ini.ReadString(section, key, "");
            if (++read >= maxKeysRead) return;
        }
    }
    uint16_t rawSum = 0;
    (void)ini.GetCheckValue(rawSum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    if (size > 1 << 20) return 0;
    fuzz::TScratchDir dir;
    const std::string file = dir.write("input.ini", data, size).string();
    for (const bool scrambled : {false, true}) {
        const uint8_t key = size > 0 ? data[0] : 0;
        TEncryptedIniFile ini(file, scrambled, key, fmOpenRead);
        ReadEverything(ini);
    }
    return 0;
}
