// SPDX-License-Identifier: GPL-3.0-or-later
// Type-safe printf-style formatting. Every text the program builds from a
// format goes through Format, so a format that does not fit its arguments is
// an EConvertError and never undefined behaviour. Text that came from a disk
// or a user is always an argument, never the format itself.
#pragma once

#include <fmt/printf.h>

#include <string>
#include <string_view>

#include "core/exceptions.h"

namespace vestrel {

template <typename... Args>
std::string Format(std::string_view format, const Args&... args)
{
    try {
        return fmt::sprintf(format, args...);
    } catch (const fmt::format_error& e) {
        throw EConvertError(std::string("Format '") + std::string(format) + "' invalid: " + e.what());
    }
}

}  // namespace vestrel
