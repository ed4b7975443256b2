// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/hexeditor.h"

#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <exception>

#include "core/logging.h"
#include "core/streams.h"

namespace vestrel {

namespace {

int64_t RoundUpToRow(int64_t value) { return (value + HexRowBytes - 1) / HexRowBytes * HexRowBytes; }

bool IsPairColumn(int column) { return column >= HexFirstPairColumn && column < HexFirstPairColumn + HexRowBytes; }
bool IsCharColumn(int column) { return column >= HexFirstCharColumn && column < HexFirstCharColumn + HexRowBytes; }

// a + b, held at the largest value instead of wrapping.
int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

int64_t SaturatingMul(int64_t a, int64_t b)
{
    int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return INT64_MAX;
    return product;
}

}  // namespace

THexEditor::THexEditor(QWidget* parent) : QAbstractScrollArea(parent), columnWidths_(HexColumnCount, 0), shownWidths_(HexColumnCount, 0)
{
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, ScrollRange);
    bar->setValue(0);
    bar->setSingleStep(1);
    bar->setPageStep(1);
    bar->setTracking(true);
    connect(bar, &QScrollBar::actionTriggered, this, &THexEditor::scrollBarAction);
    connect(bar, &QScrollBar::valueChanged, this, &THexEditor::scrollBarValue);
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, viewport(), [this] { viewport()->update(); });
    fontOffset_ = font();
    fontHex_ = font();
    fontData_ = font();
    Searcher.BlockSize = 512;
    measure();
    updateLayout();
}

THexEditor::~THexEditor() = default;

int64_t THexEditor::StreamSize() const
{
    if (!stream_) return 0;
    try {
        return stream_->GetSize();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "THexEditor: the stream's size is unknown: %s", std::string(e.what()));
        return 0;
    }
}

void THexEditor::SetStream(TStream* stream)
{
    stream_ = stream;
    if (!stream_) {
        window_.clear();
        updateLayout();
        viewport()->update();
        return;
    }
    topOffset_ = 0;
    cursorOffset_ = StreamSize() > 0 ? 0 : -1;
    cursorInChars_ = false;
    measure();
    updateLayout();
    loadWindow(0);
    updateScrollBar();
    viewport()->update();
}

void THexEditor::SetStreamAt(TStream* stream, int64_t top, int64_t cursor)
{
    SetStream(stream);
    if (!stream_ || cursor < 0 || cursor >= StreamSize()) return;
    loadWindow(top);
    if (cursor < topOffset_ || cursor >= topOffset_ + pageBytes_) loadWindow(cursor / HexRowBytes * HexRowBytes);
    updateScrollBar();
    moveCursorToOffset(cursor);
    viewport()->update();
}

void THexEditor::Reload()
{
    loadWindow(topOffset_);
    viewport()->update();
}

void THexEditor::SetBlockSize(int32_t size)
{
    Searcher.BlockSize = size > 0 ? size : -1;
    viewport()->update();
}

void THexEditor::SetFontOffset(const QFont& font)
{
    fontOffset_ = font;
    measure();
    updateLayout();
    loadWindow(topOffset_);
    viewport()->update();
}

void THexEditor::SetFontHex(const QFont& font)
{
    fontHex_ = font;
    measure();
    updateLayout();
    loadWindow(topOffset_);
    viewport()->update();
}

void THexEditor::SetFontData(const QFont& font)
{
    fontData_ = font;
    measure();
    updateLayout();
    loadWindow(topOffset_);
    viewport()->update();
}

