// SPDX-License-Identifier: GPL-3.0-or-later
// Every fixture picture decoded as an independent decoder decodes it, and
// cut short at a quarter, half and three quarters of its bytes.
#include <gtest/gtest.h>

#include "core/bufstream.h"
#include "core/files.h"
#include "pictures/picturestest.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

// Decodes every fixture picture whose name begins with prefix through a
// file stream (read on demand) and compares all its pixels.
void ExpectSameAsReference(const std::string& prefix)
{
    int cases = 0;
    for (const auto& reference : ReferencePictures()) {
        if (reference.picture.rfind(prefix, 0) != 0) continue;
        SCOPED_TRACE(reference.picture);
        ++cases;
        TFileStreamUNC stream(FixturePath("picture_files", reference.picture).string(), fmOpenRead);
        auto reader = ReaderFor(reference.picture);
        const TReadResult result = ReadPictureStream(stream, *reader);
        EXPECT_EQ(result.error, "");
        ASSERT_EQ(result.picture.Width(), reference.width);
        ASSERT_EQ(result.picture.Height(), reference.height);
        EXPECT_EQ(ComparePixels(result.picture, ReferencePixels(reference), reference.kind == "pnm", false), "");
    }
    EXPECT_GT(cases, 0) << "no fixture pictures " << prefix << "*";
}

TEST(PictureReaders, PngAsImageMagickDecodesIt) { ExpectSameAsReference("png_"); }
TEST(PictureReaders, GifAsImageMagickDecodesIt) { ExpectSameAsReference("gif_"); }
TEST(PictureReaders, TiffAsImageMagickDecodesIt) { ExpectSameAsReference("tiff_"); }
TEST(PictureReaders, BmpAsImageMagickDecodesIt) { ExpectSameAsReference("bmp_"); }
TEST(PictureReaders, JpegAsDjpegDecodesIt) { ExpectSameAsReference("jpeg_"); }

TEST(PictureReaders, CutShortPicturesKeepTheRowsTheyRead)
{
    for (const auto& reference : ReferencePictures()) {
        const std::string bytes = PictureBytes(reference.picture);
        const std::vector<TFPColor> pixels = ReferencePixels(reference);
        const bool jpeg = reference.kind == "pnm";
        for (const int percent : {25, 50, 75}) {
            SCOPED_TRACE(reference.picture + " cut at " + std::to_string(percent) + "%");
            // The stream holds exactly the bytes left, so a read past them
            // is caught by the address sanitizer.
            const std::string cut = bytes.substr(0, bytes.size() * percent / 100);
            std::vector<uint8_t> heap(cut.begin(), cut.end());
            TBufMemoryStream stream(heap.data(), static_cast<int64_t>(heap.size()));
            auto reader = ReaderFor(reference.picture);
            const TReadResult result = ReadPictureStream(stream, *reader);
            if (result.picture.Width() == 0) continue;
            ASSERT_EQ(result.picture.Width(), reference.width);
            ASSERT_EQ(result.picture.Height(), reference.height);
            if (jpeg) {
                // The library makes up what is missing and finishes the picture.
                EXPECT_EQ(result.error, "");
                continue;
            }
            // Adam7 passes and turned TIFFs fill rows piece by piece, so
            // their written rows are not whole.
            const bool wholeRows = reference.picture != "png_adam7.png" && reference.picture != "tiff_orient6.tif";
            if (wholeRows) {
                EXPECT_EQ(ComparePixels(result.picture, pixels, false, true), "");
            }
            int rows = 0;
            for (int32_t y = 0; y < result.picture.Height(); ++y) rows += result.picture.RowWritten(y);
            const bool keepsRows = reference.picture.rfind("png_", 0) == 0 ||
                                   reference.picture.rfind("gif_", 0) == 0 ||
                                   reference.picture.rfind("bmp_", 0) == 0;
            if (keepsRows && percent == 75 && reference.height > 4) {
                EXPECT_GT(rows, 0);
            }
        }
    }
}

}  // namespace
}  // namespace vestrel::test
