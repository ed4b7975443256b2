// SPDX-License-Identifier: GPL-3.0-or-later
// What the picture reader harnesses share: the input read as a picture
// through the load operation, as the thumbnails read a found file, and
// every pixel looked at afterwards. The readers report bad data only as
// the program's exceptions; anything else escapes and is a finding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bufstream.h"
#include "fuzz/support/fuzzsupport.h"
#include "pictures/picture.h"

namespace vestrel::fuzz {

// Reads every pixel of the rows written, so a row the reader sized wrong is
// found by the sanitizers.
inline void TouchPixels(const TPicture& picture)
{
    static volatile uint64_t sink;
    for (int32_t y = 0; y < picture.Height(); ++y) {
        if (!picture.RowWritten(y)) continue;
        for (int32_t x = 0; x < picture.Width(); ++x) sink = sink + picture.Color(x, y).alpha;
    }
}

template <class Reader>
int FuzzPictureReader(const uint8_t* data, size_t size)
{
    InitServices();
    if (size > 1 << 20) return 0;
    TBufMemoryStream stream(data, static_cast<int64_t>(size));
    TPicture picture;
    Reader reader;
    try {
        LoadPicture(picture, stream, reader);
    } catch (const Exception&) {
    }
    TouchPixels(picture);
    return 0;
}

}  // namespace vestrel::fuzz
