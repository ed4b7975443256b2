// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/diskinfowindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <exception>
#include <mutex>

#include "browsers/diskname.h"
#include "browsers/guardedslot.h"
#include "browsers/propertieswindow.h"
#include "browsers/toolwindowmanners.h"
#include "core/byteorder.h"
#include "core/filetimes.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/texts.h"
#include "disks/badblocks.h"
#include "disks/blockdevicedisk.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "filesystems/exfatvolume.h"
#include "filesystems/ext2volume.h"
#include "filesystems/fat.h"
#include "filesystems/hfsvolume.h"
#include "filesystems/isovolume.h"
#include "ntfs/ntfsrecordpool.h"
#include "ntfs/ntfsvolume.h"

namespace vestrel {

namespace {

// Gathers what is known of one disk, its partitions and the file systems on them as name and value
// pairs, and fills a grid with them. build describes the disk first and then its partitions,
// mounting the volumes one after another and freeing each before the next mount. ShowDiskInfo runs
// build on a thread that leaves the rows in a shared TFillResult and queues a call to the window;
// that call or waitForFill, whichever comes first, takes them to showRows. The worker uses the
// disk and the mounter without a lock taken here, so whoever replaces either must join the worker
// first, as SetDisk does.
std::string Decimal(uint64_t value) { return std::to_string(value); }
std::string Signed(int64_t value) { return std::to_string(value); }
std::string Flag(bool value) { return value ? "1" : "0"; }

QString Text(std::string_view key) { return QString::fromStdString(vestrel::tr(key)); }

// What kind of disk a user sees: an image file, a RAID set, a partition or
// the drive's own kind.
std::string DiskKindText(TDisk* disk)
{
    // The class is tested before the reported type, so an image of an optical disc is named an
    // image and not an optical disk. The pointer must not be null: the casts would merely fail on
    // it, but getDiskType is then called through it.
    if (dynamic_cast<TImageDisk*>(disk)) return vestrel::tr("diskinfo_kind_image");
    if (dynamic_cast<TRAIDDisk*>(disk)) return vestrel::tr("diskinfo_kind_raid");
    if (dynamic_cast<TPartition*>(disk)) return vestrel::tr("diskinfo_kind_partition");
    switch (disk->getDiskType()) {
    case dtRemovable: return vestrel::tr("diskinfo_kind_removable");
    case dtCD_DVD: return vestrel::tr("diskinfo_kind_optical");
    case dtFixed: return vestrel::tr("diskinfo_kind_fixed");
    default: return vestrel::tr("diskinfo_kind_unknown");
    }
}

std::string SizeWithBytes(int64_t size)
{
    // A negative size would turn into a huge number in the unsigned cast, so it is raised to 0
    // first: -1 shows as 0 bytes instead of 18446744073709551615.
    const uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(size, 0));
    return vestrel::trFmt("diskinfo_sizebytes", SizeToText(bytes), std::to_string(bytes));
}

}  // namespace

