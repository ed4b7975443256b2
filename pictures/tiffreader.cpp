// SPDX-License-Identifier: GPL-3.0-or-later
#include "pictures/tiffreader.h"

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace vestrel {

namespace {

// What a strip decodes to, and the error that ended it early, if any.
struct TDecoded {
    std::vector<uint8_t> bytes;
    // Empty unless the decoder itself met an error; a strip that merely ends short is found by the
    // length check in ReadImage, which shows the whole rows in bytes before it raises either.
    std::string error;
};

// The TIFF variant of LZW: codes of 9 to 12 bits, most significant bit
// first, the width growing one code early. Output stops at limit bytes.
TDecoded DecodeLZW(const std::vector<uint8_t>& strip, size_t limit)
{
    TDecoded result;
    result.bytes.reserve(std::min(limit, 2 * strip.size()));
    // A string is its prefix's code plus one last byte, so entries stay small whatever the
    // string's length. first is kept because the next entry ends with the first byte of the
    // current string, and length sizes the output.
    struct TString {
        int32_t prefix;
        uint8_t last;
        uint8_t first;
        uint32_t length;
    };
    std::vector<TString> table;
    table.reserve(4096);
    auto reset = [&] {
        table.clear();
        for (int i = 0; i < 256; ++i) table.push_back({-1, static_cast<uint8_t>(i), static_cast<uint8_t>(i), 1});
        table.push_back({-1, 0, 0, 0});
        table.push_back({-1, 0, 0, 0});
    };
    reset();
    std::vector<uint8_t> scratch;
    auto emit = [&](int32_t code) {
        const uint32_t length = table[static_cast<size_t>(code)].length;
        scratch.resize(length);
        for (uint32_t i = length; i-- > 0;) {
            scratch[i] = table[static_cast<size_t>(code)].last;
            code = table[static_cast<size_t>(code)].prefix;
        }
        // The last string may be longer than what the strip still needs; the excess is cut, so
        // room cannot wrap on a later call.
        const size_t room = limit - result.bytes.size();
        result.bytes.insert(result.bytes.end(), scratch.begin(), scratch.begin() + std::min<size_t>(room, length));
    };
    uint64_t bitPosition = 0;
    int width = 9;
    int32_t previous = -1;
    bool justCleared = false;
    while (result.bytes.size() < limit) {
        const uint64_t byte = bitPosition / 8;
        // Bytes that the code touches: at bit 9 with width 9 the offset is 1, so need is 17 / 8 =
        // 2. The window then holds 16 bits and the shift is 16 - 1 - 9 = 6. At most (7 + 12 + 7) /
        // 8 = 3 bytes are needed, which fit in 32 bits.
        const unsigned need = (bitPosition % 8 + width + 7) / 8;
        if (byte + need > strip.size()) {
            result.error = "LZW stream overrun";
            break;
        }
        uint32_t window = 0;
        for (unsigned i = 0; i < need; ++i) window = (window << 8) | strip[byte + i];
        const unsigned used = need * 8;
        const auto code = static_cast<int32_t>((window >> (used - bitPosition % 8 - width)) & ((1u << width) - 1));
        bitPosition += static_cast<uint64_t>(width);
        if (code == 256) {
            if (justCleared) {
                result.error = "LZW code out of bounds";
                break;
            }
            reset();
            width = 9;
            previous = -1;
            justCleared = true;
            continue;
        }
        if (code == 257) break;
        const auto size = static_cast<int32_t>(table.size());
        // After a reset the first code must be a plain byte, for there is no previous string to
        // extend. Later a code may equal the table's size: it names the entry that is about to be
        // added.
        if (code > size || (previous < 0 && code >= 256) || (code == size && previous < 0)) {
            result.error = "LZW code out of bounds";
            break;
        }
        if (previous >= 0) {
            const TString& prev = table[static_cast<size_t>(previous)];
            // Each new entry is the previous string plus the first byte of the current one. If the
            // code names that very entry, this byte is the previous string's own first: 65 then
            // 258 writes A, adds AA as 258 and writes AA.
            const uint8_t first = code < size ? table[static_cast<size_t>(code)].first : prev.first;
            if (table.size() >= 258 + 3837) {
                result.error = "LZW too many codes";
                break;
            }
            table.push_back({previous, first, prev.first, prev.length + 1});
        }
        emit(code);
        previous = code;
        justCleared = false;
        const size_t added = table.size() - 258;
        // 258 + 253 = 511, 258 + 765 = 1023 and 258 + 1789 = 2047: the width grows when the table
        // is one entry short of what 9, 10 or 11 bits can number. One entry at most is added per
        // code, so the equality tests cannot be jumped over.
        if (added == 253) width = 10;
        else if (added == 765) width = 11;
        else if (added == 1789) width = 12;
    }
    return result;
}

// PackBits: n from 0 to 127 copies n + 1 bytes, -127 to -1 repeats the next
// byte 1 - n times, -128 does nothing. Output stops at limit bytes.
TDecoded DecodePackBits(const std::vector<uint8_t>& strip, size_t limit)
{
    TDecoded result;
    size_t i = 0;
    while (i < strip.size() && result.bytes.size() < limit) {
        // The length byte is signed: 2 copies three bytes, while 254 is read as -2 and repeats the
        // next byte three times.
        const auto n = static_cast<int8_t>(strip[i++]);
        const size_t room = limit - result.bytes.size();
        if (n >= 0) {
            // The count is bounded by what the input still holds and by the space left. i still
            // advances by the full claim, so a run cut off by the end of the strip also ends the
            // loop.
            const size_t count = std::min<size_t>({size_t(n) + 1, strip.size() - i, room});
            result.bytes.insert(result.bytes.end(), strip.begin() + static_cast<ptrdiff_t>(i),
                                strip.begin() + static_cast<ptrdiff_t>(i + count));
            i += size_t(n) + 1;
        } else if (n != -128) {
            if (i >= strip.size()) break;
            result.bytes.insert(result.bytes.end(), std::min<size_t>(size_t(1 - n), room), strip[i++]);
        }
    }
    return result;
}

size_t TypeSize(uint16_t type)
{
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: return 4;
        case 5: case 10: case 12: return 8;
        default: return 0;
    }
}

}  // namespace

