// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/substream.h"

namespace vestrel {

// Shifts absolute seeks by a fixed base, so the source's byte at base is position 0, while reads
// go straight to the source.
int32_t TSubStream::Read(void* buffer, int32_t count)
{
    return source->Read(buffer, count);
}

int32_t TSubStream::Write(const void*, int32_t)
{
    return 0;
}

int64_t TSubStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int64_t result =
        origin == TSeekOrigin::Beginning ? source->Seek(offset + base, origin) : source->Seek(offset, origin);
    // With base 100, a source position of 130 is answered as 30.
    return result < 0 ? -1 : result - base;
}

}  // namespace vestrel
