// SPDX-License-Identifier: GPL-3.0-or-later
// TPartition: a window of consecutive blocks of a parent disk. Its blocks
// are numbered from the window's start and a request outside the window is
// refused; reads and writes go to the parent at the window's offset, and the
// parent's open, errors, given-up blocks and removal are the window's.
#include <algorithm>

#include "core/format.h"
#include "disks/disks.h"
#include "disks/disksinternal.h"

namespace vestrel {

using disksinternal::InsideRange;

TPartition::TPartition(const std::string& partitionName, TDisk* parent, int64_t first, int64_t last)
    : firstBlock(first), lastBlock(last), parentDisk(parent)
{
    LogFmt(TLogLevel::Debug, "Create firstBlock=%d, lastBlock=%d; parentDisk.name: %s", first, last,
           parent ? parent->getName() : std::string());
    if (parent) setBlockSize(parent->getBlockSize());
    ParentBaseBlock = first;
    name = partitionName;
}

TPartition::~TPartition()
{
    // An open partition holds exactly one open of its parent; a closed one
    // holds none and must not take away an open that someone else made.
    if (FLockCount > 0 && parentDisk && parentDisk != this && !parentDisk->destroying) parentDisk->close();
    FLockCount = 0;
}

int TPartition::getLastOpenError()
{
    return parentDisk && parentDisk != this ? parentDisk->getLastOpenError() : 0;
}

int64_t TPartition::getErrorCounter()
{
    return parentDisk && parentDisk != this ? parentDisk->getErrorCounter() : errorCounter.load();
}

std::string TPartition::getID()
{
    const std::string parentID = parentDisk && parentDisk != this ? parentDisk->getID() : std::string();
    return parentID + "_Partition_" + getName() + "_" + Format("%d_%d_%d", firstBlock, lastBlock, getBlockSize());
}

int64_t TPartition::getBlockCount()
{
    return std::max<int64_t>(lastBlock - firstBlock + 1, 0);
}

int64_t TPartition::getGivenUpBlockCount()
{
    return parentDisk && parentDisk != this ? parentDisk->getGivenUpBlockCount() : 0;
}

std::vector<TBlockRun> TPartition::getLastGivenUpRuns()
{
    std::vector<TBlockRun> runs;
    if (!parentDisk || parentDisk == this) return runs;
    // The parent's last read is this window's last read, shifted.
    for (const TBlockRun& run : parentDisk->getLastGivenUpRuns()) {
        const int64_t first = std::max(run.first, firstBlock);
        const int64_t end = std::min(run.first + run.count, lastBlock + 1);
        if (first < end) runs.push_back({first - firstBlock, end - first});
    }
    return runs;
}

bool TPartition::insideWindow(uint32_t count, int64_t block)
{
    return parentDisk && parentDisk != this && InsideRange(block, count, getBlockCount());
}

bool TPartition::isRemoved() const
{
    return TDisk::isRemoved() || (parentDisk && parentDisk->isRemoved());
}

bool TPartition::readBlocks(uint32_t count, void* buffer, int64_t block)
{
    if (!insideWindow(count, block)) return false;
    return parentDisk->readBlocks(count, buffer, firstBlock + block);
}

bool TPartition::readBlocksNoRetry(uint32_t count, void* buffer, int64_t block)
{
    if (!insideWindow(count, block)) return false;
    return parentDisk->readBlocksNoRetry(count, buffer, firstBlock + block);
}

bool TPartition::readBlocksScattered(std::span<const TBlockTarget> targets, int64_t block)
{
    uint64_t count = 0;
    for (const TBlockTarget& part : targets) count += part.count;
    if (!parentDisk || parentDisk == this || !InsideRange(block, count, getBlockCount())) return false;
    return parentDisk->readBlocksScattered(targets, firstBlock + block);
}

bool TPartition::writeBlocks(uint32_t count, const void* buffer, int64_t block)
{
    if (!insideWindow(count, block)) return false;
    return parentDisk->writeBlocks(count, buffer, firstBlock + block);
}

void TPartition::finishWriteOperationImpl()
{
    if (parentDisk && parentDisk != this) parentDisk->finishWriteOperation();
}

bool TPartition::openImpl(bool writable)
{
    if (!parentDisk || parentDisk == this) return false;
    return parentDisk->open(writable);
}

void TPartition::closeImpl()
{
    if (parentDisk && parentDisk != this) parentDisk->close();
}

bool TPartition::readBlocksImpl(uint32_t count, void* buffer, int64_t block)
{
    return readBlocks(count, buffer, block);
}

bool TPartition::writeBlocksImpl(uint32_t count, const void* buffer, int64_t block)
{
    return writeBlocks(count, buffer, block);
}

}  // namespace vestrel
