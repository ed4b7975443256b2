// SPDX-License-Identifier: GPL-3.0-or-later
// TCachedDisk: the read cache over another disk. Lines of consecutive blocks
// are kept in memory, the least recently used replaced first; a reader going
// forward gets the next lines read ahead on threads of their own
// (disks/linereadahead.h) and may read a span of a line in place. Each line
// remembers which of its blocks the wrapped disk gave up on, so that serving
// them later still counts as given up.
#include <algorithm>
#include <cstring>

#include "core/datablock.h"
#include "core/exceptions.h"
#include "core/memory.h"
#include "core/programenvironment.h"
#include "disks/disks.h"
#include "disks/disksinternal.h"
#include "disks/linereadahead.h"

namespace vestrel {

using disksinternal::activeWatch;
using disksinternal::InsideRange;

TCachedDisk::TCachedDisk(TDisk* disk, uint32_t cacheSize, uint32_t readAheadSize, uint32_t threads)
    : readAheadThreads(threads)
{
    if (!disk) RaiseException(EFatalError("TCachedDisk needs a disk to wrap"));
    filteredDisk = disk;
    lockedLine = -1;
    // The own fields keep the wrapped disk's geometry as it was now.
    BlockSize = disk->getBlockSize();
    BlockSizeShift = static_cast<int32_t>(disk->getBlockSizeShift());
    BlockSizeMask = disk->getBlockSizeMask();
    BlockCount = disk->getBlockCount();
    blocksPerRead = std::max<uint32_t>(readAheadSize / BlockSize, 1);
    const uint64_t lineBytes = uint64_t{BlockSize} * blocksPerRead;
    // Two lines at least: one may be locked by getOfsData while another is read.
    cacheLines = static_cast<uint32_t>(std::max<uint64_t>(cacheSize / lineBytes, 2));
    LogFmt(TLogLevel::Info, "created - cacheSize=%d, readAheadSize=%d => cacheLines=%d, blocksPerRead=%d", cacheSize,
           readAheadSize, cacheLines, blocksPerRead);
}

TCachedDisk::~TCachedDisk()
{
    Log(TLogLevel::Info, "freeing cache");
    readAhead.reset();
    lineMap.clear();
    lruLines.clear();
    zeroLineOrder.clear();
    spareBuffers.clear();
    Log(TLogLevel::Info, "Destroy done");
}

void TCachedDisk::invalidate()
{
    Log(TLogLevel::Info, "invalidate");
    const std::lock_guard guard(readLock);
    // The reader of the forward span keeps the bytes it was given: its first
    // line's buffer, and the ring under it, which is not asked for while
    // the span is held.
    if (auto held = lineMap.find(spanFirst); held != lineMap.end() && !held->second.inRing())
        droppedSpanBuffer = std::move(held->second.buffer);
    spanFirst = -1;
    spanLast = -1;
    forwardFirst = -1;
    forwardLast = -1;
    countedEnd = -1;
    // A line read ahead may hold what was there before a write.
    if (readAhead) {
        readAhead->dropUnstarted();
        while (readAhead->waiting() > 0) readAhead->takeFirst();
    }
    lineMap.clear();
    lruLines.clear();
    zeroLineOrder.clear();
    spareBuffers.clear();
    for (TRingRun& run : ringRuns) run = TRingRun{};
    failedAhead.clear();
    lastLineBuffer = nullptr;
    lastLine = nullptr;
    lockedLine = -1;
}

int64_t TCachedDisk::getGivenUpBlockCount()
{
    return servedGivenUpBlocks;
}

void TCachedDisk::noteServed(int64_t block, uint64_t count)
{
    if (!lastLine || lastLine->givenUp.empty()) return;
    const auto first = static_cast<size_t>(block % blocksPerRead);
    const size_t end = std::min<size_t>(first + count, lastLine->givenUp.size());
    for (size_t i = first; i < end; ++i)
        if (lastLine->givenUp[i]) ++servedGivenUpBlocks;
}

void TCachedDisk::noteServedZeros(const uint8_t* out, int64_t block, uint64_t inBlock, uint64_t bytes) const
{
    if (!activeWatch || !lastLine || lastLine->givenUp.empty()) return;
    // The bytes copied from the line lie from inBlock of block on.
    const uint64_t start = uint64_t(block % blocksPerRead) * BlockSize + inBlock;
    for (uint64_t at = start; at < start + bytes;) {
        const uint64_t blockEnd = (at / BlockSize + 1) * BlockSize;
        const uint64_t end = std::min(blockEnd, start + bytes);
        const auto index = static_cast<size_t>(at / BlockSize);
        if (index < lastLine->givenUp.size() && lastLine->givenUp[index])
            TUnreadableBytesWatch::noteZeros(out + (at - start), end - at);
        at = end;
    }
}

int64_t TCachedDisk::givenUpBlocksIn(int64_t firstBlock, int64_t count) const
{
    const std::lock_guard guard(readLock);
    int64_t found = 0;
    const int64_t end = std::min(firstBlock + std::max<int64_t>(count, 0), BlockCount);
    for (int64_t block = std::max<int64_t>(firstBlock, 0); block < end;) {
        const int64_t line = block / blocksPerRead;
        const int64_t lineEnd = std::min(end, (line + 1) * int64_t{blocksPerRead});
        if (auto hit = lineMap.find(line); hit != lineMap.end() && !hit->second.givenUp.empty())
            for (int64_t b = block; b < lineEnd; ++b)
                if (hit->second.givenUp[static_cast<size_t>(b % blocksPerRead)]) ++found;
        block = lineEnd;
    }
    return found;
}

TPageBuffer TCachedDisk::takeLineBuffer(int64_t line)
{
    TPageBuffer buffer;
    if (lruLines.size() < cacheLines && !stoppedGrowing) {
        if (!spareBuffers.empty()) {
            buffer = std::move(spareBuffers.back());
            spareBuffers.pop_back();
            return buffer;
        }
        const uint64_t lineBytes = uint64_t{BlockSize} * blocksPerRead;
        // Under a limit of the process's memory the cache leaves room for
        // the buffers of the operation reading through it: it stops growing
        // and reuses its lines, the smaller cache costing speed, not the run.
        const uint64_t left = AddressSpaceLeft();
        if (lruLines.empty() || (left > lineBytes && left - lineBytes >= CacheHeadroom)) {
            LogFmt(TLogLevel::Info, "cache not full - filling cache (cacheLine=%d, cacheMapSize=%d)", line,
                   lineMap.size());
            try {
                return TPageBuffer(lineBytes);
            } catch (const EOutOfMemory&) {
                if (lruLines.empty()) throw;
            }
        }
        stoppedGrowing = true;
        LogFmt(TLogLevel::Warning, "the cache stays at %d lines: the process's memory limit leaves no more",
               lruLines.size());
    }
    auto victim = std::find_if(lruLines.begin(), lruLines.end(),
                               [this](int64_t held) { return held != lockedLine && !underSpan(held); });
    if (victim == lruLines.end()) {
        // Both lines of a two-line cache are in use: one more for a while.
        buffer = TPageBuffer(size_t{BlockSize} * blocksPerRead);
        if (!buffer) Log(TLogLevel::Error, "error: memory allocation error (getmempagealigned)!");
        return buffer;
    }
    auto entry = lineMap.find(*victim);
    buffer = std::move(entry->second.buffer);
    if (*victim == lastLineNumber) {
        lastLineBuffer = nullptr;
        lastLine = nullptr;
    }
    lineMap.erase(entry);
    lruLines.erase(victim);
    return buffer;
}

void TCachedDisk::keepDamagedLines(const uint8_t* data, int64_t firstBlock, uint32_t count,
                                   const std::vector<TBlockRun>& givenUp)
{
    for (const TBlockRun& run : givenUp) {
        for (int64_t line = std::max(run.first, firstBlock) / blocksPerRead;
             line * blocksPerRead < std::min(run.first + run.count, firstBlock + int64_t{count}); ++line) {
            const int64_t first = line * blocksPerRead;
            // Only lines the read holds whole can be kept.
            if (lineMap.count(line) || first < firstBlock || first + lineBlockCount(line) > firstBlock + int64_t{count})
                continue;
            TPageBuffer buffer = takeLineBuffer(line);
            if (!buffer) return;
            std::memcpy(buffer.data(), data + uint64_t(first - firstBlock) * BlockSize,
                        uint64_t{lineBlockCount(line)} * BlockSize);
            std::vector<bool> flags(blocksPerRead, false);
            for (const TBlockRun& other : givenUp)
                for (int64_t b = std::max(other.first, first); b < std::min(other.first + other.count, first + blocksPerRead);
                     ++b)
                    flags[static_cast<size_t>(b - first)] = true;
            lruLines.push_back(line);
            Line kept;
            kept.data = buffer.data();
            kept.buffer = std::move(buffer);
            kept.lruPosition = std::prev(lruLines.end());
            kept.givenUp = std::move(flags);
            lineMap.emplace(line, std::move(kept));
        }
    }
}

const uint8_t* TCachedDisk::getCacheLine(int64_t block)
{
    if (block < 0 || block >= BlockCount) return nullptr;
    const int64_t line = block / blocksPerRead;
    const uint64_t offsetInLine = uint64_t(block % blocksPerRead) * BlockSize;
    if (lastLineBuffer && line == lastLineNumber) return lastLineBuffer + offsetInLine;

    if (auto hit = lineMap.find(line); hit != lineMap.end()) {
        if (!hit->second.inRing()) lruLines.splice(lruLines.end(), lruLines, hit->second.lruPosition);
        lastLineNumber = line;
        lastLineBuffer = hit->second.data;
        lastLine = &hit->second;
        return lastLineBuffer + offsetInLine;
    }

    if (!failedAhead.empty() && failedAhead.erase(line) != 0) return nullptr;
    // The line on its way from the read ahead is not read a second time.
    if (readAhead && readAhead->holds(line)) {
        const Line* stored = keepReadAheadLines(line);
        return stored ? stored->data + offsetInLine : nullptr;
    }

    TPageBuffer buffer = takeLineBuffer(line);
    if (!buffer) return nullptr;
    const uint32_t count = lineBlockCount(line);
    if (count < blocksPerRead) Log(TLogLevel::Warning, "limiting cache reading by disk size");
    const bool read = filteredDisk->readBlocks(count, buffer.data(), line * blocksPerRead);
    const Line* stored = storeLine(line, std::move(buffer), nullptr, read, filteredDisk->getLastGivenUpRuns());
    return stored ? stored->data + offsetInLine : nullptr;
}

uint32_t TCachedDisk::lineBlockCount(int64_t line) const
{
    const int64_t first = line * blocksPerRead;
    return static_cast<uint32_t>(std::clamp<int64_t>(BlockCount - first, 0, blocksPerRead));
}

const TCachedDisk::Line* TCachedDisk::storeLine(int64_t line, TPageBuffer buffer, uint8_t* data, bool read,
                                                const std::vector<TBlockRun>& givenUpRuns, uint64_t zeroChunks)
{
    const int64_t first = line * blocksPerRead;
    const int64_t count = lineBlockCount(line);
    if (!read) {
        // Mostly unreadable: the line is not kept, so its zeros are never
        // served as if they had been read.
        if (unreadLineLog.takes(line, line)) {
            if (unreadLineLog.continued())
                LogFmt(TLogLevel::Error, "%d cache lines so far could not be read between blocks %d and %d",
                       unreadLineLog.faults(), unreadLineLog.areaFirst() * blocksPerRead,
                       std::min<int64_t>((unreadLineLog.areaLast() + 1) * blocksPerRead, BlockCount) - 1);
            else
                LogFmt(TLogLevel::Error, "cache line %d (blocks %d to %d) could not be read", line, first,
                       first + count - 1);
        }
        if (buffer)
            spareBuffers.push_back(std::move(buffer));
        else
            forgetAsked(data);
        return nullptr;
    }
    Line stored;
    stored.zeroChunks = zeroChunks;
    for (const TBlockRun& run : givenUpRuns) {
        const int64_t from = std::max(run.first, first);
        const int64_t to = std::min(run.first + run.count, first + count);
        if (from >= to) continue;
        stored.givenUp.resize(blocksPerRead, false);
        for (int64_t b = from; b < to; ++b) stored.givenUp[static_cast<size_t>(b - first)] = true;
    }
    if (buffer) {
        stored.data = buffer.data();
        stored.buffer = std::move(buffer);
        lruLines.push_back(line);
        stored.lruPosition = std::prev(lruLines.end());
    } else {
        stored.data = data;
        if (TRingRun* run = ringRunOf(data)) {
            if (run->asked > 0) --run->asked;
            ++run->held;
        }
    }
    auto kept = lineMap.emplace(line, std::move(stored)).first;
    if (isZeroLine(data)) keepZeroLine(line);
    lastLineNumber = line;
    lastLineBuffer = kept->second.data;
    lastLine = &kept->second;
    return lastLine;
}

uint8_t* TCachedDisk::zeroLineData(int64_t line)
{
    return zeroLines.data() + static_cast<size_t>(line % ZeroLineSlots) * blocksPerRead * BlockSize;
}

bool TCachedDisk::isZeroLine(const uint8_t* data) const
{
    return zeroLines && data >= zeroLines.data() && data < zeroLines.data() + zeroLines.size();
}

void TCachedDisk::keepZeroLine(int64_t line)
{
    zeroLineOrder.push_back(line);
    const size_t kept = size_t{2} * getReadAheadLines();
    while (zeroLineOrder.size() > kept) {
        const int64_t oldest = zeroLineOrder.front();
        // A line a reader comes back to, or one read ahead of it, may be the
        // oldest: the span being made holds it. The next line kept lets it go.
        if (spanMadeFrom >= 0 && oldest >= spanMadeFrom) break;
        zeroLineOrder.pop_front();
        // Dropped meanwhile, or read again by another way.
        if (auto hit = lineMap.find(oldest); hit != lineMap.end() && isZeroLine(hit->second.data)) dropLine(hit);
    }
}

void TCachedDisk::dropLine(std::unordered_map<int64_t, Line>::iterator held)
{
    if (held->second.inRing()) {
        if (TRingRun* run = ringRunOf(held->second.data); run && run->held > 0) --run->held;
    } else {
        lruLines.erase(held->second.lruPosition);
    }
    if (lastLine == &held->second) {
        lastLine = nullptr;
        lastLineBuffer = nullptr;
    }
    lineMap.erase(held);
}

const TCachedDisk::Line* TCachedDisk::keepReadAheadLines(int64_t upTo, bool waitForUpTo)
{
    const Line* wanted = nullptr;
    while (readAhead->waiting() > 0) {
        if (!waitForUpTo && !readAhead->firstIsRead()) break;
        TLineReadAhead::TReadLine done = readAhead->takeFirst();
        const bool last = done.number == upTo;
        if (lineMap.count(done.number) != 0) {
            // Read meanwhile by another way: the copy in the cache stands.
            forgetAsked(done.data);
        } else {
            uint8_t* data = done.data;
            if (done.zeros) {
                forgetAsked(data);
                data = zeroLineData(done.number);
            }
            const Line* stored = storeLine(done.number, TPageBuffer{}, data, done.read, done.givenUp, done.zeroChunks);
            if (last) wanted = stored;
            // Only the line waited for fails for its caller here.
            if (!stored && upTo >= 0 && !(last && waitForUpTo)) failedAhead.insert(done.number);
        }
        if (last) break;
    }
    return wanted;
}

void TCachedDisk::forgetAsked(const uint8_t* data)
{
    if (TRingRun* run = ringRunOf(data); run && run->asked > 0) --run->asked;
}

void TCachedDisk::settleReadAhead()
{
    if (!readAhead) return;
    for (const TLineReadAhead::TReadLine& dropped : readAhead->dropUnstarted()) forgetAsked(dropped.data);
    keepReadAheadLines(-1);
}

TCachedDisk::TRingRun* TCachedDisk::ringRunOf(const uint8_t* data)
{
    if (!ring || !data || data < ring.data() || data >= ring.data() + ring.size()) return nullptr;
    const size_t runBytes = size_t{runLines} * blocksPerRead * BlockSize;
    return &ringRuns[static_cast<size_t>(data - ring.data()) / runBytes];
}

uint8_t* TCachedDisk::ringRunData(const TRingRun& run) const
{
    const size_t runBytes = size_t{runLines} * blocksPerRead * BlockSize;
    return ring.data() + static_cast<size_t>(&run - ringRuns.data()) * runBytes;
}

bool TCachedDisk::startReadAhead()
{
    if (readAhead) return true;
    if (ringFailed) return false;
    if (!ring) {
        // RingRuns runs of an eighth of the cache, or of MinRunBytes where
        // that is more: a thread reads a run in one call. Only lines that
        // hold data take their slot beyond the moment they are handed over,
        // so the ring needs to hold what the threads read ahead of the
        // reader, and what the reader still works through, only where the
        // disk holds data. From a device that is not in memory the run is
        // what keeps it busy: runs of 512 KiB left a cold scan of a 4 GiB
        // image waiting for lines for up to a second more from one round to
        // the next (1.3-1.8 times dd); runs of 2 MiB took 0.9-1.3 times.
        const uint64_t lineBytes = uint64_t{blocksPerRead} * BlockSize;
        runLines = static_cast<uint32_t>(
            std::max<uint64_t>({cacheLines / 8, (MinRunBytes + lineBytes - 1) / lineBytes, 1}));
        try {
            ring = TPageBuffer(size_t{RingRuns} * runLines * blocksPerRead * BlockSize);
        } catch (const EOutOfMemory& e) {
            // Without the ring the reader reads each line itself.
            LogFmt(TLogLevel::Warning, "no read ahead: %s", e.what());
            ringFailed = true;
            return false;
        }
        ringRuns.assign(RingRuns, TRingRun{});
        lastRingRun = RingRuns - 1;
        try {
            zeroLines = TPageBuffer(size_t{ZeroLineSlots} * blocksPerRead * BlockSize);
        } catch (const EOutOfMemory&) {
            // Without it the lines of zeros are read into the ring as well.
        }
    }
    // One thread for each processor, up to three: from memory a thread
    // reads only about as fast as the scan looks at zeros, so the scan
    // outruns one or two on a disk of mostly free space (a fourth measured
    // no faster). The threads sleep while they have nothing to read, so on
    // two processors two of them take the one the scan leaves idle over
    // free space and give it back where the scan has work.
    if (readAheadThreads == 0)
        readAheadThreads = std::clamp<uint32_t>(UsableProcessorCount(), 1, MaxReadAheadThreads);
    readAhead = std::make_unique<TLineReadAhead>(*filteredDisk, size_t{RingRuns} * runLines, runLines, readAheadThreads,
                                                 ZeroChunkBytes(uint64_t{blocksPerRead} * BlockSize), bool(zeroLines));
    return true;
}

bool TCachedDisk::ringRunCanGo(const TRingRun& run, int64_t readerLine, int64_t next) const
{
    if (run.asked > 0) return false;
    const uint8_t* data = ringRunData(run);
    const uint8_t* end = data + size_t{runLines} * blocksPerRead * BlockSize;
    if (spanData && spanData < end && spanEnd > data) return false;
    if (run.held == 0) return true;
    // Its lines go unless the reader is in them or about to be, or one is locked.
    const int64_t last = run.firstLine + run.used - 1;
    if (last >= readerLine && run.firstLine < next) return false;
    return lockedLine < run.firstLine || lockedLine > last;
}

TCachedDisk::TRingRun* TCachedDisk::ringRunFor(int64_t readerLine, int64_t next)
{
    // The run after the last one asked comes first: the lines then follow
    // the ones before them in memory.
    for (size_t step = 1; step <= ringRuns.size(); ++step) {
        const size_t index = (lastRingRun + step) % ringRuns.size();
        TRingRun& run = ringRuns[index];
        if (!ringRunCanGo(run, readerLine, next)) continue;
        for (int64_t line = run.firstLine; run.held > 0 && line < run.firstLine + run.used; ++line)
            if (auto hit = lineMap.find(line); hit != lineMap.end() && ringRunOf(hit->second.data) == &run)
                dropLine(hit);
        run = TRingRun{};
        lastRingRun = index;
        return &run;
    }
    return nullptr;
}

void TCachedDisk::readAheadAfter(int64_t line)
{
    if (!startReadAhead()) return;
    // A reader that left the lines read for it has them kept like any
    // other line.
    if (readAhead->waiting() > 0 && !readAhead->holds(line + 1) && lineMap.count(line + 1) == 0) settleReadAhead();
    const int64_t lineCount = (BlockCount + blocksPerRead - 1) / blocksPerRead;
    const size_t lineBytes = size_t{blocksPerRead} * BlockSize;
    const int64_t aheadLines = int64_t{ReadAheadRunsPerThread} * readAheadThreads * runLines;
    const int64_t aheadEnd = line + 1 + aheadLines;
    // Whole runs are asked at a time, so that the thread reads each in one call.
    int64_t next = std::max(readAhead->lastAsked(), line) + 1;
    // Asked for in bulk once half of them are taken: the threads, woken
    // once for many lines, read on while the reader passes the others,
    // rather than each sleeping and being woken (which costs the reader more
    // than a line of zeros takes it) for every run the reader passes.
    if (next > line + 1 + aheadLines / 2) return;
    while (next < aheadEnd && next < lineCount) {
        if (lineMap.count(next) != 0) {
            ++next;
            continue;
        }
        TRingRun* run = ringRunFor(line, next);
        if (!run) return;
        uint8_t* data = ringRunData(*run);
        run->firstLine = next;
        for (; run->used < runLines && next < lineCount && lineMap.count(next) == 0; ++next) {
            if (!readAhead->ask(next, next * blocksPerRead, lineBlockCount(next), data + size_t{run->used} * lineBytes))
                return;
            ++run->used;
            ++run->asked;
        }
    }
}

const TCachedDisk::Line* TCachedDisk::heldOrReadAhead(int64_t line)
{
    if (auto hit = lineMap.find(line); hit != lineMap.end()) return &hit->second;
    if (readAhead && readAhead->holds(line)) return keepReadAheadLines(line);
    return nullptr;
}

int64_t TCachedDisk::givenUpFrom(const Line& held, int64_t line, int64_t fromBlock) const
{
    if (held.givenUp.empty()) return 0;
    int64_t found = 0;
    const int64_t first = std::max<int64_t>(fromBlock - line * blocksPerRead, 0);
    for (int64_t b = first; b < int64_t{lineBlockCount(line)}; ++b)
        if (held.givenUp[static_cast<size_t>(b)]) ++found;
    return found;
}

bool TCachedDisk::validByteRange(uint32_t count, int64_t byteOffset) const
{
    return count <= MaxByteTransfer && InsideRange(byteOffset, count, BlockCount * int64_t{BlockSize});
}

bool TCachedDisk::readBlocks(uint32_t count, void* buffer, int64_t firstBlock)
{
    clearLastGivenUpRuns();
    if (!buffer || !InsideRange(firstBlock, count, BlockCount)) return false;
    const std::lock_guard guard(readLock);
    auto* out = static_cast<uint8_t*>(buffer);
    const TGivenUpZerosNote note(*this, out, firstBlock, count);
    uint32_t available = blocksPerRead - static_cast<uint32_t>(firstBlock % blocksPerRead);
    while (count > 0) {
        // Whole lines and long runs that the cache does not hold go from the
        // wrapped disk straight into the buffer: a sequential read is copied once.
        if (const uint32_t straight = straightBlocks(firstBlock, count); straight > 0) {
            if (!readStraight(straight, out, firstBlock, true)) {
                std::memset(out, 0, uint64_t{count} * BlockSize);
                TUnreadableBytesWatch::noteZeros(out, uint64_t{count} * BlockSize);
                return false;
            }
            out += uint64_t{straight} * BlockSize;
            firstBlock += straight;
            count -= straight;
            available = blocksPerRead - static_cast<uint32_t>(firstBlock % blocksPerRead);
            continue;
        }
        const uint8_t* line = getCacheLine(firstBlock);
        if (!line) {
            std::memset(out, 0, uint64_t{count} * BlockSize);
            servedGivenUpBlocks += count;
            recordGivenUp(firstBlock, count);
            return false;
        }
        const uint32_t n = std::min(count, available);
        std::memcpy(out, line, uint64_t{n} * BlockSize);
        noteServed(firstBlock, n);
        // Callers of a block read learn which of its blocks are zeros, as
        // from the disk itself.
        if (!lastLine->givenUp.empty())
            for (uint32_t i = 0; i < n; ++i)
                if (lastLine->givenUp[static_cast<size_t>((firstBlock + i) % blocksPerRead)])
                    recordGivenUp(firstBlock + i, 1);
        out += uint64_t{n} * BlockSize;
        firstBlock += n;
        count -= n;
        available = blocksPerRead;
    }
    return true;
}

bool TCachedDisk::readBlocksOnce(uint32_t count, void* buffer, int64_t firstBlock)
{
    clearLastGivenUpRuns();
    if (!buffer || !InsideRange(firstBlock, count, BlockCount)) return false;
    const TGivenUpZerosNote note(*this, static_cast<const uint8_t*>(buffer), firstBlock, count);
    return readStraight(count, static_cast<uint8_t*>(buffer), firstBlock, false);
}

bool TCachedDisk::readStraight(uint32_t count, uint8_t* buffer, int64_t firstBlock, bool keepDamaged)
{
    const bool read = filteredDisk->readBlocks(count, buffer, firstBlock);
    const std::vector<TBlockRun> givenUp = filteredDisk->getLastGivenUpRuns();
    // Lines of whole blocks with blocks the disk gave up on are kept, so
    // that reading them again does not ask a failing device again.
    if (read && keepDamaged && !givenUp.empty()) keepDamagedLines(buffer, firstBlock, count, givenUp);
    if (!read && givenUp.empty()) {
        // Refused without naming what it left: nothing of it is taken as read.
        std::memset(buffer, 0, uint64_t{count} * BlockSize);
        servedGivenUpBlocks += count;
        recordGivenUp(firstBlock, count);
        return false;
    }
    for (const TBlockRun& run : givenUp) {
        const int64_t from = std::max(run.first, firstBlock);
        const int64_t to = std::min(run.first + run.count, firstBlock + int64_t{count});
        if (from >= to) continue;
        servedGivenUpBlocks += to - from;
        recordGivenUp(from, to - from);
    }
    return read;
}

uint32_t TCachedDisk::straightBlocks(int64_t firstBlock, uint64_t count) const
{
    // The run from firstBlock through lines the cache neither holds nor has
    // on their way from the read ahead.
    uint64_t run = 0;
    while (run < count && run < MaxStraightBlocks) {
        const int64_t line = (firstBlock + static_cast<int64_t>(run)) / blocksPerRead;
        if (lineMap.count(line) != 0 || (readAhead && readAhead->holds(line))) break;
        run = std::min<uint64_t>((line + 1) * int64_t{blocksPerRead} - firstBlock, count);
    }
    run = std::min(run, MaxStraightBlocks);
    // A large run goes into the caller's buffer in one device call, also
    // where it covers only part of a line: through the line it would be
    // copied twice, from the device into the line and from there to the
    // caller, which costs more than the call saves.
    if (run * BlockSize >= MinStraightBytes) return static_cast<uint32_t>(run);
    if (firstBlock % blocksPerRead != 0) return 0;
    return static_cast<uint32_t>(run / blocksPerRead * blocksPerRead);
}

bool TCachedDisk::read(uint32_t count, void* buffer, int64_t byteOffset)
{
    if (!buffer) {
        Log(TLogLevel::Error, "CachedDisk::read parameter mismatch");
        return false;
    }
    if (!validByteRange(count, byteOffset)) return false;
    const std::lock_guard guard(readLock);
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t block = byteOffset / BlockSize;
    uint64_t inBlock = static_cast<uint64_t>(byteOffset % BlockSize);
    uint32_t remaining = count;
    while (remaining > 0) {
        const uint32_t straight = inBlock == 0 ? straightBlocks(block, remaining / BlockSize) : 0;
        if (straight > 0) {
            if (!readStraight(straight, out, block, true)) {
                std::memset(out, 0, remaining);
                TUnreadableBytesWatch::noteZeros(out, remaining);
                return false;
            }
            out += uint64_t{straight} * BlockSize;
            remaining -= straight * BlockSize;
            block += straight;
            continue;
        }
        const uint8_t* data = getCacheLine(block);
        if (!data) {
            std::memset(out, 0, remaining);
            TUnreadableBytesWatch::noteZeros(out, remaining);
            servedGivenUpBlocks += (inBlock + remaining + BlockSize - 1) / BlockSize;
            return false;
        }
        const uint32_t blocksLeftInLine = blocksPerRead - static_cast<uint32_t>(block % blocksPerRead);
        const uint64_t take = std::min<uint64_t>(remaining, uint64_t{blocksLeftInLine} * BlockSize - inBlock);
        std::memcpy(out, data + inBlock, take);
        noteServed(block, (inBlock + take + BlockSize - 1) / BlockSize);
        noteServedZeros(out, block, inBlock, take);
        out += take;
        remaining -= static_cast<uint32_t>(take);
        block += blocksLeftInLine;
        inBlock = 0;
    }
    return true;
}

bool TCachedDisk::getOfsData(uint32_t count, TDataBlock& data, int64_t byteOffset)
{
    if (!validByteRange(count, byteOffset)) {
        LogFmt(TLogLevel::Error, "getOfsData: incorrect parameters (ofs=%d, cnt=%d)", byteOffset, count);
        return false;
    }
    const std::lock_guard guard(readLock);
    int64_t block = byteOffset / BlockSize;
    uint64_t inBlock = static_cast<uint64_t>(byteOffset % BlockSize);
    uint32_t rest = blocksPerRead - static_cast<uint32_t>(block % blocksPerRead);

    if (inBlock + count <= uint64_t{rest} * BlockSize) {
        const uint8_t* line = getCacheLine(block);
        if (!line) return false;
        noteServed(block, (inBlock + count + BlockSize - 1) / BlockSize);
        data.setPtr(const_cast<uint8_t*>(line + inBlock), 1, static_cast<int32_t>(count));
        lockedLine = block / blocksPerRead;
        return true;
    }

    if (data.getSize() != count || !data.owns()) {
        if (!data.realloc(1, static_cast<int32_t>(count))) return false;
    }
    lockedLine = -1;
    uint8_t* target = data.data();
    uint32_t remaining = count;
    while (remaining > 0) {
        const uint8_t* line = getCacheLine(block);
        if (!line) {
            std::memset(target, 0, remaining);
            servedGivenUpBlocks += (inBlock + remaining + BlockSize - 1) / BlockSize;
            return false;
        }
        const uint64_t take = std::min<uint64_t>(remaining, uint64_t{rest} * BlockSize - inBlock);
        std::memcpy(target, line + inBlock, take);
        noteServed(block, (inBlock + take + BlockSize - 1) / BlockSize);
        target += take;
        remaining -= static_cast<uint32_t>(take);
        block += rest;
        rest = blocksPerRead;
        inBlock = 0;
    }
    return true;
}

bool TCachedDisk::getForwardSpan(uint32_t count, int64_t byteOffset, TForwardSpan& span)
{
    span = TForwardSpan{};
    if (!validByteRange(count, byteOffset)) {
        LogFmt(TLogLevel::Error, "getForwardSpan: incorrect parameters (ofs=%d, cnt=%d)", byteOffset, count);
        return false;
    }
    const std::lock_guard guard(readLock);
    droppedSpanBuffer = TPageBuffer{};
    spanFirst = -1;
    spanLast = -1;
    spanData = nullptr;
    spanEnd = nullptr;
    const int64_t block = byteOffset / BlockSize;
    const int64_t line = block / blocksPerRead;
    // The lines below are held by address while more are handed over.
    spanMadeFrom = line;
    struct SpanMade {
        int64_t& from;
        ~SpanMade() { from = -1; }
    } made{spanMadeFrom};
    if (!getCacheLine(block)) return false;
    const Line* first = lastLine;
    // A reader that goes on from its last span has the lines after it read
    // while it works through this one.
    const bool goesOn = line == forwardLast + 1 || (line > forwardFirst && line <= forwardLast);
    if (goesOn) readAheadAfter(line);

    // The lines the bytes run into must follow in memory and hold no given-up
    // block; after them the span takes the clean lines read already, up to a run.
    const int64_t lineCount = (BlockCount + blocksPerRead - 1) / blocksPerRead;
    const size_t lineBytes = size_t{blocksPerRead} * BlockSize;
    const auto lineEnd = [&](int64_t l) { return std::min((l + 1) * int64_t{blocksPerRead}, BlockCount) * BlockSize; };
    const int64_t needed = byteOffset + int64_t{count};
    int64_t last = line;
    int64_t end = lineEnd(line);
    const Line* previous = first;
    spanZeroChunks.assign(1, first->zeroChunks);
    while (last + 1 < lineCount && (end < needed || last - line + 1 < int64_t{runLines})) {
        const int64_t next = last + 1;
        const Line* following = nullptr;
        if (end < needed)
            following = heldOrReadAhead(next);
        else if (auto hit = lineMap.find(next); hit != lineMap.end())
            following = &hit->second;
        else if (readAhead && readAhead->firstIsRead() && readAhead->holds(next))
            following = keepReadAheadLines(next, false);
        if (!following || !previous->inRing() || !following->inRing() || following->data != previous->data + lineBytes ||
            !following->givenUp.empty())
            break;
        previous = following;
        spanZeroChunks.push_back(following->zeroChunks);
        last = next;
        end = lineEnd(next);
    }
    if (end < needed) return false;

    // Given-up blocks are counted once while the reader goes on.
    const bool continues = forwardFirst >= 0 && line >= forwardFirst && line <= forwardLast && countedEnd > block;
    servedGivenUpBlocks += givenUpFrom(*first, line, continues ? countedEnd : block);
    countedEnd = end / BlockSize;
    const uint64_t inLine = static_cast<uint64_t>(byteOffset - line * int64_t{blocksPerRead} * BlockSize);
    span = TForwardSpan{first->data + inLine, byteOffset, static_cast<uint32_t>(end - byteOffset),
                        !first->givenUp.empty(),
                        TZeroChunkMap{spanZeroChunks.data(), static_cast<uint32_t>(spanZeroChunks.size()),
                                      line * int64_t{blocksPerRead} * BlockSize, static_cast<uint32_t>(lineBytes),
                                      ZeroChunkBytes(lineBytes)}};
    spanFirst = line;
    spanLast = last;
    spanData = span.data;
    spanEnd = span.data + span.size;
    forwardFirst = line;
    forwardLast = last;
    return true;
}

void TCachedDisk::releaseForwardSpan()
{
    const std::lock_guard guard(readLock);
    settleReadAhead();
    failedAhead.clear();
    forwardFirst = -1;
    forwardLast = -1;
    countedEnd = -1;
    spanFirst = -1;
    spanLast = -1;
    spanData = nullptr;
    spanEnd = nullptr;
    droppedSpanBuffer = TPageBuffer{};
}

bool TCachedDisk::writeBlocks(uint32_t count, const void* buffer, int64_t firstBlock)
{
    if (!buffer || !InsideRange(firstBlock, count, BlockCount)) return false;
    invalidate();
    return filteredDisk->writeBlocks(count, buffer, firstBlock);
}

bool TCachedDisk::openImpl(bool)
{
    return false;
}

void TCachedDisk::closeImpl()
{
    readAhead.reset();
    // What was asked and not taken is gone with the thread.
    for (TRingRun& run : ringRuns) run.asked = 0;
}

bool TCachedDisk::readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock)
{
    return readBlocks(count, buffer, firstBlock);
}

bool TCachedDisk::writeBlocksImpl(uint32_t count, const void* buffer, int64_t firstBlock)
{
    return writeBlocks(count, buffer, firstBlock);
}

}  // namespace vestrel
