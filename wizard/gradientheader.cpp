// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/gradientheader.h"

#include <QLinearGradient>
#include <QPainter>

#include "core/logging.h"
#include "browsers/picturehelpers.h"

namespace vestrel {

// Draws the whole header itself instead of leaving it to the style. paintEvent collects the
// visible sections in visual order, SectionSpans turns their widths into frames, and each frame
// then gets its gradients, border and text. Clicking and highlighting are switched off, as the
// painting shows no such states.
TGradientHeaderControl::TGradientHeaderControl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent)
{
    setSectionsClickable(false);
    setHighlightSections(false);
}

QColor TGradientHeaderControl::BaseColor() { return ColorFromBGR(0xC0C9C9); }

// Widths 100, 50, 80 in a control of 300 from origin 0 give (0,101), (100,152) and (150,300): left
// adds the bare widths, right adds one more per section. Where frames overlap, the later one is
// painted over the earlier.
std::vector<TGradientHeaderControl::TSpan> TGradientHeaderControl::SectionSpans(const std::vector<int>& widths,
                                                                              int controlWidth, int origin)
{
    std::vector<TSpan> spans;
    int left = origin;
    int right = origin;
    for (size_t i = 0; i < widths.size(); ++i) {
        right = i + 1 == widths.size() ? controlWidth : right + widths[i] + 1;
        spans.push_back({left, right});
        left += widths[i];
    }
    return spans;
}

void TGradientHeaderControl::paintEvent(QPaintEvent*)
{
    // Qt does not support exceptions leaving an event handler, so they end here in the log.
    try {
        QPainter painter(viewport());
        const QColor base = BaseColor();
        std::vector<int> logicalSections, widths;
        for (int visual = 0; visual < count(); ++visual) {
            const int logical = logicalIndex(visual);
            // Skipping hidden sections in both lists keeps their indexes parallel and lets the
            // last visible section reach the right edge.
            if (isSectionHidden(logical)) continue;
            logicalSections.push_back(logical);
            widths.push_back(sectionSize(logical));
        }
        // The band follows the view's horizontal scrolling.
        const std::vector<TSpan> spans = SectionSpans(widths, viewport()->width(), -offset());
        const int top = 0;
        const int bottom = viewport()->height();
        // With an odd height the lower band gets the extra pixel: 25 splits into 12 and 13.
        const int middle = top + (bottom - top) / 2;
        for (size_t i = 0; i < spans.size(); ++i) {
            const int left = spans[i].left;
            const int right = spans[i].right;
            QLinearGradient upper(0, top, 0, middle);
            upper.setColorAt(0, ScaleColor(base, 1.25));
            upper.setColorAt(1, ScaleColor(base, 1.2));
            painter.fillRect(QRect(left, top, right - left, middle - top), upper);
            QLinearGradient lower(0, middle, 0, bottom);
            lower.setColorAt(0, ScaleColor(base, 1.15));
            lower.setColorAt(1, ScaleColor(base, 1.1));
            painter.fillRect(QRect(left, middle, right - left, bottom - middle), lower);

            painter.setPen(QPen(QColor(0x80, 0x80, 0x80), 1));
            painter.setBrush(Qt::NoBrush);
            // A one-pixel pen draws a rectangle one pixel larger than its size, hence the -1.
            painter.drawRect(QRect(left, top, right - left - 1, bottom - top - 1));

            const QString text =
                model() ? model()->headerData(logicalSections[i], orientation(), Qt::DisplayRole).toString() : QString();
            painter.setPen(palette().color(QPalette::WindowText));
            painter.save();
            // Long text is cut inside the border; save and restore keep this clip from the next
            // section.
            painter.setClipRect(QRect(left + 1, top + 1, right - left - 2, bottom - top - 2));
            // drawText expects the baseline, so the ascent is added to a text top 16 pixels above
            // the bottom.
            painter.drawText(left + 9, bottom - 16 + painter.fontMetrics().ascent(), text);
            painter.restore();
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TGradientHeaderControl.Paint: %s", std::string(e.what()));
    }
}

}  // namespace vestrel
