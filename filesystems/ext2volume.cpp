// SPDX-License-Identifier: GPL-3.0-or-later
#include "filesystems/ext2volume.h"

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"
#include "disks/disks.h"

namespace vestrel {

namespace {

// Incompatible features of ext4 that change where the data this reader
// follows lies; a volume with any of them is not read as ext2.
struct TLayoutFeature {
    uint32_t bit;
    const char* name;
};
constexpr TLayoutFeature kExt4Features[] = {{ext2::IncompatExtents, "extents"},
                                            {ext2::IncompatMetaBG, "meta block groups"},
                                            {ext2::Incompat64Bit, "64-bit block numbers"},
                                            {ext2::IncompatInlineData, "inline data"}};

// Inodes read in one piece by the table walks.
constexpr uint32_t kInodeChunkBytes = 256 * 1024;

// Integer division drops the remainder, so adding unit - 1 first carries a partial unit up while
// an exact multiple stays as it is: 2048 with unit 4096 gives 4096, and 2048 with unit 1024 stays
// 2048. The unit must not be zero.
uint64_t roundUp(uint64_t value, uint64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

// Divides out the base until a remainder shows; only a pure power ends at 1. With base 3, 27 goes
// 9, 3, 1 and passes, while 21 stops at 7 and fails. The value 1 is refused here, so
// groupHasSuperblockCopy accepts group 1 by itself.
bool isPowerOf(uint32_t value, uint32_t base)
{
    if (value < base) return false;
    while (value % base == 0) value /= base;
    return value == 1;
}

}  // namespace

// ---- Bitmap ------------------------------------------------------------------------

TEXT2Bitmap::TEXT2Bitmap(uint32_t byteCount)
{
    // The cap bounds the allocation whatever count is asked for. A group of ext2::MaxPerGroup bits
    // needs 65536 bytes, so geometry that passed checkSuperblock stays below it.
    const uint32_t size = std::min(byteCount, ext2::MaxBitmapBytes);
    LogFmt(TLogLevel::Debug, "allocating bitmap (%d bytes)", size);
    bytes_.assign(size, 0);
}

bool TEXT2Bitmap::test(uint64_t index) const noexcept
{
    // Index 13, for example, is bit 5 of byte 1.
    const uint64_t byte = index / 8;
    if (byte >= bytes_.size()) return false;
    return (bytes_[byte] >> (index % 8)) & 1;
}

// ---- Block group -------------------------------------------------------------------

TEXT2BlockGroup::TEXT2BlockGroup(TEXT2Volume& volume, uint32_t groupNumber) : number(groupNumber)
{
    // Runs inside getBlockGroup with groupLock_ held, so nothing called from here may ask for a
    // block group again: the mutex is not recursive. What is raised here is caught there and
    // becomes a null group.
    LogFmt(TLogLevel::Debug, "reading block group %d", number);
    if (volume.INodeSize < ext2::InodeBytes) RaiseException(EFatalError(Format("invalid inode size %d", volume.INodeSize)));
    if (!volume.getGroupDescriptor(number, descriptor))
        RaiseException(EFatalError(Format("cannot get group decriptor for group %d", number)));
    // The last group can hold fewer inodes than INodesPerGroup, while its inode bitmap below still
    // has the full size.
    inodeCount = volume.inodesInGroup(number);
    if (number + 1 == volume.BlockGroups) Log(TLogLevel::Debug, "this is the last blockgroup - limiting blocks/inodes");

    const uint32_t blockSize = volume.blockSize();
    // Bits are rounded up to whole bytes, so 8192 bits take 1024. A block number of 0 or beyond
    // the volume is not read: the bitmap keeps its zeros and the group is still built, with the
    // error logged.
    const auto loadBitmap = [&](uint32_t bits, uint32_t block) {
        auto bitmap = std::make_unique<TEXT2Bitmap>((bits + 7) / 8);
        if (block == 0 || block >= volume.blockcount ||
            !volume.read(bitmap->size(), bitmap->data(), int64_t{block} * blockSize))
            LogFmt(TLogLevel::Error, "cannot read the bitmap at block %d of group %d", block, number);
        return bitmap;
    };
    blockBitmap = loadBitmap(volume.BlocksPerGroup, descriptor.blockBitmap);
    inodeBitmap = loadBitmap(volume.INodesPerGroup, descriptor.inodeBitmap);
}

// ---- Volume ------------------------------------------------------------------------

TEXT2Volume::TEXT2Volume(TDisk* disk, TScanParams* scanParams) : TVolume(disk, scanParams)
{
    kindCode = kind::EXT2;
}

TEXT2Volume::~TEXT2Volume()
{
    // A root hung below a parent item is left alone; only a detached one is freed by the volume.
    if (rootItem && !rootItem->parent) delete rootItem;
}

// Members are set as the fields are checked, so a refusal part way leaves a mix of new and earlier
// geometry. Use the geometry only after a true answer.
bool TEXT2Volume::checkSuperblock(const uint8_t* buffer, uint32_t length)
{
    if (!buffer || length < ext2::SuperblockSize) return false;
    const TByteView sb(buffer, length);
    const auto fail = [this](const char* text) {
        Log(TLogLevel::Debug, text);
        return false;
    };

    // Tested before any member is changed, so a buffer that is no superblock at all leaves the
    // volume's geometry as it was.
    const uint16_t magic = sb.le16(56);
    LogFmt(TLogLevel::Debug, "superblock magic: %04X", magic);
    if (magic != ext2::Magic) return fail("not an EXT2/3 superblock!");

    RevMajor = sb.le32(76);
    RevMinor = sb.le16(62);
    LogFmt(TLogLevel::Debug, "revision: %d.%d", RevMajor, RevMinor);
    if (RevMajor >= 2) return fail("major revision not supported!");

    firstDataBlock = sb.le32(20);
    LogFmt(TLogLevel::Debug, "firstDataBlock: %d", firstDataBlock);
    const uint32_t logBlockSize = sb.le32(24);
    // Checked before the shift, which keeps the block size between 1024 (0) and 65536 (6); a value
    // of 2 gives 4096.
    if (logBlockSize >= 7) return fail("we think there's a problem with blocksize");
    setAllocationBlockSize(static_cast<int32_t>(1024u << logBlockSize));
    LogFmt(TLogLevel::Debug, "allocBlockSize: %d", allocationBlockSize);

    BlocksPerGroup = sb.le32(32);
    LogFmt(TLogLevel::Debug, "blocksPerGroup: %d", BlocksPerGroup);
    // Zero groups would divide by zero in every block and inode lookup.
    if (BlocksPerGroup == 0 || BlocksPerGroup > ext2::MaxPerGroup)
        return fail("we think there's a problem with blocksPerGroup");
    INodesPerGroup = sb.le32(40);
    LogFmt(TLogLevel::Debug, "inodesPerGroup: %d", INodesPerGroup);
    if (INodesPerGroup == 0 || INodesPerGroup > ext2::MaxPerGroup)
        return fail("we think there's a problem with inodesPerGroup");

    // Reset first, because the same volume can check several superblocks and revision 0 does not
    // set the fields read in the block below.
    SparseSuper = false;
    blockgroupno = 0;
    firstAllocBlockOfs = 0;
    blockcount = sb.le32(4);
    LogFmt(TLogLevel::Debug, "blockcount: %d", blockcount);

    featureIncompat = 0;
    featureRoCompat = 0;
    ext4Feature = nullptr;
    if (RevMajor == 1) {
        blockgroupno = sb.le16(90);
        // The superblock names its own group, so readDescriptorTable takes the table stored beside
        // this copy. Revision 0 skips this line, and the value already in the member stays in
        // force.
        useBlockGroupNoForDescriptors = blockgroupno;
        LogFmt(TLogLevel::Debug, "blockgroupno: %d", blockgroupno);
        featureRoCompat = sb.le32(100);
        SparseSuper = (featureRoCompat & ext2::RoCompatSparseSuper) != 0;
        std::string writing;
        if (featureRoCompat & 0x1) writing += "Sparse Superblock, ";
        if (featureRoCompat & 0x2) writing += ",Large file support/64-bit file size, ";
        if (featureRoCompat & 0x4) writing += "Binary tree sorted directory files, ";
        LogFmt(TLogLevel::Debug, "Features required for writing: %d (%s)", featureRoCompat, writing);
        featureIncompat = sb.le32(96);
        LogFmt(TLogLevel::Debug, "Features required for reading: %d (%s)", featureIncompat,
               (featureIncompat & ext2::IncompatCompression) ? "Disk/File compression is used, " : "");
        if (featureIncompat & ext2::IncompatCompression) return fail("disk compression not supported!");
        // The first match in table order is the one reported, even when several bits are set.
        for (const TLayoutFeature& feature : kExt4Features)
            if (featureIncompat & feature.bit) {
                LogFmt(TLogLevel::Debug, "%s not supported!", feature.name);
                // Points at a string literal, so the name stays valid after this call; mount uses
                // it to tell the user why the volume was refused.
                ext4Feature = feature.name;
                return false;
            }
    }

    InodesCount = sb.le32(0);
    // Free counts above their totals mark a damaged or chance match that happened to carry the
    // magic number.
    if (sb.le32(16) > InodesCount) return fail("free_inodes_count > superblock^.s_inodes_count");
    if (sb.le32(12) > blockcount) return fail("free_blocks_count > superblock^.s_blocks_count");

    // Revision 0 has no inode size field: its inodes are 128 bytes.
    INodeSize = RevMajor == 0 ? ext2::InodeBytes : sb.le16(88);
    LogFmt(TLogLevel::Debug, "inode size: %d", INodeSize);
    // Both accepted sizes hold at least the ext2::InodeBytes that getInode and forEachInode hand
    // on.
    if (INodeSize != 128 && INodeSize != 256) return fail("inode size should be a power of 2 and >= 128");

    LogFmt(TLogLevel::Debug, "inodescount: %d", InodesCount);
    LogFmt(TLogLevel::Debug, "first inode: %d", sb.le32(84));
    LogFmt(TLogLevel::Debug, "blocks: %d", blockcount);
    // Keeps the subtraction below from wrapping and guarantees at least one group.
    if (blockcount <= firstDataBlock) return fail("no blocks after the first data block");
    // Rounds up so that a short last group counts: 20481 blocks from first data block 1 in groups
    // of 8192 give (20480 + 8191) / 8192 = 3, the third group holding 4096. The sum is done in 64
    // bits because it can pass 2^32.
    BlockGroups = static_cast<uint32_t>((uint64_t{blockcount} - firstDataBlock + BlocksPerGroup - 1) / BlocksPerGroup);
    LogFmt(TLogLevel::Debug, "block groups: %d", BlockGroups);
    LogFmt(TLogLevel::Debug, "first inode: %d", sb.le32(84));
    LogFmt(TLogLevel::Debug, "blockcount: %d", blockcount);
    // Ensures that the group computed for a valid inode number lies below BlockGroups.
    if (uint64_t{InodesCount} > uint64_t{BlockGroups} * INodesPerGroup)
        return fail("inodes count above block groups x inodes per group");
    // Bounds the memory readDescriptorTable allocates: 16 MiB at 32 bytes each allows 524288
    // groups.
    if (uint64_t{BlockGroups} * ext2::GroupDescriptorSize > ext2::MaxDescriptorTableBytes)
        return fail("too many block groups");
    if (const uint32_t journal = sb.le32(224)) {
        LogFmt(TLogLevel::Debug, "journal inum: %d", journal);
        LogFmt(TLogLevel::Debug, "journal dev: %d", sb.le32(228));
        LogFmt(TLogLevel::Debug, "journal last orphan: %d", sb.le32(232));
    }
    return true;
}

std::string TEXT2Volume::getLabel()
{
    // The name is taken from the stored superblock, which readSuperblock fills; a buffer passed
    // straight to checkSuperblock does not supply it. A full 16-byte name has no terminator, hence
    // strnlen. Control characters become underscores, while bytes from 0x80 up are kept.
    if (RevMajor < 1) return {};
    const auto* field = superblock + ext2::VolumeNameOffset;
    std::string label(reinterpret_cast<const char*>(field),
                      strnlen(reinterpret_cast<const char*>(field), ext2::VolumeNameSize));
    for (char& c : label)
        if (static_cast<uint8_t>(c) < 0x20) c = '_';
    return label;
}

std::string TEXT2Volume::getFileSystemName()
{
    return (LE32(superblock + ext2::FeatureCompatOffset) & ext2::CompatHasJournal) ? "ext3" : "ext2";
}

bool TEXT2Volume::readSuperblock()
{
    if (!read(ext2::SuperblockSize, superblock, static_cast<int64_t>(superblockofs))) {
        LogFmt(TLogLevel::Debug, "cannot read the superblock at %d", superblockofs);
        return false;
    }
    if (!checkSuperblock(superblock, ext2::SuperblockSize)) return false;
    {
        // Cached groups were built from the earlier geometry and descriptors, so they must go
        // before new ones are loaded. Callers still holding one keep their own reference.
        std::lock_guard guard(groupLock_);
        groups_.clear();
    }
    return readDescriptorTable();
}

bool TEXT2Volume::groupHasSuperblockCopy(uint32_t group) const noexcept
{
    // Without the sparse feature every group has a copy. With it, groups 0 and 1 and powers of 3,
    // 5 and 7 do: 9, 25 and 49 qualify, 15 does not.
    if (!SparseSuper || group <= 1) return true;
    return isPowerOf(group, 3) || isPowerOf(group, 5) || isPowerOf(group, 7);
}

int64_t TEXT2Volume::groupOffset(uint32_t group) const noexcept
{
    // Group 0 answers the superblock's place, 1024 bytes in, so that for each group with a copy
    // the result is where its superblock lies. With 1 KiB blocks, first data block 1 and 8192
    // blocks per group, group 1 starts at 8193 * 1024 = 8389632.
    if (group == 0) return ext2::SuperblockOffset;
    return (int64_t{firstDataBlock} + int64_t{group} * BlocksPerGroup) * blockSize();
}

bool TEXT2Volume::readDescriptorTable()
{
    // Emptied first, so that any failure below leaves getGroupDescriptor answering false instead
    // of serving an earlier table.
    descriptors_.clear();
    const uint32_t group = useBlockGroupNoForDescriptors;
    if (group >= BlockGroups || !groupHasSuperblockCopy(group)) {
        LogFmt(TLogLevel::Debug, "group %d holds no descriptor table", group);
        return false;
    }
    // The table begins at the first block boundary after the superblock. In group 0 the superblock
    // ends at 2048, which is the table's start with 1 KiB blocks; with 4 KiB blocks it moves up to
    // 4096.
    const uint64_t tableOfs = roundUp(static_cast<uint64_t>(groupOffset(group)) + ext2::SuperblockSize, blockSize());
    const uint64_t tableBytes = uint64_t{BlockGroups} * ext2::GroupDescriptorSize;
    const uint64_t volumeBytes = uint64_t{blockcount} * blockSize();
    // Without a disk the size is 0, and the fit test below then fails.
    const int64_t diskBytes = disk ? disk->getSize() - diskOffset : 0;
    // The table must lie inside the volume and inside the disk.
    if (tableOfs + tableBytes > volumeBytes || diskBytes < 0 || tableOfs + tableBytes > static_cast<uint64_t>(diskBytes)) {
        LogFmt(TLogLevel::Debug, "the descriptor table of group %d does not fit the volume", group);
        return false;
    }
    descriptors_.resize(tableBytes);
    // One transfer is limited to TDisk::MaxByteTransfer, so a large table comes in pieces.
    for (uint64_t done = 0; done < tableBytes;) {
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(tableBytes - done, TDisk::MaxByteTransfer));
        if (!read(piece, descriptors_.data() + done, static_cast<int64_t>(tableOfs + done))) {
            LogFmt(TLogLevel::Error, "cannot read block group %d", group);
            descriptors_.clear();
            return false;
        }
        done += piece;
    }
    logDescriptors();
    return true;
}

void TEXT2Volume::logDescriptors() const
{
    if (!LogPasses(TLogLevel::Debug)) return;
    LogFmt(TLogLevel::Debug, "--------- group descriptors of group %d ----------", useBlockGroupNoForDescriptors);
    Log(TLogLevel::Debug, "group  block_bitmap  inode_bitmap  inode_table  free_blocks  free_inodes  used_dirs");
    const uint32_t shown = std::min<uint32_t>(BlockGroups, 10);
    if (shown < BlockGroups) LogFmt(TLogLevel::Debug, "limiting to %d", shown);
    for (uint32_t g = 0; g < shown; ++g) {
        TEXT2GroupDescriptor d;
        getGroupDescriptor(g, d);
        LogFmt(TLogLevel::Debug, "%6d  %10d  %10d  %10d  %10d  %10d  %10d", g, d.blockBitmap, d.inodeBitmap,
               d.inodeTable, d.freeBlocks, d.freeInodes, d.usedDirs);
    }
}

bool TEXT2Volume::getGroupDescriptor(uint32_t index, TEXT2GroupDescriptor& descriptor) const
{
    // The product is taken in 64 bits so a large index cannot wrap past the size test. On false
    // the caller's descriptor is left untouched.
    if (index >= BlockGroups || descriptors_.size() < (uint64_t{index} + 1) * ext2::GroupDescriptorSize) return false;
    const TByteView d(descriptors_.data() + uint64_t{index} * ext2::GroupDescriptorSize, ext2::GroupDescriptorSize);
    descriptor.blockBitmap = d.le32(0);
    descriptor.inodeBitmap = d.le32(4);
    descriptor.inodeTable = d.le32(8);
    descriptor.freeBlocks = d.le16(12);
    descriptor.freeInodes = d.le16(14);
    descriptor.usedDirs = d.le16(16);
    return true;
}

std::shared_ptr<const TEXT2BlockGroup> TEXT2Volume::getBlockGroup(uint32_t group)
{
    if (group >= BlockGroups) return nullptr;
    // Held through the load as well, so two threads asking for the same group do not read it
    // twice; the price is that other lookups wait for the disk.
    std::lock_guard guard(groupLock_);
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        if ((*it)->number != group) continue;
        // Splicing relinks the node without copying it, so the hit becomes the front entry and the
        // back stays the least recently used.
        if (it != groups_.begin()) groups_.splice(groups_.begin(), groups_, it);
        return groups_.front();
    }
    try {
        auto loaded = std::make_shared<const TEXT2BlockGroup>(*this, group);
        groups_.push_front(loaded);
        // A ninth group pushes out the one unused longest.
        if (groups_.size() > CachedGroups) groups_.pop_back();
        return loaded;
    } catch (const std::exception& e) {
        ExceptionCaught(e);
        return nullptr;
    }
}

