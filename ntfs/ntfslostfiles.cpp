// SPDX-License-Identifier: GPL-3.0-or-later
// The lost-file scan: every step is searched for NTFS boot sectors, MFT
// records and index blocks. A boot sector whose volume mounts gives that
// volume; a row of system records ($MFT, $MFTMirr, ... up to the root ".")
// gives a volume whose boot sectors are gone, placed by where $MFT lies and
// which cluster its data starts at. Every other record outside a known $MFT
// goes to the record pools, every folder's first index block to the index
// pool, for the end of the scan to rebuild volumes from.
#include <algorithm>
#include <cstring>

#include "core/byteorder.h"
#include "core/format.h"
#include "core/logging.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "ntfs/ntfsanalyser.h"
#include "ntfs/ntfsrecords.h"
#include "ntfs/ntfsvolume.h"

namespace vestrel {

namespace {

constexpr uint32_t MinRecordSize = 1024;
constexpr uint32_t MaxCarvedRecordSize = 0x10000;
constexpr uint32_t RecordAllocatedSizeField = 0x1C;
// NTFS 3.1 records carry their own MFT number here, before the update
// sequence array.
constexpr uint32_t RecordNumberField = 0x2C;
constexpr uint32_t DefaultIdxBlockSize = 4096;
constexpr uint32_t IndexAllocatedSizeField = 0x18 + 0x08;
constexpr uint32_t MaxCarvedIndexBlockSize = 0x10000;
// Folders up to this number are the volume's own and place nothing.
constexpr int64_t LastSystemFolder = 16;
// Pool counts are logged at every multiple of this.
constexpr size_t PoolLogInterval = 4096;

bool IsUnpooledName(const std::string& name)
{
    return name == "System Volume Information" || name == "MountPointManagerRemoteDatabase" ||
           name == "tracking.log";
}

bool HasFileSignature(const uint8_t* p)
{
    return std::memcmp(p, "FILE", 4) == 0;
}

bool HasIndexSignature(const uint8_t* p)
{
    return std::memcmp(p, "INDX", 4) == 0;
}

// Records, index blocks and boot sectors start on sector boundaries.
constexpr int64_t SectorBytes = 512;

// Whether the sector may start what a step's detectors take up: a boot
// sector, an MFT record or an index block. A step none of whose sectors
// may is one its detectors pass over without a change.
bool SectorMayStartFind(const uint8_t* sector)
{
    return HasFileSignature(sector) || HasIndexSignature(sector) || IsNTFSBootSector(sector);
}

}  // namespace

void TNTFSAnalyser::FindLostFilesBegin()
{
    Log(TLogLevel::Info, "FindLostFilesBegin");
    TDisk* whole = place_.wholeDisk;
    if (!whole || whole->getSize() == 0 || !volumeDisk()) {
        Log(TLogLevel::Error,
            "FindLostFilesBegin: FRecovery.Disk.getFirstFilteredDisk.size=0! NTFS scan internal cancelled.");
        scanInternCanceled = true;
        return;
    }
    LogFmt(TLogLevel::Info, "FindLostFilesBegin: FRecovery.ScanDiskBlock=%d", owner->scanDiskBlock);
    parseVolume = std::make_unique<TNTFSVolume>(volumeDisk(), owner->FScanParams.get());
    pools_ = std::make_shared<TRecordPools>();
    parseVolume->recordPools = pools_;
    probe_ = std::make_unique<TFileRecord>(parseVolume.get());
    probe_->spares = &probeSpares_;
    indexPoolMFTNo.clear();
    visitedDirs.clear();
    indexTrials_.clear();
    systemRun_ = {};
    bitmapRecordOfs_.clear();
    skipUsedBlocks = true;
    Log(TLogLevel::Info, "FindLostFilesBegin: done");
}

void TNTFSAnalyser::FindLostFilesScan()
{
    const uint8_t* data = owner->FDataBlock.data();
    const int64_t size = owner->FDataBlock.getSize();
    const int64_t step = std::min<int64_t>(owner->scanEngineBlockSize, size);
    const int64_t stepOffset = place_.baseOffset + static_cast<int64_t>(owner->scanDiskOfs);
    // Boot sectors first: a volume they mount marks its $MFT as known
    // before the records of the same step are looked at.
    DetectAndSaveBootSectors(data, size, step, stepOffset);
    DetectAndSaveFileRecords(data, size, step, stepOffset);
    if (!owner->hasOption(opt::quickScan)) DetectAndSaveIndexBlocks(data, size, step, stepOffset);
    quietBlocksAfter = quietStepsAfter(data, size);
}

uint64_t TNTFSAnalyser::quietStepsAfter(const uint8_t* data, int64_t size) const
{
    // Most steps of a disk start no sector with a signature: the driver need
    // not call for those read with this one.
    const int64_t stepBytes = owner->scanEngineBlockSize;
    if (!data || stepBytes < SectorBytes || stepBytes % SectorBytes != 0) return 0;
    uint64_t quiet = 0;
    for (int64_t at = stepBytes; size - at >= stepBytes; at += stepBytes, ++quiet)
        for (int64_t pos = at; pos < at + stepBytes; pos += SectorBytes)
            if (SectorMayStartFind(data + pos)) return quiet;
    return quiet;
}

TNTFSVolume* TNTFSAnalyser::findSameVolume(const TNTFSVolume& volume) const
{
    const TNTFSParams& p = *volume.ntfsparams;
    for (TNTFSVolume* other : reconstructedVolumes) {
        const TNTFSParams& q = *other->ntfsparams;
        if (other->diskOffset == volume.diskOffset && q.BytesPerClus == p.BytesPerClus &&
            q.BytesPerSectorBPB == p.BytesPerSectorBPB && q.BytesPerFileRecord == p.BytesPerFileRecord &&
            q.BytesPerIndexBlock == p.BytesPerIndexBlock)
            return other;
    }
    return nullptr;
}

bool TNTFSAnalyser::recordIsInKnownMFT(int64_t ofs) const
{
    TDisk* disk = volumeDisk();
    if (knownMFTRanges.IsEmpty() || !disk || disk->getBlockSize() == 0) return false;
    int64_t remaining = 0;
    return knownMFTRanges.Find(ofs / disk->getBlockSize(), remaining) >= 0;
}

void TNTFSAnalyser::keepFoundVolume(std::unique_ptr<TNTFSVolume> volume)
{
    TNTFSVolume* kept = volume.get();
    reconstructedVolumes.push_back(kept);
    if (volume->hasFlag(TVolume::flag_mountSuccess)) {
        // A mounted volume is intact even when its root lists nothing (a
        // volume formatted anew over old files): its $MFT is not carved
        // again, and its lost sibling takes the records outside it.
        volume->setFlag(TVolume::flag_fsoriginal, true);
        volume->MapMFTToCollection(knownMFTRanges);
    }
    if (volume->hasFlag(TVolume::flag_mountSuccess) && !volume->hasFlag(TVolume::flag_rootEmpty)) {
        volume->setFlag(TNTFSVolume::flag_holdsResults | TVolume::flag_addedToGUI, true);
        fireObjectFound(kept);
        if (owner->addVolume(TFileSystemType::NTFS, std::move(volume))) {
            owner->fireItemChanged(owner->getRootItem());
            return;
        }
        // The engine refused it: it is dropped with the scan's other ones.
        reconstructedVolumes.pop_back();
        return;
    }
    heldVolumes_.push_back(std::move(volume));
}

void TNTFSAnalyser::DetectAndSaveBootSectors(const uint8_t* data, int64_t size, int64_t step, int64_t stepOffset)
{
    if (!data) return;
    // The disk is asked for its block size only for a sector that passes:
    // this runs for every step of the scan.
    TDisk* disk = nullptr;
    int64_t blockSize = 0;
    for (int64_t pos = 0; pos + NTFSBootSectorSize <= std::min(step, size); pos += NTFSBootSectorSize) {
        const uint8_t* sector = data + pos;
        if (!IsNTFSBootSector(sector)) continue;
        if (!disk) {
            disk = volumeDisk();
            if (!disk || disk->getBlockSize() == 0) return;
            blockSize = disk->getBlockSize();
        }
        const int64_t ofs = stepOffset + pos;
        const uint16_t bytesPerSector = LE16(sector + 0x0B);
        const uint64_t totalSectors = LE64(sector + 0x28);
        // Only logged: a damaged sector count wraps instead of overflowing.
        const int64_t lastByte =
            static_cast<int64_t>(static_cast<uint64_t>(ofs) + totalSectors * bytesPerSector - 1);
        LogFmt(TLogLevel::Info,
               "DetectAndSaveBootSectors: NTFS bootsector found. Adding volume SN=0x%x , startOfs=%d, endOfs=%d to "
               "internal analyser list. bytesPerClus=%d, bs_totalSec=%d, bs_bytesPerSec=%d",
               LE64(sector + 0x48), ofs, lastByte,
               bytesPerSector * sector[0x0D], totalSectors, bytesPerSector);
        if (ofs % blockSize != 0) continue;
        auto volume = std::make_unique<TNTFSVolume>(disk, owner->FScanParams.get());
        volume->setDiskOffset(ofs);
        if (volume->diskOffset != ofs) continue;
        volume->name = Format("NTFS BS at block %d", ofs / blockSize);
        std::memcpy(volume->ntfsparams->BootSector.data(), sector, NTFSBootSectorSize);
        volume->ntfsparams->BootSectorOfs = ofs;
        if (!volume->ntfsparams->CalcParamsFromBootB()) continue;
        volume->setFlag(TVolume::flag_bsrebuilt, true);
        if (findSameVolume(*volume)) {
            LogFmt(TLogLevel::Info, "DetectAndSaveBootSectors: volume at %d already exists in list", ofs);
            return;
        }
        const std::string foundName = volume->name;
        if (volume->mount(true)) {
            // A volume without a label keeps the name of its place.
            if (volume->name.empty()) volume->name = foundName;
            if (volume->rootItem && volume->rootItem->name.empty()) volume->rootItem->name = volume->name;
            auto* root = dynamic_cast<TNTFSVolumeItem*>(volume->rootItem);
            const bool filled = root && root->addChildren(0) && root->getChildCount(true) > 0;
            volume->setFlag(TVolume::flag_rootEmpty, !filled);
            LogFmt(TLogLevel::Info, "DetectAndSaveBootSectors: volume at %d successfully mounted: name=%s, rootEmpty=%d",
                   ofs, volume->name, filled ? 0 : 1);
        } else {
            LogFmt(TLogLevel::Error, "DetectAndSaveBootSectors: volume at %d could not be mounted", ofs);
        }
        keepFoundVolume(std::move(volume));
    }
}

bool TNTFSAnalyser::DetectAndSaveFileRecords(const uint8_t* data, int64_t size, int64_t step, int64_t stepOffset)
{
    if (!data || size < MinRecordSize) {
        LogFmt(TLogLevel::Error, "DetectAndSaveFileRecords: bufSize < MinRecordSize (%d < %d); currOfs=%d", size,
               MinRecordSize, stepOffset);
        return false;
    }
    bool seen = false;
    // Records lie on sector boundaries, which on a volume that starts at an
    // odd sector are not multiples of 1024.
    int64_t adv = 512;
    for (int64_t pos = 0; pos + 4 <= step && pos < size; pos += adv) {
        adv = 512;
        const uint8_t* p = data + pos;
        if (pos + RecordAllocatedSizeField + 4 > size || !HasFileSignature(p)) continue;
        seen = true;
        const int64_t ofs = stepOffset + pos;
        const uint32_t recordSize = LE32(p + RecordAllocatedSizeField);
        if (recordSize == 0 || recordSize % 512 != 0 || recordSize > MaxCarvedRecordSize) {
            LogFmt(TLogLevel::Debug, "DetectAndSaveFileRecords: readRecordSize=%d @%d is invalid. Skipping rec.",
                   recordSize, ofs);
            continue;
        }
        adv = recordSize;
        if (pos + recordSize > size) {
            LogFmt(TLogLevel::Error,
                   "DetectAndSaveFileRecords: PCheck error: afile+recordSize exceeds buf+bufsize by %d bytes; increase "
                   "PreferredBlockSize; recordSize=%d",
                   pos + recordSize - size, recordSize);
            continue;
        }
        if (recordIsInKnownMFT(ofs)) continue;
        try {
            // The scan buffer may be a line of the disk cache: the fix-up
            // goes to a copy.
            recordCopy_.assign(p, p + recordSize);
            TFileRecord::ApplyFixup(recordCopy_.data(), recordSize, 0);
            examineRecord(recordCopy_.data(), recordSize, ofs);
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "DetectAndSaveFileRecords: EXCEPTION occured: %s at address: %p; currOfs=%d",
                   e.what(), static_cast<const void*>(this), ofs);
        }
    }
    return seen;
}