// Does not return, and callers rely on it, with no return of their own after a failed check. The
// position is taken from input_, or given as 0 when no input is set.
void TFPReaderTiff::Fail(const std::string& message) const
{
    std::string text = message + " at position " + std::to_string(input_ ? input_->Position() : 0);
    if (tiffPosition_ != 0) text += "(TiffPosition=" + std::to_string(tiffPosition_) + ")";
    throw Exception(text);
}

uint16_t TFPReaderTiff::Read16(const uint8_t* p) const
{
    return bigEndian_ ? BE16(p) : LE16(p);
}

uint32_t TFPReaderTiff::Read32(const uint8_t* p) const
{
    return bigEndian_ ? BE32(p) : LE32(p);
}

void TFPReaderTiff::ReadBytes(void* buffer, size_t count)
{
    if (!input_->ReadAll(buffer, static_cast<int32_t>(count))) Fail("Stream read error");
}

// Offsets in the data count from the start of the TIFF, which need not be the start of the stream.
// The sum is formed in 64 bits and checked first, because the result of Seek is not looked at. An
// offset equal to the size passes here and fails at the next read of a byte.
void TFPReaderTiff::MoveTo(uint64_t offset)
{
    const uint64_t target = static_cast<uint64_t>(tiffPosition_) + offset;
    if (target > static_cast<uint64_t>(input_->Size())) Fail("Offset outside of stream");
    input_->Seek(static_cast<int64_t>(target));
}

// With quick set, a mismatch answers false; otherwise it raises. The byte order has to be known
// before the magic number is read: 2A 00 is 42 only after II, 00 2A only after MM.
bool TFPReaderTiff::ReadHeader(bool quick, uint32_t& firstDirectory)
{
    uint8_t header[8];
    if (!input_->ReadAll(header, 8)) {
        if (quick) return false;
        Fail("Stream read error");
    }
    if (header[0] == 'I' && header[1] == 'I') bigEndian_ = false;
    else if (header[0] == 'M' && header[1] == 'M') bigEndian_ = true;
    else if (quick) return false;
    else Fail("expected II or MM");
    const uint16_t magic = Read16(header + 2);
    if (magic != 42) {
        if (quick) return false;
        Fail("expected 42, because of its deep philosophical impact, but found " + std::to_string(magic));
    }
    firstDirectory = Read32(header + 4);
    return true;
}

