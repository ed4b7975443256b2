// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows BMP reader: 1, 4 and 8 bits with a colour table, 16 and 32
// bits with fixed or given masks, 24 bits, RLE8 and RLE4, bottom-up and
// top-down rows. Pictures are cut to 2000 by 2000 pixels; run-length codes
// that would pass a row end the reading with the place named.
#pragma once

#include <cstdint>
#include <vector>

#include "pictures/picture.h"

namespace vestrel {

class TFPReaderBMP : public TFPCustomImageReader {
public:
    static constexpr int32_t maxSide = 2000;

    bool CheckFormat(TStream& stream) override;
    void ReadPicture(TStream& stream, TPicture& picture) override;

    struct TInfoHeader {
        uint32_t size = 0;
        int32_t width = 0, height = 0;
        uint16_t planes = 0, bitCount = 0;
        uint32_t compression = 0, imageSize = 0;
        int32_t xPelsPerMeter = 0, yPelsPerMeter = 0;
        uint32_t colorsUsed = 0, colorsImportant = 0;
    };

protected:
    virtual void PrepareRows(int32_t colors, int64_t bitsPerRow, TPictureInput& input);
    // False when the data end before the row does.
    virtual bool ReadRow(int32_t row, TPictureInput& input);
    virtual void StoreRow(int32_t row, TPicture& picture);

private:
    bool ReadRLE8Row(int32_t row, TPictureInput& input);
    bool ReadRLE4Row(int32_t row, TPictureInput& input);
    // Handles a pending delta at the start of a row; false when the delta
    // finishes the row.
    bool ApplyDelta(int32_t readIndex, int64_t& column, std::vector<uint8_t>& entries, int64_t rowEntries);
    [[noreturn]] void BadRun(int32_t row, int64_t column, const TPictureInput& input) const;
    TFPColor MaskedColor(uint32_t value) const;

    TInfoHeader info_;
    bool topDown_ = false;
    int32_t width_ = 0, height_ = 0;
    int64_t rowSize_ = 0;
    std::vector<TFPColor> colorTable_;
    std::vector<uint8_t> row_;
    std::vector<uint8_t> nibbles_;
    uint32_t masks_[3] = {0, 0, 0};
    int8_t shifts_[3] = {0, 0, 0};
    int64_t deltaColumn_ = -1;
    int64_t deltaRow_ = -1;
    int32_t readIndex_ = 0;
};

}  // namespace vestrel
