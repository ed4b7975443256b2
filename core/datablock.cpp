// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/datablock.h"

#include <cstdlib>
#include <cstring>

#include "core/format.h"

namespace vestrel {

// Manages one memory block that is either owned, and then freed here, or borrowed. alloc and
// realloc check both factors before they touch anything, so a refused size throws and leaves the
// old block as it was. initWithData then copies into the block within the bounds that getSize()
// gives.
TDataBlock::~TDataBlock()
{
    freeBlock();
}

void TDataBlock::RefuseFactors(const char* operation, int32_t memsize, int32_t memcount) const
{
    const std::string message =
        Format("%s: incorrect parameters! (memsize=%d, memcount=%d)", operation, memsize, memcount);
    LogFmt(TLogLevel::Error, "%s", message);
    RaiseException(EDataBlockError(message));
}

void TDataBlock::RefusePointer(int32_t memsize, int32_t memcount) const
{
    const std::string message = Format("setPtr: incorrect parameters! (memsize=%d, memcount=%d, ptr=%p)", memsize,
                                       memcount, static_cast<const void*>(nullptr));
    LogFmt(TLogLevel::Error, "%s", message);
    RaiseException(EDataBlockError(message));
}

bool TDataBlock::alloc(int32_t memsize, int32_t memcount)
{
    CheckFactors("alloc", memsize, memcount);
    freeBlock();
    // One factor is widened first, so that the multiplication runs in 64 bits.
    const size_t size = static_cast<size_t>(int64_t{memsize} * memcount);
    void* block = size > 0 ? std::malloc(size) : nullptr;
    if (!block) {
        Log(TLogLevel::Error, "alloc failed");
        return false;
    }
    data_ = static_cast<uint8_t*>(block);
    memsize_ = memsize;
    memcount_ = memcount;
    owns_ = true;
    return true;
}

bool TDataBlock::realloc(int32_t memsize, int32_t memcount)
{
    CheckFactors("realloc", memsize, memcount);
    // Borrowed memory did not come from the C heap through this object, so it must not reach
    // std::realloc. The new block starts without the old contents.
    if (!owns_ || !data_) return alloc(memsize, memcount);
    const size_t size = static_cast<size_t>(int64_t{memsize} * memcount);
    // The C library frees a block resized to 0 bytes; that would leave the
    // old block dangling, so a size of 0 fails like a refused resize.
    void* block = size > 0 ? std::realloc(data_, size) : nullptr;
    if (!block) {
        Log(TLogLevel::Error, "realloc failed");
        return false;
    }
    data_ = static_cast<uint8_t*>(block);
    memsize_ = memsize;
    memcount_ = memcount;
    return true;
}

void TDataBlock::FreeOwned() noexcept
{
    std::free(data_);
}

bool TDataBlock::initWithData(const void* source, int64_t offset, int32_t memsize, int32_t memcount)
{
    // In a block of 4 x 10, a call with memsize 0 and memcount 5 copies 4 x 5 = 20 bytes.
    if (memsize == 0) memsize = memsize_;
    if (memcount == 0) memcount = memcount_;
    const int64_t size = getSize();
    // Each term is checked on its own so that no sum or product can wrap.
    const bool fits = offset >= 0 && memsize >= 0 && memcount >= 0 && offset <= size &&
                      int64_t{memsize} * memcount <= size - offset;
    // With 40 bytes and offset 24, 16 remain: 4 x 4 fits, 4 x 5 does not.
    const int64_t bytes = fits ? int64_t{memsize} * memcount : 0;
    if (!fits || (bytes > 0 && !source)) {
        LogFmt(TLogLevel::Error,
               "initWithData: data does not fit the block! (memsize=%d, memcount=%d, offset=%d, size=%d)", memsize,
               memcount, offset, size);
        return false;
    }
    // memcpy() must not get a null pointer even for 0 bytes, and both pointers may be null then.
    if (bytes > 0) std::memcpy(data_ + offset, source, static_cast<size_t>(bytes));
    return true;
}

}  // namespace vestrel
