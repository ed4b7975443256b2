// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/exceptions.h"

#include <new>
#include <stdexcept>
#include <system_error>

namespace vestrel {

// Sorts exceptions by their dynamic type, so that classes derived from the tested ones are
// recognised too.
bool IsOutOfMemory(const std::exception& e) noexcept
{
    return dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const EOutOfMemory*>(&e);
}

const char* ExceptionClassName(const std::exception& e) noexcept
{
    // The program's own classes name themselves. Among the others a derived class takes its base's
    // name: std::filesystem::filesystem_error gives EOSError through std::system_error.
    if (auto* own = dynamic_cast<const Exception*>(&e)) return own->className();
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "EOutOfMemory";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "ERangeError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "EArgumentException";
    if (dynamic_cast<const std::system_error*>(&e)) return "EOSError";
    return "Exception";
}

}  // namespace vestrel