bool TFPReaderTiff::CheckFormat(TStream& stream)
{
    const int64_t position = stream.GetPosition();
    bool ok = false;
    try {
        TPictureInput input(stream);
        input_ = &input;
        uint32_t first = 0;
        ok = ReadHeader(true, first) && first != 0;
    } catch (const std::exception&) {
        ok = false;
    }
    // The pointer names a local object, so it is cleared before the method ends. The stream goes
    // back to where it was, because ReadPicture reads the header again and takes that position as
    // the origin of offsets.
    input_ = nullptr;
    stream.Seek(position, TSeekOrigin::Beginning);
    return ok;
}

TFPReaderTiff::TEntry TFPReaderTiff::ReadEntryAt(int64_t position)
{
    input_->Seek(position);
    uint8_t raw[12];
    ReadBytes(raw, 12);
    TEntry entry;
    entry.tag = Read16(raw);
    entry.type = Read16(raw + 2);
    entry.count = Read32(raw + 4);
    // Kept as raw bytes, since their meaning depends on the type and count: up to four bytes of
    // values, or else an offset to them.
    std::memcpy(entry.value, raw + 8, 4);
    entry.position = position;
    return entry;
}

uint32_t TFPReaderTiff::SingleUnsigned(const TEntry& entry)
{
    if (entry.count != 1) Fail("EntryCount=1 expected, but found " + std::to_string(entry.count));
    switch (entry.type) {
        case 1: return entry.value[0];
        // A short fills only the first two of the four bytes in either byte order: in big-endian
        // data 00 03 00 00 is 3, where a 32-bit read would give 196608.
        case 3: return Read16(entry.value);
        case 4: return Read32(entry.value);
        default: Fail("expected single unsigned value, but found type=" + std::to_string(entry.type));
    }
}

int64_t TFPReaderTiff::SingleSigned(const TEntry& entry)
{
    if (entry.count != 1) Fail("EntryCount+1 expected, but found " + std::to_string(entry.count));
    switch (entry.type) {
        case 1: return entry.value[0];
        case 3: return Read16(entry.value);
        case 4: return Read32(entry.value);
        case 6: return static_cast<int8_t>(entry.value[0]);
        case 8: return static_cast<int16_t>(Read16(entry.value));
        case 9: return static_cast<int32_t>(Read32(entry.value));
        default: Fail("expected single signed value, but found type=" + std::to_string(entry.type));
    }
}

std::string TFPReaderTiff::Rational(const TEntry& entry)
{
    if (entry.count != 1) Fail("EntryCount+1 expected, but found " + std::to_string(entry.count));
    if (entry.type == 1 || entry.type == 3 || entry.type == 4) return std::to_string(SingleUnsigned(entry)) + "/1";
    if (entry.type != 5) Fail("expected rational unsigned value, but found type=" + std::to_string(entry.type));
    MoveTo(Read32(entry.value));
    uint8_t raw[8];
    ReadBytes(raw, 8);
    return std::to_string(Read32(raw)) + "/" + std::to_string(Read32(raw + 4));
}

std::string TFPReaderTiff::Text(const TEntry& entry)
{
    if (entry.type != 2) Fail("asciiz expected, but found " + std::to_string(entry.type));
    const size_t length = std::min<size_t>(entry.count, maxTextLength);
    std::string text(length, '\0');
    // The stored count, not the capped length, decides whether the field holds the text or an
    // offset to it.
    if (entry.count <= 4) {
        std::memcpy(text.data(), entry.value, length);
    } else {
        MoveTo(Read32(entry.value));
        ReadBytes(text.data(), length);
    }
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return text;
}

std::vector<uint8_t> TFPReaderTiff::ArrayBytes(const TEntry& entry)
{
    const size_t size = TypeSize(entry.type);
    if (size == 0) Fail("invalid EntryType " + std::to_string(entry.type));
    // Multiplied in 64 bits, so a large count cannot wrap past the limit, which is tested before
    // any memory is taken.
    const uint64_t bytes = uint64_t{entry.count} * size;
    if (bytes > maxArrayBytes) Fail("invalid bytecount");
    std::vector<uint8_t> data(static_cast<size_t>(bytes));
    if (bytes == 0) return data;
    if (bytes <= 4) {
        std::memcpy(data.data(), entry.value, data.size());
    } else {
        MoveTo(Read32(entry.value));
        // The array must lie within the data before it is read.
        if (bytes > static_cast<uint64_t>(input_->Size() - input_->Position())) Fail("Stream read error");
        ReadBytes(data.data(), data.size());
    }
    return data;
}

