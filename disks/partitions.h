// SPDX-License-Identifier: GPL-3.0-or-later
// Reads a disk's partition table (GPT, then the Apple partition map, then the
// MBR with its chain of extended boot records) into TPartition objects and
// the list of blocks that hold table structures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/baseobject.h"
#include "core/ranges.h"
#include "disks/disks.h"

namespace vestrel {

class TPartitionTableParser final : public TBaseObject {
    VESTREL_FINAL_CLASS(TPartitionTableParser)
public:
    // Entries of a GPT read at most.
    static constexpr uint32_t MaxGPTEntries = 128;
    // Nesting of extended boot records followed at most (the MBR is level 0).
    static constexpr int MaxMBRLevel = 10;
    // Every extended entry of every table is followed, so a crafted chain
    // could fan out to 4^10 tables; no real disk has more than this many.
    static constexpr size_t MaxMBRTables = 256;
    // Apple map entries read at most, whatever the map claims.
    static constexpr int64_t MaxAppleMapEntries = 65536;

    TPartitionTableParser() = default;

    // True when the disk could be opened, whatever was found.
    bool parsePartitionTable(TDisk* disk);
    // Each reads through the given (cached) disk; false when its table is
    // absent or unreadable.
    bool parseGUIDPartitionMap(TDisk* disk);
    bool parseApplePartitionMap(TDisk* disk);
    bool parseMBRPartitionTable(TDisk* disk, int level, int64_t block, int64_t firstEbrBlock);
    // The checks an MBR or EBR must pass before its entries are used.
    bool isValidMBR(const uint8_t* table, int64_t base);

    const std::vector<std::unique_ptr<TPartition>>& getPartitions() const noexcept { return Partitions; }
    // Hands the partitions found over to the caller.
    std::vector<std::unique_ptr<TPartition>> takePartitions() { return std::move(Partitions); }
    const TRangeCollection& getTableRanges() const noexcept { return tableRanges; }

private:
    void addPartition(TDisk* disk, std::string name, int64_t firstBlock, int64_t lastBlock, uint32_t kind,
                      int64_t tableOffset);
    bool readGPTEntries(TDisk* disk, const uint8_t* header);
    bool readAppleEntries(TDisk* disk, uint32_t mapBlockSize, int64_t& mapBlocks);
    bool readMBRTable(TDisk* disk, int level, int64_t block, int64_t firstEbrBlock);
    void addTableBlock(TDisk* disk, int64_t block);
    // The sector size the tables of the disk count in (see the .cpp).
    int64_t detectSectorSize(TDisk* disk);
    bool mbrCountsIn(TDisk* disk, const uint8_t* mbr, int64_t size);

    std::vector<std::unique_ptr<TPartition>> Partitions;
    TRangeCollection tableRanges;
    int32_t partitionCount = 0;
    // The disk the partitions are windows of: the device under the cache.
    TDisk* parent = nullptr;
    // Extended boot records already read: a chain that loops ends there.
    std::set<int64_t> visitedTables;
    // The tables count in sectors of this size, each this many disk blocks.
    int64_t sectorSize = 512;
    int64_t blocksPerSector = 1;
};

// The name a user knows an entry of the partition table by: the table
// names them "Part00", "Part01", ... with the kind after it, counted from 0;
// a user counts from 1 and knows no kind names ("Partition 2", in the
// window's language). Nothing for a partition named otherwise, such as a
// volume a scan found, named by its label.
std::optional<std::string> PartitionTableEntryName(const std::string& name);

}  // namespace vestrel
