// SPDX-License-Identifier: GPL-3.0-or-later
// The HFS Plus volume: mounted from its header (also inside an HFS wrapper),
// forks read through their extents and the extents-overflow file, and the
// allocation bitmap. Plain HFS mounts for its bitmap only.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/byteorder.h"
#include "disks/disks.h"
#include "filesystems/hfsvolume.h"

namespace vestrel {

namespace {

// Finds the volume's structures on disk and turns byte ranges of a fork into disk reads. mount
// reads the header, tells plain HFS, a wrapper and HFS Plus apart, sets block size and count, and
// sets up the B-trees and the bitmap's place. Fork contents go through readFileAt, which starts
// with the extents in the fork record and turns to the extents-overflow file for blocks beyond
// them. Hard link targets and the bitmap are loaded once, at first use, and can then be asked for
// from several threads.
constexpr const char* kDashLine =
    "----------------------------------------------------------------------------------------";
// One disk read of a fork covers this many bytes at most.
constexpr uint64_t kMaxReadChunk = 0x800000;

}  // namespace

// Until mount has read a header, the volume counts in the disk's own blocks; a negative block
// count is taken as 0.
THFSVolume::THFSVolume(TDisk* disk, TScanParams* scanParams) : TVolume(disk, scanParams)
{
    kindCode = kind::HFS;
    if (disk) {
        setAllocationBlockSize(static_cast<int32_t>(disk->getBlockSize()));
        AllocBlockCount = static_cast<uint64_t>(std::max<int64_t>(disk->getBlockCount(), 0));
    }
}

THFSVolume::~THFSVolume()
{
    // A root that hangs in a result tree belongs to that tree.
    if (rootItem && !rootItem->parent) delete rootItem;
}

// The lock covers one read and not a whole readFileAt, so reads of other threads may come between
// its chunks.
bool THFSVolume::read(uint32_t count, void* buffer, int64_t offset)
{
    std::lock_guard guard(readLock_);
    return TVolume::read(count, buffer, offset);
}

// The size must be a multiple of the disk's block: 4096 fits a disk of 512-byte blocks, 512 does
// not fit one of 4096. Without a disk the answer is false, and the zero test comes before the
// division.
bool THFSVolume::isValidAllocBlockSize(uint32_t size, TDisk* disk)
{
    const uint32_t diskBlock = disk ? disk->getBlockSize() : 0;
    return size >= 512 && size <= 65536 && diskBlock != 0 && size % diskBlock == 0;
}

bool THFSVolume::mount(bool addRootItem)
{
    TVolume::mount(addRootItem);
    Log(TLogLevel::Debug, "mount");
    bool success = false;
    try {
        std::array<uint8_t, HFSVolumeHeaderSize> header{};
        if (read(HFSVolumeHeaderSize, header.data(), static_cast<int64_t>(VolumeHeaderOfs))) {
            bool usable = true;
            // This signature stands for plain HFS as well as for a wrapper; the embedded signature
            // at 124 decides between them.
            if (BE16(header.data()) == HFSSignature) {
                LogFmt(TLogLevel::Info, "================== Mount HFS volume header ====================");
                LogFmt(TLogLevel::Info, "diskOfs:        %d", diskOffset);
                LogFmt(TLogLevel::Info, "signature:      $%x", BE16(header.data()));
                const uint32_t blockSize = BE32(header.data() + 20);
                // The setter takes a signed value, so larger sizes are capped for it. The validity
                // test further down uses the uncapped number.
                setAllocationBlockSize(static_cast<int32_t>(std::min<uint32_t>(blockSize, 0x7FFFFFFF)));
                LogFmt(TLogLevel::Info, "folderCount:    %d", BE32(header.data() + 88));
                LogFmt(TLogLevel::Info, "fileCount:      %d", BE32(header.data() + 84));
                LogFmt(TLogLevel::Info, "allocBlockSize: %d", blockSize);
                AllocBlockCount = BE16(header.data() + 18);
                LogFmt(TLogLevel::Info, "allocBlocks:    %d", AllocBlockCount);
                LogFmt(TLogLevel::Info, "allocationFileFirstBlock: %d", BE16(header.data() + 14));
                if (!isValidAllocBlockSize(blockSize, disk)) {
                    Log(TLogLevel::Error, "invalid allocBlockSize");
                    usable = false;
                } else if (BE16(header.data() + 124) == HFSPlusSignature) {
                    const uint64_t firstSector = BE16(header.data() + 28);
                    const uint64_t embedStart = BE16(header.data() + 126);
                    LogFmt(TLogLevel::Info, "drAlBlSt:       %d", firstSector);
                    LogFmt(TLogLevel::Info, "drEmbedExtend.startBlock: %d", embedStart);
                    LogFmt(TLogLevel::Info, "drAlBlkSiz:     %d", blockSize);
                    // Worked out in 64 bits, as the sum can pass 4 GiB. With first sector 16,
                    // start block 10 and blocks of 4096 bytes it is 8192 + 40960 = 49152.
                    const uint64_t embedded = firstSector * 512 + embedStart * blockSize;
                    LogFmt(TLogLevel::Info, "embeddded HFS+ volume at offset: %d", embedded);
                    // Overwrites the wrapper's header in the same buffer, so its fields must be
                    // taken before. The offset still counts from the wrapper's start, since
                    // diskOffset has not moved yet.
                    usable = read(HFSVolumeHeaderSize, header.data(), static_cast<int64_t>(embedded + 1024));
                    if (usable) {
                        const int64_t before = diskOffset;
                        setDiskOffset(diskOffset + static_cast<int64_t>(embedded));
                        // Comparing tells whether the setter took the new offset; if not, later
                        // reads would land in the wrong place and the mount fails.
                        usable = diskOffset == before + static_cast<int64_t>(embedded);
                    }
                    // Runs after the move, because the offsets of the embedded volume count from
                    // its own start. It also replaces the wrapper's block size and block count.
                    if (usable) usable = mountHFSPlus(header.data());
                } else {
                    mountPlainHFS(header.data());
                }
            } else {
                usable = mountHFSPlus(header.data());
            }
            if (usable) {
                // Comes before the root item is made, which takes its name from the volume.
                findVolumeName();
                if (addRootItem && !rootItem) setRootItem(new THFSVolumeItem(name, this));
                Log(TLogLevel::Debug, "testing");
                success = true;
            }
        }
    } catch (const std::exception& e) {
        // An exception while mounting ends as a failed mount and does not reach the caller.
        LogFmt(TLogLevel::Error, "mount: exception: %s", e.what());
        success = false;
    }
    setFlag(flag_mountSuccess, success);
    return success;
}

// Has no result: if the bitmap's size is refused, the volume still mounts, with no place set for
// the bitmap. No catalog is opened, so findVolumeName returns at once.
void THFSVolume::mountPlainHFS(const uint8_t* mdb)
{
    Log(TLogLevel::Info, "non embedded HFS+");
    plainHFS_ = true;
    // drVN: a Pascal string of at most 27 bytes in the Mac's own 8-bit code;
    // the bytes outside ASCII are shown as "_".
    const uint8_t length = std::min<uint8_t>(mdb[36], 27);
    label_.clear();
    for (uint8_t i = 0; i < length; ++i) {
        const uint8_t c = mdb[37 + i];
        // Control codes below 0x20 become "_" as well.
        label_ += c < 0x20 || c >= 0x80 ? '_' : static_cast<char>(c);
    }
    Log(TLogLevel::Debug, "----------------------------Allocation File---------------------------------------");
    const int64_t diskBlocks = disk ? disk->getBlockCount() : 0;
    if (AllocBlockCount > LargeBitmapBits && static_cast<int64_t>(AllocBlockCount) > diskBlocks) {
        LogFmt(TLogLevel::Error, "mount error: allocation file blocks (%d) > total disk blocks (%d)", AllocBlockCount,
               diskBlocks);
    } else if (AllocBlockCount == 0) {
        Log(TLogLevel::Error, "error allocation file size is zero");
    } else {
        bitmapInFork_ = false;
        // The header gives the bitmap's place in sectors of 512 bytes whatever the allocation
        // block size: sector 3 is byte 1536 of the volume.
        bitmapVolumeOfs_ = uint64_t{BE16(mdb + 14)} * 512;
        // One bit for each block, rounded up to whole bytes: 17 blocks take 3 bytes.
        bitmapLength_ = (AllocBlockCount + 7) / 8;
    }
    Log(TLogLevel::Debug, kDashLine);
}

// Expects a whole volume header. False means a wrong signature or block size; trouble with the
// bitmap is logged and leaves the volume mounted.
bool THFSVolume::mountHFSPlus(const uint8_t* header)
{
    const uint16_t signature = BE16(header);
    if (signature != HFSPlusSignature && signature != HFSXSignature) {
        LogFmt(TLogLevel::Error, "not an HFS volume (diskOfs=%d, volumeHeaderOfs=%d, sig=%02x,%02x)!", diskOffset,
               VolumeHeaderOfs, header[1], header[0]);
        return false;
    }
    LogFmt(TLogLevel::Info, "================== Mount HFS Plus volume header ====================");
    LogFmt(TLogLevel::Info, "diskOfs:   %d", diskOffset);
    LogFmt(TLogLevel::Info, "signature: $%x\\", signature);
    const uint32_t blockSize = BE32(header + 40);
    setAllocationBlockSize(static_cast<int32_t>(std::min<uint32_t>(blockSize, 0x7FFFFFFF)));
    LogFmt(TLogLevel::Info, "folderCount:    %d", BE32(header + 36));
    LogFmt(TLogLevel::Info, "fileCount:      %d", BE32(header + 32));
    LogFmt(TLogLevel::Info, "allocBlockSize: %d", blockSize);
    AllocBlockCount = BE32(header + 44);
    LogFmt(TLogLevel::Info, "allocBlocks:    %d", AllocBlockCount);
    // Stops before forks and trees are made: extents count in allocation blocks, so a wrong size
    // would misplace all of them.
    if (!isValidAllocBlockSize(blockSize, disk)) {
        Log(TLogLevel::Error, "invalid allocBlockSize");
        return false;
    }

    Log(TLogLevel::Debug, "----------------------------Extents Overflow File---------------------------------------");
    auto extentsFork = std::make_unique<THFSForkData>(this, header + 192);
    extentsFork->dump();
    // Made before the catalog and attributes trees, since readFileAt needs it for the parts of
    // their forks that lie beyond the extents in the header. The fork moves into the tree, so dump
    // has to come first.
    extentsFile = std::make_unique<THFSBTree>(std::move(extentsFork), "ExtentsOverflowFile", HFSExtentsFileID);
    Log(TLogLevel::Debug, kDashLine);

    Log(TLogLevel::Debug, "---------------------------------Catalog File-------------------------------------------");
    auto catalogFork = std::make_unique<THFSForkData>(this, header + 272);
    catalogFork->dump();
    catalogFile = std::make_unique<THFSBTree>(std::move(catalogFork), "CatalogFile", HFSCatalogFileID);

    // Extended attributes, among them the headers of compressed files.
    auto attributesFork = std::make_unique<THFSForkData>(this, header + 352);
    // With an empty attributes file the pointer stays null, and readInlineAttribute then finds
    // nothing.
    if (attributesFork->logicalSize != 0)
        attributesFile = std::make_unique<THFSBTree>(std::move(attributesFork), "AttributesFile", HFSAttributesFileID);

    Log(TLogLevel::Debug, "----------------------------Allocation File---------------------------------------");
    allocationFile = std::make_unique<THFSForkData>(this, header + 112);
    allocationFile->dump();
    LogFmt(TLogLevel::Debug, "allocationFile logicalSize=%d", allocationFile->logicalSize);
    // Sizes above UINT64_MAX / 8 would wrap when multiplied, and a huge bitmap could pass as a
    // small one.
    const uint64_t bits = allocationFile->logicalSize > (UINT64_MAX >> 3) ? UINT64_MAX : allocationFile->logicalSize * 8;
    const int64_t diskBlocks = disk ? disk->getBlockCount() : 0;
    // Small bitmaps skip the comparison with the disk; above LargeBitmapBits there may not be more
    // bits than disk blocks.
    if (bits > LargeBitmapBits && bits > static_cast<uint64_t>(std::max<int64_t>(diskBlocks, 0))) {
        LogFmt(TLogLevel::Error, "mount error: allocation file blocks (%d) > total disk blocks (%d)", bits,
               diskBlocks);
    } else if (allocationFile->logicalSize == 0) {
        Log(TLogLevel::Error, "error allocation file size is zero");
    } else {
        // Bytes past the volume's last block say nothing.
        bitmapInFork_ = true;
        // For 1,000,000 blocks 125,000 bytes are enough, even if the file is longer. A shorter
        // file limits the length instead.
        bitmapLength_ = std::min(allocationFile->logicalSize, (AllocBlockCount + 7) / 8);
    }
    Log(TLogLevel::Debug, kDashLine);
    return true;
}

// The volume's name is that of its root folder. A temporary item for the root's parent lists it as
// a child, and the name is copied before that item goes. Without a child the old name stays.
void THFSVolume::findVolumeName()
{
    if (!catalogFile) return;
    THFSVolumeItem parentOfRoot("", this, true, HFSRootParentID);
    parentOfRoot.addChildren(0);
    if (TVolumeItem* root = parentOfRoot.getChild(0, true)) {
        name = root->name;
        label_ = root->name;
        LogFmt(TLogLevel::Info, "volume name: %s", name);
        VolumeNameFound = true;
    }
}

namespace {

// The private folder of the inode files: four characters 0, then its name.
bool IsPrivateFolderKey(const TKeyedRecord& record)
{
    static const char16_t kName[] = u"\0\0\0\0HFS+ Private Data";
    // Taken from the array size because the name begins with zeros, where a string length would
    // stop at 0. Less the terminator it is 21 characters.
    constexpr uint16_t kLength = sizeof kName / sizeof kName[0] - 1;
    // Six bytes of parent ID and length plus 42 of name: a key under 48 bytes is refused before
    // its name is read.
    if (record.keyLength < 6 + 2 * kLength || BE16(record.key + 4) != kLength) return false;
    for (uint16_t i = 0; i < kLength; ++i)
        if (BE16(record.key + 6 + 2 * i) != kName[i]) return false;
    return true;
}

}  // namespace

// Finds the private folder's ID in the root folder, then collects the inode files in it. It works
// on raw records on purpose: building items here would lead through resolveData back to
// findLinkTarget while its call_once is still running.
void THFSVolume::loadLinkTargets()
{
    if (!catalogFile) return;
    uint64_t privateFolder = 0;
    {
        THFSBTreeNode node(catalogFile.get(), catalogFile->header.rootNode);
        TCatalogFileComparator comparator;
        comparator.setParentID(HFSRootFolderID);
        const TKeyedRecord* record = nullptr;
        // Zero stands for "not found yet"; the walk stops at the first folder that matches.
        while (!privateFolder && findLeafRecord(node, comparator, record))
            if (THFSVolumeItem::RecordType(*record) == HFSFolderRecord && record->dataSize >= HFSFolderRecordSize &&
                IsPrivateFolderKey(*record))
                privateFolder = BE32(record->data + 8);
    }
    if (!privateFolder) return;
    THFSBTreeNode node(catalogFile.get(), catalogFile->header.rootNode);
    TCatalogFileComparator comparator;
    comparator.setParentID(privateFolder);
    const TKeyedRecord* record = nullptr;
    while (findLeafRecord(node, comparator, record)) {
        const std::string fileName = CatalogKeyName(*record);
        if (THFSVolumeItem::RecordType(*record) != HFSFileRecord || record->dataSize < HFSFileRecordSize ||
            fileName.rfind("iNode", 0) != 0)
            continue;
        char* end = nullptr;
        const unsigned long number = std::strtoul(fileName.c_str() + 5, &end, 10);
        // "iNode123" gives 123. A name without digits, one with other characters after them such
        // as "iNode12x", and a number beyond 32 bits are passed over.
        if (end == fileName.c_str() + 5 || *end != '\0' || number > UINT32_MAX) continue;
        // Copied, so that the entry does not depend on the node once the walk goes on. If a number
        // comes twice, the later record replaces the earlier one.
        linkTargets_[static_cast<uint32_t>(number)].assign(record->data, record->data + HFSFileRecordSize);
    }
    LogFmt(TLogLevel::Debug, "private folder %d holds %d inode files", privateFolder, linkTargets_.size());
}

std::vector<uint8_t> THFSVolume::findLinkTarget(uint32_t inodeNumber)
{
    // Threads that come during the load wait for it; afterwards the map is no longer changed here,
    // so the search needs no lock.
    std::call_once(linkTargetsLoaded_, [this] { loadLinkTargets(); });
    const auto found = linkTargets_.find(inodeNumber);
    return found != linkTargets_.end() ? found->second : std::vector<uint8_t>();
}

// Walks the attributes of one file and compares names itself. value is written on success alone;
// false covers a missing attribute, one kept outside its record and one that does not fit.
bool THFSVolume::readInlineAttribute(uint64_t fileID, const std::string& attributeName, std::vector<uint8_t>& value)
{
    if (!attributesFile) return false;
    // Record kinds of the attributes file: the value in the record, or in
    // extents of its own.
    constexpr uint32_t kInlineData = 0x10;
    constexpr uint32_t kInlineHeader = 16;
    THFSBTreeNode node(attributesFile.get(), attributesFile->header.rootNode);
    TAttributesFileComparator comparator;
    comparator.fileID = fileID;
    const TKeyedRecord* record = nullptr;
    while (findLeafRecord(node, comparator, record)) {
        // The name starts at byte 10 of the key with a 2-byte length, so a key under 12 bytes has
        // no name to compare.
        if (record->keyLength < 12 || HFSUniStrToText(record->key + 10, record->keyLength - 10) != attributeName)
            continue;
        if (record->dataSize < kInlineHeader || BE32(record->data) != kInlineData) {
            LogFmt(TLogLevel::Warning, "attribute %s of file %d is not stored in its record", attributeName, fileID);
            return false;
        }
        const uint32_t size = BE32(record->data + 12);
        // Subtracting cannot wrap, as dataSize is at least 16 here; adding 16 to a huge size
        // could. A record of 50 bytes has room for a value of 34.
        if (size > record->dataSize - kInlineHeader) {
            LogFmt(TLogLevel::Warning, "attribute %s of file %d does not fit its node", attributeName, fileID);
            return false;
        }
        value.assign(record->data + kInlineHeader, record->data + kInlineHeader + size);
        return true;
    }
    return false;
}

void THFSVolume::loadBitmap()
{
    if (bitmapLength_ == 0) return;
    std::vector<uint8_t> bytes(bitmapLength_);
    bool ok = false;
    // An HFS Plus bitmap is a file and may lie in several extents, so it is read as a fork. The
    // one of plain HFS is a single range, whose length must fit the 32-bit count of read.
    if (bitmapInFork_)
        ok = allocationFile && readFileAt(*allocationFile, HFSDataFork, bytes.data(), bitmapLength_, 0,
                                          HFSAllocationFileID);
    else
        ok = bitmapLength_ <= UINT32_MAX &&
             read(static_cast<uint32_t>(bitmapLength_), bytes.data(), static_cast<int64_t>(bitmapVolumeOfs_));
    // bitmap_ stays empty after a failure, and the load is not tried again because call_once
    // counts it as done.
    if (!ok) {
        Log(TLogLevel::Error, "error reading allocation file!");
        return;
    }
    bitmap_ = std::move(bytes);
    AllocFileContentsSize = bitmap_.size();
}

// False means free or not known: it is also the answer when no bitmap was loaded or the block lies
// outside it.
bool THFSVolume::isAllocationBlockUsed(int64_t allocationBlock)
{
    std::call_once(bitmapLoaded_, [this] { loadBitmap(); });
    if (bitmap_.empty() || allocationBlock < 0) return false;
    const auto index = static_cast<uint64_t>(allocationBlock) / 8;
    if (index >= bitmap_.size()) {
        Log(TLogLevel::Debug, "isAllocationBlockUsed error: index out of range!");
        return false;
    }
    // The highest bit of a byte is its first block: block 10 is in byte 1, shifted right by 7 - 2
    // = 5.
    return (bitmap_[index] >> (7 - allocationBlock % 8)) & 1;
}

// Reads the whole range or returns false, in which case the buffer may already hold its first
// part. fileID and forkType form the key for the overflow file, so they must belong to fork.
bool THFSVolume::readFileAt(THFSForkData& fork, uint8_t forkType, void* buffer, uint64_t count, uint64_t offset,
                            uint64_t fileID, uint32_t rfaRecursiveCounter)
{
    const int32_t blockSizeValue = getAllocationBlockSize();
    if (blockSizeValue <= 0 || !buffer) return false;
    const auto blockSize = static_cast<uint64_t>(blockSizeValue);
    auto* target = static_cast<uint8_t*>(buffer);

    // Declared outside the loop because current points to it from one round to the next.
    THFSForkData overflowFork(this);
    TExtentsFileComparator comparator;
    // Overflow records are filed under the first block of their run, so a block inside a run is
    // found through the highest key that does not pass it.
    comparator.returnHighestFound = true;
    // The lookups of this read walk their own node object: reads of the same
    // volume on other threads have theirs.
    std::unique_ptr<THFSBTreeNode> overflowNode;
    const TKeyedRecord* lastFound = nullptr;
    THFSForkData* current = &fork;
    uint64_t forkStartBlock = 0;

    while (count > 0) {
        const uint64_t block = offset / blockSize;
        // A run that starts at block 40 with 20 blocks covers 40 to 59; block 60 needs a new
        // lookup. The first test keeps the subtraction from wrapping.
        if (block < forkStartBlock || block - forkStartBlock >= current->totalBlocks) {
            if (!extentsFile) {
                Log(TLogLevel::Error, "need to use Extents Overflow File, but FExtentsFileRootNode=nil for volume!");
                return false;
            }
            // The extents file is itself a fork. Its node gets a counter one higher, so a file
            // that needs itself to be found ends here instead of recursing without end.
            if (rfaRecursiveCounter >= MaxRFARecursion) {
                Log(TLogLevel::Error, "readFileAt - error! RFARecursiveCounter has maximum recursion reached! exiting");
                return false;
            }
            comparator.setKey(forkType, fileID, block);
            LogFmt(TLogLevel::Debug, "---- findLeafRecord, fileID=%x, forkType=%d, logicalBlock=%d ---------", fileID,
                   forkType, block);
            // Made at the first block beyond the fork's own extents and kept for later lookups; a
            // new node starts its search without a previous record.
            if (!overflowNode) {
                overflowNode = std::make_unique<THFSBTreeNode>(extentsFile.get(), extentsFile->header.rootNode,
                                                               rfaRecursiveCounter + 1);
                lastFound = nullptr;
            }
            if (!findLeafRecord(*overflowNode, comparator, lastFound) || !lastFound) {
                LogFmt(TLogLevel::Debug, "readFileAt - error finding startBlock in Extents Overflow File=%d", block);
                Log(TLogLevel::Debug, "---- search failed ---------");
                return false;
            }
            Log(TLogLevel::Debug, "---- end search ---------");
            // The start block takes bytes 6 to 9 of the key, and the data must hold eight extents
            // of 8 bytes each.
            if (lastFound->keyLength < 10 || lastFound->dataSize < 64) {
                Log(TLogLevel::Error, "error - wrong key has been given in findLeafRecord!");
                return false;
            }
            overflowFork.setExtents(this, lastFound->data, 8);
            overflowFork.dump();
            current = &overflowFork;
            forkStartBlock = BE32(lastFound->key + 6);
            LogFmt(TLogLevel::Debug, "forkFileStartBlock = %d", forkStartBlock);
            // The highest key may belong to a run that ends too early: a record for blocks 40 to
            // 59 does not serve block 75.
            if (block < forkStartBlock || block >= forkStartBlock + current->totalBlocks) {
                Log(TLogLevel::Error, "error - wrong key has been given in findLeafRecord!");
                return false;
            }
            Log(TLogLevel::Debug, "---- continueing -------");
        }
        uint64_t volumeOfs = 0;
        uint64_t length = 0;
        // The offset counts from the start of the run: with blocks of 4096 bytes and a run from
        // block 40, file offset 167936 becomes 4096. length is what can be read from there in one
        // piece.
        if (!current->getVolumeOfs(offset - forkStartBlock * blockSize, volumeOfs, length)) {
            Log(TLogLevel::Error, "getVolumeOfs result=false. Breaking.");
            return false;
        }
        // Without this test a zero length would leave count as it is and the loop would not end.
        if (length == 0) {
            LogFmt(TLogLevel::Error,
                   "getVolumeOfs physLength=0 => exit(false)! FileID=%x, physOffset=%d, offset=%d, "
                   "forkFileStartBlock=%d",
                   fileID, volumeOfs, offset, forkStartBlock);
            return false;
        }
        // A contiguous piece of 20 MiB is read as 8, 8 and 4 MiB. The limit also lets the length
        // fit the 32-bit count of read.
        length = std::min({length, count, kMaxReadChunk});
        if (volumeOfs > static_cast<uint64_t>(INT64_MAX) ||
            !read(static_cast<uint32_t>(length), target, static_cast<int64_t>(volumeOfs)))
            return false;
        // Target, offset and count move together, so the next round looks up the extent for the
        // first byte not yet read.
        target += length;
        offset += length;
        count -= length;
    }
    return true;
}

}  // namespace vestrel
