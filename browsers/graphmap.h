// SPDX-License-Identifier: GPL-3.0-or-later
// The disk map of the surface scan: the disk as a horizontal bar (its
// partitions on a whole disk, one block for a volume) under a strip of
// one-pixel cells, each cell a run of consecutive blocks coloured by the
// states the scan reported for them; and its legend of the six states.
// The layout and the cells are a plain class, so that they are computed and
// checked without painting.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vestrel {

class TDisk;

// Block states as the scan reports them.
constexpr int32_t GraphMapStateCount = 6;
// The colour of a state as 0xRRGGBB; state 0's for a state outside 0..5.
uint32_t GraphMapStateColor(int32_t state);
// The legend's language key of a state.
const char* GraphMapStateKey(int32_t state);

// One cell: a counter per state.
class TgraphmapItem {
public:
    // A state outside 0..5 is ignored.
    void addState(int32_t state);
    // The state with the largest counter, the lowest on equal counters.
    int32_t dominantState() const;
    // Bad, then partition table, then file-system area win over any count.
    uint32_t getColor() const;
    uint32_t count(int32_t state) const { return state >= 0 && state < GraphMapStateCount ? counters[state] : 0; }

private:
    std::array<uint32_t, GraphMapStateCount> counters{};
};

// The cells of a map of a given width over a given number of blocks.
class TGraphMapLayout {
public:
    static constexpr int32_t Margin = 10;
    static constexpr int32_t CellWidth = 1;
    static constexpr int32_t CellHeight = 40;
    static constexpr int32_t CentreOffset = 6;
    static constexpr int32_t BarHeight = 80;

    // Forgets the cells and lays out blockCount blocks over the width; a
    // count of 0 leaves the layout pending.
    void recalc(uint64_t blockCount, int32_t width);
    void clearItems();
    // Ignored while no layout is set and for a block beyond the last cell.
    void addBlockState(int32_t state, uint64_t block);
    // -1 while the layout is pending.
    int32_t cellIndexAt(int32_t x) const;
    // None for an index outside the cells or a cell without a state.
    const TgraphmapItem* cellAt(int32_t index) const;

    bool layoutPending() const { return pending; }
    uint64_t getBlocksPerCell() const { return blocksPerCell; }
    int32_t getCellCount() const { return static_cast<int32_t>(cells.size()); }
    int32_t getBarWidth() const { return barWidth; }
    uint64_t getBlockCount() const { return blockCount; }

private:
    std::vector<std::unique_ptr<TgraphmapItem>> cells;
    uint64_t blocksPerCell = 0;
    uint64_t blockCount = 0;
    int32_t barWidth = 0;
    bool pending = true;
};

class Tgraphmap : public QWidget {
    Q_OBJECT
public:
    explicit Tgraphmap(QWidget* parent = nullptr);

    // The disk is not owned; the layout is made for its blocks and the
    // map's width now, and kept when the map is resized later.
    void setDisk(TDisk* disk);
    void setBlockCount(uint64_t count);
    void recalcLayout();
    void clearItems();
    void addBlockState(int32_t state, uint64_t block);
    // The same for a run of blocks.
    void addBlockRun(int32_t state, uint64_t first, uint64_t count);

    const TGraphMapLayout& layout() const { return layout_; }
    const TgraphmapItem* hoveredCell() const { return hovered; }
    const TgraphmapItem* selectedCell() const { return selected; }
    // Called with the map when the hovered or the selected cell changes.
    std::function<void(Tgraphmap&)> OnChange;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void drawBars(class QPainter& painter);
    void changed();

    TDisk* disk = nullptr;
    TGraphMapLayout layout_;
    const TgraphmapItem* hovered = nullptr;
    const TgraphmapItem* selected = nullptr;
};

class TgraphmapLegend : public QWidget {
    Q_OBJECT
public:
    explicit TgraphmapLegend(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace vestrel