// Accepts either width, since strip tables occur as 16-bit and as 32-bit values, and widens the
// short ones. The result has exactly count elements, which ReadImage has compared with the number
// of strips.
std::vector<uint32_t> TFPReaderTiff::ShortsOrLongs(const TEntry& entry)
{
    if (entry.type != 3 && entry.type != 4) Fail("only short or long allowed");
    if (entry.type == 3 && entry.count > maxShortValues) Fail("invalid count");
    const std::vector<uint8_t> data = ArrayBytes(entry);
    std::vector<uint32_t> values(entry.count);
    for (uint32_t i = 0; i < entry.count; ++i)
        values[i] = entry.type == 3 ? Read16(data.data() + 2 * i) : Read32(data.data() + 4 * i);
    return values;
}

std::vector<uint16_t> TFPReaderTiff::Shorts(const TEntry& entry)
{
    if (entry.type != 3) Fail("only short allowed, but found " + std::to_string(entry.type));
    const std::vector<uint8_t> data = ArrayBytes(entry);
    std::vector<uint16_t> values(entry.count);
    for (uint32_t i = 0; i < entry.count; ++i) values[i] = Read16(data.data() + 2 * i);
    return values;
}

// Stores a single value at once but, for tags that hold arrays, such as 258 or 273, only the
// entry's position. ReadImage reads those arrays later, when the rest of the directory is known.
// Reading a text or a rational may move the input. Unlisted tags are ignored.
void TFPReaderTiff::ReadEntry(const TEntry& entry, TTiffIDF& d)
{
    auto accept = [&](uint32_t value, std::initializer_list<uint32_t> allowed, const char* message) {
        if (std::find(allowed.begin(), allowed.end(), value) == allowed.end())
            Fail(std::string(message) + std::to_string(value));
        return value;
    };
    auto range = [&](uint32_t value, uint32_t low, uint32_t high, const char* message) {
        if (value < low || value > high) Fail(std::string(message) + std::to_string(value));
        return value;
    };
    switch (entry.tag) {
        case 254: {
            const uint32_t v = SingleUnsigned(entry);
            // Bit flags here, so 3 means both reduced resolution and page; tag 255 below numbers
            // the cases instead, where 2 is reduced resolution and 3 is a page.
            d.reducedResolution = v & 1;
            d.page = v & 2;
            d.mask = v & 4;
            break;
        }
        case 255: {
            const uint32_t v = accept(SingleUnsigned(entry), {1, 2, 3}, "SubFileType expected, but found ");
            d.reducedResolution = v == 2;
            d.page = v == 3;
            break;
        }
        case 256: d.width = SingleUnsigned(entry); break;
        case 257: d.height = SingleUnsigned(entry); break;
        case 258: d.bitsPerSampleEntry = entry.position; break;
        case 259:
            d.compression = accept(SingleUnsigned(entry), {1, 2, 5, 7, 32773, 32946}, "expected Compression, but found ");
            break;
        // The range also matters to ReadImage, which uses this value as an index into tables of
        // six entries.
        case 262: d.photometric = range(SingleUnsigned(entry), 0, 5, "expected PhotometricInterpretation, but found "); break;
        case 263: d.thresholding = range(SingleUnsigned(entry), 1, 3, "expected Treshholding, but found "); break;
        case 264: d.cellWidth = SingleUnsigned(entry); break;
        case 265: d.cellHeight = SingleUnsigned(entry); break;
        case 266: d.fillOrder = range(SingleUnsigned(entry), 1, 2, "expected FillOrder, but found "); break;
        case 269: d.documentName = Text(entry); break;
        case 270: d.imageDescription = Text(entry); break;
        case 271: d.make = Text(entry); break;
        case 272: d.model = Text(entry); break;
        case 273: d.stripOffsetsEntry = entry.position; break;
        case 274: d.orientation = range(SingleUnsigned(entry), 1, 8, "expected Orientation, but found "); break;
        case 277: d.samplesPerPixel = SingleUnsigned(entry); break;
        // Zero is refused because ReadImage divides by this value. The largest value is legal and
        // puts the whole picture in one strip.
        case 278: d.rowsPerStrip = range(SingleUnsigned(entry), 1, UINT32_MAX, "expected RowsPerStrip, but found "); break;
        case 279: d.stripByteCountsEntry = entry.position; break;
        case 282: d.xResolution = Rational(entry); break;
        case 283: d.yResolution = Rational(entry); break;
        case 284: {
            const int64_t v = SingleSigned(entry);
            if (v != 1 && v != 2) Fail("expected PlanarConfiguration, but found " + std::to_string(v));
            d.planarConfiguration = v;
            break;
        }
        case 296: d.resolutionUnit = range(SingleUnsigned(entry), 1, 3, "expected ResolutionUnit, but found "); break;
        case 305: d.software = Text(entry); break;
        case 306: d.dateAndTime = Text(entry); break;
        case 315: d.artist = Text(entry); break;
        case 316: d.hostComputer = Text(entry); break;
        case 317: d.predictor = range(SingleUnsigned(entry), 1, 2, "expected Predictor, but found "); break;
        case 320: d.colorMapEntry = entry.position; break;
        case 338: d.extraSamplesEntry = entry.position; break;
        case 33432: d.copyright = Text(entry); break;
        default: break;
    }
}

