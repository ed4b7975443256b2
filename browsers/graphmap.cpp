// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/graphmap.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "browsers/diskname.h"
#include "core/format.h"
#include "core/lang.h"
#include "core/logging.h"
#include "disks/disks.h"
#include "disks/partitions.h"

namespace vestrel {

namespace {

// Colours are 0xRRGGBB, indexed by state in the same order as StateKeys: unknown, used, file
// system, free, bad, partition table. getColor and drawBars use the numbers 2, 4 and 5 directly,
// so a reordering has to reach them too.
constexpr std::array<uint32_t, GraphMapStateCount> StateColors{0x800000, 0x008000, 0x0000FF,
                                                               0x000000, 0xFF0000, 0x000080};
constexpr std::array<const char*, GraphMapStateCount> StateKeys{
    "diskdiag_unknownblocktype", "diskdiag_useddiskblock", "diskdiag_fsblock",
    "diskdiag_freediskblock",    "diskdiag_badblock",      "diskdiag_pttable"};
const QColor Silver(0xC0, 0xC0, 0xC0);
// The bar shows where the volumes lie, not what was read: a colour that no
// state of the legend has, so that nothing looks read before the scan.
const QColor VolumeSegment(0x70, 0x80, 0x90);

// A disk or volume as the disk list names it, in the user's words: a
// partition of the table by its number.
std::string PlainName(TDisk& disk) { return DiskDisplayName(disk); }

// QColor::fromRgb ignores the alpha byte, so the plain 0xRRGGBB values come out opaque.
QColor ColorOf(uint32_t rgb) { return QColor::fromRgb(static_cast<QRgb>(rgb)); }

// Rectangles as left, top, right, bottom with the right and bottom edges
// left out, as the fills of the map are specified.
QRect Span(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    // A QRect built from two points includes both corners, hence the subtraction: left 10 and
    // right 14 cover the four columns 10 to 13.
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

// x of a block position along the bar, rounded half to even.
int32_t BarX(int32_t barWidth, long double position, uint64_t last)
{
    // Floating point avoids the overflow that multiplying a 64-bit block number by the width could
    // cause. With a bar of 200 and last 100, block 50 lies 100 pixels after the margin. last must
    // not be 0.
    return TGraphMapLayout::Margin +
           static_cast<int32_t>(std::nearbyint(static_cast<long double>(barWidth) * position / last));
}

}  // namespace

uint32_t GraphMapStateColor(int32_t state)
{
    // A state out of range is shown as unknown, while addState below drops it without counting.
    return state >= 0 && state < GraphMapStateCount ? StateColors[static_cast<size_t>(state)] : StateColors[0];
}

const char* GraphMapStateKey(int32_t state)
{
    return state >= 0 && state < GraphMapStateCount ? StateKeys[static_cast<size_t>(state)] : StateKeys[0];
}

// ---- Cells ------------------------------------------------------------------------

void TgraphmapItem::addState(int32_t state)
{
    if (state >= 0 && state < GraphMapStateCount) ++counters[static_cast<size_t>(state)];
}

int32_t TgraphmapItem::dominantState() const
{
    int32_t best = 0;
    // Only a strictly larger count replaces the best, so a tie goes to the lower state and a cell
    // with no counts gives 0.
    for (int32_t state = 1; state < GraphMapStateCount; ++state)
        if (counters[static_cast<size_t>(state)] > counters[static_cast<size_t>(best)]) best = state;
    return best;
}

uint32_t TgraphmapItem::getColor() const
{
    // Bad blocks, then the partition table, then file system blocks win with a single block: 999
    // used and 1 bad give the bad colour. Only without these three does the most frequent state
    // decide.
    for (int32_t state : {4, 5, 2})
        if (counters[static_cast<size_t>(state)] > 0) return GraphMapStateColor(state);
    return GraphMapStateColor(dominantState());
}

// ---- Layout -----------------------------------------------------------------------

void TGraphMapLayout::recalc(uint64_t count, int32_t width)
{
    clearItems();
    cells.clear();
    // The layout stays pending through the early return below, so with no blocks nothing is
    // painted and cellIndexAt finds no cell.
    pending = true;
    blockCount = count;
    blocksPerCell = 0;
    barWidth = 0;
    if (CellWidth <= 0 || CellHeight <= 0 || count == 0) return;
    const int32_t available = width - 2 * Margin;
    // A widget narrower than one cell still counts as fitting one, which keeps fit from being 0 as
    // the divisor below.
    const uint64_t fit = static_cast<uint64_t>(std::max(available, CellWidth) / CellWidth);
    // Both divisions round up, so the cells cover each block and never outnumber fit. For 1,001
    // blocks and room for 300 cells, a cell holds 4 blocks and there are 251 cells.
    blocksPerCell = std::max<uint64_t>(1, (count + fit - 1) / fit);
    const uint64_t cellCount = std::max<uint64_t>(1, (count + blocksPerCell - 1) / blocksPerCell);
    // Rounded down, unlike the cell count: the bar's width counts full cells only, 250 of the 251
    // in that example.
    barWidth = static_cast<int32_t>(CellWidth * (count / blocksPerCell));
    cells.resize(static_cast<size_t>(cellCount));
    pending = false;
}

void TGraphMapLayout::clearItems()
{
    // This frees the cell objects but keeps their number. Pointers from cellAt dangle afterwards,
    // which is why Tgraphmap drops hovered and selected after each clearing or recalculation.
    for (auto& cell : cells) cell.reset();
}

void TGraphMapLayout::addBlockState(int32_t state, uint64_t block)
{
    // Zero means there is no layout yet; the report is dropped before the division.
    if (blocksPerCell == 0) return;
    const uint64_t index = block / blocksPerCell;
    if (index >= cells.size()) return;
    auto& cell = cells[static_cast<size_t>(index)];
    // A cell's object is made with its first report. A null cell therefore means that nothing was
    // reported there, and paintEvent leaves it in the background colour.
    if (!cell) cell = std::make_unique<TgraphmapItem>();
    cell->addState(state);
}

int32_t TGraphMapLayout::cellIndexAt(int32_t x) const
{
    if (pending) return -1;
    const int32_t offset = x - Margin;
    // Division that rounds down, so that the margin maps to no cell.
    return offset >= 0 ? offset / CellWidth : -1 - (-offset - 1) / CellWidth;
}

const TgraphmapItem* TGraphMapLayout::cellAt(int32_t index) const
{
    // Null stands both for an index outside the map and for a cell without reports; callers cannot
    // tell the two apart.
    if (index < 0 || static_cast<size_t>(index) >= cells.size()) return nullptr;
    return cells[static_cast<size_t>(index)].get();
}

// ---- Map --------------------------------------------------------------------------

Tgraphmap::Tgraphmap(QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Silver);
    setPalette(colours);
    // Without tracking, Qt sends move events only while a button is held, and hovering would go
    // unnoticed.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    setMinimumHeight(TGraphMapLayout::BarHeight + 40);
}

void Tgraphmap::setDisk(TDisk* newDisk)
{
    // The disk is not copied: drawBars queries it at each paint, so it has to stay alive until
    // another disk or nullptr is set. Nothing here asks for a repaint; changed() does that.
    disk = newDisk;
    setBlockCount(disk ? static_cast<uint64_t>(std::max<int64_t>(disk->getBlockCount(), 0)) : 0);
}

void Tgraphmap::setBlockCount(uint64_t count)
{
    layout_.recalc(count, width());
    hovered = selected = nullptr;
}

void Tgraphmap::recalcLayout()
{
    // The new width may change how many blocks share a cell, so the states gathered so far are
    // discarded and have to be reported again.
    layout_.recalc(layout_.getBlockCount(), width());
    hovered = selected = nullptr;
}

void Tgraphmap::clearItems()
{
    layout_.clearItems();
    hovered = selected = nullptr;
}

// Reports do not repaint, so many can be gathered before one call of changed().
void Tgraphmap::addBlockState(int32_t state, uint64_t block) { layout_.addBlockState(state, block); }

void Tgraphmap::addBlockRun(int32_t state, uint64_t first, uint64_t count)
{
    const uint64_t perCell = layout_.getBlocksPerCell();
    if (perCell == 0) return;
    // One count per block, but no walk longer than the cells it touches
    // needs for their counters to come out as a block-by-block report's.
    for (uint64_t block = first; block < first + count;) {
        // The run is cut at cell borders. With 4 blocks a cell, 5 blocks from 6 on are counted as
        // 6 to 7 in cell 1 and 8 to 10 in cell 2.
        const uint64_t cellEnd = (block / perCell + 1) * perCell;
        const uint64_t end = std::min(first + count, cellEnd);
        // Once a piece starts past the last cell, no later block of the run can fall on the map.
        if (block / perCell >= static_cast<uint64_t>(layout_.getCellCount())) return;
        for (uint64_t b = block; b < end; ++b) layout_.addBlockState(state, b);
        block = end;
    }
}

void Tgraphmap::changed()
{
    update();
    // The callback runs at once, within the caller, and also for a change of the hovered or
    // selected cell.
    if (OnChange) OnChange(*this);
}

void Tgraphmap::paintEvent(QPaintEvent*)
{
    try {
        if (layout_.layoutPending()) return;
        QPainter painter(this);
        drawBars(painter);
        const int32_t y = std::max(0, height() / 2 - TGraphMapLayout::CellHeight / 2 + TGraphMapLayout::CentreOffset);
        for (int32_t i = 0; i < layout_.getCellCount(); ++i) {
            const TgraphmapItem* cell = layout_.cellAt(i);
            if (!cell) continue;
            const int32_t x = TGraphMapLayout::Margin + i * TGraphMapLayout::CellWidth;
            painter.fillRect(Span(x, y, x + TGraphMapLayout::CellWidth, y + TGraphMapLayout::CellHeight - 1),
                             ColorOf(cell->getColor()));
        }
        // The outline gets a pass of its own after all fills: a one-pixel pen draws the right edge
        // in the first column of the next cell, which that cell's fill would otherwise cover.
        for (int32_t i = 0; selected && i < layout_.getCellCount(); ++i) {
            if (layout_.cellAt(i) != selected) continue;
            const int32_t x = TGraphMapLayout::Margin + i * TGraphMapLayout::CellWidth;
            // Yellow marks a selected cell that is also under the pointer, white one that is not.
            painter.setPen(selected == hovered ? QColor(0xFF, 0xFF, 0x00) : QColor(Qt::white));
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(Span(x, y, x + TGraphMapLayout::CellWidth, y + TGraphMapLayout::CellHeight - 1));
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "Tgraphmap.Paint: %s", std::string(e.what()));
    }
}

void Tgraphmap::drawBars(QPainter& painter)
{
    const int32_t half = height() / 2;
    const int32_t left = TGraphMapLayout::Margin;
    const int32_t right = TGraphMapLayout::Margin + layout_.getBarWidth() - 1;
    const int32_t top = std::max(0, half - TGraphMapLayout::BarHeight / 2 + TGraphMapLayout::CentreOffset);
    const int32_t bottom =
        std::min(height() - 1, half + TGraphMapLayout::BarHeight / 2 + TGraphMapLayout::CentreOffset - 1);
    painter.fillRect(Span(left, top, right, bottom), Silver);
    painter.setPen(Qt::black);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(Span(left - 4, top - 4, right + 4, bottom + 4));
    if (!disk) return;
    const QColor segment = VolumeSegment;
    const auto caption = [&](const char* key) {
        painter.setPen(Qt::black);
        painter.drawText(QPoint(left + 4, top - 20 + painter.fontMetrics().ascent()),
                         QString::fromStdString(trFmt(key, PlainName(*disk))));
    };
    // A volume has no partitions to place, so it takes up the whole bar; only a physical disk goes
    // on to the partition loop.
    if (!disk->isWholePhysicalDisk()) {
        painter.fillRect(Span(left, top, right, bottom), segment);
        caption("diskdiag_logicalvolume");
        painter.setPen(Qt::black);
        painter.drawRect(Span(left, top, right, bottom));
        return;
    }
    caption("diskdiag_physicalDisk");
    // The last block's position: at least 1, so that a disk of one block
    // divides by something.
    const uint64_t last = std::max<uint64_t>(1, static_cast<uint64_t>(std::max<int64_t>(disk->getBlockCount(), 1)) - 1);
    const int32_t barWidth = layout_.getBarWidth();
    bool firstPartition = true;
    for (uint32_t k = 0; k < disk->getPartitionCount(); ++k) {
        auto* partition = dynamic_cast<TPartition*>(disk->getPartition(k));
        if (!partition) continue;
        const int32_t x1 = BarX(barWidth, static_cast<long double>(partition->getFirstBlock()), last);
        // The extra pixel keeps a tiny partition visible. With a bar of 200 and 1,000 blocks,
        // blocks 0 to 499 run from the margin to 101 pixels after it, right edge excluded.
        const int32_t x2 = BarX(barWidth, static_cast<long double>(partition->getLastBlock()), last) + 1;
        painter.fillRect(Span(x1, top, x2, bottom), segment);
        QString label = QString::fromStdString(PlainName(*partition));
        // A name too wide for its segment gives way to the partition's number, and if that does
        // not fit either, the segment stays without a label.
        if (painter.fontMetrics().horizontalAdvance(label) > x2 - x1 + 4) label = QString::number(k + 1);
        if (painter.fontMetrics().horizontalAdvance(label) <= x2 - x1 + 4) {
            painter.setPen(Qt::white);
            painter.drawText(QPoint(x1 + 4, top + 4 + painter.fontMetrics().ascent()), label);
        }
        painter.setPen(Qt::black);
        painter.drawRect(Span(x1, top, x2, bottom));
        // The table's position is taken from the first partition only, so the bar carries one mark
        // for it.
        if (firstPartition) {
            const auto table = static_cast<uint64_t>(std::max<int64_t>(partition->getTableLocationBlock(), 0));
            const int32_t m1 = BarX(barWidth, static_cast<long double>(table), last);
            // One block is usually less than a pixel wide, so the mark is widened to at least four
            // pixels.
            const int32_t m2 = std::max(BarX(barWidth, static_cast<long double>(table) + 1, last), m1 + 3) + 1;
            painter.fillRect(Span(m1, top, m2, bottom), ColorOf(GraphMapStateColor(5)));
            firstPartition = false;
        }
    }
}

void Tgraphmap::mouseMoveEvent(QMouseEvent* event)
{
    // Only x matters, so the pointer may be at any height of the widget. Moves within one cell end
    // at the comparison below and cause no repaint.
    const TgraphmapItem* cell = layout_.cellAt(layout_.cellIndexAt(static_cast<int32_t>(event->position().x())));
    if (cell == hovered) return;
    hovered = cell;
    changed();
}

void Tgraphmap::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    const TgraphmapItem* cell = layout_.cellAt(layout_.cellIndexAt(static_cast<int32_t>(event->position().x())));
    if (cell == selected) return;
    // A press on the margin or on a cell without reports gives null and so removes the selection.
    selected = cell;
    changed();
}

