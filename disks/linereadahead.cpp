// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/linereadahead.h"

#include <cstring>
#include <span>
#include <exception>

#include "core/logging.h"
#include "disks/zerochunks.h"

namespace vestrel {

TLineReadAhead::~TLineReadAhead()
{
    {
        const std::lock_guard guard(mutex);
        stopping = true;
    }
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
                while (workers.size() < readers) {
                    // Each thread's run is made here, where a failed
                    // allocation leaves the reader to read for itself: in
                    // the thread it would end the program.
                    TRunMemory run;
                    run.reads.reserve(linesPerRead);
                    run.targets.reserve(linesPerRead);
                    workers.emplace_back([this, run = std::move(run)]() mutable { work(run); });
                }
            } catch (const std::exception& e) {
                // Without a thread the reader reads each line itself; with
                // fewer, they read the same lines.
                LogFmt(TLogLevel::Warning, "read ahead with %d of %d threads: %s", workers.size(), readers, e.what());
                if (workers.empty()) return false;
            }
        }
        requests.push_back(TRequest{TReadLine{number, target, false, {}}, firstBlock, count});
        ++unstarted;
        // A sleeping thread is woken once a run's worth of lines waits,
        // not for each: the reader asks many at a time, and a thread woken
        // for the first would read it alone. The rest of a run is read by
        // a thread that finishes its own, or on the taker's call.
        if (++askedSinceWake >= linesPerRead && sleepingWorkers > 0) {
            askedSinceWake = 0;
            wake = true;
        }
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
    std::unique_lock guard(mutex);
    if (requests.empty()) return {};
    if (readCount == 0) {
        // Lines asked short of a run may wait with every thread asleep.
        if (unstarted > 0 && sleepingWorkers > 0) {
            askedSinceWake = 0;
            workAsked.notify_one();
        }
        takerSleeping = true;
        readDone.wait(guard, [this] { return readCount > 0; });
        takerSleeping = false;
    }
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
        --unstarted;
    }
    return dropped;
}

bool TLineReadAhead::nextRun(size_t from, std::vector<TRequest*>& run)
{
    run.clear();
    for (size_t i = from; i < requests.size() && run.size() < linesPerRead; ++i) {
        TRequest& request = requests[i];
        if (request.state != TState::Waiting) {
            if (run.empty()) continue;
            break;
        }
        if (!run.empty() && request.firstBlock != run.back()->firstBlock + run.back()->count) break;
        run.push_back(&request);
    }
    return !run.empty();
}

void TLineReadAhead::work(TRunMemory& run)
{
    std::vector<TRequest*>& reads = run.reads;
    TPageBuffer scratch;
    // Through scratch a line of zeros costs no copy, but a line of data
    // costs one more: a thread reads straight into the lines after a run
    // with no line of zeros, and through scratch again after one with.
    bool straight = false;
    std::unique_lock guard(mutex);
    for (;;) {
        reads.clear();
        if (!stopping) nextRun(readCount, reads);
        if (reads.empty() && !stopping) {
            // Nothing to read: the thread sleeps until a run's worth is
            // asked, rather than look for it and take the processor the
            // reader needs where there are few.
            ++sleepingWorkers;
            workAsked.wait(guard, [&] {
                return stopping || nextRun(readCount, reads);
            });
            --sleepingWorkers;
        }
        if (stopping) return;
        // The taker removes only read requests, dropUnstarted only waiting
        // ones after every other, and a deque keeps its other elements in
        // place: these stay while the lock is let go.
        for (TRequest* request : reads) request->state = TState::Reading;
        unstarted -= reads.size();
        guard.unlock();
        // When the disk cannot read the whole run in one call, the first
        // line alone is read, and the others wait for the next turn, so
        // that a reader that stops waits for one device call a thread.
        TPageBuffer* through = leaveZeroLines && !straight && growScratch(scratch, reads) ? &scratch : nullptr;
        const bool all = reads.size() > 1 && (through ? readThroughScratch(reads, *through) : readScattered(reads, run.targets));
        if (!all) {
            guard.lock();
            for (size_t i = 1; i < reads.size(); ++i) reads[i]->state = TState::Waiting;
            unstarted += reads.size() - 1;
            if (reads.size() > 1 && sleepingWorkers > 0) workAsked.notify_one();
            guard.unlock();
            readOne(*reads.front(), through);
        }
        const size_t done = all ? reads.size() : 1;
        // Lines read through scratch were looked at there. A line of zeros
        // read straight is handed over as one all the same, though written:
        // the cache keeps such lines apart from the others.
        if (!through)
            for (size_t i = 0; i < done; ++i)
                if (findZeroChunks(*reads[i], reads[i]->line.data) && leaveZeroLines)
                    reads[i]->line.zeros = holdsOnlyZeros(*reads[i]);
        if (leaveZeroLines)
            straight = std::none_of(reads.begin(), reads.begin() + static_cast<std::ptrdiff_t>(done),
                                    [](const TRequest* read) { return read->line.zeros; });
        guard.lock();
        for (size_t i = 0; i < done; ++i) reads[i]->state = TState::Read;
        while (readCount < requests.size() && requests[readCount].state == TState::Read) ++readCount;
        linesRead.store(linesTaken + readCount, std::memory_order_release);
        if (takerSleeping) readDone.notify_one();
    }
}

bool TLineReadAhead::readScattered(const std::vector<TRequest*>& reads, std::vector<TBlockTarget>& targets)
{
    try {
        targets.clear();
        for (TRequest* request : reads) targets.push_back({request->line.data, request->count});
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
    if (findZeroChunks(request, from)) line.zeros = holdsOnlyZeros(request);
    if (!line.zeros) std::memcpy(line.data, from, lineBytes);
}

bool TLineReadAhead::holdsOnlyZeros(const TRequest& request) const
{
    // The 64 chunks cover the lines of the cache that asks; of a longer
    // line the bytes past them are not looked at.
    const uint64_t lineBytes = uint64_t{request.count} * blockSize;
    return request.line.read && request.line.givenUp.empty() &&
           lineBytes <= uint64_t{zeroChunkBytes} * ZeroChunksPerLine &&
           request.line.zeroChunks == AllZeroChunks(lineBytes, zeroChunkBytes);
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
