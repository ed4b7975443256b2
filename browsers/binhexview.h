// SPDX-License-Identifier: GPL-3.0-or-later
// TBinHexView: pages through a QIODevice and paints what it shows as text
// lines, fixed-width binary lines, a hex dump of 16 bytes a row or UTF-16
// text. Only the bytes of the rows in view are read, so an item of any size
// opens at once. The view never owns the device.
#pragma once

#include <QAbstractScrollArea>
#include <QString>
#include <cstdint>
#include <vector>

class QIODevice;

namespace vestrel {

class TBinHexView : public QAbstractScrollArea {
    Q_OBJECT
public:
    enum TATBinHexMode { vbmodeText = 0, vbmodeBinary = 1, vbmodeHex = 2, vbmodeUnicode = 3 };
    // A text line longer than this is shown in pieces of this many bytes,
    // so that finding a line's start never reads more.
    static constexpr int32_t MaxLineBytes = 4096;

    explicit TBinHexView(QWidget* parent = nullptr);

    // Shows the device from its start; the one already shown is kept as it
    // is, none empties the view.
    void openDevice(QIODevice* device, bool redraw);
    QIODevice* device() const { return device_; }

    TATBinHexMode mode() const { return mode_; }
    void setMode(TATBinHexMode mode);
    // Binary lines as wide as the view; the hex rows always hold 16 bytes.
    bool TextWidthFit = true;
    bool TextWidthFitHex = true;
    // Long text lines continue on the next rows instead of being cut.
    bool TextWrap = true;

    // The byte offset of the first row shown.
    int64_t topOffset() const { return top_; }
    // Moves the first row to the row or line that holds the offset.
    void scrollToOffset(int64_t offset);
    // One row (or text line) down or up; false at the end or the start.
    bool lineDown();
    bool lineUp();
    // The rows that fit the view, and their texts as painted.
    int32_t visibleRows() const;
    std::vector<QString> pageLines() const;
    // Characters per row of binary and wrapped text lines.
    int32_t charsPerLine() const;
    // Bytes read from the device since it was opened.
    int64_t bytesRead() const { return bytesRead_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // count bytes at offset; bytes that cannot be read are marked in ok.
    QByteArray readAt(int64_t offset, int32_t count, bool& ok) const;
    int64_t deviceSize() const;
    int32_t unitBytes() const;  // bytes of one code unit: 2 for UTF-16
    int32_t rowBytes() const;   // bytes of a row in the fixed-width modes
    bool fixedRows() const { return mode_ == vbmodeHex || mode_ == vbmodeBinary; }
    // Text modes: the start of the line that holds offset, and the start
    // of the next line after offset.
    int64_t lineStartAt(int64_t offset) const;
    int64_t nextLineStart(int64_t offset) const;
    // The rows of one text line from offset, and where the next one starts.
    std::vector<QString> textRows(int64_t offset, int64_t& next) const;
    void updateScrollBar();
    void onScrollAction(int action);

    QIODevice* device_ = nullptr;  // not owned
    TATBinHexMode mode_ = vbmodeHex;
    int64_t top_ = 0;
    // Bytes per step of the scroll bar, so that its int range holds any size.
    int64_t scrollScale_ = 1;
    mutable int64_t bytesRead_ = 0;
    bool settingScrollBar_ = false;
};

}  // namespace vestrel