// Takes exactly count bytes and does not stop at a NUL, because descriptor fields have a fixed
// width and no terminator. The three bytes 'C', 'D', 0 come back as "CD" and one blank, so the
// text keeps its length of 3. The caller guarantees that count bytes can be read.
std::string FixedText(const uint8_t* bytes, size_t count)
{
    std::string text(reinterpret_cast<const char*>(bytes), count);
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

// ---- TDiskInfoRows ----------------------------------------------------------

TDiskInfoRows::TDiskInfoRows(TRecoveryMounter& mounter, bool internals) : mounter_(mounter), internals_(internals) {}

// The key is translated here, so callers pass the bare key, while the value goes in as it stands
// and must already be display text.
void TDiskInfoRows::add(const std::string& key, const std::string& value) { rows_.emplace_back(vestrel::tr(key), value); }

// Keeps the test for internals out of the callers where single rows of a shared block differ. The
// value is worked out before the call, also when the row is then dropped, so its expression has to
// be valid in both modes.
void TDiskInfoRows::internal(const std::string& key, const std::string& value)
{
    if (internals_) add(key, value);
}

// Starts from an empty list, so one object can be built again for another disk. With a null disk
// the title row alone is left, which showRows turns into an empty grid. Since rows are appended as
// they are found, an exception in the middle leaves the earlier ones in place for the worker to
// deliver.
void TDiskInfoRows::build(TDisk* disk)
{
    rows_.clear();
    rows_.emplace_back();  // the title row
    if (!disk) return;
    // The two sets of disk rows exclude each other. addUserDiskRows brings its own image name and
    // bad block rows, so addDeviceRows is not called beside it, which would show them twice.
    if (internals_) {
        addDiskRows(disk);
        addDeviceRows(disk);
    } else {
        addUserDiskRows(disk);
    }
    addVolumeRows(disk);
    addSeparator();
    const uint32_t count = disk->getPartitionCount();
    // This row is written for a count of 0 as well. Such a disk ends with a separator, the row
    // with 0 and the closing empty row.
    add("diskinfo_numberofPartitions", Decimal(count));
    for (uint32_t i = 0; i < count; ++i) {
        TDisk* partition = disk->getPartition(i);
        // Partitions are numbered from 0 as getPartition counts them, so a disk with two
        // partitions lists 0 and 1.
        add("diskinfo_partitionNo", Decimal(i));
        add("diskinfo_name", partition->getName());
        internal("diskinfo_id", partition->getID());
        internal("diskinfo_parentBaseBlock", Decimal(partition->getParentBaseBlock()));
        // First and last block belong to TPartition, not to the TDisk interface, so a partition
        // object of another class goes without these two rows.
        if (auto* window = dynamic_cast<TPartition*>(partition)) {
            add("diskinfo_FirstBlock", Decimal(window->getFirstBlock()));
            add("diskinfo_LastBlock", Decimal(window->getLastBlock()));
        }
        if (!internals_) add("diskinfo_partsize", SizeWithBytes(partition->getSize()));
        // Mounts the partition by itself, apart from the mount of the whole disk above. If no file
        // system is found it adds nothing, and the separator follows directly on the partition's
        // own rows.
        addVolumeRows(partition);
        addSeparator();
    }
    // The grid always ends with one empty row.
    addSeparator();
}

// The short view leaves out what has nothing to say: an empty path, interface or mount point, an
// unknown partition kind and a bad block count of 0 give no row. The error counter is shown even
// at 0.
void TDiskInfoRows::addUserDiskRows(TDisk* disk)
{
    add("diskinfo_name", DiskDisplayName(*disk));
    add("diskinfo_kind", DiskKindText(disk));
    // An image is located by its file name and another disk by its device path, so at most one of
    // the two rows appears, even if an image also reports a device path.
    if (auto* image = dynamic_cast<TImageDisk*>(disk))
        add("diskinfo_imagefilename", image->getFileName());
    else if (!disk->getDevicePath().empty())
        add("diskinfo_devicepath", disk->getDevicePath());
    if (!disk->getInterface().empty()) add("diskinfo_interface", disk->getInterface());
    add("diskinfo_disksize", SizeWithBytes(disk->getSize()));
    add("diskinfo_blocksize", Decimal(disk->getBlockSize()));
    // The kind a partition table gives a partition; a whole disk has none.
    if (disk->getPartitionKind() != pkUnknown) add("diskinfo_parttype", PartitionKindName(disk->getPartitionKind()));
    if (!disk->getMountPoint().empty()) add("diskinfo_mountpoint", disk->getMountPoint());
    add("diskinfo_errorcounter", Decimal(disk->getErrorCounter()));
    if (disk->getBadBlocks().getCount() > 0) add("diskinfo_badblockcount", Decimal(disk->getBadBlocks().getCount()));
}

// Unlike the short view this one writes empty and zero values too, so the same properties appear
// for different disks and two dumps can be compared line by line. The one row that depends on a
// condition is the class of the filtered disk.
void TDiskInfoRows::addDiskRows(TDisk* disk)
{
    add("diskinfo_name", disk->getName());
    add("diskinfo_id", disk->getID());
    add("diskinfo_disktype", DiskTypeName(disk->getDiskType()));
    add("diskinfo_parttype", PartitionKindName(disk->getPartitionKind()));
    add("diskinfo_disksize", SizeToText(static_cast<uint64_t>(disk->getSize())));
    add("diskinfo_diskbytesize", Decimal(disk->getSize()));
    add("diskinfo_blockcount", Decimal(disk->getBlockCount()));
    add("diskinfo_blocksize", Decimal(disk->getBlockSize()));
    add("diskinfo_ParentBaseBlock", Decimal(disk->getParentBaseBlock()));
    add("diskinfo_physicalblockofs", Decimal(disk->getPhysicalBlockOfs()));
    add("diskinfo_physicalblocksize", Decimal(disk->getPhysicalBlockSize()));
    add("diskinfo_devicepath", disk->getDevicePath());
    add("diskinfo_mountpoint", disk->getMountPoint());
    add("diskinfo_interface", disk->getInterface());
    const bool filtered = disk->getFilteredDisk() != nullptr;
    add("diskinfo_isfilteredDisk", Flag(filtered));
    // A filter stands in front of the real disk, so the class name is taken from the unfiltered
    // disk behind it.
    if (filtered) add("diskinfo_FilteredDiskType", GetDiskClassName(disk->getUnfilteredDisk()));
    add("diskinfo_lockcount", Decimal(disk->getLockCount()));
    add("diskinfo_lost", Flag(disk->isLost()));
    add("diskinfo_iswholePhysicalDisk", Flag(disk->isWholePhysicalDisk()));
    add("diskinfo_errorcounter", Decimal(disk->getErrorCounter()));
    add("diskinfo_filesystemoffset", Decimal(disk->getFileSystemOffset()));
    add("diskinfo_AutoAddBadBlocks", Flag(disk->AutoAddBadBlocks));
    add("diskinfo_AutoSkipBadBlocks", Flag(disk->AutoSkipBadBlocks));
    add("diskinfo_FastBadBlockSkipping", Flag(disk->FastBadBlockSkipping));
}

// Adds what belongs to the concrete class of the disk. The casts are separate tests and not a
// chain, and a class that matches none of them gets the bad block count alone.
void TDiskInfoRows::addDeviceRows(TDisk* disk)
{
    add("diskinfo_badblockcount", Decimal(disk->getBadBlocks().getCount()));
    if (auto* device = dynamic_cast<TWinDisk*>(disk)) {
        add("diskinfo_UseIOCTLscsi", Flag(device->UseIOCTLscsi));
        add("diskinfo_Authorize", Flag(device->Authorize));
        // Locked: held open for writing with the device claimed; mounted:
        // the system has it mounted somewhere.
        add("diskinfo_Locked", Flag(device->isClaimed()));
        add("diskinfo_Mounted", Flag(!device->getMountPoint().empty()));
        add("diskinfo_IsSystemVolume", Flag(device->IsSystemVolume));
        add("diskinfo_ContainsPageFile", Flag(device->ContainsPageFile));
    }
    if (auto* image = dynamic_cast<TImageDisk*>(disk)) add("diskinfo_imagefilename", image->getFileName());
    if (auto* raid = dynamic_cast<TRAIDDisk*>(disk)) {
        add("diskinfo_RaidProductID", raid->productID);
        // A reference into the RAID disk, not a copy, so the disk has to stay alive and its
        // parameters unchanged while these rows are written on the worker.
        const TRAIDParameters& params = raid->getParameters();
        const int32_t count = params.getDiskCount();
        add("diskinfo_RaidType", RAIDTypeName(params.raidType));
        add("diskinfo_RaidNumOfRotDisks", Decimal(count));
        std::string order;
        std::string firstSectors;
        // Both lists run over the same member positions, so the n-th first sector belongs to the
        // n-th entry of the order. Each entry brings its own comma and blank, also the last: the
        // order 2, 0, 1 is shown as "2, 0, 1, ".
        for (int32_t i = 0; i < count; ++i) {
            order += std::to_string(params.diskOrder[i]) + ", ";
            firstSectors += Signed(params.getFirstSector(i)) + ", ";
        }
        add("diskinfo_RaidRotationTranslation", order);
        add("diskinfo_RaidStripeSectors", Decimal(static_cast<uint32_t>(params.stripeSectors)));
        add("diskinfo_RaidParityRotation", ParityRotationName(params.parityRotation));
        add("diskinfo_RaidFirstSectors", firstSectors);
        add("diskinfo_ParityCheckCount", Decimal(raid->getParityChecks()));
        add("diskinfo_ParityCheckFailures", Decimal(raid->getParityMismatches()));
    }
}

std::unique_ptr<TVolume> TDiskInfoRows::aDisk(TDisk* disk, TFileSystemType& fsType)
{
    // Set before the null test, so the caller gets a defined type on the early return as well and
    // not whatever the variable held before.
    fsType = TFileSystemType::None;
    std::unique_ptr<TVolume> volume;
    if (!disk) return volume;
    LogFmt(TLogLevel::Info, "TFormDiskInfo.aDisk: %s", disk->getName());
    // The result of automount decides just the log line. Callers learn from the returned pointer
    // whether there is a volume, and they own it.
    if (mounter_.automount(disk, false, fsType, volume))
        LogFmt(TLogLevel::Info, "TFormDiskInfo.aDisk: %s successfully mounted", disk->getName());
    return volume;
}

// Serves the whole disk and its partitions alike. A null disk or one without a file system adds no
// row, not even a heading. Mounting reads the medium, so this can take long and can throw; the
// exception passes through build to the worker, which then delivers the rows collected up to that
// point.
void TDiskInfoRows::addVolumeRows(TDisk* disk)
{
    if (!disk) return;
    Log(TLogLevel::Info, "TFormDiskInfo.ShowVolumeInfo");
    TFileSystemType fsType = TFileSystemType::None;
    // Freed when this returns, also when a row raises.
    std::unique_ptr<TVolume> volume = aDisk(disk, fsType);
    if (!volume) return;
    add("diskinfo_volumename", volume->name);
    add("diskinfo_volumefs", FileSystemTypeName(fsType));
    // A volume may have no disk set, so the pointer is tested before its name is read. This cannot
    // be left to internal(), because its argument would be evaluated before the mode is looked at.
    if (internals_ && volume->disk) add("diskinfo_volumedisk", volume->disk->getName());
    add("diskinfo_volumeallocblocksize", Decimal(static_cast<uint32_t>(volume->getAllocationBlockSize())));
    internal("diskinfo_volumeDiskOffset", Signed(volume->diskOffset));
    internal("diskinfo_volumeFirstAllocBlockOfs", Decimal(volume->firstAllocBlockOfs));
    internal("diskinfo_volumeUseMarkerBitmap", Flag(volume->markReads));
    // The detailed view hands over to addKindRows and leaves here. Falling through would repeat
    // rows such as the FAT type and the cluster count.
    if (internals_) {
        addKindRows(volume.get());
        return;
    }
    // Of each kind, what says how large it is and how it was made.
    if (auto* fat = dynamic_cast<TFATVolume*>(volume.get())) {
        add("diskinfo_FATType", FatTypeName(fat->fatType()));
        add("diskinfo_FATClusterCount", Decimal(fat->ClusterCount));
    } else if (auto* ntfs = dynamic_cast<TNTFSVolume*>(volume.get()); ntfs && ntfs->ntfsparams) {
        add("diskinfo_NTFSCountOfClusters", Signed(ntfs->ntfsparams->CountOfClusters));
    } else if (auto* hfs = dynamic_cast<THFSVolume*>(volume.get())) {
        add("diskinfo_HFSAllocBlockCount", Decimal(hfs->AllocBlockCount));
    } else if (auto* ext2 = dynamic_cast<TEXT2Volume*>(volume.get())) {
        add("diskinfo_EXT2blockcount", Decimal(ext2->blockcount));
        add("diskinfo_EXT2InodesCount", Decimal(ext2->InodesCount));
    }
}

// Picks the rows by the class of the mounted volume. The caller keeps the ownership. A volume of a
// class not listed here adds nothing, so a new file system needs its own branch, and one in
// addVolumeRows if the short view is to show its size.
void TDiskInfoRows::addKindRows(TVolume* volume)
{
    if (auto* fat = dynamic_cast<TFATVolume*>(volume)) {
        add("diskinfo_FATBlockCount", Decimal(fat->BlockCount));
        add("diskinfo_FATClusterCount", Decimal(fat->ClusterCount));
        add("diskinfo_FATRootDirSize", Decimal(fat->RootDirSize));
        add("diskinfo_FATRootDirCluster", Decimal(fat->RootDirCluster));
        add("diskinfo_FATRootDirOfs", Signed(fat->RootDirOfs));
        add("diskinfo_FATDataOfs", Signed(fat->DataOfs));
        add("diskinfo_FATType", FatTypeName(fat->fatType()));
        // The FAT object may be missing although the volume exists; the row then shows 0.
        add("diskinfo_FATUseNo", Signed(fat->fat ? fat->fat->useFat : 0));
        add("diskinfo_FATenableReverseLookupTable", Flag(fat->reverseLookupEnabled()));
    } else if (auto* exfat = dynamic_cast<TExFATVolume*>(volume)) {
        const TExFATSuperBlock& super = exfat->superBlock;
        // The start is counted in blocks and the shift turns it into bytes: start 24 with 9 block
        // bits gives 24 * 512 = 12288. The shift count comes from the superblock, and a shift by
        // 64 or more is undefined in C++, so such a value shows 0 instead.
        add("diskInfo_exfat_fatOfs", Decimal(super.blockbits < 64 ? super.fatblockstart << super.blockbits : 0));
        add("diskInfo_exfat_BitmapOfs", Signed(exfat->bitmapOfs));
        add("diskInfo_exfat_BitmapClus", Decimal(exfat->bitmapClus));
        add("diskInfo_exfat_UpcaseOfs", Signed(exfat->upcaseOfs));
        add("diskInfo_exfat_UpcaseClus", Decimal(exfat->upcaseClus));
        add("diskInfo_exfat_rootOfs", Signed(exfat->rootOfs));
        add("diskInfo_exfat_rootClus", Decimal(super.rootdircluster));
        add("diskInfo_exfat_labelOfs", Signed(exfat->labelOfs));
    } else if (auto* ntfs = dynamic_cast<TNTFSVolume*>(volume)) {
        add("diskinfo_NTFSSkipBadMarkedClus", Flag(ntfs->SkipBadMarkedClus));
        add("diskinfo_NTFSclusbitmapsize", Decimal(ntfs->clusbitmapsize));
        // The pools and the parameters below are separate objects and either can be null, so they
        // are tested independently and one missing block does not suppress the other.
        if (ntfs->recordPools) {
            add("diskinfo_NTFSRecordPoolPMFTNo", Signed(static_cast<int64_t>(ntfs->recordPools->recordPoolPMFTNo.size())));
            add("diskinfo_NTFSRecordPoolSMFTNo", Signed(static_cast<int64_t>(ntfs->recordPools->recordPoolSMFTNo.size())));
        }
        if (const TNTFSParams* params = ntfs->ntfsparams.get()) {
            add("diskinfo_NTFSBootSeecValid", Flag(params->BootSecValid));
            add("diskinfo_NTFSBytesPerClus", Signed(params->BytesPerClus));
            add("diskinfo_NTFSBytesPerFileRecord", Signed(params->BytesPerFileRecord));
            add("diskinfo_NTFSBytesPerIndexBlock", Signed(params->BytesPerIndexBlock));
            add("diskinfo_NTFSMetaMftStartLcn", Signed(params->MetaMftStartLcn));
            add("diskinfo_NTFSMetaMftMirrorStartLcn", Signed(params->MetaMftMirrorStartLcn));
            add("diskinfo_NTFSCountOfClusters", Signed(params->CountOfClusters));
            // The sector count is derived from the byte size and the block size of the disk:
            // 1048576 bytes in blocks of 512 give 2048. Without a disk, or with a block size of 0,
            // the row shows 0 and the division is skipped.
            const uint32_t blockSize = volume->disk ? volume->disk->getBlockSize() : 0;
            add("diskinfo_NTFSTotalSectors", Signed(blockSize ? params->TotalBytes / blockSize : 0));
        }
    } else if (auto* hfs = dynamic_cast<THFSVolume*>(volume)) {
        add("diskinfo_HFSVolumeNameFound", Flag(hfs->VolumeNameFound));
        add("diskinfo_HFSAllocBlockCount", Decimal(hfs->AllocBlockCount));
        // The resource-fork recursion is counted per read and is 0 between reads.
        add("diskinfo_HFSRFARecursiveCounter", Decimal(0));
        add("diskinfo_HFSRecCatFileNodeSize", Decimal(hfs->RecCatFileNodeSize));
        add("diskinfo_HFSAllocFileContentsSize", Decimal(hfs->AllocFileContentsSize));
        add("diskinfo_HFSVolumeHeaderOfs", Decimal(hfs->VolumeHeaderOfs));
    } else if (auto* ext2 = dynamic_cast<TEXT2Volume*>(volume)) {
        add("diskinfo_EXT2superblockofs", Decimal(ext2->superblockofs));
        add("diskinfo_EXT2blockgroupno", Decimal(ext2->blockgroupno));
        add("diskinfo_EXT2SparseSuper", Flag(ext2->SparseSuper));
        add("diskinfo_EXT2RevMajor", Decimal(ext2->RevMajor));
        add("diskinfo_EXT2RevMinor", Decimal(ext2->RevMinor));
        add("diskinfo_EXT2blockcount", Decimal(ext2->blockcount));
        add("diskinfo_EXT2INodesPerGroup", Decimal(ext2->INodesPerGroup));
        add("diskinfo_EXT2BlocksPerGroup", Decimal(ext2->BlocksPerGroup));
        add("diskinfo_EXT2BlockGroups", Decimal(ext2->BlockGroups));
        add("diskinfo_EXT2INodeSize", Decimal(ext2->INodeSize));
        add("diskinfo_EXT2InodesCount", Decimal(ext2->InodesCount));
        add("diskinfo_EXT2useBlockGroupNoForDescriptors", Decimal(ext2->useBlockGroupNoForDescriptors));
    } else if (auto* iso = dynamic_cast<TISOVolume*>(volume)) {
        addIsoRows(iso->VolumeDescriptor.data());
    }
}

// Reads fields at fixed offsets of a volume descriptor. The last one ends at 1034 + 8, so d must
// point to at least 1042 readable bytes; nothing here checks that. Text fields go through
// FixedText because they are padded and not terminated.
void TDiskInfoRows::addIsoRows(const uint8_t* d)
{
    // A date takes 17 bytes, which is why the four dates below lie at 813, 830, 847 and 864 and
    // the next field starts at 881.
    auto date = [&](size_t at) { return UnixTimeToText(ISODateTimeToUnix(d + at)); };
    add("diskinfo_ISOVD_typ", Decimal(d[0]));
    add("diskinfo_ISOstd_id", FixedText(d + 1, 5));
    add("diskinfo_ISOvd_vers", Decimal(d[6]));
    add("diskinfo_ISOsys_id", FixedText(d + 8, 32));
    add("diskinfo_ISOvol_id", FixedText(d + 40, 32));
    // ISO 9660 stores this number twice, little-endian first and then big-endian. Reading the
    // first copy is enough, and the next field therefore starts later than the width read here
    // suggests.
    add("diskinfo_ISOvol_spc_size", Decimal(LE32(d + 80)));
    add("diskinfo_ISOvol_set_size", Decimal(LE16(d + 120)));
    add("diskinfo_ISOvol_seq_nr", Decimal(LE16(d + 124)));
    add("diskinfo_ISOlog_blc_size", Decimal(LE16(d + 128)));
    add("diskinfo_ISOpth_tb_size", Decimal(LE32(d + 132)));
    add("diskinfo_ISOtyp_path_tb", Decimal(LE32(d + 140)));
    add("diskinfo_ISOopt_path_tb", Decimal(LE32(d + 144)));
    add("diskinfo_ISOvol_set_id", FixedText(d + 190, 128));
    add("diskinfo_ISOpubl_id", FixedText(d + 318, 128));
    add("diskinfo_ISOdata_prep_id", FixedText(d + 446, 128));
    add("diskinfo_ISOappl_id", FixedText(d + 574, 128));
    add("diskinfo_ISOc_file_id", FixedText(d + 702, 37));
    add("diskinfo_ISOabstr_file_id", FixedText(d + 739, 37));
    add("diskinfo_ISObibl_file_id", FixedText(d + 776, 37));
    add("diskinfo_ISOvol_creat_datime", date(813));
    add("diskinfo_ISOvol_mod_datime", date(830));
    add("diskinfo_ISOvol_expi_datime", date(847));
    add("diskinfo_ISOvol_eff_datime", date(864));
    add("diskinfo_ISOfile_struct_ver", Decimal(d[881]));
    add("diskinfo_ISOxa_sign", FixedText(d + 1024, 8));
    add("diskinfo_ISOxa_flags", Decimal(LE16(d + 1032)));
    add("diskinfo_ISOstartup_dir", FixedText(d + 1034, 8));
}

// ---- TFormDiskInfo ----------------------------------------------------------

namespace {

// The rows of the last finished fill, handed from the worker to the window.
struct TFillResult {
    // Guards the three fields below, which the worker writes and the main thread takes.
    std::mutex lock;
    // True from the moment the worker has stored its rows until one of the two takers has them.
    // The taker clears it, so the same rows do not reach the grid twice.
    bool ready = false;
    uint64_t fill = 0;
    std::vector<TDiskInfoRows::TRow> rows;
};

}  // namespace

TFormDiskInfo::TFormDiskInfo(QWidget* parent) : QWidget(parent, Qt::Window)
{
    Log(TLogLevel::Info, "TFormDiskInfo.FormCreate");
    setWindowTitle(Text("diskinfo_caption"));
    resize(666, 595);
    GiveToolWindowManners(*this);
    auto* layout = new QVBoxLayout(this);
    LabelDiskInfo = new QLabel(Text("diskinfo_label"), this);
    layout->addWidget(LabelDiskInfo);
    // The grid starts without rows. Column 0 is a narrow margin without text; names go to column 1
    // and values to column 2, and GetInfoText and the copy handlers read them back by these
    // numbers.
    StringGrid1 = new QTableWidget(0, 3, this);
    StringGrid1->setHorizontalHeaderLabels({"", Text("diskinfo_columnproperty"), Text("diskinfo_columnvalue")});
    StringGrid1->verticalHeader()->hide();
    StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    StringGrid1->setColumnWidth(0, 12);
    StringGrid1->setColumnWidth(1, 250);
    StringGrid1->setColumnWidth(2, 300);
    StringGrid1->horizontalHeader()->setStretchLastSection(true);
    StringGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(StringGrid1);
    ButtonOk = new QPushButton(Text("gui_OK"), this);
    ButtonOk->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ButtonOk);
    layout->addLayout(buttons);
    // Hiding keeps the window and its contents. A fill that is still running goes on and reaches
    // the hidden grid.
    connect(ButtonOk, &QPushButton::clicked, this, &QWidget::hide);
    ShowInternals = InternalsRequested();

    PopupMenu1 = new QMenu(this);
    MenuItemCopyRow = PopupMenu1->addAction(Text("diskinfo_popup_copyrow"));
    MenuItemCopyRow->setShortcut(QKeySequence::Copy);
    MenuItemCopy = PopupMenu1->addAction(Text("diskinfo_popup_copy"));
    MenuItemDumpToLog = PopupMenu1->addAction(Text("diskinfo_popup_dumptolog"));
    MenuItemDumpToLog->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    for (QAction* action : {MenuItemCopyRow, MenuItemCopy, MenuItemDumpToLog}) {
        // Adding the actions to the window as well as to the menu makes their shortcuts work while
        // the menu is closed.
        action->setShortcutContext(Qt::WindowShortcut);
        addAction(action);
    }
    // Every handler catches what it raises: a Qt slot must not throw.
    const auto guarded = [](std::function<void()> handler) { return GuardedSlot("TFormDiskInfo", std::move(handler)); };
    connect(MenuItemCopyRow, &QAction::triggered, this, guarded([this] { MenuItemCopyRowClick(); }));
    connect(MenuItemCopy, &QAction::triggered, this, guarded([this] { MenuItemCopyClick(); }));
    connect(MenuItemDumpToLog, &QAction::triggered, this, guarded([this] { MenuItemDumpToLogClick(); }));
    connect(StringGrid1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(StringGrid1->viewport()->mapToGlobal(at)); });

    // One mounter serves the fills of this window. They cannot use it at the same time, because
    // ShowDiskInfo joins the previous worker before it starts the next.
    mounter = std::make_unique<TRecoveryMounter>(nullptr);
}

