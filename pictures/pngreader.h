// SPDX-License-Identifier: GPL-3.0-or-later
// The PNG reader: all colour types and depths, Adam7, the five filters,
// palettes and simple transparency. The chunk layer is ours; the picture
// data are inflated by zlib. Sizes beyond the thumbnail's needs are refused
// or skipped, chunk lengths are checked against the data, checksums are
// not compared.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pictures/picture.h"

namespace vestrel {

class TFPReaderPNG : public TFPCustomImageReader {
public:
    // Chunks longer than this end the reading.
    static constexpr uint32_t maxChunkLength = 100000000;
    // Pictures of this size and more fail the check; above maxDecodedSide
    // they are skipped without pixels.
    static constexpr uint32_t maxCheckedSide = 3999;
    static constexpr uint32_t maxDecodedSide = 2000;
    // Palette entries past the last one a 16-bit index can name are not kept.
    static constexpr int32_t maxPaletteEntries = 65536;

    bool CheckFormat(TStream& stream) override;
    void ReadPicture(TStream& stream, TPicture& picture) override;

    struct THeader {
        uint32_t width = 0, height = 0;
        uint8_t bitDepth = 0, colorType = 0, compression = 0, filter = 0, interlace = 0;
    };
    const THeader& Header() const noexcept { return header_; }

protected:
    virtual void DispatchChunk(TPictureInput& input, TPicture& picture);
    virtual void ReadPaletteChunk(TPicture& picture);
    virtual void ReadTransparencyChunk();
    virtual void DecodePasses(TPicture& picture);

private:
    struct TChunk {
        uint32_t length = 0;
        std::array<char, 4> type{};
        std::vector<uint8_t> data;
    };
    // The length and type; raises on a header cut off by the end or a length
    // beyond the limit.
    void ReadChunkHeader(TPictureInput& input);
    bool ChunkFits(const TPictureInput& input) const;
    // The chunk's data into its buffer and past its checksum; raises when
    // they are cut off by the end.
    void ReadChunkData(TPictureInput& input);
    void AppendPictureData(TPictureInput& input);
    uint64_t PictureDataCap() const;
    TFPColor ConvertPixel(const uint8_t* row, uint32_t column) const;
    uint64_t RawValue(const uint8_t* row, uint32_t column) const;
    void PutPixel(TPicture& picture, int32_t x, int32_t y, const uint8_t* row, uint32_t column);

    THeader header_;
    TChunk chunk_;
    std::vector<uint8_t> pictureData_;
    TFPPalette ownPalette_;
    TFPPalette* palette_ = nullptr;
    bool transparent_ = false;
    uint64_t transparentValue_ = 0;
};

}  // namespace vestrel
