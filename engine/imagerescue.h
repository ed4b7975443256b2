// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a disk into an image in two passes, as a careful rescuer reads a
// dying disk. The first pass copies every area that reads at full speed and
// passes over a failing area at once: a failed step is read again in
// clusters, and a failed cluster is skipped together with a stretch after it
// that doubles with each failure in a row. The second pass comes back to the
// skipped areas, trims each from its leading and its trailing edge (clusters
// read until one fails, that cluster halved down to its failing block) and
// reads what is left between the edges block by block through the disk's
// read path, which lists what fails. Every block lands at its own place in
// the image; what cannot be read is zeros there.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "disks/disks.h"

namespace vestrel {

class TImageRescue {
public:
    // Writes bytes at position of the image; false when fewer were written.
    using TWrite = std::function<bool(const uint8_t* data, uint64_t bytes, int64_t position)>;
    // The blocks settled (read, or found unreadable) of all; false stops.
    using TProgress = std::function<bool(uint64_t settled, uint64_t total)>;

    // The first pass's cluster: what a failed step is read again in.
    static constexpr uint32_t ClusterBytes = 65536;

    enum class TEnd { Done, Cancelled, WriteFailed, DiskRemoved };
    struct TResult {
        TEnd end = TEnd::Done;
        // The block where a write failed, or the run stopped.
        int64_t stoppedAt = 0;
        // Blocks the first pass skipped, and the areas they lay in.
        int64_t skippedBlocks = 0;
        int64_t skippedAreas = 0;
    };

    // buffer holds stepBlocks blocks of the disk.
    TImageRescue(TDisk& disk, uint8_t* buffer, uint32_t stepBlocks, TWrite write, TProgress progress);

    TResult run();

private:
    struct TArea {
        int64_t first;
        int64_t count;
    };

    // False when the run must stop (result says why).
    bool copyPass();
    bool trimAndScrape(const TArea& area);
    // Reads count blocks at first without retry; writes them when read.
    // False when they did not read (stop set when the run must end).
    bool tryRead(int64_t first, int64_t count);
    bool write(int64_t first, int64_t count);
    bool settle(uint64_t blocks);
    // The first block of [from, to] that fails, known that one does; the
    // blocks before it are read and written on the way.
    int64_t firstFailing(int64_t from, int64_t to);
    // The last block of [from, to] that fails, likewise from the other end.
    int64_t lastFailing(int64_t from, int64_t to);

    TDisk& disk;
    uint8_t* const buffer;
    const uint32_t stepBlocks;
    const uint32_t clusterBlocks;
    const uint64_t blockSize;
    const int64_t total;
    TWrite writeImage;
    TProgress progress;

    std::vector<TArea> skipped;
    uint64_t settled = 0;
    bool stop = false;
    TResult result;
};

}  // namespace vestrel
