// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/scanblocksource.h"

#include <algorithm>

#include "core/bytebuffers.h"
#include "core/datablock.h"

namespace vestrel {

bool TScanBlockSource::read(int64_t offset, uint32_t count, TDataBlock& block, bool& mayHoldGivenUp)
{
    if (!span.covers(offset, count) && !seamCovers(offset, count) && !disk.getForwardSpan(count, offset, span)) {
        // The bytes run into a line that does not follow theirs in memory:
        // they are gathered. A line that cannot be read fails here as well.
        const int64_t lineBytes = int64_t{disk.getBlocksPerRead()} * disk.getBlockSize();
        const bool crossesLine = lineBytes <= 0 || offset % lineBytes + int64_t{count} > lineBytes;
        if (!crossesLine || !readSeam(offset, count)) return false;
    }
    if (span.covers(offset, count)) {
        block.setPtr(const_cast<uint8_t*>(span.data + (offset - span.byteOffset)), 1, static_cast<int32_t>(count));
        mayHoldGivenUp = span.holdsGivenUp;
    } else {
        block.setPtr(seam.data() + (offset - seamOffset), 1, static_cast<int32_t>(count));
        mayHoldGivenUp = seamHoldsGivenUp;
    }
    return true;
}

uint32_t TScanBlockSource::bytesInPlace(int64_t offset, uint32_t count) const noexcept
{
    // The memory read chose: the span where it covers the block, else the seam.
    if (span.covers(offset, count)) return static_cast<uint32_t>(span.byteOffset + int64_t{span.size} - offset);
    if (seamCovers(offset, count)) return static_cast<uint32_t>(seamOffset + int64_t{seamSize} - offset);
    return 0;
}

uint64_t TScanBlockSource::leadingZeroBytes(int64_t offset, uint32_t count) const
{
    if (span.covers(offset, count))
        return span.zeros.leadingZeroBytes(span.data + (offset - span.byteOffset), offset, count);
    if (seamCovers(offset, count)) return LeadingZeroBytes(seam.data() + (offset - seamOffset), count);
    return 0;
}

bool TScanBlockSource::readSeam(int64_t offset, uint32_t count)
{
    seamSize = 0;
    const int64_t lineBytes = std::max<int64_t>(int64_t{disk.getBlocksPerRead()} * disk.getBlockSize(), 1);
    const int64_t diskBytes = disk.getBlockCount() * int64_t{disk.getBlockSize()};
    if (offset < 0 || offset >= diskBytes) return false;
    const int64_t lineEnd = (offset / lineBytes + 1) * lineBytes;
    const int64_t wanted = std::min({lineEnd - offset + int64_t{count}, diskBytes - offset,
                                     int64_t{TDisk::MaxByteTransfer}});
    const auto size = static_cast<uint32_t>(std::max<int64_t>(wanted, count));
    // The buffer only grows: filling it with zeros first would cost as
    // much as the read.
    if (seam.size() < size) seam.resize(size);
    // The cache counts every given-up block it serves: only when this read
    // moved the count can the seam hold one.
    const int64_t givenUpBefore = disk.getGivenUpBlockCount();
    if (!disk.read(size, seam.data(), offset)) return false;
    seamOffset = offset;
    seamSize = size;
    seamHoldsGivenUp = disk.getGivenUpBlockCount() != givenUpBefore;
    return true;
}

}  // namespace vestrel
