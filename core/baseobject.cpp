// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/baseobject.h"

#include <cstdlib>

namespace vestrel {

std::string AddressText(const void* address)
{
    // Two digits per byte of a pointer, so every address has the same width.
    return Format("%0*X", static_cast<int>(sizeof(void*) * 2), static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)));
}

void TBaseObject::Log(TLogLevel level, std::string_view text) const
{
    // The text is a format, as the callers rely on ("%%" prints one "%").
    LogFmt(level, text);
}

void TBaseObject::ExceptionCaught(const std::exception& e) const
{
    // The message may hold text from a disk: it is an argument, never the format.
    LogFmt(TLogLevel::Error, "%s", std::string(ExceptionClassName(e)) + "(" + e.what() + ") caught!");
}

void* TBaseObject::AllocateMemory(int32_t size) const
{
    LogFmt(TLogLevel::Debug2, "Allocating memory (%d bytes)", size);
    void* memory = size >= 0 ? std::malloc(static_cast<size_t>(size)) : nullptr;
    if (!memory) {
        LogFmt(TLogLevel::Error, "Memory allocation failed (%d bytes)!", size);
        RaiseException(EOutOfMemory(Format("Memory allocation failed (%d bytes)!", size)));
    }
    return memory;
}

}  // namespace vestrel
