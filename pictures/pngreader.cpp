// SPDX-License-Identifier: GPL-3.0-or-later
#include "pictures/pngreader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace vestrel {

namespace {

// Turns PNG data into pixels in two calls that share header_ and the stream position: CheckFormat
// reads the signature and the first chunk, then ReadPicture walks the chunks behind it. Each chunk
// header lands in chunk_, and DispatchChunk gathers compressed bytes in pictureData_, fills the
// palette or records transparency. At IEND, DecodePasses inflates the gathered bytes row by row,
// undoes the row filter and gives each pixel to PutPixel. Palette and transparency must therefore
// be known by then, and the alpha values of a palette can only follow the palette itself.
constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// One interlace pass: the first column and row it covers and the distance to the next ones. kWhole
// describes a picture without interlace the same way, so DecodePasses needs a single loop.
struct TPass {
    uint32_t startX, startY, stepX, stepY;
};
constexpr TPass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
constexpr TPass kWhole = {0, 0, 1, 1};

// Counts the positions start, start + step and so on below size; start must be less than step. For
// start 4 and step 8, size 13 gives 1 + 1 = 2 (columns 4 and 12), size 10 gives 1, and size 3
// gives 0, an empty pass.
uint32_t PassExtent(uint32_t size, uint32_t start, uint32_t step)
{
    return size / step + (start < size % step ? 1 : 0);
}

bool TypeIs(const std::array<char, 4>& type, const char* name)
{
    return std::memcmp(type.data(), name, 4) == 0;
}

// The inflated picture data, row by row; the rows the compressed data do
// not hold are reported as short.
class TInflater {
public:
    TInflater(const std::vector<uint8_t>& data)
    {
        // zlib keeps this pointer between calls, so the vector must outlive the inflater and stay
        // unchanged; DecodePasses hands over pictureData_, which is complete by then.
        stream_.next_in = const_cast<Bytef*>(data.data());
        stream_.avail_in = static_cast<uInt>(data.size());
        if (inflateInit(&stream_) != Z_OK) throw PNGImageException("Cannot start the decompression");
    }
    ~TInflater() { inflateEnd(&stream_); }
    TInflater(const TInflater&) = delete;
    TInflater& operator=(const TInflater&) = delete;

    // Bytes delivered; fewer than count once the data end.
    size_t Read(uint8_t* buffer, size_t count)
    {
        if (ended_ || count == 0) return 0;
        stream_.next_out = buffer;
        stream_.avail_out = static_cast<uInt>(count);
        while (stream_.avail_out > 0) {
            const int result = inflate(&stream_, Z_NO_FLUSH);
            if (result == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // zlib reports this when its input is used up before the stream ends. It is not raised
            // as an error: the short count tells DecodePasses that the row is incomplete.
            if (result == Z_BUF_ERROR) break;
            if (result != Z_OK)
                throw PNGImageException(std::string("Damaged compressed data: ") +
                                        (stream_.msg ? stream_.msg : "zlib error"));
        }
        return count - stream_.avail_out;
    }

private:
    z_stream stream_{};
    bool ended_ = false;
};

// Picks the neighbour closest to a + b - c, where a is left, b above and c above left; ties go to
// a, then b, an order the PNG format fixes. For 50, 60, 40 the estimate is 70, the distances are
// 20, 10 and 30, and b = 60 is taken. The sums need int, since the estimate can lie between -255
// and 510.
uint8_t Paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    if (pb <= pc) return static_cast<uint8_t>(b);
    return static_cast<uint8_t>(c);
}

// Restores a row in place from left to right, because a must be the already restored byte one
// pixel back. Neighbours before the first pixel count as 0. Sums wrap modulo 256 as the format
// demands, but the average in case 3 is formed in int first: 200 and 100 give 150.
void Unfilter(uint8_t filter, uint8_t* row, const uint8_t* previous, size_t length, size_t left)
{
    for (size_t i = 0; i < length; ++i) {
        const int a = i >= left ? row[i - left] : 0;
        const int b = previous[i];
        const int c = i >= left ? previous[i - left] : 0;
        switch (filter) {
            case 1: row[i] = static_cast<uint8_t>(row[i] + a); break;
            case 2: row[i] = static_cast<uint8_t>(row[i] + b); break;
            case 3: row[i] = static_cast<uint8_t>(row[i] + (a + b) / 2); break;
            case 4: row[i] = static_cast<uint8_t>(row[i] + Paeth(a, b, c)); break;
            default: return;
        }
    }
}

}  // namespace

