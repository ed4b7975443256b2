// SPDX-License-Identifier: GPL-3.0-or-later
// The program's exception root and the run-time exception kinds that the
// rest of the code raises and catches by class.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vestrel {

// Base of every exception the program raises itself: a message that can be
// rewritten on the way up (TBaseObject prefixes the raising class) and a
// class name that does not depend on RTTI name mangling.
class Exception : public std::exception {
public:
    explicit Exception(std::string message = {}) : message_(std::move(message)) {}

    virtual const char* className() const noexcept { return "Exception"; }
    const std::string& message() const noexcept { return message_; }
    void setMessage(std::string message) { message_ = std::move(message); }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

#define VESTREL_EXCEPTION(Name, Base)                                           \
    class Name : public Base {                                                  \
    public:                                                                     \
        using Base::Base;                                                       \
        const char* className() const noexcept override { return #Name; }      \
    }

// A format text that does not fit its arguments.
VESTREL_EXCEPTION(EConvertError, Exception);
// The heap or a size check refused an allocation.
VESTREL_EXCEPTION(EOutOfMemory, Exception);

// True for a refused allocation, by the heap (std::bad_alloc) or by our
// own page allocator: an operation meeting it ends rather than going on.
bool IsOutOfMemory(const std::exception& e) noexcept;

// Class name of any exception: ours by their virtual, foreign ones by kind.
const char* ExceptionClassName(const std::exception& e) noexcept;

}  // namespace vestrel
