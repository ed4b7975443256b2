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

// The address space this process may still map under its limit (ulimit -v,
// RLIMIT_AS), read anew at each call since the limit may be set while it
// runs; UINT64_MAX without a limit.
uint64_t AddressSpaceLeft() noexcept;
// Fits what the process maps on its own to a finite limit, before threads
// are made: one malloc arena for all threads (each further arena reserves
// 64 MiB, which under a limit of a few hundred MiB leaves too little for
// the buffers), and thread stacks of a 32nd of the limit, at least 1 MiB,
// at most the system's default. Nothing changes without a limit.
void FitToAddressSpaceLimit() noexcept;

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
