// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/blockoffset.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/byteorder.h"
#include "disks/disks.h"
#include "engine/recovery.h"

namespace vestrel {

namespace {

// Block sizes above this are not a real device's; the detection refuses them
// rather than sizing its buffer and hit table from them.
constexpr uint32_t maxDetectBlockSize = 0x100000;
// A refill re-reads the block before the current one, so a buffer of fewer
// than three blocks would never move on.
constexpr uint32_t minBufferBlocks = 3;
// Disks wrap one another only a few levels deep; the walk down the chain is
// bounded all the same.
constexpr int maxDiskChainDepth = 16;

bool bootSignature(const uint8_t* p)
{
    return p[510] == 0x55 && p[511] == 0xAA;
}

}  // namespace

// ---- TBlockOffsetDetector -------------------------------------------------------

TBlockOffsetDetector::TBlockOffsetDetector(TDisk& disk, TFileSystemSet fileSystems, TProgressCheck progress)
    : disk_(disk), fileSystems_(fileSystems), progress_(std::move(progress))
{
}

bool TBlockOffsetDetector::selected(TFileSystemType type) const noexcept
{
    return (fileSystems_ & FileSystemBit(type)) != 0;
}

bool TBlockOffsetDetector::vote(uint32_t ofs)
{
    if (hits_[ofs]++ == 0) ++offsetsHit_;
    ++totalHits_;
    if (scanBlk_ <= detectBlkCnt_ / 3) return false;
    // The average over every other offset that has votes, kept as running
    // totals: a block full of record signatures votes at every offset.
    const uint64_t sum = totalHits_ - hits_[ofs];
    const uint64_t voters = offsetsHit_ - 1;
    const uint64_t average = voters > 0 ? sum / voters : 1;
    if (hits_[ofs] < 2 * average) return false;
    bestOfs_ = static_cast<int32_t>(ofs);
    LogFmt(TLogLevel::Info, "Bestofs=%d. HitsAtBlockOfs[Bestofs]=%d, AverageHits=%d. Breaking.", bestOfs_, hits_[ofs],
           average);
    return true;
}

void TBlockOffsetDetector::examineBlock(const uint8_t* block, uint64_t available)
{
    const uint32_t blockSize = static_cast<uint32_t>(hits_.size());
    for (uint32_t ofs = 0; ofs < blockSize && ofs < available; ++ofs) {
        const uint8_t* p = block + ofs;
        // Every probe looks only at bytes that were read.
        const uint64_t left = available - ofs;
        bool hit = false;
        if (selected(TFileSystemType::NTFS)) {
            if (left >= 4 && (std::memcmp(p, "INDX", 4) == 0 || std::memcmp(p, "FILE", 4) == 0)) {
                hit = true;
            } else if (left >= 512 && p[0] == 0xEB && p[1] == 0x52 && std::memcmp(p + 3, "NTFS", 4) == 0 &&
                       bootSignature(p)) {
                LogFmt(TLogLevel::Info, "NTFS bootsector at scanBlk=%d, ofs=%d found. Stopping detection.", scanBlk_,
                       ofs);
                bestOfs_ = static_cast<int32_t>(ofs);
            }
        }
        if (selected(TFileSystemType::FAT) && left >= 512 && p[0] == 0xEB && p[1] == 0x58 &&
            (std::memcmp(p + 3, "MSDOS", 5) == 0 || std::memcmp(p + 3, "MSWIN", 5) == 0) && bootSignature(p)) {
            LogFmt(TLogLevel::Info, "FAT bootsector at scanBlk=%d, ofs=%d found. Stopping detection.", scanBlk_, ofs);
            bestOfs_ = static_cast<int32_t>(ofs);
        }
        // A block size of 0 is a multiple of 512 too, but no volume header
        // has one: without the test any "H+" followed by zeros would decide.
        if (selected(TFileSystemType::HFS) && left >= 44 && p[0] == 0x48 && (p[1] == 0x2B || p[1] == 0x58) &&
            BE32(p + 40) != 0 && BE32(p + 40) % 512 == 0) {
            LogFmt(TLogLevel::Info, "HFS Volume header at scanBlk=%d, ofs=%d found. Stopping detection.", scanBlk_,
                   ofs);
            bestOfs_ = static_cast<int32_t>(ofs);
        }
        if (selected(TFileSystemType::EXT2) && left >= 80 && LE16(p + 56) == 0xEF53 && LE32(p + 76) == 1) {
            LogFmt(TLogLevel::Info, "EXT2/3 superblock found at scanBlk=%d, ofs=%d found. Stopping detection.",
                   scanBlk_, ofs);
            bestOfs_ = static_cast<int32_t>(ofs);
        }
        if (!hit && bestOfs_ < 0 && left >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) hit = true;
        if (hit) {
            LogFmt(TLogLevel::Info, "item found at scanBlk=%d. ofs=%d", scanBlk_, ofs);
            vote(ofs);
        }
        if (bestOfs_ >= 0) return;
    }
}

int32_t TBlockOffsetDetector::detect()
{
    bestOfs_ = -1;
    scanBlk_ = 0;
    cancelled_ = false;
    const uint32_t blockSize = disk_.getBlockSize();
    const int64_t blockCount = disk_.getBlockCount();
    if (blockSize == 0 || blockSize > maxDetectBlockSize || blockCount <= 0) {
        LogFmt(TLogLevel::Error, "ofs detection: nothing to examine (blkSize=%d, blockCount=%d)", blockSize,
               blockCount);
        return bestOfs_;
    }
    detectBlkCnt_ = std::min(std::max(blockCount / 1000, minDetectBlocks), blockCount);
    const uint32_t blocksPerBuffer = std::max(bufferBytes / blockSize, minBufferBlocks);
    std::vector<uint8_t> buffer(size_t{blocksPerBuffer} * blockSize);
    LogFmt(TLogLevel::Info, "ofs detection: detectBlkCnt=%d.", detectBlkCnt_);
    LogFmt(TLogLevel::Info, "ofs detection: blkSize=%d, BufSize=%d", blockSize, buffer.size());
    hits_.assign(blockSize, 0);
    totalHits_ = 0;
    offsetsHit_ = 0;

    int64_t left = 0;
    int64_t index = 0;
    bool readOk = false;
    while (scanBlk_ < detectBlkCnt_ - 1 && bestOfs_ < 0) {
        if (left < 2) {
            // Structures may run into the next block: the block before the
            // current one is read again with its successor.
            if (scanBlk_ > 0) --scanBlk_;
            const int64_t count = std::min<int64_t>(blocksPerBuffer, detectBlkCnt_ - scanBlk_);
            if (count <= 0) break;
            readOk = disk_.readBlocks(static_cast<uint32_t>(count), buffer.data(), scanBlk_);
            if (!readOk) LogFmt(TLogLevel::Warning, "ofs detection: blocks %d to %d unreadable, not examined",
                                scanBlk_, scanBlk_ + count - 1);
            left = count;
            index = 0;
        }
        // What a failed read left in the buffer is no evidence of anything.
        if (readOk)
            examineBlock(buffer.data() + uint64_t(index) * blockSize, uint64_t(left) * blockSize);
        if (bestOfs_ < 0) {
            if (progress_ && !progress_()) {
                cancelled_ = true;
                break;
            }
            ++scanBlk_;
            ++index;
            left = std::max<int64_t>(left - 1, 0);
        }
    }
    return bestOfs_;
}

// ---- Offsets and quick-scan ranges ---------------------------------------------------

void ApplyPhysicalBlockOfs(TDisk& disk, int32_t offset)
{
    TDisk* current = &disk;
    for (int depth = 0; current && depth < maxDiskChainDepth; ++depth) {
        current->setPhysicalBlockOfs(offset);
        if (auto* cache = dynamic_cast<TCachedDisk*>(current)) cache->invalidate();
        current = current->getFilteredDisk();
    }
}

void BuildQuickScanList(TDisk& scanDisk, TScanRangeVector& list)
{
    Log(TLogLevel::Info, "creating quickscan list");
    scanDisk.sortPartitionList();
    const uint32_t partitionCount = scanDisk.getPartitionCount();
    for (uint32_t i = 0; i < partitionCount; ++i) {
        if (auto* partition = dynamic_cast<TPartition*>(scanDisk.getPartition(i)))
            LogFmt(TLogLevel::Info, "partition no %2d- block %12d to %12d", i, partition->getFirstBlock(),
                   partition->getLastBlock());
        else
            LogFmt(TLogLevel::Info, "partition no %2d- is not of TPartition type!", i);
    }

    list.Clear();
    const uint32_t blockSize = scanDisk.getBlockSize();
    const int64_t chunk = std::max<int64_t>(blockSize > 0 ? TBlockOffsetDetector::bufferBytes / blockSize : 0, 1);
    const int64_t blockCount = scanDisk.getBlockCount();
    const auto append = [&list](int64_t from, int64_t to) {
        list.PushBack(TScanRange{static_cast<uint64_t>(from), static_cast<uint64_t>(to)});
        LogFmt(TLogLevel::Info, "=> scanning block %d to %d", from, to);
    };
    const auto visit = [&](int64_t first, int64_t last, int64_t& lastEnd) {
        if (first < last && lastEnd < first) {
            const int64_t gap = first - lastEnd - 1;
            if (gap > 0 && gap <= 2 * chunk) {
                LogFmt(TLogLevel::Info, "Small empty area exists from block %d to %d", lastEnd + 1, first - 1);
                append(lastEnd + 1, first - 1);
            } else if (gap > 0) {
                LogFmt(TLogLevel::Info, "Wide empty area exists from block %d to %d", lastEnd + 1, first - 1);
                append(lastEnd + 1, lastEnd + chunk);
                append(first - chunk, first - 1);
            }
        }
        // A damaged table may list a partition inside another: the end
        // reached so far never moves back, so no gap lies inside a partition
        // and the list stays ascending.
        lastEnd = std::max(lastEnd, last);
    };

    int64_t lastEnd = -1;
    for (uint32_t i = 0; i < partitionCount; ++i) {
        auto* partition = dynamic_cast<TPartition*>(scanDisk.getPartition(i));
        if (partition) visit(partition->getFirstBlock(), partition->getLastBlock(), lastEnd);
    }
    // The closing entry makes the area behind the last partition a gap too.
    visit(blockCount, blockCount + 50, lastEnd);
    Log(TLogLevel::Info, "creating quickscan list- done");
}

// ---- The engine's side --------------------------------------------------------------

void TRecovery::blockOffsetDetection(TCachedDisk* disk)
{
    if (!disk) return;
    // The offset that matters is the one of the device at the bottom of the
    // chain: the cache's own field says nothing about how blocks are read.
    const int32_t oldOfs = disk->getUnfilteredDisk()->getPhysicalBlockOfs();
    LogFmt(TLogLevel::Info, "aDisk.physicalBlockOfs=%d", oldOfs);
    ApplyPhysicalBlockOfs(*disk, 0);

    TBlockOffsetDetector detector(*disk, fileSystems, [this]() { return fireProgressEvent(false, -1); });
    const int32_t bestOfs = detector.detect();
    if (detector.wasCancelled()) cancelled = true;
    LogFmt(TLogLevel::Report,
           "Block offset detection result: stopped at scanBlk=%d. Bestofs=%d will be used for the main scan.",
           detector.stoppedAtBlock(), bestOfs);
    if (bestOfs >= 0) {
        ApplyPhysicalBlockOfs(*disk, bestOfs);
    } else {
        LogFmt(TLogLevel::Info, "using old physicalofs=%d for the main scan.", oldOfs);
        ApplyPhysicalBlockOfs(*disk, oldOfs);
    }
    Log(TLogLevel::Info, "ofs hits statistics:");
    const auto& hits = detector.hitsAtBlockOfs();
    for (uint32_t ofs = 0; ofs < hits.size(); ++ofs)
        if (hits[ofs] > 0) LogFmt(TLogLevel::Info, "Offset=%d, hits=%d", ofs, hits[ofs]);
}

void TRecovery::createQuickScanList(TDisk* scanDisk, TScanRangeVector& list)
{
    list.Clear();
    if (!scanDisk) return;
    BuildQuickScanList(*scanDisk, list);
}

}  // namespace vestrel