void TNTFSAnalyser::examineRecord(const uint8_t* record, uint32_t size, int64_t ofs)
{
    // Carved records carry their own size; the parse volume takes it.
    parseVolume->ntfsparams->BytesPerFileRecord = size;
    probe_->rebuildFromMemory(record, size, ofs,
                              TFileRecord::loParseAttributes | TFileRecord::loParseIndexRoot | 0x04);
    TFileRecord* probe = probe_.get();
    // A record without attributes has no name either.
    const std::string& name = probe->getFileName();
    LogFmt(TLogLevel::Debug, "ntfs rec @%d, recSize=%d, isValid=%d, name=%s", ofs, size, probe->isValid() ? 1 : 0,
           name);
    bool endsRun = true;
    bool pool = true;
    if (!probe->isValid()) {
        LogFmt(TLogLevel::Debug, "DetectAndSaveFileRecords: record %s @ %d is invalid", name, ofs);
    } else if (IsNTFSSystemFileName(name)) {
        endsRun = false;
        pool = name == ".";
        if (name == "$Bitmap" && probe->dataObj && !probe->dataObj->isResident()) bitmapRecordOfs_.push_back(ofs);
        TSystemRun& run = systemRun_;
        // The system records of one volume lie side by side: a gap ends the
        // row (the four records of a $MFTMirr would otherwise join the next
        // volume's $MFT).
        if (run.sysFileIndex > 0 && ofs != run.nextOfs) run = {};
        run.nextOfs = ofs + size;
        int64_t lcn = -1;
        uint32_t clusters = 0;
        int32_t runPos = 0;
        const bool hasFirstRun = probe->dataObj && !probe->dataObj->isResident() &&
                                 GetFirstRun(probe->dataObj, lcn, clusters, runPos) && lcn >= 0;
        if (run.sysFileIndex == 0 && name == "$MFT") {
            if (hasFirstRun) {
                run.mftRecordOfs = ofs;
                run.mftLcn = lcn;
                run.recordSize = size;
            }
        } else if (run.sysFileIndex <= 1 && name == "$MFTMirr") {
            if (hasFirstRun) run.mftMirrLcn = lcn;
        } else if (run.sysFileIndex <= 5 && name == ".") {
            rebuildFromSystemRun(*probe, ofs);
            endsRun = true;
        }
        ++run.sysFileIndex;
    } else if (IsUnpooledName(name)) {
        pool = false;
    }
    if (pool && owner->hasOption(opt::onlyRootItemsLostFileScan) && probe->getParentMFTNo() != 5) pool = false;
    if (pool && !owner->hasOption(opt::quickScan)) poolRecord(*probe, record, size, ofs);
    if (endsRun) systemRun_ = {};
}

