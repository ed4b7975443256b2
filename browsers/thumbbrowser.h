// SPDX-License-Identifier: GPL-3.0-or-later
// TThumbBrowser: the found items of a folder as a grid of square cells, each
// a picture and a caption, with its own selection, optional check boxes, a
// rubber band and an enlarged view of the cell under the mouse. It holds no
// item data: it knows a count and asks its owner for the rest by index.
// TThumbCollectorThread makes the pictures in the background, one at a time,
// by asking the owner on its own thread; at most 200 are kept.
//
// The count changes on the main thread only, and every change starts a new
// generation: a picture asked for under an older one is never stored, so a
// folder no longer shown never shows its pictures. Pictures are QImage (safe
// off the main thread); the view draws a copy, so the collector may drop its
// own at any time.
#pragma once

#include <QAbstractScrollArea>
#include <QImage>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "browsers/picturehelpers.h"

namespace vestrel {

class TThumbBrowser;

class TThumbCollectorThread {
public:
    explicit TThumbCollectorThread(TThumbBrowser& browser);
    // Ends and joins the thread.
    ~TThumbCollectorThread();
    TThumbCollectorThread(const TThumbCollectorThread&) = delete;
    TThumbCollectorThread& operator=(const TThumbCollectorThread&) = delete;

    // Sets the event: there is something to fetch, or an end to see.
    void wake();
    // Clears the event, unless the thread is to end.
    void resetEvent();
    void terminate();
    bool finished() const { return finished_; }
    void join();

private:
    void Execute();
    // Waits until the event is set.
    void waitForWork();

    TThumbBrowser& browser_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::mutex eventLock_;
    std::condition_variable event_;
    bool signalled_ = false;
    std::thread thread_;
};

class TThumbBrowser : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int32_t DefaultThumbSize = 130;
    static constexpr int32_t MinThumbSize = 80;
    static constexpr int32_t MaxThumbSize = 260;
    static constexpr int32_t ScrollUnit = 10;
    static constexpr int32_t RecencyCapacity = 200;
    static constexpr int32_t FallbackBox = 260;
    static constexpr int32_t AutoScrollMargin = 40;
    static constexpr int32_t WheelStep = 4;

    explicit TThumbBrowser(QWidget* parent = nullptr);
    ~TThumbBrowser() override;

    // ---- Owner's settings and events ---------------------------------------

    // Runs on the collector thread: the picture of the index (null for
    // none); the handler guards what it reads.
    void setRequestBitmap(std::function<QImage(int32_t index)> handler);
    // The picture of an item that yields none; fitted into 260 x 260.
    void setDefaultPicture(const QImage& picture);
    bool ShowCheckBoxes = false;
    bool EnlargeHovered = false;
    std::function<QString(int32_t index)> OnRequestCaption;
    std::function<void(int32_t index, bool selected)> OnSelectionChanged;
    std::function<void(int32_t index)> OnItemClick;
    std::function<void(int32_t index)> OnItemDblClick;
    std::function<void(bool busy)> OnBusyChanged;
    // 0 unchecked, 1 checked, 2 mixed.
    std::function<int32_t(int32_t index)> OnGetCheckState;
    std::function<void(int32_t index, int32_t state)> OnSetCheckState;
    // A typed character, for the owner's type-ahead.
    std::function<void(const QString& text)> OnKeyPress;

    // ---- Operations ----------------------------------------------------------

    // A new count: every picture, the selection and every pending request go;
    // the scroll position returns to 0.
    void setThumbCount(int32_t count);
    int32_t thumbCount() const { return count_; }
    void setThumbSize(int32_t size);
    int32_t thumbSize() const { return cellSize_; }
    int32_t getSelectedCount() const;
    int32_t getFirstSelected() const;
    int32_t getNextSelected(int32_t position) const;
    bool isSelected(int32_t index) const;
    // index -1: all; repaints, notifies nobody.
    void setSelected(int32_t index, bool selected);
    void selectAll(bool selected) { setSelected(-1, selected); }
    enum TSelectionFlag : uint32_t { selRepaint = 1, selSelect = 2, selNotify = 4, selToggle = 8 };
    void changeSelection(int32_t index, uint32_t flags);
    void toggleCheckState(int32_t index);
    void terminateCollectorThread();

    // ---- Geometry, for the owner and the tests ------------------------------

