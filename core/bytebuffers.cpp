// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/bytebuffers.h"

#include <algorithm>
#include <cstring>

namespace vestrel {

void XorBuffer(void* destination, const void* source, size_t length)
{
    auto* dst = static_cast<uint8_t*>(destination);
    const auto* src = static_cast<const uint8_t*>(source);
    size_t i = 0;
    // Four words a round through memcpy: no alignment is assumed and the
    // compiler turns it into vector loads.
    for (; i + 32 <= length; i += 32) {
        uint64_t a[4], b[4];
        std::memcpy(a, dst + i, 32);
        std::memcpy(b, src + i, 32);
        for (int k = 0; k < 4; ++k) a[k] ^= b[k];
        std::memcpy(dst + i, a, 32);
    }
    for (; i + 8 <= length; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < length; ++i) dst[i] ^= src[i];
}

const uint8_t* FindBytes(const void* buffer, const void* pattern, size_t bufferLength, size_t patternLength)
{
    if (buffer == nullptr || pattern == nullptr || bufferLength == 0 || patternLength == 0 ||
        patternLength > bufferLength)
        return nullptr;
    return static_cast<const uint8_t*>(memmem(buffer, bufferLength, pattern, patternLength));
}

bool AllBytesEqual(const void* buffer, size_t length, uint8_t value)
{
    if (buffer == nullptr || length == 0) return false;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Every byte equal to its successor and the first equal to value.
    return bytes[0] == value && (length == 1 || std::memcmp(bytes, bytes + 1, length - 1) == 0);
}

size_t LeadingZeroBytes(const void* buffer, size_t length)
{
    if (buffer == nullptr) return 0;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Free space is tested at memory speed: the library's memcmp compares
    // a stretch at a time with the widest vectors the processor has, and
    // only the stretch that holds the first other byte is walked, a word
    // and then a byte at a time.
    static constexpr uint8_t zeros[4096] = {};
    size_t at = 0;
    size_t stretch = 0;
    while (at < length) {
        stretch = std::min(sizeof zeros, length - at);
        if (std::memcmp(bytes + at, zeros, stretch) != 0) break;
        at += stretch;
    }
    if (at == length) return length;
    const size_t end = at + stretch;
    for (uint64_t word = 0; at + sizeof word <= end; at += sizeof word) {
        std::memcpy(&word, bytes + at, sizeof word);
        if (word != 0) break;
    }
    while (at < end && bytes[at] == 0) ++at;
    return at;
}

}  // namespace vestrel