// The join has to come before the members go: the worker uses the mounter, and destroying a
// std::thread that is still joinable ends the program.
TFormDiskInfo::~TFormDiskInfo() { joinWorker(); }

void TFormDiskInfo::keyPressEvent(QKeyEvent* event)
{
    // As in a dialog: Return presses the default button.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && ButtonOk->isVisible()) {
        // The default button is a feature of QDialog, and this window is a plain QWidget, so the
        // key is passed on by hand. Other keys take the normal way.
        ButtonOk->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Does nothing if no worker was started or it was joined before, so it may be called repeatedly.
// Otherwise it blocks the calling thread until the mounts of that fill are done.
void TFormDiskInfo::joinWorker()
{
    if (worker_.joinable()) worker_.join();
}

void TFormDiskInfo::SetDisk(TDisk* newDisk)
{
    LogFmt(TLogLevel::Info, "TFormDiskInfo.SetDisk: %s", newDisk ? newDisk->getName() : std::string());
    // The disk of a running fill stays in use until that fill ends.
    joinWorker();
    disk = newDisk;
    ShowDiskInfo();
}

void TFormDiskInfo::ShowDiskInfo()
{
    Log(TLogLevel::Info, "TFormDiskInfo.ShowDiskInfo");
    // Needed for the assignment to worker_ below, since assigning over a joinable thread ends the
    // program. The rows of the joined fill may still wait in the event queue; the new number makes
    // showRows drop them.
    joinWorker();
    StringGrid1->setRowCount(0);
    const uint64_t fill = ++fillNumber_;
    filling_ = true;
    auto result = std::make_shared<TFillResult>();
    // The worker gets copies of the disk pointer and the switch, so it does not read members that
    // the main thread may change during the fill.
    TDisk* target = disk;
    TRecoveryMounter* mount = mounter.get();
    const bool internals = ShowInternals;
    worker_ = std::thread([this, result, fill, target, mount, internals] {
        TDiskInfoRows rows(*mount, internals);
        try {
            rows.build(target);
        } catch (const std::exception& e) {
            // The rows written so far stay; the table shows what was found.
            LogFmt(TLogLevel::Error, "TFormDiskInfo.ShowDiskInfo: %s", std::string(e.what()));
        } catch (...) {
            Log(TLogLevel::Error, "TFormDiskInfo.ShowDiskInfo: unknown exception");
        }
        {
            // The rows are stored after a failed build too, since both handlers above fall through
            // to here. Without that the window would stay in the filling state.
            std::lock_guard guard(result->lock);
            result->rows = rows.rows();
            result->fill = fill;
            result->ready = true;
        }
        // With the window as context the call runs on its thread, where widgets may be touched,
        // and Qt drops it if the window is destroyed first. The captured pointer keeps the result
        // alive until then.
        QMetaObject::invokeMethod(
            this,
            [this, result] {
                std::vector<TDiskInfoRows::TRow> delivered;
                uint64_t number = 0;
                {
                    std::lock_guard guard(result->lock);
                    if (!result->ready) return;
                    result->ready = false;
                    // The rows are moved out under the lock and shown after it is released, so the
                    // lock is not held while the grid is built.
                    delivered = std::move(result->rows);
                    number = result->fill;
                }
                showRows(number, delivered);
            },
            Qt::QueuedConnection);
    });
    // Kept for waitForFill, which can then fetch the rows without running the event loop.
    pendingResult_ = result;
}

// After the join the rows are stored, but the queued call cannot have run while this thread was
// blocked, so they are fetched here directly. When that call arrives later it finds ready cleared
// and returns. Has to run on the main thread, because it fills the grid. Without a fill so far it
// returns at once.
void TFormDiskInfo::waitForFill()
{
    joinWorker();
    auto result = std::static_pointer_cast<TFillResult>(pendingResult_);
    if (!result) return;
    std::vector<TDiskInfoRows::TRow> delivered;
    uint64_t number = 0;
    {
        std::lock_guard guard(result->lock);
        if (!result->ready) return;
        result->ready = false;
        delivered = std::move(result->rows);
        number = result->fill;
    }
    showRows(number, delivered);
}

void TFormDiskInfo::showRows(uint64_t fill, const std::vector<TDiskInfoRows::TRow>& rows)
{
    // Rows of an older fill are dropped: if fill 3 was started while the call of fill 2 was still
    // queued, 2 differs from 3 and the grid is left to the newer one.
    if (fill != fillNumber_) return;
    filling_ = false;
    // Row 0 of the rows is the title row, which the grid's header shows.
    const int count = rows.empty() ? 0 : static_cast<int>(rows.size()) - 1;
    StringGrid1->setRowCount(count);
    for (int row = 0; row < count; ++row) {
        // Shifted by one for the title row: grid row 0 shows rows[1], and 41 rows fill 40 grid
        // rows.
        const auto& [name, value] = rows[static_cast<size_t>(row) + 1];
        StringGrid1->setItem(row, 0, new QTableWidgetItem());
        StringGrid1->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(name)));
        StringGrid1->setItem(row, 2, new QTableWidgetItem(QString::fromStdString(value)));
    }
}