uint32_t TEXT2Volume::groupOfInode(uint32_t number) const noexcept
{
    // Inode numbers start at 1: with 2048 per group, inode 2048 is in group 0 and 2049 in group 1.
    // Number 0 answers group 0, so callers must reject it themselves.
    return number == 0 || INodesPerGroup == 0 ? 0 : (number - 1) / INodesPerGroup;
}

uint32_t TEXT2Volume::inodesInGroup(uint32_t group) const noexcept
{
    // With 5000 inodes at 2048 per group, groups 0 to 3 hold 2048, 2048, 904 and 0.
    const uint64_t first = uint64_t{group} * INodesPerGroup;
    if (first >= InodesCount) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(INodesPerGroup, InodesCount - first));
}

std::unique_ptr<TEXT2Inode> TEXT2Volume::getInode(uint32_t number)
{
    if (number == 0 || number > InodesCount) return nullptr;
    const uint32_t group = groupOfInode(number);
    const uint32_t index = (number - 1) % INodesPerGroup;
    TEXT2GroupDescriptor descriptor;
    if (index >= inodesInGroup(group) || !getGroupDescriptor(group, descriptor)) return nullptr;
    if (descriptor.inodeTable == 0 || descriptor.inodeTable >= blockcount) return nullptr;
    uint8_t bytes[ext2::InodeBytes];
    // Records are INodeSize apart although only the first ext2::InodeBytes are read. With 2048
    // inodes of 256 bytes per group, inode 2050 is index 1 of group 1, 256 bytes into that group's
    // table.
    const int64_t offset = int64_t{descriptor.inodeTable} * blockSize() + int64_t{index} * INodeSize;
    if (!read(ext2::InodeBytes, bytes, offset)) return nullptr;
    return std::make_unique<TEXT2Inode>(this, bytes, number);
}

