// SPDX-License-Identifier: GPL-3.0-or-later
// Thumbnails of pictures and a video made by ImageMagick, exiftool and
// ffmpeg (tests/fixtures/thumbnail_images.sh), against the pixels that djpeg
// and ImageMagick make of the same files.
#include "browsers/thumbnailextraction.h"

#include <gtest/gtest.h>

#include <QColor>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/bufstream.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

std::string Fixture(const std::string& name)
{
    const auto path = FixturePath("thumbnail_images", name);
    return std::filesystem::exists(path) ? ReadWholeFile(path) : std::string();
}

QImage Thumbnail(const std::string& name, const std::string& bytes, const TFrameGrabber& grabber = {})
{
    TBufMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    return CreateThumbnailBitmap(name, stream, 260, 260, true, "", grabber);
}

// A binary PNM (P6) of 8-bit samples as an image.
QImage ReadPnm(const std::string& bytes)
{
    int width = 0, height = 0, maximum = 0, used = 0;
    if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &width, &height, &maximum, &used) != 3 || maximum != 255) return {};
    const size_t start = static_cast<size_t>(used) + 1;
    if (bytes.size() < start + static_cast<size_t>(width) * height * 3) return {};
    return QImage(reinterpret_cast<const uchar*>(bytes.data() + start), width, height, width * 3,
                  QImage::Format_RGB888)
        .copy();
}

// The mean and the largest difference of the colour channels over the rows.
struct TDifference {
    double mean = 0;
    int largest = 0;
};
TDifference Compare(const QImage& ours, const QImage& theirs, int firstRow, int endRow)
{
    TDifference difference;
    int64_t sum = 0, samples = 0;
    for (int y = firstRow; y < endRow; ++y)
        for (int x = 0; x < ours.width(); ++x) {
            const QColor a = ours.pixelColor(x, y), b = theirs.pixelColor(x, y);
            for (const int d : {a.red() - b.red(), a.green() - b.green(), a.blue() - b.blue()}) {
                sum += std::abs(d);
                difference.largest = std::max(difference.largest, std::abs(d));
                ++samples;
            }
        }
    difference.mean = samples ? static_cast<double>(sum) / samples : 0;
    return difference;
}

class ThumbnailExtraction : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (Fixture("photo.jpg").empty()) GTEST_SKIP() << "fixture thumbnail_images missing";
    }
};

TEST_F(ThumbnailExtraction, PicturesMatchAnIndependentDecoder)
{
    // A picture that fits the box keeps its size and djpeg's pixels.
    const QImage photo = Thumbnail("photo.jpg", Fixture("photo.jpg"));
    const QImage djpeg = ReadPnm(Fixture("photo.jpg.pnm"));
    ASSERT_EQ(photo.size(), QSize(200, 150));
    ASSERT_EQ(djpeg.size(), photo.size());
    const TDifference same = Compare(photo, djpeg, 0, 150);
    EXPECT_LE(same.largest, 2);

    // A larger one is scaled down to fit: ImageMagick's downscale, within
    // what two smooth filters differ by.
    const QImage big = Thumbnail("big.png", Fixture("big.png"));
    const std::string rgb = Fixture("big.png.thumb.rgb");
    ASSERT_EQ(big.size(), QSize(260, 195));
    ASSERT_EQ(rgb.size(), 260u * 195 * 3);
    const QImage magick(reinterpret_cast<const uchar*>(rgb.data()), 260, 195, 260 * 3, QImage::Format_RGB888);
    const TDifference scaled = Compare(big, magick, 0, 195);
    EXPECT_LT(scaled.mean, 4.0);
    EXPECT_LT(scaled.largest, 64);
    // A wrong picture or a wrong orientation would differ by far more.
    EXPECT_GT(Compare(big.mirrored(true, false), magick, 0, 195).mean, 3 * scaled.mean);
}

TEST_F(ThumbnailExtraction, ACutShortPictureShowsTheRowsItRead)
{
    const QImage cut = Thumbnail("cut.jpg", Fixture("cut.jpg"));
    const QImage whole = ReadPnm(Fixture("photo.jpg.pnm"));
    const QImage djpeg = ReadPnm(Fixture("cut.jpg.pnm"));
    ASSERT_EQ(cut.size(), QSize(200, 150));
    ASSERT_EQ(djpeg.size(), cut.size());
    // What djpeg makes of the cut file: the first rows are the photo's, the
    // rows never read are flat grey.
    EXPECT_LE(Compare(cut, djpeg, 0, 150).largest, 2);
    EXPECT_LE(Compare(cut, whole, 0, 16).largest, 2);
    EXPECT_GT(Compare(cut, whole, 134, 150).mean, 10);
    EXPECT_EQ(cut.pixelColor(3, 149), cut.pixelColor(196, 149));
}

