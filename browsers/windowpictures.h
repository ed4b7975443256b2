// SPDX-License-Identifier: GPL-3.0-or-later
// The pictures of the window: PNG files in the "images" folder beside the
// program, loaded by name into the kind of target that shows them, and two
// small window helpers. A missing file is logged and leaves the target as it
// was; so does a file that does not decode as a picture.
#pragma once

#include <QImage>
#include <QPixmap>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QFontMetrics;
class QLabel;
class QPainter;
class QRect;
class QWidget;

namespace vestrel {

// images/<name>.png beside the program when it exists, else empty (with the
// ERROR line of GetResourcePath).
std::string GetImagePath(const std::string& name);

// A list of same-sized pictures addressed by index, as the controls use them.
struct TImageList {
    int32_t width = 16;
    int32_t height = 16;
    std::vector<QImage> images;
};

// The picture as a new image; none when it is missing or unreadable.
std::optional<QImage> LoadPNG1(const std::string& name);
// Appends the picture, scaled down to fit when it is larger than the list;
// a missing one as an empty picture, so that the indexes after it hold.
void LoadPNG3(TImageList& list, const std::string& name);
// Into a picture control.
void LoadPNG4(QLabel* image, const std::string& name);
// As the glyph of a bitmap button.
void LoadPNG5(QAbstractButton* button, const std::string& name);
// As the glyph of a flat speed button.
void LoadPNG6(QAbstractButton* button, const std::string& name);

// Moves the window's size toward the target by 1/steps of the difference per
// step (40 ms each, handling events) until both differences are at most 1,
// then sets the exact size; with recentre it stays centred on its screen.
void AnimateFormResize(QWidget* form, int32_t width, int32_t height, bool recentre, int32_t steps);

// The text as it fits into the room: whole, or cut with "..." (which alone
// stays when not even the first character fits with it).
QString EllipsisText(const QFontMetrics& metrics, const QString& text, int room);
// Draws the text at (x, y) clipped to the rectangle, cut with "..." so that
// it ends inside it.
void TextRectEllipsis(QPainter& painter, const QRect& rect, int32_t x, int32_t y, const std::string& text);

}  // namespace vestrel
