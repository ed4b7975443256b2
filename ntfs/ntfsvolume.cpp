// SPDX-License-Identifier: GPL-3.0-or-later
#include "ntfs/ntfsvolume.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/byteorder.h"
#include "core/exceptions.h"
#include "core/numbers.h"
#include "core/ranges.h"
#include "disks/disks.h"
#include "ntfs/mftslice.h"
#include "ntfs/ntfsrecordpool.h"
#include "ntfs/ntfsrecords.h"
#include "ntfs/recordparents.h"

namespace vestrel {

// Adds one for a remainder instead of adding b - 1 before dividing, so that values near the top of
// uint64_t do not wrap: 9 by 8 gives 2, and 16 by 8 gives 2 as well. b must not be zero.
uint64_t DivRoundUp(uint64_t a, uint64_t b)
{
    return a / b + (a % b != 0 ? 1 : 0);
}

// ---- TNTFSParams -----------------------------------------------------------

TNTFSParams::TNTFSParams(TDisk* disk) : disk(disk)
{
    // Working values that stand until calculate() or PrepareParams() replaces them, so that a
    // volume has a usable cluster size before any boot sector is read. Without a disk they
    // describe 512-byte blocks and a size of 0.
    const uint32_t blockSize = disk ? disk->getBlockSize() : 512;
    const int64_t diskSize = disk ? disk->getSize() : 0;
    BytesPerSectorBPB = static_cast<uint16_t>(blockSize);
    BytesPerClus = 4096;
    BytesPerFileRecord = blockSize > 512 ? 4096 : 1024;
    BytesPerIndexBlock = 4096;
    // Small records in larger clusters divide to 0 (1024 / 4096), but a record still takes up part
    // of one cluster, so the count is raised to 1.
    ClusPerFileRecordMinOneClus = std::max<uint32_t>(1, BytesPerFileRecord / BytesPerClus);
    CountOfClusters = static_cast<int64_t>(static_cast<uint64_t>(diskSize) / BytesPerClus);
    TotalBytes = diskSize;
}

namespace {

// The record and index-block size rule: a value below 128 counts clusters,
// a larger one is a negative power of two (the field is a signed byte,
// sometimes stored sign-extended); shifts beyond the limit fall back to 4096.
uint64_t SizeFromClusterField(uint32_t v, uint32_t bytesPerClus, int64_t shiftLimit)
{
    if (v < 128) return uint64_t{v} * bytesPerClus;
    const int64_t d = 256 - static_cast<int64_t>(v);
    // 0xF6 is 246, so d is 10 and the size 1024. Sign-extended to 0xFFFFFFF6, d is negative and
    // passes the limit, while the unsigned 256 - v wraps round to 266, and 266 % 32 is 10 again.
    // The modulo also keeps the shift below 32.
    if (d <= shiftLimit) return uint64_t{1} << ((256u - v) % 32u);
    return 4096;
}

// Zero is a multiple of 512 as well and has to be ruled out by itself: the record size is a
// divisor wherever the records of $MFT are counted.
bool IsMultipleOf512(uint64_t size)
{
    return size != 0 && size % 512 == 0;
}

// mkntfs and the formatters put the backup boot sector in the sector just
// past the sectors that the boot sector counts; a count that puts it past
// any disk offset leaves it unknown.
int64_t BackupBootSectorOffset(int64_t diskOffset, int64_t totalBytes)
{
    // -1 is the mark for an unknown offset, which mapFSStructuresToCollection() leaves out. A
    // volume at 1048576 that counts 104857600 bytes has its backup at 105906176.
    int64_t offset = -1;
    if (totalBytes < 0 || __builtin_add_overflow(diskOffset, totalBytes, &offset)) return -1;
    return offset;
}

}  // namespace

// Runs calculate() on the bytes that BootSector already holds and turns an exception into a logged
// false. Fields that were set before the exception keep their new values.
bool TNTFSParams::CalcParamsFromBootB()
{
    LogFmt(TLogLevel::Debug, "CalcParamsFromBootB: entered for NTFS volume %s, TotalBytes=%d --------------",
           disk ? disk->getName() : std::string(), TotalBytes);
    bool result = false;
    try {
        result = calculate();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "CalcParamsFromBootB: BLOCK1-EXCEPTION occured: %s at address: %p", e.what(),
               static_cast<const void*>(this));
    }
    Log(TLogLevel::Debug, "CalcParamsFromBootB: done");
    return result;
}

