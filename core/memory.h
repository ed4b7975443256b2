// SPDX-License-Identifier: GPL-3.0-or-later
// Memory: page-aligned blocks for disk buffers, the reserve held back for
// the way out of an operation that ran out of memory, and the system's
// figures of physical memory and swap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vestrel {

// Zero-filled, page-aligned memory of at least size bytes; nullptr on failure.
void* AllocPages(size_t size);
// Releases memory from AllocPages; false for any other address.
bool FreePages(void* address);

// A little memory held back for the way out of an operation that ran out
// of it: released where the lack is caught, so that the lines saying so and
// the cleanup after it find room; held again when the next operation starts.
void HoldMemoryReserve() noexcept;
void ReleaseMemoryReserve() noexcept;

// Owns one AllocPages block.
class TPageBuffer {
public:
    TPageBuffer() = default;
    explicit TPageBuffer(size_t size);
    ~TPageBuffer();
    TPageBuffer(TPageBuffer&& other) noexcept;
    TPageBuffer& operator=(TPageBuffer&& other) noexcept;
    TPageBuffer(const TPageBuffer&) = delete;
    TPageBuffer& operator=(const TPageBuffer&) = delete;

    uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Physical memory and commit space (physical memory plus swap), in bytes;
// false when the system does not report them.
bool GetMemoryStatus(uint64_t& totalPhysical, uint64_t& availablePhysical, uint64_t& totalPageFile,
                     uint64_t& availablePageFile);
// The swap space alone, in bytes; false when the system does not report it.
bool GetSwapStatus(uint64_t& totalSwap, uint64_t& freeSwap);

}  // namespace vestrel
