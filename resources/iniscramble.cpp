// SPDX-License-Identifier: GPL-3.0-or-later
// Build step: turns the readable default configuration into the scrambled
// file that ships beside the program, stamped with its check value. Each
// <section>/<key>=<value> after the file names sets a value the build
// decides (the web and support addresses a packager gives).
//   iniscramble <readable.ini> <output.ini> [<section>/<key>=<value>...]
#include <cstdio>
#include <exception>
#include <string>

#include "core/scrambledinifile.h"

int main(int argc, char** argv)
{
    using namespace vestrel;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <readable.ini> <output.ini> [<section>/<key>=<value>...]\n", argv[0]);
        return 2;
    }
    const std::string source = argv[1];
    const std::string target = argv[2];
    try {
        TEncryptedIniFile readable(source, false, 0, fmOpenRead);
        if (readable.FileName().empty()) {
            std::fprintf(stderr, "iniscramble: cannot read %s\n", source.c_str());
            return 1;
        }
        for (int i = 3; i < argc; ++i) {
            const std::string setting = argv[i];
            const size_t slash = setting.find('/');
            const size_t equals = setting.find('=');
            if (slash == 0 || slash == std::string::npos || equals == std::string::npos || equals < slash + 2) {
                std::fprintf(stderr, "iniscramble: not <section>/<key>=<value>: %s\n", setting.c_str());
                return 2;
            }
            readable.WriteString(setting.substr(0, slash), setting.substr(slash + 1, equals - slash - 1),
                                 setting.substr(equals + 1));
        }
        StampDefaultConfig(readable);

        TEncryptedIniFile scrambled;
        scrambled.SetFileName(target);
        scrambled.SetStrings(readable.GetStrings());
        scrambled.UpdateFile();

        // The program reads the file back the same way; a file it would
        // refuse must not ship.
        TEncryptedIniFile check(target, true, 0, fmOpenRead);
        if (check.FileName().empty() || !DefaultConfigCheckPasses(check) ||
            check.GetStrings() != readable.GetStrings()) {
            std::fprintf(stderr, "iniscramble: %s does not read back as written\n", target.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "iniscramble: %s\n", e.what());
        return 1;
    }
    return 0;
}
