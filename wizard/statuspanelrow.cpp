// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/statuspanelrow.h"

#include <QHBoxLayout>
#include <QStringList>
#include <algorithm>

#include "wizard/elidedlabel.h"

namespace vestrel {

TStatusPanelRow::TStatusPanelRow(int count, std::vector<int> giveWay, QWidget* parent)
    : QWidget(parent), giveWay_(std::move(giveWay))
{
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < count; ++i) {
        panels_.push_back(new TElidedLabel(this));
        row_->addWidget(panels_.back(), 1);
    }
}

void TStatusPanelRow::fit()
{
    const int spacing = std::max(0, row_->spacing());
    std::vector<int> widths;
    int needed = -spacing;
    for (size_t i = 0; i < panels_.size(); ++i) {
        const int width = panels_[i]->fontMetrics().horizontalAdvance(panels_[i]->text());
        widths.push_back(width);
        // The layout shares by stretch: each panel's is its text's width.
        row_->setStretch(static_cast<int>(i), std::max(1, width));
        if (width > 0) needed += width + spacing;
    }
    // A panel with nothing to say yet (the read errors before a disk is
    // chosen) takes no room: shown, it would leave a gap and a divider.
    std::vector<bool> shown;
    for (int width : widths) shown.push_back(width > 0);
    QStringList hidden;
    for (int index : giveWay_) {
        if (needed <= width()) break;
        const auto at = static_cast<size_t>(index);
        if (at >= panels_.size() || widths[at] == 0) continue;
        shown[at] = false;
        needed -= widths[at] + spacing;
        hidden << panels_[at]->text();
    }
    for (size_t i = 0; i < panels_.size(); ++i) panels_[i]->setVisible(shown[i]);
    setToolTip(hidden.join('\n'));
}

void TStatusPanelRow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fit();
}

}  // namespace vestrel
