// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/linereadahead.h"

#include <chrono>
#include <cstring>
#include <span>
#include <exception>
#include <system_error>

#include "core/logging.h"
#include "disks/zerochunks.h"

namespace vestrel {

namespace {
// How long the taker looks for its line, and a thread for lines to read,
// before it sleeps: about a read of a line from memory, far less than
// waking a sleeping thread costs the one that wakes it.
constexpr auto SpinTime = std::chrono::microseconds(200);
constexpr uint32_t SpinTurnsPerClockRead = 64;
// Turns until done() or SpinTime has gone by; whether done() came. The
// clock is read every few turns only: a read costs more than a look at the
// counter, and on a busy machine every turn takes from the other threads.
template <typename TDone>
bool SpinUntil(TDone done)
{
    const auto until = std::chrono::steady_clock::now() + SpinTime;
    for (uint32_t turn = 1; !done(); ++turn)
        if (turn % SpinTurnsPerClockRead == 0 && std::chrono::steady_clock::now() >= until) return false;
    return true;
}
}  // namespace

TLineReadAhead::~TLineReadAhead()
{
    {
        const std::lock_guard guard(mutex);
        stopping = true;
    }
    changes.fetch_add(1, std::memory_order_release);
    workAsked.notify_all();
    for (std::thread& worker : workers) worker.join();
}

bool TLineReadAhead::ask(int64_t number, int64_t firstBlock, uint32_t count, uint8_t* target)
{
    bool wake = false;
    {
        const std::lock_guard guard(mutex);
        if (requests.size() >= depth || stopping || !target) return false;
        if (workers.empty()) {
            try {
                while (workers.size() < readers) workers.emplace_back([this] { work(); });
            } catch (const std::system_error& e) {
                // Without a thread the reader reads each line itself; with
                // fewer, they read the same lines.
                LogFmt(TLogLevel::Warning, "read ahead with %d of %d threads: %s", workers.size(), readers, e.what());
                if (workers.empty()) return false;
            }
        }
        requests.push_back(TRequest{TReadLine{number, target, false, {}}, firstBlock, count});
        changes.fetch_add(1, std::memory_order_release);
        // A thread that looks for work finds it without being woken.
        wake = sleepingWorkers > 0;
    }
    if (wake) workAsked.notify_one();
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
    SpinUntil([this] { return linesRead.load(std::memory_order_acquire) > linesTaken; });
    std::unique_lock guard(mutex);
    takerSleeping = true;
    readDone.wait(guard, [this] { return readCount > 0; });
    takerSleeping = false;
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
    while (!requests.empty() && requests.back().state == TState::Waiting) {
        dropped.push_back(std::move(requests.back().line));
        requests.pop_back();
    }
    return dropped;
}

std::vector<TLineReadAhead::TRequest*> TLineReadAhead::nextRun(size_t from)
{
    std::vector<TRequest*> run;
    for (size_t i = from; i < requests.size() && run.size() < linesPerRead; ++i) {
        TRequest& request = requests[i];
        if (request.state != TState::Waiting) {
            if (run.empty()) continue;
            break;
        }
        if (!run.empty() && request.firstBlock != run.back()->firstBlock + run.back()->count) break;
        run.push_back(&request);
    }
    return run;
}

void TLineReadAhead::work()
{
    TPageBuffer scratch;
    std::unique_lock guard(mutex);
    for (;;) {
        std::vector<TRequest*> reads = stopping ? std::vector<TRequest*>{} : nextRun(readCount);
        if (reads.empty() && !stopping) {
            // The reader asks for more while it works through what was
            // read: a thread that looks for a moment takes it without the
            // reader paying for waking it.
            const uint64_t seen = changes.load(std::memory_order_relaxed);
            guard.unlock();
            SpinUntil([&] { return changes.load(std::memory_order_acquire) != seen; });
            guard.lock();
            ++sleepingWorkers;
            workAsked.wait(guard, [&] {
                if (!stopping) reads = nextRun(readCount);
                return stopping || !reads.empty();
            });
            --sleepingWorkers;
        }
        if (stopping) return;
        // The taker removes only read requests, dropUnstarted only waiting
        // ones after every other, and a deque keeps its other elements in
        // place: these stay while the lock is let go.
        for (TRequest* request : reads) request->state = TState::Reading;
        guard.unlock();
        // When the disk cannot read the whole run in one call, the first
        // line alone is read, and the others wait for the next turn, so
        // that a reader that stops waits for one device call a thread.
        TPageBuffer* through = leaveZeroLines && growScratch(scratch, reads) ? &scratch : nullptr;
        const bool all = reads.size() > 1 && (through ? readThroughScratch(reads, *through) : readScattered(reads));
        if (!all) {
            guard.lock();
            for (size_t i = 1; i < reads.size(); ++i) reads[i]->state = TState::Waiting;
            if (reads.size() > 1) {
                changes.fetch_add(1, std::memory_order_release);
                if (sleepingWorkers > 0) workAsked.notify_one();
            }
            guard.unlock();
            readOne(*reads.front(), through);
        }
        const size_t done = all ? reads.size() : 1;
        // Lines read through scratch were looked at there.
        if (!through)
            for (size_t i = 0; i < done; ++i) findZeroChunks(*reads[i], reads[i]->line.data);
        guard.lock();
        for (size_t i = 0; i < done; ++i) reads[i]->state = TState::Read;
        while (readCount < requests.size() && requests[readCount].state == TState::Read) ++readCount;
        linesRead.store(linesTaken + readCount, std::memory_order_release);
        if (takerSleeping) readDone.notify_one();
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

uint64_t TLineReadAhead::blocksOf(const std::vector<TRequest*>& reads)
{
    uint64_t total = 0;
    for (const TRequest* request : reads) total += request->count;
    return total;
}

bool TLineReadAhead::growScratch(TPageBuffer& scratch, const std::vector<TRequest*>& reads) const
{
    const uint64_t total = blocksOf(reads);
    if (total > UINT32_MAX) return false;
    if (scratch.size() >= total * blockSize) return true;
    try {
        scratch = TPageBuffer(total * blockSize);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool TLineReadAhead::readThroughScratch(const std::vector<TRequest*>& reads, TPageBuffer& scratch)
{
    // growScratch made sure the sum fits.
    const TBlockTarget whole{scratch.data(), static_cast<uint32_t>(blocksOf(reads))};
    try {
        if (!disk.readBlocksScattered(std::span(&whole, 1), reads.front()->firstBlock)) return false;
    } catch (const std::exception&) {
        return false;
    }
    const uint8_t* from = scratch.data();
    for (TRequest* request : reads) {
        request->line.read = true;
        handOver(*request, from);
        from += uint64_t{request->count} * blockSize;
    }
    return true;
}

void TLineReadAhead::handOver(TRequest& request, const uint8_t* from) const
{
    TReadLine& line = request.line;
    const uint64_t lineBytes = uint64_t{request.count} * blockSize;
    // The 64 chunks cover the lines of the cache that asks; of a longer
    // line the bytes past them are not looked at.
    if (findZeroChunks(request, from))
        line.zeros = lineBytes <= uint64_t{zeroChunkBytes} * ZeroChunksPerLine &&
                     line.zeroChunks == AllZeroChunks(lineBytes, zeroChunkBytes);
    if (!line.zeros) std::memcpy(line.data, from, lineBytes);
}

void TLineReadAhead::readOne(TRequest& request, TPageBuffer* scratch)
{
    bool read = false;
    std::vector<TBlockRun> givenUp;
    uint8_t* into = scratch ? scratch->data() : request.line.data;
    try {
        read = disk.readBlocks(request.count, into, request.firstBlock);
        givenUp = disk.getLastGivenUpRuns();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "read ahead of blocks %d to %d: %s", request.firstBlock,
               request.firstBlock + request.count - 1, e.what());
        read = false;
    }
    request.line.read = read;
    request.line.givenUp = std::move(givenUp);
    if (scratch) handOver(request, into);
}

bool TLineReadAhead::findZeroChunks(TRequest& request, const uint8_t* from) const
{
    TReadLine& line = request.line;
    if (zeroChunkBytes == 0 || !line.read || !line.givenUp.empty()) return false;
    line.zeroChunks = FindZeroChunks(from, uint64_t{request.count} * blockSize, zeroChunkBytes);
    return true;
}

}  // namespace vestrel
