// SPDX-License-Identifier: GPL-3.0-or-later
#include "pictures/picture.h"

#include <algorithm>
#include <cstring>

namespace vestrel {

// Stores a picture as rows of 16-bit colours, optionally with parallel rows of palette indices,
// and gives the readers buffered access to a stream. Coordinates are checked before a row is
// touched, and rows get their full width on the first write, so an empty row means nothing was
// written there. LoadPicture runs a reader's check and then its reading on the same stream. Inside
// a reader, TPictureInput keeps its own position and lets Fill move the stream only when the
// wanted byte is not in the current block.
const TFPColor& TFPPalette::Color(int64_t index) const
{
    if (index < 0 || index >= Count())
        throw EPictureIndex("Palette index " + std::to_string(index) + " out of bounds");
    return colors_[static_cast<size_t>(index)];
}

void TFPPalette::SetColor(int64_t index, const TFPColor& color)
{
    if (index < 0 || index >= Count())
        throw EPictureIndex("Palette index " + std::to_string(index) + " out of bounds");
    colors_[static_cast<size_t>(index)] = color;
}

void TPicture::SetSize(int32_t width, int32_t height)
{
    if (width < 0 || height < 0)
        throw EPictureIndex("Invalid picture size " + std::to_string(width) + "x" + std::to_string(height));
    width_ = width;
    height_ = height;
    colorRows_.assign(static_cast<size_t>(height), {});
    // The outer index vector has height entries exactly while a palette is kept, so the pixel
    // methods may index it by y after testing usePalette_ alone.
    indexRows_.assign(usePalette_ ? static_cast<size_t>(height) : 0, {});
}

void TPicture::CheckInside(int32_t x, int32_t y) const
{
    if (x < 0 || y < 0 || x >= width_ || y >= height_)
        throw EPictureIndex("Pixel (" + std::to_string(x) + "," + std::to_string(y) + ") outside the picture");
}

void TPicture::SetColor(int32_t x, int32_t y, const TFPColor& color)
{
    CheckInside(x, y);
    auto& row = colorRows_[static_cast<size_t>(y)];
    if (row.empty()) row.resize(static_cast<size_t>(width_));
    row[static_cast<size_t>(x)] = color;
}

TFPColor TPicture::Color(int32_t x, int32_t y) const
{
    CheckInside(x, y);
    // An index of 0 or more wins over the colour row. It is resolved at the time of the call, so a
    // palette entry changed later changes the pixels that name it.
    if (usePalette_) {
        const auto& indices = indexRows_[static_cast<size_t>(y)];
        if (!indices.empty() && indices[static_cast<size_t>(x)] >= 0)
            return palette_.Color(indices[static_cast<size_t>(x)]);
    }
    const auto& row = colorRows_[static_cast<size_t>(y)];
    return row.empty() ? TFPColor{} : row[static_cast<size_t>(x)];
}

bool TPicture::RowWritten(int32_t y) const
{
    if (y < 0 || y >= height_) return false;
    return !colorRows_[static_cast<size_t>(y)].empty() ||
           (usePalette_ && !indexRows_[static_cast<size_t>(y)].empty());
}

void TPicture::SetUsePalette(bool usePalette)
{
    usePalette_ = usePalette;
    indexRows_.assign(usePalette_ ? static_cast<size_t>(height_) : 0, {});
}

void TPicture::SetPaletteIndex(int32_t x, int32_t y, int64_t index)
{
    CheckInside(x, y);
    if (!usePalette_) throw EPictureIndex("The picture keeps no palette");
    // Called only for its bounds check, which must come before a row is allocated and before the
    // index is narrowed to 32 bits.
    palette_.Color(index);
    auto& row = indexRows_[static_cast<size_t>(y)];
    // -1 marks a pixel that holds a colour, not an index.
    if (row.empty()) row.assign(static_cast<size_t>(width_), -1);
    row[static_cast<size_t>(x)] = static_cast<int32_t>(index);
}

int32_t TPicture::PaletteIndex(int32_t x, int32_t y) const
{
    CheckInside(x, y);
    if (!usePalette_) return -1;
    const auto& row = indexRows_[static_cast<size_t>(y)];
    return row.empty() ? -1 : row[static_cast<size_t>(x)];
}

void LoadPicture(TPicture& picture, TStream& stream, TFPCustomImageReader& reader)
{
    // The check has to run first: the PNG reader parses its header there and leaves the stream
    // where its ReadPicture goes on.
    if (!reader.CheckFormat(stream)) throw FPImageException("Wrong image format");
    reader.ReadPicture(stream, picture);
}

namespace {
constexpr int32_t kInputBlock = 64 * 1024;
}

TPictureInput::TPictureInput(TStream& stream)
    : stream_(stream), size_(std::max<int64_t>(stream.GetSize(), 0)), position_(stream.GetPosition())
{
    if (position_ < 0) position_ = 0;
}

bool TPictureInput::Seek(int64_t position)
{
    if (position < 0 || position > size_) return false;
    position_ = position;
    return true;
}

bool TPictureInput::Fill()
{
    if (position_ >= blockStart_ && position_ < blockStart_ + blockLength_) return true;
    if (position_ >= size_) return false;
    if (block_.empty()) block_.resize(kInputBlock);
    // The stream may stand anywhere after earlier blocks, and Seek on this class only changes
    // position_, so the real seek happens here.
    if (stream_.Seek(position_, TSeekOrigin::Beginning) != position_) return false;
    blockStart_ = position_;
    blockLength_ = 0;
    const auto want = static_cast<int32_t>(std::min<int64_t>(kInputBlock, size_ - position_));
    while (blockLength_ < want) {
        const int32_t got = stream_.Read(block_.data() + blockLength_, want - blockLength_);
        if (got <= 0) break;
        blockLength_ += got;
    }
    // A stream shorter than it claimed ends the data where it ended.
    if (blockLength_ < want) size_ = blockStart_ + blockLength_;
    return blockLength_ > 0;
}

int32_t TPictureInput::Read(void* buffer, int32_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count && Fill()) {
        // With a block that starts at 65536 and position 65540 the offset is 4, and at most 65532
        // bytes come from this block before Fill loads the next.
        const auto offset = static_cast<int32_t>(position_ - blockStart_);
        const int32_t step = std::min(count - done, blockLength_ - offset);
        std::memcpy(out + done, block_.data() + offset, static_cast<size_t>(step));
        done += step;
        position_ += step;
    }
    return done;
}

bool TPictureInput::ReadAll(void* buffer, int32_t count)
{
    return Read(buffer, count) == count;
}

int TPictureInput::ReadByte()
{
    if (!Fill()) return -1;
    const int value = block_[static_cast<size_t>(position_ - blockStart_)];
    ++position_;
    return value;
}

bool TPictureInput::Skip(int64_t count)
{
    // Comparing with the bytes left, instead of adding first, keeps a huge count from overflowing
    // the position.
    if (count > size_ - position_) {
        position_ = size_;
        return false;
    }
    position_ += count;
    return true;
}

}  // namespace vestrel
