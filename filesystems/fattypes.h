// SPDX-License-Identifier: GPL-3.0-or-later
// The exFAT boot sector with the geometry every exFAT module computes with,
// the little-endian stream readers it is parsed with, and the cluster sizes
// exFAT allows: the default for a volume size and the candidates that a
// lost-file scan probes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vestrel {

class TDisk;
class TStream;

// A little-endian value of 1, 2, 4 or 8 bytes at the stream position, which
// moves on by the bytes read; 0 for any other width or a short read.
uint64_t ReadUIntLE(TStream& stream, unsigned width);
// The same at a byte offset from the stream's start.
uint64_t ReadUIntLEAt(TStream& stream, unsigned width, int64_t offset);

// The 17 cluster sizes 512 bytes to 32 MiB.
bool IsValidClusterSize(int64_t bytes) noexcept;
// What the formatters choose for a volume of that many bytes.
uint32_t DefaultExFATClusterSize(int64_t volumeSize) noexcept;
// The default first, then every other size that keeps the cluster count
// within 32 bits and is smaller than the volume, ascending.
void BuildClusterSizeCandidates(std::vector<int32_t>* list, int64_t volumeSize);

class TExFATSuperBlock {
public:
    static constexpr uint32_t SectorSize = 512;
    // A sector of 4 KiB and a cluster of 32 MiB at most.
    static constexpr uint8_t MinBlockBits = 9;
    static constexpr uint8_t MaxBlockBits = 12;
    static constexpr uint8_t MaxClusterBits = 25;

    TExFATSuperBlock();

    // Takes the disk's block size and its block count as the cluster count.
    void setDisk(TDisk* disk);
    // Reads the boot sector at a byte offset of the disk; false when the
    // sector cannot be read (the fields then stay as they were).
    bool readFromDisk(TDisk* disk, int64_t offset);
    void readFromBuffer(const void* buffer, int64_t size);
    void parse(TStream& stream);
    bool isValid() const;
    void setClusterSize(int64_t bytes);
    void setBlockSizeLogical(int64_t bytes);
    void dump() const;

    // Volume byte offset of a cluster's first byte.
    int64_t clusterStart(uint64_t cluster) const noexcept
    {
        return static_cast<int64_t>((((cluster - 2) << blocksperclusterbits) + clusterblockstart) << blockbits);
    }
    // Volume byte offset of the FAT in use (the second with bit 0 of volumestate).
    int64_t fatStart() const noexcept;
    // The first cluster after the heap.
    uint64_t clusterEnd() const noexcept { return clustercount + 2; }

    TDisk* disk = nullptr;  // not owned
    std::string oemname;
    uint8_t fatcount = 0;
    uint8_t versionminor = 0;
    uint8_t versionmajor = 0;
    uint8_t blockbits = 9;
    uint8_t blocksperclusterbits = 6;
    uint64_t blockstart = 0;
    uint64_t blockcount = 0;
    uint64_t fatblockstart = 0;
    uint64_t fatblockcount = 0;
    uint64_t clusterblockstart = 0;
    uint64_t clustercount = 0;
    uint64_t rootdircluster = 4;
    uint32_t volumeserial = 0;
    uint16_t volumestate = 0;
    uint16_t signature = 0;
    uint32_t clustersize = 32768;
    uint32_t blocksizeLogical = 512;
    int64_t bootOfs = 0;
};

}  // namespace vestrel
