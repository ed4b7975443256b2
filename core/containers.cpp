// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/containers.h"

namespace vestrel {

// Orders pointers by integer value, since the built-in < on unrelated objects gives no specified
// result. The Raise functions keep the throws for the vector templates' index and emptiness checks
// in one place.
bool ObjectLessThan(const void* a, const void* b) noexcept
{
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}

namespace detail {

void RaiseBadGet()
{
    throw EBadIndex("Bad index passed to vector get!");
}

void RaiseBadSet()
{
    throw EBadIndex("Bad index passed to vector set!");
}

void RaiseBadFreeAndShift()
{
    throw EBadIndex("Bad index passed to vector freeandshift!");
}

void RaiseEmpty()
{
    throw EInvalidOperation("vector is empty!");
}

}  // namespace detail
}  // namespace vestrel
