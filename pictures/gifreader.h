// SPDX-License-Identifier: GPL-3.0-or-later
// The GIF reader: the first image of a GIF 87a or 89a file with its global
// or local colour table, the graphic control extension's transparent colour,
// sequential and interlaced rows and LZW codes of up to 12 bits. Damaged
// data end the reading quietly; the rows decoded before stay.
#pragma once

#include <cstdint>
#include <vector>

#include "pictures/picture.h"

namespace vestrel {

class TFPReaderGif : public TFPCustomImageReader {
public:
    static constexpr int32_t maxSide = 2000;
    static constexpr int maxBlocks = 1000;
    static constexpr int maxSubBlocks = 1001;

    bool CheckFormat(TStream& stream) override;
    void ReadPicture(TStream& stream, TPicture& picture) override;

protected:
    // False when the indices could not all be decoded; decodedIndices_ then
    // tells how many were.
    virtual bool DecodeIndices(TPictureInput& input);
    // False when storing stopped early.
    virtual bool StoreIndices(TPicture& picture, int64_t indices);

private:
    bool ReadColorTable(TPictureInput& input, int bits);
    // The introducer of the next image descriptor (44) or the trailer (59),
    // 0 for a block that is neither, -1 at the end of the data.
    int SkipBlock(TPictureInput& input);
    bool SkipSubBlocks(TPictureInput& input, int limit);

    uint8_t header_[13] = {};
    uint8_t descriptor_[9] = {};
    uint8_t control_[6] = {};
    bool transparent_ = false;
    bool controlRead_ = false;
    std::vector<uint8_t> indices_;
    int64_t decodedIndices_ = 0;
    TFPPalette palette_;
    int32_t width_ = 0, height_ = 0;
    bool interlaced_ = false;
    int background_ = 0;
};

}  // namespace vestrel
