// SPDX-License-Identifier: GPL-3.0-or-later
// The readers' caps, messages and quiet ends on pictures made malformed by
// hand from the fixture pictures: each case changes the bytes that show
// one check and nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "core/bufstream.h"
#include "core/byteorder.h"
#include "core/files.h"
#include "pictures/bmpreader.h"
#include "pictures/gifreader.h"
#include "pictures/jpegreader.h"
#include "pictures/picturestest.h"
#include "pictures/pngreader.h"
#include "pictures/tiffreader.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

// Runs picture bytes through the readers and checks what comes out: the error text, its class, the
// picture's size and, where rows survive, the pixels. Helpers walk PNG chunks, GIF blocks, TIFF
// directories and JPEG markers to find the offset of a field, so that a test can patch or splice a
// copy of the bytes. Read turns a thrown exception into result.error, so a test sees the error and
// the partly painted picture together. An empty error means the reader returned normally, which
// can still leave a width of 0, so tests check the size as well.
TReferencePicture Reference(const std::string& picture)
{
    for (const auto& reference : ReferencePictures())
        if (reference.picture == picture) return reference;
    // ADD_FAILURE marks the test as failed but lets it run on, which a function that returns a
    // value needs: the fatal FAIL works in void functions alone.
    ADD_FAILURE() << "no reference for " << picture;
    return {};
}

TReadResult Read(const std::string& picture, const std::string& bytes)
{
    // A bare extension such as "png" serves as the name: with no dot in it, rfind gives npos, npos
    // + 1 wraps to 0, and ReaderFor takes the whole string as the extension.
    auto reader = ReaderFor(picture);
    return ReadPictureBytes(bytes, *reader);
}

// Asks whether rows were written, not what colour they have, so a row painted black counts as
// painted. A picture of height 0 passes too, which is why the callers check the width first.
bool Unpainted(const TPicture& picture)
{
    for (int32_t y = 0; y < picture.Height(); ++y)
        if (picture.RowWritten(y)) return false;
    return true;
}

// PNG chunks as (offset of the length field, length, type).
struct TPngChunk {
    size_t offset;
    uint32_t length;
    std::string type;
};
std::vector<TPngChunk> PngChunks(const std::string& bytes)
{
    std::vector<TPngChunk> chunks;
    // Starts behind the 8-byte signature. A chunk takes 12 bytes besides its data: length, type
    // and checksum, 4 each. A header chunk at 8 with 13 bytes of data puts the next one at 8 + 12
    // + 13 = 33.
    for (size_t at = 8; at + 12 <= bytes.size();) {
        const uint32_t length = BE32(reinterpret_cast<const uint8_t*>(bytes.data() + at));
        chunks.push_back({at, length, bytes.substr(at + 4, 4)});
        // Widened before the sum, since 12 plus a length near the 32-bit limit would wrap and send
        // the walk backwards. A length past the end just stops the loop, with that chunk still in
        // the list.
        at += 12 + size_t{length};
    }
    return chunks;
}
std::string PngChunk(const std::string& type, const std::string& data)
{
    std::string chunk(4, '\0');
    // The length field counts the data alone, without the type or the checksum.
    PutBE32(reinterpret_cast<uint8_t*>(chunk.data()), static_cast<uint32_t>(data.size()));
    // Checksums are never compared, so any will do.
    return chunk + type + data + std::string("\0\0\0\0", 4);
}
// The bytes with a chunk put in right after the header chunk.
std::string WithChunkAfterHeader(const std::string& bytes, const std::string& chunk)
{
    // 33 is the signature of 8 bytes plus the header chunk of 12 + 13. The new chunk thus comes
    // after the size is known and before any pixel data.
    return bytes.substr(0, 33) + chunk + bytes.substr(33);
}

TEST(PngReader, SizeCapsAndChecks)
{
    // Three outcomes by size: 4000 wide raises an error, 2500 wide ends without one but leaves no
    // picture, and 2000 by 2000 is read down to its last row.
    const TReadResult refused = Read("png", PictureBytes("png_4000x10.png"));
    EXPECT_EQ(refused.error, "Wrong image format");
    EXPECT_EQ(refused.errorClass, "FPImageException");
    const TReadResult skipped = Read("png", PictureBytes("png_2500x10.png"));
    EXPECT_EQ(skipped.error, "");
    EXPECT_EQ(skipped.picture.Width(), 0);
    const TReadResult large = Read("png", PictureBytes("png_2000.png"));
    EXPECT_EQ(large.error, "");
    ASSERT_EQ(large.picture.Width(), 2000);
    EXPECT_TRUE(large.picture.RowWritten(1999));

    // The check consumes the signature and the header chunk.
    const std::string bytes = PictureBytes("png_rgb8.png");
    TBufMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    TFPReaderPNG reader;
    EXPECT_TRUE(reader.CheckFormat(stream));
    // A caller that reads on after CheckFormat continues at the chunk behind the header, whose
    // fields are by then held by the reader.
    EXPECT_EQ(stream.GetPosition(), 33);
    EXPECT_EQ(reader.Header().width, 37u);
    EXPECT_EQ(reader.Header().colorType, 2);
}