void TEXT2Volume::forEachInode(const std::function<bool(uint32_t, const uint8_t*)>& visit)
{
    // Protects the division below on a volume whose superblock has not been checked.
    if (INodeSize < ext2::InodeBytes) return;
    // Whole inodes per chunk, 2048 of 128 bytes or 1024 of 256, so no record straddles two reads.
    const uint32_t perChunk = std::max<uint32_t>(kInodeChunkBytes / INodeSize, 1);
    // One buffer serves the entire walk: the bytes passed to visit are valid only during that call
    // and must be copied to be kept.
    std::vector<uint8_t> chunk(size_t{perChunk} * INodeSize);
    for (uint32_t group = 0; group < BlockGroups; ++group) {
        const uint32_t count = inodesInGroup(group);
        TEXT2GroupDescriptor descriptor;
        // Inodes fill the groups in order, so after an empty group the later ones are empty too.
        if (count == 0) break;
        if (!getGroupDescriptor(group, descriptor) || descriptor.inodeTable == 0 ||
            descriptor.inodeTable >= blockcount) {
            LogFmt(TLogLevel::Error, "group %d has no readable inode table", group);
            continue;
        }
        for (uint32_t first = 0; first < count; first += perChunk) {
            const uint32_t n = std::min(perChunk, count - first);
            const int64_t offset = int64_t{descriptor.inodeTable} * blockSize() + int64_t{first} * INodeSize;
            if (!read(n * INodeSize, chunk.data(), offset)) {
                LogFmt(TLogLevel::Error, "cannot read inodes %d to %d", group * INodesPerGroup + first + 1,
                       group * INodesPerGroup + first + n);
                continue;
            }
            // The number comes from the position alone, so skipped groups or chunks do not shift
            // the ones that follow. The + 1 is there because numbering starts at 1.
            for (uint32_t i = 0; i < n; ++i)
                if (!visit(group * INodesPerGroup + first + i + 1, chunk.data() + size_t{i} * INodeSize)) return;
        }
    }
}

