// SPDX-License-Identifier: GPL-3.0-or-later
#include "pictures/gifreader.h"

#include <cstring>

#include "core/byteorder.h"

namespace vestrel {

namespace {

// Decodes the first image of a GIF: ReadPicture reads the header and colour tables, passes over
// extensions up to the image descriptor, and sets the size and transparency. DecodeIndices then
// expands the LZW codes into indices_, and StoreIndices turns these into pixels through palette_.
// The steps share their state in members, so the size, the palette and a zeroed indices_ must be
// in place before decoding starts.
constexpr int kTableSize = 4096;

bool SignatureOk(const uint8_t* header)
{
    return std::memcmp(header, "GIF87a", 6) == 0 || std::memcmp(header, "GIF89a", 6) == 0;
}

}  // namespace

bool TFPReaderGif::CheckFormat(TStream& stream)
{
    // The position is put back whatever the outcome, so a reader can start from the same place.
    // Data shorter than the 13-byte header are not taken for a GIF.
    const int64_t position = stream.GetPosition();
    bool ok = false;
    try {
        uint8_t header[13];
        stream.ReadBuffer(header, 13);
        ok = SignatureOk(header);
    } catch (const std::exception&) {
        ok = false;
    }
    stream.Seek(position, TSeekOrigin::Beginning);
    return ok;
}

bool TFPReaderGif::ReadColorTable(TPictureInput& input, int bits)
{
    palette_.Clear();
    // The three size bits hold the exponent less one: 0 gives 2 entries, 7 gives 256.
    const int entries = 1 << (bits + 1);
    for (int i = 0; i < entries; ++i) {
        uint8_t rgb[3];
        if (!input.ReadAll(rgb, 3)) return false;
        // Multiplying by 257 spreads 8 bits over the full 16: 0 stays 0 and 255 becomes 65535.
        palette_.Add({static_cast<uint16_t>(rgb[0] * 257), static_cast<uint16_t>(rgb[1] * 257),
                      static_cast<uint16_t>(rgb[2] * 257), 65535});
    }
    return true;
}

// A size byte of 0 ends the run. With limit 0 the run may be of any length; otherwise reaching the
// limit also returns true, and the caller goes on from there. False means the data ended first.
bool TFPReaderGif::SkipSubBlocks(TPictureInput& input, int limit)
{
    for (int blocks = 0; limit == 0 || blocks < limit; ++blocks) {
        const int size = input.ReadByte();
        if (size <= 0) return size == 0;
        if (!input.Skip(size)) return false;
    }
    return true;
}

int TFPReaderGif::SkipBlock(TPictureInput& input)
{
    const int introducer = input.ReadByte();
    // Any byte but 33 is handed back as it is. ReadPicture stops at 44, 59 or a negative value and
    // passes over the others, each counting towards maxBlocks.
    if (introducer != 33) return introducer;
    const int label = input.ReadByte();
    if (label < 0) return -1;
    switch (label) {
        case 1: {
            const int size = input.ReadByte();
            if (size < 0 || !input.Skip(size) || !SkipSubBlocks(input, 0)) return -1;
            break;
        }
        case 249:
            // The six bytes are the block size, the flags, two of delay, the transparent index and
            // the terminator; ReadPicture uses the flags at 1 and the index at 4.
            if (!input.ReadAll(control_, 6)) return -1;
            controlRead_ = true;
            break;
        case 254:
        case 255:
            // A run of sub-blocks that does not end is given up after the limit.
            if (!SkipSubBlocks(input, maxSubBlocks)) return -1;
            break;
        default: break;
    }
    return input.AtEnd() ? -1 : 0;
}

void TFPReaderGif::ReadPicture(TStream& stream, TPicture& picture)
{
    palette_.Clear();
    indices_.clear();
    controlRead_ = false;
    TPictureInput input(stream);
    if (!input.Seek(0) || !input.ReadAll(header_, 13)) return;
    if ((header_[10] & 0x80) && !ReadColorTable(input, header_[10] & 7)) return;
    int introducer = 0;
    for (int blocks = 0; introducer != 44 && introducer != 59; ++blocks) {
        if (blocks == maxBlocks) return;
        introducer = SkipBlock(input);
        if (introducer < 0) return;
    }
    // The trailer before any image: the file holds none.
    if (introducer == 59) return;
    if (!input.ReadAll(descriptor_, 9)) return;
    // A local table replaces the global one, as ReadColorTable clears the palette first.
    if ((descriptor_[8] & 0x80) && !ReadColorTable(input, descriptor_[8] & 7)) return;

    // Tested only now, so data that end earlier return quietly, while a wrong signature throws.
    if (!SignatureOk(header_)) throw Exception("Unknown/Unsupported GIF image type");
    background_ = header_[11];
    const int32_t width = LE16(descriptor_ + 4), height = LE16(descriptor_ + 6);
    if (width > maxSide || height > maxSide) return;
    width_ = width;
    height_ = height;
    interlaced_ = (descriptor_[8] & 0x40) != 0;
    // Without a graphic control extension, a background index other than 0 is taken as
    // transparent. With one, its flag decides and its index takes the place of background_.
    transparent_ = background_ != 0;
    if (controlRead_) {
        transparent_ = (control_[1] & 1) != 0;
        if (transparent_) background_ = control_[4];
    }
    // The zeros matter: indices the data never supply are shown as palette entry 0 when decoding
    // still counts as whole.
    indices_.assign(static_cast<size_t>(height_ + 1) * static_cast<size_t>(width_), 0);
    if (transparent_) {
        TFPColor color = palette_.Color(background_);
        color.alpha = 0;
        palette_.SetColor(background_, color);
    }
    picture.SetSize(width_, height_);
    const bool whole = DecodeIndices(input);
    StoreIndices(picture, whole ? int64_t{width_} * height_ : decodedIndices_);
}

bool TFPReaderGif::DecodeIndices(TPictureInput& input)
{
    decodedIndices_ = 0;
    const int minCodeSize = input.ReadByte();
    if (minCodeSize < 0) return false;
    // Capping the shift at 13 keeps it defined for any byte read; code sizes of 13 and more then
    // fail the next test.
    const int clear = 1 << std::min(minCodeSize, 13);
    if (clear > kTableSize) return false;
    const int end = clear + 1;
    uint16_t prefix[kTableSize];
    uint8_t suffix[kTableSize] = {};
    uint8_t stack[kTableSize];
    for (int i = 0; i < clear; ++i) suffix[i] = static_cast<uint8_t>(i);
    int codeSize = minCodeSize + 1;
    int nextFree = clear + 2;
    int previous = -1;
    uint8_t previousFirst = 0;
    const int64_t wanted = int64_t{width_} * height_;
    int64_t produced = 0;
    uint32_t bits = 0;
    int bitCount = 0;
    auto output = [&](uint8_t index) {
        // The last string may run past the picture; what is too much is dropped.
        if (produced < wanted) indices_[static_cast<size_t>(produced++)] = index;
    };
    // The data sub-blocks are read as the codes need them.
    int blockLeft = 0;
    while (produced < wanted) {
        if (blockLeft == 0) {
            blockLeft = input.ReadByte();
            if (blockLeft < 0) break;
            if (blockLeft == 0) {
                // A proper terminator counts as whole even if the picture is not full, unlike data
                // that break off.
                decodedIndices_ = produced;
                return true;
            }
        }
        const int byte = input.ReadByte();
        if (byte < 0) break;
        --blockLeft;
        // Codes are packed from the lowest bit up, so new bytes go above the bits left over.
        bits |= static_cast<uint32_t>(byte) << bitCount;
        bitCount += 8;
        while (bitCount >= codeSize && produced < wanted) {
            const int code = static_cast<int>(bits & ((1u << codeSize) - 1));
            bits >>= codeSize;
            bitCount -= codeSize;
            if (code == end || code > nextFree) {
                // The codes of this byte end here; decoding goes on with the next.
                bits = 0;
                bitCount = 0;
                break;
            }
            if (code == clear) {
                codeSize = minCodeSize + 1;
                nextFree = clear + 2;
                previous = -1;
                continue;
            }
            // The first code after a clear has no predecessor, so it is written directly and adds
            // no table entry.
            if (previous < 0) {
                if (code >= kTableSize) return false;
                output(suffix[code]);
                previous = code;
                previousFirst = suffix[code];
                continue;
            }
            int depth = 0;
            int walk = code;
            // The code may name the entry about to be made: the previous string plus its own first
            // index. With clear 4, previous 1 and nextFree 6, code 6 gives 1, 1. The repeated
            // index goes on the stack first because the stack is emptied backwards.
            if (code == nextFree) {
                stack[depth++] = previousFirst;
                walk = previous;
            }
            while (walk >= clear) {
                // Bounds the walk, so a chain of prefixes that never reaches a root ends the
                // decoding instead of overrunning the stack.
                if (walk >= kTableSize || depth >= kTableSize) return false;
                stack[depth++] = suffix[walk];
                walk = prefix[walk];
            }
            if (depth >= kTableSize) return false;
            stack[depth++] = suffix[walk];
            const uint8_t first = stack[depth - 1];
            while (depth > 0) output(stack[--depth]);
            if (nextFree >= kTableSize) return false;
            prefix[nextFree] = static_cast<uint16_t>(previous);
            suffix[nextFree] = first;
            if (nextFree < kTableSize - 1) ++nextFree;
            // Codes widen as soon as the next entry would not fit: from 9 to 10 bits when nextFree
            // reaches 512.
            if (nextFree == (1 << codeSize) && codeSize < 12) ++codeSize;
            previous = code;
            previousFirst = first;
        }
        // Updated after every byte, so the early returns above still leave the count as of the
        // last finished byte.
        decodedIndices_ = produced;
    }
    decodedIndices_ = produced;
    return produced >= wanted;
}

bool TFPReaderGif::StoreIndices(TPicture& picture, int64_t indices)
{
    // Only rows the decoding filled whole are shown.
    const int64_t rows = width_ > 0 ? indices / width_ : 0;
    // Interlaced rows come in four passes; for a height of 10 the order is 0, 8, 4, 2, 6, 1, 3, 5,
    // 7, 9. The indices are read straight on while y jumps.
    static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    int64_t next = 0;
    int64_t stored = 0;
    auto storeRow = [&](int32_t y) {
        for (int32_t x = 0; x < width_; ++x) picture.SetColor(x, y, palette_.Color(indices_[static_cast<size_t>(next++)]));
        ++stored;
    };
    if (!interlaced_) {
        for (int32_t y = 0; y < height_ && stored < rows; ++y) storeRow(y);
        return true;
    }
    // An interlaced picture stops quietly at an index beyond the palette.
    try {
        for (int pass = 0; pass < 4; ++pass)
            for (int32_t y = kStart[pass]; y < height_ && stored < rows; y += kStep[pass]) storeRow(y);
    } catch (const EPictureIndex&) {
        return false;
    }
    return true;
}

}  // namespace vestrel