void TFPReaderPNG::ReadChunkHeader(TPictureInput& input)
{
    uint8_t head[8];
    if (!input.ReadAll(head, 8)) throw PNGImageException("Chunk length exceeds stream length");
    chunk_.length = BE32(head);
    std::memcpy(chunk_.type.data(), head + 4, 4);
    if (chunk_.length > maxChunkLength) throw PNGImageException("Invalid chunklength");
}

bool TFPReaderPNG::ChunkFits(const TPictureInput& input) const
{
    // The data and the checksum behind them must lie within the stream.
    return uint64_t{chunk_.length} + 4 <= static_cast<uint64_t>(input.Size() - input.Position());
}

void TFPReaderPNG::ReadChunkData(TPictureInput& input)
{
    // Tested before the resize, so a short file that claims a huge chunk does not cause a huge
    // allocation.
    if (!ChunkFits(input)) throw PNGImageException("Chunk length exceeds stream length");
    chunk_.data.resize(chunk_.length);
    if (!input.ReadAll(chunk_.data.data(), static_cast<int32_t>(chunk_.length)) || !input.Skip(4))
        throw PNGImageException("Chunk length exceeds stream length");
}

bool TFPReaderPNG::CheckFormat(TStream& stream)
{
    try {
        TPictureInput input(stream);
        uint8_t signature[8];
        if (!input.ReadAll(signature, 8) || std::memcmp(signature, kSignature, 8) != 0)
            throw PNGImageException("This is not PNG-data");
        ReadChunkHeader(input);
        if (chunk_.length < 13) return false;
        ReadChunkData(input);
        // The input has buffered ahead, so the stream is set back to the logical position behind
        // the checksum. ReadPicture builds its own input from there.
        stream.Seek(input.Position(), TSeekOrigin::Beginning);
        const TByteView data(chunk_.data.data(), chunk_.data.size());
        header_.width = data.be32(0);
        header_.height = data.be32(4);
        header_.bitDepth = data.u8(8);
        header_.colorType = data.u8(9);
        header_.compression = data.u8(10);
        header_.filter = data.u8(11);
        header_.interlace = data.u8(12);
        return header_.width >= 1 && header_.width <= maxCheckedSide && header_.height >= 1 &&
               header_.height <= maxCheckedSide && header_.compression == 0 && header_.filter == 0 &&
               header_.interlace <= 1;
    } catch (const std::exception&) {
        return false;
    }
}

uint64_t TFPReaderPNG::PictureDataCap() const
{
    // Twice the inflated size of the whole picture at the widest pixel, and
    // a margin: deflate never grows data by that much, so the cap only cuts
    // what no row could use.
    const uint64_t rowBytes = uint64_t{header_.width} * 8 + 1;
    // For 100 x 50 pixels a row takes 801 bytes, so the cap is 2 * 801 * 50 + 65536 = 145636
    // bytes.
    return 2 * rowBytes * header_.height + 64 * 1024;
}

void TFPReaderPNG::AppendPictureData(TPictureInput& input)
{
    // Once the cap is reached, room and kept are 0, and further chunks are only skipped. Of a
    // 1000-byte chunk with room for 600, the rest and the checksum, 404 bytes, are passed over
    // below.
    const uint64_t room = PictureDataCap() > pictureData_.size() ? PictureDataCap() - pictureData_.size() : 0;
    const auto kept = static_cast<uint32_t>(std::min<uint64_t>(room, chunk_.length));
    const size_t at = pictureData_.size();
    pictureData_.resize(at + kept);
    // Of a chunk cut off by the end of the data, the bytes there are kept.
    const int32_t got = input.Read(pictureData_.data() + at, static_cast<int32_t>(kept));
    pictureData_.resize(at + static_cast<size_t>(got));
    if (got != static_cast<int32_t>(kept) || !input.Skip(int64_t{chunk_.length} - kept + 4))
        throw PNGImageException("Chunk length exceeds stream length");
}