// Reads the text back from the grid and not from the rows, so it has to run on the main thread,
// and during a fill it yields the header without properties. A name is followed by a colon even if
// its value is empty, while a separator row gives a blank line.
std::string TFormDiskInfo::GetInfoText() const
{
    if (!disk) return {};
    try {
        std::string text = vestrel::trFmt("diskinfo_dumpheader", disk->getName()) + "\r\n\r\n";
        // The title row: its titles belong to the columns, its cells are empty.
        text += "\r\n";
        for (int row = 0; row < StringGrid1->rowCount(); ++row) {
            const QTableWidgetItem* name = StringGrid1->item(row, 1);
            const QTableWidgetItem* value = StringGrid1->item(row, 2);
            if (name && !name->text().isEmpty()) text += name->text().toStdString() + ": ";
            if (value && !value->text().isEmpty()) text += value->text().toStdString();
            text += "\r\n";
        }
        return text;
    } catch (const std::exception&) {
        return {};
    }
}

void TFormDiskInfo::MenuItemCopyRowClick()
{
    const int row = StringGrid1->currentRow();
    // Without a current row Qt reports -1, and the clipboard then keeps what it holds.
    if (row < 0 || row >= StringGrid1->rowCount()) return;
    const QTableWidgetItem* name = StringGrid1->item(row, 1);
    const QTableWidgetItem* value = StringGrid1->item(row, 2);
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText((name ? name->text() : QString()) + ": " + (value ? value->text() : QString()));
}

void TFormDiskInfo::MenuItemCopyClick()
{
    Log(TLogLevel::Info, "TFormDiskInfo.MenuItemCopyClick");
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(GetInfoText()));
}

void TFormDiskInfo::MenuItemDumpToLogClick()
{
    Log(TLogLevel::Info, "TFormDiskInfo.MenuItemDumpToLogClick");
    Log(TLogLevel::Info, GetInfoText());
}

}  // namespace vestrel