TEST(PngReader, ChunkRules)
{
    const std::string bytes = PictureBytes("png_rgb8.png");
    const auto reference = ReferencePixels(Reference("png_rgb8.png"));
    const auto chunks = PngChunks(bytes);

    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
        bool painted;
    };
    std::string badChecksums = bytes;
    // The checksum follows 8 bytes of length and type and the data. XOR with a nonzero value
    // changes its first byte whatever it was, so no chunk keeps its old checksum.
    for (const auto& chunk : chunks) badChecksums[chunk.offset + 8 + chunk.length] ^= 0x5A;
    const size_t end = chunks.back().offset;
    // The first letter of a chunk type tells the two unknown chunks apart: upper case marks a
    // critical chunk, lower case one that a reader may skip. The chunk over the limit claims
    // 0x10000000 bytes and has no data of its own; the expected text shows that the limit is
    // tested before the length is held against the stream.
    const std::vector<Case> cases = {
        {"checksums all wrong", badChecksums, "", true},
        {"unknown critical chunk", WithChunkAfterHeader(bytes, PngChunk("ABCD", "xyz")),
         "Critical chunk ABCD not recognized", false},
        {"unknown ancillary chunk", WithChunkAfterHeader(bytes, PngChunk("abCD", "xyz")), "", true},
        {"second header", WithChunkAfterHeader(bytes, PngChunk("IHDR", std::string(13, '\1'))),
         "Second IHDR chunk found", false},
        {"chunk over the limit", WithChunkAfterHeader(bytes, std::string("\x10\0\0\0tEXt", 8)), "Invalid chunklength",
         false},
        {"bytes after the end chunk", bytes + std::string(5000, '\xEE'), "", true},
        // The data are whole, only the end chunk is missing: every row stays.
        {"end chunk cut off", bytes.substr(0, end), "Chunk length exceeds stream length", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TReadResult result = Read("png", c.bytes);
        EXPECT_EQ(result.error, c.error);
        if (*c.error) {
            EXPECT_EQ(result.errorClass, "PNGImageException");
        }
        // Holds for the failing cases too: the header chunk comes before the inserted one, so the
        // picture has its size by the time the reader gives up.
        ASSERT_EQ(result.picture.Width(), 37);
        if (c.painted)
            EXPECT_EQ(ComparePixels(result.picture, reference, false, false), "");
        else
            EXPECT_TRUE(Unpainted(result.picture));
    }
}

TEST(PngReader, TransparentRgbColourAndPaletteAlpha)
{
    const std::string bytes = PictureBytes("png_rgb8.png");
    const auto reference = ReferencePixels(Reference("png_rgb8.png"));
    // Taking the key from the first pixel ensures that at least one pixel of the picture matches
    // it.
    const TFPColor key = reference[0];
    std::string trns(6, '\0');
    // A tRNS chunk for RGB holds three two-byte samples even when the picture has 8 bits a sample.
    // The shift brings the 16-bit reference back to 8 bits: 0xABAB becomes 0xAB, stored as 00 AB.
    PutBE16(reinterpret_cast<uint8_t*>(trns.data()), key.red >> 8);
    PutBE16(reinterpret_cast<uint8_t*>(trns.data() + 2), key.green >> 8);
    PutBE16(reinterpret_cast<uint8_t*>(trns.data() + 4), key.blue >> 8);
    const TReadResult result = Read("png", WithChunkAfterHeader(bytes, PngChunk("tRNS", trns)));
    ASSERT_EQ(result.error, "");
    int transparent = 0;
    for (int32_t y = 0; y < 23; ++y)
        for (int32_t x = 0; x < 37; ++x) {
            const TFPColor ours = result.picture.Color(x, y);
            const TFPColor theirs = reference[static_cast<size_t>(y) * 37 + x];
            // Compares colour without alpha, because the reference was made from the picture
            // without the tRNS chunk.
            const bool isKey = theirs.red == key.red && theirs.green == key.green && theirs.blue == key.blue;
            EXPECT_EQ(ours.alpha, isKey ? 0 : 65535) << x << "," << y;
            transparent += isKey;
        }
    EXPECT_GT(transparent, 0);

    // Palette alpha bytes 128 and 0 on the first two entries; more alpha
    // bytes than entries end the reading.
    const std::string palette = PictureBytes("png_palette2.png");
    const auto paletteChunks = PngChunks(palette);
    const auto plte = std::find_if(paletteChunks.begin(), paletteChunks.end(), [](auto& c) { return c.type == "PLTE"; });
    ASSERT_NE(plte, paletteChunks.end());
    // The alpha chunk refers to palette entries, so it has to stand behind the palette chunk and
    // not right after the header as in the RGB case.
    const size_t afterPalette = plte->offset + 12 + plte->length;
    const std::string withAlpha =
        palette.substr(0, afterPalette) + PngChunk("tRNS", std::string("\x80\0", 2)) + palette.substr(afterPalette);
    const TReadResult alpha = Read("png", withAlpha);
    ASSERT_EQ(alpha.error, "");
    const auto paletteReference = ReferencePixels(Reference("png_palette2.png"));
    std::set<uint16_t> alphas;
    for (int32_t y = 0; y < 23; ++y)
        for (int32_t x = 0; x < 37; ++x) alphas.insert(alpha.picture.Color(x, y).alpha);
    // 128 widened to 16 bits is 128 * 257 = 32896. Finding both this and 0 shows that the two
    // patched entries are really used by pixels.
    EXPECT_TRUE(alphas.count(32896));
    EXPECT_TRUE(alphas.count(0));
    // A palette entry is 3 bytes, so length / 3 is the number of entries and one alpha byte more
    // is the smallest excess: 12 bytes make 4 entries, and 5 alpha bytes are too many.
    const std::string tooMany = palette.substr(0, afterPalette) + PngChunk("tRNS", std::string(plte->length / 3 + 1, '\1')) +
                                palette.substr(afterPalette);
    EXPECT_EQ(Read("png", tooMany).error, "To much alpha values for palette");
}

// The offset of a GIF's first image descriptor and of the minimum code size
// behind it (after a local colour table, when there is one).
struct TGifLayout {
    // A control of 0 means that no graphic control extension came before the image; offset 0
    // belongs to the signature, so it can't be a real position.
    size_t descriptor = 0, codeSize = 0, control = 0;
};
TGifLayout GifLayout(const std::string& bytes)
{
    TGifLayout layout;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    // 13 bytes of signature and screen descriptor, then the global colour table if the top bit of
    // byte 10 is set. Its low three bits n stand for 2 << n entries of 3 bytes: n = 1 gives 4
    // entries, 12 bytes, and the blocks start at 25.
    size_t at = 13 + ((p[10] & 0x80) ? 3 * (2u << (p[10] & 7)) : 0);
    // Steps over the extensions before the image: two bytes of introducer and label, then
    // sub-blocks that each start with their length, up to one of length 0. Relies on a well-formed
    // file with an image in it.
    while (p[at] == 0x21) {
        if (p[at + 1] == 0xF9) layout.control = at;
        at += 2;
        while (p[at] != 0) at += 1 + p[at];
        ++at;
    }
    layout.descriptor = at;
    // The image descriptor is 10 bytes long, and its last byte holds the local table's flag and
    // size in the same bits as the global one.
    layout.codeSize = at + 10 + ((p[at + 9] & 0x80) ? 3 * (2u << (p[at + 9] & 7)) : 0);
    return layout;
}

TEST(GifReader, QuietEndsAndTransparency)
{
    const std::string plain = PictureBytes("gif_plain.gif");
    const TGifLayout layout = GifLayout(plain);
    {
        std::string wide = plain;
        // The width stands 5 bytes into the descriptor, after the separator and the two-byte left
        // and top positions. At 2001 the reading ends without an error and without a size.
        PutLE16(reinterpret_cast<uint8_t*>(wide.data() + layout.descriptor + 5), 2001);
        const TReadResult result = Read("gif", wide);
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(result.picture.Width(), 0);
    }
    {
        std::string codes = plain;
        // GIF codes have at most 12 bits, so a minimum code size of 13 can't be decoded. Unlike
        // the width case, the picture already has its size here and just stays unpainted.
        codes[layout.codeSize] = 13;
        const TReadResult result = Read("gif", codes);
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(result.picture.Width(), 37);
        EXPECT_TRUE(Unpainted(result.picture));
    }
    {
        std::string version = plain;
        // Turns the version into 88a, whichever of 87a and 89a it was, so the signature check
        // fails.
        version[4] = '8';
        EXPECT_EQ(Read("gif", version).error, "Wrong image format");
    }
    // A background index of 3 makes palette entry 3 transparent only when no
    // graphic control extension says otherwise.
    const auto reference = ReferencePixels(Reference("gif_plain.gif"));
    // The global table starts at 13 and entry 3 at 3 * 3 = 9 within it. Times 257 spreads 8 bits
    // over 16, so 255 becomes 65535, the same scale as the reference.
    const auto* table = reinterpret_cast<const uint8_t*>(plain.data() + 13);
    const TFPColor entry3{static_cast<uint16_t>(table[9] * 257), static_cast<uint16_t>(table[10] * 257),
                          static_cast<uint16_t>(table[11] * 257), 65535};
    std::string background = plain;
    background[11] = 3;
    // Without this check a file lacking the extension would have 8 bytes cut from its very start
    // by the next line.
    ASSERT_NE(layout.control, 0u);
    // A graphic control extension is 8 bytes: introducer, label, block length, 4 bytes of data and
    // the closing 0.
    const std::string withoutControl = background.substr(0, layout.control) + background.substr(layout.control + 8);
    int transparent = 0;
    for (const auto& [bytes, expectTransparency] :
         std::vector<std::pair<std::string, bool>>{{withoutControl, true}, {background, false}}) {
        const TReadResult result = Read("gif", bytes);
        ASSERT_EQ(result.error, "");
        for (size_t i = 0; i < reference.size(); ++i) {
            const bool isEntry3 = reference[i].red == entry3.red && reference[i].green == entry3.green &&
                                  reference[i].blue == entry3.blue;
            // The reference is one run of rows of 37 pixels, so index 40 is pixel 3 of row 1.
            const TFPColor ours = result.picture.Color(static_cast<int32_t>(i % 37), static_cast<int32_t>(i / 37));
            EXPECT_EQ(ours.alpha, expectTransparency && isEntry3 ? 0 : 65535) << i;
            transparent += expectTransparency && isEntry3;
        }
    }
    // Guards against a loop that proves nothing because no pixel has the colour of entry 3.
    EXPECT_GT(transparent, 0);
}

TEST(GifReader, EndlessCommentIsGivenUp)
{
    const std::string plain = PictureBytes("gif_plain.gif");
    // The end of the global table, the first place where an extension may stand.
    const size_t table = 13 + 3 * (2u << (plain[10] & 7));
    std::string comment = "\x21\xFE";
    // Each pass adds a sub-block of one byte. The "c" is a literal of its own because "\x01c"
    // would be read as the single byte 0x1C. With introducer, label and closing 0 the comment has
    // 2 + 2200 + 1 = 2203 bytes.
    for (int i = 0; i < 1100; ++i) comment += std::string("\x01", 1) + "c";
    comment += std::string("\0", 1);
    const TReadResult result = Read("gif", plain.substr(0, table) + comment + plain.substr(table));
    EXPECT_EQ(result.error, "");
    // The image after the long comment has to come out whole, not merely without an error.
    EXPECT_EQ(ComparePixels(result.picture, ReferencePixels(Reference("gif_plain.gif")), false, false), "");
}

// A little-endian TIFF's entries: tag to the offset of its 12 bytes.
std::map<uint16_t, size_t> TiffEntries(const std::string& bytes, size_t& nextOffsetField)
{
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    // The header holds the directory's offset at byte 4. The directory is a two-byte count, the
    // 12-byte entries and a four-byte offset of the next directory: with 10 entries at 8, that
    // last field is at 8 + 2 + 120 = 130.
    const uint32_t directory = LE32(p + 4);
    const uint16_t count = LE16(p + directory);
    std::map<uint16_t, size_t> entries;
    for (uint16_t i = 0; i < count; ++i) entries[LE16(p + directory + 2 + 12 * i)] = directory + 2 + 12 * i;
    nextOffsetField = directory + 2 + 12 * size_t{count};
    return entries;
}

TEST(TiffReader, DirectoryErrorsAndCaps)
{
    const std::string bytes = PictureBytes("tiff_none_L.tif");
    size_t next = 0;
    auto entries = TiffEntries(bytes, next);
    const uint32_t directory = LE32(reinterpret_cast<const uint8_t*>(bytes.data() + 4));
    // Patches a fresh copy, so the cases don't add up. The value of an entry starts 8 bytes into
    // it, and a two-byte value sits in the first half of that field when the file is
    // little-endian.
    auto patched = [&](size_t offset, uint32_t value, int width) {
        std::string copy = bytes;
        if (width == 2) PutLE16(reinterpret_cast<uint8_t*>(copy.data() + offset), static_cast<uint16_t>(value));
        else PutLE32(reinterpret_cast<uint8_t*>(copy.data() + offset), value);
        return copy;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* errorStart;
    };
    // The numbers are TIFF tags: 274 orientation, 259 compression, 277 samples per pixel. The last
    // case sets 277 to 1 while the rest of the directory still describes 3 samples, and the reader
    // reports the disagreement.
    const std::vector<Case> cases = {
        {"directory pointing to itself", patched(next, directory, 4), "endless loop in Image File Descriptors at position "},
        {"no byte order", patched(0, 0x5858, 2), "Wrong image format"},
        {"orientation 9", patched(entries.at(274) + 8, 9, 2), "expected Orientation, but found 9 at position "},
        {"compression 6", patched(entries.at(259) + 8, 6, 2), "expected Compression, but found 6"},
        {"ten bits a sample", patched(entries.at(277) + 8, 1, 2), "Samples=3 <> SamplesPerPixel=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TReadResult result = Read("tif", c.bytes);
        // rfind with position 0 can match at the start alone, so this tests for a prefix. The rest
        // of such a message may hold a position, which depends on the fixture.
        EXPECT_EQ(result.error.rfind(c.errorStart, 0), 0u) << result.error;
        EXPECT_EQ(result.picture.Width(), 0);
    }
    // Tag 256 is the width. Too wide a picture ends quietly, unlike the broken directories above.
    const TReadResult wide = Read("tif", patched(entries.at(256) + 8, 9000, 2));
    EXPECT_EQ(wide.error, "");
    EXPECT_EQ(wide.picture.Width(), 0);

    const TReadResult bigEndianLzw = Read("tif", PictureBytes("tiff_lzw_B.tif"));
    EXPECT_EQ(bigEndianLzw.error.rfind("BigEndian not working at position ", 0), 0u) << bigEndianLzw.error;
    EXPECT_EQ(bigEndianLzw.picture.Width(), 0);
}

TEST(TiffReader, ShortStripOfAnEmbeddedTiffNamesItsPlace)
{
    // Strips of 5 rows; the third is made one byte short.
    const std::string bytes = PictureBytes("tiff_none_L.tif");
    size_t next = 0;
    const auto entries = TiffEntries(bytes, next);
    const auto* entry = reinterpret_cast<const uint8_t*>(bytes.data() + entries.at(279));
    // Type 3 means two-byte values. The 23 rows make 5 strips, and 5 such counts don't fit the
    // entry's 4 bytes, so its value field is the offset of the list and the third count is 4 bytes
    // into it.
    ASSERT_EQ(LE16(entry + 2), 3);
    std::string copy = bytes;
    const uint32_t counts = LE32(entry + 8);
    const uint16_t third = LE16(reinterpret_cast<const uint8_t*>(copy.data() + counts + 4));
    PutLE16(reinterpret_cast<uint8_t*>(copy.data() + counts + 4), static_cast<uint16_t>(third - 1));
    // Offsets inside a TIFF count from its own start. With 1000 bytes in front, a reader that took
    // them from the start of the stream would land in the filler.
    const std::string embedded = std::string(1000, 'x') + copy;
    TBufMemoryStream stream(embedded.data(), static_cast<int64_t>(embedded.size()));
    stream.SetPosition(1000);
    TFPReaderTiff reader;
    const TReadResult result = ReadPictureStream(stream, reader);
    const std::string expected = "TFPReaderTiff.ReadImage Strip too short ByteCnt=" + std::to_string(third - 1) +
                                 " y=10 expected=" + std::to_string(third);
    EXPECT_EQ(result.error.rfind(expected, 0), 0u) << result.error;
    // 19 is the length of the expected ending, which gives the place of the TIFF within the
    // stream.
    EXPECT_EQ(result.error.substr(result.error.size() - 19), "(TiffPosition=1000)");
    // The two strips before stay, and the whole rows of the short one.
    for (int32_t y = 0; y < 23; ++y) EXPECT_EQ(result.picture.RowWritten(y), y < 14) << y;
    // The third strip covers rows 10 to 14. One byte less spoils row 14 alone, so rows 0 to 13 are
    // compared and the unwritten ones passed over.
    EXPECT_EQ(ComparePixels(result.picture, ReferencePixels(Reference("tiff_none_L.tif")), false, true), "");
}

TEST(TiffReader, WhiteIsZeroAndTexts)
{
    const std::string bytes = PictureBytes("tiff_grey_none_L.tif");
    size_t next = 0;
    const auto entries = TiffEntries(bytes, next);
    std::string inverted = bytes;
    // Tag 262 tells how grey values are meant: 0 makes white the zero, 1 makes black the zero.
    // With the samples untouched, each pixel must come out as 65535 less its reference.
    PutLE16(reinterpret_cast<uint8_t*>(inverted.data() + entries.at(262) + 8), 0);
    const TReadResult result = Read("tif", inverted);
    ASSERT_EQ(result.error, "");
    const auto reference = ReferencePixels(Reference("tiff_grey_none_L.tif"));
    for (size_t i = 0; i < reference.size(); ++i)
        ASSERT_EQ(result.picture.Color(static_cast<int32_t>(i % 37), static_cast<int32_t>(i / 37)).red,
                  65535 - reference[i].red);

    // An artist of three characters sits in the entry itself.
    TempDir dir;
    const auto copy = dir / "artist.tif";
    WriteWholeFile(copy, bytes);
    // With its closing zero byte the text takes 4 bytes, just what an entry's value field can
    // hold; a longer one would be stored elsewhere in the file.
    ASSERT_EQ(RunTool({"exiftool", "-q", "-overwrite_original", "-Artist=abc", copy.string()}).exitCode, 0);
    const TReadResult texts = Read("tif", ReadWholeFile(copy));
    ASSERT_EQ(texts.error, "");
    EXPECT_EQ(texts.picture.Extra().at("TiffArtist"), "abc");
    // Still 1, since the tool worked on the original bytes and not on the inverted copy.
    EXPECT_EQ(texts.picture.Extra().at("TiffPhotoMetricInterpretation"), "1");
}

TEST(TiffReader, LongPictureKeepsEverySecondPixel)
{
    const TReadResult result = Read("tif", PictureBytes("tiff_wide.tif"));
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.picture.Width(), 1500);
    ASSERT_EQ(result.picture.Height(), 10);
    // Halving drops pixels and doesn't average them, so exact equality with the full-size
    // reference is right. Pixel (3, 1) is compared with column 6 of row 2, index 2 * 3000 + 6 =
    // 6006.
    const auto whole = ReferencePixels({"tiff_wide.tif", "tiff_wide.tif.rgba16", 3000, 20, "rgba16"});
    ASSERT_EQ(whole.size(), 3000u * 20);
    for (int32_t y = 0; y < 10; ++y)
        for (int32_t x = 0; x < 1500; ++x)
            ASSERT_EQ(result.picture.Color(x, y), whole[static_cast<size_t>(2 * y) * 3000 + 2 * x]) << x << "," << y;
}

TEST(BmpReader, HeaderChecksAndColourCounts)
{
    const std::string bytes = PictureBytes("bmp_8.bmp");
    auto patched = [&](size_t offset, uint32_t value) {
        std::string copy = bytes;
        PutLE32(reinterpret_cast<uint8_t*>(copy.data() + offset), value);
        return copy;
    };
    const auto reference = ReferencePixels(Reference("bmp_8.bmp"));
    // Offset 46 is the number of colours used. 300 is more than 8 bits can address and is cut to
    // 256.
    const TReadResult many = Read("bmp", patched(46, 300));
    EXPECT_EQ(many.error, "");
    EXPECT_EQ(many.picture.Palette().Count(), 256);
    const TReadResult few = Read("bmp", patched(46, 16));
    // With 16 entries the pixel data still hold indexes from 16 up, and the first of them ends the
    // reading; the palette read before stays in the picture.
    EXPECT_EQ(few.errorClass, "EPictureIndex") << few.error;
    EXPECT_EQ(few.picture.Palette().Count(), 16);

    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    std::string rle = PictureBytes("bmp_rle8.bmp");
    std::string topDownRle = rle;
    // Offset 22 is the height, and a negative one means that rows are stored from the top. -23
    // keeps the number of rows, so the direction is the sole change.
    PutLE32(reinterpret_cast<uint8_t*>(topDownRle.data() + 22), static_cast<uint32_t>(-23));
    // Offset 30 is the compression and 18 the width. Sizes that make no picture end quietly, while
    // a compression that doesn't fit raises an error; both leave the width at 0.
    const std::vector<Case> cases = {
        {"RLE4 at 8 bits", patched(30, 2), "Bad BMP compression mode"},
        {"compression 4", patched(30, 4), "Bad BMP compression mode"},
        {"top-down RLE8", topDownRle, "Top-down bitmaps cannot be compressed"},
        {"width 0", patched(18, 0), ""},
        {"negative width", patched(18, static_cast<uint32_t>(-5)), ""},
        {"height 0", patched(22, 0), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TReadResult result = Read("bmp", c.bytes);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.picture.Width(), 0);
    }
}

TEST(BmpReader, RunPastTheRowNamesItsPlace)
{
    std::string rle = PictureBytes("bmp_rle8.bmp");
    const uint32_t data = LE32(reinterpret_cast<const uint8_t*>(rle.data() + 10));
    // The first byte of RLE8 data is a run length. 255 pixels can't fit a row of 37, so the very
    // first pair fails.
    rle[data] = '\xFF';
    const TReadResult result = Read("bmp", rle);
    EXPECT_EQ(result.errorClass, "FPImageException");
    // Rows are stored from the bottom, so the first one is row 22 of 23. The reported offset lies
    // behind the two bytes of the pair: data at 1078 gives 1080, printed as 0000000000000438.
    EXPECT_EQ(result.error, "Bad BMP RLE chunk at row 22, col 0, file offset $" +
                                [&] {
                                    char hex[17];
                                    std::snprintf(hex, sizeof hex, "%016X", data + 2);
                                    return std::string(hex);
                                }());
    EXPECT_EQ(result.picture.Width(), 37);
}

TEST(BmpReader, WideAndTallPicturesAreCutNotSheared)
{
    for (const char* name : {"bmp_wide.bmp", "bmp_tall.bmp"}) {
        SCOPED_TRACE(name);
        const TReadResult result = Read("bmp", PictureBytes(name));
        ASSERT_EQ(result.error, "");
        // The sizes may be 0 because ReferencePixels doesn't look at them; ComparePixels holds the
        // number of pixels against the picture's own size.
        const TReferencePicture reference{name, std::string(name) + ".rgba16", 0, 0, "rgba16"};
        EXPECT_EQ(ComparePixels(result.picture, ReferencePixels(reference), false, false), "");
    }
}

TEST(JpegReader, EmptyForeignAndPositionedStreams)
{
    const TReadResult empty = Read("jpg", "");
    EXPECT_EQ(empty.error, "");
    EXPECT_EQ(empty.picture.Width(), 0);
    const TReadResult foreign = Read("jpg", PictureBytes("png_rgb8.png"));
    EXPECT_EQ(foreign.error, "JPEG error");
    EXPECT_EQ(foreign.picture.Width(), 0);

    // A memory stream is decoded from its first byte, a file stream from
    // where it stands.
    const std::string bytes = PictureBytes("jpeg_rgb.jpg");
    const auto reference = ReferencePixels(Reference("jpeg_rgb.jpg"));
    TMemoryStream memory;
    memory.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    // Placed in the middle on purpose: a reader that went on from here would miss the start of the
    // file.
    memory.SetPosition(static_cast<int64_t>(bytes.size() / 2));
    TFPReaderJPEG memoryReader;
    const TReadResult fromMemory = ReadPictureStream(memory, memoryReader);
    EXPECT_EQ(fromMemory.error, "");
    EXPECT_EQ(ComparePixels(fromMemory.picture, reference, true, false), "");
    TempDir dir;
    WriteWholeFile(dir / "behind.bin", std::string(100, '\x55') + bytes);
    TFileStreamUNC file((dir / "behind.bin").string(), fmOpenRead);
    file.SetPosition(100);
    TFPReaderJPEG fileReader;
    const TReadResult fromFile = ReadPictureStream(file, fileReader);
    EXPECT_EQ(fromFile.error, "");
    EXPECT_EQ(ComparePixels(fromFile.picture, reference, true, false), "");
}

TEST(JpegReader, HeaderFieldsAndScaledSize)
{
    struct Case {
        const char* picture;
        int32_t width, height, decodedWidth;
        bool grey, multiScan;
    };
    // The reader reports the size from the header, the picture the size after scaling: 1200 by 900
    // is decoded at a quarter, 300 wide, and the small ones at full size.
    for (const Case c : {Case{"jpeg_large.jpg", 1200, 900, 300, false, false},
                         Case{"jpeg_grey.jpg", 37, 23, 37, true, false},
                         Case{"jpeg_progressive.jpg", 37, 23, 37, false, true}}) {
        SCOPED_TRACE(c.picture);
        const std::string bytes = PictureBytes(c.picture);
        TBufMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
        TFPReaderJPEG reader;
        const TReadResult result = ReadPictureStream(stream, reader);
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(reader.Width(), c.width);
        EXPECT_EQ(reader.Height(), c.height);
        EXPECT_EQ(result.picture.Width(), c.decodedWidth);
        EXPECT_EQ(reader.Grey(), c.grey);
        EXPECT_EQ(reader.MultiScan(), c.multiScan);
    }
}

// The picture with the size of its start-of-frame marker replaced.
std::string ClaimingSize(std::string bytes, uint16_t width, uint16_t height)
{
    // Begins after the two-byte start marker. The frame header has marker, length, precision,
    // height and width in 2 + 2 + 1 + 2 + 2 = 9 bytes, with the height before the width. 0xC0 is a
    // baseline frame, 0xC2 a progressive one.
    for (size_t at = 2; at + 9 <= bytes.size(); ++at) {
        const auto marker = static_cast<uint8_t>(bytes[at + 1]);
        if (bytes[at] != '\xFF' || (marker != 0xC0 && marker != 0xC2)) continue;
        PutBE16(reinterpret_cast<uint8_t*>(bytes.data() + at + 5), height);
        PutBE16(reinterpret_cast<uint8_t*>(bytes.data() + at + 7), width);
        return bytes;
    }
    ADD_FAILURE() << "no start-of-frame marker";
    return bytes;
}

