// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/pictureimage.h"

#include <QRgba64>

namespace vestrel {

// Copies a decoded picture pixel by pixel, all four channels at their full 16 bits, into a new
// image that no longer depends on the picture. A null image also comes back when Qt cannot
// allocate the pixels.
QImage PictureToQImage(const TPicture& picture)
{
    if (picture.Width() <= 0 || picture.Height() <= 0) return {};
    QImage image(picture.Width(), picture.Height(), QImage::Format_RGBA64);
    if (image.isNull()) return {};
    for (int32_t y = 0; y < picture.Height(); ++y) {
        auto* line = reinterpret_cast<QRgba64*>(image.scanLine(y));
        for (int32_t x = 0; x < picture.Width(); ++x) {
            const TFPColor color = picture.Color(x, y);
            line[x] = QRgba64::fromRgba64(color.red, color.green, color.blue, color.alpha);
        }
    }
    return image;
}

}  // namespace vestrel
