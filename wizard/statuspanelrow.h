// SPDX-License-Identifier: GPL-3.0-or-later
// TStatusPanelRow: the status bar's panels in one row. Each takes a share of
// the row as wide as its text; where the row is too narrow for all the
// texts (a window of 800 pixels in German), the panels that matter least
// give way, their texts read in the row's tip, and a panel still too wide
// shortens its text. A panel with no text is hidden.
#pragma once

#include <QWidget>
#include <vector>

class QHBoxLayout;

namespace vestrel {

class TElidedLabel;

class TStatusPanelRow : public QWidget {
    Q_OBJECT
public:
    // count panels; giveWay names them in the order they give way.
    TStatusPanelRow(int count, std::vector<int> giveWay, QWidget* parent = nullptr);

    TElidedLabel* panel(int index) const { return panels_[static_cast<size_t>(index)]; }
    // Shares the row again; called when a panel's text changes.
    void fit();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QHBoxLayout* row_ = nullptr;
    std::vector<TElidedLabel*> panels_;
    std::vector<int> giveWay_;
};

}  // namespace vestrel
