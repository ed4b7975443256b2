// SPDX-License-Identifier: GPL-3.0-or-later
// How numbers and times are written for the user: the decimal separator and
// the strftime pattern of a date and time, in the language the user chose.
// The window sets them when the language changes; the texts of sizes and
// dates read them on any thread.
#pragma once

#include <string>

namespace vestrel {

struct TDisplayFormat {
    char decimalSeparator = '.';
    std::string dateTimePattern = "%x %X";
    // The date part of dateTimePattern, for times that keep no time of day.
    std::string datePattern = "%x";
};

TDisplayFormat DisplayFormat();
void SetDisplayFormat(const TDisplayFormat& format);

}  // namespace vestrel
