// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/binhexview.h"

#include <QFontDatabase>
#include <QIODevice>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <limits>

#include "core/hexview.h"
#include "core/logging.h"

namespace vestrel {

namespace {

// A byte as the character columns show it: printable ASCII as itself,
// every other byte as ".".
QChar ShownChar(uint8_t byte) { return byte >= 0x20 && byte < 0x7F ? QChar(byte) : QChar('.'); }

// A hex row: the offset in a column of its own, the 16 bytes (a gap after
// the eighth) and their characters. Bytes that could not be read show "??"
// and "?".
QString HexRow(int64_t offset, const QByteArray& bytes, bool ok)
{
    // The offset has at least eight hex digits and grows past 4 GiB: offset 0x100000000 prints
    // nine, which pushes that row's columns one place to the right.
    QString row = QString::asprintf("%08llx: ", static_cast<unsigned long long>(offset));
    QString chars;
    for (int32_t i = 0; i < HexRowBytes; ++i) {
        if (i < bytes.size()) {
            const auto byte = static_cast<uint8_t>(bytes[i]);
            row += ok ? QString::asprintf("%02X ", byte) : QStringLiteral("?? ");
            chars += ok ? ShownChar(byte) : QChar('?');
        } else {
            // The last row of a device may hold fewer than 16 bytes. Three blanks stand for each
            // missing byte, so its characters still line up with the rows above.
            row += QStringLiteral("   ");
        }
    }
    return row + QChar(' ') + chars;
}

// A text line as shown: characters that print nothing (the tab aside) and
// bytes that are no UTF-8 become ".".
QString ShownText(QString line)
{
    // Surrogates are exempt because each half of a pair counts as unprintable by itself. Replacing
    // them would break every character beyond the 16-bit range.
    for (QChar& c : line)
        if ((!c.isPrint() && c != QChar('\t') && !c.isSurrogate()) || c == QChar::ReplacementCharacter) c = QChar('.');
    return line;
}

}  // namespace

TBinHexView::TBinHexView(QWidget* parent) : QAbstractScrollArea(parent)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    setFont(font);
    viewport()->setFont(font);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    // Qt emits actionTriggered after it has moved the slider position but before it commits the
    // value, so onScrollAction can still replace Qt's step with one that ends on a row or line.
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this](int action) { onScrollAction(action); });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        // Values the view sets itself are top_ rounded down to scrollScale_. Feeding them back
        // would move top_ off the line just chosen.
        if (settingScrollBar_) return;
        scrollToOffset(static_cast<int64_t>(value) * scrollScale_);
    });
}

void TBinHexView::openDevice(QIODevice* device, bool redraw)
{
    // Devices are compared by pointer only. To start again on the same device, pass nullptr first.
    // The pointer is kept and used by each later paint, so the device has to outlive its stay in
    // the view.
    if (device == device_) return;
    device_ = device;
    top_ = 0;
    bytesRead_ = 0;
    updateScrollBar();
    if (redraw) viewport()->update();
}

void TBinHexView::setMode(TATBinHexMode mode)
{
    if (mode == mode_) return;
    // The mode has to change first, since scrollToOffset aligns by it: text at offset 100 becomes
    // the hex row at 96. updateScrollBar then works out scale, range and value for the new row
    // size.
    mode_ = mode;
    // The same bytes stay in view, at the start of their row or line.
    scrollToOffset(top_);
    updateScrollBar();
    viewport()->update();
}

int64_t TBinHexView::deviceSize() const { return device_ ? std::max<qint64>(device_->size(), 0) : 0; }

int32_t TBinHexView::unitBytes() const { return mode_ == vbmodeUnicode ? 2 : 1; }

int32_t TBinHexView::charsPerLine() const
{
    // The digit's width stands for every character, which holds for the fixed font set in the
    // constructor. The lower bound of 16 keeps the result usable as a divisor and as the wrapping
    // step in textRows.
    const int charWidth = std::max(1, fontMetrics().horizontalAdvance('0'));
    return std::max(16, viewport()->width() / charWidth);
}

int32_t TBinHexView::rowBytes() const
{
    if (mode_ == vbmodeHex) return HexRowBytes;
    return TextWidthFit ? charsPerLine() : 80;
}

int32_t TBinHexView::visibleRows() const
{
    // A row cut off by the bottom edge is not counted, and a view of any height has at least one
    // row, so a page step always tries to move.
    return std::max(1, viewport()->height() / std::max(1, fontMetrics().lineSpacing()));
}

QByteArray TBinHexView::readAt(int64_t offset, int32_t count, bool& ok) const
{
    // Three outcomes: a range outside the device gives an empty array with ok true; a failed read
    // gives count zero bytes with ok false; a short read gives the full count with ok false. At
    // offset 96 of 100 bytes, a request for 16 is cut to 4. Though const, the call moves the
    // device's position.
    ok = true;
    const int64_t size = deviceSize();
    if (!device_ || offset < 0 || offset >= size || count <= 0) return {};
    count = static_cast<int32_t>(std::min<int64_t>(count, size - offset));
    QByteArray bytes(count, '\0');
    qint64 got = -1;
    if (device_->seek(offset)) got = device_->read(bytes.data(), count);
    if (got < 0) {
        // Never shown as data: the rows mark the bytes as unread.
        ok = false;
        LogFmt(TLogLevel::Error, "TBinHexView: %d bytes at %d cannot be read: %s", count, offset,
               device_->errorString().toStdString());
        return bytes;
    }
    bytesRead_ += got;
    // One flag covers the whole array, so after a short read even the bytes that did arrive are
    // shown as unread.
    if (got < count) ok = false;
    return bytes;
}

