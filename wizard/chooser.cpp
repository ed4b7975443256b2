// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/chooser.h"

#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStringList>
#include <QToolButton>
#include <algorithm>

#include "browsers/picturehelpers.h"
#include "browsers/windowpictures.h"
#include "core/logging.h"

namespace vestrel {

namespace {

// Shows a scrolling row of square items whose side is the widget's height, so layout, hit testing
// and painting all work from height(), the back button's width and FirstVisible. Mouse and
// keyboard handlers turn a position or a step into an item, change SelectedItem or HotItem, ask
// for a repaint and then notify the owner through a callback. Items is the current row, while
// ownedItems_ keeps the items alive after Clear, so the selected and hot pointers stay readable. A
// resize places the scroll buttons through recalc, and painting brings their visibility up to
// date.
QToolButton* MakeScrollButton(QWidget* parent, int left, const char* glyph)
{
    auto* button = new QToolButton(parent);
    button->setGeometry(left, 0, 30, 80);
    button->setAutoRaise(true);
    // A click on a scroll button leaves the keyboard focus where it was, so the arrow keys keep
    // working in the chooser.
    button->setFocusPolicy(Qt::NoFocus);
    LoadPNG6(button, glyph);
    return button;
}

// A quarter of every pixel's alpha: how a disabled item's picture fades.
QImage Faded(const QImage& image)
{
    // ARGB32 keeps the colours unmultiplied, so the alpha can be divided alone; in a premultiplied
    // format the colours would have to shrink with it. An alpha of 200 becomes 50.
    QImage faded = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < faded.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(faded.scanLine(y));
        for (int x = 0; x < faded.width(); ++x)
            line[x] = qRgba(qRed(line[x]), qGreen(line[x]), qBlue(line[x]), qAlpha(line[x]) / 4);
    }
    return faded;
}

}  // namespace

TChooser::TChooser(QWidget* owner) : QWidget(owner)
{
    Log(TLogLevel::Info, "TChooser.create");
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    Log(TLogLevel::Info, "init");
    BackButton = MakeScrollButton(this, 0, "chooser_back");
    connect(BackButton, &QToolButton::clicked, this, [this] { OnBackClick(); });
    ForwardButton = MakeScrollButton(this, 100, "chooser_forward");
    connect(ForwardButton, &QToolButton::clicked, this, [this] { OnForwardClick(); });
    Log(TLogLevel::Info, "TChooser.create done");
}

TChooser::~TChooser() { Log(TLogLevel::Info, "TChooser destroy"); }

TChooserItem* TChooser::addItem()
{
    // Each item is allocated on its own, so pointers to it stay valid when the vectors grow.
    ownedItems_.push_back(std::make_unique<TChooserItem>());
    Items.push_back(ownedItems_.back().get());
    return Items.back();
}

void TChooser::Clear() { Items.clear(); }

TChooserItem* TChooser::GetItem(int32_t index) const
{
    // Null for an index out of range lets itemAt pass on the -1 of ItemIndexAt without a check.
    if (index < 0 || index >= itemCount()) return nullptr;
    return Items[static_cast<size_t>(index)];
}

void TChooser::SetSelected(TChooserItem* item)
{
    // A null item clears the selection, and that is reported as a change too.
    SelectedItem = item;
    update();
    fire(OnChange);
}

int32_t TChooser::GetSelectedIndex() const
{
    // After Clear the selected item may no longer be in the row; that counts as no selection.
    const auto found = std::find(Items.begin(), Items.end(), SelectedItem);
    if (!SelectedItem || found == Items.end()) return -1;
    return static_cast<int32_t>(found - Items.begin());
}

int32_t TChooser::firstItemLeft() const { return 2 * BackButton->width(); }

int32_t TChooser::drawnItemCount() const
{
    const int side = height();
    if (side <= 0) return 0;
    // Two button widths stay free on each side and only whole items count: a width of 620, a
    // button of 30 and a height of 100 give (620 - 120) / 100 = 5. With 7 items and FirstVisible
    // 4, only the remaining 3 are drawn.
    const int fits = std::max(0, (width() - 4 * BackButton->width()) / side);
    return std::min(fits, std::max(0, itemCount() - FirstVisible));
}