bool TEXT2Volume::isAllocationBlockUsed(int64_t block)
{
    // Blocks before the first data block belong to no group. Here and below, a block whose state
    // cannot be looked up is answered as not used.
    if (block < firstDataBlock || BlocksPerGroup == 0) return false;
    // Bits count from the first data block: with that at 1 and 8192 blocks per group, block 8193
    // is relative 8192, bit 0 of group 1.
    const uint64_t relative = static_cast<uint64_t>(block) - firstDataBlock;
    const uint64_t group = relative / BlocksPerGroup;
    if (group >= BlockGroups) return false;
    const auto blockGroup = getBlockGroup(static_cast<uint32_t>(group));
    if (!blockGroup || !blockGroup->blockBitmap) return false;
    return blockGroup->blockBitmap->test(relative % BlocksPerGroup);
}

bool TEXT2Volume::mount(bool addRootItem)
{
    TVolume::mount(addRootItem);
    // A lost partition found from a backup superblock names where it lies.
    if (disk && superblockofs == ext2::SuperblockOffset) {
        // The hint replaces only the default offset, so one set beforehand is kept. It is used
        // directly as the superblock's offset.
        if (const int64_t hint = disk->getUnfilteredDisk()->getFileSystemOffset(); hint > 0) {
            LogFmt(TLogLevel::Info, "fileSystemOfsHint=%d", hint);
            superblockofs = static_cast<uint64_t>(hint);
        }
    }
    LogFmt(TLogLevel::Info, "EXT2Volume::mount (superblockofs=%d)", superblockofs);
    const bool mounted = readSuperblock();
    if (!mounted) {
        Log(TLogLevel::Info, "not an EXT2/3 volume!");
        if (ext4Feature)
            LogFmt(TLogLevel::Info, "the volume uses %s, which ext2 and ext3 lack: ext4 is not read", ext4Feature);
    } else {
        // Named by its label, as FAT and NTFS volumes are.
        if (std::string label = getLabel(); !label.empty()) name = std::move(label);
        // Created only when none exists, so mounting again keeps the present root and its
        // children.
        if (addRootItem && !rootItem) setRootItem(new TEXT2VolumeItem("Root", ext2::RootInode, true, this));
    }
    setFlag(flag_mountSuccess, mounted);
    return mounted;
}

}  // namespace vestrel
