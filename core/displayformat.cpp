// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/displayformat.h"

#include <mutex>

namespace vestrel {

namespace {

// Holds one format for the whole process behind a lock. Readers get a copy, so a later change by
// another thread cannot alter the strings they are using.
std::mutex& FormatLock()
{
    static std::mutex lock;
    return lock;
}

TDisplayFormat& CurrentFormat()
{
    static TDisplayFormat format;
    return format;
}

}  // namespace

TDisplayFormat DisplayFormat()
{
    const std::lock_guard<std::mutex> guard(FormatLock());
    return CurrentFormat();
}

void SetDisplayFormat(const TDisplayFormat& format)
{
    const std::lock_guard<std::mutex> guard(FormatLock());
    CurrentFormat() = format;
}

}  // namespace vestrel
