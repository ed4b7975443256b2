// SPDX-License-Identifier: GPL-3.0-or-later
// Two preparations of a scan. The block-offset detection finds at which byte
// inside each disk block the data really starts on disks whose blocks carry
// a header (raw optical sectors, images with a prefix): boot sectors and
// superblocks decide at once, MFT records, index blocks and JPEG starts vote.
// The quick-scan list restricts a lost-volume scan to the gaps between the
// partitions of a disk, where the boot sectors of lost volumes lie.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/baseobject.h"
#include "engine/recoveryutils.h"

namespace vestrel {

class TDisk;

class TBlockOffsetDetector final : public TBaseObject {
    VESTREL_FINAL_CLASS(TBlockOffsetDetector)
public:
    // Answers false to stop the detection (the user cancelled).
    using TProgressCheck = std::function<bool()>;

    // Fewest and most blocks the detection examines (the disk permitting).
    static constexpr int64_t minDetectBlocks = 100000;
    // Bytes read per refill of the detection buffer.
    static constexpr uint32_t bufferBytes = 0x200000;

    TBlockOffsetDetector(TDisk& disk, TFileSystemSet fileSystems, TProgressCheck progress);

    // Examines the first blocks of the disk as it reads now and answers the
    // offset where structures were found, -1 when nothing decided. The disk's
    // offset is not changed here.
    int32_t detect();

    int64_t stoppedAtBlock() const noexcept { return scanBlk_; }
    bool wasCancelled() const noexcept { return cancelled_; }
    const std::vector<uint32_t>& hitsAtBlockOfs() const noexcept { return hits_; }

private:
    // Looks at every byte offset of one block; available is the number of
    // valid bytes from the block's start to the end of what was read.
    void examineBlock(const uint8_t* block, uint64_t available);
    bool vote(uint32_t ofs);
    bool selected(TFileSystemType type) const noexcept;

    TDisk& disk_;
    TFileSystemSet fileSystems_;
    TProgressCheck progress_;
    std::vector<uint32_t> hits_;
    uint64_t totalHits_ = 0;
    uint64_t offsetsHit_ = 0;  // offsets with at least one vote
    int64_t detectBlkCnt_ = 0;
    int64_t scanBlk_ = 0;
    int32_t bestOfs_ = -1;
    bool cancelled_ = false;
};

// Sets the physical block offset of the disk and of every disk below it and
// drops whatever a cache in the chain holds, so that no block read with the
// old offset is served again.
void ApplyPhysicalBlockOfs(TDisk& disk, int32_t offset);

// Fills list (cleared first) with the disk-block ranges a quick scan visits:
// small gaps between the sorted partitions of scanDisk whole, wide gaps only
// their first and last 2 MiB, up to the end of the disk.
void BuildQuickScanList(TDisk& scanDisk, TScanRangeVector& list);

}  // namespace vestrel