void TNTFSAnalyser::poolRecord(TFileRecord& rec, const uint8_t* bytes, uint32_t size, int64_t ofs)
{
    if (LE16(bytes + 0x04) >= RecordNumberField + 4) rec.MFTNo = LE32(bytes + RecordNumberField);
    const std::string& name = rec.getFileName();
    const int64_t parent = rec.getParentMFTNo();
    LogFmt(TLogLevel::Debug, "DetectAndSaveFileRecords: examining rec %s, MFTNo=%d, ParentMFTNo=%d, MFTofs=%d, diskOfs=%d",
           name, rec.MFTNo, parent, rec.MFTNo * int64_t{size}, ofs);
    if (!rec.isValid()) {
        Log(TLogLevel::Debug, "record validation failed");
        return;
    }
    TRecordPools& pools = *pools_;
    if (rec.baseRecordCont && rec.baseRecordCont->MFTNo > 0) {
        TPooledRecord* extension = pools.add(TPooledRecord::From(rec, size));
        pools.recordPoolExtMFTNo.add(extension->ParentMFTNo, extension);
        return;
    }
    if (parent == 0) {
        LogFmt(TLogLevel::Debug, "record has invalid ParentMFTNo=%d", parent);
        return;
    }
    if (name == ".") rec.MFTNo = 5;
    TAttributeIndexRoot* root = rec.indexRootAttr;
    if (rec.MFTNo == 0 && root && root->isLargeIndex() && !root->isComplete()) {
        // Older records do not carry their number: the folder's entries name
        // it as their parent.
        Log(TLogLevel::Debug, "rec.ReInitAllNonResidentAttr");
        rec.ReInitAllNonResidentAttr(0);
    }
    TPooledRecord* pooled = pools.add(TPooledRecord::From(rec, size));
    if (pooled->MFTNo > 0) pools.recordPoolSMFTNo.add(pooled->MFTNo, pooled);
    if (pooled->MFTNo > 0 && !pooled->isDeleted()) pools.keepRunsOf(*pooled, rec);
    if (pooled->MFTNo != 5) pools.recordPoolPMFTNo.add(parent, pooled);
    LogFmt(TLogLevel::Debug, "DetectAndSaveFileRecords: rec added to pool: %s, MFTNo=%d, ParentMFTNo=%d, MFTofs=%d, diskOfs=%d",
           name, pooled->MFTNo, parent, pooled->MFTNo * int64_t{size}, ofs);
    if (pooled->MFTNo != 5 && pools.recordPoolPMFTNo.size() % PoolLogInterval == 0)
        LogFmt(TLogLevel::Info, "DetectAndSaveFileRecords: recordPoolPMFTNo.count=%d, recordPoolSMFTNo.count=%d, currOfs=%d",
               pools.recordPoolPMFTNo.size(), pools.recordPoolSMFTNo.size(), ofs);
}

bool TNTFSAnalyser::DetectAndSaveIndexBlocks(const uint8_t* data, int64_t size, int64_t step, int64_t stepOffset)
{
    if (!data || size < DefaultIdxBlockSize) {
        LogFmt(TLogLevel::Error, "DetectAndSaveIndexBlocks: bufSize < DefaultIdxBlockSize; (%d < %d); currOfs=%d", size,
               DefaultIdxBlockSize, stepOffset);
        return false;
    }
    bool seen = false;
    int64_t adv = 512;
    for (int64_t pos = 0; pos < step && pos + IndexAllocatedSizeField + 4 <= size; pos += adv) {
        adv = 512;
        const uint8_t* p = data + pos;
        if (!HasIndexSignature(p)) continue;
        seen = true;
        const int64_t ofs = stepOffset + pos;
        const uint32_t blockSize = LE32(p + IndexAllocatedSizeField);
        if (blockSize < 1 || blockSize > MaxCarvedIndexBlockSize) {
            LogFmt(TLogLevel::Error, "DetectAndSaveIndexBlocks: idxblockSize=%d is wrong, currOfs=%d. Skipping index block.",
                   blockSize, ofs);
            continue;
        }
        adv = (int64_t{blockSize} + 511) / 512 * 512;
        if (pos + adv > size) {
            LogFmt(TLogLevel::Error,
                   "DetectAndSaveIndexBlocks: PCheck error: idxBlock+idxBlockSize exceeds buf+bufsize by %d bytes; check "
                   "PreferredAnalyseSize; IdxBlockSize=%d",
                   pos + adv - size, adv);
            continue;
        }
        try {
            recordCopy_.assign(p, p + adv);
            TFileRecord::ApplyFixup(recordCopy_.data(), static_cast<uint32_t>(adv), 0);
            examineIndexBlock(recordCopy_.data(), static_cast<uint32_t>(adv), ofs);
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "DetectAndSaveIndexBlocks: EXCEPTION occured: %s at address: %p; currOfs=%d",
                   e.what(), static_cast<const void*>(this), ofs);
            return false;
        }
    }
    return seen;
}

