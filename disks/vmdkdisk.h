// SPDX-License-Identifier: GPL-3.0-or-later
// A VMDK virtual disk (a text descriptor with flat or sparse extent files,
// optionally the child of a parent disk) as a read-only disk of 512-byte
// sectors. A grain that a child does not hold is read from its parent.
// Every sector that cannot be delivered (outside the extents, in an extent
// that cannot be read, missing from the file, or in a parent that cannot be
// found) comes back as zeros and fails the read, so the read path records it.
// Extent and parent files are taken only from the folder of the file that
// names them; a disk that names any other file, or whose parents loop,
// offers no blocks and says why.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/baseobject.h"
#include "core/containedfile.h"
#include "core/files.h"
#include "disks/disks.h"

namespace vestrel {

// The parsed text descriptor: keys and the extent lines, in file order.
class TVmdkExtent;

class TVmdkDescriptor final : public TBaseObject {
    VESTREL_FINAL_CLASS(TVmdkDescriptor)
public:
    // A text descriptor file is read up to this many bytes.
    static constexpr int64_t MaxTextSize = 10000;

    TVmdkDescriptor();
    ~TVmdkDescriptor() override;

    void parseDescriptor(const std::string& text);
    void dump() const;

    std::string version;
    uint32_t CID = 0;
    uint32_t parentCID = 0;
    std::string parentFileNameHint;
    std::string createType;
    std::string adapterType;
    int64_t geometrySectors = 0;
    int64_t geometryHeads = 0;
    int64_t geometryCylinders = 0;
    std::vector<std::unique_ptr<TVmdkExtent>> extents;
    // An extent line with a negative or unreadable size: the sector map of
    // the disk cannot be trusted, so the disk offers no blocks.
    bool badExtentLine = false;

private:
    void parseKey(const std::string& key, const std::string& value);
    void parseExtentLine(const std::string& line);
};

// The 512-byte header at the start of a sparse extent file.
struct TVmdkSparseHeader {
    static constexpr uint32_t Magic = 0x564D444B;
    // Grains above this size are refused: the grain cache is allocated from it.
    static constexpr uint64_t MaxGrainSectors = 16384;
    // A grain table longer than this is not one that any writer makes.
    static constexpr uint32_t MaxGTEsPerGT = 65536;
    // A flag bit of writers that store deflated grains.
    static constexpr uint32_t FlagCompressedGrains = 0x10000;

    uint32_t magicNumber = 0;
    uint32_t version = 0;
    uint32_t flags = 0;
    uint64_t capacity = 0;
    uint64_t grainSize = 0;
    uint64_t descriptorOffset = 0;
    uint64_t descriptorSize = 0;
    uint32_t numGTEsPerGT = 0;
    uint64_t rgdOffset = 0;
    uint64_t gdOffset = 0;
    uint64_t overHead = 0;
    uint8_t uncleanShutdown = 0;
    uint8_t singleEndLineChar = 0;
    uint8_t nonEndLineChar = 0;
    uint8_t doubleEndLineChar1 = 0;
    uint8_t doubleEndLineChar2 = 0;
    uint16_t compressAlgorithm = 0;

    // Decodes 512 bytes; a sector without the magic gives an all-zero header.
    static TVmdkSparseHeader decode(const uint8_t* sector);
    bool hasMagic() const noexcept { return magicNumber == Magic; }
};

// One extent file: where its sectors lie and, for a sparse one, the lookup
// through its grain directory and grain tables. The file is opened once.
class TVmdkExtent final : public TBaseObject {
    VESTREL_FINAL_CLASS(TVmdkExtent)
public:
    // What a lookup found for a run of sectors of a sparse extent.
    enum class TGrainKind { Data, Zero, Unallocated, Unreadable };

    TVmdkExtent();
    ~TVmdkExtent() override;

    // Takes over the file opened from path and reads its header; false
    // when there is no file to use (the reason is logged).
    bool openFile(const std::string& path, THandle handle);
    // Checks the header of a sparse extent against what reads rely on; a
    // refused extent delivers no sector.
    bool validate();
    bool usable() const noexcept { return isUsable; }
    bool isSparse() const noexcept { return extentType == "SPARSE"; }
    bool isFlat() const noexcept { return extentType == "FLAT"; }

    // count sectors from the extent's own sector first into buffer. For a
    // sparse extent, sectors that the extent does not hold are reported in
    // unallocated (pairs of first local sector and count) and left for the
    // caller; the buffer holds zeros there. False when any sector could
    // not be read; those sectors are zero.
    bool readSectors(uint8_t* buffer, int64_t first, uint32_t count,
                     std::vector<std::pair<int64_t, uint32_t>>& unallocated);

    // Grain directory and grain table entries; false when the entry lies
    // outside the file or the table.
    bool getGDE(uint64_t index, uint32_t& entry);
    bool getGTE(uint64_t index, uint32_t tableSector, uint32_t& entry);
    void dump();

