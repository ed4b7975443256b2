// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QImage>
#include <QStandardItemModel>

#include "wizard/gradientheader.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

// Checks the header control in two ways: the section geometry as plain numbers from SectionSpans,
// and the painted result as single pixels of a grabbed image. The painting tests take their image
// from PaintedHeader, which sets the same widths as the geometry test, so the expected x positions
// follow from those spans. Near compares colours channel by channel with a small tolerance,
// because scaled gradient colours are rounded; frame pixels are compared exactly.
bool Near(const QColor& actual, const QColor& expected, int tolerance = 2)
{
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

// Three sections of 300, 120 and 100 pixels on a 900-pixel header.
QImage PaintedHeader(int height)
{
    // The model is declared before the header, so it is destroyed after it. It must be set before
    // the resizing, since the sections come from its three columns.
    QStandardItemModel model(0, 3);
    model.setHorizontalHeaderLabels({"Volumes", "Type", "Size"});
    TGradientHeaderControl header;
    header.setModel(&model);
    header.resizeSection(0, 300);
    header.resizeSection(1, 120);
    header.resizeSection(2, 100);
    header.resize(900, height);
    return header.grab().toImage();
}

TEST(GradientHeader, FramesEndOnePixelBeyondTheirWidthAndTheLastAtTheEdge)
{
    using Spans = std::vector<std::pair<int, int>>;
    const auto spans = [](const std::vector<int>& widths, int controlWidth, int origin) {
        Spans result;
        for (const auto& span : TGradientHeaderControl::SectionSpans(widths, controlWidth, origin))
            result.emplace_back(span.left, span.right);
        return result;
    };
    // The second section starts at 300, the sum of the widths before it, and the third at 420. The
    // last one ignores its own width of 100 and runs to 900.
    EXPECT_EQ(spans({300, 120, 100}, 900, 0), (Spans{{0, 301}, {300, 422}, {420, 900}}));
    EXPECT_EQ(spans({300, 120, 100}, 900, -50), (Spans{{-50, 251}, {250, 372}, {370, 900}})) << "scrolled";
    EXPECT_EQ(spans({300}, 900, 0), (Spans{{0, 900}}));
    EXPECT_TRUE(spans({}, 900, 0).empty());
}

TEST(GradientHeader, SectionsAreGradientsFramedUpToTheControlsEdge)
{
    const QImage image = PaintedHeader(40);
    ASSERT_EQ(image.size(), QSize(900, 40));
    const QColor grey(0x80, 0x80, 0x80);
    const int middle = 20;
    // Each section's gradient covers its left neighbour's right border, then
    // draws its own frame.
    for (int x : {0, 300, 420, 899}) EXPECT_EQ(image.pixelColor(x, middle), grey) << "frame at " << x;
    // The second span ends at 422, so its right border would be at 421, but the third section
    // starts at 420 and paints over it.
    for (int x : {301, 421, 422, 600}) EXPECT_NE(image.pixelColor(x, middle), grey) << "no frame at " << x;
    EXPECT_EQ(image.pixelColor(150, 0), grey) << "top frame";
    EXPECT_EQ(image.pixelColor(150, 39), grey) << "bottom frame";
    // From $C0C9C9 scaled by 1.25 at the top to 1.1 at the bottom.
    EXPECT_TRUE(Near(image.pixelColor(200, 1), QColor(251, 251, 240))) << image.pixelColor(200, 1).name().toStdString();
    EXPECT_TRUE(Near(image.pixelColor(200, 38), QColor(221, 221, 211))) << image.pixelColor(200, 38).name().toStdString();
    // Red and green start from 201 and blue from 192: 201 * 1.2 is 241 and 192 * 1.2 is 230.
    EXPECT_TRUE(Near(image.pixelColor(200, 19), QColor(241, 241, 230), 3)) << "upper half ends at 1.2";
    EXPECT_TRUE(Near(image.pixelColor(200, 21), QColor(231, 231, 221), 3)) << "lower half starts at 1.15";
}

TEST(GradientHeader, TextStartsNinePixelsInAndSixteenAboveTheBottom)
{
    const QImage image = PaintedHeader(40);
    const auto darkIn = [&](int left, int right, int top, int bottom) {
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x)
                if (image.pixelColor(x, y).lightness() < 110) return true;
        return false;
    };
    EXPECT_FALSE(darkIn(2, 9, 2, 38)) << "nothing drawn left of the text";
    EXPECT_TRUE(darkIn(9, 60, 24, 38)) << "the first section's text";
    // The text starts at row 40 - 16 = 24.
    EXPECT_FALSE(darkIn(9, 290, 2, 23)) << "the text begins 16 pixels above the bottom";
    EXPECT_TRUE(darkIn(309, 360, 24, 38)) << "the second section's text";
}

}  // namespace
}  // namespace vestrel
