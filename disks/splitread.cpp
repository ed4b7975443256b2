// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/splitread.h"

#include <algorithm>
#include <cstring>

#include "core/logging.h"
#include "disks/badblocks.h"

namespace vestrel {

// Reads a request chunk by chunk, narrows a failing chunk by halves and zeroes what it cannot get.
// The position cur moves forward over blocks that are settled: read, given up or listed as bad. A
// block pinned down as failing goes to settleBadBlock, which lists it alone or, next to another
// bad block, lets skipRun find the end of the run. The helpers share the range, buffer and result
// that are set anew at the start of each request.
TSplitReadResult TSplitRead::read(int64_t firstBlock, int64_t count, uint8_t* target, bool probeFirst)
{
    first = firstBlock;
    last = firstBlock + count - 1;
    out = target;
    // Two before the first block, so that the first block does not look like the neighbour of a
    // failed one.
    lastFailed = first - 2;
    readAlone = probeFirst;
    result = {};

    int64_t cur = first;
    // When not empty, [cur, failEnd] is known to hold a block that fails.
    int64_t failEnd = cur - 1;
    while (cur <= last && !result.stopped) {
        if (failEnd >= cur) {
            // A single block left in the range is known to fail, even if it was never read alone:
            // when 6..7 fails and 6 reads, 7 is the bad one.
            if (failEnd == cur) {
                cur = settleBadBlock(cur);
                failEnd = cur - 1;
                continue;
            }
            // The left half: when it reads, the failure lies in the right
            // half, which is then split without being read whole again.
            const int64_t mid = cur + (failEnd - cur + 1) / 2 - 1;
            // For cur 0 and failEnd 7, mid is 3 and blocks 0..3 are read; for two blocks, only the
            // first is.
            const TChunkRead half = readOne(cur, mid - cur + 1);
            if (half == TChunkRead::Stopped) break;
            if (half == TChunkRead::Read)
                cur = mid + 1;
            else
                failEnd = mid;
            continue;
        }

        int64_t end = last;
        if (options.skipListed && badBlocks.getCount() > 0 && !badBlocks.clipRange(cur, end, last)) {
            giveUp(cur, end - cur + 1);
            cur = end + 1;
            continue;
        }
        // Once the failed calls outnumber the blocks left, each block read
        // once costs less than splitting: a request never costs much more
        // than twice a block-by-block read.
        if (readAlone || result.failedReads >= static_cast<uint64_t>(last - cur + 1)) end = cur;
        readAlone = false;
        const TChunkRead chunk = readOne(cur, end - cur + 1);
        if (chunk == TChunkRead::Stopped) break;
        if (chunk == TChunkRead::Read)
            cur = end + 1;
        else if (end == cur)
            cur = settleBadBlock(cur);
        else
            failEnd = end;
    }
    // After a stop, cur is the first block not settled, so everything from there on is zeroed.
    if (result.stopped) giveUp(cur, last - cur + 1);
    return result;
}

TChunkRead TSplitRead::readOne(int64_t from, int64_t count)
{
    const TChunkRead read = device.readChunk(from, count, at(from));
    if (read == TChunkRead::Failed) ++result.failedReads;
    if (read == TChunkRead::Stopped) result.stopped = true;
    return read;
}

void TSplitRead::giveUp(int64_t from, int64_t count)
{
    if (count <= 0) return;
    std::memset(at(from), 0, uint64_t(count) * blockSize);
    device.noteGivenUp(from, count);
}

void TSplitRead::listBad(int64_t from, int64_t to)
{
    giveUp(from, to - from + 1);
    result.failedBlocks += to - from + 1;
    // Lets a failure in the very next block be recognised as a run.
    lastFailed = to;
    if (options.listFailed) badBlocks.add(from, to);
}

bool TSplitRead::isListed(int64_t block) const
{
    // Callers pass b - 1, which is -1 when b is block 0.
    return block >= 0 && badBlocks.getCount() > 0 && badBlocks.isBadBlock(block);
}

int64_t TSplitRead::settleBadBlock(int64_t b)
{
    if (lastFailed == b - 1 || isListed(b - 1)) return skipRun(b);
    listBad(b, b);
    // A lone bad block, or the first of a run: the next read tells.
    readAlone = true;
    return b + 1;
}

bool TFaultRunLog::takes(int64_t first, int64_t last) noexcept
{
    // For an area 100..109 and a slack of 4, near is 10: a fault at 119 widens the area, one at
    // 120 starts a new one.
    const int64_t near = std::max(last_ - first_ + 1, slack_);
    continued_ = last_ >= first_ && first <= last_ + near && last >= first_ - near;
    if (!continued_) {
        first_ = first;
        last_ = last;
        faults_ = last - first + 1;
        // Single-block faults that keep hitting one area are therefore logged at counts 1, 2, 4,
        // 8. A block that fails again is counted again.
        nextLogged_ = 2 * faults_;
        return true;
    }
    first_ = std::min(first_, first);
    last_ = std::max(last_, last);
    faults_ += last - first + 1;
    if (faults_ < nextLogged_) return false;
    nextLogged_ = 2 * faults_;
    return true;
}

int64_t TSplitRead::skipRun(int64_t b)
{
    // False when b is the first block of the request: the run then began earlier and is not logged
    // from here.
    const bool runStartsHere = b - 1 >= first;
    int64_t bad = b;
    int64_t good = last + 1;
    const auto probe = [&](int64_t block) {
        // A listed block counts as failed without a device call.
        if (options.skipListed && isListed(block)) return TChunkRead::Failed;
        return readOne(block, 1);
    };
    // For b = 11 the probes go to 13, 17 and 25, the last one held to the end of the request. With
    // no readable probe, good stays last + 1.
    for (int64_t stride = 2; bad < last; stride *= 2) {
        const int64_t at = std::min(bad + stride, last);
        const TChunkRead read = probe(at);
        if (read == TChunkRead::Stopped) {
            // Only blocks up to the last failed probe are listed; read() zeroes the rest without
            // calling it bad.
            listBad(b, bad);
            return bad + 1;
        }
        if (read == TChunkRead::Read) {
            good = at;
            break;
        }
        bad = at;
    }
    if (good <= last && !options.fastSkipping) {
        // Throughout, bad is a failed block and good a readable one. With 17 bad and 25 good, the
        // probes 21 (reads), 19 and 20 (both fail) put the edge at 21.
        while (good - bad > 1) {
            const int64_t mid = bad + (good - bad) / 2;
            const TChunkRead read = probe(mid);
            if (read == TChunkRead::Stopped) {
                listBad(b, bad);
                return bad + 1;
            }
            (read == TChunkRead::Read ? good : bad) = mid;
        }
    }
    const int64_t failedBefore = result.failedBlocks;
    listBad(b, good - 1);
    // The block before b belongs to the run too, so the logged area starts there and its count
    // gets 1 more.
    if (runStartsHere && runLog.takes(b - 1, good - 1)) {
        if (runLog.continued())
            LogFmt(TLogLevel::Error, "%d bad blks so far in the area from blk %d to %d. Area marked as bad.",
                   runLog.faults(), runLog.areaFirst(), runLog.areaLast());
        else
            LogFmt(TLogLevel::Error, ">=%d bad blks between blk %d and %d. Area marked as bad.",
                   result.failedBlocks - failedBefore + 1, b - 1, good - 1);
    }
    // The readable block that ended the run is in the buffer already.
    return good <= last ? good + 1 : last + 1;
}

}  // namespace vestrel
