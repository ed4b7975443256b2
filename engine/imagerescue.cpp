// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/imagerescue.h"

#include <algorithm>
#include <utility>

#include "core/logging.h"

namespace vestrel {

// Copies a disk into an image, readable areas first and failing ones afterwards. run calls
// copyPass, which puts the failing areas into skipped, then trimAndScrape for each of them in the
// order they were met. All reads share one buffer of stepBlocks blocks, so what was read must be
// written before the next read. tryRead returns false both for blocks that fail and for a run that
// must end; stop tells the two apart, so callers check it after a failure. A cluster is 128 blocks
// where a block has 512 bytes, but never more than a step.
TImageRescue::TImageRescue(TDisk& disk, uint8_t* buffer, uint32_t stepBlocks, TWrite write, TProgress progress)
    : disk(disk),
      buffer(buffer),
      stepBlocks(std::max<uint32_t>(stepBlocks, 1)),
      clusterBlocks(std::clamp<uint32_t>(ClusterBytes / std::max<uint32_t>(disk.getBlockSize(), 1), 1,
                                         std::max<uint32_t>(stepBlocks, 1))),
      blockSize(disk.getBlockSize()),
      total(disk.getBlockCount()),
      writeImage(std::move(write)),
      progress(std::move(progress))
{
}

TImageRescue::TResult TImageRescue::run()
{
    // A run that ends in the first pass returns before the skipped areas are added up, so both
    // counts stay 0.
    if (!copyPass()) return result;
    for (const TArea& area : skipped) {
        result.skippedBlocks += area.count;
        ++result.skippedAreas;
    }
    if (!skipped.empty())
        LogFmt(TLogLevel::Info, "first pass over %s: %d blocks in %d failing areas skipped, read again now",
               disk.getName(), result.skippedBlocks, result.skippedAreas);
    for (const TArea& area : skipped)
        if (!trimAndScrape(area)) return result;
    return result;
}

bool TImageRescue::copyPass()
{
    // Halved to a cluster at a failure, doubled back per read that works.
    uint32_t step = stepBlocks;
    int64_t skip = 0;
    // The longest skip is a hundredth of the disk, but at least a cluster. With 1,000,000 blocks
    // and clusters of 128, failures in a row skip 128, 256 and so on up to 8192, then 10,000 each
    // time.
    const int64_t maxSkip = std::max<int64_t>(clusterBlocks, total / 100);
    for (int64_t block = 0; block < total;) {
        const auto count = static_cast<uint32_t>(std::min<int64_t>(step, total - block));
        if (tryRead(block, count)) {
            if (!settle(count)) return false;
            block += count;
            step = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{step} * 2, stepBlocks));
            skip = 0;
            continue;
        }
        if (stop) return false;
        if (count > clusterBlocks) {
            // The position stays, so the same place is read again in clusters; only a failure at
            // that size skips anything.
            step = clusterBlocks;
            continue;
        }
        skip = skip == 0 ? clusterBlocks : std::min(skip * 2, maxSkip);
        const int64_t end = std::min(total, block + count + skip);
        // The area includes the failed cluster: 128 blocks failing at 1000 with a skip of 128 give
        // 1000 to 1255, and copying goes on at 1256.
        skipped.push_back({block, end - block});
        block = end;
        // Skipped blocks are settled by the second pass. Settling 0 here only lets the caller
        // cancel during a long failing stretch.
        if (!settle(0)) return false;
    }
    return true;
}

bool TImageRescue::trimAndScrape(const TArea& area)
{
    const int64_t last = area.first + area.count - 1;
    // The leading edge: clusters forward until one fails.
    int64_t from = area.first;
    while (from <= last) {
        const int64_t count = std::min<int64_t>(clusterBlocks, last - from + 1);
        if (tryRead(from, count)) {
            if (!settle(static_cast<uint64_t>(count))) return false;
            from += count;
            continue;
        }
        if (stop) return false;
        from = firstFailing(from, from + count - 1);
        break;
    }
    if (stop) return false;
    if (from > last) return true;
    // The trailing edge: clusters backward until one fails.
    int64_t to = last;
    while (to > from) {
        // Block from is known to fail and is kept out of these reads. If only 1100 fails in 1000
        // to 1255, the reads are 1128 to 1255, then 1101 to 1127, and only 1100 is left to scrape.
        const int64_t count = std::min<int64_t>(clusterBlocks, to - from);
        if (tryRead(to - count + 1, count)) {
            if (!settle(static_cast<uint64_t>(count))) return false;
            to -= count;
            continue;
        }
        if (stop) return false;
        to = lastFailing(to - count + 1, to);
        break;
    }
    if (stop) return false;
    // The inside, block by block through the read path: a failing block is
    // listed, a listed one not read again, and either is zeros.
    for (int64_t block = from; block <= to; ++block) {
        disk.readBlocks(1, buffer, block);
        // Checked before the write, so that nothing from a removed disk's read goes into the
        // image.
        if (disk.isRemoved()) {
            result.end = TEnd::DiskRemoved;
            result.stoppedAt = block;
            return false;
        }
        if (!write(block, 1) || !settle(1)) return false;
    }
    return true;
}

// Halves the range: with 5 failing in 0 to 7, 0 to 3 read, 4 to 5 fail, 4 reads, and 5 is returned
// by elimination.
int64_t TImageRescue::firstFailing(int64_t from, int64_t to)
{
    while (from < to) {
        const int64_t half = (to - from + 1) / 2;
        if (tryRead(from, half)) {
            if (!settle(static_cast<uint64_t>(half))) return from;
            from += half;
        } else if (stop) {
            return from;
        } else {
            // The blocks behind this half are neither written nor settled here; they are left to
            // the trailing edge and the scrape.
            to = from + half - 1;
        }
    }
    return from;
}

int64_t TImageRescue::lastFailing(int64_t from, int64_t to)
{
    while (from < to) {
        const int64_t half = (to - from + 1) / 2;
        if (tryRead(to - half + 1, half)) {
            if (!settle(static_cast<uint64_t>(half))) return to;
            to -= half;
        } else if (stop) {
            return to;
        } else {
            from = to - half + 1;
        }
    }
    return to;
}

bool TImageRescue::tryRead(int64_t first, int64_t count)
{
    if (disk.readBlocksNoRetry(static_cast<uint32_t>(count), buffer, first)) return write(first, count);
    if (disk.isRemoved()) {
        result.end = TEnd::DiskRemoved;
        result.stoppedAt = first;
        stop = true;
    }
    return false;
}

bool TImageRescue::write(int64_t first, int64_t count)
{
    const uint64_t bytes = uint64_t(count) * blockSize;
    if (writeImage(buffer, bytes, first * static_cast<int64_t>(blockSize))) return true;
    result.end = TEnd::WriteFailed;
    result.stoppedAt = first;
    stop = true;
    return false;
}

bool TImageRescue::settle(uint64_t blocks)
{
    // After a stop the progress callback is not asked again, and the reason already in result
    // stands.
    if (stop) return false;
    settled += blocks;
    if (progress(settled, static_cast<uint64_t>(total))) return true;
    result.end = TEnd::Cancelled;
    stop = true;
    return false;
}

}  // namespace vestrel
