// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>
#include <string>

#include "signatures/datastream.h"
#include "signatures/iffstreamanalyser.h"
#include "signatures/jpegstreamanalyser.h"
#include "sigtest.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using namespace std::string_literals;
using test::TLogCapture;
using test::TWritableDisk;

std::string Segment(uint8_t marker, size_t payload)
{
    const size_t length = payload + 2;
    return "\xFF"s + static_cast<char>(marker) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) +
           std::string(payload, '\x01');
}

// A picture the carving fixture made with ImageMagick, cjpeg or ffmpeg.
std::string Picture(const std::string& name)
{
    return test::ReadWholeFile(test::FixturePath("carve_images", "src/" + name));
}

// The offset of the first byte of the picture's coded data.
size_t CodedDataStart(const std::string& jpeg)
{
    size_t at = 2;
    while (at + 4 <= jpeg.size() && static_cast<uint8_t>(jpeg[at]) == 0xFF) {
        const size_t length = static_cast<uint8_t>(jpeg[at + 2]) << 8 | static_cast<uint8_t>(jpeg[at + 3]);
        if (static_cast<uint8_t>(jpeg[at + 1]) == 0xDA) return at + 2 + length;
        at += 2 + length;
    }
    ADD_FAILURE() << "no start of scan";
    return jpeg.size();
}

std::string RandomBytes(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

class JpegDetectTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(disk.open(false)); }
    void TearDown() override { disk.close(); }

    struct TFound {
        std::string mimeType;
        int64_t stop;
        bool isMinEnd;
        bool damaged;
    };
    // Detect of the bytes laid at offset 0 of a zeroed disk (with a second
    // file at secondAt), then FindEnd as the scan calls it, an open end
    // standing at the disk's end or at openEnd.
    std::optional<TFound> detect(const std::string& bytes, size_t secondAt = 0, const std::string& second = {},
                                 int64_t step = 512, int64_t maxStreamSize = 1 << 30, int64_t openEnd = 0)
    {
        std::fill(disk.bytes.begin(), disk.bytes.end(), 0);
        disk.put(0, bytes);
        if (!second.empty()) disk.put(secondAt, second);
        jpeg.scanStepSize = step;
        jpeg.maxStreamSize = maxStreamSize;
        // A new stream: the disk's bytes change between the cases, which
        // never happens during a scan.
        TComfortDataStream stream(&inner);
        stream.Seek(0, TSeekOrigin::Beginning);
        TAnalyseResult result;
        const bool found = jpeg.Detect(stream, result);
        EXPECT_TRUE(stream.isLittleEndian());
        if (!found) {
            EXPECT_EQ(result.mimeType, "");
            return std::nullopt;
        }
        EXPECT_EQ(result.start, 0);
        const bool isMinEnd = result.isMinEnd;
        if (isMinEnd) {
            EXPECT_EQ(result.stop, 0);
            result.stop = openEnd > 0 ? openEnd : size - 1;
        }
        jpeg.FindEnd(stream, result);
        EXPECT_TRUE(stream.isLittleEndian());
        return TFound{result.mimeType, result.stop, isMinEnd, result.damaged};
    }

    const int64_t size = 1024 * 512;
    TWritableDisk disk{512, 1024};
    TDiskDataStream inner{&disk};
    TJPEGStreamAnalyser jpeg;
};

TEST_F(JpegDetectTest, APictureThatDecodesEndsAtItsEndMarkerAndIsSkipped)
{
    for (const char* name : {"base1.jpg", "prog1.jpg", "exif1.jpg", "tiny.jpg", "restart.jpg"}) {
        SCOPED_TRACE(name);
        const std::string picture = Picture(name);
        // Another picture two blocks on does not end this one.
        const auto result = detect(picture, (picture.size() / 512 + 2) * 512, Picture("base2.jpg"));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->mimeType, "image/jpeg");
        EXPECT_FALSE(result->isMinEnd);
        EXPECT_FALSE(result->damaged);
        EXPECT_EQ(result->stop, static_cast<int64_t>(picture.size()) - 1);
    }
}