int64_t TBinHexView::lineStartAt(int64_t offset) const
{
    const int32_t unit = unitBytes();
    // In UTF-16 an odd offset would pair the halves of two different characters. MaxLineBytes is
    // even, so the start of the search stays aligned as well.
    offset -= offset % unit;
    if (offset <= 0) return 0;
    const int64_t from = std::max<int64_t>(0, offset - MaxLineBytes);
    bool ok = true;
    const QByteArray before = readAt(from, static_cast<int32_t>(offset - from), ok);
    // The search runs backwards from the unit just before offset. In "ab\ncd" with offset 4 it
    // passes "c", finds the newline at 2 and returns 3, the start of "cd".
    for (qsizetype i = before.size() - unit; i >= 0; i -= unit) {
        const bool newline = unit == 1 ? before[i] == '\n'
                                       : (before[i] == '\n' && i + 1 < before.size() && before[i + 1] == '\0');
        if (newline) return from + i + unit;
    }
    // No line end within reach: the line is shown in pieces of MaxLineBytes.
    return from == 0 ? 0 : offset;
}

int64_t TBinHexView::nextLineStart(int64_t offset) const
{
    int64_t next = offset;
    // Stepping uses the same line splitting as painting, so a step down lands where the next
    // painted line begins.
    textRows(offset, next);
    return next;
}

std::vector<QString> TBinHexView::textRows(int64_t offset, int64_t& next) const
{
    const int32_t unit = unitBytes();
    bool ok = true;
    const QByteArray bytes = readAt(offset, MaxLineBytes, ok);
    int64_t length = bytes.size();
    int64_t end = length;
    for (qsizetype i = 0; i + unit <= length; i += unit) {
        const bool newline = unit == 1 ? bytes[i] == '\n' : (bytes[i] == '\n' && bytes[i + 1] == '\0');
        if (newline) {
            // The line's text stops before the newline, while length includes it: "ab\ncd" read
            // from 0 gives end 2 and next 3.
            end = i;
            length = i + unit;
            break;
        }
    }
    // At least one unit is always consumed. Without that, a read that returned nothing would leave
    // next at offset and pageLines would loop forever.
    next = offset + std::max<int64_t>(length, unit);
    QString line;
    if (!ok) {
        line = QString(static_cast<int>(end / unit), QChar('?'));
    } else if (unit == 1) {
        line = QString::fromUtf8(bytes.constData(), end);
    } else {
        // The newline test above expects the low byte first, so the text is taken as
        // little-endian. Halving end drops an odd last byte.
        line = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), end / 2);
    }
    // The carriage return of a CRLF ending has to go before ShownText, which would turn it into a
    // visible dot.
    if (line.endsWith('\r')) line.chop(1);
    line = ShownText(std::move(line));
    std::vector<QString> rows;
    const int32_t width = charsPerLine();
    if (!TextWrap || line.size() <= width) {
        rows.push_back(TextWrap ? line : line.left(width));
    } else {
        // With 100 characters a row, a line of 250 gives rows of 100, 100 and 50. An empty line
        // takes the branch above and still fills one row.
        for (qsizetype at = 0; at < line.size(); at += width) rows.push_back(line.mid(at, width));
    }
    return rows;
}

std::vector<QString> TBinHexView::pageLines() const
{
    std::vector<QString> lines;
    const int64_t size = deviceSize();
    if (!device_ || size == 0) return lines;
    const int32_t rows = visibleRows();
    if (fixedRows()) {
        const int32_t perRow = rowBytes();
        for (int32_t row = 0; row < rows; ++row) {
            const int64_t at = top_ + static_cast<int64_t>(row) * perRow;
            if (at >= size) break;
            bool ok = true;
            const QByteArray bytes = readAt(at, perRow, ok);
            if (mode_ == vbmodeHex) {
                lines.push_back(HexRow(at, bytes, ok));
            } else {
                QString line;
                for (const char byte : bytes) line += ok ? ShownChar(static_cast<uint8_t>(byte)) : QChar('?');
                lines.push_back(line);
            }
        }
        return lines;
    }
    int64_t at = top_;
    while (static_cast<int32_t>(lines.size()) < rows && at < size) {
        int64_t next = at;
        for (QString& row : textRows(at, next)) {
            // A wrapped line may run past the bottom of the page; its remaining rows are dropped.
            if (static_cast<int32_t>(lines.size()) >= rows) break;
            lines.push_back(std::move(row));
        }
        at = next;
    }
    return lines;
}

