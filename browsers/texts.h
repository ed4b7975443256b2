// SPDX-License-Identifier: GPL-3.0-or-later
// The window's lookup of language texts (section "main", keys without regard
// to case). Qt's QObject has a tr of its own, so the window never calls one
// by that name.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "core/lang.h"

namespace vestrel {

inline std::string Translate(std::string_view key) { return vestrel::tr(key); }

template <typename... Args>
std::string TranslateFmt(std::string_view key, const Args&... args)
{
    return vestrel::trFmt(key, args...);
}

inline QString QText(std::string_view key) { return QString::fromStdString(vestrel::tr(key)); }

}  // namespace vestrel