    const TVmdkSparseHeader& getHeader() const noexcept { return header; }
    // Set by validate: its grain directory lies past the file's end, or the
    // descriptor gives it more sectors than its tables address. A disk of
    // such an extent offers no blocks.
    bool claimRefused() const noexcept { return claimRefused_; }

    std::string access;
    int64_t sectors = 0;
    std::string extentType;
    std::string fileName;
    int64_t offset = 0;

private:
    // One 512-byte sector of a table, kept while lookups stay in it.
    struct TTableSector {
        int64_t number = -1;
        std::array<uint8_t, 512> bytes{};
    };

    bool readFileBytes(uint8_t* buffer, uint64_t count, uint64_t byteOffset);
    bool readTableEntry(TTableSector& cache, uint64_t byteOffset, uint32_t& entry);
    bool readFlat(uint8_t* buffer, int64_t first, uint32_t count);
    // The grain that holds local sector s: its kind and, for data, the file
    // sector of its first sector.
    TGrainKind lookupGrain(int64_t s, uint64_t& grainFileSector);
    // A piece inside one grain, through the grain cache.
    bool readThroughGrainCache(uint8_t* buffer, uint64_t grainFileSector, uint32_t within, uint32_t count);

    TVmdkSparseHeader header;
    THandle file = INVALID_HANDLE_UNC;
    int64_t fileSize = 0;
    bool isUsable = false;
    bool claimRefused_ = false;
    uint64_t gdEntries = 0;
    TTableSector gdCache;
    TTableSector gtCache;
    std::vector<uint8_t> grainCache;
    // File sector of the grain the cache holds, 0 for none (sector 0 is the
    // header, never a grain).
    uint64_t cachedGrain = 0;
};

class TVmdkDisk final : public TDisk {
    VESTREL_FINAL_CLASS(TVmdkDisk)
public:
    // Parent chains deeper than this are not followed.
    static constexpr int MaxParentDepth = 32;
    // An embedded descriptor larger than this is read only this far.
    static constexpr uint64_t MaxEmbeddedDescriptorSectors = 128;

    // Why a disk offers no blocks although its own file was read: a file
    // that it or one of its parents names is refused, or the parents loop.
    // ImpossibleClaim: a sparse extent claims more than its file holds or
    // its tables address.
    enum class TRefusal { None, OutsideFolder, NotRegular, ParentLoop, ImpossibleClaim };

    explicit TVmdkDisk(const std::string& fileName);
    ~TVmdkDisk() override;

    // The first refusal met along the chain of parents, and the name it is
    // about as the descriptor that holds it writes it.
    TRefusal getRefusal() const noexcept { return refusal; }
    const std::string& getRefusedName() const noexcept { return refusedName; }

    // "VMDKDisk_" and the file name without its folder.
    std::string getID() override;
    const std::string& getFileName() const noexcept { return fileName; }
    const TVmdkDescriptor& getDescriptor() const noexcept { return *descriptor; }
    TVmdkDisk* getParent() const noexcept { return parent.get(); }

    int64_t totalSectors() const;
    bool checkCreateType();
    // One sector; false (zeros) when it cannot be delivered.
    bool readSector(void* buffer, int64_t sector);
    void dump() override;

protected:
    bool openImpl(bool writable) override;
    void closeImpl() override;
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override;
    // VMDK disks are read-only: always false.
    bool writeBlocksImpl(uint32_t count, const void* buffer, int64_t firstBlock) override;

private:
    using TFileIdentity = std::pair<uint64_t, uint64_t>;

    TVmdkDisk(const TContainedFile& namedByChild, int depth, std::set<TFileIdentity>& chain);
    void construct(int depth, std::set<TFileIdentity>& chain);
    // The disk's own file: the one the user chose, or a parent as its child
    // resolved it.
    THandle openOwnFile() const;
    // Keeps the first refusal only.
    void refuse(TRefusal why, const std::string& name);
    void readDescriptor();
    void openExtents();
    void openParent(int depth, std::set<TFileIdentity>& chain);
    bool readSectorsFrom(uint8_t* buffer, int64_t first, uint32_t count);
    // The parent's sectors for the unallocated runs of a child's extent.
    bool readFromParent(uint8_t* buffer, int64_t extentStart, int64_t first,
                        const std::vector<std::pair<int64_t, uint32_t>>& runs);

    std::string fileName;
    std::unique_ptr<TVmdkDescriptor> descriptor;
    std::unique_ptr<TVmdkDisk> parent;
    // Set for a parent: the resolution its child made of its name.
    std::optional<TContainedFile> namedByChild;
    TRefusal refusal = TRefusal::None;
    std::string refusedName;
    // Start sector of each extent on the disk, for the binary search.
    std::vector<int64_t> extentStarts;
    int64_t sectorTotal = 0;
    bool supportedType = false;
    bool fileFound = false;
    // The descriptor was read from inside the disk's own sparse file.
    bool embeddedDescriptor = false;
};

}  // namespace vestrel
