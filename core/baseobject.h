// SPDX-License-Identifier: GPL-3.0-or-later
// TBaseObject: the root of the program's own classes. It gives every
// descendant class-prefixed logging, exceptions that name the raising class,
// logged allocations and, at DEBUG2, a line when it is created and destroyed.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/exceptions.h"
#include "core/logging.h"

namespace vestrel {

// An error after which a running operation cannot go on.
VESTREL_EXCEPTION(EFatalError, Exception);

// The object's address as the life-log lines write it: upper-case
// hexadecimal, zero-padded to two digits per byte of a pointer.
std::string AddressText(const void* address);

class TBaseObject {
public:
    TBaseObject() = default;
    virtual ~TBaseObject() = default;

    // The class name of the object's actual class, as the log shows it.
    // Every descendant declares it with VESTREL_CLASS.
    virtual const char* className() const noexcept { return "TBaseObject"; }

    void Log(TLogLevel level, std::string_view text) const;

    template <typename... Args>
    void LogFmt(TLogLevel level, std::string_view format, const Args&... args) const
    {
        if (!LogPasses(level)) return;
        std::string prefixed;
        try {
            prefixed = std::string(className()) + " > " + std::string(format);
        } catch (const std::bad_alloc&) {
            return;  // as the logger does: a line that finds no memory is dropped
        }
        globalLogger->LogFmt(level, prefixed, args...);
    }

    // Logs, prefixes the message with this class and throws; never returns.
    template <typename E>
    [[noreturn]] void RaiseException(E exception) const
    {
        Log(TLogLevel::Debug, std::string(exception.className()) + " raised!");
        exception.setMessage(std::string(className()) + " > " + exception.message());
        throw exception;
    }

    void ExceptionCaught(const std::exception& e) const;

    // Uninitialised memory, released with std::free; EOutOfMemory when the
    // heap has none.
    void* AllocateMemory(int32_t size) const;
};

namespace detail {
// A member that logs its owner's creation and destruction. Only the final
// class of an object logs, so each object gives exactly one line of each.
template <typename Owner>
class TLifeLog {
public:
    // Every object of the program passes here twice, so the level is asked
    // before the address is formatted: a dropped line costs one comparison.
    explicit TLifeLog(const TBaseObject* owner) : owner_(owner)
    {
        if constexpr (std::is_final_v<Owner>)
            if (LogPasses(TLogLevel::Debug2)) owner_->LogFmt(TLogLevel::Debug2, "Created (%s)", AddressText(owner_));
    }
    ~TLifeLog()
    {
        if constexpr (std::is_final_v<Owner>)
            if (LogPasses(TLogLevel::Debug2)) owner_->LogFmt(TLogLevel::Debug2, "Destroyed (%s)", AddressText(owner_));
    }
    TLifeLog(const TLifeLog&) = delete;
    TLifeLog& operator=(const TLifeLog&) = delete;

private:
    const TBaseObject* owner_;
};
}  // namespace detail

}  // namespace vestrel

// Declares a TBaseObject descendant's class name. A base constructor cannot
// know which class it is building, so only classes declared final (below)
// write the "Created" and "Destroyed" lines: declare every class that has no
// descendants final.
#define VESTREL_CLASS(Name)                                                   \
public:                                                                       \
    const char* className() const noexcept override { return #Name; }         \
                                                                              \
private:

// VESTREL_CLASS for a final class, which also logs its life at DEBUG2.
#define VESTREL_FINAL_CLASS(Name)                                             \
public:                                                                       \
    const char* className() const noexcept override { return #Name; }         \
                                                                              \
private:                                                                      \
    ::vestrel::detail::TLifeLog<Name> lifeLog_{this};                         \
                                                                              \
private:
