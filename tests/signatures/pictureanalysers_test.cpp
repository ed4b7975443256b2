// SPDX-License-Identifier: GPL-3.0-or-later
// PNG, GIF, BMP, ICO, PSD and SWF: ends, open ends and refusals of damaged input.
#include <gtest/gtest.h>

#include <string>

#include "mediatest.h"
#include "signatures/bmpstreamanalyser.h"
#include "signatures/gifstreamanalyser.h"
#include "signatures/icostreamanalyser.h"
#include "signatures/pngstreamanalyser.h"
#include "signatures/psdstreamanalyser.h"
#include "signatures/swfstreamanalyser.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using namespace std::string_literals;
using test::BE16Bytes;
using test::BE32Bytes;
using test::FixturePath;
using test::LE16Bytes;
using test::LE32Bytes;
using test::MediaDetect;
using test::ReadWholeFile;

// Each chunk comes out 12 bytes longer than its data: length, type, data and four checksum bytes.
// Those last four are fixed text and not a computed CRC, so the clean ends expected below hold
// only while the analyser does not compare checksums.
std::string PngChunk(const std::string& type, size_t length)
{
    return BE32Bytes(static_cast<uint32_t>(length)) + type + std::string(length, '\x07') + "CRC!";
}
const std::string pngSignature = "\x89PNG\r\n\x1A\n"s;

TEST(PictureAnalysersPng, ChunksAreWalkedToIendOrToTheFirstUnreadableChunk)
{
    TPNGStreamAnalyser png;
    // The signature takes 8 bytes and this chunk 25, so the first IDAT starts at byte 33.
    const std::string ihdr = PngChunk("IHDR", 13);
    // IDAT chunks of 32 KiB, as encoders write them.
    const std::string whole = pngSignature + ihdr + PngChunk("IDAT", 32768) + PngChunk("IDAT", 9000) + PngChunk("IEND", 0);
    // The picture is placed 1024 bytes into the stream to show that stop is an absolute position:
    // 41837 bytes from 1024 on end at 42860.
    auto found = MediaDetect(png, whole, 1024);
    ASSERT_TRUE(found.detected);
    EXPECT_FALSE(found.result.isMinEnd);
    EXPECT_EQ(found.result.stop, 1024 + static_cast<int64_t>(whole.size()) - 1);
    EXPECT_FALSE(found.result.damaged);
    // PNG stores its numbers high byte first, so a reader may have to switch the stream's byte
    // order. The order must be little endian again afterwards, or later reads from the stream
    // would get swapped numbers.
    EXPECT_TRUE(found.littleEndianAfter);

    std::string damaged = whole;
    // Index 37 skips the signature, the IHDR chunk and the four length bytes, so it hits the first
    // letter of the type and leaves the length intact.
    damaged[pngSignature.size() + ihdr.size() + 4] = '\xC9';  // the IDAT type above 0x7F
    found = MediaDetect(png, damaged);
    ASSERT_TRUE(found.detected);
    EXPECT_TRUE(found.result.isMinEnd);
    // The bound stays at 0 and does not move up to the end of the readable IHDR chunk at byte 32.
    EXPECT_EQ(found.result.stop, 0);
    EXPECT_TRUE(found.result.damaged) << "a walk that breaks past the header";

    found = MediaDetect(png, pngSignature + ihdr + PngChunk("IDAT", 100));  // cut: zeros follow
    ASSERT_TRUE(found.detected);
    EXPECT_TRUE(found.result.isMinEnd);
    EXPECT_TRUE(found.result.damaged);

    // No picture without its 13-byte image header first.
    EXPECT_FALSE(MediaDetect(png, pngSignature + PngChunk("IDAT", 13) + PngChunk("IEND", 0)).detected);
    // The order and the size are tested apart: above, a 13-byte chunk of the wrong type comes
    // first, here the right type holds one byte too few.
    EXPECT_FALSE(MediaDetect(png, pngSignature + PngChunk("IHDR", 12) + PngChunk("IEND", 0)).detected);

    // A file may not reach beyond maxStreamSize.
    png.maxStreamSize = 20000;
    // The first IDAT chunk alone needs 32780 bytes. Passing the limit refuses the file outright,
    // unlike a broken chunk, which leaves a damaged picture with a lower bound.
    EXPECT_FALSE(MediaDetect(png, whole).detected);
}

TEST(PictureAnalysersPng, AnImageMagickPngWithChunksPastFourKiBEndsAtItsLastByte)
{
    const std::string file = ReadWholeFile(FixturePath("carve_media", "src/large.png"));
    // Guards the fixture: a smaller picture would pass the check below without a walk past 4 KiB.
    ASSERT_GT(file.size(), 4096u);
    TPNGStreamAnalyser png;
    const auto found = MediaDetect(png, file);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.stop, static_cast<int64_t>(file.size()) - 1);
}

// Builds the 13 bytes up to the global palette and, when bit 7 of the flags is set, the palette
// too. The low three bits n give 2^(n+1) entries of three bytes: 0xF7 makes 256 entries or 768
// bytes, 0x80 makes 2 entries or 6 bytes.
std::string GifHeader(uint8_t flags)
{
    std::string gif = "GIF89a"s + LE16Bytes(10) + LE16Bytes(10) + static_cast<char>(flags) + "\0\0"s;
    if (flags & 0x80) gif += std::string(3 * (1u << ((flags & 7) + 1)), '\x33');
    return gif;
}

TEST(PictureAnalysersGif, BlocksAreWalkedToTheTrailerAndABreakBeforeItLeavesADamagedPicture)
{
    TGIFStreamAnalyser gif;
    // The sub-block is written as two literals because in "\x03abc" the letters would be read as
    // further hex digits. The s suffix covers the joined literal, so the closing zero byte is
    // kept. The image has 16 bytes and the extension below 8.
    const std::string image = "\x2C"s + std::string(8, '\0') + "\x00"s + "\x02"s + "\x03" "abc" "\x00"s;
    const std::string extension = "\x21\xF9\x04"s + "abcd" + "\x00"s;
    // Coded data in sub-blocks of one length but the last: a longer one, or
    // one after a shorter, is no image's.
    const std::string descriptor = "\x2C"s + std::string(8, '\0') + "\x00"s + "\x02"s;
    const std::string longer = descriptor + "\x03" "abc" "\x04" "abcd" "\x00"s;
    // The lengths run 3, 2, 1: the 2 could be the short last sub-block, but another one follows
    // it.
    const std::string afterShorter = descriptor + "\x03" "abc" "\x02" "ab" "\x01" "a" "\x00"s;
    // Trailer is a clean end, Damaged an end after the last whole block, and None no detection at
    // all.
    enum class TEnd { Trailer, Damaged, None };
    struct TCase {
        uint8_t flags;
        std::string blocks;
        TEnd end;
        // Of the blocks, the bytes the picture keeps.
        size_t kept;
    } cases[] = {
        {0xF7, extension + image + ";", TEnd::Trailer, extension.size() + image.size() + 1},  // 256 entries
        {0x80, image + ";", TEnd::Trailer, image.size() + 1},                                  // 2 entries: 6 bytes
        {0x00, "\x99"s + image + ";", TEnd::None, 0},  // no known block after the header
        {0x00, extension + image + "\x99" + image + ";", TEnd::Damaged, extension.size() + image.size()},
        {0x00, extension + longer + ";", TEnd::Damaged, extension.size()},
        {0x00, extension + afterShorter + ";", TEnd::Damaged, extension.size()},
        {0x00, extension + image, TEnd::Damaged, extension.size() + image.size()},  // zeros follow
    };
    for (const TCase& c : cases) {
        // The loop variable refers into the array, so the pointer difference is the row number
        // that a failure reports.
        SCOPED_TRACE(static_cast<int>(&c - cases));
        const std::string file = GifHeader(c.flags) + c.blocks;
        const auto found = MediaDetect(gif, file);
        ASSERT_EQ(found.detected, c.end != TEnd::None);
        if (c.end == TEnd::None) continue;
        // A broken GIF still gets an exact end, behind its last good block, where the damaged PNG
        // above has just a lower bound.
        EXPECT_FALSE(found.result.isMinEnd);
        EXPECT_EQ(found.result.damaged, c.end == TEnd::Damaged);
        // Taking the blocks off the file size leaves the header with its palette, and kept is
        // added to that. In the first row this is 781 + 25 - 1 = 805. In the two rows with bad
        // sub-blocks the whole image is dropped and the extension stays.
        EXPECT_EQ(found.result.stop, static_cast<int64_t>(file.size() - c.blocks.size() + c.kept) - 1);
    }
}

TEST(PictureAnalysersBmp, InfoHeadersOfKnownSizeDepthAndCompressionAreTaken)
{
    TBMPStreamAnalyser bmp;
    // Writes the first 38 bytes of a bitmap with a stated file size of 0, so an end can come only
    // from the data offset 54 plus the image size 1000.
    const auto header = [](uint32_t headerSize, uint16_t bits, uint32_t compression) {
        return "BM"s + LE32Bytes(0) + LE32Bytes(0) + LE32Bytes(54) + LE32Bytes(headerSize) + LE32Bytes(10) +
               LE32Bytes(10) + LE16Bytes(1) + LE16Bytes(bits) + LE32Bytes(compression) + LE32Bytes(1000);
    };
    // Every info header size ends the file at data offset + image size.
    for (const uint32_t size : {40u, 52u, 56u, 108u, 124u}) {
        const auto found = MediaDetect(bmp, header(size, 24, 0), 512);
        ASSERT_TRUE(found.detected) << size;
        // 54 + 1000 - 1 = 1053, counted from the start of the bitmap at 512. With no stated file
        // size to confirm it, this stays a lower bound.
        EXPECT_EQ(found.result.stop, 512 + 1053) << size;
        EXPECT_TRUE(found.result.isMinEnd) << size;
    }
    EXPECT_TRUE(MediaDetect(bmp, header(124, 32, 3)).detected) << "colour masks of 32-bit pixels";
    EXPECT_TRUE(MediaDetect(bmp, header(40, 16, 3)).detected) << "colour masks of 16-bit pixels";
    EXPECT_FALSE(MediaDetect(bmp, header(64, 24, 0)).detected);
    EXPECT_FALSE(MediaDetect(bmp, header(12, 24, 0)).detected);
    EXPECT_FALSE(MediaDetect(bmp, header(40, 7, 0)).detected);
    EXPECT_FALSE(MediaDetect(bmp, header(40, 8, 3)).detected) << "masks need 16 or 32 bits";
    EXPECT_FALSE(MediaDetect(bmp, header(124, 24, 4)).detected);
    // The least end would move the scan past blocks one file cannot reach.
    bmp.maxStreamSize = 1000;
    // The header asks for 1054 bytes, more than the 1000 allowed. The same header was accepted
    // above under the default limit.
    EXPECT_FALSE(MediaDetect(bmp, header(40, 24, 0)).detected);
}

// The stated file size ends a bitmap only where the dimensions give the same
// size: rows padded to 4 bytes after the headers and the palette or masks.
TEST(PictureAnalysersBmp, TheStatedSizeEndsTheFileWhereTheDimensionsAgree)
{
    TBMPStreamAnalyser bmp;
    // A row is exact when stated equals dataOffset plus the padded rows and dataOffset leaves room
    // for what precedes the pixels. Ten 24-bit pixels take 30 bytes, padded to 32, so ten rows and
    // 54 bytes of headers give 374. With 8 bits the palette adds 256 * 4 bytes to the 54, which
    // gives the offset 1078.
    struct TCase {
        uint32_t stated, dataOffset, headerSize;
        int32_t width, height;
        uint16_t bits;
        uint32_t compression;
        bool exact;
    } cases[] = {
        {374, 54, 40, 10, 10, 24, 0, true},
        {374, 54, 40, 10, -10, 24, 0, true},      // rows stored top down
        {414, 54, 40, 11, 10, 24, 0, true},       // 33-byte rows padded to 36
        {384, 54, 40, 11, 10, 24, 0, false},      // the same without padding
        {0, 54, 40, 10, 10, 24, 0, false},        // no size stated
        {1198, 1078, 40, 10, 10, 8, 0, true},     // a 256-colour palette
        {174, 54, 40, 10, 10, 8, 0, false},       // no room for the palette
        {266, 66, 40, 10, 10, 16, 3, true},       // masks after the 40-byte header
        {522, 122, 108, 10, 10, 32, 3, true},     // masks inside the 108-byte header
        {520, 120, 108, 10, 10, 32, 3, false},    // pixels inside the header
        {262, 138, 124, 10, 10, 8, 1, false},     // run lengths: no size from dimensions
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.bits) +
                     " stated " + std::to_string(c.stated));
        // The image size field at the end is 0, which leaves the stated size and the dimensions as
        // the two sources for the end. A negative height goes through the unsigned cast as its
        // two's complement bits.
        const std::string file = "BM"s + LE32Bytes(c.stated) + LE32Bytes(0) + LE32Bytes(c.dataOffset) +
                                 LE32Bytes(c.headerSize) + LE32Bytes(static_cast<uint32_t>(c.width)) +
                                 LE32Bytes(static_cast<uint32_t>(c.height)) + LE16Bytes(1) + LE16Bytes(c.bits) +
                                 LE32Bytes(c.compression) + LE32Bytes(0);
        const auto found = MediaDetect(bmp, file, 512);
        // A size that disagrees does not refuse the bitmap: each row is detected, and the false
        // ones merely lose the exact end.
        ASSERT_TRUE(found.detected);
        EXPECT_EQ(found.result.isMinEnd, !c.exact);
        if (c.exact) {
            EXPECT_EQ(found.result.stop, 512 + c.stated - 1);
        }
    }
}

TEST(PictureAnalysersIco, TheFurthestImageEndsTheFileWithinHalfAMebibyte)
{
    TICOStreamAnalyser ico;
    // Six bytes of header and 16 for each entry, so two entries make a directory of 38 bytes. The
    // pairs are size first, then offset.
    const auto directory = [](uint16_t type, std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
        std::string bytes = LE16Bytes(0) + LE16Bytes(type) + LE16Bytes(static_cast<uint16_t>(entries.size()));
        for (const auto& [size, offset] : entries)
            bytes += "\x10\x10\x00\x00"s + LE16Bytes(1) + LE16Bytes(32) + LE32Bytes(size) + LE32Bytes(offset);
        return bytes;
    };
    auto found = MediaDetect(ico, directory(1, {{900, 100}, {4000, 1000}}), 0, 8192);
    ASSERT_TRUE(found.detected);
    // The second image ends at 1000 + 4000 - 1, well past the first one, which ends at 999.
    EXPECT_EQ(found.result.stop, 4999);
    EXPECT_EQ(found.result.mimeType, "image/ico");
    found = MediaDetect(ico, directory(2, {{900, 100}}), 0, 8192);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.mimeType, "image/cur");
    // 524288 bytes from offset 1 end one byte beyond half a mebibyte.
    EXPECT_FALSE(MediaDetect(ico, directory(1, {{524288, 1}})).detected);
    // Summed in 32 bits this entry would end at byte 15.
    EXPECT_FALSE(MediaDetect(ico, directory(1, {{0xFFFFFFFF, 16}})).detected);
    // Each image lies past the directory and holds bytes.
    EXPECT_FALSE(MediaDetect(ico, directory(1, {{900, 100}, {4000, 30}}), 0, 8192).detected);
    // The offset 100 was good for an image of 900 bytes above, so the refusal comes from the size
    // 0.
    EXPECT_FALSE(MediaDetect(ico, directory(1, {{0, 100}}), 0, 8192).detected);
}

