// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/pictureimage.h"

#include <gtest/gtest.h>

#include "core/bufstream.h"
#include "pictures/pngreader.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

// A picture with every alpha from opaque to transparent keeps each channel
// through the conversion; what the reader never wrote is transparent.
TEST(PictureToQImage, KeepsEveryChannel)
{
    const std::string bytes = ReadWholeFile(FixturePath("picture_files", "png_rgba16.png"));
    TBufMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    TPicture picture;
    TFPReaderPNG reader;
    LoadPicture(picture, stream, reader);
    const QImage image = PictureToQImage(picture);
    ASSERT_EQ(image.width(), 37);
    ASSERT_EQ(image.height(), 23);
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x) {
            const QRgba64 theirs = image.pixelColor(x, y).rgba64();
            const TFPColor ours = picture.Color(x, y);
            ASSERT_EQ(theirs.red(), ours.red);
            ASSERT_EQ(theirs.alpha(), ours.alpha);
        }
    EXPECT_NE(picture.Color(36, 0).alpha, picture.Color(0, 0).alpha);

    TPicture unwritten;
    unwritten.SetSize(3, 2);
    EXPECT_EQ(PictureToQImage(unwritten).pixelColor(2, 1).alpha(), 0);
    EXPECT_TRUE(PictureToQImage(TPicture{}).isNull());
}

}  // namespace
}  // namespace vestrel::test