// The y is ignored because an item fills the whole height. With items 100 wide starting at 60, x =
// 270 gives slot 2 and x = 20 gives -40 / 100 = 0; adding FirstVisible turns the slot into an
// index.
int32_t TChooser::ItemIndexAt(int32_t x, int32_t) const
{
    const int side = height();
    if (side <= 0 || Items.empty()) return -1;
    // Truncating toward zero: the gap between the back button and the first
    // item belongs to the first drawn item.
    const int slot = (x - firstItemLeft()) / side;
    // Right of the last drawn item lies nothing the user can see.
    if (slot < 0 || slot >= drawnItemCount()) return -1;
    return std::min(slot + FirstVisible, itemCount() - 1);
}

TChooserItem* TChooser::itemAt(int32_t x, int32_t y) const { return GetItem(ItemIndexAt(x, y)); }

void TChooser::recalc()
{
    Log(TLogLevel::Info, "TChooser.recalc");
    const auto glyphWidth = [](QToolButton* button) {
        return button->icon().isNull() ? button->width() : button->iconSize().width();
    };
    // The back button gets its width first, because the item count that updateScrollButtons relies
    // on is computed from it.
    BackButton->setGeometry(0, 0, glyphWidth(BackButton), height());
    const int forwardWidth = glyphWidth(ForwardButton);
    ForwardButton->setGeometry(width() - forwardWidth, 0, forwardWidth, height());
    updateScrollButtons();
}

void TChooser::updateScrollButtons()
{
    BackButton->setVisible(FirstVisible > 0);
    // With 7 items, 5 drawn and FirstVisible 2, nothing is left on the right and the button hides.
    ForwardButton->setVisible(FirstVisible + drawnItemCount() < itemCount());
}

void TChooser::OnBackClick()
{
    FirstVisible = std::max(0, FirstVisible - 1);
    updateScrollButtons();
    update();
}

void TChooser::OnForwardClick()
{
    // Scrolling stops with the last item in first place. An empty row gives min(-1, 1) = -1, which
    // the outer max lifts to 0.
    FirstVisible = std::max(0, std::min(itemCount() - 1, FirstVisible + 1));
    updateScrollButtons();
    update();
}

void TChooser::fire(const TNotifyEvent& event)
{
    // Callbacks are optional, and calling an empty std::function would throw.
    if (event) event(*this);
}

void TChooser::resizeEvent(QResizeEvent* event)
{
    Log(TLogLevel::Info, "TChooser.OnResize");
    QWidget::resizeEvent(event);
    recalc();
}

QFont TChooser::captionFont(int pixels) const
{
    QFont font = this->font();
    font.setPixelSize(pixels);
    return font;
}

TChooser::TItemLayout TChooser::itemLayout(const TChooserItem& item, int32_t left) const
{
    // The caption takes the lines it needs under the picture; a long one (a
    // third line in German) makes the picture smaller rather than lose a
    // line, and a word longer than the item is wide ("Datenträgerdiagnose")
    // takes a smaller font, and where even that is too wide, breaks. A
    // language text marks where its long words may break with a soft hyphen
    // ("Datenträger\u00ADdiagnose"): each part with its hyphen is a word here.
    const int side = height();
    // Leaves 10 pixels free on each side of the caption, and stays positive for a very low widget.
    const int width = std::max(1, side - 20);
    const QString caption = QString::fromStdString(item.Caption);
    TItemLayout layout;
    QStringList words;
    for (const QString& word : caption.split(' ', Qt::SkipEmptyParts)) {
        const QStringList parts = word.split(QChar(0x00AD));
        for (qsizetype i = 0; i < parts.size(); ++i) words.append(i + 1 < parts.size() ? parts[i] + '-' : parts[i]);
    }
    bool wordsFit = false;
    // Tries 12, 11 and 10 pixels. The break skips the decrement, so fontPixels keeps the size that
    // was just measured.
    for (layout.fontPixels = 12; !wordsFit; --layout.fontPixels) {
        const QFontMetrics metrics(captionFont(layout.fontPixels));
        wordsFit = std::all_of(words.begin(), words.end(),
                               [&](const QString& word) { return metrics.horizontalAdvance(word) <= width; });
        if (wordsFit || layout.fontPixels == 10) break;
    }
    layout.wordsWhole = wordsFit;
    layout.textFlags = Qt::AlignHCenter | (wordsFit ? Qt::TextWordWrap : Qt::TextWrapAnywhere);
    const QFontMetrics metrics(captionFont(layout.fontPixels));
    const int textHeight = metrics.boundingRect(QRect(0, 0, width, side), layout.textFlags, caption).height();
    // Room for two lines is reserved even for a short caption, so one-line and two-line captions
    // in the same font size start at the same height.
    const int captionHeight = std::max(2 * metrics.height(), textHeight) + 3;
    layout.caption = QRect(left + 10, side - captionHeight, width, captionHeight);
    // The picture is painted 10 pixels from the top, and the 12 leaves 2 more above the caption.
    // With a side of 120 and lines of 15 pixels, two lines give 120 - 33 - 12 = 75, limited to 64,
    // and three give 120 - 48 - 12 = 60.
    layout.pictureSide = std::max(16, std::min(64, side - captionHeight - 12));
    return layout;
}

