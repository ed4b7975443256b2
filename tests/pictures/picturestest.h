// SPDX-License-Identifier: GPL-3.0-or-later
// What the picture reader tests share: the fixture pictures with their
// independent decodings, a reader per file kind, and a read that keeps the
// failure beside the partial picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/streams.h"
#include "pictures/picture.h"

namespace vestrel::test {

struct TReferencePicture {
    std::string picture;
    std::string reference;
    int32_t width = 0, height = 0;
    std::string kind;  // "rgba16" or "pnm"
};

// The lines of the fixture's reference.txt.
std::vector<TReferencePicture> ReferencePictures();
// The fixture file's bytes.
std::string PictureBytes(const std::string& name);

// The reader for a file name's extension.
std::unique_ptr<TFPCustomImageReader> ReaderFor(const std::string& name);

// The reference decoding as 16-bit RGBA, row by row.
std::vector<TFPColor> ReferencePixels(const TReferencePicture& reference);

struct TReadResult {
    TPicture picture;
    std::string error;       // empty when the reading raised nothing
    std::string errorClass;
};
// LoadPicture over the bytes in memory, or over a stream given.
TReadResult ReadPictureBytes(const std::string& bytes, TFPCustomImageReader& reader);
TReadResult ReadPictureStream(TStream& stream, TFPCustomImageReader& reader);

// "x,y: ours != theirs" for the first pixels that differ in the rows
// compared (all rows, or only the rows the reader wrote), at most five.
// JPEG pixels are compared at 8 bits (the reader puts the sample in the
// high byte), all others at 16 bits; a pixel both decoders call fully
// transparent is compared by its alpha alone.
std::string ComparePixels(const TPicture& picture, const std::vector<TFPColor>& reference, bool jpeg,
                          bool writtenRowsOnly);

}  // namespace vestrel::test