    int32_t columns() const { return columns_; }
    int32_t currentIndex() const { return current_; }
    int32_t hoverIndex() const { return hover_; }
    int32_t firstIndex() const { return firstIndex_; }
    int32_t drawCount() const { return drawCount_; }
    int32_t captionHeight() const { return captionHeight_; }
    // The cell's check box, inside the cell.
    QRect checkBoxRect() const { return checkBox_; }
    // The index at a point of the viewport; -1 for none.
    int32_t indexAt(const QPoint& point) const;
    bool checkBoxAt(const QPoint& point) const;
    bool isVisibleIndex(int32_t index) const;
    // The rectangle a cell is drawn into (enlarged or not), in viewport
    // coordinates, at the current scroll position.
    QRect cellRect(int32_t index, bool enlarged) const;
    // The frame a cell's picture is drawn into (the cell's frame without
    // margins and caption), and where the picture lands in it.
    QRect pictureRect(int32_t index) const;

    // ---- The picture cache (any thread) --------------------------------------

    // The stored picture of the index (a copy); null for none. With request,
    // a missing one is asked for.
    QImage lookUp(int32_t index, bool request);
    // The answers kept: pictures, and items known to have none.
    int32_t storedCount() const;
    int32_t pendingRequests() const;
    uint64_t generation() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    virtual int32_t DoGetCheckState(int32_t index);
    virtual void DoSetCheckState(int32_t index, int32_t state);

private:
    friend class TThumbCollectorThread;
    struct TRequest {
        int32_t index = -1;
        uint64_t generation = 0;
    };
    // The last request pushed; false when none is left, and then the
    // collector's event is cleared under the request lock, so that no push
    // can be lost between the two.
    bool peekRequest(TRequest& request, TThumbCollectorThread& collector);
    // Stores the picture when its generation is still the current one, and
    // removes the request; true when the index is drawn now.
    bool storeBitmap(const TRequest& request, QImage picture);
    QImage defaultThumbnail() const;
    void pushRequest(int32_t index);
    void enterRecent(int32_t index);
    void removeRecent(int32_t index);

    void layoutCells();
    void updateScrollGeometry();
    void drawCell(QPainter& painter, int32_t index, bool enlarged, int32_t column, int32_t row);
    void drawPictureAndCaption(QPainter& painter, int32_t index, bool highlighted, const QRect& frame);
    void scrollDown();
    void scrollUp();
    void scrollTo(int32_t position);
    void ensureVisible(int32_t index, bool down);
    void onTimer();
    void leftButtonUp();
    void selectRange(int32_t from, int32_t to, bool selected);

    // Main thread only.
    int32_t count_ = 0;
    int32_t cellSize_ = DefaultThumbSize;
    int32_t columns_ = 1;
    int32_t visibleRows_ = 0;
    int32_t firstIndex_ = 0;
    int32_t drawCount_ = 0;
    int32_t verticalOffset_ = 0;
    int32_t captionHeight_ = 21;
    QRect checkBox_;
    std::vector<uint8_t> selected_;
    std::vector<uint8_t> banded_;
    int32_t current_ = -1;
    int32_t hover_ = -1;
    bool leftButtonDown_ = false;
    bool banding_ = false;
    bool mouseInside_ = false;
    // The collector is being stopped: nothing asks the owner any more.
    bool terminating_ = false;
    QPoint mousePosition_;
    QPoint bandStart_, bandEnd_;
    QTimer timer_;
    // The scaled pictures of the last paint, so a paint scales only what is new.
    struct TScaled {
        qint64 sourceKey = 0;
        QSize size;
        QImage picture;
    };
    std::map<int32_t, TScaled> scaled_;

    // Shared with the collector: pictures, recency and generation under
    // bitmapLock_; requests under requestLock_, taken after bitmapLock_ when
    // both are held.
    mutable std::mutex bitmapLock_;
    std::vector<QImage> bitmaps_;
    std::vector<int32_t> recent_;
    uint64_t generation_ = 0;
    std::function<QImage(int32_t)> requestBitmap_;
    QImage defaultPicture_;
    mutable std::mutex requestLock_;
    std::vector<TRequest> requests_;
    // The drawn cells, for the collector's repaint decision.
    std::atomic<int32_t> shownFirst_{0};
    std::atomic<int32_t> shownLast_{-1};

    std::unique_ptr<TThumbCollectorThread> collector_;
};

}  // namespace vestrel
