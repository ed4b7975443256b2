// SPDX-License-Identifier: GPL-3.0-or-later
// A read-only stream over a caller's memory: nothing is copied or freed, and
// the caller keeps the memory alive for the stream's life.
#pragma once

#include <cstdint>

#include "core/streams.h"

namespace vestrel {

class TBufMemoryStream : public TStream {
public:
    TBufMemoryStream(const void* memory, int64_t size);

    // Reads never pass the end of the memory (0 bytes at the end).
    int32_t Read(void* buffer, int32_t count) override;
    // Raises EWriteError: the memory belongs to the caller.
    int32_t Write(const void* buffer, int32_t count) override;
    // Refuses positions outside [0, size] with -1.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return size_; }
    void SetSize(int64_t newSize) override;

    const uint8_t* Memory() const noexcept { return memory_; }

private:
    const uint8_t* memory_;
    int64_t size_;
    int64_t position_ = 0;
};

}  // namespace vestrel
