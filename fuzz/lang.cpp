// SPDX-License-Identifier: GPL-3.0-or-later
// The input as the current language file: every key it holds translated
// plainly and with number and text arguments, markers included.
// Parser sources: core/lang.cpp
#include "core/inifile.h"
#include "core/lang.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

namespace {

constexpr size_t maxKeys = 5000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    if (size > 1 << 20) return 0;
    fuzz::TScratchDir dir;
    std::filesystem::create_directory(dir.path() / "lang");
    dir.write("lang/en.lif", data, size);
    dir.write("lang/xx.lif", data, size);
    TLanguage language;
    language.setliffoldername("lang", {"-lang", "xx"}, dir.path().string());

    TMemIniFile ini;
    ini.SetStrings(TMemIniFile::SplitLines(std::string_view(reinterpret_cast<const char*>(data), size)));
    size_t done = 0;
    for (const std::string& section : ini.ReadSections()) {
        for (const std::string& key : ini.ReadSection(section)) {
            (void)language.translate(section, key);
            (void)language.translateFmt(section, key, 42, std::string("text"), int64_t{-7});
            (void)language.translateFmt(section, key, 3.5);
            (void)language.translateFmt(section, key, "%s%d%n");
            if (++done >= maxKeys) return 0;
        }
    }
    return 0;
}
