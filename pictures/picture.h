// SPDX-License-Identifier: GPL-3.0-or-later
// The picture that the readers fill, its colours and palette, the reader
// interface and the load operation that drives a reader. A reader leaves in
// the picture whatever it decoded before a failure, so the caller can keep a
// partial picture of a damaged file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/streams.h"

namespace vestrel {

// A reader's failure on bad picture data.
VESTREL_EXCEPTION(FPImageException, Exception);
VESTREL_EXCEPTION(PNGImageException, FPImageException);
// A pixel outside the picture, or a palette index beyond its palette.
VESTREL_EXCEPTION(EPictureIndex, Exception);

// Four 16-bit channels; alpha 65535 is opaque, 0 fully transparent.
struct TFPColor {
    uint16_t red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const TFPColor&) const = default;
};

class TFPPalette {
public:
    int32_t Count() const noexcept { return static_cast<int32_t>(colors_.size()); }
    void Clear() noexcept { colors_.clear(); }
    // Entries beyond the old count are zero.
    void SetCount(int32_t count) { colors_.resize(static_cast<size_t>(count < 0 ? 0 : count)); }
    void Add(const TFPColor& color) { colors_.push_back(color); }
    // EPictureIndex outside 0 .. Count() - 1.
    const TFPColor& Color(int64_t index) const;
    void SetColor(int64_t index, const TFPColor& color);

private:
    std::vector<TFPColor> colors_;
};

// Rows are kept only once a pixel of them is written, so a header that
// claims a large picture costs memory only for what is decoded; pixels not
// written read as zero (transparent black).
class TPicture {
public:
    int32_t Width() const noexcept { return width_; }
    int32_t Height() const noexcept { return height_; }
    // Forgets every pixel; a negative size raises EPictureIndex.
    void SetSize(int32_t width, int32_t height);

    // EPictureIndex outside the picture.
    void SetColor(int32_t x, int32_t y, const TFPColor& color);
    TFPColor Color(int32_t x, int32_t y) const;
    // True once a pixel of row y has been written.
    bool RowWritten(int32_t y) const;

    // A picture that keeps a palette stores palette-based pixels as indices.
    bool UsePalette() const noexcept { return usePalette_; }
    void SetUsePalette(bool usePalette);
    TFPPalette& Palette() noexcept { return palette_; }
    const TFPPalette& Palette() const noexcept { return palette_; }
    // EPictureIndex outside the picture or beyond the palette; only in a
    // picture that keeps a palette.
    void SetPaletteIndex(int32_t x, int32_t y, int64_t index);
    int32_t PaletteIndex(int32_t x, int32_t y) const;

    // Text values a reader found beside the pixels (the TIFF reader's tags).
    std::map<std::string, std::string>& Extra() noexcept { return extra_; }
    const std::map<std::string, std::string>& Extra() const noexcept { return extra_; }

private:
    void CheckInside(int32_t x, int32_t y) const;

    int32_t width_ = 0;
    int32_t height_ = 0;
    bool usePalette_ = false;
    TFPPalette palette_;
    std::vector<std::vector<TFPColor>> colorRows_;
    std::vector<std::vector<int32_t>> indexRows_;
    std::map<std::string, std::string> extra_;
};

class TFPCustomImageReader {
public:
    TFPCustomImageReader() = default;
    virtual ~TFPCustomImageReader() = default;
    TFPCustomImageReader(const TFPCustomImageReader&) = delete;
    TFPCustomImageReader& operator=(const TFPCustomImageReader&) = delete;

    // Looks at the data from the stream's position; what it consumes is gone
    // for ReadPicture unless the reader's own check puts the position back.
    virtual bool CheckFormat(TStream& stream) = 0;
    virtual void ReadPicture(TStream& stream, TPicture& picture) = 0;
};

// The check, then the reading; a failed check raises FPImageException
// "Wrong image format". Every failure of the reader passes to the caller,
// with the picture as the reader left it.
void LoadPicture(TPicture& picture, TStream& stream, TFPCustomImageReader& reader);

// Reads a stream on demand in blocks, so a reader sees single bytes and
// small fields without holding the item in memory. The stream's own
// position runs ahead of the reader's by what is buffered.
class TPictureInput {
public:
    explicit TPictureInput(TStream& stream);

    int64_t Position() const noexcept { return position_; }
    int64_t Size() const noexcept { return size_; }
    bool AtEnd() const noexcept { return position_ >= size_; }
    // False (the position unchanged) outside 0 .. Size().
    bool Seek(int64_t position);
    // Up to count bytes; fewer only at the end of the data.
    int32_t Read(void* buffer, int32_t count);
    // Every byte, or false with what could be read in the buffer and the
    // position at the end.
    bool ReadAll(void* buffer, int32_t count);
    // The next byte, or -1 at the end.
    int ReadByte();
    // Skips count bytes, at most to the end; false when it reached the end first.
    bool Skip(int64_t count);

private:
    bool Fill();

    TStream& stream_;
    int64_t size_;
    int64_t position_;
    std::vector<uint8_t> block_;
    int64_t blockStart_ = 0;
    int32_t blockLength_ = 0;
};

}  // namespace vestrel
