// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/thumbbrowser.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "core/logging.h"

namespace vestrel {

namespace {

// Rounding to the nearest integer with halves to even.
int32_t RoundEven(double value) { return static_cast<int32_t>(std::nearbyint(value)); }

// The right and bottom edges lie one past the last pixel, whereas QRect::right() is the last pixel
// itself. A 100 x 100 rectangle at the origin becomes 0, 0, 100, 100.
TRect ToTRect(const QRect& rect) { return {rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()}; }

// The corners stay in the order of the drag, so right may be less than left; the callers pass the
// result through NormalizeRect before using it.
TRect BandRect(const QPoint& a, const QPoint& b) { return {a.x(), a.y(), b.x(), b.y()}; }

}  // namespace

// ---- Collector thread ---------------------------------------------------------

TThumbCollectorThread::TThumbCollectorThread(TThumbBrowser& browser) : browser_(browser)
{
    Log(TLogLevel::Info, "TThumbCollectorThread.create");
    // Started in the constructor's body, when all members are set up, since Execute uses the lock
    // and the flags at once.
    thread_ = std::thread([this] { Execute(); });
}

TThumbCollectorThread::~TThumbCollectorThread()
{
    // The loop has to be told to stop before it is joined, or the join would wait for a thread
    // asleep in waitForWork.
    terminate();
    join();
}

void TThumbCollectorThread::wake()
{
    // The flag keeps the signal: a wake that comes before the thread has begun to wait is seen by
    // the predicate and not lost.
    const std::lock_guard<std::mutex> guard(eventLock_);
    signalled_ = true;
    event_.notify_all();
}

void TThumbCollectorThread::resetEvent()
{
    const std::lock_guard<std::mutex> guard(eventLock_);
    // Once the thread is to end, the event stays signalled. A reset that runs after terminate()
    // can therefore not put the thread back to sleep.
    signalled_ = terminated_;
}

void TThumbCollectorThread::terminate()
{
    // The flag is set before the wake, so a thread that wakes finds it already true.
    terminated_ = true;
    wake();
}

void TThumbCollectorThread::join()
{
    if (thread_.joinable()) thread_.join();
}

void TThumbCollectorThread::waitForWork()
{
    std::unique_lock<std::mutex> lock(eventLock_);
    // The wait does not clear the signal; only resetEvent does, when peekRequest finds the stack
    // empty. The predicate also covers wakes without a cause.
    event_.wait(lock, [this] { return signalled_; });
}

// The loop takes the newest request, fetches its picture with no lock held and hands it to
// storeBitmap, and sleeps when the stack is empty. It runs on the collector thread, so whatever
// concerns the widget is posted to the browser's own thread.
void TThumbCollectorThread::Execute()
{
    Log(TLogLevel::Info, "TThumbCollector executing");
    bool busy = false;
    TThumbBrowser* browser = &browser_;
    // Queued on the browser, so OnBusyChanged runs on the browser's thread and the handler is
    // looked up only then.
    const auto postBusy = [browser](bool value) {
        QMetaObject::invokeMethod(
            browser, [browser, value] { if (browser->OnBusyChanged) browser->OnBusyChanged(value); },
            Qt::QueuedConnection);
    };
    try {
        while (!terminated_) {
            TThumbBrowser::TRequest request;
            if (!browser_.peekRequest(request, *this)) {
                // Busy ends when the stack is empty, not after each picture, so a run of requests
                // gives one true and one false.
                if (busy) {
                    postBusy(false);
                    busy = false;
                }
                // Termination may have come during the last picture; this leaves without another
                // wait.
                if (terminated_) break;
                Log(TLogLevel::Debug2, "TThumbCollector suspending");
                waitForWork();
                Log(TLogLevel::Debug2, "TThumbCollector active again");
                continue;
            }
            if (!busy) {
                postBusy(true);
                busy = true;
            }
            LogFmt(TLogLevel::Debug2, "got: %d", request.index);
            std::function<QImage(int32_t)> handler;
            QImage fallback;
            {
                // The handler and the default picture are copied under the lock and used outside
                // it. A slow handler thus does not block lookUp, which painting calls on the GUI
                // thread, and the owner may exchange either one meanwhile.
                const std::lock_guard<std::mutex> guard(browser_.bitmapLock_);
                handler = browser_.requestBitmap_;
                fallback = browser_.defaultPicture_;
            }
            QImage picture = handler ? handler(request.index) : QImage();
            Log(TLogLevel::Debug2, ", done");
            // The default picture may be null as well; storeBitmap then records that the item has
            // none.
            if (picture.isNull()) picture = fallback;
            // Widgets may be touched on the GUI thread only, so the repaint is posted, and only
            // for an item that is in view.
            if (browser_.storeBitmap(request, std::move(picture)) && !terminated_)
                QMetaObject::invokeMethod(browser, [browser] { browser->viewport()->update(); }, Qt::QueuedConnection);
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TThumbCollector: %s", std::string(e.what()));
    }
    if (busy) postBusy(false);
    Log(TLogLevel::Info, "TThumbCollector finished");
    // Set last, after the loop's normal end and after a caught exception alike, because
    // terminateCollectorThread polls it before joining.
    finished_ = true;
}

// ---- Browser: creation and the owner's settings ----------------------------------

TThumbBrowser::TThumbBrowser(QWidget* parent) : QAbstractScrollArea(parent)
{
    Log(TLogLevel::Info, "TThumbBrowser.create");
    setFocusPolicy(Qt::StrongFocus);
    // A bar that is always there keeps the viewport's width, and so the number of columns,
    // independent of the number of items.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setMouseTracking(true);
    // Qt no longer clears the viewport before painting, so paintEvent has to cover all of it,
    // which its first rectangle does.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->setSingleStep(1);
    layoutCells();
    collector_ = std::make_unique<TThumbCollectorThread>(*this);
    // The timer drives the scrolling at the edges: one step every 100 ms, so at most about ten
    // steps a second.
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, [this] { onTimer(); });
    timer_.start();
}

TThumbBrowser::~TThumbBrowser()
{
    Log(TLogLevel::Info, "TThumbBrowser.destroy");
    // The thread reads the members of this object, so it has to be gone before they are destroyed.
    terminateCollectorThread();
}

void TThumbBrowser::terminateCollectorThread()
{
    Log(TLogLevel::Info, "TThumbBrowser.terminateCollectorThread");
    // A second call, such as the destructor's after the owner's, finds no collector and returns.
    if (!collector_) return;
    Log(TLogLevel::Info, "TThumbBrowser: terminating thread");
    // The events handled while waiting paint nothing: the owner may be
    // going away.
    terminating_ = true;
    // Only asks for the end: a handler already running finishes its picture first, which is what
    // the loop below waits for.
    collector_->terminate();
    Log(TLogLevel::Info, "TThumbBrowser: waiting for collector thread to finish");
    // The owner's handler may be waiting for this thread meanwhile.
    while (!collector_->finished()) {
        collector_->wake();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop has seen finished(), so the join waits only for the last steps of the thread
    // function.
    collector_->join();
    collector_.reset();
    Log(TLogLevel::Info, "TThumbBrowser: collector thread finished");
}

void TThumbBrowser::setRequestBitmap(std::function<QImage(int32_t)> handler)
{
    const std::lock_guard<std::mutex> guard(bitmapLock_);
    // Pictures already in the cache stay, and a fetch already running goes on with its copy of the
    // old handler.
    requestBitmap_ = std::move(handler);
}

void TThumbBrowser::setDefaultPicture(const QImage& picture)
{
    QImage fitted;
    // The two numbers go in as the box and come back as the size that fits into it.
    int32_t width = FallbackBox, height = FallbackBox;
    FitSizeIntoBox(picture.width(), picture.height(), width, height);
    if (width > 0 && height > 0)
        fitted = picture.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Scaling is done before the lock is taken, so the collector and painting wait only for the
    // assignment.
    const std::lock_guard<std::mutex> guard(bitmapLock_);
    defaultPicture_ = fitted;
}

// ---- Picture cache and requests -------------------------------------------------

QImage TThumbBrowser::lookUp(int32_t index, bool request)
{
    // Where both locks are needed, bitmapLock_ is taken first and requestLock_ second, here
    // through pushRequest and likewise in storeBitmap and setThumbCount. The opposite order in any
    // one place could deadlock.
    const std::lock_guard<std::mutex> guard(bitmapLock_);
    if (index < 0 || index >= static_cast<int32_t>(bitmaps_.size())) return {};
    // Being listed in recent_ is what marks an item as cached, not a filled picture. A listed item
    // with a null picture is answered as it is and not asked for again.
    const auto recent = std::find(recent_.begin(), recent_.end(), index);
    if (recent != recent_.end()) {
        // A hit moves to the back, so the front is the item unused for longest and the first to be
        // dropped.
        recent_.erase(recent);
        recent_.push_back(index);
        return bitmaps_[static_cast<size_t>(index)];
    }
    if (request) pushRequest(index);
    return {};
}

void TThumbBrowser::pushRequest(int32_t index)
{
    // The caller holds bitmapLock_, which also guards the generation_ read here.
    const std::lock_guard<std::mutex> guard(requestLock_);
    const auto known = std::find_if(requests_.begin(), requests_.end(),
                                    [index](const TRequest& request) { return request.index == index; });
    // An index is listed once; asking again moves it to the top. With 4, 5, 6 waiting, asking for
    // 4 gives 5, 6, 4, and 4 is served next.
    if (known != requests_.end()) requests_.erase(known);
    requests_.push_back({index, generation_});
    // Set while the request lock is held, so that a collector finding the
    // stack empty cannot clear it after this push.
    if (collector_) collector_->wake();
}

bool TThumbBrowser::peekRequest(TRequest& request, TThumbCollectorThread& collector)
{
    const std::lock_guard<std::mutex> guard(requestLock_);
    if (requests_.empty()) {
        collector.resetEvent();
        return false;
    }
    // The newest request is served first. It is copied and stays on the stack until storeBitmap
    // removes it, so pendingRequests still counts the one being fetched.
    request = requests_.back();
    return true;
}

bool TThumbBrowser::storeBitmap(const TRequest& request, QImage picture)
{
    const std::lock_guard<std::mutex> guard(bitmapLock_);
    {
        const std::lock_guard<std::mutex> requests(requestLock_);
        // The generation has to match too: after setThumbCount the same index may wait again for
        // the new items, and that request must stay.
        const auto served = std::find_if(requests_.begin(), requests_.end(), [&](const TRequest& r) {
            return r.index == request.index && r.generation == request.generation;
        });
        if (served != requests_.end()) requests_.erase(served);
    }
    // A picture fetched for an earlier set of items is dropped. If it was asked for in generation
    // 3 and setThumbCount has since moved on to 4, the index may now stand for another item.
    if (request.generation != generation_ || request.index < 0 ||
        request.index >= static_cast<int32_t>(bitmaps_.size())) {
        Log(TLogLevel::Info, "***freeing unused bitmap***");
        return false;
    }
    // A null picture is stored too: the item was asked and has none, and is
    // not asked again until it leaves the cache.
    removeRecent(request.index);
    // The item's own entry was taken out above, so storing it again in a full cache pushes out no
    // other item.
    if (static_cast<int32_t>(recent_.size()) >= RecencyCapacity) {
        bitmaps_[static_cast<size_t>(recent_.front())] = QImage();
        recent_.erase(recent_.begin());
    }
    bitmaps_[static_cast<size_t>(request.index)] = std::move(picture);
    enterRecent(request.index);
    // Tells the collector whether the item is among the cells in view and needs a repaint.
    return request.index >= shownFirst_ && request.index <= shownLast_;
}

// The caller holds bitmapLock_ and has removed the index before, so that no index is listed twice.
void TThumbBrowser::enterRecent(int32_t index) { recent_.push_back(index); }

void TThumbBrowser::removeRecent(int32_t index)
{
    const auto found = std::find(recent_.begin(), recent_.end(), index);
    if (found != recent_.end()) recent_.erase(found);
}

int32_t TThumbBrowser::storedCount() const
{
    const std::lock_guard<std::mutex> guard(bitmapLock_);
    // Items stored with a null picture are counted as well.
    return static_cast<int32_t>(recent_.size());
}

int32_t TThumbBrowser::pendingRequests() const
{
    const std::lock_guard<std::mutex> guard(requestLock_);
    return static_cast<int32_t>(requests_.size());
}

uint64_t TThumbBrowser::generation() const
{
    const std::lock_guard<std::mutex> guard(bitmapLock_);
    return generation_;
}

// ---- Count, size and selection --------------------------------------------------

void TThumbBrowser::setThumbCount(int32_t count)
{
    LogFmt(TLogLevel::Info, "TThumbBrowser.setThumbCount (%d)", count);
    count = std::max(count, 0);
    {
        const std::lock_guard<std::mutex> guard(bitmapLock_);
        // Raising the generation makes storeBitmap refuse a picture still being fetched. Pictures,
        // recency and requests change under both locks, so the collector sees either the old set
        // or the new one.
        ++generation_;
        bitmaps_.assign(static_cast<size_t>(count), QImage());
        recent_.clear();
        const std::lock_guard<std::mutex> requests(requestLock_);
        requests_.clear();
    }
    count_ = count;
    // The selection is dropped without a call to OnSelectionChanged.
    selected_.assign(static_cast<size_t>(count), 0);
    banded_.assign(static_cast<size_t>(count), 0);
    scaled_.clear();
    layoutCells();
    verticalScrollBar()->setValue(0);
    updateScrollGeometry();
}

void TThumbBrowser::setThumbSize(int32_t size)
{
    LogFmt(TLogLevel::Info, "TThumbBrowser.setThumbSize sz=%d", size);
    cellSize_ = std::clamp(size, MinThumbSize, MaxThumbSize);
    // Only the scaled copies depend on the cell size. The cached pictures stay, so nothing is
    // fetched again for a new size.
    scaled_.clear();
    layoutCells();
}

int32_t TThumbBrowser::getSelectedCount() const
{
    return static_cast<int32_t>(std::count(selected_.begin(), selected_.end(), 1));
}

// Position -1 starts the search at item 0.
int32_t TThumbBrowser::getFirstSelected() const { return getNextSelected(-1); }

int32_t TThumbBrowser::getNextSelected(int32_t position) const
{
    if (position < -1 || position >= count_) return -1;
    for (int32_t i = position + 1; i < count_; ++i)
        if (selected_[static_cast<size_t>(i)]) return i;
    return -1;
}

bool TThumbBrowser::isSelected(int32_t index) const
{
    return index >= 0 && index < count_ && selected_[static_cast<size_t>(index)];
}

void TThumbBrowser::setSelected(int32_t index, bool selected)
{
    // selNotify is left out, so a selection made by the owner does not come back through
    // OnSelectionChanged.
    changeSelection(index, selRepaint | (selected ? selSelect : 0u));
}

// A negative index means all items. A single index past the end changes no item, and selToggle
// takes precedence over selSelect. Selecting one item also makes it the current one; unselecting
// it, or changing all at once, leaves current_ alone.
void TThumbBrowser::changeSelection(int32_t index, uint32_t flags)
{
    const uint8_t wanted = (flags & selSelect) ? 1 : 0;
    for (int32_t k = index < 0 ? 0 : index; k < count_ && (index < 0 || k == index); ++k) {
        uint8_t& byte = selected_[static_cast<size_t>(k)];
        // An item that already has the wanted state is skipped, so it causes no notification and
        // does not move current_.
        if (!(flags & selToggle) && byte == wanted) continue;
        byte = (flags & selToggle) ? !byte : wanted;
        if (index >= 0) {
            if (byte) current_ = index;
            if ((flags & selNotify) && OnSelectionChanged) OnSelectionChanged(k, byte != 0);
        }
    }
    // A change of all items is reported once, with index -1 and the wanted state, even when no
    // byte changed.
    if (index < 0 && (flags & selNotify) && OnSelectionChanged) OnSelectionChanged(-1, wanted != 0);
    if (flags & selRepaint) viewport()->update();
}

// Without a handler the state is 2, which drawCell paints as the undecided box.
int32_t TThumbBrowser::DoGetCheckState(int32_t index) { return OnGetCheckState ? OnGetCheckState(index) : 2; }

void TThumbBrowser::DoSetCheckState(int32_t index, int32_t state)
{
    if (OnSetCheckState) OnSetCheckState(index, state);
}

void TThumbBrowser::toggleCheckState(int32_t index)
{
    // Both 0 and 2 turn into 1, and only 1 turns into 0.
    DoSetCheckState(index, DoGetCheckState(index) != 1 ? 1 : 0);
    viewport()->update();
}

// ---- Geometry ------------------------------------------------------------------

void TThumbBrowser::layoutCells()
{
    const int32_t clientWidth = viewport()->width();
    const int32_t clientHeight = viewport()->height();
    // The column count is rounded, not cut: with cells of 200, a width of 520 gives 2.6 and so 3
    // columns, the last partly outside. A half goes to the even number, so 500 gives 2 and 700
    // gives 4. There is at least one column, which the divisions below rely on.
    columns_ = std::max(1, RoundEven(static_cast<double>(clientWidth) / cellSize_));
    const int32_t rowsInView = RoundEven(static_cast<double>(clientHeight) / cellSize_);
    // The division keeps its fraction: 10 items in 4 columns give 13 / 4 = 3.25 rows. With cells
    // of 100 and a height of 250, rowsInView is 2, and the range covers 1.25 * 100 + 50 = 175
    // pixels, counted in ScrollUnit.
    const double rows = static_cast<double>(count_ + columns_ - 1) / columns_;
    const int32_t maximum =
        std::max(0, RoundEven(((rows - rowsInView) * cellSize_ + clientHeight % cellSize_) / ScrollUnit));
    verticalScrollBar()->setRange(0, maximum);
    // A page step is about the height of one row, not a whole view; scrollDown and scrollUp move
    // by it.
    verticalScrollBar()->setPageStep(std::max(1, RoundEven(static_cast<double>(cellSize_) / ScrollUnit)));
    // A cell of 60 gets a caption of 16, one of 120 gets 20 and one of 240 gets 30.
    captionHeight_ = std::clamp(cellSize_ / 6, 16, 30);
    // Held relative to the cell's corner, for drawCell to shift and checkBoxAt to test. In a cell
    // of 120 with a caption of 20 it starts at y = 80.
    checkBox_ = QRect(2, cellSize_ - captionHeight_ - 20, 12, 12);
    updateScrollGeometry();
    viewport()->update();
}

void TThumbBrowser::updateScrollGeometry()
{
    const int32_t pixels = ScrollUnit * verticalScrollBar()->value();
    // The offset is zero or negative: how far the first row is pushed out at the top. With cells
    // of 100, 4 columns and 250 pixels scrolled, it is -50 and the first item is 2 * 4 = 8.
    verticalOffset_ = -(pixels % cellSize_);
    firstIndex_ = columns_ * (pixels / cellSize_);
    // Rows cut at either edge count in full: with an offset of -50 and a height of 320, (50 + 320
    // + 99) / 100 gives 4 rows.
    visibleRows_ = (-verticalOffset_ + viewport()->height() + cellSize_ - 1) / cellSize_;
    // The last page may hold fewer items: with 20 items and the first at 8, only 12 of 16 places
    // are drawn. With none, shownLast_ falls one below shownFirst_ and the range is empty.
    drawCount_ = std::max(0, std::min(columns_ * visibleRows_, count_ - firstIndex_));
    shownFirst_ = firstIndex_;
    shownLast_ = firstIndex_ + drawCount_ - 1;
}

int32_t TThumbBrowser::indexAt(const QPoint& point) const
{
    if (point.x() < 0 || point.x() >= cellSize_ * columns_ || point.y() < 0 || point.y() >= viewport()->height())
        return -1;
    // Taking off the negative offset turns the point into a distance from the top of the first
    // row. With cells of 100, 4 columns, offset -50 and first item 8, the point 130, 60 lies in
    // row 1, column 1: item 13.
    const int32_t i = ((point.y() - verticalOffset_) / cellSize_) * columns_ + firstIndex_ + point.x() / cellSize_;
    // The free places after the last item answer -1.
    return i < count_ ? i : -1;
}

bool TThumbBrowser::checkBoxAt(const QPoint& point) const
{
    if (point.x() < 0 || point.x() >= cellSize_ * columns_ || point.y() < 0) return false;
    // The remainders give the position within whichever cell is hit. Whether an item is there is
    // not tested; mousePressEvent checks that first.
    return checkBox_.contains(point.x() % cellSize_, (point.y() - verticalOffset_) % cellSize_);
}

bool TThumbBrowser::isVisibleIndex(int32_t index) const
{
    // A cell that shows only in part counts as visible.
    return index >= firstIndex_ && index <= firstIndex_ + drawCount_ - 1;
}

QRect TThumbBrowser::cellRect(int32_t index, bool enlarged) const
{
    const int32_t position = index - firstIndex_;
    int32_t x = (position % columns_) * cellSize_;
    int32_t y = (position / columns_) * cellSize_ + verticalOffset_;
    int32_t w = cellSize_, h = cellSize_;
    if (enlarged) {
        // The enlarged cell is twice the size up to MaxThumbSize, grows evenly around its centre
        // and is then pushed back so that at most 10 pixels lie outside the viewport.
        w = std::min(2 * w, MaxThumbSize);
        h = std::min(2 * h, MaxThumbSize);
        x -= (w - cellSize_) / 2;
        y -= (h - cellSize_) / 2;
        // The lower bound is applied last, so in a viewport smaller than the cell the left and top
        // edges win.
        x = std::max(std::min(x, viewport()->width() - w + 10), -10);
        y = std::max(std::min(y, viewport()->height() - h + 10), -10);
    }
    return QRect(x, y, w, h);
}

QRect TThumbBrowser::pictureRect(int32_t index) const
{
    // Repeats the frame and margin sums of drawCell and drawPictureAndCaption, so a change there
    // has to be made here too. A cell of 120 has a frame of 116, a margin of 3 and a picture area
    // of 110 x 90.
    const QRect cell = cellRect(index, false);
    const int32_t shrink = cell.width() / 30;
    const QRect frame(cell.x(), cell.y(), cell.width() - shrink, cell.height() - shrink);
    const int32_t margin = captionHeight_ / 6;
    return QRect(frame.left() + margin, frame.top() + margin, frame.width() - 2 * margin,
                 frame.height() - captionHeight_ - 2 * margin);
}

void TThumbBrowser::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    layoutCells();
}

void TThumbBrowser::scrollContentsBy(int, int)
{
    // The bar counts in ScrollUnit, not pixels, so the contents are not shifted; the geometry is
    // worked out again and everything is repainted.
    updateScrollGeometry();
    viewport()->update();
}

// ---- Painting --------------------------------------------------------------------

void TThumbBrowser::paintEvent(QPaintEvent*)
{
    // Exceptions must not travel through Qt's event handling, so here, as in the mouse and key
    // handlers, they end in the log.
    try {
        updateScrollGeometry();
        QPainter painter(viewport());
        painter.setPen(QColor(0xC0, 0xC0, 0xC0));
        painter.setBrush(QColor(0x80, 0x80, 0x80));
        // The outline is drawn one pixel past the rectangle's size, hence the -1.
        painter.drawRect(viewport()->rect().adjusted(0, 0, -1, -1));
        // The background is still needed, as Qt does not clear the viewport; the owner's callbacks
        // are no longer called.
        if (terminating_) return;
        // The page below is queued before the visible cells, which are queued
        // as they are drawn and so are served first.
        const int32_t page = columns_ * visibleRows_;
        // Counted downwards because the newest request is served first. With 12 places and the
        // first item at 8, items 31 down to 20 are pushed, so 20 is the first of them to be
        // fetched.
        for (int32_t i = firstIndex_ + 2 * page - 1; i >= firstIndex_ + page; --i)
            if (i < count_) lookUp(i, true);
        // Only the copies of cells drawn this time move over to the new map; those scrolled out of
        // view are freed when the old one goes.
        std::map<int32_t, TScaled> previous;
        previous.swap(scaled_);
        int32_t enlargedIndex = -1, enlargedColumn = 0, enlargedRow = 0;
        for (int32_t k = 0; k < drawCount_; ++k) {
            const int32_t index = firstIndex_ + k;
            const int32_t row = k / columns_, column = k % columns_;
            // The hovered cell is held back and drawn after the others, because it overlaps its
            // neighbours. Its scaled copy is not carried over, so it is made anew at each paint.
            if (EnlargeHovered && index == hover_) {
                enlargedIndex = index;
                enlargedColumn = column;
                enlargedRow = row;
                continue;
            }
            if (auto kept = previous.find(index); kept != previous.end()) scaled_.insert(*kept);
            drawCell(painter, index, false, column, row);
        }
        if (enlargedIndex >= 0) drawCell(painter, enlargedIndex, true, enlargedColumn, enlargedRow);
        if (banding_) {
            painter.setPen(QPen(QColor(0xFF, 0, 0), 2));
            painter.setBrush(QBrush(ScaleColor(palette().color(QPalette::Highlight), 1.1), Qt::DiagCrossPattern));
            TRect band;
            NormalizeRect(BandRect(bandStart_, bandEnd_), band);
            painter.drawRect(QRect(band.left, band.top, band.right - band.left, band.bottom - band.top));
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TThumbBrowser.Paint: %s", std::string(e.what()));
    }
}

void TThumbBrowser::drawCell(QPainter& painter, int32_t index, bool enlarged, int32_t column, int32_t row)
{
    const QRect plain(column * cellSize_, row * cellSize_ + verticalOffset_, cellSize_, cellSize_);
    if (banding_) {
        // The band is tested against the plain cell, so enlarging does not change what it catches.
        // Only cells being drawn are tested; one that scrolls out of view keeps its last mark
        // until leftButtonUp.
        TRect band;
        NormalizeRect(BandRect(bandStart_, bandEnd_), band);
        banded_[static_cast<size_t>(index)] = RectsOverlap(ToTRect(plain), band);
    }
    // Items under the band already look selected, though selected_ changes only when the button is
    // released.
    const bool highlighted = selected_[static_cast<size_t>(index)] || banded_[static_cast<size_t>(index)];
    QColor brush = highlighted ? palette().color(QPalette::Highlight) : QColor(0xC0, 0xC0, 0xC0);
    const QRect cell = cellRect(index, enlarged);
    if (enlarged) brush = ScaleColor(brush, 1.1);
    const int32_t shrink = cell.width() / 30;
    const QRect frame(cell.x(), cell.y(), cell.width() - shrink, cell.height() - shrink);
    painter.setPen(ScaleColor(QColor(0x80, 0x80, 0x80), 1.2));
    painter.setBrush(brush);
    painter.drawRoundedRect(frame, cell.width() / 10.0 / 2, cell.width() / 10.0 / 2);
    painter.setPen(Qt::white);
    drawPictureAndCaption(painter, index, highlighted, frame);
    if (ShowCheckBoxes && !enlarged) {
        const int32_t state = DoGetCheckState(index);
        QStyleOptionButton option;
        option.initFrom(this);
        // The same rectangle that checkBoxAt tests, moved to this cell.
        option.rect = checkBox_.translated(cell.x(), cell.y());
        option.state |= state == 0 ? QStyle::State_Off : state == 1 ? QStyle::State_On : QStyle::State_NoChange;
        style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter, this);
    }
}

void TThumbBrowser::drawPictureAndCaption(QPainter& painter, int32_t index, bool highlighted, const QRect& frame)
{
    if (index >= count_) return;
    // Asks for the picture if it is not cached; the cell then shows only its caption until the
    // collector's repaint. The QImage shares its data, so it stays valid even if the cache drops
    // the item meanwhile.
    const QImage picture = lookUp(index, true);
    const int32_t margin = captionHeight_ / 6;
    if (!picture.isNull()) {
        const int32_t room = frame.width() - 2 * margin;
        const int32_t roomHeight = frame.height() - captionHeight_ - 2 * margin;
        int32_t w = room, h = roomHeight;
        FitSizeIntoBox(picture.width(), picture.height(), w, h);
        if (w > 0 && h > 0) {
            TScaled& scaled = scaled_[index];
            // The key changes when the item gets another picture and the size when the cell does;
            // if both are the same, the costly smooth scaling is skipped.
            if (scaled.sourceKey != picture.cacheKey() || scaled.size != QSize(w, h)) {
                scaled.sourceKey = picture.cacheKey();
                scaled.size = QSize(w, h);
                scaled.picture = picture.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            }
            // A picture that fills only one direction is centred in the other.
            painter.drawImage(frame.left() + margin + (room - w) / 2, frame.top() + margin + (roomHeight - h) / 2,
                              scaled.picture);
        }
    }
    painter.setPen(highlighted ? Qt::white : Qt::black);
    if (!OnRequestCaption) return;
    QFont font = painter.font();
    font.setPixelSize(std::max(1, captionHeight_ / 2));
    painter.setFont(font);
    const QRect captionRect(frame.left() + margin, frame.top() + frame.height() - captionHeight_,
                            frame.width() - 2 * margin, captionHeight_);
    painter.save();
    // A caption too long for the cell is cut at its edge instead of running into the next one.
    painter.setClipRect(captionRect);
    painter.drawText(captionRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, OnRequestCaption(index));
    painter.restore();
}

// ---- Scrolling -------------------------------------------------------------------

void TThumbBrowser::scrollTo(int32_t position)
{
    QScrollBar* bar = verticalScrollBar();
    // Positions past either end are brought back to it, so callers may add or subtract a step
    // without checking.
    bar->setValue(std::clamp(position, 0, bar->maximum()));
    updateScrollGeometry();
}

void TThumbBrowser::scrollDown() { scrollTo(verticalScrollBar()->value() + verticalScrollBar()->pageStep()); }

void TThumbBrowser::scrollUp() { scrollTo(verticalScrollBar()->value() - verticalScrollBar()->pageStep()); }

// Moves one page step, about one row, in the given direction and does not jump to the index. That
// suits steps of the current item by a row or less.
void TThumbBrowser::ensureVisible(int32_t index, bool down)
{
    if (isVisibleIndex(index)) return;
    if (down)
        scrollDown();
    else
        scrollUp();
}

void TThumbBrowser::onTimer()
{
    // While the pointer is inside, being near the top or bottom edge scrolls by one step per tick,
    // also during a band selection.
    if (!mouseInside_) return;
    const int32_t position = verticalScrollBar()->value();
    if (mousePosition_.y() < AutoScrollMargin)
        scrollTo(position - 1);
    else if (mousePosition_.y() > viewport()->height() - AutoScrollMargin)
        scrollTo(position + 1);
    // At the end of the range nothing has moved, so nothing is repainted.
    if (verticalScrollBar()->value() == position) return;
    // The cells have moved under a pointer at rest, so another item may now be the hovered one.
    hover_ = indexAt(mousePosition_);
    viewport()->update();
}

void TThumbBrowser::wheelEvent(QWheelEvent* event)
{
    const int delta = event->angleDelta().y();
    // A purely sideways movement is left to the parent widget.
    if (delta == 0) {
        event->ignore();
        return;
    }
    // Only the sign of the delta counts: each event moves by WheelStep, however large the turn
    // was.
    scrollTo(verticalScrollBar()->value() + (delta < 0 ? WheelStep : -WheelStep));
    viewport()->update();
    event->accept();
}

// ---- Mouse -----------------------------------------------------------------------

void TThumbBrowser::selectRange(int32_t from, int32_t to, bool selected)
{
    // Both ends are included and either may be the larger; the notifications come in the order
    // from one to the other.
    const int32_t step = from <= to ? 1 : -1;
    for (int32_t i = from;; i += step) {
        changeSelection(i, selNotify | (selected ? selSelect : 0u));
        if (i == to) break;
    }
}

void TThumbBrowser::mousePressEvent(QMouseEvent* event)
{
    try {
        if (event->button() != Qt::LeftButton) return;
        const QPoint point = event->position().toPoint();
        leftButtonDown_ = true;
        bandStart_ = bandEnd_ = point;
        setFocus(Qt::MouseFocusReason);
        // Kept as the anchor for Shift, because current_ takes the clicked item at once, or -1 for
        // an empty place.
        const int32_t old = current_;
        current_ = indexAt(point);
        const bool ctrl = event->modifiers() & Qt::ControlModifier;
        const bool shift = event->modifiers() & Qt::ShiftModifier;
        if (ShowCheckBoxes && current_ >= 0 && checkBoxAt(point)) {
            // A click on the check box leaves the selection as it is.
            toggleCheckState(current_);
        } else if (ShowCheckBoxes || (!ctrl && !shift)) {
            // With check boxes shown, Ctrl and Shift have no effect here. A click on an empty
            // place clears the selection.
            changeSelection(-1, selNotify);
            if (current_ >= 0) changeSelection(current_, selSelect | selNotify);
        } else if (ctrl) {
            if (current_ >= 0) changeSelection(current_, selToggle | selNotify);
        } else if (count_ > 0) {
            // Forwards, the items after the old one are added: from 3 to 6 selects 4, 5 and 6.
            // Backwards, the items passed are taken out: from 6 to 3 unselects 6, 5 and 4 and
            // leaves 3 as it was. The old index is limited to the last item.
            if (current_ > old) selectRange(std::min(old + 1, count_ - 1), current_, true);
            else if (current_ < old && std::min(old, count_ - 1) >= current_ + 1)
                selectRange(std::min(old, count_ - 1), current_ + 1, false);
        }
        // None of the calls above carries selRepaint, so the one repaint is asked for here.
        viewport()->update();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TThumbBrowser.MouseDown: %s", std::string(e.what()));
    }
}

void TThumbBrowser::mouseMoveEvent(QMouseEvent* event)
{
    mousePosition_ = event->position().toPoint();
    if (leftButtonDown_) {
        // No cell is enlarged while a band is drawn.
        hover_ = -1;
        banding_ = true;
        bandEnd_ = mousePosition_;
        viewport()->update();
        return;
    }
    const int32_t hover = indexAt(mousePosition_);
    // Moving about within one cell costs no repaint.
    if (hover == hover_) return;
    hover_ = hover;
    viewport()->update();
}

void TThumbBrowser::leftButtonUp()
{
    // Runs over all items, not just those in view, since marked ones may have scrolled away. The
    // band only adds: items already selected stay so and are not reported again, and current_ does
    // not move.
    for (int32_t i = 0; i < count_; ++i) {
        if (!banded_[static_cast<size_t>(i)]) continue;
        banded_[static_cast<size_t>(i)] = 0;
        if (selected_[static_cast<size_t>(i)]) continue;
        selected_[static_cast<size_t>(i)] = 1;
        if (OnSelectionChanged) OnSelectionChanged(i, true);
    }
    leftButtonDown_ = banding_ = false;
    viewport()->update();
}

void TThumbBrowser::mouseReleaseEvent(QMouseEvent* event)
{
    try {
        if (event->button() != Qt::LeftButton) return;
        // The band's items are taken into the selection first, so OnItemClick finds it complete.
        // The index it gets is -1 after a press on an empty place.
        leftButtonUp();
        if (OnItemClick) OnItemClick(current_);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TThumbBrowser.MouseUp: %s", std::string(e.what()));
    }
}

void TThumbBrowser::mouseDoubleClickEvent(QMouseEvent* event)
{
    try {
        if (event->button() != Qt::LeftButton) return;
        // Qt sends this in place of the second press, so current_ is still the item of the first
        // one. The release that follows calls OnItemClick once more.
        if (OnItemDblClick) OnItemDblClick(current_);
        leftButtonUp();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TThumbBrowser.DblClick: %s", std::string(e.what()));
    }
}

void TThumbBrowser::enterEvent(QEnterEvent* event)
{
    mouseInside_ = true;
    QAbstractScrollArea::enterEvent(event);
}

void TThumbBrowser::leaveEvent(QEvent* event)
{
    if (mouseInside_) {
        mouseInside_ = false;
        // No cell stays enlarged after the pointer has left, and onTimer stops scrolling.
        hover_ = -1;
        viewport()->update();
    }
    QAbstractScrollArea::leaveEvent(event);
}

// ---- Keyboard --------------------------------------------------------------------

void TThumbBrowser::keyPressEvent(QKeyEvent* event)
{
    try {
        const bool ctrl = event->modifiers() & Qt::ControlModifier;
        const bool shift = event->modifiers() & Qt::ShiftModifier;
        const int key = event->key();
        const int32_t last = count_ - 1;
        const int32_t page = columns_ * visibleRows_;
        const int32_t position = verticalScrollBar()->value();
        const int32_t maximum = verticalScrollBar()->maximum();
        bool handled = true;
        // Ctrl is tested first, so Ctrl with Shift acts as Ctrl alone. Apart from A, these keys
        // scroll and leave the selection alone.
        if (ctrl) {
            switch (key) {
            case Qt::Key_A:
                // When everything is selected already, the same key clears it.
                changeSelection(-1, selNotify | (getSelectedCount() == count_ ? 0u : selSelect));
                break;
            case Qt::Key_Down: scrollTo(position + 1); break;
            case Qt::Key_Up: scrollTo(position - 1); break;
            case Qt::Key_PageDown: scrollDown(); break;
            case Qt::Key_PageUp: scrollUp(); break;
            case Qt::Key_Home: scrollTo(0); break;
            case Qt::Key_End: scrollTo(maximum); break;
            default: handled = false;
            }
        } else if (shift && count_ > 0) {
            switch (key) {
            case Qt::Key_Down:
            case Qt::Key_PageDown: {
                // The target is fixed before the loop, because changeSelection moves current_ to
                // each newly selected item. From item 5 with 4 columns, Down selects 6 to 9.
                const int32_t to = std::min(current_ + (key == Qt::Key_Down ? columns_ : page), last);
                for (int32_t i = current_ + 1; i <= to; ++i) changeSelection(i, selSelect | selNotify);
                ensureVisible(current_, true);
                break;
            }
            case Qt::Key_Up:
            case Qt::Key_PageUp: {
                // Going up takes back what going down added: from item 9 with 4 columns, 9 to 6
                // are unselected, then 5 becomes current and is selected.
                const int32_t first = std::max(current_ - (key == Qt::Key_Up ? columns_ : page) + 1, 0);
                for (int32_t i = std::min(current_, last); i >= first; --i) changeSelection(i, selNotify);
                current_ = std::max(first - 1, 0);
                changeSelection(current_, selSelect | selNotify);
                ensureVisible(current_, false);
                break;
            }
            case Qt::Key_Right:
            case Qt::Key_Left:
                current_ = key == Qt::Key_Right ? std::min(current_ + 1, last) : std::max(current_ - 1, 0);
                changeSelection(current_, selSelect | selNotify);
                ensureVisible(current_, key == Qt::Key_Right);
                break;
            case Qt::Key_Home:
                // Flips each item from the current one up to the first; item 0 is then selected
                // whatever the flip made of it.
                for (int32_t i = std::min(current_, last); i >= 0; --i) changeSelection(i, selToggle | selNotify);
                current_ = 0;
                changeSelection(0, selSelect | selNotify);
                if (!isVisibleIndex(0)) scrollTo(0);
                break;
            case Qt::Key_End:
                // Starts at the current item itself, or at 0 when there is none.
                for (int32_t i = std::max(current_, 0); i <= last; ++i) changeSelection(i, selSelect | selNotify);
                current_ = last;
                if (!isVisibleIndex(last)) scrollTo(maximum);
                break;
            default: handled = false;
            }
        } else if (!shift && count_ > 0) {
            int32_t next = -1;
            bool down = true;
            switch (key) {
            // Where the row below is shorter, Down goes to the last item: with 10 items in 4
            // columns, 7 leads to 9.
            case Qt::Key_Down: next = std::min(current_ + columns_, last); break;
            case Qt::Key_Up: next = std::max(current_ - columns_, 0); down = false; break;
            case Qt::Key_Right: next = std::min(current_ + 1, last); break;
            case Qt::Key_Left: next = std::max(current_ - 1, 0); down = false; break;
            case Qt::Key_Home: next = 0; break;
            case Qt::Key_End: next = last; break;
            default: handled = false;
            }
            if (handled) {
                // The owner first hears that all are unselected, with index -1, and then of the
                // one new item.
                changeSelection(-1, selNotify);
                current_ = next;
                changeSelection(current_, selSelect | selNotify);
                if (!isVisibleIndex(current_)) {
                    if (key == Qt::Key_Home)
                        scrollTo(0);
                    else if (key == Qt::Key_End)
                        scrollTo(maximum);
                    else
                        ensureVisible(current_, down);
                }
            }
        } else {
            // An empty list has nothing to move through, so the key goes on to the text check and
            // the base class.
            handled = false;
        }
        if (handled) {
            viewport()->update();
            event->accept();
            return;
        }
        const QString text = event->text();
        // Reached by keys that none of the groups above took. Shift is allowed, so capital letters
        // pass as typed text.
        if (!ctrl && !text.isEmpty() && text.at(0).isPrint() && OnKeyPress) {
            OnKeyPress(text);
            event->accept();
            return;
        }
        QAbstractScrollArea::keyPressEvent(event);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TThumbBrowser.KeyDown: %s", std::string(e.what()));
    }
}

}  // namespace vestrel