void TFPReaderPNG::ReadPicture(TStream& stream, TPicture& picture)
{
    if (header_.width > maxDecodedSide || header_.height > maxDecodedSide) return;
    picture.SetSize(static_cast<int32_t>(header_.width), static_cast<int32_t>(header_.height));
    pictureData_.clear();
    ownPalette_.Clear();
    // Reset for each picture, because an earlier call may have left the pointer on another
    // picture's palette.
    palette_ = &ownPalette_;
    transparent_ = false;
    TPictureInput input(stream);
    try {
        while (true) {
            ReadChunkHeader(input);
            if (TypeIs(chunk_.type, "IEND")) break;
            DispatchChunk(input, picture);
        }
    } catch (const PNGImageException& e) {
        // A picture cut short still shows the rows its data hold.
        if (std::string_view(e.message()) == "Chunk length exceeds stream length" && !pictureData_.empty()) {
            // Only the truncation message leads here, so it must stay the same text in every
            // method that raises it. A second failure while decoding is dropped, and the first one
            // is what the caller gets.
            try {
                DecodePasses(picture);
            } catch (const Exception&) {
            }
        }
        throw;
    }
    DecodePasses(picture);
}

void TFPReaderPNG::DispatchChunk(TPictureInput& input, TPicture& picture)
{
    if (TypeIs(chunk_.type, "IDAT")) {
        AppendPictureData(input);
        return;
    }
    if (TypeIs(chunk_.type, "IHDR")) throw PNGImageException("Second IHDR chunk found");
    const bool palette = TypeIs(chunk_.type, "PLTE"), transparency = TypeIs(chunk_.type, "tRNS");
    if (!palette && !transparency) {
        // In PNG an upper-case first letter marks a chunk the picture cannot be shown correctly
        // without, so an unknown one ends the reading; a lower-case one is skipped with its
        // checksum.
        if (chunk_.type[0] >= 'A' && chunk_.type[0] <= 'Z')
            throw PNGImageException("Critical chunk " + std::string(chunk_.type.data(), 4) + " not recognized");
        if (!input.Skip(int64_t{chunk_.length} + 4)) throw PNGImageException("Chunk length exceeds stream length");
        return;
    }
    ReadChunkData(input);
    if (palette)
        ReadPaletteChunk(picture);
    else
        ReadTransparencyChunk();
}

void TFPReaderPNG::ReadPaletteChunk(TPicture& picture)
{
    if (header_.colorType != 3) return;
    // Filling the picture's own palette lets PutPixel store indices; it compares this pointer to
    // decide.
    palette_ = picture.UsePalette() ? &picture.Palette() : &ownPalette_;
    if (chunk_.length % 3 != 0) throw PNGImageException("Impossible length for PLTE-chunk");
    palette_->Clear();
    const uint32_t entries = std::min<uint32_t>(chunk_.length / 3, maxPaletteEntries);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* rgb = chunk_.data.data() + 3 * i;
        palette_->Add({static_cast<uint16_t>(rgb[0] * 257), static_cast<uint16_t>(rgb[1] * 257),
                       static_cast<uint16_t>(rgb[2] * 257), 65535});
    }
}

void TFPReaderPNG::ReadTransparencyChunk()
{
    const TByteView data(chunk_.data.data(), chunk_.data.size());
    switch (header_.colorType) {
        case 0:
            transparentValue_ = data.be16(0);
            transparent_ = true;
            break;
        case 2: {
            const unsigned depth = std::min<unsigned>(header_.bitDepth, 16);
            // Packs the three samples into one number, depth bits apart, exactly as RawValue does,
            // so that a single comparison finds the transparent colour. At depth 8 the samples 1,
            // 2, 3 give 1 + 512 + 196608 = 197121.
            transparentValue_ = uint64_t{data.be16(0)} + (uint64_t{data.be16(2)} << depth) +
                                (uint64_t{data.be16(4)} << (2 * depth));
            transparent_ = true;
            break;
        }
        case 3:
            // Fewer alpha values than entries are fine, and the remaining entries stay opaque.
            // Without an earlier palette the count is 0 and any value raises.
            if (static_cast<int64_t>(chunk_.length) > palette_->Count())
                throw PNGImageException("To much alpha values for palette");
            for (uint32_t i = 0; i < chunk_.length; ++i) {
                TFPColor color = palette_->Color(i);
                color.alpha = static_cast<uint16_t>(chunk_.data[i] * 257);
                palette_->SetColor(i, color);
            }
            break;
        default: break;
    }
}

