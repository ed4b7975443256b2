// SPDX-License-Identifier: GPL-3.0-or-later
// TElidedLabel: a one-line label that, when its place is too narrow for its
// text, ends the text with "…" and shows it whole as its tip. The status
// bar's panels share a window that may be 800 pixels wide.
#pragma once

#include <QLabel>

namespace vestrel {

class TElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit TElidedLabel(QWidget* parent = nullptr);

    // The text as drawn in the label's present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace vestrel
