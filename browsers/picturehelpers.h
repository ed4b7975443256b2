// SPDX-License-Identifier: GPL-3.0-or-later
// Small picture and rectangle helpers shared by the custom controls, the
// picture loaders and the window: proportional fitting, rectangle tests,
// colour scaling and the configured colours, which are stored as the
// original program stored them, blue in the high byte ($BBGGRR).
#pragma once

#include <QColor>
#include <QRect>
#include <cstdint>
#include <string>

class QImage;
class QWidget;

namespace vestrel {

// The source size fitted proportionally into the box (width and height hold
// the box on entry and the result on return), never larger than the source;
// 0 x 0 for an empty source or a result of 2 pixels or less wide.
void FitSizeIntoBox(int32_t sourceWidth, int32_t sourceHeight, int32_t& width, int32_t& height);

// left <= right and top <= bottom; the rectangles here are edge-exclusive
// (right and bottom lie just outside), as the drawing code uses them.
struct TRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
void NormalizeRect(const TRect& rect, TRect& result);
// True when both share an inner point; touching edges do not overlap.
bool RectsOverlap(const TRect& a, const TRect& b);

// Each channel multiplied, rounded and limited to 0..255.
QColor ScaleColor(const QColor& color, double factor);

// A colour value of the configuration ($BBGGRR) and back.
QColor ColorFromBGR(uint32_t value);
uint32_t BGRFromColor(const QColor& color);
// A configured colour: "$C0C9C9", "0xC0C9C9" or decimal; the default for an
// empty or unreadable text.
QColor ColorFromConfigText(const std::string& text, const QColor& defaultColor);

// Redraws the picture at the box size, keeping its proportions, over magenta,
// which becomes transparent; a picture with no width or height stays as it is.
void ScaleGraphicToFit(QImage& image, int32_t boxWidth, int32_t boxHeight);

// The text of the search bar's edit field; empty when it holds none.
void GetSearchBarText(const QWidget* bar, std::string& text);

}  // namespace vestrel