// Works through the fields in the order in which they depend on each other: sector size, cluster
// size, record sizes, then totals. A field that makes no sense is replaced and marks the sector
// invalid, but the work goes on, so the caller gets false together with a filled set of
// parameters.
bool TNTFSParams::calculate()
{
    bool invalid = false;
    const uint8_t* sector = BootSector.data();
    const uint32_t diskBlockSize = disk ? disk->getBlockSize() : 512;
    const int64_t diskSize = disk ? disk->getSize() : 0;

    BytesPerSectorBPB = LE16(sector + 0x0B);
    // The sector size is settled first because the cluster size and the byte total are multiples
    // of it and the sector count is checked by dividing by it.
    if (BytesPerSectorBPB == 0 || BytesPerSectorBPB % 512 != 0) {
        invalid = true;
        BytesPerSectorBPB = static_cast<uint16_t>(diskBlockSize);
        LogFmt(TLogLevel::Error, "CalcParamsFromBootB: BytesPerSectorBPB corrected: %d", BytesPerSectorBPB);
    }

    // Values above 0x80 give 2^(256 - v) sectors: mkntfs writes 0xF8 for
    // 256 sectors (128 KiB clusters of 512-byte sectors).
    const uint8_t spcByte = sector[0x0D];
    // Stays 0 when the byte fits neither form, as 0 and 3 do. 0x80 still counts 128 sectors
    // directly, while 0x81 to 0xE0 are refused because they would need a shift of 32 or more.
    uint64_t sectorsPerCluster = 0;
    if (spcByte >= 1 && spcByte <= 128 && IsSingleBit(spcByte))
        sectorsPerCluster = spcByte;
    else if (spcByte > 0x80 && 256 - spcByte < 32)
        sectorsPerCluster = uint64_t{1} << (256 - spcByte);
    // The product is taken in 64 bits, since up to 2^31 sectors can come out of the shift; it is
    // narrowed to 32 bits only after this limit holds. The replacement of 8 sectors gives 4096
    // bytes with 512-byte sectors.
    if (sectorsPerCluster == 0 || sectorsPerCluster * BytesPerSectorBPB > MaxClusterSize) {
        invalid = true;
        sectorsPerCluster = 8;
        LogFmt(TLogLevel::Error, "CalcParamsFromBootB: SectorsPerCluster corrected: %d", sectorsPerCluster);
    }
    BytesPerClus = static_cast<uint32_t>(sectorsPerCluster * BytesPerSectorBPB);

    // Both fields may count clusters, so BytesPerClus has to be final by now: a value of 1 with
    // 4096-byte clusters gives 4096 bytes. The two calls differ in the largest power of two they
    // accept, 2^12 for records and 2^16 for index blocks.
    const uint64_t recordSize = SizeFromClusterField(LE32(sector + 0x40), BytesPerClus, 12);
    const uint64_t indexSize = SizeFromClusterField(LE32(sector + 0x44), BytesPerClus, 16);
    LogFmt(TLogLevel::Debug, "CalcParamsFromBootB: BytesPerFileRecord= %d (typ. 1024)", recordSize);
    LogFmt(TLogLevel::Debug, "CalcParamsFromBootB: BytesPerIndexBlock= %d (typ. 4096)", indexSize);
    // Record and index buffers are allocated from these sizes: beyond 64 KiB
    // they are damage, not geometry.
    if (!IsMultipleOf512(recordSize) || recordSize > MaxRecordSize) {
        invalid = true;
        BytesPerFileRecord = 4096;
        LogFmt(TLogLevel::Error, "CalcParamsFromBootB: BytesPerFileRecord corrected: %d", BytesPerFileRecord);
    } else {
        BytesPerFileRecord = static_cast<uint32_t>(recordSize);
    }
    if (!IsMultipleOf512(indexSize) || indexSize > MaxRecordSize) {
        invalid = true;
        BytesPerIndexBlock = 4096;
        LogFmt(TLogLevel::Error, "CalcParamsFromBootB: BytesPerIndexBlock corrected: %d", BytesPerIndexBlock);
    } else {
        BytesPerIndexBlock = static_cast<uint32_t>(indexSize);
    }

    uint64_t totalSectors = LE64(sector + 0x28);
    // With no count to go by, the volume is taken to fill the disk. The sector is still marked
    // invalid, so this size is an assumption and not a reading.
    if (totalSectors == 0) {
        invalid = true;
        totalSectors = static_cast<uint64_t>(diskSize) / BytesPerSectorBPB;
        LogFmt(TLogLevel::Error,
               "CalcParamsFromBootB: error: lTotalSectors<=0; corrected to disk.size div BytesPerSectorBPB=%d",
               totalSectors);
    }
    // A sector count whose byte size overflows is damage too.
    if (totalSectors > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / BytesPerSectorBPB) {
        // The limit was tested by dividing the largest offset by the sector size, because
        // multiplying first would already have wrapped around.
        invalid = true;
        totalSectors = static_cast<uint64_t>(diskSize) / BytesPerSectorBPB;
        LogFmt(TLogLevel::Error,
               "CalcParamsFromBootB: error: lTotalSectors<=0; corrected to disk.size div BytesPerSectorBPB=%d",
               totalSectors);
    }
    // The multiplication fits a signed 64-bit value here: a stated count has passed the test
    // above, and a replaced one comes from the disk's own size.
    TotalBytes = static_cast<int64_t>(totalSectors * BytesPerSectorBPB);
    // A difference is only logged and does not make the sector invalid. The backup boot sector
    // lies past the counted sectors, so a disk that holds the volume and its backup is larger than
    // TotalBytes; an image cut short is smaller.
    if (TotalBytes != diskSize)
        LogFmt(TLogLevel::Warning, "CalcParamsFromBootB: warning: TotalSectors*BytesPerSector <> volume.disk.size: %d<>%d",
               TotalBytes, diskSize);

    ClusPerFileRecordMinOneClus = std::max<uint32_t>(1, BytesPerFileRecord / BytesPerClus);
    // Counts whole clusters: bytes at the end that do not fill one belong to no cluster number and
    // cannot be reached through ReadClusters().
    CountOfClusters = TotalBytes / BytesPerClus;
    LogFmt(TLogLevel::Debug,
           "CalcParamsFromBootB: ClusPerFileRecordMinOneClus=%d; totalBytes=%d, totalSectors=%d, countOfClusters=%d",
           ClusPerFileRecordMinOneClus, TotalBytes, totalSectors, CountOfClusters);

    // Both starts are cluster numbers relative to the volume. They are stored as read and have no
    // part in BootSecValid; the range test in ReadClusters() is what refuses numbers outside the
    // volume.
    MetaMftStartLcn = static_cast<int64_t>(LE64(sector + 0x30));
    MetaMftMirrorStartLcn = static_cast<int64_t>(LE64(sector + 0x38));
    LogFmt(TLogLevel::Debug, "CalcParamsFromBootB: MetaMftStartLcn=%d; MetaMftMirrorStartLcn=%d", MetaMftStartLcn,
           MetaMftMirrorStartLcn);

    // One replaced field is enough to make the whole sector invalid, even though the parameters
    // are complete by now.
    BootSecValid = !invalid;
    if (invalid)
        Log(TLogLevel::Error, "CalcParamsFromBootB: boot sector seems to be invalid!");
    else
        OutputValuesToLog();
    return BootSecValid;
}

// Sets a geometry without a boot sector. It keeps BytesPerFileRecord and the sector size but
// resets both $MFT starts to 0, so starts that are known have to be stored after this call, not
// before it.
void TNTFSParams::PrepareParams(uint32_t bytesPerIndexBlock, uint32_t bytesPerClus, int64_t totalBytes)
{
    // BytesPerClus divides the record size and the byte total further down, so a zero has to be
    // replaced before it is stored.
    if (bytesPerClus == 0 || bytesPerClus > 0x10000) {
        LogFmt(TLogLevel::Debug, "Prepareparams: aBytesPerClus=%d is wrong. Correcting to 4096.", bytesPerClus);
        bytesPerClus = 4096;
    }
    BytesPerClus = bytesPerClus;
    BytesPerIndexBlock = bytesPerIndexBlock;
    if (bytesPerIndexBlock == 0 || bytesPerIndexBlock % 512 != 0) {
        BytesPerIndexBlock = 4096;
        LogFmt(TLogLevel::Debug, "PrepareParams: BytesPerIndexBlock=0 corrected to BytesPerIndexBlock=%d",
               BytesPerIndexBlock);
    }
    // Depends on the new cluster size and is worked out again with it: 4096-byte records take 8
    // clusters of 512 bytes, but count as 1 with clusters of 4096 bytes or more.
    ClusPerFileRecordMinOneClus = std::max<uint32_t>(1, BytesPerFileRecord / BytesPerClus);
    MetaMftStartLcn = 0;
    MetaMftMirrorStartLcn = 0;
    TotalBytes = totalBytes;
    CountOfClusters = totalBytes / BytesPerClus;
}

void TNTFSParams::OutputValuesToLog()
{
    LogFmt(TLogLevel::Debug, "OutputValuesToLog: BytesPerSectorBPB=%d, BytesPerClus=%d", BytesPerSectorBPB,
           BytesPerClus);
    LogFmt(TLogLevel::Debug, "OutputValuesToLog: BytesPerIndexBlock=%d, BytesPerFileRecord=%d", BytesPerIndexBlock,
           BytesPerFileRecord);
    LogFmt(TLogLevel::Debug, "OutputValuesToLog: ClusPerFileRecordMinOneClus=%d", ClusPerFileRecordMinOneClus);
    LogFmt(TLogLevel::Debug, "OutputValuesToLog: MetaMftStartLcn=%d, MetaMftMirrorStartLcn=%d", MetaMftStartLcn,
           MetaMftMirrorStartLcn);
    LogFmt(TLogLevel::Debug, "OutputValuesToLog: TotalBytes=%d, CountOfClusters=%d", TotalBytes, CountOfClusters);
}

// ---- TNTFSVolume -------------------------------------------------------------

TNTFSVolume::TNTFSVolume(TDisk* disk, TScanParams* scanParams)
    : TVolume(disk, scanParams), ntfsparams(std::make_unique<TNTFSParams>(disk))
{
    kindCode = kind::NTFS;
    // The parameters already exist, since the initializer list built them from the disk. The size
    // passed is their own, so the call brings the base class into line without setting off
    // PrepareParams().
    setAllocationBlockSize(static_cast<int32_t>(ntfsparams->BytesPerClus));
}

// An exception that left a destructor would end the program, so it is caught and logged here.
// After an earlier unmount() there is nothing left to free.
TNTFSVolume::~TNTFSVolume()
{
    try {
        unmount();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "Destroy: EXCEPTION occured: %s", e.what());
    }
}

// Loads $MFT and what depends on it, unless an earlier mount did so. The base class runs first,
// but its result is replaced in both branches below: success here means that $MFT is at hand. An
// exception counts as a failed mount, and flag_mountSuccess records the outcome either way.
bool TNTFSVolume::mount(bool addRootItem)
{
    bool result = TVolume::mount(addRootItem);
    LogFmt(TLogLevel::Info, "mountFS: volname=%s, diskofs=%d, bytesPerClus=%d, blocksize=%d, addRootItem=%d", name,
           diskOffset, ntfsparams->BytesPerClus, disk ? disk->getBlockSize() : 0, addRootItem ? 1 : 0);
    if (MFT) {
        result = true;
    } else {
        try {
            result = mountFromParameters(addRootItem);
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "mountFS: EXCEPTION occured: %s at address: %p", e.what(),
                   static_cast<const void*>(this));
            result = false;
        }
    }
    LogFmt(TLogLevel::Info, "mountFS: done, allocBlockSize/ClusterSize=%d, result=%d (1=success)",
           getAllocationBlockSize(), result ? 1 : 0);
    setFlag(flag_mountSuccess, result);
    return result;
}

