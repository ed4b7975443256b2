// SPDX-License-Identifier: GPL-3.0-or-later
// The list of disks the user can choose from (the machine's disks and
// volumes, image files and, in the test-image mode, simulated disks), and a
// read-only byte stream over any disk. The manager owns every disk in its
// list; each disk owns its partitions. Finding the machine's devices belongs
// to the platform's descendant that CreateDiskManager makes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/baseobject.h"
#include "core/containers.h"
#include "core/streams.h"
#include "disks/disks.h"

namespace vestrel {

class TRAIDDisk;
class TRAIDSimulator;

class TDiskManager : public TBaseObject {
    VESTREL_CLASS(TDiskManager)
public:
    // True when the disk holds a file system of its own, without a partition
    // table. The engine, which knows the file systems, installs it.
    using TVolumeProbe = std::function<bool(TDisk& disk)>;
    // Logs the manager's disk tree; the engine installs it with its models.
    using TTreeDumper = std::function<void(TDiskManager& manager)>;

    // The folder below the test root that holds the test images.
    static constexpr const char* TestImagesFolder = "images";
    // Images placed inside larger virtual disks in the test-image mode.
    static constexpr const char* SparseTestImages[] = {"fat_ok.img", "ntfs_2048_ok.img", "hfs_ok.img",
                                                       "ext3_ok.img"};

    TDiskManager();
    ~TDiskManager() override;
    TDiskManager(const TDiskManager&) = delete;
    TDiskManager& operator=(const TDiskManager&) = delete;

    // Whether the program runs on the sample disks of "DVTESTROOT" (the mode
    // scripts/run starts when no disk of the machine can be read).
    static bool sampleDiskMode();
    // Frees every listed disk and lists the test images of "DVTESTROOT".
    // References to disks of the old list are invalid afterwards.
    virtual void scanForDisks();
    // Adds the mounted volumes; run after scanForDisks on every rescan.
    virtual void scanForPartitions() = 0;
    // Scans for disks and volumes again and keeps what the user had: the
    // image files and RAID sets added from outside a scan stay listed where
    // they were, a disk found again (the same ID) keeps its place, disks that
    // are new come after all of them, and disks that are gone are freed.
    // With keepFoundVolumes the volumes a scan found (lost partitions) move
    // to their disk's new object; without it they are dropped everywhere.
    // References to the scanned disks of the old list are invalid afterwards;
    // the kept image files and sets stay the same objects.
    void rescanDisks(bool keepFoundVolumes);

    void clearDiskList();
    int32_t getDiskCount();
    // Nil for an index outside the list.
    TDisk* getDisk(int32_t index);
    // Top-level disks only; partitions are not searched.
    TDisk* findDiskByID(const std::string& id);
    // The listed disk or partition (at any depth) of that ID; nil when none
    // or for an empty ID.
    TDisk* findListedDisk(const std::string& id);
    // Counts the changes of the list that free listed disks (a rescan, a
    // cleared list): a pointer taken before the count moved may be freed.
    uint64_t listGeneration() const noexcept { return generation; }
    // Takes the disk over (disk becomes empty) unless one with the same ID is
    // listed; then false and the caller keeps it.
    bool addDisk(std::unique_ptr<TDisk>& disk);
    // Opens the file as an image disk and lists it; with detectVmdk a file
    // ending in ".vmdk" (any letter case) opens as a VMDK disk. An image
    // whose ID is already listed gives the listed disk and the new one is
    // freed, so no disk is left owned by no one. Nil only when no disk could
    // be made.
    TDisk* addImageDisk(const std::string& fileName, bool scanPartitionTable, bool detectVmdk = false);
    // Lists an assembled RAID set (raidDisk becomes empty); a set with
    // partitions counts as a whole disk, one without as a volume. Nil when
    // the ID is listed already: the caller keeps the set.
    TRAIDDisk* addRAIDDisk(std::unique_ptr<TRAIDDisk>& raidDisk, bool scanPartitionTable);
    // Logs the tree of disks and partitions at INFO.
    void dumpTree();

    // New physical disks and test images get their partition tables parsed.
    bool scanPartitionTables = true;
    // Set by the window from its settings; the block devices that are listed
    // here include no floppy drives, so the platform's scan has no use for it.
    // The test-image mode lists the simulated disks (the RAID simulators and
    // the 64 GiB file-system simulator) beside the images; a user who is not
    // testing the program knows none of them, so the window turns them off.
    bool listSimulatedDisks = true;
    bool allowScanFloppy = true;
    // Volumes are placed below the disk that holds them.
    bool fAssignLogVolToPhysDisk = true;

    TVolumeProbe volumeProbe;
    TTreeDumper treeDumper;

protected:
    TManagedVector<TDisk> disks{16};
    // The disks addImageDisk and addRAIDDisk listed outside a scan; not owned.
    std::vector<TDisk*> userDisks;
    // Set while scanForDisks lists the test images, which a rescan makes anew.
    bool listingScanned = false;
    // The RAID simulators of the test-image mode; their member disks are listed.
    std::vector<std::unique_ptr<TRAIDSimulator>> simulators;
    uint64_t generation = 0;
    // The number the next RAID set the user assembles is named by.
    int32_t nextRAIDSetNumber = 0;

private:
    // Takes every disk out of the list, in list order, without freeing it.
    std::vector<std::unique_ptr<TDisk>> takeDisks();
    // A member of a kept RAID set that the rescan replaced is the disk of
    // the same ID in the new list, or none when it is gone.
    void repointRAIDMembers(TRAIDDisk& set, const std::vector<std::unique_ptr<TDisk>>& listed);
    void addTestImages(const std::string& root);
    void addSparseDisks(const std::string& root);
    void addSimulatedRAIDDisks();
    void addTestRAIDDisks();
};

// A disk of the manager's list held by its ID. A rescan frees the disks it
// finds again and lists new objects of the same IDs, so a window or a worker
// that keeps a disk across rescans keeps one of these and asks for the disk
// each time it uses it: the object of the list as it stands, or nil once no
// listed disk has the ID. The pointer of the last look-up is kept until the
// list changes.
class TListedDisk {
public:
    TListedDisk() = default;
    // The disk must be listed (or a partition of a listed disk) or nil.
    TListedDisk(TDiskManager* manager, TDisk* disk);

    TDisk* get() const;
    const std::string& id() const noexcept { return id_; }
    bool empty() const noexcept { return id_.empty(); }

private:
    TDiskManager* manager_ = nullptr;
    std::string id_;
    mutable TDisk* disk_ = nullptr;
    mutable uint64_t generation_ = 0;
};

// The platform's disk manager; the window makes one at start-up and owns it.
std::unique_ptr<TDiskManager> CreateDiskManager();

// A disk as a read-only byte stream. The disk stays open for the stream's
// life and is not owned.
class TDiskStream final : public TStream {
public:
    explicit TDiskStream(TDisk* disk);
    ~TDiskStream() override;

    // Up to count bytes from the position, fewer only at the disk's end; 0 at
    // or after the end. A failed disk read raises EReadError and leaves the
    // position where it was.
    int32_t Read(void* buffer, int32_t count) override;
    // Writes nothing: 0.
    int32_t Write(const void* buffer, int32_t count) override;
    // -1 for a target outside 0 .. size; the position then stays.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override;
    // The disk's size cannot change; the request is ignored.
    void SetSize(int64_t newSize) override;

    TDisk* getDisk() const noexcept { return disk; }

private:
    TDisk* disk;
    int64_t position = 0;
    bool opened = false;
};

}  // namespace vestrel
