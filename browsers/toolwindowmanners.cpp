// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/toolwindowmanners.h"

#include <QEvent>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QWidget>
#include <algorithm>

namespace vestrel {

namespace {

// The screen the window opens on: its owner's, else its own.
QScreen* ScreenOf(const QWidget& window, const QWidget* owner) { return owner ? owner->screen() : window.screen(); }

const QWidget* OwnerOf(const QWidget& window)
{
    return window.parentWidget() ? window.parentWidget()->window() : nullptr;
}

// Moves the window over the centre of the owner given (of the screen
// without a visible owner), kept inside the screen's free area; a window
// larger than that area (its least size can be) keeps its title bar and
// left edge on the screen.
void MoveOver(QWidget& window, const QWidget* owner)
{
    const QScreen* display = ScreenOf(window, owner);
    if (!display) return;
    const QRect free = display->availableGeometry();
    // With the frame of the window manager around it, where it is known yet.
    const QSize outer = window.frameGeometry().size();
    const QPoint centre = owner && owner->isVisible() ? owner->frameGeometry().center() : free.center();
    const int left =
        std::max(free.left(), std::min(centre.x() - outer.width() / 2, free.right() + 1 - outer.width()));
    const int top =
        std::max(free.top(), std::min(centre.y() - outer.height() / 2, free.bottom() + 1 - outer.height()));
    window.move(left, top);
}

void MoveOverOwner(QWidget& window) { MoveOver(window, OwnerOf(window)); }

// Centres the window each time the program shows it; a window the user
// brings back from the task bar (a spontaneous showing) stays where it was.
class TCentreOnShow final : public QObject {
public:
    explicit TCentreOnShow(QWidget& window) : QObject(&window), window_(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != &window_ || event->type() != QEvent::Show || event->spontaneous()) return false;
        CentreOverOwner(window_);
        // A window that fits itself to its texts while it is shown does so
        // after this: it is moved again by the size it took, which stays.
        const QSize placedAt = window_.size();
        QTimer::singleShot(0, &window_, [this, placedAt] {
            if (window_.isVisible() && window_.size() != placedAt) MoveOverOwner(window_);
        });
        return false;
    }

private:
    QWidget& window_;
};

}  // namespace

void CentreOverOwner(QWidget& window)
{
    const QScreen* display = ScreenOf(window, OwnerOf(window));
    if (!display) return;
    const QSize room = display->availableGeometry().size() - (window.frameGeometry().size() - window.size());
    if (window.width() > room.width() || window.height() > room.height())
        window.resize(std::min(window.width(), room.width()), std::min(window.height(), room.height()));
    MoveOverOwner(window);
}

void CentreOver(QWidget& window, const QWidget& other) { MoveOver(window, &other); }

void CentreOnEachShowing(QWidget& window) { window.installEventFilter(new TCentreOnShow(window)); }

void GiveToolWindowManners(QWidget& window)
{
    CentreOnEachShowing(window);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), &window);
    escape->setContext(Qt::WindowShortcut);
    QObject::connect(escape, &QShortcut::activated, &window, [&window] { window.close(); });
}

}  // namespace vestrel