std::vector<int> THexEditor::rowWidths(bool compact) const
{
    const QFontMetrics offsetMetrics(fontOffset_), hexMetrics(fontHex_), dataMetrics(fontData_);
    std::vector<int> widths(HexColumnCount, 0);
    // The offset columns are as wide as the stream's last offset written
    // both ways (at least one of 4 GiB's), so that a small disk leaves the
    // room to its bytes; the digits are sampled by the widest. Closed up,
    // the decimal offsets give way.
    const auto last = static_cast<qulonglong>(std::max<int64_t>(StreamSize() - 1, int64_t{0xFFFFFFFF}));
    const auto sample = [](qsizetype digits, char suffix) { return QString(digits, QLatin1Char('8')) + QLatin1Char(suffix); };
    widths[0] = offsetMetrics.horizontalAdvance(sample(QString::number(last, 16).size(), 'h')) + 4;
    if (!compact) widths[1] = offsetMetrics.horizontalAdvance(sample(QString::number(last).size(), 'd')) + 4;
    // A pair, and a character as wide as its widest title: "15" in decimal,
    // closed up a single hex digit.
    const int pair = hexMetrics.horizontalAdvance(QStringLiteral("AA")) + (compact ? 2 : 4);
    const int character = std::max(dataMetrics.horizontalAdvance(QLatin1Char('W')),
                                   offsetMetrics.horizontalAdvance(compact ? QStringLiteral("F") : QStringLiteral("15"))) + 2;
    for (int i = 0; i < HexRowBytes; ++i) {
        widths[static_cast<size_t>(HexFirstPairColumn + i)] = pair;
        widths[static_cast<size_t>(HexFirstCharColumn + i)] = character;
    }
    widths[HexSeparatorColumn] = compact ? character / 2 : character;
    return widths;
}

void THexEditor::measure()
{
    columnWidths_ = rowWidths(false);
    compactWidths_ = rowWidths(true);
    const QFontMetrics offsetMetrics(fontOffset_), hexMetrics(fontHex_), dataMetrics(fontData_);
    rowHeight_ = std::max({offsetMetrics.height(), hexMetrics.height(), dataMetrics.height(), QFontMetrics(font()).height()}) + 4;
}

THexColumnChars THexEditor::ColumnChars() const
{
    THexColumnChars chars{};
    for (size_t i = 0; i < chars.size(); ++i) chars[i] = columnWidths_[i] / 5;
    return chars;
}

