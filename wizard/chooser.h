// SPDX-License-Identifier: GPL-3.0-or-later
// TChooser: a horizontal row of square items, each a picture with a caption
// under it, of which one can be selected. It scrolls one item at a time with
// a back button on its left and a forward button on its right, marks the item
// under the mouse and greys out disabled items.
#pragma once

#include <QFont>
#include <QRect>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QToolButton;

namespace vestrel {

struct TImageList;

class TChooserItem {
public:
    std::string Caption;
    int32_t ImageIndex = -1;
    // The owner's identifier of the choice.
    int32_t Tag = -1;
    bool Enabled = true;
};

class TChooser : public QWidget {
    Q_OBJECT
public:
    using TNotifyEvent = std::function<void(TChooser& sender)>;

    explicit TChooser(QWidget* owner = nullptr);
    ~TChooser() override;

    // A new item with the defaults, for the owner to fill; no repaint.
    TChooserItem* addItem();
    // Empties the list. The selected and hot items stay readable: the owner
    // reads the previous selection after clearing, and the chooser frees every
    // item it made only when it is destroyed.
    void Clear();
    TChooserItem* GetItem(int32_t index) const;
    int32_t itemCount() const { return static_cast<int32_t>(Items.size()); }
    // Selects, repaints and reports the change, also for the selected item.
    void SetSelected(TChooserItem* item);
    int32_t GetSelectedIndex() const;
    // The item index at the position; -1 where no item is drawn.
    int32_t ItemIndexAt(int32_t x, int32_t y) const;
    void recalc();

    // Where the row of items starts and how many are drawn.
    int32_t firstItemLeft() const;
    int32_t drawnItemCount() const;

    std::vector<TChooserItem*> Items;
    const TImageList* Images = nullptr;  // not owned
    TChooserItem* SelectedItem = nullptr;
    TChooserItem* HotItem = nullptr;
    int32_t FirstVisible = 0;
    QToolButton* BackButton = nullptr;
    QToolButton* ForwardButton = nullptr;
    int32_t LastMouseX = 0;
    int32_t LastMouseY = 0;

    TNotifyEvent OnChange;
    TNotifyEvent OnHoverChange;
    TNotifyEvent OnItemDblClick;

    void OnBackClick();
    void OnForwardClick();

    // Where an item's caption is drawn (its lines under the picture) and how
    // large its picture may be, for the item whose square starts at left.
    struct TItemLayout {
        QRect caption;
        int pictureSide = 0;
        int fontPixels = 12;
        int textFlags = 0;
        // Each word (or each part of it between soft hyphens) fits a line.
        bool wordsWhole = false;
    };
    TItemLayout itemLayout(const TChooserItem& item, int32_t left) const;
    // Every line of the caption shows whole in its place, and no word is
    // broken but at a soft hyphen the language text gives it.
    bool captionFits(const TChooserItem& item) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    // Left and Up choose the previous enabled item, Right and Down the next;
    // Return answers as a double click on the chosen item does.
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void fire(const TNotifyEvent& event);
    void updateScrollButtons();
    TChooserItem* itemAt(int32_t x, int32_t y) const;
    QFont captionFont(int pixels) const;
    void selectByKey(int32_t step);

    std::vector<std::unique_ptr<TChooserItem>> ownedItems_;
};

}  // namespace vestrel