void TNTFSAnalyser::examineIndexBlock(const uint8_t* block, uint32_t size, int64_t ofs)
{
    const auto carved = TRcvdIndxBlk::CreateFromIndxBlock(block, size, ofs);
    if (!carved->valid || carved->ParentMFTNo <= LastSystemFolder) return;
    if (indexPoolMFTNo.put(carved->ParentMFTNo, TPooledIndexBlock{carved->diskOffset, carved->VCN}) &&
        indexPoolMFTNo.size() % PoolLogInterval == 0)
        LogFmt(TLogLevel::Info, "DetectAndSaveIndexBlocks: indexPoolMFTNo.count=%d; currOfs=%d", indexPoolMFTNo.size(),
               ofs);
}

void TNTFSAnalyser::rebuildFromSystemRun(const TFileRecord& root, int64_t rootOfs)
{
    const TSystemRun run = systemRun_;
    TDisk* disk = volumeDisk();
    if (!root.indexRootAttr || !disk || disk->getBlockSize() == 0) return;
    // Without the $MFT record the run does not say where its volume starts.
    if (run.mftRecordOfs == 0 || run.mftLcn == 0) return;
    const TAttributeIndexRoot& index = *root.indexRootAttr;
    const uint32_t ibs = index.bytesPerIndexBlock ? index.bytesPerIndexBlock : 4096;
    const uint32_t cpi = index.clustersPerIndexBlock ? index.clustersPerIndexBlock : 1;
    uint32_t bpc = ibs / cpi;
    bool guessing = !IsRebuildClusterSize(bpc);
    if (guessing) bpc = 65536;
    LogFmt(TLogLevel::Info, "DetectAndSaveFileRecords: trying to find a valid parameter combination for volume at %d...",
           rootOfs);
    const int64_t blockSize = disk->getBlockSize();
    const int64_t diskSize = disk->getSize();
    std::unique_ptr<TNTFSVolume> volume;
    while (bpc >= 512) {
        const int64_t diskOffset = TNTFSVolume::volumeOffsetOfCluster(run.mftRecordOfs, run.mftLcn, bpc);
        if (diskOffset >= 0 && diskOffset < diskSize && diskOffset % blockSize == 0) {
            auto trial = std::make_unique<TNTFSVolume>(disk, owner->FScanParams.get());
            // The record size is the carved records' own: a guess from the
            // cluster size misses 4 KiB records on 512-byte sectors.
            trial->ntfsparams->BytesPerFileRecord = run.recordSize;
            trial->ntfsparams->PrepareParams(ibs, bpc, diskSize);
            trial->setAllocationBlockSize(static_cast<int32_t>(bpc));
            trial->ntfsparams->MetaMftStartLcn = run.mftLcn;
            trial->ntfsparams->MetaMftMirrorStartLcn = run.mftMirrLcn;
            trial->setFlag(TVolume::flag_bsrebuilt, true);
            trial->setDiskOffset(diskOffset);
            const bool mounted = trial->diskOffset == diskOffset && trial->mount(true);
            if (trial->name.empty()) trial->name = Format("NTFS BS rebuilt at block %d", diskOffset / blockSize);
            if (mounted && trial->rootItem && trial->rootItem->name.empty()) trial->rootItem->name = trial->name;
            LogFmt(TLogLevel::Info,
                   "DetectAndSaveFileRecords: volname=%s, ptr=%p, diskOfs=%d, MFTClus=%d, calcBytesPerClus=%d, mount "
                   "result=%d (1=success)",
                   trial->name, static_cast<const void*>(trial.get()), diskOffset, run.mftLcn, bpc, mounted ? 1 : 0);
            if (mounted) {
                volume = std::move(trial);
                break;
            }
            trial->unmount();
        }
        bpc = guessing ? bpc / 2 : 65536;
        guessing = true;
    }
    if (!volume) {
        Log(TLogLevel::Error, "DetectAndSaveFileRecords: no valid mount parameter combination detected");
        return;
    }
    const uint32_t clusterBytes = volume->ntfsparams->BytesPerClus;
    LogFmt(TLogLevel::Debug, "DetectAndSaveFileRecords: successfull mounted at diskOffset=%d with these parameters:",
           volume->diskOffset);
    volume->ntfsparams->OutputValuesToLog();
    if (volume->clusbitmapsize > 0) {
        volume->ntfsparams->TotalBytes = int64_t{volume->clusbitmapsize} * 8 * clusterBytes;
        volume->ntfsparams->CountOfClusters = int64_t{volume->clusbitmapsize} * 8;
        LogFmt(TLogLevel::Info, "DetectAndSaveFileRecords: reconstructed volume size=%d bytes",
               volume->ntfsparams->TotalBytes);
    }
    auto* rootItem = dynamic_cast<TNTFSVolumeItem*>(volume->rootItem);
    if (rootItem) rootItem->setFlag(TVolumeItem::LOST, true);
    const bool filled = rootItem && rootItem->addChildren(0) && rootItem->getChildCount(true) > 0;
    volume->setFlag(TVolume::flag_rootEmpty, !filled);
    if (!filled)
        LogFmt(TLogLevel::Info, "DetectAndSaveFileRecords: volume \"%s\" diskofs=%d has empty root", volume->name,
               volume->diskOffset);
    if (TNTFSVolume* same = findSameVolume(*volume)) {
        LogFmt(TLogLevel::Info, "DetectAndSaveFileRecords: same volume \"%s\" at diskOfs=%d already exists in list.",
               same->name, same->diskOffset);
        const auto held = std::find_if(heldVolumes_.begin(), heldVolumes_.end(),
                                       [same](const auto& v) { return v.get() == same; });
        if (!filled || held == heldVolumes_.end()) {
            LogFmt(TLogLevel::Info,
                   "DetectAndSaveFileRecords: detectVol contains less information than sameVol. Freeing detectVol "
                   "name=%s, ofs=%d.",
                   volume->name, volume->diskOffset);
            return;
        }
        Log(TLogLevel::Info, "DetectAndSaveFileRecords: same volume contains no root. Replacing with detectVol.");
        reconstructedVolumes.erase(std::find(reconstructedVolumes.begin(), reconstructedVolumes.end(), same));
        heldVolumes_.erase(held);
    }
    if (filled)
        LogFmt(TLogLevel::Info,
               "DetectAndSaveFileRecords: adding volume \"%s\" (rebuilt from sysfilelist) to reconstructedVolumes list",
               volume->name);
    else
        LogFmt(TLogLevel::Info, "DetectAndSaveFileRecords: adding volume with empty root \"%s\" diskofs=%d to "
                                "reconstructedVolumes", volume->name, volume->diskOffset);
    keepFoundVolume(std::move(volume));
}

}  // namespace vestrel
