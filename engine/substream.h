// SPDX-License-Identifier: GPL-3.0-or-later
// A stream that shows another stream from a byte offset on, so that data
// embedded in a file (a picture inside a document) reads like a file of its
// own. The window reaches to the source's end.
#pragma once

#include <cstdint>

#include "core/streams.h"

namespace vestrel {

class TSubStream : public TStream {
public:
    TSubStream(TStream* source, int64_t base) : source(source), base(base) {}

    // Reads the source at its current position; a reader seeks first.
    int32_t Read(void* buffer, int32_t count) override;
    // Refused: nothing is written and the answer is 0.
    int32_t Write(const void* buffer, int32_t count) override;
    // Positions are relative to base; -1 when the source refuses the seek.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

    TStream* source = nullptr;  // not owned
    int64_t base = 0;
};

}  // namespace vestrel
