// SPDX-License-Identifier: GPL-3.0-or-later
// Which stretches of a cache line hold only zeros. A line is looked at in
// 64 chunks (the last one may be shorter), and a word per line has bit n set
// when the nth chunk holds only zeros. The threads that read ahead find the
// chunks while the bytes are fresh in their processor's cache, so that a
// reader passing free space, most of many disks, need not look at those
// bytes again on its own processor.
#pragma once

#include <cstdint>

namespace vestrel {

constexpr uint32_t ZeroChunksPerLine = 64;

// The chunk size for lines of lineBytes: the 64 chunks cover the line.
uint32_t ZeroChunkBytes(uint64_t lineBytes) noexcept;
// The word for the bytes of a line, of lineBytes at most.
uint64_t FindZeroChunks(const uint8_t* line, uint64_t bytes, uint32_t chunkBytes) noexcept;
// The word FindZeroChunks gives for bytes that are all zeros.
uint64_t AllZeroChunks(uint64_t bytes, uint32_t chunkBytes) noexcept;

// The words of lines that lie one after the other, from the line at
// firstLineOffset on.
struct TZeroChunkMap {
    const uint64_t* lines = nullptr;
    uint32_t lineCount = 0;
    int64_t firstLineOffset = 0;
    uint32_t lineBytes = 0;
    uint32_t chunkBytes = 0;

    // How many of the count bytes at data, which lie at offset, are zeros
    // from the first on: the chunks known to be zeros are passed without a
    // look, the others (and bytes outside the lines) are looked at.
    uint64_t leadingZeroBytes(const uint8_t* data, int64_t offset, uint64_t count) const noexcept;
};

}  // namespace vestrel