TEST(PictureAnalysersSwf, AnUncompressedMovieEndsAtItsLengthWithinItsHeaderAndOneFile)
{
    TSWFStreamAnalyser swf;
    swf.maxStreamSize = 1 << 20;
    // The first letter tells a plain movie, F, from a compressed one, C. The length that follows
    // counts the unpacked bytes, so it is the file size for F alone.
    const auto movie = [](char kind, uint32_t length) { return kind + "WS\x0A"s + LE32Bytes(length) + "\x78\x00"s; };
    auto found = MediaDetect(swf, movie('F', 5000), 0, 8192);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.stop, 4999);
    // 4 MiB is over the 1 MiB limit and still accepted, because the packed file can be smaller
    // than its stated length. The same excess refuses an F movie at the end of this test.
    found = MediaDetect(swf, movie('C', 4u << 20), 0, 8192);
    ASSERT_TRUE(found.detected) << "a compressed movie unpacks to its length";
    EXPECT_TRUE(found.result.isMinEnd);
    EXPECT_FALSE(MediaDetect(swf, movie('F', 12), 0, 8192).detected) << "shorter than a header";
    EXPECT_FALSE(MediaDetect(swf, movie('C', 0), 0, 8192).detected) << "shorter than a header";
    EXPECT_FALSE(MediaDetect(swf, movie('F', 2u << 20), 0, 8192).detected) << "longer than one file";
}

TEST(PictureAnalysersPsd, RleRowCountsGiveTheEndOtherCompressionsLeaveItOpen)
{
    TPSDStreamAnalyser psd;
    // The row table is written whatever the compression value says, so the files for 1 and 0
    // differ in that one field. Headers and sections take 44 bytes, and 3 channels of 100 rows add
    // 300 counts of two bytes, 644 in all.
    const auto file = [](uint16_t channels, uint32_t height, uint16_t compression) {
        std::string bytes = "8BPS"s + BE16Bytes(1) + std::string(6, '\0') + BE16Bytes(channels) + BE32Bytes(height) +
                            BE32Bytes(20) + BE16Bytes(8) + BE16Bytes(3) + BE32Bytes(0) + BE32Bytes(4) + "abcd" +
                            BE32Bytes(0) + BE16Bytes(compression);
        for (uint32_t row = 0; row < channels * height; ++row) bytes += BE16Bytes(7);
        return bytes;
    };
    const std::string rle = file(3, 100, 1);
    auto found = MediaDetect(psd, rle);
    ASSERT_TRUE(found.detected);
    EXPECT_FALSE(found.result.isMinEnd);
    // Each of the 300 rows states 7 packed bytes that the built file does not hold, so the end
    // lies 2100 bytes after the table: 644 + 2100 = 2744.
    EXPECT_EQ(found.result.getSize(), static_cast<int64_t>(rle.size()) + 300 * 7);
    EXPECT_TRUE(found.littleEndianAfter);

    found = MediaDetect(psd, file(3, 100, 0));
    ASSERT_TRUE(found.detected);
    EXPECT_TRUE(found.result.isMinEnd);
    // A row table beyond one file's reach is not read.
    psd.maxStreamSize = 500;
    // The table takes 600 bytes and the limit is 500. The picture is still found, with an open end
    // in place of the sum.
    found = MediaDetect(psd, rle);
    ASSERT_TRUE(found.detected);
    EXPECT_TRUE(found.result.isMinEnd);
    // The limit of 500 is still set but is not what refuses these two, since the file before also
    // exceeded it and was found. Here the height and the channel count are out of range.
    EXPECT_FALSE(MediaDetect(psd, file(3, 100001, 1)).detected);
    EXPECT_FALSE(MediaDetect(psd, file(25, 10, 1)).detected);
}

}  // namespace
}  // namespace vestrel