TEST_F(JpegDetectTest, ASecondPictureCloseBehindJoinsUnlessTheScanVisitsIt)
{
    struct Case {
        int64_t secondAt;
        int64_t step;
        bool joined;
    };
    // The fixture padded this picture to end 10 bytes short of a block.
    const std::string first = Picture("commented.jpg");
    const std::string second = Picture("prog2.jpg");
    const auto firstEnd = static_cast<int64_t>(first.size());
    ASSERT_EQ((firstEnd + 10) % 512, 0);
    ASSERT_NE((firstEnd + 10) % 4096, 0);
    const Case cases[] = {
        {firstEnd + 20, 512, true},
        {firstEnd + 10, 512, false},
        // With 4096-byte scan steps a picture on a 512-byte boundary is not
        // visited, so it must be joined or it would be lost.
        {firstEnd + 10, 4096, true},
        {firstEnd + 300, 512, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.secondAt) + " " + std::to_string(c.step));
        const auto result = detect(first, static_cast<size_t>(c.secondAt), second, c.step);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->mimeType, c.joined ? "image/mpo" : "image/jpeg");
        EXPECT_EQ(result->stop, c.joined ? c.secondAt + static_cast<int64_t>(second.size()) - 1 : firstEnd - 1);
    }
    // A second start marker followed by noise joins nothing.
    const std::string noisy = second.substr(0, CodedDataStart(second)) + RandomBytes(20000, 5);
    const auto alone = detect(first, static_cast<size_t>(firstEnd + 10), noisy);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->mimeType, "image/jpeg");
    EXPECT_EQ(alone->stop, firstEnd - 1);
}

TEST_F(JpegDetectTest, MarkersFollowedByWhatDoesNotDecodeAreNoPicture)
{
    const std::string real = Picture("base2.jpg");
    const std::string header = real.substr(0, CodedDataStart(real));
    std::string chain = "\xFF\xD8"s;
    while (chain.size() < static_cast<size_t>(size)) chain += "\xFF\xE1\x00\x02"s;
    const std::string cases[] = {
        // A segment walk that meets a byte that is no marker.
        "\xFF\xD8"s + Segment(0xE0, 14) + "\x42\x42\x42\x42" + real.substr(2),
        header + RandomBytes(200000, 1),
        header + RandomBytes(200000, 2),
        header + RandomBytes(200000, 3),
        // Noise before the picture's own coded data.
        header + RandomBytes(3000, 4) + real.substr(CodedDataStart(real)),
        // Segments of length 2 up to the disk's end: the walk ends there.
        chain.substr(0, static_cast<size_t>(size)),
        // Noise a few hundred bytes into its coded data.
        real.substr(0, CodedDataStart(real) + 700) + RandomBytes(200000, 6),
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_FALSE(detect(cases[i])) << "case " << i;
}

TEST_F(JpegDetectTest, APictureCutShortIsKeptAsDamagedUpToWhereItDecodes)
{
    const std::string real = Picture("exif1.jpg");
    const size_t coded = CodedDataStart(real);
    const std::string cut = real.substr(0, coded + (real.size() - coded) / 2);
    TLogCapture log(TLogLevel::Warning);
    // Followed by noise: kept at least as far as it was written; the next
    // file ends it before the noise ends.
    auto result = detect(cut + RandomBytes(200000, 9));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->damaged);
    EXPECT_EQ(result->mimeType, "image/jpeg");
    EXPECT_GE(result->stop, static_cast<int64_t>(cut.size()) - 1);
    EXPECT_LT(result->stop, static_cast<int64_t>(cut.size()) + 200000 - 1);

    // Noise inside one restart interval: everything up to the restart
    // marker before it is kept.
    const std::string restart = Picture("restart.jpg");
    std::vector<size_t> markers;
    for (size_t i = CodedDataStart(restart); i + 1 < restart.size(); ++i)
        if (static_cast<uint8_t>(restart[i]) == 0xFF && (static_cast<uint8_t>(restart[i + 1]) & 0xF8) == 0xD0)
            markers.push_back(i);
    ASSERT_GE(markers.size(), 8u);
    std::string broken = restart;
    const size_t from = markers[6] + 40;
    broken.replace(from, markers[7] - from, RandomBytes(markers[7] - from, 11));
    result = detect(broken);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->damaged);
    EXPECT_EQ(result->stop, static_cast<int64_t>(markers[6]) + 1);

    // The next file before the break ends it there.
    result = detect(cut, 0, {}, 512, 1 << 30, 4095);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->damaged);
    EXPECT_EQ(result->stop, 4095);
}

