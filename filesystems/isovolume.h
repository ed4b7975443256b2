// SPDX-License-Identifier: GPL-3.0-or-later
// ISO 9660 with the Joliet extension: the volume mounted from its descriptor
// set, the items of its directory records (a file of one extent, or of the
// sections that consecutive records of one name give, each one extent),
// the directory parser and directory-block test that browsing and the
// lost-file scan share, the two date converters, and the analyser that finds
// lost ISO volumes and rebuilds lost ISO directories.
//
// Every ISO position counts in 2048-byte logical blocks from the volume's
// origin, whatever the block size of the disk the volume lies on.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/baseobject.h"
#include "core/containers.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"

namespace vestrel {

class TDisk;
class TISOVolumeItem;

constexpr uint32_t ISOLogicalBlockSize = 2048;
// The descriptor set starts at this logical block; the walk reads no
// descriptor beyond ISOLastDescriptorBlock.
constexpr int64_t ISOFirstDescriptorBlock = 16;
constexpr int64_t ISOLastDescriptorBlock = 99;
// The fixed part of a directory record, before its name, and its folder flag.
constexpr uint32_t ISODirRecordHeaderSize = 33;
constexpr uint8_t ISODirFlagDirectory = 0x02;
// The file goes on in the next record of the same name (files of 4 GiB and
// more are stored in several sections).
constexpr uint8_t ISODirFlagMultiExtent = 0x80;

// 7-byte recording date of a directory record; 0 for an all-zero date.
uint32_t ISODirDateToUnix(const uint8_t* date);
// 17-byte date of a volume descriptor; 0 for a date that is not given.
uint32_t ISODateTimeToUnix(const uint8_t* date);

// How the parser reads the names of directory records.
enum class TISONameEncoding {
    // UCS-2 when the first of two or more name bytes is 0, else 8-bit.
    Guess,
    // Big-endian UCS-2 throughout (a tree of a Joliet descriptor).
    UCS2,
};

class TISOVolume : public TVolume {
    VESTREL_CLASS(TISOVolume)
public:
    TISOVolume(TDisk* disk, TScanParams* scanParams);
    ~TISOVolume() override;

    bool mount(bool addRootItem) override;
    // Every block of an ISO volume counts as in use.
    bool isAllocationBlockUsed(int64_t) override { return true; }
    int64_t getTotalClusterCount() override { return volumeBlockCount; }
    bool mapFSStructuresToCollection(TRangeCollection& ranges) override;
    // The volume identifier: the Joliet one where there is one, else the
    // primary descriptor's.
    std::string getLabel() override { return label_; }
    std::string getFileSystemName() override { return "ISO 9660"; }

    // Byte offset inside the volume of a logical block.
    static int64_t logicalBlockOffset(int64_t block) noexcept { return block * ISOLogicalBlockSize; }

    // The primary or supplementary descriptor the volume was mounted from.
    std::array<uint8_t, ISOLogicalBlockSize> VolumeDescriptor{};
    int64_t volumeBlockCount = 0;
    // Volume byte offsets of the two descriptors; -1 when not seen.
    int64_t primaryOfs = -1;
    int64_t supplementaryOfs = -1;
    // 1 to 3 when the volume is rooted at a Joliet descriptor, else 0.
    uint32_t jolietLevel = 0;
    int64_t rootExtent = 0;
    int64_t rootSize = 0;
    TISONameEncoding nameEncoding = TISONameEncoding::Guess;

private:
    void logDescriptor(const uint8_t* descriptor) const;

    std::string label_;
};

class TISOVolumeItem : public TVolumeItem {
    VESTREL_CLASS(TISOVolumeItem)
public:
    // Folders below the root are opened down to this depth at most.
    static constexpr int32_t MaxFolderDepth = 255;

    TISOVolumeItem(const std::string& name, TVolume* volume, int64_t extent, int64_t size, bool isContainer);
    static TISOVolumeItem* CreateRoot(TISOVolume* volume, int64_t extent, int64_t size);

    int64_t getID() override { return extent; }
    uint32_t getDateModified() override { return dateModified; }
    int64_t calcSize() override { return size; }
    // count when the volume reads the bytes at the extent plus offset, else 0.
    int32_t readfileAt(void* buffer, int32_t count, int64_t offset) override;
    bool addChildren(TBaseObject* context) override;
    // Fills the folder's children and, with depth above 0, theirs.
    bool addChildren(int32_t depth);

    // One stretch of a file's data: its logical block and its bytes.
    struct TSection {
        int64_t extent = 0;
        int64_t size = 0;
    };
    // Adds the next section of a file stored in several; extent and the
    // first section stay, size grows to the sum.
    void appendSection(int64_t sectionExtent, int64_t sectionSize);

    int64_t extent = 0;  // logical block of the data
    int64_t size = 0;    // data length in bytes
    uint32_t dateModified = 0;
    // All sections of a file stored in several, in file order; empty for a
    // file of one extent.
    std::vector<TSection> sections;

private:
    TISOVolume* isoVolume() const;
};

// Extents of a directory's "." and ".." records.
struct TISODirBlockInfo {
    int64_t ownExtent = 0;
    int64_t parentExtent = 0;
};

// What a trial mount learnt about a descriptor set found in a scan.
struct TISOVolumeFacts {
    std::string name;
    int64_t volumeBlockCount = 0;
};

class TISOAnalyser final : public TAbstractAnalyser {
    VESTREL_FINAL_CLASS(TISOAnalyser)
public:
    // Bytes of a directory that one parse reads at most.
    static constexpr int64_t MaxDirectorySize = 64 * 1024 * 1024;

    explicit TISOAnalyser(TRecovery* owner);
    ~TISOAnalyser() override;

    void ScanBegin() override;
    void scan() override;
    void ScanEnd() override;
    uint32_t getPreferredAnalyseSize() override;
    bool skipAllocationBlock(bool used, int64_t) override { return used; }

    // Lists the directory at a disk byte offset into items (the caller owns
    // them). size 0: the length of the "." record, one sector without one.
    // False when nothing could be read.
    static bool parseDir(TDisk* disk, std::vector<std::unique_ptr<TISOVolumeItem>>& items, int64_t size,
                         int64_t offset, TISONameEncoding encoding = TISONameEncoding::Guess);
    // True when the data starts with a directory's "." and ".." records.
    static bool isDirectoryBlock(const uint8_t* data, uint32_t size, int64_t& ownExtent, int64_t& parentExtent);
    // Whether a descriptor set starts at the scanned disk block; first gets
    // the disk block at which the volume's logical block 0 lies.
    bool isoVolumeAt(const uint8_t* data, uint32_t size, int64_t block, int64_t& first,
                     TISOVolumeFacts* facts = nullptr);
    // Hangs the collected items into the current reconstructed volume.
    void merge();

    // Disk byte offset of logical block 0 of the current reconstructed
    // volume; -1 for none.
    int64_t lastFirstDiscOfs = -1;
    TISOVolume* currVol = nullptr;  // owned by the engine

private:
    void scanForVolume(const uint8_t* data, uint32_t size);
    void scanForDirectory(const uint8_t* data, uint32_t size);

    // Items listed from directory blocks with the extent of the block they
    // were found in; owned until merge hangs them into the tree.
    std::vector<std::pair<std::unique_ptr<TISOVolumeItem>, int64_t>> foundItems;
    // Folder items by their own extent, not owned.
    std::map<int64_t, TVolumeItem*> foldersByExtent;
};

}  // namespace vestrel
