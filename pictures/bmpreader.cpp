// SPDX-License-Identifier: GPL-3.0-or-later
#include "pictures/bmpreader.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "core/byteorder.h"

namespace vestrel {

namespace {

// Colour entries past the last index the bit count can name are never read.
constexpr int64_t kMaxTableEntries = 1000000;

// Turns blue, green, red and a fourth byte into 16-bit channels. Times 257 spreads 0..255 over the
// full range: 255 becomes 65535. The fourth byte is inverted, so 0 gives 65535, the value that
// 24-bit and masked colours carry.
TFPColor TableColor(const uint8_t* bgrx)
{
    return {static_cast<uint16_t>(bgrx[2] * 257), static_cast<uint16_t>(bgrx[1] * 257),
            static_cast<uint16_t>(bgrx[0] * 257), static_cast<uint16_t>((255 - bgrx[3]) * 257)};
}

// Gives the right shift that brings a mask's top bit to bit 7; a negative result means a left
// shift. Mask 0x7C00 has 10 zeros and 5 ones, so 10 + 5 - 8 = 7; mask 0x1F gives -3.
int8_t MaskShift(uint32_t mask)
{
    // An empty mask has 32 trailing zeros, and shifting a 32-bit value by 32 is undefined.
    if (mask == 0) return 0;
    const int zeros = std::countr_zero(mask);
    const int ones = std::popcount((mask >> zeros) & 0xFF);
    return static_cast<int8_t>(zeros + ones - 8);
}

}  // namespace

// Reads the 14-byte file header, in several goes if the stream returns less at a time, and
// compares its first two bytes with "BM", which is 19778 in little-endian order. On success the
// stream stands at the information header, where ReadPicture() begins.
bool TFPReaderBMP::CheckFormat(TStream& stream)
{
    uint8_t header[14];
    int32_t got = 0;
    while (got < 14) {
        const int32_t n = stream.Read(header + got, 14 - got);
        if (n <= 0) return false;
        got += n;
    }
    return LE16(header) == 19778;
}

// Checks the header, lets PrepareRows() set up the masks or colour table and the row buffer, then
// decodes each row into row_ and paints it from there. Data that end early leave a partly painted
// picture, while a bad header or run throws.
void TFPReaderBMP::ReadPicture(TStream& stream, TPicture& picture)
{
    // A reader may be used again: a delta left over from the last picture would blank rows of this
    // one, and a filled row_ would pass the empty test below.
    colorTable_.clear();
    row_.clear();
    nibbles_.clear();
    deltaColumn_ = deltaRow_ = -1;
    TPictureInput input(stream);
    uint8_t raw[40];
    if (!input.ReadAll(raw, 40)) throw FPImageException("BMP information header cut short");
    info_ = {LE32(raw), static_cast<int32_t>(LE32(raw + 4)), static_cast<int32_t>(LE32(raw + 8)), LE16(raw + 12),
             LE16(raw + 14), LE32(raw + 16), LE32(raw + 20), static_cast<int32_t>(LE32(raw + 24)),
             static_cast<int32_t>(LE32(raw + 28)), LE32(raw + 32), LE32(raw + 36)};
    if (!input.Seek(input.Position() - 40 + info_.size)) throw FPImageException("BMP information header cut short");
    const uint32_t compression = info_.compression;
    const uint16_t bits = info_.bitCount;
    // Mode 1 is RLE with 8 bits, 2 is RLE with 4 bits and 3 is bit masks with 16 or 32. The row
    // decoders rely on these pairs.
    if ((compression == 2 && bits != 4) || (compression == 1 && bits != 8) ||
        (compression == 3 && bits != 16 && bits != 32) || compression > 3)
        throw FPImageException("Bad BMP compression mode");
    topDown_ = info_.height < 0;
    // Widened before the sign changes, since the lowest 32-bit height has no positive counterpart.
    const int64_t fileHeight = info_.height < 0 ? -int64_t{info_.height} : info_.height;
    // A width of 0 or below, or no rows: nothing to read.
    if (info_.width <= 0 || fileHeight == 0) return;
    width_ = std::min<int32_t>(info_.width, maxSide);
    height_ = static_cast<int32_t>(std::min<int64_t>(fileHeight, maxSide));
    if (topDown_ && compression != 0 && compression != 3)
        throw FPImageException("Top-down bitmaps cannot be compressed");
    picture.SetSize(0, 0);
    picture.SetUsePalette(bits <= 8);
    picture.Palette().Clear();
    // Row lengths use the width in the file, not the clipped width_, so that each row starts at
    // the right byte.
    switch (bits) {
        case 1: PrepareRows(2, info_.width, input); break;
        case 4: PrepareRows(16, int64_t{info_.width} * 4, input); break;
        case 8: PrepareRows(256, int64_t{info_.width} * 8, input); break;
        case 16:
        case 24:
        case 32: PrepareRows(0, int64_t{info_.width} * bits, input); break;
        default:
            // Only unknown counts up to 8 throw. A larger one, such as 48, leaves row_ empty, and
            // the picture gets its size but no pixels.
            if (bits <= 8) throw FPImageException("Bad BMP bit count " + std::to_string(bits));
            break;
    }
    if (bits <= 8) {
        // Never more palette entries than the table holds.
        const int64_t colors = info_.colorsUsed >= 1 ? info_.colorsUsed : (int64_t{1} << bits);
        const auto count = static_cast<int32_t>(std::min<int64_t>(colors, static_cast<int64_t>(colorTable_.size())));
        for (int32_t i = 0; i < count; ++i) picture.Palette().Add(colorTable_[static_cast<size_t>(i)]);
    }
    picture.SetSize(width_, height_);
    if (row_.empty()) return;
    for (readIndex_ = 0; readIndex_ < height_ && !input.AtEnd(); ++readIndex_) {
        // Rows are normally stored from the bottom up: of 100 rows, the first one read is row 99.
        const int32_t row = topDown_ ? readIndex_ : height_ - 1 - readIndex_;
        // A row the data end in, and the rows after it, are left unpainted.
        if (!ReadRow(row, input)) break;
        StoreRow(row, picture);
    }
}

// Reads what lies between the header and the pixels, then sizes the row buffer. It needs width_
// already clipped.
void TFPReaderBMP::PrepareRows(int32_t colors, int64_t bitsPerRow, TPictureInput& input)
{
    const uint16_t bits = info_.bitCount;
    if (info_.compression == 0 && bits == 16) {
        // Five bits each for red, green and blue; the shifts are what MaskShift() gives for these
        // masks.
        masks_[0] = 31744, masks_[1] = 992, masks_[2] = 31;
        shifts_[0] = 7, shifts_[1] = 2, shifts_[2] = -3;
    } else if (info_.compression == 3) {
        uint8_t raw[12];
        if (!input.ReadAll(raw, 12)) throw FPImageException("BMP bit masks cut short");
        for (int i = 0; i < 3; ++i) {
            masks_[i] = LE32(raw + 4 * i);
            shifts_[i] = MaskShift(masks_[i]);
        }
    } else if (colors > 0) {
        const int64_t size = std::min<int64_t>(colors, kMaxTableEntries);
        const int64_t count = info_.colorsUsed > 0 ? std::min<int64_t>(size, info_.colorsUsed) : size;
        // The table has its full size even if the file fills less: with 16 colours used at 8 bits,
        // the other 240 entries keep the default colour.
        colorTable_.assign(static_cast<size_t>(size), TFPColor{});
        for (int64_t i = 0; i < count; ++i) {
            uint8_t entry[4];
            // A table cut short is no error; the remaining entries keep the default colour.
            if (!input.ReadAll(entry, 4)) break;
            colorTable_[static_cast<size_t>(i)] = TableColor(entry);
        }
    } else if (info_.colorsUsed > 0) {
        // Pictures of 24 or 32 bits may carry a table too. It isn't used, but the pixels come
        // after it.
        input.Skip(int64_t{info_.colorsUsed} * 4);
    }
    // Rows are padded to 4 bytes: 10 pixels of 24 bits take 30 bytes and are stored as 32.
    rowSize_ = (bitsPerRow + 31) / 32 * 4;
    // Only the part of a row that is stored is kept; the rest is skipped.
    const int64_t storedBits = int64_t{width_} * bits;
    row_.assign(static_cast<size_t>(std::min<int64_t>(rowSize_, (storedBits + 31) / 32 * 4)), 0);
}

// Leaves one row in row_, packed the same way whether it was compressed or not, so StoreRow()
// needs no knowledge of RLE. False means the data ended within the row.
bool TFPReaderBMP::ReadRow(int32_t row, TPictureInput& input)
{
    if (info_.compression == 1) return ReadRLE8Row(row, input);
    if (info_.compression == 2) return ReadRLE4Row(row, input);
    const auto kept = static_cast<int32_t>(row_.size());
    if (input.Read(row_.data(), kept) < kept) return false;
    input.Skip(rowSize_ - kept);
    return true;
}

// Always throws. The offset lies after the two bytes that open the run, as they have been read by
// then.
void TFPReaderBMP::BadRun(int32_t row, int64_t column, const TPictureInput& input) const
{
    char offset[17];
    std::snprintf(offset, sizeof offset, "%016llX", static_cast<unsigned long long>(input.Position()));
    throw FPImageException("Bad BMP RLE chunk at row " + std::to_string(row) + ", col " + std::to_string(column) +
                           ", file offset $" + offset);
}

// Carries out a pending delta and tells whether decoding goes on in this row. A delta at column 5
// of read row 2 with dx 3 and dy 2 clears row 2 from column 5, all of row 3 and columns 0 to 7 of
// row 4, then resumes there at column 8.
bool TFPReaderBMP::ApplyDelta(int32_t readIndex, int64_t& column, std::vector<uint8_t>& entries, int64_t rowEntries)
{
    if (deltaRow_ < 0) return true;
    const bool targetRow = deltaRow_ == readIndex;
    // The target column may lie past the row's end, so clearing stops at the row's length.
    const int64_t end = std::min<int64_t>(targetRow ? deltaColumn_ : rowEntries, rowEntries);
    for (int64_t c = column; c < end && c < static_cast<int64_t>(entries.size()); ++c) entries[static_cast<size_t>(c)] = 0;
    if (!targetRow) return false;
    column = deltaColumn_;
    deltaRow_ = deltaColumn_ = -1;
    return true;
}

// Decodes one byte per pixel. A full row doesn't end by itself: an end marker, a delta to a later
// row or the end of the data does that.
bool TFPReaderBMP::ReadRLE8Row(int32_t row, TPictureInput& input)
{
    int64_t column = 0;
    // Counts pixels past the clipped width without storing them, so the column stays true to the
    // file.
    auto put = [&](uint8_t value) {
        if (column < static_cast<int64_t>(row_.size())) row_[static_cast<size_t>(column)] = value;
        ++column;
    };
    while (true) {
        if (!ApplyDelta(readIndex_, column, row_, rowSize_)) return true;
        const int count = input.ReadByte(), value = input.ReadByte();
        if (count < 0 || value < 0) return false;
        if (count > 0) {
            // Checked against the padded length, so at width 10 a run may reach column 12.
            if (column + count > rowSize_) BadRun(row, column, input);
            for (int i = 0; i < count; ++i) put(static_cast<uint8_t>(value));
        } else if (value == 0 || value == 1) {
            return true;
        } else if (value == 2) {
            const int dx = input.ReadByte(), dy = input.ReadByte();
            if (dx < 0 || dy < 0) return false;
            // Only noted here, as it may span several calls; ApplyDelta() acts on it at the top of
            // the loop. Rows count in reading order, hence readIndex_.
            deltaColumn_ = column + dx;
            deltaRow_ = readIndex_ + dy;
        } else {
            if (column + value > rowSize_) BadRun(row, column, input);
            for (int i = 0; i < value; ++i) {
                const int byte = input.ReadByte();
                if (byte < 0) return false;
                put(static_cast<uint8_t>(byte));
            }
            // Literal runs are padded to an even length: 5 pixels take 6 bytes.
            if (value % 2 == 1 && input.ReadByte() < 0) return false;
        }
    }
}

// Works like ReadRLE8Row(), but unpacks to one entry per pixel in nibbles_, because runs can start
// at odd columns, and packs the row at the end.
bool TFPReaderBMP::ReadRLE4Row(int32_t row, TPictureInput& input)
{
    const int64_t rowEntries = 2 * rowSize_;
    nibbles_.assign(2 * row_.size(), 0);
    int64_t column = 0;
    auto put = [&](int nibble) {
        if (column < static_cast<int64_t>(nibbles_.size())) nibbles_[static_cast<size_t>(column)] = static_cast<uint8_t>(nibble);
        ++column;
    };
    bool whole = true;
    while (true) {
        if (!ApplyDelta(readIndex_, column, nibbles_, rowEntries)) break;
        const int count = input.ReadByte(), value = input.ReadByte();
        if (count < 0 || value < 0) {
            whole = false;
            break;
        }
        if (count > 0) {
            if (column + count > rowEntries) BadRun(row, column, input);
            // A run alternates the two halves of its byte: count 5 with 0x3A gives 3, A, 3, A, 3.
            for (int i = 0; i < count; ++i) put(i % 2 == 0 ? value >> 4 : value & 15);
        } else if (value == 0 || value == 1) {
            break;
        } else if (value == 2) {
            const int dx = input.ReadByte(), dy = input.ReadByte();
            if (dx < 0 || dy < 0) {
                whole = false;
                break;
            }
            deltaColumn_ = column + dx;
            deltaRow_ = readIndex_ + dy;
        } else {
            if (column + value > rowEntries) BadRun(row, column, input);
            int bytesRead = 0;
            int byte = 0;
            for (int i = 0; i < value && whole; ++i) {
                // A new byte is needed at each even pixel; the odd one after it uses the low half.
                if (i % 2 == 0) {
                    byte = input.ReadByte();
                    if (byte < 0) whole = false;
                    ++bytesRead;
                }
                if (whole) put(i % 2 == 0 ? byte >> 4 : byte & 15);
            }
            if (!whole) break;
            // The padding goes by bytes, not pixels: 5 pixels take 3 bytes and one of padding, 7
            // take 4 and none.
            if (bytesRead % 2 == 1 && input.ReadByte() < 0) {
                whole = false;
                break;
            }
        }
    }
    // The left pixel goes into the high half, where StoreRow() looks for even x.
    for (size_t i = 0; i < row_.size(); ++i)
        row_[i] = static_cast<uint8_t>((nibbles_[2 * i] << 4) | (nibbles_[2 * i + 1] & 15));
    return whole;
}

// Brings each masked channel to 8 bits and widens it. With 5-bit masks, 0x7C00 shifts to 248 and
// gives a red of 63736.
TFPColor TFPReaderBMP::MaskedColor(uint32_t value) const
{
    uint16_t channel[3];
    for (int i = 0; i < 3; ++i) {
        const uint32_t masked = value & masks_[i];
        // A negative shift count is undefined in C++, so narrow low masks shift left by the
        // opposite value.
        const uint32_t shifted = shifts_[i] >= 0 ? masked >> shifts_[i] : masked << -shifts_[i];
        channel[i] = static_cast<uint16_t>((shifted & 0xFF) * 257);
    }
    return {channel[0], channel[1], channel[2], 65535};
}

void TFPReaderBMP::StoreRow(int32_t row, TPicture& picture)
{
    const uint8_t* bytes = row_.data();
    for (int32_t x = 0; x < width_; ++x) {
        switch (info_.bitCount) {
            // The leftmost pixel is the highest bit: x = 10 reads bit 5 of byte 1.
            case 1: picture.SetPaletteIndex(x, row, (bytes[x / 8] >> (7 - x % 8)) & 1); break;
            case 4: picture.SetPaletteIndex(x, row, x % 2 == 0 ? bytes[x / 2] >> 4 : bytes[x / 2] & 15); break;
            case 8: picture.SetPaletteIndex(x, row, bytes[x]); break;
            case 16: picture.SetColor(x, row, MaskedColor(LE16(bytes + 2 * x))); break;
            case 24: {
                const uint8_t* p = bytes + 3 * x;
                picture.SetColor(x, row, {static_cast<uint16_t>(p[2] * 257), static_cast<uint16_t>(p[1] * 257),
                                          static_cast<uint16_t>(p[0] * 257), 65535});
                break;
            }
            case 32:
                // Without masks the fourth byte goes through TableColor() and sets the fourth
                // channel; with masks that channel is always 65535.
                if (info_.compression == 3)
                    picture.SetColor(x, row, MaskedColor(LE32(bytes + 4 * x)));
                else
                    picture.SetColor(x, row, TableColor(bytes + 4 * x));
                break;
            default: return;
        }
    }
}

}  // namespace vestrel