TEST_F(ThumbnailExtraction, EmbeddedPicturesAndExtensions)
{
    // The camera's preview wins over the photo it sits in: blue, not red.
    for (const std::string name : {"exif.jpg", "exif.JPEG"}) {
        const QImage preview = Thumbnail(name, Fixture("exif.jpg"));
        ASSERT_EQ(preview.size(), QSize(64, 48)) << name;
        const QColor colour = preview.pixelColor(32, 24);
        EXPECT_GT(colour.blue(), 200) << name;
        EXPECT_LT(colour.red(), 60) << name;
    }
    // A GIF after 70,000 bytes of anything is found, whatever the name.
    EXPECT_EQ(Thumbnail("embedded.dat", Fixture("embedded.dat")).size(), QSize(48, 40));
    // "JPEG" names no reader, and a plain photo holds nothing to find.
    EXPECT_TRUE(Thumbnail("plain.JPEG", Fixture("plain.JPEG")).isNull());
    EXPECT_EQ(Thumbnail("plain.jpg", Fixture("plain.JPEG")).size(), QSize(200, 150));
    // Under 512 bytes nothing is searched nor read.
    EXPECT_TRUE(Thumbnail("short.gif", Fixture("picture.gif").substr(0, 511)).isNull());
    EXPECT_TRUE(Thumbnail("notes.txt", std::string(4096, 'x')).isNull());
}

// A signature that begins in the last bytes of a 64 KiB block is found in
// the next block, at every offset.
TEST_F(ThumbnailExtraction, ASignatureAcrossABlockEdgeIsFound)
{
    const std::string gif = Fixture("picture.gif");
    for (const int64_t offset : {65536 - 6, 65536 - 5, 65536 - 4, 65536 - 3, 65536 - 1, 65536 + 59})
    {
        std::string data(static_cast<size_t>(offset), '\0');
        data += gif;
        EXPECT_EQ(Thumbnail("data.bin", data).size(), QSize(48, 40)) << offset;
    }
}

class VideoFrames : public ThumbnailExtraction {
protected:
    void SetUp() override
    {
        ThumbnailExtraction::SetUp();
        if (IsSkipped()) return;
        grabber = DefaultFrameGrabber();
        if (grabber.program.empty()) GTEST_SKIP() << "no ffmpeg";
    }
    TFrameGrabber grabber;
};

TEST_F(VideoFrames, AVideoShowsItsFirstFrameAndItsNameRunsNothing)
{
    const TempDir folder;
    const auto kept = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    const QImage frame = Thumbnail("a\"; touch X; \".mp4", Fixture("clip.mp4"), grabber);
    const QImage plain = Thumbnail("clip.avi", Fixture("clip.mp4"), grabber);
    std::filesystem::current_path(kept);
    ASSERT_EQ(frame.size(), QSize(160, 120));
    EXPECT_EQ(plain.size(), QSize(160, 120));
    EXPECT_FALSE(std::filesystem::exists(folder / "X"));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    // The test pattern's first frame: a coloured picture, not a grey one.
    const QColor left = frame.pixelColor(10, 30), right = frame.pixelColor(150, 30);
    EXPECT_NE(left, right);
}

TEST_F(VideoFrames, AGrabberThatHangsOrIsMissingGivesNoFrame)
{
    const TempDir folder;
    const auto hanging = folder / "hanging-grabber";
    WriteWholeFile(hanging, "#!/bin/sh\nexec sleep 30\n");
    std::filesystem::permissions(hanging, std::filesystem::perms::owner_all);
    TFrameGrabber stuck;
    stuck.program = hanging.string();
    stuck.timeLimit = std::chrono::milliseconds(500);
    const auto start = std::chrono::steady_clock::now();
    // The video gives no frame; its data holds no picture either.
    EXPECT_TRUE(Thumbnail("clip.mp4", Fixture("clip.mp4"), stuck).isNull());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    TFrameGrabber missing;
    missing.program = (folder / "no-such-grabber").string();
    EXPECT_TRUE(Thumbnail("clip.mp4", Fixture("clip.mp4"), missing).isNull());
    // Without a grabber a video is read like any file: a picture in it counts.
    EXPECT_EQ(Thumbnail("clip.mp4", Fixture("embedded.dat"), missing).size(), QSize(48, 40));
}

}  // namespace
}  // namespace vestrel::test
