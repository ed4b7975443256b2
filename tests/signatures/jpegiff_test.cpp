#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "signatures/datastream.h"
#include "signatures/iffstreamanalyser.h"
#include "signatures/jpegstreamanalyser.h"
#include "sigtest.h"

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

// A picture's markers with scan data that holds no marker byte.
std::string Jpeg(size_t scanBytes, bool withEndOfImage = true)
{
    std::string jpeg = "\xFF\xD8"s + Segment(0xE0, 14) + Segment(0xDB, 65) + Segment(0xC0, 15) + Segment(0xC4, 29) +
                       Segment(0xDA, 10) + std::string(scanBytes, '\x42');
    if (withEndOfImage) jpeg += "\xFF\xD9"s;
    return jpeg;
}

class JpegEndTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(disk.open(false)); }
    void TearDown() override { disk.close(); }

    struct TEnd {
        std::string mimeType;
        int64_t stop;
    };
    // FindEnd of a picture at offset 0 whose provisional end is the disk's.
    TEnd findEnd(int64_t step = 512, int64_t maxStreamSize = 1 << 30)
    {
        jpeg.scanStepSize = step;
        jpeg.maxStreamSize = maxStreamSize;
        // A new stream: the disk's bytes change between the cases, which
        // never happens during a scan.
        TComfortDataStream stream(&inner);
        stream.Seek(0, TSeekOrigin::Beginning);
        TAnalyseResult result;
        EXPECT_TRUE(jpeg.Detect(stream, result));
        EXPECT_TRUE(result.isMinEnd);
        EXPECT_EQ(result.stop, 0);
        result.stop = size - 1;
        jpeg.FindEnd(stream, result);
        EXPECT_TRUE(stream.isLittleEndian());
        EXPECT_EQ(result.start, 0);
        return {result.mimeType, result.stop};
    }

    const int64_t size = 512 * 512;
    TWritableDisk disk{512, 512};
    TDiskDataStream inner{&disk};
    TJPEGStreamAnalyser jpeg;
};

TEST_F(JpegEndTest, EndsAtTheEndOfImageMarker)
{
    const std::string picture = Jpeg(100000);
    disk.put(0, picture);
    disk.put(512 * 300, Jpeg(50));
    const TEnd result = findEnd();
    EXPECT_EQ(result.mimeType, "image/jpeg");
    EXPECT_EQ(result.stop, static_cast<int64_t>(picture.size()) - 1);
}

TEST_F(JpegEndTest, ASecondPictureCloseBehindJoinsUnlessTheScanVisitsIt)
{
    struct Case {
        int64_t secondAt;
        int64_t step;
        bool joined;
    };
    const std::string first = Jpeg(1300);
    const std::string second = Jpeg(3000);
    const auto firstEnd = static_cast<int64_t>(first.size());
    const Case cases[] = {
        {firstEnd + 10, 512, true},
        {1536, 512, false},
        // With 4096-byte scan steps a picture on a 512-byte boundary is not
        // visited, so it must be joined or it would be lost.
        {1536, 4096, true},
        {4096, 4096, false},
        {firstEnd + 300, 512, false},
    };
    for (const Case& c : cases) {
        std::fill(disk.bytes.begin(), disk.bytes.end(), 0);
        disk.put(0, first);
        disk.put(static_cast<size_t>(c.secondAt), second);
        const TEnd result = findEnd(c.step);
        EXPECT_EQ(result.mimeType, c.joined ? "image/mpo" : "image/jpeg") << c.secondAt << " " << c.step;
        EXPECT_EQ(result.stop, c.joined ? c.secondAt + static_cast<int64_t>(second.size()) - 1 : firstEnd - 1);
    }
}

TEST_F(JpegEndTest, WithoutStartOfScanOrEndOfImageTheProvisionalEndStays)
{
    TLogCapture log(TLogLevel::Warning);
    // A segment walk that meets a byte that is no marker.
    disk.put(0, "\xFF\xD8"s + Segment(0xE0, 14) + "\x42\x42\x42\x42" + Jpeg(10));
    EXPECT_EQ(findEnd().stop, size - 1);
    // No end-of-image marker within maxStreamSize.
    std::fill(disk.bytes.begin(), disk.bytes.end(), 0);
    disk.put(0, Jpeg(5000));
    EXPECT_EQ(findEnd(512, 2000).stop, size - 1);
    EXPECT_TRUE(log.contains("EOI marker not found, wrong JPEG format, exiting"));
    // Segments of length 2 everywhere: the walk ends within maxStreamSize.
    std::string chain = "\xFF\xD8"s;
    while (chain.size() < static_cast<size_t>(size)) chain += "\xFF\xE1\x00\x02"s;
    disk.put(0, chain.substr(0, static_cast<size_t>(size)));
    EXPECT_EQ(findEnd(512, 4096).stop, size - 1);
}

TEST_F(JpegEndTest, DetectWantsTheStartOfImage)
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
        {"FORM\x00\x00\x03\xE8ILBM"s, "application/x-iff", 1007},
        {"FORM\x00\x00\x12\x00" "AIFF"s, "application/x-aif", 0x1200 + 7},
        {"LIST\x00\x00\x00\x10" "AIFF"s, "application/x-aif", 0x17},
        {"CAT \x00\x00\x00\x10" "ILBM"s, "application/x-iff", 0x17},
        {"FORM\x00\x00\x03\xE8WAVE"s, std::nullopt, 0},
        {"RIFF\x00\x00\x03\xE8ILBM"s, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        TWritableDisk disk(512, 8);
        ASSERT_TRUE(disk.open(false));
        disk.put(0, c.header);
        TDiskDataStream inner(&disk);
        TComfortDataStream stream(&inner);
        TIFFStreamAnalyser iff;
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
