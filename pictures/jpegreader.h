// SPDX-License-Identifier: GPL-3.0-or-later
// The JPEG reader: libjpeg decodes, reading our stream on demand in blocks;
// a fatal library error raises "JPEG error", warnings about damaged or
// missing data are ignored, so a file cut short decodes to its end. Large
// pictures are decoded at a reduced scale that still covers a thumbnail,
// and kept at most maxSide pixels a side.
#pragma once

#include <cstdint>

#include "pictures/picture.h"

namespace vestrel {

class TFPReaderJPEG : public TFPCustomImageReader {
public:
    // The side a thumbnail needs, and the block size of the reads.
    static constexpr int32_t thumbnailSide = 260;
    static constexpr int32_t readBlock = 4096;
    // The longest side kept of a picture that even the smallest scale
    // leaves larger.
    static constexpr unsigned maxSide = 2000;
    // Pictures are decoded for thumbnails and previews: one that claims more
    // pixels than any camera makes, or would need more memory to decode than
    // this (a picture of several scans keeps every coefficient of the whole
    // picture), is refused before the library allocates for it.
    static constexpr uint64_t maxPixels = uint64_t{1} << 29;
    static constexpr uint64_t maxDecoderBytes = uint64_t{128} << 20;

    // No signature test: data that are not JPEG fail inside the library.
    bool CheckFormat(TStream&) override { return true; }
    void ReadPicture(TStream& stream, TPicture& picture) override;

    // The largest of 1, 2, 4 and 8 that keeps the longer side of the
    // decoded picture at or above min(that side, thumbnailSide).
    static int ScaleDenominator(int64_t width, int64_t height);
    // Whether a picture of the size whose decoding needs coefficientBytes
    // for its coefficient buffer may be decoded.
    static bool DecodeFits(int64_t width, int64_t height, uint64_t coefficientBytes);

    int32_t Width() const noexcept { return width_; }
    int32_t Height() const noexcept { return height_; }
    bool Grey() const noexcept { return grey_; }
    bool MultiScan() const noexcept { return multiScan_; }

private:
    int32_t width_ = 0, height_ = 0;
    bool grey_ = false;
    bool multiScan_ = false;
};

}  // namespace vestrel
