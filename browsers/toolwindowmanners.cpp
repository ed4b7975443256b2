// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/toolwindowmanners.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMessageBox>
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
    const QSize outer = window.size() + FrameExtra(window);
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

// Once the window manager has framed a window the program showed, the
// frame is known: a window placed by its bare size is moved back inside the
// screen's free area where its frame reaches past it. Qt learns the frame
// from the window manager a moment after the showing, with no event of its
// own: it is looked for a few times.
class TKeepOnScreen final : public QObject {
public:
    explicit TKeepOnScreen(QWidget& window) : QObject(&window), window_(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &window_ && event->type() == QEvent::Show && !event->spontaneous()) awaitFrame(kLooks);
        return false;
    }

private:
    static constexpr int kLooks = 20;
    static constexpr int kLookIntervalMs = 50;

    void awaitFrame(int looks)
    {
        QTimer::singleShot(kLookIntervalMs, this, [this, looks] {
            if (!window_.isVisible()) return;
            if (window_.frameGeometry().size() == window_.size()) {
                if (looks > 1) awaitFrame(looks - 1);
                return;
            }
            moveInsideScreen();
        });
    }

    void moveInsideScreen()
    {
        const QScreen* display = window_.screen();
        if (!display) return;
        const QRect free = display->availableGeometry();
        const QRect frame = window_.frameGeometry();
        const int left = std::max(free.left(), std::min(frame.left(), free.right() + 1 - frame.width()));
        const int top = std::max(free.top(), std::min(frame.top(), free.bottom() + 1 - frame.height()));
        if (left != frame.left() || top != frame.top()) window_.move(left, top);
    }

    QWidget& window_;
};

}  // namespace

void KeepWholeOnScreen(QWidget& window) { window.installEventFilter(new TKeepOnScreen(window)); }

int TitleBarWidth(const QWidget& window)
{
    QString shown = window.windowTitle();
    shown.remove(QStringLiteral("[*]"));
    const QString program = QGuiApplication::applicationDisplayName();
    if (!program.isEmpty() && !shown.contains(program)) shown += QStringLiteral(" \u2014 ") + program;
    QFont bold = window.font();
    bold.setBold(true);
    // The window's icon and its three buttons, with the spaces between them.
    constexpr int kControlsWidth = 128;
    return QFontMetrics(bold).horizontalAdvance(shown) + kControlsWidth;
}

void KeepTitleWhole(QMessageBox& box)
{
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    grid->addItem(new QSpacerItem(TitleBarWidth(box), 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

QSize FrameExtra(const QWidget& window)
{
    const QSize framed = window.frameGeometry().size() - window.size();
    if (framed.width() > 0 || framed.height() > 0) return framed;
    if (const QWidget* owner = OwnerOf(window); owner && owner->isVisible()) {
        const QSize ownerFrame = owner->frameGeometry().size() - owner->size();
        if (ownerFrame.width() > 0 || ownerFrame.height() > 0) return ownerFrame;
    }
    return {10, 40};
}

void CentreOverOwner(QWidget& window)
{
    const QScreen* display = ScreenOf(window, OwnerOf(window));
    if (!display) return;
    const QSize room = display->availableGeometry().size() - FrameExtra(window);
    const int width = std::min(std::max(window.width(), TitleBarWidth(window)), room.width());
    const int height = std::min(window.height(), room.height());
    if (width != window.width() || height != window.height()) window.resize(width, height);
    MoveOverOwner(window);
}

void CentreOver(QWidget& window, const QWidget& other) { MoveOver(window, &other); }

void CentreOnEachShowing(QWidget& window)
{
    window.installEventFilter(new TCentreOnShow(window));
    KeepWholeOnScreen(window);
}

void GiveToolWindowManners(QWidget& window)
{
    CentreOnEachShowing(window);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), &window);
    escape->setContext(Qt::WindowShortcut);
    QObject::connect(escape, &QShortcut::activated, &window, [&window] { window.close(); });
}

}  // namespace vestrel
