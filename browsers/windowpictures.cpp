// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/windowpictures.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QRect>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <cmath>

#include "browsers/picturehelpers.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/programenvironment.h"

namespace vestrel {

namespace {

// The decoded picture, or none with the loader's ERROR line.
std::optional<QImage> ReadPicture(const char* loader, const std::string& name)
{
    const std::string path = GetImagePath(name);
    if (path.empty() || !FileExistsUNC(path)) {
        LogFmt(TLogLevel::Error, "%s: \"%s\" (resolved to \"%s\") does not exist!", loader, name, path);
        return std::nullopt;
    }
    QImage image;
    if (!image.load(QString::fromStdString(path), "PNG")) {
        LogFmt(TLogLevel::Error, "%s: \"%s\" is no readable PNG picture", loader, path);
        return std::nullopt;
    }
    return image;
}

void SetGlyph(const char* loader, QAbstractButton* button, const std::string& name)
{
    if (!button) return;
    std::optional<QImage> image = ReadPicture(loader, name);
    if (!image) return;
    button->setIcon(QIcon(QPixmap::fromImage(*image)));
    // Without this the button would shrink a larger picture to its style's default icon size.
    button->setIconSize(image->size());
}

}  // namespace

std::string GetImagePath(const std::string& name) { return GetResourcePath(name, "png", "images"); }

std::optional<QImage> LoadPNG1(const std::string& name) { return ReadPicture("LoadPNG1", name); }

void LoadPNG3(TImageList& list, const std::string& name)
{
    std::optional<QImage> image = ReadPicture("LoadPNG3", name);
    if (!image) {
        // An empty picture in its place keeps the indexes of those after it.
        QImage placeholder(list.width, list.height, QImage::Format_ARGB32);
        placeholder.fill(Qt::transparent);
        list.images.push_back(placeholder);
        return;
    }
    // One side too large is enough to scale; a smaller picture is appended at its own size, not
    // enlarged.
    if (image->width() > list.width || image->height() > list.height)
        ScaleGraphicToFit(*image, list.width, list.height);
    list.images.push_back(*image);
}

void LoadPNG4(QLabel* image, const std::string& name)
{
    if (!image) return;
    std::optional<QImage> picture = ReadPicture("LoadPNG4", name);
    if (picture) image->setPixmap(QPixmap::fromImage(*picture));
}

void LoadPNG5(QAbstractButton* button, const std::string& name) { SetGlyph("LoadPNG5", button, name); }

void LoadPNG6(QAbstractButton* button, const std::string& name) { SetGlyph("LoadPNG6", button, name); }

void AnimateFormResize(QWidget* form, int32_t width, int32_t height, bool recentre, int32_t steps)
{
    // Zero steps would divide by zero, and negative ones would move the size away from the target.
    if (!form || steps < 1) return;
    // Lowers the minimum to the smaller of the target and the present size, since resize cannot go
    // below the minimum and a shrinking window would stick.
    form->setMinimumSize(std::min(width, form->width()), std::min(height, form->height()));
    const QScreen* screen = form->screen();
    // Each pass moves at least one pixel while a difference remains, so the
    // loop ends.
    for (;;) {
        // The difference is taken anew from the actual size, so the moves get smaller: from 400 to
        // 800 with 4 steps they are 100, 75, 56 and so on.
        const int dw = static_cast<int>(std::nearbyint(static_cast<double>(width - form->width()) / steps));
        const int dh = static_cast<int>(std::nearbyint(static_cast<double>(height - form->height()) / steps));
        form->resize(form->width() + dw, form->height() + dh);
        if (recentre && screen) {
            const QRect area = screen->geometry();
            form->move((area.width() - form->width()) / 2, (area.height() - form->height()) / 2);
        }
        QElapsedTimer pause;
        pause.start();
        // Events are handled during the pause, so the window repaints, but other handlers can also
        // run in the middle of the animation.
        while (pause.elapsed() < 40) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        // The size of the move ends the loop, not the distance left: with 4 steps, 5 remaining
        // pixels give a move of 1 and leave 4.
        if (std::abs(dw) <= 1 && std::abs(dh) <= 1) break;
    }
    // Makes up what the loop left when growing, and keeps the window from being made smaller than
    // the target afterwards.
    form->setMinimumSize(width, height);
    form->resize(std::max(form->width(), width), std::max(form->height(), height));
}

QString EllipsisText(const QFontMetrics& metrics, const QString& text, int room)
{
    QString shown = text;
    QString suffix;
    int width = metrics.horizontalAdvance(shown);
    // The first width is measured without dots, so a fitting text stays whole. With letters 10
    // wide, dots 15 and room 80, ten letters are cut to six: seven need 85, six need 75.
    while (width > room && !shown.isEmpty()) {
        suffix = QStringLiteral("...");
        shown.chop(1);
        width = metrics.horizontalAdvance(shown + suffix);
    }
    return shown + suffix;
}

void TextRectEllipsis(QPainter& painter, const QRect& rect, int32_t x, int32_t y, const std::string& text)
{
    const QFontMetrics metrics = painter.fontMetrics();
    // QRect::right() is the last pixel inside, so 1 is added: left 10, width 100 and x 12 give 109
    // + 1 - 12 = 98.
    const QString shown = EllipsisText(metrics, QString::fromStdString(text), rect.right() + 1 - x);
    painter.save();
    // Still needed after the cut, as dots wider than the room are returned all the same.
    painter.setClipRect(rect);
    // drawText takes the baseline, while y is the top of the text, so the ascent is added.
    painter.drawText(x, y + metrics.ascent(), shown);
    painter.restore();
}

}  // namespace vestrel