void Tgraphmap::leaveEvent(QEvent* event)
{
    if (hovered) {
        hovered = nullptr;
        changed();
    }
    QWidget::leaveEvent(event);
}

// ---- Legend -----------------------------------------------------------------------

TgraphmapLegend::TgraphmapLegend(QWidget* parent) : QWidget(parent) { setMinimumHeight(30); }

void TgraphmapLegend::paintEvent(QPaintEvent*)
{
    try {
        QPainter painter(this);
        const bool horizontal = width() > height();
        int32_t x = 10, y = 10;
        std::array<QString, GraphMapStateCount> texts;
        // All texts are measured before any is drawn, because the wrapping below reserves room for
        // the widest one.
        int32_t maxW = 0, maxH = 0;
        for (int32_t state = 0; state < GraphMapStateCount; ++state) {
            texts[static_cast<size_t>(state)] = QString::fromStdString(vestrel::tr(GraphMapStateKey(state)));
            maxW = std::max(maxW, painter.fontMetrics().horizontalAdvance(texts[static_cast<size_t>(state)]));
            maxH = std::max(maxH, painter.fontMetrics().height());
        }
        int32_t column = 10;
        for (int32_t state = 0; state < GraphMapStateCount; ++state) {
            const QString& text = texts[static_cast<size_t>(state)];
            painter.fillRect(Span(x, y, x + maxH, y + maxH), ColorOf(GraphMapStateColor(state)));
            const int32_t textX = x + maxH + 5;
            painter.setPen(palette().color(QPalette::WindowText));
            painter.drawText(QPoint(textX, y + painter.fontMetrics().ascent()), text);
            if (horizontal) {
                x = textX + painter.fontMetrics().horizontalAdvance(text) + 15;
                // The check uses the widest text, not the next one: at a width of 400 and a widest
                // text of 100, a new row starts once x exceeds 290.
                if (x + maxW + 10 > width()) {
                    x = 10;
                    y += maxH + 10;
                    // When the next row no longer fits, the remaining states are left out.
                    if (y + maxH > height()) return;
                }
            } else {
                y += maxH + 10;
                if (y + maxH + 10 > height()) {
                    // A new column starts after the colour square, its gap and the widest text:
                    // with 15 and 100 pixels, the second column is at 140.
                    column += maxH + 5 + maxW + 10;
                    if (column + maxH > width()) return;
                    y = 10;
                }
                x = column;
            }
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TgraphmapLegend.Paint: %s", std::string(e.what()));
    }
}

}  // namespace vestrel
