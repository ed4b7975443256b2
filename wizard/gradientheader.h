// SPDX-License-Identifier: GPL-3.0-or-later
// The column header of the disk trees: every section is a two-part vertical
// gradient in light grey with a thin grey frame and its text near the bottom.
#pragma once

#include <QHeaderView>
#include <vector>

namespace vestrel {

class TGradientHeaderControl : public QHeaderView {
    Q_OBJECT
public:
    explicit TGradientHeaderControl(QWidget* parent = nullptr);

    // $C0C9C9 as configured: RGB 201, 201, 192.
    static QColor BaseColor();

    // The frame of each section, left and right edge-exclusive: each frame
    // ends one pixel further than its width and the next starts where the
    // widths add up, so neighbours share their border; the last reaches the
    // control's right edge.
    struct TSpan {
        int left, right;
    };
    static std::vector<TSpan> SectionSpans(const std::vector<int>& widths, int controlWidth, int origin);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace vestrel