uint32_t TFPReaderTiff::ReadDirectory(uint32_t offset, TTiffIDF& directory)
{
    directory = TTiffIDF{};
    MoveTo(offset);
    uint8_t raw[4];
    ReadBytes(raw, 2);
    const uint16_t count = Read16(raw);
    const int64_t first = input_->Position();
    // Each entry is located from first, not read in sequence, because ReadEntry may have moved the
    // input to a text elsewhere. With first at 10 and 12 entries, the next directory's offset lies
    // at 10 + 144 = 154.
    for (uint16_t i = 0; i < count; ++i) ReadEntry(ReadEntryAt(first + 12 * int64_t{i}), directory);
    input_->Seek(first + 12 * int64_t{count});
    ReadBytes(raw, 4);
    const uint32_t next = Read32(raw);
    // ReadPicture has already added this directory's own offset, so a directory that points to
    // itself or to an earlier one ends here; without that the loop there would not stop.
    if (next != 0 && directoriesMet_.count(next)) Fail("endless loop in Image File Descriptors");
    return next;
}

// Reads the header, then follows the chain of directories until an offset of 0. Each one is parsed
// into a fresh TTiffIDF and offered to ReadImage, which decides whether it becomes the picture. A
// later directory can thus replace the pixels of an earlier one, and a failure in it is raised
// after the earlier pixels were set.
void TFPReaderTiff::ReadPicture(TStream& stream, TPicture& picture)
{
    TPictureInput input(stream);
    input_ = &input;
    directoriesMet_.clear();
    bigEndian_ = false;
    firstImage_ = TTiffIDF{};
    tiffPosition_ = input.Position();
    // Clears input_ on each way out, exceptions included, since it points at a local object.
    struct TReset {
        TPictureInput*& input;
        ~TReset() { input = nullptr; }
    } reset{input_};
    uint32_t offset = 0;
    ReadHeader(false, offset);
    TTiffIDF directory;
    for (int index = 0; offset != 0; ++index) {
        directoriesMet_.insert(offset);
        offset = ReadDirectory(offset, directory);
        if (bigEndian_ && directory.samplesPerPixel > 1 && directory.compression == 5) Fail("BigEndian not working");
        ReadImage(directory, index, picture);
    }
}