bool TChooser::captionFits(const TChooserItem& item) const
{
    // The item's place in the row has no effect on the fit, so 0 serves as its left edge. A
    // caption taller than the item shows up as a negative top.
    const TItemLayout layout = itemLayout(item, 0);
    const QFontMetrics metrics(captionFont(layout.fontPixels));
    const QRect needed = metrics.boundingRect(layout.caption, layout.textFlags, QString::fromStdString(item.Caption));
    return layout.wordsWhole && layout.caption.top() >= 0 && needed.height() <= layout.caption.height() &&
           needed.width() <= layout.caption.width();
}

void TChooser::paintEvent(QPaintEvent*)
{
    // Qt does not support exceptions leaving an event handler, so they are logged here.
    try {
        QPainter painter(this);
        const QColor background = palette().color(QPalette::Window);
        const int side = height();
        painter.fillRect(rect(), background);
        painter.setRenderHint(QPainter::Antialiasing, false);
        int x = firstItemLeft();
        const int drawn = drawnItemCount();
        for (int i = FirstVisible; i < FirstVisible + drawn && i < itemCount(); ++i) {
            const TChooserItem* item = Items[static_cast<size_t>(i)];
            const TItemLayout layout = itemLayout(*item, x);
            QImage picture;
            // Without an image list, or with an index outside it such as the default -1, the
            // picture stays null and only the caption is drawn.
            if (Images && item->ImageIndex >= 0 && item->ImageIndex < static_cast<int>(Images->images.size()))
                picture = Images->images[static_cast<size_t>(item->ImageIndex)];
            // Pictures are only ever made smaller; one that is low enough keeps its own size.
            if (!picture.isNull() && picture.height() > layout.pictureSide)
                picture = picture.scaled(layout.pictureSide, layout.pictureSide, Qt::KeepAspectRatio,
                                         Qt::SmoothTransformation);
            QColor fontColor(0, 0, 0);
            if (item == SelectedItem || item == HotItem) {
                if (item == SelectedItem) {
                    painter.setPen(QPen(QColor(0x80, 0x80, 0x80), 1));
                    painter.setBrush(palette().color(QPalette::Highlight));
                    if (item->Enabled) fontColor = palette().color(QPalette::HighlightedText);
                } else {
                    const QColor hot = ScaleColor(QColor(0xC0, 0xC0, 0xC0), 1.2);
                    painter.setPen(QPen(hot, 1));
                    painter.setBrush(hot);
                }
                // The one-pixel outline adds a pixel to the width and height, so side - 1 fills
                // the square without touching the next item.
                painter.drawRoundedRect(QRect(x, 0, side - 1, side - 1), 15, 15);
                painter.setBrush(background);
            }
            // The keyboard's place: a dotted frame inside the selected item.
            if (item == SelectedItem && hasFocus()) {
                painter.setPen(QPen(palette().color(QPalette::HighlightedText), 1, Qt::DotLine));
                painter.setBrush(Qt::NoBrush);
                painter.drawRoundedRect(QRect(x + 3, 3, side - 7, side - 7), 12, 12);
                painter.setBrush(background);
            }
            // Comes after the selection colours, so a disabled item keeps its grey text even when
            // it is selected.
            if (!item->Enabled) {
                if (!picture.isNull()) picture = Faded(picture);
                fontColor = QColor(0xC0, 0xC0, 0xC0);
            }
            if (!picture.isNull()) painter.drawImage(x + (side - picture.width()) / 2, 10, picture);
            painter.setFont(captionFont(layout.fontPixels));
            painter.setPen(fontColor);
            painter.drawText(layout.caption, layout.textFlags, QString::fromStdString(item->Caption));
            x += side;
        }
        // addItem and Clear leave the buttons alone, so a changed row is reflected here.
        updateScrollButtons();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TChooser.Paint: %s", std::string(e.what()));
    }
}