void THexEditor::updateLayout()
{
    const int height = viewport()->height();
    if (stream_) {
        rowCount_ = std::max(1, (height - 4) / std::max(rowHeight_, 1));
        pageBytes_ = (rowCount_ - 1) * HexRowBytes;
        bigStep_ = pageBytes_ > 0 ? std::max<int64_t>(1, StreamSize() / pageBytes_ / 100) : 1;
        verticalScrollBar()->setVisible(true);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    } else {
        rowCount_ = 1;
        pageBytes_ = 0;
        topOffset_ = 0;
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    int total = 0;
    for (int width : columnWidths_) total += width;
    compact_ = total > viewport()->width();
    shownWidths_ = compact_ ? compactWidths_ : columnWidths_;
    total = 0;
    for (int width : shownWidths_) total += width;
    horizontalScrollBar()->setRange(0, std::max(0, total - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    if (stream_) updateScrollBar();
}

int64_t THexEditor::maxTop() const { return std::max<int64_t>(0, RoundUpToRow(StreamSize()) - pageBytes_); }

void THexEditor::loadWindow(int64_t offset)
{
    if (!stream_ || pageBytes_ <= 0) {
        window_.clear();
        return;
    }
    topOffset_ = std::clamp<int64_t>(offset, 0, maxTop());
    window_ = ReadHexBytes(*stream_, topOffset_, pageBytes_);
}

int16_t THexEditor::windowByte(int64_t offset) const
{
    const int64_t index = offset - topOffset_;
    if (index < 0 || index >= static_cast<int64_t>(window_.size())) return HexPastEnd;
    return window_[static_cast<size_t>(index)];
}

void THexEditor::moveTop(int64_t top)
{
    if (!stream_) return;
    top = std::clamp<int64_t>(top, 0, maxTop());
    if (top == topOffset_) return;
    loadWindow(top);
    updateScrollBar();
    viewport()->update();
}

void THexEditor::RowDown() { moveTop(SaturatingAdd(topOffset_, HexRowBytes)); }
void THexEditor::RowUp() { moveTop(std::max<int64_t>(0, topOffset_ - HexRowBytes)); }
void THexEditor::PagesDown(int64_t pages) { moveTop(SaturatingAdd(topOffset_, SaturatingMul(pages, pageBytes_))); }
void THexEditor::PagesUp(int64_t pages)
{
    moveTop(std::max<int64_t>(0, SaturatingAdd(topOffset_, -SaturatingMul(pages, pageBytes_))));
}
void THexEditor::Home() { moveTop(0); }
void THexEditor::End() { moveTop(maxTop()); }

void THexEditor::updateScrollBar()
{
    const int64_t size = StreamSize();
    if (size <= 0) return;
    const int position = static_cast<int>(
        std::llround(static_cast<double>(topOffset_) / static_cast<double>(size) * ScrollRange));
    QScrollBar* bar = verticalScrollBar();
    if (bar->value() == position) return;
    pendingBarValue_ = position;
    bar->setValue(position);
    pendingBarValue_ = -1;
}

void THexEditor::scrollBarAction(int action)
{
    if (!stream_) return;
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: RowDown(); break;
    case QAbstractSlider::SliderSingleStepSub: RowUp(); break;
    case QAbstractSlider::SliderPageStepAdd: PagesDown(1); break;
    case QAbstractSlider::SliderPageStepSub: PagesUp(1); break;
    case QAbstractSlider::SliderToMinimum: Home(); break;
    case QAbstractSlider::SliderToMaximum: End(); break;
    default: return;
    }
    // The bar takes the position of the moved view, not its own step.
    const int64_t size = StreamSize();
    const int position =
        size > 0 ? static_cast<int>(std::llround(static_cast<double>(topOffset_) / static_cast<double>(size) * ScrollRange))
                 : 0;
    pendingBarValue_ = position;
    verticalScrollBar()->setSliderPosition(position);
}

void THexEditor::scrollBarValue(int value)
{
    if (value == pendingBarValue_) {
        pendingBarValue_ = -1;
        return;
    }
    if (!stream_) return;
    // A drag of the thumb: the position is mapped onto the stream.
    const int64_t span = std::max<int64_t>(0, StreamSize() - pageBytes_);
    int64_t top = std::llround(static_cast<double>(value) * static_cast<double>(span) / ScrollRange);
    top = top / HexRowBytes * HexRowBytes;
    top = std::clamp<int64_t>(top, 0, maxTop());
    if (top == topOffset_) return;
    loadWindow(top);
    viewport()->update();
}

// ---- Cells ----------------------------------------------------------------------

int64_t THexEditor::CellToOffset(int column, int row) const
{
    if (row < 1) return -1;
    if (IsPairColumn(column)) return topOffset_ + int64_t{row - 1} * HexRowBytes + (column - HexFirstPairColumn);
    if (IsCharColumn(column)) return topOffset_ + int64_t{row - 1} * HexRowBytes + (column - HexFirstCharColumn);
    return -1;
}

QString THexEditor::CellText(int column, int row) const
{
    if (column < 0 || column >= HexColumnCount || row < 0 || row >= rowCount_) return {};
    if (row == 0) return QString::fromStdString(HexHeaderCells()[static_cast<size_t>(column)]);
    if (!stream_) return {};
    const int64_t rowOffset = topOffset_ + int64_t{row - 1} * HexRowBytes;
    if (column == 0) return QString::fromStdString(HexOffsetText(rowOffset));
    if (column == 1) return QString::fromStdString(DecOffsetText(rowOffset));
    if (column == HexSeparatorColumn) return QStringLiteral(" ");
    const int16_t byte = windowByte(CellToOffset(column, row));
    if (IsPairColumn(column)) return QString::fromStdString(HexPairText(byte));
    return QString::fromStdString(HexCharText(byte, true));
}

int THexEditor::columnLeft(int column) const
{
    int left = -horizontalScrollBar()->value();
    for (int i = 0; i < column && i < HexColumnCount && i < static_cast<int>(shownWidths_.size()); ++i)
        left += shownWidths_[static_cast<size_t>(i)];
    return left;
}

QRect THexEditor::CellRect(int column, int row) const
{
    if (column < 0 || column >= HexColumnCount || column >= static_cast<int>(shownWidths_.size())) return {};
    return {columnLeft(column), 2 + row * rowHeight_, shownWidths_[static_cast<size_t>(column)], rowHeight_};
}

bool THexEditor::cellAt(const QPoint& point, int& column, int& row) const
{
    row = (point.y() - 2) / std::max(rowHeight_, 1);
    if (point.y() < 2 || row < 1 || row >= rowCount_) return false;
    for (column = 0; column < HexColumnCount; ++column) {
        const QRect cell = CellRect(column, row);
        if (point.x() >= cell.left() && point.x() <= cell.right()) return IsPairColumn(column) || IsCharColumn(column);
    }
    return false;
}

bool THexEditor::IsCellSelected(int column, int row) const
{
    if (selStart_ < 0 || selEnd_ < 0) return false;
    const int64_t offset = CellToOffset(column, row);
    if (offset < 0) return false;
    return offset >= std::min(selStart_, selEnd_) && offset <= std::max(selStart_, selEnd_);
}

int THexEditor::CursorColumn() const
{
    if (cursorOffset_ < topOffset_ || cursorOffset_ >= topOffset_ + pageBytes_) return -1;
    const int byte = static_cast<int>((cursorOffset_ - topOffset_) % HexRowBytes);
    return (cursorInChars_ ? HexFirstCharColumn : HexFirstPairColumn) + byte;
}

int THexEditor::CursorRow() const
{
    if (cursorOffset_ < topOffset_ || cursorOffset_ >= topOffset_ + pageBytes_) return -1;
    return static_cast<int>((cursorOffset_ - topOffset_) / HexRowBytes) + 1;
}

// ---- Cursor and selection -------------------------------------------------------

void THexEditor::selectionChanged()
{
    if (OnSelectionChange) OnSelectionChange(selStart_, selEnd_);
}

void THexEditor::SetSelStart(int64_t offset)
{
    if (offset == selStart_) return;
    selStart_ = offset;
    moveCursorToOffset(offset);
    selectionChanged();
    viewport()->update();
}

void THexEditor::SetSelEnd(int64_t offset)
{
    if (offset == selEnd_) return;
    selEnd_ = offset;
    selectionChanged();
    viewport()->update();
}

void THexEditor::moveCursorToOffset(int64_t offset)
{
    // An offset outside the view leaves the cursor where it is.
    if (!stream_ || offset < topOffset_ || offset >= topOffset_ + pageBytes_ || offset >= StreamSize()) return;
    cursorOffset_ = offset;
    viewport()->update();
}

void THexEditor::GotoOffset(int64_t offset)
{
    if (!stream_) return;
    if (offset < topOffset_ || offset >= topOffset_ + pageBytes_) {
        loadWindow(offset / HexRowBytes * HexRowBytes);
        updateScrollBar();
    }
    moveCursorToOffset(offset);
    viewport()->update();
    if (OnJump && cursorOffset_ == offset) OnJump(offset);
}

void THexEditor::scrollIntoView(int64_t offset)
{
    if (pageBytes_ <= 0) return;
    if (offset < topOffset_)
        moveTop(topOffset_ - RoundUpToRow(topOffset_ - offset));
    else if (offset >= topOffset_ + pageBytes_)
        moveTop(topOffset_ + RoundUpToRow(offset - (topOffset_ + pageBytes_) + 1));
}

void THexEditor::userMovesCursor(int64_t offset, bool extend)
{
    const int64_t size = StreamSize();
    if (!stream_ || size <= 0) return;
    offset = std::clamp<int64_t>(offset, 0, size - 1);
    scrollIntoView(offset);
    cursorOffset_ = offset;
    if (extend || SelectionActive) {
        if (selStart_ == -1)
            SetSelStart(offset);
        else
            SetSelEnd(offset);
    } else {
        selStart_ = offset;
        selEnd_ = -1;
        if (OnCursorMove) OnCursorMove(selStart_);
    }
    viewport()->update();
}

// ---- Search ---------------------------------------------------------------------

void THexEditor::SetSearchPos(int64_t offset)
{
    if (stream_) Searcher.SetSearchPos(offset, StreamSize());
}

int32_t THexEditor::SearchPercent() const { return Searcher.SearchPercent(StreamSize()); }

void THexEditor::Search(const std::string& pattern) { Searcher.Search(stream_, pattern); }

std::string THexEditor::DumpRange(int64_t lo, int64_t hi) const
{
    if (!stream_) return {};
    return HexDumpRange(*stream_, lo, hi, ColumnChars(), std::max(rowCount_ - 1, 1));
}

// ---- Events ---------------------------------------------------------------------

void THexEditor::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    const QPalette& colours = palette();
    painter.fillRect(viewport()->rect(), colours.base());
    const int cursorColumn = CursorColumn();
    const int cursorRow = CursorRow();
    const int twinColumn = cursorColumn < 0 ? -1
                           : cursorInChars_ ? cursorColumn - (HexFirstCharColumn - HexFirstPairColumn)
                                            : cursorColumn + (HexFirstCharColumn - HexFirstPairColumn);
    for (int row = 0; row < rowCount_; ++row) {
        const int64_t rowOffset = topOffset_ + int64_t{row - 1} * HexRowBytes;
        const bool blockMark = row >= 1 && stream_ && Searcher.BlockSize > 0 && rowOffset % Searcher.BlockSize == 0;
        for (int column = 0; column < HexColumnCount; ++column) {
            const QRect cell = CellRect(column, row);
            if (cell.width() <= 0 || cell.right() < 0 || cell.left() > viewport()->width()) continue;
            const bool fixed = row == 0 || column < HexFirstPairColumn;
            if (fixed)
                painter.fillRect(cell, colours.button());
            else if (IsCellSelected(column, row))
                painter.fillRect(cell, colours.highlight());
            if (row == cursorRow && (column == cursorColumn || column == twinColumn)) {
                painter.fillRect(cell.adjusted(1, 1, -1, -1),
                                 column == cursorColumn ? colours.highlight().color().darker(130)
                                                        : colours.alternateBase().color());
            }
            if (!fixed && column != HexSeparatorColumn) {
                painter.setPen(colours.mid().color());
                painter.drawRect(cell.adjusted(0, 0, -1, -1));
            }
            // Closed up, the characters' titles are single hex digits.
            const QString text = compact_ && row == 0 && IsCharColumn(column)
                                     ? QString::number(column - HexFirstCharColumn, 16).toUpper()
                                     : CellText(column, row);
            if (!text.isEmpty() && text != QStringLiteral(" ")) {
                if (column < HexFirstPairColumn || (row == 0 && IsCharColumn(column)))
                    painter.setFont(fontOffset_);
                else if (row > 0 && IsPairColumn(column))
                    painter.setFont(fontHex_);
                else if (row > 0 && IsCharColumn(column))
                    painter.setFont(fontData_);
                else
                    painter.setFont(font());
                const bool inverted = !fixed && (IsCellSelected(column, row) || (row == cursorRow && column == cursorColumn));
                painter.setPen(inverted ? colours.highlightedText().color() : colours.text().color());
                painter.drawText(cell.adjusted(1, 0, -2, 0), Qt::AlignRight | Qt::AlignVCenter, text);
            }
            if (blockMark) {
                painter.setPen(Qt::red);
                painter.drawLine(cell.left(), cell.top(), cell.right(), cell.top());
            }
        }
    }
}

void THexEditor::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateLayout();
    if (stream_) loadWindow(topOffset_);
    viewport()->update();
}

