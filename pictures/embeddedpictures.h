// SPDX-License-Identifier: GPL-3.0-or-later
// The search for pictures inside a found file's first 20 MiB (a camera's
// preview inside its photo, a GIF inside a document) and decoding by a
// reader chosen by a hint or the name's extension. Plain C++ over the
// program's streams: it runs on the thumbnail collector's thread and under
// libFuzzer.
#pragma once

#include <cstdint>
#include <string>

#include "core/streams.h"
#include "pictures/picture.h"

namespace vestrel {

// Which reader decodes a candidate; 0 lets the item's extension decide.
enum TPictureHint : int32_t {
    HintByExtension = 0,
    HintJPEG = 1,
    HintTIFF = 2,
    HintGIF = 3,
    HintBMP = 4,
    HintPNG = 5,
};

// A picture smaller than this on a side is no thumbnail.
constexpr int32_t SmallestPictureSide = 10;

// The text after the last dot of the name, when no path delimiter follows
// it; empty for none.
std::string NameExtension(const std::string& name);

// The search for embedded pictures over the first 20 MiB: the hint of the
// candidate it stopped at (0 when it ran out); picture holds what was decoded.
int32_t thumgenerator(const std::string& name, TStream& stream, TPicture& picture);

// Decodes from the stream's position with the hint's reader (hint 0: the
// name's extension). True with at least 10 x 10 pixels in picture; a reader
// that fails part way leaves what it decoded, which counts.
bool ReadPictureByHint(int32_t hint, const std::string& name, TStream& stream, TPicture& picture);

}  // namespace vestrel
