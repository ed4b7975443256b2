// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/bufstream.h"

#include <algorithm>
#include <cstring>

namespace vestrel {

// Serves reads from the caller's memory at a position that Read advances and Seek sets, while
// writing and resizing throw; null memory or a negative size gives an empty stream.
TBufMemoryStream::TBufMemoryStream(const void* memory, int64_t size)
    : memory_(static_cast<const uint8_t*>(memory)), size_(memory ? std::max<int64_t>(size, 0) : 0)
{
}

int32_t TBufMemoryStream::Read(void* buffer, int32_t count)
{
    if (count <= 0) return 0;
    // Clamped in 64 bits before narrowing, so a remainder beyond the int32_t range still gives at
    // most count.
    const auto n = static_cast<int32_t>(std::clamp<int64_t>(size_ - position_, 0, count));
    if (n > 0) std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int32_t TBufMemoryStream::Write(const void*, int32_t)
{
    throw EWriteError("Stream write error: the memory stream is read-only");
}

int64_t TBufMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int64_t target = ResolveSeekWithinData(offset, origin, position_, size_);
    // A refused seek leaves the position unchanged.
    if (target >= 0) position_ = target;
    return target;
}

void TBufMemoryStream::SetSize(int64_t)
{
    throw EStreamError("The memory stream is read-only: its size cannot change");
}

}  // namespace vestrel