bool THexEditor::focusNextPrevChild(bool) { return false; }

void THexEditor::keyPressEvent(QKeyEvent* event)
{
    try {
        if (!stream_ || StreamSize() <= 0) {
            QAbstractScrollArea::keyPressEvent(event);
            return;
        }
        const bool ctrl = event->modifiers() & Qt::ControlModifier;
        const bool shift = event->modifiers() & Qt::ShiftModifier;
        const int64_t cursor = std::max<int64_t>(cursorOffset_, 0);
        switch (event->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            // Between the two cells of one byte.
            cursorInChars_ = !cursorInChars_;
            viewport()->update();
            break;
        case Qt::Key_Left: userMovesCursor(cursor - 1, shift); break;
        case Qt::Key_Right: userMovesCursor(cursor + 1, shift); break;
        case Qt::Key_Up: userMovesCursor(cursor - HexRowBytes, shift); break;
        case Qt::Key_Down: userMovesCursor(cursor + HexRowBytes, shift); break;
        case Qt::Key_PageUp:
        case Qt::Key_PageDown: {
            const int64_t pages = ctrl ? bigStep_ : 1;
            const int64_t step = SaturatingMul(pages, pageBytes_);
            const int64_t screenRow = cursor - topOffset_;
            if (event->key() == Qt::Key_PageDown)
                PagesDown(pages);
            else
                PagesUp(pages);
            // The cursor keeps its place on screen while the view moves.
            const int64_t moved = screenRow >= 0 && screenRow < pageBytes_ ? topOffset_ + screenRow
                                  : event->key() == Qt::Key_PageDown ? SaturatingAdd(cursor, step)
                                                                     : cursor - step;
            userMovesCursor(moved, shift);
            break;
        }
        case Qt::Key_Home:
            if (ctrl) {
                Home();
                userMovesCursor(0, shift);
            } else {
                userMovesCursor(cursor - cursor % HexRowBytes, shift);
            }
            break;
        case Qt::Key_End:
            if (ctrl) {
                End();
                userMovesCursor(StreamSize() - 1, shift);
            } else {
                userMovesCursor(cursor - cursor % HexRowBytes + HexRowBytes - 1, shift);
            }
            break;
        default: QAbstractScrollArea::keyPressEvent(event); return;
        }
        event->accept();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "THexEditor.KeyDown: %s", std::string(e.what()));
    }
}