void TBinHexView::scrollToOffset(int64_t offset)
{
    const int64_t size = deviceSize();
    // An empty device clamps to 0. Otherwise the last byte is the furthest target: End on 100
    // bytes in hex asks for 99 and lands on the row at 96.
    offset = std::clamp<int64_t>(offset, 0, std::max<int64_t>(size - 1, 0));
    if (fixedRows()) {
        const int32_t perRow = rowBytes();
        offset -= offset % perRow;
    } else {
        offset = lineStartAt(offset);
    }
    top_ = offset;
    settingScrollBar_ = true;
    verticalScrollBar()->setValue(static_cast<int>(top_ / scrollScale_));
    settingScrollBar_ = false;
    viewport()->update();
}

bool TBinHexView::lineDown()
{
    const int64_t size = deviceSize();
    // In the text modes a step passes the whole line, however many rows it wraps to. The step is
    // refused once the next start reaches the end, so the last row can stand at the top.
    const int64_t next = fixedRows() ? top_ + rowBytes() : nextLineStart(top_);
    if (next >= size) return false;
    top_ = next;
    settingScrollBar_ = true;
    verticalScrollBar()->setValue(static_cast<int>(top_ / scrollScale_));
    settingScrollBar_ = false;
    viewport()->update();
    return true;
}

bool TBinHexView::lineUp()
{
    if (top_ <= 0) return false;
    // One unit back from a line's start is the newline that ends the previous line, and
    // lineStartAt finds that line's start from there. In "ab\ncd", top 3 leads to 2 and then to 0.
    top_ = fixedRows() ? std::max<int64_t>(0, top_ - rowBytes()) : lineStartAt(top_ - unitBytes());
    settingScrollBar_ = true;
    verticalScrollBar()->setValue(static_cast<int>(top_ / scrollScale_));
    settingScrollBar_ = false;
    viewport()->update();
    return true;
}

void TBinHexView::onScrollAction(int action)
{
    // Single and page steps go by rows and lines; the slider by bytes.
    int steps = 0;
    bool down = true;
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: steps = 1; break;
    case QAbstractSlider::SliderSingleStepSub: steps = 1, down = false; break;
    case QAbstractSlider::SliderPageStepAdd: steps = visibleRows(); break;
    case QAbstractSlider::SliderPageStepSub: steps = visibleRows(), down = false; break;
    // Slider drags and jumps to either end are left to valueChanged, which maps the value back to
    // bytes.
    default: return;
    }
    for (int i = 0; i < steps; ++i)
        if (!(down ? lineDown() : lineUp())) break;
    // If no step was possible, Qt has still advanced the slider position; this puts it back to
    // match top_.
    verticalScrollBar()->setSliderPosition(static_cast<int>(top_ / scrollScale_));
}

void TBinHexView::updateScrollBar()
{
    const int64_t size = deviceSize();
    const int64_t unit = fixedRows() ? rowBytes() : 1;
    const int64_t limit = std::numeric_limits<int>::max() / 2;
    // The scale starts at one row or one byte and doubles until the size fits half the int range.
    // A text of 8 GiB ends at 16 bytes a step; 100 bytes in hex keep 16 and get the range 0 to 6.
    scrollScale_ = unit;
    while (size / scrollScale_ > limit) scrollScale_ *= 2;
    settingScrollBar_ = true;
    verticalScrollBar()->setRange(0, static_cast<int>(std::max<int64_t>(0, (size - 1) / scrollScale_)));
    verticalScrollBar()->setValue(static_cast<int>(top_ / scrollScale_));
    settingScrollBar_ = false;
}

void TBinHexView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // Only binary rows take their length from the width, so their scale and alignment must follow
    // it. With top_ at 200, a change from 100 to 150 bytes a row moves it to 150.
    if (mode_ == vbmodeBinary) {
        updateScrollBar();
        scrollToOffset(top_);
    }
}

void TBinHexView::keyPressEvent(QKeyEvent* event)
{
    try {
        switch (event->key()) {
        case Qt::Key_Down: lineDown(); break;
        case Qt::Key_Up: lineUp(); break;
        case Qt::Key_PageDown: onScrollAction(QAbstractSlider::SliderPageStepAdd); break;
        case Qt::Key_PageUp: onScrollAction(QAbstractSlider::SliderPageStepSub); break;
        case Qt::Key_Home: scrollToOffset(0); break;
        case Qt::Key_End: scrollToOffset(deviceSize() - 1); break;
        // Other keys go to the base class, which decides about acceptance itself; hence the return
        // before accept.
        default: QAbstractScrollArea::keyPressEvent(event); return;
        }
        event->accept();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TBinHexView.keyPressEvent: %s", std::string(e.what()));
    }
}

void TBinHexView::paintEvent(QPaintEvent*)
{
    try {
        QPainter painter(viewport());
        painter.fillRect(viewport()->rect(), palette().base());
        painter.setPen(palette().text().color());
        const QFontMetrics metrics(font());
        // drawText takes the baseline, so the first row starts one ascent below the top edge.
        int y = metrics.ascent();
        for (const QString& line : pageLines()) {
            painter.drawText(2, y, line);
            y += metrics.lineSpacing();
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TBinHexView.paintEvent: %s", std::string(e.what()));
    }
}

}  // namespace vestrel