void TFPReaderTiff::SetExtras(const TTiffIDF& d, TPicture& picture) const
{
    auto& extra = picture.Extra();
    // Entries of an earlier image go first, so a tag missing in this one does not keep an old
    // value; keys without the Tiff prefix are left alone.
    for (auto it = extra.begin(); it != extra.end();) it = it->first.rfind("Tiff", 0) == 0 ? extra.erase(it) : std::next(it);
    extra["TiffPhotoMetricInterpretation"] = std::to_string(d.photometric);
    auto text = [&](const char* key, const std::string& value) {
        if (!value.empty()) extra[key] = value;
    };
    text("TiffArtist", d.artist);
    text("TiffCopyright", d.copyright);
    text("TiffDocumentName", d.documentName);
    text("TiffDateTime", d.dateAndTime);
    text("TiffImageDescription", d.imageDescription);
    extra["TiffOrientation"] = std::to_string(d.orientation >= 1 && d.orientation <= 8 ? d.orientation : 1);
    if (d.resolutionUnit) extra["TiffResolutionUnit"] = std::to_string(d.resolutionUnit);
    text("TiffXResolution", d.xResolution);
    text("TiffYResolution", d.yResolution);
    extra["TiffRedBits"] = std::to_string(d.redBits);
    extra["TiffGreenBits"] = std::to_string(d.greenBits);
    extra["TiffBlueBits"] = std::to_string(d.blueBits);
    extra["TiffGrayBits"] = std::to_string(d.grayBits);
    extra["TiffAlphaBits"] = std::to_string(d.alphaBits);
}