void TChooser::selectByKey(int32_t step)
{
    // The next enabled item in the direction of the key; the row scrolls so
    // that it shows.
    const int32_t count = itemCount();
    int32_t index = GetSelectedIndex();
    // Without a selection the search starts just outside the row: with 5 items, Right begins at -1
    // + 1 = 0 and Left at 5 - 1 = 4. If no enabled item follows, selection and scroll position
    // stay as they are.
    if (index < 0) index = step > 0 ? -1 : count;
    for (int32_t next = index + step; next >= 0 && next < count; next += step) {
        TChooserItem* item = Items[static_cast<size_t>(next)];
        if (!item->Enabled) continue;
        while (next < FirstVisible) OnBackClick();
        // With 3 items drawn from 0, choosing index 3 scrolls once and shows 1 to 3. When no item
        // fits, the check for a positive count prevents scrolling past the chosen one.
        while (drawnItemCount() > 0 && next >= FirstVisible + drawnItemCount() && FirstVisible < count - 1)
            OnForwardClick();
        SetSelected(item);
        return;
    }
}

void TChooser::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up: selectByKey(-1); break;
    case Qt::Key_Right:
    case Qt::Key_Down: selectByKey(1); break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (SelectedItem && SelectedItem->Enabled) fire(OnItemDblClick);
        break;
    // Other keys go to the base class and return before accept(), so a parent such as a dialog can
    // still handle them.
    default: QWidget::keyPressEvent(event); return;
    }
    event->accept();
}

void TChooser::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    update();
}

void TChooser::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    update();
}

void TChooser::mousePressEvent(QMouseEvent* event)
{
    // The position is stored before any return, as mouseDoubleClickEvent reads it after calling
    // this method.
    LastMouseX = static_cast<int32_t>(event->position().x());
    LastMouseY = static_cast<int32_t>(event->position().y());
    if (focusPolicy() != Qt::NoFocus) setFocus(Qt::MouseFocusReason);
    TChooserItem* item = itemAt(LastMouseX, LastMouseY);
    // Unlike SetSelected, pressing the item that is already selected reports no change.
    if (!item || item == SelectedItem || !item->Enabled) return;
    SelectedItem = item;
    update();
    fire(OnChange);
}

void TChooser::mouseMoveEvent(QMouseEvent* event)
{
    LastMouseX = static_cast<int32_t>(event->position().x());
    LastMouseY = static_cast<int32_t>(event->position().y());
    TChooserItem* item = itemAt(LastMouseX, LastMouseY);
    // Over a disabled item the previous hot item stays marked; over an empty place item is null
    // and the mark is cleared.
    if (item == HotItem || (item && !item->Enabled)) return;
    HotItem = item;
    update();
    fire(OnHoverChange);
}

void TChooser::leaveEvent(QEvent* event)
{
    // No move event arrives once the mouse is outside, so the mark has to be removed here.
    if (HotItem) {
        HotItem = nullptr;
        update();
        fire(OnHoverChange);
    }
    QWidget::leaveEvent(event);
}

void TChooser::mouseDoubleClickEvent(QMouseEvent* event)
{
    Log(TLogLevel::Info, "TChoose.OnDblClickEvent");
    // Qt delivers the second press as this event alone; it selects as a
    // press does, so a double click on an enabled item selects it first.
    mousePressEvent(event);
    // The press may have hit an empty place or a disabled item while another item stays selected;
    // comparing the item under the mouse with the selection keeps that from counting as a double
    // click on the selected one.
    if (OnItemDblClick && SelectedItem && itemAt(LastMouseX, LastMouseY) == SelectedItem) fire(OnItemDblClick);
}

}  // namespace vestrel
