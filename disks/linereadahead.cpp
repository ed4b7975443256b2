#include "disks/linereadahead.h"

#include <chrono>
#include <exception>
#include <system_error>

#include "core/logging.h"

namespace vestrel {

namespace {
// How long the taker looks for its line before it sleeps: about a read of
// a line from memory, far less than waking a sleeping thread costs.
constexpr auto SpinTime = std::chrono::microseconds(200);
constexpr uint32_t SpinTurnsPerClockRead = 64;
// Lines whose blocks follow one another are read in one device call, up to
// this many: the reader wakes the taker once for all of them, and the
// device (or the page cache) serves one long read faster than several.
constexpr size_t MaxLinesPerRead = 16;
}  // namespace

TLineReadAhead::~TLineReadAhead()
{
    {
        const std::lock_guard guard(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
}

bool TLineReadAhead::ask(int64_t number, int64_t firstBlock, uint32_t count, uint8_t* target)
{
    {
        const std::lock_guard guard(mutex);
        if (requests.size() >= depth || stopping || !target) return false;
        if (!worker.joinable()) {
            try {
                worker = std::thread([this] { work(); });
            } catch (const std::system_error& e) {
                // Without a thread the reader reads each line itself.
                LogFmt(TLogLevel::Warning, "no read ahead: %s", e.what());
                return false;
            }
        }
        requests.push_back(TRequest{TReadLine{number, target, false, {}}, firstBlock, count});
    }
    changed.notify_all();
    return true;
}

bool TLineReadAhead::holds(int64_t number) const
{
    const std::lock_guard guard(mutex);
    for (const TRequest& request : requests)
        if (request.line.number == number) return true;
    return false;
}

size_t TLineReadAhead::waiting() const
{
    const std::lock_guard guard(mutex);
    return requests.size();
}

int64_t TLineReadAhead::lastAsked() const
{
    const std::lock_guard guard(mutex);
    return requests.empty() ? -1 : requests.back().line.number;
}

TLineReadAhead::TReadLine TLineReadAhead::takeFirst()
{
    {
        const std::lock_guard guard(mutex);
        if (requests.empty()) return {};
    }
    // Only this taker removes lines, so the first one stays the first. The
    // clock is read every few turns only: a read costs more than a look at
    // the counter, and on a busy machine every turn takes from the reader.
    const auto until = std::chrono::steady_clock::now() + SpinTime;
    for (uint32_t turn = 1; linesRead.load(std::memory_order_acquire) <= linesTaken; ++turn)
        if (turn % SpinTurnsPerClockRead == 0 && std::chrono::steady_clock::now() >= until) break;
    std::unique_lock guard(mutex);
    changed.wait(guard, [this] { return readCount > 0; });
    TReadLine line = std::move(requests.front().line);
    requests.pop_front();
    --readCount;
    ++linesTaken;
    return line;
}

std::vector<TLineReadAhead::TReadLine> TLineReadAhead::dropUnstarted()
{
    std::vector<TReadLine> dropped;
    const std::lock_guard guard(mutex);
    const size_t kept = readCount + readingCount;
    while (requests.size() > kept) {
        dropped.push_back(std::move(requests.back().line));
        requests.pop_back();
    }
    return dropped;
}

void TLineReadAhead::work()
{
    std::unique_lock guard(mutex);
    for (;;) {
        changed.wait(guard, [this] { return stopping || readCount < requests.size(); });
        if (stopping) return;
        // The taker removes only read requests, and a deque keeps its other
        // elements in place: these stay while the lock is let go.
        size_t batch = 1;
        while (batch < MaxLinesPerRead && readCount + batch < requests.size() &&
               requests[readCount + batch].firstBlock ==
                   requests[readCount + batch - 1].firstBlock + requests[readCount + batch - 1].count)
            ++batch;
        std::vector<TRequest*> reads;
        for (size_t i = 0; i < batch; ++i) reads.push_back(&requests[readCount + i]);
        // The whole run is in flight while one scattered call reads it; when
        // the disk cannot read so, the first line alone is, and the others
        // wait for the next turn, so that a reader that stops waits for one
        // device call at most.
        readingCount = batch;
        guard.unlock();
        const bool all = batch > 1 && readScattered(reads);
        if (!all) {
            guard.lock();
            readingCount = 1;
            guard.unlock();
            readOne(*reads.front());
        }
        guard.lock();
        const size_t done = all ? batch : 1;
        readingCount = 0;
        readCount += done;
        linesRead.fetch_add(done, std::memory_order_release);
        changed.notify_all();
    }
}

bool TLineReadAhead::readScattered(const std::vector<TRequest*>& reads)
{
    std::vector<TBlockTarget> targets;
    for (TRequest* request : reads) targets.push_back({request->line.data, request->count});
    try {
        if (!disk.readBlocksScattered(targets, reads.front()->firstBlock)) return false;
    } catch (const std::exception&) {
        return false;
    }
    for (TRequest* request : reads) request->line.read = true;
    return true;
}

void TLineReadAhead::readOne(TRequest& request)
{
    bool read = false;
    std::vector<TBlockRun> givenUp;
    try {
        read = disk.readBlocks(request.count, request.line.data, request.firstBlock);
        givenUp = disk.getLastGivenUpRuns();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "read ahead of blocks %d to %d: %s", request.firstBlock,
               request.firstBlock + request.count - 1, e.what());
        read = false;
    }
    request.line.read = read;
    request.line.givenUp = std::move(givenUp);
}

}  // namespace vestrel
