// The NTFS volume: its boot-sector geometry (TNTFSParams), the $MFT record
// through which every other record is read, and the cluster read that all
// attribute data goes through.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common.h"
#include "engine/volumes.h"
#include "ntfs/fuzzysearch.h"

namespace vestrel {

class TDisk;
class TFileRecord;

// (a + b - 1) div b; b is never 0.
uint64_t DivRoundUp(uint64_t a, uint64_t b);

class TNTFSParams final : public TBaseObject {
    VESTREL_FINAL_CLASS(TNTFSParams)
public:
    // Largest cluster a boot sector may give (mkntfs writes up to 2 MiB).
    static constexpr uint32_t MaxClusterSize = 2 * 1024 * 1024;
    // Largest MFT record and index block that is read.
    static constexpr uint32_t MaxRecordSize = 65536;

    explicit TNTFSParams(TDisk* disk);

    // Derives every field from BootSector; answers BootSecValid.
    bool CalcParamsFromBootB();
    // The geometry of a volume without a usable boot sector.
    void PrepareParams(uint32_t bytesPerIndexBlock, uint32_t bytesPerClus, int64_t totalBytes);
    void OutputValuesToLog();

    std::array<uint8_t, NTFSBootSectorSize> BootSector{};
    TDisk* disk;  // not owned
    uint32_t BytesPerFileRecord = 1024;
    uint32_t ClusPerFileRecordMinOneClus = 1;
    uint32_t BytesPerIndexBlock = 4096;
    uint32_t BytesPerClus = 4096;
    uint16_t BytesPerSectorBPB = 512;
    int64_t TotalBytes = 0;
    int64_t CountOfClusters = 0;
    int64_t MetaMftStartLcn = 0;
    int64_t MetaMftMirrorStartLcn = 0;
    bool BootSecValid = false;
    int64_t BootSectorOfs = -1;
    int64_t BackupBootSectorOfs = -1;

private:
    bool calculate();
};

class TNTFSVolume : public TVolume {
    VESTREL_CLASS(TNTFSVolume)
public:
    TNTFSVolume(TDisk* disk, TScanParams* scanParams);
    ~TNTFSVolume() override;

    void setAllocationBlockSize(int32_t size) override;
    // Bit (block and 7) of byte (block shr 3) of the cluster bitmap copy;
    // false before a successful mount has read it.
    bool isAllocationBlockUsed(int64_t block) override;
    int64_t getTotalClusterCount() override;

    // Reads the boot sector at the volume's disk offset and derives the
    // geometry; true when the sector was read and is valid. The boot-sector
    // offsets and the allocation block size follow.
    bool ReadBootSector();
    // Loads $MFT and logs the label, version and dirty flag of $Volume.
    bool CreateMFTandVolumeInfo();
    // count clusters from lcn into buffer (bufSize bytes); false for a range
    // outside the volume or a failed disk read.
    bool ReadClusters(uint32_t count, void* buffer, int64_t lcn, uint32_t bufSize);

    // Held by every record load and data read: the windows browse while a
    // worker saves, and lazily loaded extension records and the scratch
    // buffers are shared by all readers of the volume.
    std::recursive_mutex& lock() noexcept { return lock_; }

    // A cluster-sized buffer for partial-cluster reads, returned when the
    // holder goes. Reads nest (a data read may load an extension record),
    // so each holder gets its own.
    class TScratch {
    public:
        explicit TScratch(TNTFSVolume& volume);
        ~TScratch();
        TScratch(const TScratch&) = delete;
        TScratch& operator=(const TScratch&) = delete;
        uint8_t* data() noexcept { return buffer_.data(); }
        uint32_t size() const noexcept { return static_cast<uint32_t>(buffer_.size()); }

    private:
        TNTFSVolume& volume_;
        std::lock_guard<std::recursive_mutex> guard_;
        std::vector<uint8_t> buffer_;
    };

    std::unique_ptr<TNTFSParams> ntfsparams;
    std::unique_ptr<TFileRecord> MFT;
    std::unique_ptr<TFileRecord> FbadClusRecord;
    std::vector<uint8_t> clusBitmap;
    uint32_t clusbitmapsize = 0;
    bool SkipBadMarkedClus = false;

private:
    bool readClustersFromDisk(uint32_t count, uint8_t* buffer, int64_t lcn);
    bool readSkippingBadClusters(uint32_t count, uint8_t* buffer, int64_t lcn);

    std::recursive_mutex lock_;
    std::vector<std::vector<uint8_t>> spareScratch_;
};

}  // namespace vestrel