namespace {

// How the samples of one colour type and depth lie in a row.
struct TLayout {
    bool packed = false;     // grey or palette below 8 bits, most significant first
    uint32_t bytesPerPixel = 0;
    bool wide = false;       // 16-bit samples
};

// For colour types 2, 4 and 6 any depth other than 8 is laid out as 16-bit samples. RawValue and
// ConvertPixel assume the same, so the three must change together.
bool ChooseLayout(uint8_t colorType, uint8_t depth, TLayout& layout)
{
    switch (colorType) {
        case 0:
            if (depth == 1 || depth == 2 || depth == 4) layout = {true, 1, false};
            else if (depth == 8) layout = {false, 1, false};
            else if (depth == 16) layout = {false, 2, true};
            else return false;
            return true;
        case 2: layout = depth == 8 ? TLayout{false, 3, false} : TLayout{false, 6, true}; return true;
        case 3:
            if (depth == 1 || depth == 2 || depth == 4) layout = {true, 1, false};
            else if (depth == 8) layout = {false, 1, false};
            else if (depth == 16) layout = {false, 2, true};
            else return false;
            return true;
        case 4: layout = depth == 8 ? TLayout{false, 2, false} : TLayout{false, 4, true}; return true;
        case 6: layout = depth == 8 ? TLayout{false, 4, false} : TLayout{false, 8, true}; return true;
        default: return false;
    }
}

}  // namespace

uint64_t TFPReaderPNG::RawValue(const uint8_t* row, uint32_t column) const
{
    const uint8_t depth = header_.bitDepth;
    // Only grey and palette pictures pack pixels; the others read depths
    // below 8 as 16-bit samples.
    if (depth < 8 && (header_.colorType == 0 || header_.colorType == 3)) {
        // Depth 2, column 5: bit 10 lies in byte 1, and the shift is 8 - 2 - 2 = 4, which selects
        // the second pair of bits from the top.
        const uint32_t bit = column * depth;
        return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
    }
    if (header_.colorType == 2) {
        const unsigned shift = depth == 8 ? 8 : std::min<unsigned>(depth, 16);
        if (depth == 8) {
            const uint8_t* p = row + 3 * column;
            return uint64_t{p[0]} + (uint64_t{p[1]} << shift) + (uint64_t{p[2]} << (2 * shift));
        }
        const uint8_t* p = row + 6 * column;
        return uint64_t{BE16(p)} + (uint64_t{BE16(p + 2)} << shift) + (uint64_t{BE16(p + 4)} << (2 * shift));
    }
    return depth == 16 ? BE16(row + 2 * column) : row[column];
}

