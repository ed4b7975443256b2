// SPDX-License-Identifier: GPL-3.0-or-later
// The scan's reads of its engine blocks. Each block comes with the bytes
// after it that the analysers look at (the analyse size), so most reads
// overlap the next ones; the cache is asked once per span of lines rather
// than once per block, and only bytes that run into a line lying elsewhere
// in memory are copied.
#pragma once

#include <cstdint>
#include <vector>

#include "disks/disks.h"

namespace vestrel {

class TDataBlock;

class TScanBlockSource {
public:
    explicit TScanBlockSource(TCachedDisk& disk) : disk(disk) {}
    ~TScanBlockSource() { disk.releaseForwardSpan(); }
    TScanBlockSource(const TScanBlockSource&) = delete;
    TScanBlockSource& operator=(const TScanBlockSource&) = delete;

    // Points block at the count bytes from offset, which stay valid until
    // the next read; false when they cannot be read. mayHoldGivenUp tells
    // whether they come from a stretch with blocks the disk gave up on.
    bool read(int64_t offset, uint32_t count, TDataBlock& block, bool& mayHoldGivenUp);
    // How many of the count bytes from offset, which the last read brought,
    // are zeros from the first on. Chunks the read ahead found to be zeros
    // are not looked at again.
    uint64_t leadingZeroBytes(int64_t offset, uint32_t count) const;
    // How many bytes from offset on the memory that the last read of count
    // bytes from offset pointed its block into holds as they lie, up to the
    // end of its span of lines (or of the bytes it gathered): a reader of
    // the block may read that far in place, until the next read. 0 where
    // the last read brought no such block.
    uint32_t bytesInPlace(int64_t offset, uint32_t count) const noexcept;

private:
    // The bytes from offset to the end of its line and count bytes past it,
    // gathered once for the blocks whose bytes cross into a line that does
    // not follow theirs in memory.
    bool readSeam(int64_t offset, uint32_t count);
    bool seamCovers(int64_t offset, uint32_t count) const noexcept
    {
        return seamSize > 0 && offset >= seamOffset && offset - seamOffset + int64_t{count} <= int64_t{seamSize};
    }

    TCachedDisk& disk;
    TForwardSpan span;
    std::vector<uint8_t> seam;
    int64_t seamOffset = 0;
    uint32_t seamSize = 0;  // the bytes of seam that hold the seam; none after a failed read
    bool seamHoldsGivenUp = false;
};

}  // namespace vestrel
