// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/elidedlabel.h"

#include <QPainter>
#include <QStyle>

namespace vestrel {

TElidedLabel::TElidedLabel(QWidget* parent) : QLabel(parent)
{
    // The label yields its width to the window; its text adapts.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setMinimumWidth(1);
}

QString TElidedLabel::shownText() const
{
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void TElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QString shown = shownText();
    setToolTip(shown == text() ? QString() : text());
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(), isEnabled(), shown,
                          foregroundRole());
}

}  // namespace vestrel
