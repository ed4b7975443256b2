// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/zerochunks.h"

#include <algorithm>

#include "core/bytebuffers.h"

namespace vestrel {

// Marks the all-zero chunks of cache lines in one 64-bit word per line and counts leading zeros
// with those words instead of reading the memory again. ZeroChunkBytes rounds the chunk size up so
// that 64 chunks cover the line; FindZeroChunks and AllZeroChunks build words with that size, and
// TZeroChunkMap reads them back, so the same size must be used throughout.
uint32_t ZeroChunkBytes(uint64_t lineBytes) noexcept
{
    return static_cast<uint32_t>((lineBytes + ZeroChunksPerLine - 1) / ZeroChunksPerLine);
}

uint64_t FindZeroChunks(const uint8_t* line, uint64_t bytes, uint32_t chunkBytes) noexcept
{
    if (!line || chunkBytes == 0) return 0;
    uint64_t zeroChunks = 0;
    for (uint32_t chunk = 0; chunk < ZeroChunksPerLine && uint64_t{chunk} * chunkBytes < bytes; ++chunk) {
        const uint64_t from = uint64_t{chunk} * chunkBytes;
        const uint64_t length = std::min<uint64_t>(chunkBytes, bytes - from);
        if (LeadingZeroBytes(line + from, length) == length) zeroChunks |= uint64_t{1} << chunk;
    }
    return zeroChunks;
}

uint64_t AllZeroChunks(uint64_t bytes, uint32_t chunkBytes) noexcept
{
    if (chunkBytes == 0) return 0;
    const uint64_t chunks = std::min<uint64_t>((bytes + chunkBytes - 1) / chunkBytes, ZeroChunksPerLine);
    // A shift by 64 is undefined in C++, so the full word is made separately. With 100 bytes in
    // chunks of 40, three chunks count and the word is 7.
    return chunks == ZeroChunksPerLine ? ~uint64_t{0} : (uint64_t{1} << chunks) - 1;
}

uint64_t TZeroChunkMap::leadingZeroBytes(const uint8_t* data, int64_t offset, uint64_t count) const noexcept
{
    if (!data) return 0;
    const bool mapped = lines && lineBytes > 0 && chunkBytes > 0 &&
                        uint64_t{chunkBytes} * ZeroChunksPerLine >= lineBytes && offset >= firstLineOffset;
    if (!mapped) return LeadingZeroBytes(data, count);
    uint64_t at = 0;
    while (at < count) {
        const uint64_t inMap = static_cast<uint64_t>(offset - firstLineOffset) + at;
        const uint64_t line = inMap / lineBytes;
        if (line >= lineCount) return at + LeadingZeroBytes(data + at, count - at);
        const uint64_t inLine = inMap % lineBytes;
        const uint64_t chunk = inLine / chunkBytes;
        const uint64_t chunkEnd = std::min<uint64_t>((chunk + 1) * chunkBytes, lineBytes);
        const uint64_t stretch = std::min(chunkEnd - inLine, count - at);
        if ((lines[line] >> chunk & 1) != 0) {
            at += stretch;
            continue;
        }
        // A clear bit only means a look is needed; a count shorter than the stretch marks the
        // first non-zero byte.
        const uint64_t found = LeadingZeroBytes(data + at, stretch);
        at += found;
        if (found < stretch) break;
    }
    return at;
}

}  // namespace vestrel
