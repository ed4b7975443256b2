// SPDX-License-Identifier: GPL-3.0-or-later
// Folder texts as the window's dialogs and fields take them: with or without
// the trailing "/" (the root keeps its own).
#pragma once

#include <string>

namespace vestrel {

inline std::string WithDelimiter(std::string path)
{
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

inline std::string WithoutDelimiter(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace vestrel
