// SPDX-License-Identifier: GPL-3.0-or-later
// Cache lines read ahead of a reader going forward, on a thread of their
// own: while the scan works through one line, the next ones come from the
// wrapped disk, so that the scan takes the time of its own work or of the
// device, whichever is longer, rather than both. Several lines are asked
// at a time, so that the thread is still reading when the reader comes for
// a line and neither waits for the other to wake. Where the processor has
// cores to spare, more than one thread reads, each a run of lines of its
// own, the next run while the one before is still being read: a device
// (or the page cache) answering from memory keeps ahead of a reader that
// only looks at the bytes. The threads start with the first request and end
// with the object; the cache that owns it decides what is read and keeps
// what comes back.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "disks/disks.h"

namespace vestrel {

class TLineReadAhead {
public:
    // A line as the wrapped disk gave it, in the memory it was asked into:
    // read is its readBlocks answer and givenUp the runs it answered with
    // zeros; zeroChunks its chunks of zeros, for a line read whole (else 0).
    // A line of zeros only, found so, is left unwritten: zeros says so.
    struct TReadLine {
        int64_t number = -1;
        uint8_t* data = nullptr;
        bool read = false;
        std::vector<TBlockRun> givenUp;
        uint64_t zeroChunks = 0;
        bool zeros = false;
    };

    // At most depth lines are asked for and not taken, read linesPerRead
    // at most in one device call, by up to readers threads, which find the
    // chunks of zeros of each line read where zeroChunkBytes is not 0. With
    // leaveZeroLines too, a thread reads a run into memory of its own first,
    // which its processor keeps at hand, and copies only the lines that hold
    // data to where they were asked: the free space of a disk, most of many,
    // then costs no writes to memory. The disk is not owned and must outlive
    // this object.
    TLineReadAhead(TDisk& disk, size_t depth, size_t linesPerRead = DefaultLinesPerRead, unsigned readers = 1,
                   uint32_t zeroChunkBytes = 0, bool leaveZeroLines = false)
        : disk(disk), depth(depth), linesPerRead(std::max<size_t>(linesPerRead, 1)),
          readers(std::max(readers, 1u)), zeroChunkBytes(zeroChunkBytes),
          leaveZeroLines(leaveZeroLines && zeroChunkBytes != 0), blockSize(disk.getBlockSize())
    {
    }
    // Finishes the reads in flight; the lines not read yet are not.
    ~TLineReadAhead();
    TLineReadAhead(const TLineReadAhead&) = delete;
    TLineReadAhead& operator=(const TLineReadAhead&) = delete;

    // Asks for count blocks from firstBlock, line number of the cache, to
    // be read into target (count blocks large, left alone by the caller
    // until the line is taken or dropped) after the lines asked before.
    // False when depth lines are waiting already or no thread can be started.
    bool ask(int64_t number, int64_t firstBlock, uint32_t count, uint8_t* target);
    // Whether the line is asked for and not taken.
    bool holds(int64_t number) const;
    // The lines asked for and not taken, and the last of them (-1 when none).
    size_t waiting() const;
    int64_t lastAsked() const;
    // Whether the first line asked for is read, so that taking it does not wait.
    bool firstIsRead() const noexcept { return linesRead.load(std::memory_order_acquire) > linesTaken; }
    // Waits for the first line asked for and hands it over; number -1 when
    // none is waiting.
    TReadLine takeFirst();
    // Forgets the lines after the last whose read has started, so that a
    // reader that stops waits at most for the reads in flight (a failing
    // device can take long over each); the lines forgotten, their memory
    // free again.
    std::vector<TReadLine> dropUnstarted();

    // Lines whose blocks follow one another are read in one device call, up
    // to this many unless told otherwise: the thread wakes the taker once
    // for all of them, and the device (or the page cache) serves one long
    // read faster than several.
    static constexpr size_t DefaultLinesPerRead = 16;

private:
    enum class TState { Waiting, Reading, Read };
    struct TRequest {
        TReadLine line;
        int64_t firstBlock = 0;
        uint32_t count = 0;
        TState state = TState::Waiting;
    };

    // What a thread reads a run with, made with a run's capacity where the
    // thread is made, so that the thread allocates nothing while it reads.
    struct TRunMemory {
        std::vector<TRequest*> reads;
        std::vector<TBlockTarget> targets;
    };

    void work(TRunMemory& run);
    // Reads the requests, whose blocks follow one another, into their lines
    // in one device call; false, nothing taken as read, when the disk cannot.
    bool readScattered(const std::vector<TRequest*>& reads, std::vector<TBlockTarget>& targets);
    // The same through scratch, this thread's memory, as large as the run
    // (growScratch; false when it cannot grow), finding each line's chunks
    // of zeros there.
    bool growScratch(TPageBuffer& scratch, const std::vector<TRequest*>& reads) const;
    bool readThroughScratch(const std::vector<TRequest*>& reads, TPageBuffer& scratch);
    // The line read into from: its chunks of zeros found there, for a line
    // read whole, and its bytes copied where it was asked unless all are zeros.
    void handOver(TRequest& request, const uint8_t* from) const;
    // Reads one request through the disk's block read, with its given-up
    // blocks; through scratch where it is given.
    void readOne(TRequest& request, TPageBuffer* scratch);
    // The chunks of zeros of a line read without given-up blocks, whose
    // bytes lie at from; false, nothing found, for any other line.
    bool findZeroChunks(TRequest& request, const uint8_t* from) const;
    // The blocks of a run.
    static uint64_t blocksOf(const std::vector<TRequest*>& reads);

    // Fills run with the first requests from from on that follow one
    // another on the disk and wait to be read, at most linesPerRead (the
    // capacity it was given, so that it allocates nothing); whether any.
    bool nextRun(size_t from, std::vector<TRequest*>& run);
    // Whether the line read is all zeros, by the chunks found in it.
    bool holdsOnlyZeros(const TRequest& request) const;

    TDisk& disk;
    const size_t depth;
    const size_t linesPerRead;
    const unsigned readers;
    const uint32_t zeroChunkBytes;
    const bool leaveZeroLines;
    const uint32_t blockSize;
    mutable std::mutex mutex;
    // The taker waits on readDone for its line, the threads on workAsked
    // for lines to read; each is told only when it sleeps, and the threads
    // once a run's worth of lines is asked (askedSinceWake since the last).
    std::condition_variable readDone;
    std::condition_variable workAsked;
    bool takerSleeping = false;
    unsigned sleepingWorkers = 0;
    size_t askedSinceWake = 0;
    // The requests waiting for a thread to start them.
    size_t unstarted = 0;
    // Oldest first; the first readCount of them are read, the others wait
    // or are being read, in any order, since each thread reads its own run.
    std::deque<TRequest> requests;
    size_t readCount = 0;
    bool stopping = false;
    // Lines read and lines taken since the start: the cache looks at the
    // first without the lock, to take what is read without waiting.
    std::atomic<uint64_t> linesRead{0};
    uint64_t linesTaken = 0;
    std::vector<std::thread> workers;
};

}  // namespace vestrel