void THexEditor::mousePressEvent(QMouseEvent* event)
{
    try {
        setFocus();
        int column = 0, row = 0;
        if (event->button() != Qt::LeftButton || !cellAt(event->position().toPoint(), column, row)) {
            QAbstractScrollArea::mousePressEvent(event);
            return;
        }
        cursorInChars_ = IsCharColumn(column);
        userMovesCursor(CellToOffset(column, row), event->modifiers() & Qt::ShiftModifier);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "THexEditor.MouseDown: %s", std::string(e.what()));
    }
}

void THexEditor::mouseMoveEvent(QMouseEvent* event)
{
    try {
        if (!(event->buttons() & Qt::LeftButton) || !stream_) return;
        // A drag above or below the rows scrolls one row per movement.
        const QPoint point = event->position().toPoint();
        const int row = (point.y() - 2) / std::max(rowHeight_, 1);
        if (point.y() < 2 + rowHeight_ * 2) RowUp();
        if (row >= rowCount_ - 1) RowDown();
        int column = 0, cellRow = 0;
        const QPoint clamped(point.x(), std::clamp(point.y(), 2 + rowHeight_, 2 + rowHeight_ * rowCount_ - 1));
        if (cellAt(clamped, column, cellRow)) userMovesCursor(CellToOffset(column, cellRow), true);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "THexEditor.MouseMove: %s", std::string(e.what()));
    }
}

void THexEditor::wheelEvent(QWheelEvent* event)
{
    try {
        if (!stream_) return;
        const int steps = event->angleDelta().y() / 40;
        for (int i = 0; i < std::abs(steps); ++i) {
            if (steps > 0)
                RowUp();
            else
                RowDown();
        }
        event->accept();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "THexEditor.MouseWheel: %s", std::string(e.what()));
    }
}

}  // namespace vestrel