// The steps build on each other: the geometry says where $MFT lies, $MFT is needed to find the
// other records by number, and the cluster bitmap is checked against $MFT's first cluster. Failing
// to get the cluster bitmap or $BadClus does not fail the mount.
bool TNTFSVolume::mountFromParameters(bool addRootItem)
{
    if (!disk) return false;
    // A geometry that a scan rebuilt is taken as it stands.
    bool parametersValid = hasFlag(flag_bsrebuilt);
    if (parametersValid) {
        // No boot sector is read on this path, so the offsets that ReadBootSector() would have
        // stored are set here. The cluster size handed on equals the one in ntfsparams, which
        // keeps the rebuilt $MFT starts from being reset by PrepareParams().
        ntfsparams->BootSectorOfs = diskOffset;
        ntfsparams->BackupBootSectorOfs = BackupBootSectorOffset(diskOffset, ntfsparams->TotalBytes);
        setAllocationBlockSize(static_cast<int32_t>(ntfsparams->BytesPerClus));
    } else {
        parametersValid = ReadBootSector();
    }
    if (!parametersValid || !CreateMFTandVolumeInfo()) return false;
    LogFmt(TLogLevel::Info, "mountFS: $MFT ofs=%d", MFT->Ofs);
    if (!MFT->dataObj || MFT->dataObj->getDataSize() == 0) {
        Log(TLogLevel::Error, "mountFS: $MFT dataobj is empty or size=0");
        return false;
    }
    ReadClusBitmap();
    ReadBadClus();
    if (addRootItem && !rootItem) {
        // Record 5 is the root directory on NTFS. The item takes the volume's name, which
        // CreateMFTandVolumeInfo() may have replaced by the label by now. After release() the item
        // is no longer owned here; unmount() deletes it unless it has gained a parent.
        auto root = TNTFSVolumeItem::CreateFromMFTNo(this, 5, 19);
        root->name = name;
        setRootItem(root.release());
    }
    return true;
}

// Loads the allocation bitmap from record 6, $Bitmap. An exception is logged and goes no further:
// the volume then works without a bitmap, and isAllocationBlockUsed() answers false for its
// clusters.
void TNTFSVolume::ReadClusBitmap()
{
    Log(TLogLevel::Debug, "ReadClusBitmap: entered, reading $Bitmap into memory...");
    if (!clusBitmap.empty()) {
        LogFmt(TLogLevel::Error, "ReadClusBitmap: bitmap has been already read (clusbitmapsize=%d). Exiting.",
               clusbitmapsize);
        return;
    }
    try {
        auto bitmapRecord = TFileRecord::CreateFromMFTNo(this, 6, 19);
        ReadClusBitmapOf(*bitmapRecord);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "ReadClusBitmap: Error reading bitmap, EXCEPTION occured: %s at address: %p",
               e.what(), static_cast<const void*>(this));
    }
    Log(TLogLevel::Debug, "ReadClusBitmap: done");
}

// Fills clusBitmap from the record's data, or leaves it empty where the sizes, the read or the
// contents do not hold up. A bitmap that is already there is kept, so FreeClusBitmap() has to come
// first if it is to be replaced.
void TNTFSVolume::ReadClusBitmapOf(TFileRecord& bitmapRecord)
{
    TAttribute* data = bitmapRecord.isValid() ? bitmapRecord.dataObj : nullptr;
    const int64_t bpc = ntfsparams->BytesPerClus;
    if (!clusBitmap.empty() || !data || bpc <= 0) return;
    // The stated size is held against the volume's need: 1000000 clusters take 125000 bytes, which
    // with 4096-byte clusters round up to 31 clusters, so up to 126976 bytes are accepted.
    const int64_t stated = data->getDataSize();
    // One bit per cluster of the volume, rounded up to a whole cluster of
    // the bitmap; only the bits of the clusters that the disk holds are kept
    // (an image cut short has no others).
    const int64_t volumeBitmap = static_cast<int64_t>(
        DivRoundUp(DivRoundUp(static_cast<uint64_t>(std::max<int64_t>(ntfsparams->CountOfClusters, 0)), 8),
                   static_cast<uint64_t>(bpc)) * static_cast<uint64_t>(bpc));
    const int64_t diskBitmap = static_cast<int64_t>(DivRoundUp(static_cast<uint64_t>(bytesOnDisk() / bpc), 8));
    // The floor of 1 keeps a disk that holds no full cluster from turning a stated bitmap into an
    // empty one. A stated size of 0 still gives 0 and ends the method below.
    const int64_t size = std::min(stated, std::max<int64_t>(diskBitmap, 1));
    // The size is checked whole before it is narrowed.
    if (stated > volumeBitmap) {
        LogFmt(TLogLevel::Error,
               "ReadClusBitmap: clusbitmapsize=%d is more than the %d clusters of the volume need => exiting", stated,
               ntfsparams->CountOfClusters);
        return;
    }
    if (stated > MaxClusBitmapSize) {
        LogFmt(TLogLevel::Error, "ReadClusBitmap: clusbitmapsize=%d > 256MB => exiting", stated);
        return;
    }
    if (size <= 0) return;
    clusbitmapsize = static_cast<uint32_t>(size);
    LogFmt(TLogLevel::Debug, "ReadClusBitmap: clusbitmapsize=%d", clusbitmapsize);
    // A bitmap that is too short is still used. Clusters past its end are answered as not used,
    // and getAllocationBlockEnd() tells where its knowledge stops.
    if (int64_t{clusbitmapsize} * 8 < ntfsparams->CountOfClusters)
        LogFmt(TLogLevel::Warning, "ReadClusBitmap: clusbitmapsize*8 < countofclusters (%d<%d)",
               int64_t{clusbitmapsize} * 8, ntfsparams->CountOfClusters);
    clusBitmap.assign(clusbitmapsize, 0);
    // The count has to be taken just before the read: the difference afterwards shows whether this
    // read, and not an earlier one, met sectors that were given up.
    const int64_t givenUpBefore = disk ? disk->getGivenUpBlockCount() : 0;
    const int64_t read = ReadNonResidentBody(data, clusBitmap.data(), clusbitmapsize, 0, clusbitmapsize, false, false);
    // Bytes that cannot be read would give clusters in use as free, and so
    // deleted files written over as whole: such a bitmap is no allocation.
    // The disk answers a few unreadable sectors with zeros and says so only
    // in its count of blocks given up.
    if (read != size || (disk && disk->getGivenUpBlockCount() != givenUpBefore)) {
        LogFmt(TLogLevel::Error, "ReadClusBitmap: $Bitmap cannot be read whole (%d of %d bytes): not kept", read,
               clusbitmapsize);
        FreeClusBitmap();
        return;
    }
    // The boot sector's cluster and $MFT's first are in use on every
    // volume: a bitmap that gives either as free was zeroed or written over.
    const TAttribute* mftData = MFT && MFT->isValid() ? MFT->dataObj : nullptr;
    // 0 stands for a first cluster that is not known, as with a missing $MFT, resident data or an
    // empty run list. The test below then rests on cluster 0 alone.
    const int64_t mftCluster =
        mftData && !mftData->isResident() && !mftData->getRuns().empty() ? mftData->getRuns().front().lcn : 0;
    if (!isAllocationBlockUsed(0) || (mftCluster > 0 && !isAllocationBlockUsed(mftCluster))) {
        LogFmt(TLogLevel::Error,
               "ReadClusBitmap: $Bitmap gives the boot sector's or $MFT's cluster %d as free: not kept", mftCluster);
        FreeClusBitmap();
    }
}

// Starts a bitmap with just the boot area marked, to be filled through markClustersOf() and
// markClusterRuns(). It refuses to replace a bitmap that is already loaded, and returns false for
// a volume without clusters or one whose bitmap would exceed the size limit.
bool TNTFSVolume::startRebuiltClusBitmap()
{
    const int64_t bpc = ntfsparams->BytesPerClus;
    if (!clusBitmap.empty() || bpc <= 0) return false;
    // Clusters that the geometry counts but the disk does not hold get no bits, so a damaged total
    // cannot blow up the allocation.
    const int64_t clusters = std::min(ntfsparams->CountOfClusters, bytesOnDisk() / bpc);
    const int64_t bytes = (clusters + 7) / 8;
    if (clusters <= 0 || bytes > MaxClusBitmapSize) return false;
    clusBitmap.assign(static_cast<size_t>(bytes), 0);
    clusbitmapsize = static_cast<uint32_t>(bytes);
    // The boot sector and its code ($Boot, 8 KiB) lie at the volume's
    // start on every volume; $Boot's run list names cluster 0 by a zero
    // offset, which reads as a sparse run.
    const int64_t bootClusters = std::min<int64_t>((8192 + bpc - 1) / bpc, clusters);
    // Clusters of 4096 bytes mark bits 0 and 1, clusters of 512 bytes mark 16 bits, and one of
    // 65536 bytes covers the whole area with bit 0. The lowest bit of a byte is its first cluster.
    for (int64_t cluster = 0; cluster < bootClusters; ++cluster)
        clusBitmap[static_cast<size_t>(cluster >> 3)] |= static_cast<uint8_t>(1u << (cluster & 7));
    return true;
}

// Sets the bits from first up to, but not including, last and returns how many were clear before,
// so clusters that files share are counted once. Both ends are cut to the bitmap. With 5 and 80 it
// sets bits 5 to 7 singly, 8 to 71 as one word and 72 to 79 as one byte.
int64_t TNTFSVolume::markClusterRange(std::vector<uint8_t>& bitmap, int64_t first, int64_t last)
{
    const int64_t bits = int64_t{8} * static_cast<int64_t>(bitmap.size());
    int64_t cluster = std::max<int64_t>(first, 0);
    last = std::min(last, bits);
    int64_t marked = 0;
    uint8_t* const bytes = bitmap.data();
    const auto markBit = [&] {
        uint8_t& byte = bytes[static_cast<size_t>(cluster >> 3)];
        const auto bit = static_cast<uint8_t>(1u << (cluster & 7));
        // The old state has to be looked at before the bit is set, or the cluster would never
        // count as newly marked.
        marked += (byte & bit) ? 0 : 1;
        byte |= bit;
        ++cluster;
    };
    // Single bits up to a byte boundary, then whole 64-bit words and bytes:
    // a file of gigabytes is one run of millions of clusters.
    while (cluster < last && (cluster & 7) != 0) markBit();
    // Copying with memcpy is needed because the position is aligned to a byte, not to a 64-bit
    // word. Byte order plays no part: the old bits are only counted, and the new word is all ones.
    for (; last - cluster >= 64; cluster += 64) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + (cluster >> 3), sizeof word);
        marked += 64 - std::popcount(word);
        word = ~uint64_t{0};
        std::memcpy(bytes + (cluster >> 3), &word, sizeof word);
    }
    for (; last - cluster >= 8; cluster += 8) {
        uint8_t& byte = bytes[static_cast<size_t>(cluster >> 3)];
        marked += 8 - std::popcount(static_cast<unsigned>(byte));
        byte = 0xff;
    }
    while (cluster < last) markBit();
    return marked;
}

// Marks the clusters of a record's runs in the loaded bitmap and returns how many were new. An
// invalid record, or no bitmap to mark in, gives 0.
int64_t TNTFSVolume::markClustersOf(const TFileRecord& record)
{
    if (!record.isValid() || clusBitmap.empty()) return 0;
    std::vector<TClusterRun> runs;
    AppendClusterRuns(record, runs);
    return markClusterRuns(runs);
}

int64_t TNTFSVolume::markClusterRuns(const std::vector<TClusterRun>& runs)
{
    const int64_t bits = int64_t{8} * static_cast<int64_t>(clusBitmap.size());
    int64_t marked = 0;
    // The runs together may cover no more clusters than the bitmap has bits. A damaged list that
    // names the same large range over and over therefore stops after one bitmap's worth of work.
    int64_t budget = bits;
    for (const TClusterRun& run : runs) {
        if (budget <= 0) break;
        // Sparse runs carry a negative cluster number and take up no space. With the start known
        // to lie inside the bitmap, bits - run.lcn below is at least 1, and the run's end is never
        // formed from an unchecked length, which could overflow.
        if (run.lcn < 0 || run.lcn >= bits || run.length <= 0) continue;
        const int64_t length = std::min({run.length, bits - run.lcn, budget});
        marked += markClusterRange(clusBitmap, run.lcn, run.lcn + length);
        budget -= length;
    }
    return marked;
}

// Loads record 8, $BadClus, and keeps it only if its $Bad stream is non-resident and not empty.
// ReadClusters() takes a kept record as the sign that there is a list of bad clusters to look up,
// so the record is dropped on every other outcome.
void TNTFSVolume::ReadBadClus()
{
    Log(TLogLevel::Debug, "ReadBadClus: entered, trying to read $BadClus");
    if (FbadClusRecord) {
        Log(TLogLevel::Error, "ReadBadClus: FbadClusRecord has been already read. Exiting.");
        return;
    }
    try {
        FbadClusRecord = TFileRecord::CreateFromMFTNo(this, 8, 19);
        if (FbadClusRecord->isValid()) {
            Log(TLogLevel::Debug, "ReadBadClus: valid $BadClus record found");
            TAttribute* bad = FindAttribute(FbadClusRecord.get(), ntfsattr::Data, 0, 0, "$Bad", false, 0);
            if (!bad || bad->isResident() || bad->getDataSize() == 0) {
                Log(TLogLevel::Debug, "ReadBadClus: $BadClus data attribute is empty!");
                FbadClusRecord.reset();
            } else {
                LogFmt(TLogLevel::Debug, "ReadBadClus: $BadClus data attribute size=%d", bad->getDataSize());
            }
        } else {
            FbadClusRecord.reset();
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "ReadBadClus: Error reading badclus, EXCEPTION occured: %s at address: %p", e.what(),
               static_cast<const void*>(this));
        FbadClusRecord.reset();
    }
    Log(TLogLevel::Debug, "ReadBadClus: done");
}

// Drops everything that was read from the disk but keeps ntfsparams, so the volume can be mounted
// again. recordParentsWalked_ is cleared along with the walk's result; otherwise recordParents()
// would go on answering null after a new mount.
void TNTFSVolume::unmount()
{
    LogFmt(TLogLevel::Debug, "unmount: volume %s", name);
    MFT.reset();
    FbadClusRecord.reset();
    clusBitmap.clear();
    clusbitmapsize = 0;
    MFTBitmap.clear();
    MFTBitmapSz = MFTbitmapszAlloc = 0;
    recordParents_.reset();
    recordParentsWalked_ = false;
    // A root that a result tree took is freed with the tree.
    if (rootItem && !rootItem->parent) delete rootItem;
    rootItem = nullptr;
    Log(TLogLevel::Debug, "unmount: done");
}

// The size is cleared together with the bytes, as both are used as bounds. From here on
// getAllocationBlockEnd() gives 0, and a new bitmap can be read or started.
void TNTFSVolume::FreeClusBitmap()
{
    clusBitmap.clear();
    clusbitmapsize = 0;
}

// Without the $BadClus record ReadClusters() reads marked clusters like others, even with
// SkipBadMarkedClus set.
void TNTFSVolume::FreeClusBitmapAndBadClusRecord()
{
    LogFmt(TLogLevel::Debug, "FreeClusBitmapAndBadClusRecord: volume %s", name);
    FbadClusRecord.reset();
    FreeClusBitmap();
    Log(TLogLevel::Debug, "FreeClusBitmapAndBadClusRecord: done");
}

bool TNTFSVolume::mapFSStructuresToCollection(TRangeCollection& ranges)
{
    if (!MFT || !disk) return false;
    // Ranges are counted in disk blocks with both ends included, so a boot sector at byte 1048576
    // of a disk with 512-byte blocks becomes the range 2048 to 2048.
    const int64_t blockSize = disk->getBlockSize();
    for (int64_t ofs : {ntfsparams->BootSectorOfs, ntfsparams->BackupBootSectorOfs})
        if (ofs != -1) ranges.Add(this, ofs / blockSize, ofs / blockSize);
    MapMFTToCollection(ranges);
    return false;
}

// Adds the disk blocks of $MFT's runs to ranges, going from extent to extent by cluster number
// within the file. The result is true if at least one range was added; an exception ends the walk,
// but the ranges added up to then stay.
bool TNTFSVolume::MapMFTToCollection(TRangeCollection& ranges)
{
    Log(TLogLevel::Info, "MapMFTToCollection: mapping $MFT to TRangeCollection...");
    if (!MFT) {
        LogFmt(TLogLevel::Error, "MapMFTToCollection: $MFT for volume \"%s\" not assigned.", name);
        return false;
    }
    if (!MFT->dataObj) {
        Log(TLogLevel::Error, "MapMFTToCollection: MFT.dataObj=nil");
        return false;
    }
    const int64_t records = MFT->dataObj->getDataSize() / ntfsparams->BytesPerFileRecord;
    LogFmt(TLogLevel::Info, "MapMFTToCollection: MFT of volume \"%s\", diskOffset=%d has %d records", name, diskOffset,
           records);
    if (records == 0) return false;
    int64_t added = 0;
    try {
        const int64_t blockSize = disk->getBlockSize();
        const int64_t bpc = ntfsparams->BytesPerClus;
        // Every extent of $MFT, the ones in extension records included.
        for (int64_t vcn = 0; vcn <= MFT->dataObj->getLastVCN() || vcn == 0;) {
            // Looks up the extent that holds vcn, which may sit in another record than the first.
            // The loop condition lets vcn 0 through in any case, so the first extent is looked up
            // even if the last VCN is below 0.
            TAttribute* extent = FindAttribute(MFT.get(), ntfsattr::Data, 0, vcn, "", false, 0);
            if (!extent || extent->getRuns().empty()) break;
            for (const TRun& run : extent->getRuns()) {
                const int64_t start = clusterDiskOffset(run.lcn);
                // Runs without a place on the disk are left out: sparse ones, those at cluster 0,
                // which is the boot sector's, and those whose byte offset would overflow.
                if (run.lcn <= 0 || run.length == 0 || start < 0) continue;
                const int64_t first = start / blockSize;
                // The end is included, hence the - 1. In a volume at byte 1048576, a run of 64
                // clusters of 4096 bytes at cluster 4 starts at block 2080 of 512 bytes and covers
                // 512 blocks, up to block 2591.
                const int64_t last = first + (int64_t{run.length} * bpc) / blockSize - 1;
                ranges.Add(this, first, last);
                ++added;
            }
            const int64_t next = extent->getLastVCN() + 1;
            // A damaged extent whose last VCN does not lie beyond its start would be looked up
            // again without end, so the walk stops when it gains no ground.
            if (next <= vcn) break;
            vcn = next;
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "MapMFTToCollection: EXCEPTION occured: %s at address: %p", e.what(),
               static_cast<const void*>(this));
    }
    LogFmt(TLogLevel::Info,
           "MapMFTToCollection: mapping $MFT to blocks - done: %d ranges/MFT runs added. Total number of range "
           "entries: %d",
           added, ranges.Count());
    return added > 0;
}

// Gets one bit per $MFT record, set for records in use, and does so once. If $MFT's own bitmap is
// absent, unreadable or gives record 0 as free, the bits are rebuilt from the record headers.
// Sizes that contradict each other give false and leave no bitmap to judge by.
bool TNTFSVolume::LoadMFTBitmap()
{
    if (!MFTBitmap.empty()) return true;
    if (!MFT) {
        Log(TLogLevel::Error, "LoadMFTBitmap: error: $MFT not found!");
        return false;
    }
    const int64_t mftBytes = MFT->dataObj ? MFT->dataObj->getDataSize() : 0;
    // The bitmap is sized from the record count: a $MFT larger than the
    // volume would make it gigabytes.
    if (mftBytes > bytesOnDisk()) {
        LogFmt(TLogLevel::Error, "LoadMFTBitmap: $MFT data size %d is more than the volume holds (%d bytes).", mftBytes,
               bytesOnDisk());
        return false;
    }
    // Has to be set before any of the exits to readRecordUseFromHeaders(), which takes the number
    // of records from here. An incomplete record at the end is not counted.
    MFTEntriesCount = mftBytes / ntfsparams->BytesPerFileRecord;
    // Without its $BITMAP the records' own headers say which are in use:
    // the deleted files are still there to be listed.
    TAttribute* bitmap = FindAttribute(MFT.get(), 0xB0, 0, 0, "", false, 0);
    if (!bitmap || bitmap->getDataSize() <= 0) {
        Log(TLogLevel::Error, "LoadMFTBitmap: error: $MFT record AttributeBitmap not found.");
        return readRecordUseFromHeaders();
    }
    const int64_t dataSize = bitmap->getDataSize();
    const int64_t allocatedSize = bitmap->getAllocatedSize();
    if (allocatedSize < dataSize) {
        LogFmt(TLogLevel::Error, "LoadMFTBitmap: MFTbitmapszAlloc=%d < MFTbitmapsz=%d.", allocatedSize, dataSize);
        return false;
    }
    // One bit per record: bytes past the last record's bit are neither read
    // nor held, whatever sizes the attribute claims.
    const int64_t needed = static_cast<int64_t>(DivRoundUp(static_cast<uint64_t>(MFTEntriesCount), 8));
    // 1000 records need 125 bytes, however many the attribute states. The floor of 1 gives the
    // later look at record 0 a byte to read even when no record was counted.
    const int64_t kept = std::min(dataSize, std::max<int64_t>(needed, 1));
    MFTBitmapSz = static_cast<uint32_t>(kept);
    // The buffer is at least as long as MFTBitmapSz because an allocated size below the data size
    // was refused above. Bytes beyond those read stay 0.
    MFTbitmapszAlloc = static_cast<uint32_t>(std::min(allocatedSize, std::max<int64_t>(needed, 1)));
    MFTBitmap.assign(MFTbitmapszAlloc, 0);
    const int64_t givenUpBefore = disk ? disk->getGivenUpBlockCount() : 0;
    const int64_t read = ReadNonResidentBody(bitmap, MFTBitmap.data(), MFTbitmapszAlloc, 0, MFTBitmapSz, false, false);
    if (read != kept || (disk && disk->getGivenUpBlockCount() != givenUpBefore)) {
        Log(TLogLevel::Error, "LoadMFTBitmap: BlockReadBody for AttributeBitmap failed");
        return readRecordUseFromHeaders();
    }
    // Sizes below the record count are small: the products do not overflow.
    const int64_t bitmapBits = dataSize < needed ? dataSize * 8 : needed * 8;
    LogFmt(TLogLevel::Info,
           "LoadMFTBitmap: MFTEntriesCount=%d <= MFTBitmapSz*8=%d <= MFTbitmapszAlloc*8=%d ; Bitmap looks good!",
           MFTEntriesCount, bitmapBits, int64_t{MFTbitmapszAlloc} * 8);
    // A record past the bitmap's end has no bit: judged free it would let
    // live files pass for deleted ones (and be wiped), so the bitmap is not
    // used at all.
    if (dataSize < needed) {
        LogFmt(TLogLevel::Error,
               "LoadMFTBitmap: MFTEntriesCount=%d > MFTBitmapSz*8=%d. MFT data attribute does not correspond with "
               "bitmap attribute size. Setting MFTBitmap=nil.",
               MFTEntriesCount, bitmapBits);
        // With the bitmap gone isMFTRecordUsed() answers false for any number, so a caller must
        // heed the result of this method before it takes a record for deleted.
        MFTBitmap.clear();
        MFTBitmapSz = MFTbitmapszAlloc = 0;
        return false;
    }
    // Record 0 is $MFT itself, in use on every volume: a bitmap that gives
    // it as free was zeroed or read as zeros, and would pass every live
    // file for a deleted one (and let it be wiped).
    if (!isMFTRecordUsed(0)) {
        Log(TLogLevel::Error, "LoadMFTBitmap: the bitmap gives $MFT's own record as free");
        return readRecordUseFromHeaders();
    }
    return true;
}

// Rebuilds the record bitmap from the in-use flag in each header, reading $MFT in slices. It
// expects MFTEntriesCount to be set and replaces whatever MFTBitmap held. Without records it
// clears the bitmap and returns false.
bool TNTFSVolume::readRecordUseFromHeaders()
{
    const int64_t bytes =
        static_cast<int64_t>(DivRoundUp(static_cast<uint64_t>(std::max<int64_t>(MFTEntriesCount, 0)), 8));
    if (bytes <= 0) {
        MFTBitmap.clear();
        MFTBitmapSz = MFTbitmapszAlloc = 0;
        return false;
    }
    MFTBitmap.assign(static_cast<size_t>(bytes), 0);
    MFTBitmapSz = MFTbitmapszAlloc = static_cast<uint32_t>(bytes);
    // Record 0 is marked without being read, since $MFT is in use by definition. That is why the
    // loop starts at 1 and used starts at 1 as well.
    MFTBitmap[0] = 1;
    // The flags lie in the header, before the attributes: none is parsed.
    // A record that cannot be read has no header to say it is in use and
    // no file to list either.
    int64_t used = 1, givenUp = 0;
    const int64_t window = TMFTSlice::MaxRecords(*this);
    const auto givenUpCount = [this] { return disk ? disk->getGivenUpBlockCount() : 0; };
    for (int64_t first = 1; first < MFTEntriesCount; first += window) {
        const int64_t before = givenUpCount();
        const TMFTSlice slice(*this, first, std::min(window, MFTEntriesCount - first));
        // Comparing the count once per slice keeps the usual case cheap: single records are read
        // again only in slices where the disk gave up on something.
        const bool sliceGivenUp = givenUpCount() != before;
        for (int64_t m = first; m < first + slice.count(); ++m) {
            const std::unique_ptr<TFileRecord> record = slice.record(m, 0);
            if (!record || !record->isInUse()) {
                if (!sliceGivenUp) continue;
                // The zeros the disk gave for sectors it could not read may
                // stand for a record in use: taken as free, its clusters
                // would pass for free ones without a word. Its own read
                // says whether it was one of them.
                const int64_t own = givenUpCount();
                // The record itself is thrown away; what counts is whether reading it raises the
                // count of blocks given up. If the count stands still, the record was read
                // properly and really is not in use.
                TFileRecord::CreateFromMFTNo(this, m, 0);
                if (givenUpCount() == own) continue;
                ++givenUp;
            }
            // Reached by records in use and by unreadable ones alike, so used includes both and
            // the log line below subtracts givenUp. Record 13 is bit 5 of byte 1.
            MFTBitmap[static_cast<size_t>(m / 8)] |= static_cast<uint8_t>(1u << (m % 8));
            ++used;
        }
        if (slice.count() <= 0) break;
    }
    LogFmt(TLogLevel::Warning,
           "Volume \"%s\": the bitmap of its $MFT is lost; of its %d records the headers of %d say they are in use",
           name, MFTEntriesCount, used - givenUp);
    if (givenUp > 0)
        LogFmt(TLogLevel::Warning,
               "Volume \"%s\": %d records of its $MFT cannot be read: taken as in use, none of them is listed as "
               "deleted",
               name, givenUp);
    return true;
}

// The part of the volume that the disk really holds: a volume at 1 MiB that states 100 MiB on an
// image of 51 MiB gives 50 MiB. An offset outside the disk gives 0, and so does a negative total.
int64_t TNTFSVolume::bytesOnDisk() const
{
    const int64_t diskBytes = disk ? disk->getSize() : 0;
    const int64_t fromOffset = diskOffset >= 0 && diskOffset < diskBytes ? diskBytes - diskOffset : 0;
    return std::clamp<int64_t>(ntfsparams->TotalBytes, 0, fromOffset);
}

// Bits are counted from the lowest: record 10 is bit 2 of byte 1. False can also mean that the
// number is negative or that the bitmap does not reach it, so a bitmap should be loaded before the
// answer is relied on.
bool TNTFSVolume::isMFTRecordUsed(int64_t mftNo) const
{
    if (mftNo < 0 || static_cast<uint64_t>(mftNo / 8) >= MFTBitmap.size()) return false;
    return (MFTBitmap[static_cast<size_t>(mftNo / 8)] >> (mftNo % 8)) & 1;
}

bool TNTFSVolume::isOffsetInVolume(int64_t ofs) const
{
    // The volume's extent runs from its offset for TotalBytes bytes, both
    // in bytes of the whole disk.
    if (ofs == -1) return true;
    // Written as a subtraction because diskOffset + TotalBytes could overflow with a damaged
    // total. The first byte past the volume is already outside, and the backup boot sector lies
    // there.
    return ofs >= diskOffset && ofs - diskOffset < ntfsparams->TotalBytes;
}

bool TNTFSVolume::isRecordInVolume(const TFileRecord& record) const
{
    return isOffsetInVolume(record.Ofs);
}

bool TNTFSVolume::isRecordInVolume(const TPooledRecord& record) const
{
    return isOffsetInVolume(record.Ofs);
}

// Turns a cluster number, plus a position inside the cluster, into a byte offset on the disk.
// Cluster 10 of 4096 bytes in a volume at 1048576, position 100, gives 1089636. Negative input,
// such as a sparse run's -1, and any overflow give -1.
int64_t TNTFSVolume::clusterDiskOffset(int64_t lcn, int64_t inCluster) const
{
    int64_t offset = 0;
    if (lcn < 0 || inCluster < 0 || __builtin_mul_overflow(lcn, int64_t{ntfsparams->BytesPerClus}, &offset) ||
        __builtin_add_overflow(offset, diskOffset, &offset) || __builtin_add_overflow(offset, inCluster, &offset))
        return -1;
    return offset;
}

// The way back from clusterDiskOffset(): given where a cluster was found, it tells where its
// volume must start. Cluster 10 of 4096 bytes found at byte 1089536 puts the start at 1048576. A
// start before the disk's first byte gives -1.
int64_t TNTFSVolume::volumeOffsetOfCluster(int64_t byteOffset, int64_t lcn, uint32_t bpc)
{
    int64_t clusterBytes = 0, offset = 0;
    if (lcn < 0 || __builtin_mul_overflow(lcn, int64_t{bpc}, &clusterBytes) ||
        __builtin_sub_overflow(byteOffset, clusterBytes, &offset) || offset < 0)
        return -1;
    return offset;
}

// Finds the record that continues a base record. On a volume with a readable $MFT the number is
// enough; on one put together from carved records, the candidates in the pool are tried. The
// caller on that path gets a record object even if nothing fits, and has to ask isValid().
std::unique_ptr<TFileRecord> TNTFSVolume::loadExtensionRecord(int64_t baseMFTNo, uint64_t reference, uint32_t options)
{
    const int64_t mftNo = MFTNumberOf(reference);
    if (!hasFlag(flag_fromCarvedRecords) || !recordPools) return TFileRecord::CreateFromMFTNo(this, mftNo, options);
    // The pool may hold several carved copies of a number: those of other
    // volumes (every volume numbers its records alike) and stale ones that
    // an older file left; the copy in this volume whose header names the
    // same base record, and the sequence number where the reference has
    // one, is the extension.
    const uint16_t sequence = static_cast<uint16_t>(reference >> 48);
    std::unique_ptr<TFileRecord> found;
    recordPools->recordPoolExtMFTNo.forEach(baseMFTNo, [&](const TPooledRecord* pooled) {
        // What the pool already knows is compared first, so that copies with another number, place
        // or size cost no disk read. Returning true passes on to the next copy.
        if (pooled->MFTNo != mftNo || pooled->Ofs < 0 || !isRecordInVolume(*pooled) ||
            pooled->recordSize != ntfsparams->BytesPerFileRecord)
            return true;
        auto record = TFileRecord::CreateFromDiskOfs(this, pooled->Ofs, options, mftNo);
        // The pool's entry is not proof enough: the header just read has to name the same base
        // record. A sequence of 0 in the reference means there is none to compare, so any sequence
        // is accepted then.
        if (!record->isValid() || !record->baseRecordCont || record->baseRecordCont->MFTNo != baseMFTNo ||
            (sequence != 0 && record->SequenceNumber != sequence))
            return true;
        found = std::move(record);
        return false;
    });
    if (found) return found;
    LogFmt(TLogLevel::Debug, "MFT record %d: no carved extension record %d (sequence %d) in the pool", baseMFTNo, mftNo,
           sequence);
    auto missing = std::make_unique<TFileRecord>(this);
    missing->MFTNo = mftNo;
    missing->setValid(false);
    return missing;
}

// Walks the volume on first use and hands out the same result until unmount() frees it. The result
// stays owned by the volume and is null before $MFT is loaded and for carved volumes, which have
// no $MFT to walk.
const TRecordParents* TNTFSVolume::recordParents()
{
    std::lock_guard guard(lock_);
    if (!recordParentsWalked_ && MFT && !hasFlag(flag_fromCarvedRecords)) {
        // Set before the walk, so that a walk that throws or finds nothing is not repeated on
        // every call.
        recordParentsWalked_ = true;
        recordParents_ = TRecordParents::Walk(*this);
    }
    return recordParents_.get();
}

// Two records count as the same when name and parent directory agree. A parent of 0 is refused
// because record 0 is $MFT, not a directory; without that test, files with no usable parent would
// match by name alone.
bool TNTFSVolume::isSameRecord(const TFileRecord& a, const TFileRecord& b)
{
    return a.isValid() && b.isValid() && a.getFileName() == b.getFileName() &&
           a.getParentMFTNo() == b.getParentMFTNo() && a.getParentMFTNo() != 0;
}

// The same rule applied to a pooled entry, whose validity is a status bit and whose name and
// parent were stored with it, so the pooled record need not be read again.
bool TNTFSVolume::isSameRecord(const TFileRecord& read, const TPooledRecord& pooled)
{
    return read.isValid() && (pooled.fStatus & TPooledRecord::stValid) && read.getFileName() == pooled.name &&
           read.getParentMFTNo() == pooled.ParentMFTNo && pooled.ParentMFTNo != 0;
}

// Keeps ntfsparams in step with the base class. PrepareParams() also resets the $MFT starts, which
// is why it runs only if the size really changes: passing the current size leaves the geometry
// alone.
void TNTFSVolume::setAllocationBlockSize(int32_t size)
{
    TVolume::setAllocationBlockSize(size);
    if (ntfsparams && static_cast<uint32_t>(size) != ntfsparams->BytesPerClus)
        ntfsparams->PrepareParams(ntfsparams->BytesPerIndexBlock, static_cast<uint32_t>(size), ntfsparams->TotalBytes);
}

// Cluster 21 is bit 5 of byte 2. False covers more than free clusters: a missing bitmap, a
// negative number or one past the end give it too, so callers that need certainty compare with
// getAllocationBlockEnd() first.
bool TNTFSVolume::isAllocationBlockUsed(int64_t block)
{
    if (clusBitmap.empty() || block < 0) return false;
    if (static_cast<uint64_t>(block >> 3) >= clusbitmapsize || static_cast<uint64_t>(block >> 3) >= clusBitmap.size())
        return false;
    return (clusBitmap[static_cast<size_t>(block >> 3)] >> (block & 7)) & 1;
}

int64_t TNTFSVolume::getAllocationBlockEnd()
{
    if (clusBitmap.empty()) return 0;
    const uint64_t bytes = std::min<uint64_t>(clusbitmapsize, clusBitmap.size());
    // The last byte may have bits to spare: 1001 clusters need 126 bytes, which hold 1008 bits,
    // and the end is still 1001. The end itself is not included.
    return std::min<int64_t>(getTotalClusterCount(), static_cast<int64_t>(8 * bytes));
}

int64_t TNTFSVolume::getTotalClusterCount()
{
    if (!ntfsparams || ntfsparams->BytesPerClus == 0) return 0;
    return ntfsparams->CountOfClusters;
}

// Reads the sector at the volume's start and lets CalcParamsFromBootB() fill ntfsparams from it.
// With an invalid sector the corrected values are still stored and passed on, but the result is
// false and flag_bsondisk is not set here.
bool TNTFSVolume::ReadBootSector()
{
    if (!disk) return false;
    // At least one full disk block is read, even if the boot sector is smaller; only the sector's
    // own bytes are copied out of it.
    const uint32_t blockSize = std::max<uint32_t>(disk->getBlockSize(), NTFSBootSectorSize);
    std::vector<uint8_t> block(blockSize);
    if (!disk->read(blockSize, block.data(), diskOffset)) {
        Log(TLogLevel::Error, "mountFS: error reading bootsector");
        return false;
    }
    std::memcpy(ntfsparams->BootSector.data(), block.data(), NTFSBootSectorSize);
    const bool valid = ntfsparams->CalcParamsFromBootB();
    if (valid)
        setFlag(flag_bsondisk, true);
    else
        Log(TLogLevel::Error, "mountFS: bootsec is invalid");
    ntfsparams->BootSectorOfs = diskOffset;
    // Needs the TotalBytes that was just read, so it has to follow CalcParamsFromBootB(). The
    // cluster size set next is the one already in ntfsparams, so the $MFT starts just read are not
    // reset.
    ntfsparams->BackupBootSectorOfs = BackupBootSectorOffset(diskOffset, ntfsparams->TotalBytes);
    setAllocationBlockSize(static_cast<int32_t>(ntfsparams->BytesPerClus));
    return valid;
}

// Loads record 0, $MFT, which decides the result, and then record 3, $Volume, for the label and
// version. Trouble with $Volume is only logged, as files can be listed without a label. If record
// 0 is invalid, MFT is reset so that a later mount() tries again.
bool TNTFSVolume::CreateMFTandVolumeInfo()
{
    Log(TLogLevel::Info, "CreateMFTandVolumeInfo - entered");
    bool result = false;
    try {
        if (!MFT) MFT = TFileRecord::CreateFromMFTNo(this, 0, 19);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "CreateMFTandVolumeInfo: EXCEPTION occured: %s at address: %p ", e.what(),
               static_cast<const void*>(this));
        MFT.reset();
        return false;
    }
    if (!MFT || !MFT->isValid()) {
        LogFmt(TLogLevel::Error, "CreateMFTandVolumeInfo: MFT.isValid=%d, MFT.AttributeError=%d",
               MFT && MFT->isValid() ? 1 : 0, MFT ? MFT->AttributeError : 0);
        MFT.reset();
    } else {
        result = true;
        try {
            auto volumeRecord = TFileRecord::CreateFromMFTNo(this, 3, 19);
            if (!volumeRecord->isValid()) Log(TLogLevel::Error, "CreateMFTandVolumeInfo: $Volume file is invalid!");
            // The cast gives null both for an attribute that is absent and for one of another
            // type, so the single test below covers both cases.
            auto* volumeName = dynamic_cast<TAttributeVolumeName*>(
                FindAttribute(volumeRecord.get(), ntfsattr::VolumeName, 0, 0, "", false, 0));
            if (volumeName) {
                name = volumeName->volumeName;
                label_ = volumeName->volumeName;
                LogFmt(TLogLevel::Info, "CreateMFTandVolumeInfo: VolumeName is: %s", name);
            } else {
                Log(TLogLevel::Error, "CreateMFTandVolumeInfo: $Volume file attributeVolumeName is NIL!");
            }
            auto* information = dynamic_cast<TAttributeVOLUMEINFORMATION*>(
                FindAttribute(volumeRecord.get(), ntfsattr::VolumeInformation, 0, 0, "", false, 0));
            if (information) {
                LogFmt(TLogLevel::Info, "CreateMFTandVolumeInfo: Volume MajorVersion: %d, MinorVersion: %d, flags: %d",
                       information->majorVersion, information->minorVersion, information->volumeFlags);
                if (information->volumeFlags & 1)
                    Log(TLogLevel::Info,
                        "CreateMFTandVolumeInfo: volume dirty flag is set. Run chkdsk /f or restart Windows to fix this "
                        "problem.");
            } else {
                Log(TLogLevel::Error, "CreateMFTandVolumeInfo: $Volume file attributeVolumeInformation is NIL!");
            }
        } catch (const std::exception& e) {
            ExceptionCaught(e);
        }
    }
    LogFmt(TLogLevel::Info, "CreateMFTandVolumeInfo: result=%d", result ? 1 : 0);
    return result;
}

// Checks a cluster read before any byte moves: the buffer must hold it and the range must lie
// inside the volume. The read then goes straight to the disk, or round the marked clusters if
// there is a list of them. Failures give false and a log line, except for lack of memory, which is
// thrown on.
bool TNTFSVolume::ReadClusters(uint32_t count, void* buffer, int64_t lcn, uint32_t bufSize, TClusterUse use)
{
    const uint32_t bpc = ntfsparams->BytesPerClus;
    // Computed in 64 bits, since the count times the cluster size can exceed 32 bits and would
    // then seem to fit the buffer.
    const uint64_t bytes = uint64_t{count} * bpc;
    if (bytes > bufSize) {
        LogFmt(TLogLevel::Error, "Error: bufsize < bytestoread (%d<%d)", bufSize, bytes);
        return false;
    }
    // Clusters before the volume or past its end are refused; so is a
    // cluster whose byte offset would not fit the 64-bit disk offset.
    if (lcn < 0 || lcn > ntfsparams->CountOfClusters - int64_t{count}) {
        int64_t end = 0;
        // The sum is needed for the message only. The test above subtracts the count from the
        // cluster total instead, so it cannot overflow even with a huge lcn.
        if (__builtin_add_overflow(lcn, int64_t{count}, &end)) end = std::numeric_limits<int64_t>::max();
        LogFmt(TLogLevel::Error, "Error: lcn+clustoread > CountOfClusters (%d>%d)", end, ntfsparams->CountOfClusters);
        return false;
    }
    if (count == 0) return true;
    auto* target = static_cast<uint8_t*>(buffer);
    if (SkipBadMarkedClus && FbadClusRecord) return readSkippingBadClusters(count, target, lcn, use);
    try {
        return readClustersFromDisk(count, target, lcn, use);
    } catch (const std::exception& e) {
        // A read that found no memory is no unreadable cluster: the
        // operation ends and says why, instead of going on with less.
        if (IsOutOfMemory(e)) throw;
        LogFmt(TLogLevel::Error, "EXCEPTION occured: %s at address: %p (LCN %d, count %d)", e.what(),
               static_cast<const void*>(this), lcn, count);
        return false;
    }
}

// Reads a checked range in whole blocks where clusters line up with the disk's blocks, and by
// bytes otherwise. The use matters on the block path alone; it picks between readBlocksOnce() and
// readBlocks().
bool TNTFSVolume::readClustersFromDisk(uint32_t count, uint8_t* buffer, int64_t lcn, TClusterUse use)
{
    const uint32_t bpc = ntfsparams->BytesPerClus;
    uint64_t bytes = uint64_t{count} * bpc;
    int64_t offset = clusterDiskOffset(lcn);
    // The range's end must have a disk offset too: the byte read steps to it.
    if (offset < 0 || clusterDiskOffset(lcn + count) < 0) return false;
    const uint32_t blockSize = disk->getBlockSize();
    // Clusters of 512 bytes on a disk with 4096-byte blocks take the byte path, and so does a
    // volume that starts at byte 512 of such a disk: shifting its offset would drop the remainder
    // and read from the wrong place.
    if (blockSize > bpc || (static_cast<uint64_t>(offset) & disk->getBlockSizeMask()) != 0) {
        // The byte read moves at most MaxByteTransfer bytes per call.
        while (bytes > 0) {
            const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(bytes, TDisk::MaxByteTransfer));
            if (!disk->read(piece, buffer, offset)) return false;
            buffer += piece;
            offset += piece;
            bytes -= piece;
        }
        return true;
    }
    const uint32_t shift = disk->getBlockSizeShift();
    const auto blocks = static_cast<uint32_t>(bytes >> shift);
    return use == TClusterUse::FileData ? disk->readBlocksOnce(blocks, buffer, offset >> shift)
                                        : disk->readBlocks(blocks, buffer, offset >> shift);
}

// Looks up all clusters first and reads the range in one go if none is marked. Otherwise it goes
// cluster by cluster and fills the gaps with zeros, so that the data after a bad cluster keeps its
// place in the buffer.
bool TNTFSVolume::readSkippingBadClusters(uint32_t count, uint8_t* buffer, int64_t lcn, TClusterUse use)
{
    // In $Bad, VCN and LCN coincide: a real (non-sparse) run covers bad
    // clusters.
    const uint32_t bpc = ntfsparams->BytesPerClus;
    // Tells whether $Bad marks a cluster, while known tells whether it has a run for the cluster
    // at all. A sparse run, with -1 as its start, is the normal answer for a good cluster.
    auto badAt = [&](int64_t cluster, bool& known) {
        TAttribute* bad = FindAttribute(FbadClusRecord.get(), ntfsattr::Data, 0, cluster, "$Bad", false, 0);
        int64_t runLcn = 0, base = 0;
        uint32_t runLength = 0;
        int32_t runPos = 0;
        known = bad && FindRunForVCN(bad, runLcn, runLength, cluster, runPos, base);
        return known && runLcn != -1;
    };
    bool anyBad = false;
    for (uint32_t i = 0; i < count && !anyBad; ++i) {
        bool known = false;
        anyBad = badAt(lcn + i, known);
    }
    if (!anyBad) return readClustersFromDisk(count, buffer, lcn, use);
    LogFmt(TLogLevel::Error, "ntfs bad cluster in block-request at LCN %d ClusToRead %d", lcn, count);
    // Every cluster that was read must have been read; one that is marked
    // bad, or all of them, answers zeros.
    bool anyRead = false;
    bool allRead = true;
    for (uint32_t i = 0; i < count; ++i) {
        bool known = false;
        uint8_t* cluster = buffer + uint64_t{i} * bpc;
        if (badAt(lcn + i, known) || !known) {
            std::memset(cluster, 0, bpc);
        } else {
            anyRead = true;
            if (!readClustersFromDisk(1, cluster, lcn + i, use)) allRead = false;
        }
    }
    // With 8 clusters of which one is marked and the others can be read, the result is true and
    // the buffer has one cluster of zeros. If no cluster was read at all the result is false, so a
    // buffer of mere zeros does not pass for data.
    return anyRead && allRead;
}

// ---- Scratch buffers -----------------------------------------------------------

TNTFSVolume::TScratch::TScratch(TNTFSVolume& volume) : volume_(volume), guard_(volume.lock_)
{
    // The guard took the volume's lock in the initializer list, so the list of spares may be
    // touched here. Reusing a buffer saves an allocation for each cluster read.
    if (!volume.spareScratch_.empty()) {
        buffer_ = std::move(volume.spareScratch_.back());
        volume.spareScratch_.pop_back();
    }
    // A reused buffer keeps its old bytes, so its contents mean nothing until they are written.
    // The resize is needed for new buffers and for spares from before a change of the cluster
    // size.
    buffer_.resize(volume.ntfsparams->BytesPerClus);
}

TNTFSVolume::TScratch::~TScratch()
{
    // Members are destroyed after this body has run, so the lock is still held while the buffer
    // goes back to the list.
    volume_.spareScratch_.push_back(std::move(buffer_));
}

}  // namespace vestrel
