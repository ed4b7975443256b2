// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/picturehelpers.h"

#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "core/baseobject.h"

namespace vestrel {

namespace {

// Rounding to the nearest integer with halves to even.
int32_t RoundEven(double value) { return static_cast<int32_t>(std::nearbyint(value)); }

int ScaleChannel(int channel, double factor)
{
    return std::clamp(RoundEven(channel * factor), 0, 255);
}

}  // namespace

// Tries the width first and turns to the height only when the result is too tall. A 400 x 300
// source in a 100 x 50 box starts as 100 x 75, so the width becomes 50 * 1.333, rounded to 67, and
// the height 50.
void FitSizeIntoBox(int32_t sourceWidth, int32_t sourceHeight, int32_t& width, int32_t& height)
{
    if (sourceWidth <= 0 || sourceHeight <= 0) {
        width = height = 0;
        return;
    }
    const double ratio = static_cast<double>(sourceWidth) / sourceHeight;
    const int32_t boxHeight = height;
    int32_t w = std::min(sourceWidth, width);
    int32_t h = RoundEven(w / ratio);
    if (h > boxHeight) {
        w = RoundEven(boxHeight * ratio);
        if (w <= 2) {
            width = height = 0;
            return;
        }
        h = RoundEven(w / ratio);
    }
    width = w;
    height = h;
}

// The result must be another object than the rectangle passed in, because left is written before
// right is computed from the old left.
void NormalizeRect(const TRect& rect, TRect& result)
{
    result.left = std::min(rect.left, rect.right);
    result.right = std::max(rect.left, rect.right);
    result.top = std::min(rect.top, rect.bottom);
    result.bottom = std::max(rect.top, rect.bottom);
}

// Both rectangles are put in order first, so one given with swapped corners compares like any
// other.
bool RectsOverlap(const TRect& a, const TRect& b)
{
    TRect na, nb;
    NormalizeRect(a, na);
    NormalizeRect(b, nb);
    return na.left < nb.right && nb.left < na.right && na.top < nb.bottom && nb.top < na.bottom;
}

// The conversion to RGB lets a colour held in another model, such as HSV, be scaled too. The
// result is opaque, whatever alpha the colour had.
QColor ScaleColor(const QColor& color, double factor)
{
    const QColor rgb = color.toRgb();
    return QColor(ScaleChannel(rgb.red(), factor), ScaleChannel(rgb.green(), factor),
                  ScaleChannel(rgb.blue(), factor));
}

// Red is the low byte: 0xC0C9C9 gives red 0xC9, green 0xC9 and blue 0xC0. Bits above the lower 24
// are ignored.
QColor ColorFromBGR(uint32_t value)
{
    return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                  static_cast<int>((value >> 16) & 0xFF));
}

uint32_t BGRFromColor(const QColor& color)
{
    const QColor rgb = color.toRgb();
    return static_cast<uint32_t>(rgb.red()) | (static_cast<uint32_t>(rgb.green()) << 8) |
           (static_cast<uint32_t>(rgb.blue()) << 16);
}

QColor ColorFromConfigText(const std::string& text, const QColor& defaultColor)
{
    std::string digits = text;
    int base = 10;
    if (digits.starts_with('$')) {
        digits.erase(0, 1);
        base = 16;
    } else if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.erase(0, 2);
        base = 16;
    }
    // A prefix with no digits after it, as in "$", gives the default as well.
    if (digits.empty() || digits.size() > 10) return defaultColor;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits.c_str(), &end, base);
    // The parse has to reach the end of the text, so "12px" gives the default, as does a value
    // above 24 bits.
    if (*end != '\0' || value > 0xFFFFFFu) return defaultColor;
    return ColorFromBGR(static_cast<uint32_t>(value));
}

// The longer side takes the box size and the other follows: 200 x 100 in a 50 x 50 box becomes 50
// x 25.
void ScaleGraphicToFit(QImage& image, int32_t boxWidth, int32_t boxHeight)
{
    const int width = image.width();
    const int height = image.height();
    if (width <= 0 || height <= 0) return;
    int targetWidth, targetHeight;
    if (height >= width) {
        targetWidth = static_cast<int>(static_cast<double>(width) / height * boxHeight);
        targetHeight = boxHeight;
    } else {
        targetWidth = boxWidth;
        targetHeight = static_cast<int>(static_cast<double>(height) / width * boxWidth);
    }
    // A very thin picture can shrink to nothing, as 1 x 1000 does at a box height of 100; it is
    // then left unchanged.
    if (targetWidth <= 0 || targetHeight <= 0) return;
    QImage bitmap(targetWidth, targetHeight, QImage::Format_ARGB32);
    bitmap.fill(QColor(255, 0, 255));
    {
        // The inner block ends the painter before the pixels are read and changed directly below.
        QPainter painter(&bitmap);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRect(0, 0, targetWidth, targetHeight), image);
    }
    // Magenta is the transparent colour: what the picture left of it goes.
    const QRgb magenta = qRgb(255, 0, 255);
    for (int y = 0; y < bitmap.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(bitmap.scanLine(y));
        for (int x = 0; x < bitmap.width(); ++x)
            if ((line[x] | 0xFF000000u) == magenta) line[x] = qRgba(0, 0, 0, 0);
    }
    image = bitmap;
}

// The bar may be the edit field itself or a widget that holds one somewhere among its children.
void GetSearchBarText(const QWidget* bar, std::string& text)
{
    text.clear();
    if (!bar) return;
    if (const auto* edit = qobject_cast<const QLineEdit*>(bar)) {
        text = edit->text().toStdString();
        return;
    }
    if (const auto* edit = bar->findChild<QLineEdit*>()) text = edit->text().toStdString();
}

}  // namespace vestrel
