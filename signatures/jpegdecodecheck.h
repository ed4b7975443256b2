// SPDX-License-Identifier: GPL-3.0-or-later
// How far a JPEG found by its start-of-image marker really goes: the library
// decoder reads it from the disk, and the first byte it cannot make sense of
// ends what the picture vouches for. Marker bytes prove little on their own,
// since any data holds FF D8 FF now and then; a picture that decodes does.
#pragma once

#include <cstdint>

namespace vestrel {

class TComfortDataStream;

struct TJpegDecodeCheck {
    enum class TVerdict {
        // Decoded to its end-of-image marker.
        Whole,
        // Decoding failed before the end; end is the first byte not vouched for.
        Cut,
        // The decoder does not handle this kind of picture, or it needs more
        // memory than a check may take: nothing is known.
        Unchecked,
    };
    TVerdict verdict = TVerdict::Unchecked;
    // Whole: the offset of the end marker's D9 byte. Cut: the first byte of
    // the fault, moved back to the last restart marker before it, if any.
    int64_t end = 0;
    // The first byte of the first scan's coded data, 0 when no scan began.
    int64_t scanStart = 0;
};

// Decodes the picture that starts at start, reading at most limit bytes.
TJpegDecodeCheck CheckJpegDecodes(TComfortDataStream& stream, int64_t start, int64_t limit);

}  // namespace vestrel