TFPColor TFPReaderPNG::ConvertPixel(const uint8_t* row, uint32_t column) const
{
    const uint8_t depth = header_.bitDepth;
    auto byte = [](uint8_t v) { return static_cast<uint16_t>(v * 257); };
    switch (header_.colorType) {
        case 0: {
            const auto value = static_cast<uint32_t>(RawValue(row, column));
            uint16_t grey = 0;
            switch (depth) {
                case 1: grey = value ? 65535 : 0; break;
                case 2: grey = static_cast<uint16_t>(value * 21845); break;
                case 4: grey = static_cast<uint16_t>(value * 4369); break;
                case 8: grey = byte(static_cast<uint8_t>(value)); break;
                default: grey = static_cast<uint16_t>(value); break;
            }
            return {grey, grey, grey, 65535};
        }
        case 2:
            if (depth == 8) {
                const uint8_t* p = row + 3 * column;
                return {byte(p[0]), byte(p[1]), byte(p[2]), 65535};
            } else {
                const uint8_t* p = row + 6 * column;
                return {BE16(p), BE16(p + 2), BE16(p + 4), 65535};
            }
        case 4:
            if (depth == 8) {
                const uint8_t* p = row + 2 * column;
                return {byte(p[0]), byte(p[0]), byte(p[0]), byte(p[1])};
            } else {
                const uint8_t* p = row + 4 * column;
                return {BE16(p), BE16(p), BE16(p), BE16(p + 2)};
            }
        default:
            if (depth == 8) {
                const uint8_t* p = row + 4 * column;
                return {byte(p[0]), byte(p[1]), byte(p[2]), byte(p[3])};
            } else {
                const uint8_t* p = row + 8 * column;
                return {BE16(p), BE16(p + 2), BE16(p + 4), BE16(p + 6)};
            }
    }
}

void TFPReaderPNG::PutPixel(TPicture& picture, int32_t x, int32_t y, const uint8_t* row, uint32_t column)
{
    if (header_.colorType == 3) {
        const auto index = static_cast<int64_t>(RawValue(row, column));
        // An index is stored only if the palette was read into this very picture; otherwise the
        // colour itself is written. An index beyond the palette raises EPictureIndex on either
        // path.
        if (picture.UsePalette() && palette_ == &picture.Palette())
            picture.SetPaletteIndex(x, y, index);
        else
            picture.SetColor(x, y, palette_->Color(index));
        return;
    }
    TFPColor color = ConvertPixel(row, column);
    // The comparison uses unscaled samples, because the transparent value is stored that way.
    if (transparent_ && RawValue(row, column) == transparentValue_) color.alpha = 0;
    picture.SetColor(x, y, color);
}

void TFPReaderPNG::DecodePasses(TPicture& picture)
{
    TLayout layout;
    if (!ChooseLayout(header_.colorType, header_.bitDepth, layout))
        throw PNGImageException("Unsupported colour type " + std::to_string(header_.colorType) + " with bit depth " +
                                std::to_string(header_.bitDepth));
    TInflater inflater(pictureData_);
    const TPass* passes = header_.interlace ? kAdam7 : &kWhole;
    const int passCount = header_.interlace ? 7 : 1;
    std::vector<uint8_t> current, previous;
    for (int p = 0; p < passCount; ++p) {
        const TPass& pass = passes[p];
        const uint32_t width = PassExtent(header_.width, pass.startX, pass.stepX);
        const uint32_t height = PassExtent(header_.height, pass.startY, pass.stepY);
        // An empty pass has no bytes in the data, not even filter bytes, so reading a row for it
        // would shift everything after it.
        if (width == 0 || height == 0) continue;
        const size_t rowBytes = layout.packed ? (size_t{width} * header_.bitDepth + 7) / 8
                                              : size_t{width} * layout.bytesPerPixel;
        // One byte more than the pixels, for the filter type in front of each row. Both buffers
        // start as zeros in each pass, since the first row of a pass has no row above it to
        // predict from.
        current.assign(rowBytes + 1, 0);
        previous.assign(rowBytes + 1, 0);
        for (uint32_t r = 0; r < height; ++r) {
            std::swap(current, previous);
            // A row the data do not hold whole is not shown.
            if (inflater.Read(current.data(), rowBytes + 1) != rowBytes + 1) return;
            const uint8_t filter = current[0];
            uint8_t* row = current.data() + 1;
            if (filter != 0) Unfilter(filter, row, previous.data() + 1, rowBytes, std::max<size_t>(layout.bytesPerPixel, 1));
            // In the third pass, row 2 lands on picture row 4 + 2 * 8 = 20 and its column 3 on 0 +
            // 3 * 4 = 12.
            const auto y = static_cast<int32_t>(pass.startY + r * pass.stepY);
            for (uint32_t c = 0; c < width; ++c)
                PutPixel(picture, static_cast<int32_t>(pass.startX + c * pass.stepX), y, row, c);
        }
    }
}

}  // namespace vestrel
