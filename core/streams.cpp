// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/streams.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace vestrel {

// Builds whole-stream operations on the primitives Read, Write and Seek, and implements those over
// a byte vector in memory. ReadBuffer and WriteBuffer repeat partial transfers until the count is
// reached or throw, and CopyFrom passes chunks from one to the other. The size is found by seeking
// to the end and back, so asking for it moves the position for a moment. In the memory stream the
// position stays between 0 and the data size, which its copying relies on.
int64_t TStream::GetSize()
{
    const int64_t position = Seek(0, TSeekOrigin::Current);
    const int64_t size = Seek(0, TSeekOrigin::End);
    Seek(position, TSeekOrigin::Beginning);
    return size;
}

void TStream::SetSize(int64_t)
{
    throw EStreamError("Stream size cannot be changed");
}

void TStream::SetPosition(int64_t position)
{
    if (Seek(position, TSeekOrigin::Beginning) != position)
        throw EStreamError("Stream position " + std::to_string(position) + " refused");
}

void TStream::ReadBuffer(void* buffer, int32_t count)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        const int32_t got = Read(bytes + done, count - done);
        // No progress ends the loop, which would otherwise never finish. The bytes already read
        // stay consumed: the position is not put back before the throw.
        if (got <= 0) break;
        done += got;
    }
    if (done != count)
        throw EReadError("Stream read error: " + std::to_string(done) + " of " + std::to_string(count) +
                         " bytes read");
}

void TStream::WriteBuffer(const void* buffer, int32_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        const int32_t put = Write(bytes + done, count - done);
        if (put <= 0) break;
        done += put;
    }
    if (done != count) {
        std::string message = "Stream write error: " + std::to_string(done) + " of " + std::to_string(count) +
                              " bytes written";
        // Only the concrete stream knows why a write stopped, so its text is added when it has
        // one.
        const std::string reason = LastWriteErrorText();
        if (!reason.empty()) message += " (" + reason + ")";
        throw EWriteError(message);
    }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count)
{
    // Count 0 means the whole source from its start; any other count copies from the source's
    // current position.
    if (count == 0) {
        source.SetPosition(0);
        count = source.GetSize();
    }
    constexpr int32_t kChunk = 64 * 1024;
    // Sized to the smaller of count and chunk. Copying 100000 bytes takes a step of 65536 and one
    // of 34464.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(count, 1), kChunk)));
    int64_t copied = 0;
    while (copied < count) {
        const auto step = static_cast<int32_t>(std::min<int64_t>(count - copied, kChunk));
        source.ReadBuffer(buffer.data(), step);
        WriteBuffer(buffer.data(), step);
        copied += step;
    }
    return copied;
}

// Compares the offset with the room on either side of the base before adding. At position 40 of
// 100, a current-relative offset of 60 gives 100, while 61 and -41 give -1.
int64_t ResolveSeekWithinData(int64_t offset, TSeekOrigin origin, int64_t position, int64_t size) noexcept
{
    int64_t base = 0;
    switch (origin) {
        case TSeekOrigin::Beginning: base = 0; break;
        case TSeekOrigin::Current: base = position; break;
        case TSeekOrigin::End: base = size; break;
    }
    // Overflow-safe: the target must lie in [0, size].
    if (offset < -base || offset > size - base) return -1;
    return base + offset;
}

int32_t TMemoryStream::Read(void* buffer, int32_t count)
{
    if (count <= 0) return 0;
    const int64_t left = static_cast<int64_t>(data_.size()) - position_;
    // At the end of the data this gives 0, and near it a short count.
    const auto n = static_cast<int32_t>(std::clamp<int64_t>(left, 0, count));
    if (n > 0) std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count)
{
    if (count <= 0) return 0;
    const int64_t end = position_ + count;
    // Grows before copying; if SetSize throws, data and position are still unchanged.
    if (end > static_cast<int64_t>(data_.size())) SetSize(end);
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int64_t target = ResolveSeekWithinData(offset, origin, position_, static_cast<int64_t>(data_.size()));
    // A refused target leaves the position where it was.
    if (target >= 0) position_ = target;
    return target;
}

void TMemoryStream::SetSize(int64_t newSize)
{
    // The sign is tested first, as a negative size would turn into a huge unsigned one.
    if (newSize < 0 || static_cast<uint64_t>(newSize) > data_.max_size())
        throw EStreamError("Memory stream size " + std::to_string(newSize) + " refused");
    try {
        data_.resize(static_cast<size_t>(newSize));
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory("Memory stream cannot grow to " + std::to_string(newSize) + " bytes");
    }
    // Shrinking pulls the position back to the new end; growing leaves it alone and fills the new
    // bytes with zeros.
    position_ = std::min(position_, newSize);
}

void TMemoryStream::Clear() noexcept
{
    data_.clear();
    // clear keeps the capacity, so releasing the memory has to be requested separately.
    data_.shrink_to_fit();
    position_ = 0;
}

}  // namespace vestrel
