// SPDX-License-Identifier: GPL-3.0-or-later
// A memory block of memcount elements of memsize bytes that either belongs
// to the object or is borrowed from a caller. Sizes are computed in 64 bits;
// a size out of bounds is refused with EDataBlockError, never allocated short.
#pragma once

#include <cstdint>

#include "core/baseobject.h"

namespace vestrel {

VESTREL_EXCEPTION(EDataBlockError, Exception);

class TDataBlock final : public TBaseObject {
    VESTREL_FINAL_CLASS(TDataBlock)
public:
    // Bound of each factor, and of the whole block in bytes.
    static constexpr int32_t kMaxFactor = 0x800000;
    static constexpr int64_t kMaxBytes = int64_t{1} << 32;

    TDataBlock() = default;
    ~TDataBlock() override;
    TDataBlock(const TDataBlock&) = delete;
    TDataBlock& operator=(const TDataBlock&) = delete;

    uint8_t* data() const noexcept { return data_; }
    int32_t memcount() const noexcept { return memcount_; }
    int32_t memsize() const noexcept { return memsize_; }
    bool owns() const noexcept { return owns_; }
    int64_t getSize() const noexcept { return int64_t{memsize_} * memcount_; }

    // A new owned block of undefined contents. False (with the fields
    // cleared) when the heap has none, which includes a size of 0.
    bool alloc(int32_t memsize, int32_t memcount);
    // Resizes an owned block keeping its contents up to the smaller size;
    // false keeps the old block. A borrowed block is dropped, not freed, and
    // a new one allocated.
    bool realloc(int32_t memsize, int32_t memcount);
    void freeBlock() noexcept
    {
        if (owns_) FreeOwned();
        data_ = nullptr;
        memsize_ = 0;
        memcount_ = 0;
        owns_ = false;
    }
    // Adopts caller memory of memsize x memcount bytes without owning it.
    // The scan adopts memory for every block it analyses: the checks are
    // inline, and only a refusal is a call.
    void setPtr(void* pointer, int32_t memsize, int32_t memcount)
    {
        if (!pointer) RefusePointer(memsize, memcount);
        CheckFactors("setPtr", memsize, memcount);
        freeBlock();
        data_ = static_cast<uint8_t*>(pointer);
        memsize_ = memsize;
        memcount_ = memcount;
    }
    // Copies memsize x memcount bytes from source to data + offset; a factor
    // of 0 means the block's own. False, copying nothing, when they do not fit.
    bool initWithData(const void* source, int64_t offset, int32_t memsize, int32_t memcount);

private:
    // Raises EDataBlockError with the given message when a factor or the
    // whole size lies out of bounds.
    void CheckFactors(const char* operation, int32_t memsize, int32_t memcount) const
    {
        if (memsize >= 0 && memcount >= 0 && memsize <= kMaxFactor && memcount <= kMaxFactor &&
            int64_t{memsize} * memcount <= kMaxBytes)
            return;
        RefuseFactors(operation, memsize, memcount);
    }
    [[noreturn]] void RefuseFactors(const char* operation, int32_t memsize, int32_t memcount) const;
    [[noreturn]] void RefusePointer(int32_t memsize, int32_t memcount) const;
    void FreeOwned() noexcept;

    uint8_t* data_ = nullptr;
    int32_t memcount_ = 0;
    int32_t memsize_ = 0;
    bool owns_ = false;
};

}  // namespace vestrel