void TFPReaderTiff::ReadImage(TTiffIDF& d, int index, TPicture& picture)
{
    if (d.photometric < 0) Fail("missing PhotometricInterpretation");
    if (d.rowsPerStrip == 0) Fail("missing RowsPerStrip");
    if (d.bitsPerSampleEntry == 0) Fail("missing BitsPerSample");
    if (d.width == 0 || d.height == 0 || d.width > maxSide || d.height > maxSide) return;
    // A later image is taken only while the last one accepted was a reduced version. After a
    // thumbnail and then a full image, a third directory is ignored.
    if (index > 0 && !firstImage_.reducedResolution) return;

    // Rounds up without overflow even for the largest RowsPerStrip: 100 rows at 32 per strip give
    // 99 / 32 + 1 = 4 strips.
    const uint32_t strips = (d.height - 1) / d.rowsPerStrip + 1;
    const TEntry offsetsEntry = d.stripOffsetsEntry ? ReadEntryAt(d.stripOffsetsEntry) : TEntry{};
    const TEntry countsEntry = d.stripByteCountsEntry ? ReadEntryAt(d.stripByteCountsEntry) : TEntry{};
    if (offsetsEntry.count != strips) Fail("number of StripCounts is wrong");
    if (countsEntry.count != strips) Fail("number of StripByteCounts is wrong");
    const std::vector<uint32_t> offsets = ShortsOrLongs(offsetsEntry);
    const std::vector<uint32_t> counts = ShortsOrLongs(countsEntry);

    const std::vector<uint16_t> bits = Shorts(ReadEntryAt(d.bitsPerSampleEntry));
    if (bits.size() != d.samplesPerPixel)
        Fail("Samples=" + std::to_string(bits.size()) + " <> SamplesPerPixel=" + std::to_string(d.samplesPerPixel));
    std::vector<uint16_t> extras;
    if (d.extraSamplesEntry) {
        extras = Shorts(ReadEntryAt(d.extraSamplesEntry));
        if (extras.size() >= bits.size())
            Fail("Samples=" + std::to_string(bits.size()) + " ExtraSampleCnt=" + std::to_string(extras.size()));
    }
    const size_t colorSamples = bits.size() - extras.size();
    static const char* const kSampleMessages[6] = {"gray images expect one sample per pixel, but found ",
                                                   "gray images expect one sample per pixel, but found ",
                                                   "rgb images expect three samples per pixel, but found ",
                                                   "palette images expect one sample per pixel, but found ",
                                                   "mask images expect one sample per pixel, but found ",
                                                   "cmyk images expect four samples per pixel, but found "};
    static const size_t kSamples[6] = {1, 1, 3, 1, 1, 4};
    if (colorSamples != kSamples[d.photometric]) Fail(kSampleMessages[d.photometric] + std::to_string(colorSamples));
    for (const uint16_t b : bits) {
        if (b > 64) Fail("Samples bigger than 64 bit not supported");
        if (b % 8 != 0) Fail("Only samples of 8 and 16 bit supported");
    }
    // Extra samples follow the colour samples, and the value 2 marks one as unassociated alpha;
    // the first such sample is used. In an RGB image with one of them it is sample 3. Other extras
    // are read and ignored.
    int alphaSample = -1;
    for (size_t i = 0; i < extras.size(); ++i)
        if (extras[i] == 2) {
            alphaSample = static_cast<int>(colorSamples + i);
            break;
        }
    d.alphaBits = alphaSample >= 0 ? bits[static_cast<size_t>(alphaSample)] : 0;
    auto channel = [&](uint32_t value, const std::string& message) {
        if (value != 8 && value != 16) Fail(message);
        return value;
    };
    auto alphaOk = [&](const std::string& message) {
        if (d.alphaBits != 0 && d.alphaBits != 8 && d.alphaBits != 16) Fail(message);
    };
    if (d.photometric <= 1) {
        d.grayBits = channel(bits[0], "gray image only supported with gray BitsPerSample 8 or 16");
        alphaOk("gray image only supported with alpha BitsPerSample 8 or 16");
    } else if (d.photometric == 2) {
        d.redBits = channel(bits[0], "RGB image only supported with red BitsPerSample 8 or 16");
        d.greenBits = channel(bits[1], "RGB image only supported with green BitsPerSample 8 or 16");
        d.blueBits = channel(bits[2], "RGB image only supported with blue BitsPerSample 8 or 16");
        alphaOk("RGB image only supported with alpha BitsPerSample 8 or 16");
    } else if (d.photometric == 5) {
        d.redBits = channel(bits[0], "CMYK image only supported with cyan BitsPerSample 8 or 16");
        d.greenBits = channel(bits[1], "CMYK image only supported with magenta BitsPerSample 8 or 16");
        d.blueBits = channel(bits[2], "CMYK image only supported with yellow BitsPerSample 8 or 16");
        channel(bits[3], "CMYK image only supported with black BitsPerSample 8 or 16");
        alphaOk("CMYK image only supported with alpha BitsPerSample 8 or 16");
    }
    uint32_t totalBits = 0;
    for (const uint16_t b : bits) totalBits += b;
    d.bytesPerPixel = totalBits / 8;
    if (d.fillOrder > 1) Fail("FillOrder unsupported: " + std::to_string(d.fillOrder));
    // Photometric 3 and 4 and extras other than alpha have not been held to 8 or 16 bits so far;
    // putRow can read only these two.
    for (const uint16_t b : bits)
        if (b != 8 && b != 16) Fail("SampleBits unsupported: " + std::to_string(b));

    firstImage_ = d;
    SetExtras(d, picture);
    const bool turned = d.orientation >= 5 && d.orientation <= 8;
    // A picture longer than a thumbnail could use keeps every step-th pixel
    // of every step-th row and column.
    const int64_t step = (std::max(d.width, d.height) + int64_t{maxKeptSide} - 1) / maxKeptSide;
    // Rounded up to count the last kept column: 10 columns with a step of 3 keep 0, 3, 6 and 9,
    // and (10 + 2) / 3 = 4. Orientations 5 to 8 swap the axes, so the sides trade places.
    const int64_t keptWidth = (int64_t{turned ? d.height : d.width} + step - 1) / step;
    const int64_t keptHeight = (int64_t{turned ? d.width : d.height} + step - 1) / step;
    picture.SetSize(static_cast<int32_t>(keptWidth), static_cast<int32_t>(keptHeight));

    const size_t rowBytes = (size_t{totalBits} * d.width + 7) / 8;
    const int64_t W = d.width, H = d.height;
    // Maps a stored position to the shown one. In a 3 x 2 image with orientation 6, the stored
    // corner (0, 0) moves to (1, 0) and (2, 1) to (0, 2). Thinning comes after the turn, so it
    // matches the size given to the picture.
    auto place = [&](int64_t x, int64_t y, const TFPColor& color) {
        int64_t px = x, py = y;
        switch (d.orientation) {
            case 2: px = W - 1 - x; break;
            case 3: px = W - 1 - x; py = H - 1 - y; break;
            case 4: py = H - 1 - y; break;
            case 5: px = y; py = x; break;
            case 6: px = H - 1 - y; py = x; break;
            case 7: px = H - 1 - y; py = W - 1 - x; break;
            case 8: px = y; py = W - 1 - x; break;
            default: break;
        }
        if (px % step == 0 && py % step == 0)
            picture.SetColor(static_cast<int32_t>(px / step), static_cast<int32_t>(py / step), color);
    };
    std::vector<uint32_t> samples(bits.size()), previous(bits.size());
    auto putRow = [&](const uint8_t* row, int64_t y) {
        if (d.photometric == 3 || d.photometric == 4)
            Fail("PhotometricInterpretation=" + std::to_string(d.photometric) + " not supported");
        size_t at = 0;
        for (int64_t x = 0; x < W; ++x) {
            for (size_t s = 0; s < bits.size(); ++s) {
                uint32_t v = bits[s] == 8 ? row[at] : Read16(row + at);
                at += bits[s] / 8;
                // Predictor 2 stores differences to the same sample of the pixel to the left,
                // modulo the sample size: 250 + 10 becomes 4 at 8 bits. Each row starts anew. The
                // sum is kept in previous before it is scaled to 16 bits, or the next difference
                // would be added to the wrong value.
                if (d.predictor == 2 && x > 0) v = (v + previous[s]) & (bits[s] == 8 ? 0xFF : 0xFFFF);
                previous[s] = v;
                samples[s] = bits[s] == 8 ? v * 257 : v;
            }
            const uint16_t alpha = alphaSample >= 0 ? static_cast<uint16_t>(samples[static_cast<size_t>(alphaSample)]) : 65535;
            TFPColor color{0, 0, 0, alpha};
            if (d.photometric <= 1) {
                const auto grey = static_cast<uint16_t>(d.photometric == 0 ? 65535 - samples[0] : samples[0]);
                color.red = color.green = color.blue = grey;
            } else if (d.photometric == 2) {
                color.red = static_cast<uint16_t>(samples[0]);
                color.green = static_cast<uint16_t>(samples[1]);
                color.blue = static_cast<uint16_t>(samples[2]);
            } else {
                // Ink and black are both subtracted from full light in signed 64-bit numbers,
                // since the result can fall below zero: 65535 - 40000 - 30000 = -4465 is raised to
                // 0.
                const int64_t k = samples[3];
                color.red = static_cast<uint16_t>(std::max<int64_t>(0, 65535 - int64_t{samples[0]} - k));
                color.green = static_cast<uint16_t>(std::max<int64_t>(0, 65535 - int64_t{samples[1]} - k));
                color.blue = static_cast<uint16_t>(std::max<int64_t>(0, 65535 - int64_t{samples[2]} - k));
            }
            place(x, y, color);
        }
    };

    int64_t y = 0;
    for (uint32_t s = 0; s < strips && y < H; ++s) {
        const uint32_t count = counts[s];
        if (count == 0) continue;
        const int64_t rows = std::min<int64_t>(d.rowsPerStrip, H - y);
        const size_t needed = rowBytes * static_cast<size_t>(rows);
        MoveTo(offsets[s]);
        // A strip that runs past the end of the data is read up to it.
        const auto available = static_cast<uint64_t>(input_->Size() - input_->Position());
        std::vector<uint8_t> strip(static_cast<size_t>(std::min<uint64_t>(count, available)));
        // Raw strips can be cut to the rows they must fill; for compressed ones the decoder
        // applies the same limit to its output instead.
        if (d.compression == 1 && strip.size() > needed) strip.resize(needed);
        ReadBytes(strip.data(), strip.size());
        TDecoded decoded;
        switch (d.compression) {
            case 1: decoded.bytes = std::move(strip); break;
            case 5: decoded = DecodeLZW(strip, needed); break;
            case 32773: decoded = DecodePackBits(strip, needed); break;
            default: Fail("compression " + std::to_string(d.compression) + " not supported yet");
        }
        // The whole rows a short or damaged strip holds are shown first.
        const auto wholeRows = static_cast<int64_t>(rowBytes ? decoded.bytes.size() / rowBytes : 0);
        for (int64_t r = 0; r < std::min(rows, wholeRows); ++r) putRow(decoded.bytes.data() + rowBytes * r, y + r);
        // Raised only after the rows above were shown, and before the length check, since it names
        // the cause of a short strip.
        if (!decoded.error.empty()) Fail(decoded.error);
        if (decoded.bytes.size() < needed)
            Fail("TFPReaderTiff.ReadImage Strip too short ByteCnt=" + std::to_string(decoded.bytes.size()) +
                 " y=" + std::to_string(y) + " expected=" + std::to_string(needed));
        y += rows;
    }
}

}  // namespace vestrel