TEST(JpegReader, APictureIsRefusedBeforeDecodingWhenItsClaimedSizeNeedsTooMuch)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool refused;
    };
    const std::string progressive = PictureBytes("jpeg_progressive.jpg");
    // A progressive file needs the coefficients of the whole picture in memory, so 48 million
    // claimed pixels are refused and 12 million pass. The baseline claim comes to 4225 million.
    const std::vector<Case> cases{
        // A fuzzer's find: about 1 GB of coefficients for a thumbnail.
        {"fuzz regression", ReadWholeFile(std::string(VESTREL_SOURCE_DIR) +
                                          "/fuzz/regressions/jpegreader/progressive-claims-63766x10021"),
         true},
        {"progressive 8000x6000", ClaimingSize(progressive, 8000, 6000), true},
        {"progressive 4000x3000", ClaimingSize(progressive, 4000, 3000), false},
        // One scan needs rows only, but not more pixels than any camera makes.
        {"baseline 65000x65000", ClaimingSize(PictureBytes("jpeg_large.jpg"), 65000, 65000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TBufMemoryStream stream(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
        TFPReaderJPEG reader;
        const TReadResult result = ReadPictureStream(stream, reader);
        EXPECT_EQ(result.error, c.refused ? "JPEG error" : "");
        // Refused from the header: not a pixel of the picture was made.
        if (c.refused) EXPECT_EQ(result.picture.Width(), 0);
        // The claimed 4000 is decoded at an eighth, hence 500, although the data behind the header
        // belong to a much smaller picture.
        if (!c.refused) EXPECT_EQ(result.picture.Width(), 500);
        // The claimed size is kept in the reader even when the picture is refused.
        EXPECT_GT(reader.Width(), 0);
    }
}

TEST(JpegReader, ScaleKeepsAThumbnailsWorth)
{
    struct Case {
        int64_t width, height;
        int denominator;
    };
    // The expected values fit one rule: the largest of 1, 2, 4 and 8 that leaves the longer side,
    // rounded up, at 260 or more. 2079 / 8 rounds up to 260 and gives 8; 2072 / 8 is 259, so 4 is
    // taken. Likewise 519 gives 2 and 518 gives 1.
    for (const Case c : std::vector<Case>{{4000, 3000, 8}, {3000, 4000, 8}, {2079, 100, 8}, {2072, 10, 4},
                                          {1200, 900, 4}, {519, 519, 2}, {518, 518, 1}, {1040, 300, 4}, {100, 50, 1}}) {
        EXPECT_EQ(TFPReaderJPEG::ScaleDenominator(c.width, c.height), c.denominator) << c.width << "x" << c.height;
    }
}

TEST(JpegReader, PanoramaKeepsEverySecondPixelOfTheEighth)
{
    const TReadResult result = Read("jpg", PictureBytes("jpeg_panorama.jpg"));
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.picture.Width(), 1250);
    ASSERT_EQ(result.picture.Height(), 7);
    // The reference is the picture at an eighth, 2500 by 13. Taking columns and rows 0, 2, 4 and
    // so on leaves 1250 by 7, the last row being row 12 of the reference.
    const TReferencePicture reference{"jpeg_panorama.jpg", "jpeg_panorama.jpg.pnm", 2500, 13, "pnm"};
    const auto eighth = ReferencePixels(reference);
    ASSERT_EQ(eighth.size(), 2500u * 13);
    for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 1250; ++x) {
            const TFPColor ours = result.picture.Color(x, y);
            const TFPColor theirs = eighth[static_cast<size_t>(2 * y) * 2500 + 2 * x];
            ASSERT_EQ(ours.red >> 8, theirs.red >> 8) << x << "," << y;
            ASSERT_EQ(ours.blue >> 8, theirs.blue >> 8) << x << "," << y;
        }
}

TEST(JpegReader, CmykPixelsFollowTheInkRule)
{
    const TReadResult result = Read("jpg", PictureBytes("jpeg_cmyk_patches.jpg"));
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.picture.Width(), 32);
    // 200, 100, 50, 0 less their smallest: 150, 50, 0. 100, 100, 100, 200:
    // the smallest is cut to 255 - 200, leaving 45 each.
    struct Case {
        int32_t x;
        int red, green, blue;
    };
    for (const Case c : {Case{8, 150, 50, 0}, Case{24, 45, 45, 45}}) {
        const TFPColor ours = result.picture.Color(c.x, 8);
        // The tolerance of 1 allows for the loss in JPEG coding.
        EXPECT_NEAR(ours.red / 256, c.red, 1) << c.x;
        EXPECT_NEAR(ours.green / 256, c.green, 1) << c.x;
        EXPECT_NEAR(ours.blue / 256, c.blue, 1) << c.x;
        // The 8-bit value sits in the high byte with a low byte of 0, so 150 is 38400 and not 150
        // * 257 = 38550 as in the GIF test.
        EXPECT_EQ(ours.red % 256, 0);
        EXPECT_EQ(ours.alpha, 65535);
    }
}

TEST(Picture, RowsArePaidForOnlyWhenWritten)
{
    TPicture picture;
    // 64 million pixels of four 16-bit samples would take 512 MB if the rows were all made at
    // once. An unwritten row reads as the default colour.
    picture.SetSize(8000, 8000);
    EXPECT_FALSE(picture.RowWritten(7999));
    EXPECT_EQ(picture.Color(7999, 7999), TFPColor{});
    picture.SetColor(7999, 7999, {1, 2, 3, 4});
    EXPECT_TRUE(picture.RowWritten(7999));
    EXPECT_THROW(picture.SetColor(8000, 0, {}), EPictureIndex);
    // Indexes are refused until the picture uses a palette, and after that when they are not below
    // the number of entries: with one entry, 0 is taken and 1 throws.
    EXPECT_THROW(picture.SetPaletteIndex(0, 0, 0), EPictureIndex);
    picture.SetUsePalette(true);
    picture.Palette().Add({9, 9, 9, 65535});
    picture.SetPaletteIndex(1, 1, 0);
    EXPECT_EQ(picture.Color(1, 1), (TFPColor{9, 9, 9, 65535}));
    EXPECT_THROW(picture.SetPaletteIndex(1, 1, 1), EPictureIndex);
}

}  // namespace
}  // namespace vestrel::test
