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

bool TLineReadAhead::ask(int64_t number, int64_t firstBlock, uint32_t count, TPageBuffer& buffer)
{
    {
        const std::lock_guard guard(mutex);
        if (requests.size() >= depth || stopping || !buffer) return false;
        if (!worker.joinable()) {
            try {
                worker = std::thread([this] { work(); });
            } catch (const std::system_error& e) {
                // Without a thread the reader reads each line itself.
                LogFmt(TLogLevel::Warning, "no read ahead: %s", e.what());
                return false;
            }
        }
        requests.push_back(TRequest{TReadLine{number, std::move(buffer), false, {}}, firstBlock, count});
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
    // Only this taker removes lines, so the first one stays the first.
    const auto until = std::chrono::steady_clock::now() + SpinTime;
    while (linesRead.load(std::memory_order_acquire) <= linesTaken && std::chrono::steady_clock::now() < until) {
    }
    std::unique_lock guard(mutex);
    changed.wait(guard, [this] { return readCount > 0; });
    TReadLine line = std::move(requests.front().line);
    requests.pop_front();
    --readCount;
    ++linesTaken;
    return line;
}

void TLineReadAhead::dropUnstarted()
{
    const std::lock_guard guard(mutex);
    const size_t kept = readCount + (reading ? 1 : 0);
    while (requests.size() > kept) requests.pop_back();
}

void TLineReadAhead::work()
{
    std::unique_lock guard(mutex);
    for (;;) {
        changed.wait(guard, [this] { return stopping || readCount < requests.size(); });
        if (stopping) return;
        // The taker removes only read requests, and a deque keeps its other
        // elements in place: this one stays while the lock is let go.
        TRequest& request = requests[readCount];
        reading = true;
        guard.unlock();
        bool read = false;
        std::vector<TBlockRun> givenUp;
        try {
            read = disk.readBlocks(request.count, request.line.buffer.data(), request.firstBlock);
            givenUp = disk.getLastGivenUpRuns();
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "read ahead of blocks %d to %d: %s", request.firstBlock,
                   request.firstBlock + request.count - 1, e.what());
            read = false;
        }
        guard.lock();
        request.line.read = read;
        request.line.givenUp = std::move(givenUp);
        reading = false;
        ++readCount;
        linesRead.fetch_add(1, std::memory_order_release);
        changed.notify_all();
    }
}

}  // namespace vestrel