TEST_F(JpegDetectTest, APictureTheDecoderCannotReadEndsAtItsEndMarker)
{
    const std::string lossless = Picture("lossless.jpg");
    auto result = detect(lossless, (lossless.size() / 512 + 2) * 512, Picture("base2.jpg"));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isMinEnd);
    EXPECT_FALSE(result->damaged);
    EXPECT_EQ(result->stop, static_cast<int64_t>(lossless.size()) - 1);
    // No end-of-image marker within maxStreamSize: the provisional end stays.
    TLogCapture log(TLogLevel::Warning);
    result = detect(lossless, 0, {}, 512, 1000);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stop, size - 1);
    EXPECT_TRUE(log.contains("EOI marker not found, wrong JPEG format, exiting"));
}

TEST_F(JpegDetectTest, DetectWantsTheStartOfImage)
{
    disk.put(0, "\xFF\xD8\x00"s);
    TComfortDataStream stream(&inner);
    TAnalyseResult result;
    EXPECT_FALSE(jpeg.Detect(stream, result));
    EXPECT_EQ(result.mimeType, "");
    EXPECT_EQ(jpeg.getDescription(), "TJPEGStreamAnalyser [ image/jpeg image/mpo ]");
}

TEST(IffDetect, ChunkHeaders)
{
    struct Case {
        std::string header;
        std::optional<std::string> mime;
        int64_t stop;
    };
    const Case cases[] = {
        {"FORM\x00\x00\x03\xE8ILBMBMHD\x00\x00\x00\x14"s, "application/x-iff", 1007},
        {"FORM\x00\x00\x12\x00" "AIFFCOMM\x00\x00\x00\x12"s, "application/x-aif", 0x1200 + 7},
        {"LIST\x00\x00\x00\x10" "AIFFCOMM\x00\x00\x00\x04"s, "application/x-aif", 0x17},
        {"CAT \x00\x00\x00\x10" "ILBMFORM\x00\x00\x00\x00"s, "application/x-iff", 0x17},
        {"FORM\x00\x00\x03\xE8WAVEBMHD\x00\x00\x00\x14"s, std::nullopt, 0},
        {"RIFF\x00\x00\x03\xE8ILBMBMHD\x00\x00\x00\x14"s, std::nullopt, 0},
        // The form's length is held against what it must hold and may hold.
        {"FORM\x00\x00\x03\xE8ILBM"s, std::nullopt, 0},                        // no chunk: zeros
        {"FORM\x00\x00\x00\x08" "AIFFCOMM\x00\x00\x00\x00"s, std::nullopt, 0},  // no room for a chunk
        {"LIST\x00\x00\x00\x10" "AIFFCOMM\x00\x00\x00\x05"s, std::nullopt, 0},  // chunk past the form
        {"FORM\x00\x00\x03\xE8ILBM\x01\xFFMD\x00\x00\x00\x14"s, std::nullopt, 0},  // no name
        {"FORM\x00\x10\x00\x00ILBMBMHD\x00\x00\x00\x14"s, std::nullopt, 0},   // longer than one file
    };
    for (const Case& c : cases) {
        TWritableDisk disk(512, 8);
        ASSERT_TRUE(disk.open(false));
        disk.put(0, c.header);
        TDiskDataStream inner(&disk);
        TComfortDataStream stream(&inner);
        TIFFStreamAnalyser iff;
        iff.maxStreamSize = 1 << 20;
        TAnalyseResult result;
        EXPECT_EQ(iff.Detect(stream, result), c.mime.has_value()) << c.header;
        EXPECT_EQ(result.mimeType, c.mime.value_or(""));
        EXPECT_EQ(result.stop, c.stop);
        EXPECT_FALSE(result.isMinEnd);
        EXPECT_TRUE(stream.isLittleEndian());
        disk.close();
    }
}

}  // namespace
}  // namespace vestrel
