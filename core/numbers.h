// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-number routines: the single-bit test, the factorial and the
// member orders that a RAID set's reassembly steps through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/exceptions.h"

namespace vestrel {

// A number argument outside the range a routine can answer for.
VESTREL_EXCEPTION(ERangeError, Exception);

bool IsSingleBit(uint64_t value);

// n! for 0 <= n <= 20 (the largest that fits 64 bits); ERangeError otherwise.
uint64_t Factorial(int32_t n);

// Rearranges the first count elements (0: all) into the next member order of
// a cycle through all count! orders: count! steps from any order visit every
// order once and end on the starting one.
void NextPermutationStep(std::span<int32_t> values, size_t count = 0);

}  // namespace vestrel
