// SPDX-License-Identifier: GPL-3.0-or-later
// The byte-buffer routines of the RAID and scan code: XOR of two buffers,
// a pattern search and the tests for equal and for leading zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vestrel {

// destination[i] ^= source[i] for length bytes, a machine word at a time.
void XorBuffer(void* destination, const void* source, size_t length);

// First occurrence of pattern in buffer; nullptr when an argument is null or
// 0 or the pattern is longer than the buffer.
const uint8_t* FindBytes(const void* buffer, const void* pattern, size_t bufferLength, size_t patternLength);

// True when every byte equals value; false for length 0.
bool AllBytesEqual(const void* buffer, size_t length, uint8_t value);

// How many bytes from the buffer's start are zeros (length when all are).
size_t LeadingZeroBytes(const void* buffer, size_t length);

}  // namespace vestrel
