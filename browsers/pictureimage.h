// SPDX-License-Identifier: GPL-3.0-or-later
// The edge between the picture readers and Qt: a decoded picture as a
// QImage, which the thumbnails are drawn from on the collector thread.
#pragma once

#include <QImage>

#include "pictures/picture.h"

namespace vestrel {

// 16 bits a channel, alpha not premultiplied; pixels a reader did not write
// are transparent black. A picture without pixels gives a null image.
QImage PictureToQImage(const TPicture& picture);

}  // namespace vestrel
