// SPDX-License-Identifier: GPL-3.0-or-later
// The HFS Plus analyser: volume headers found in a scan become lost
// partitions or start rebuilt volumes; the folder and file records of
// catalog leaf nodes found on the disk become lost items of those volumes.
#include <algorithm>

#include "core/byteorder.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "disks/disks.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "filesystems/hfsvolume.h"

namespace vestrel {

namespace {

// Catalog node IDs up to this one belong to the file system itself; 16 is
// the first of the user's files and folders.
constexpr uint64_t kLastReservedCNID = 15;
// Node sizes are counted in units of 512 bytes, so 64 units are 32768 bytes. That equals
// kLostFileAnalyseSize below: the largest node accepted just fits into one piece of that size.
constexpr uint32_t kMaxNodeUnits = 64;
constexpr uint32_t kLostFileAnalyseSize = 32768;

// The key of a file record: the name hashed, plus the file ID in the high
// half and the parent ID.
uint64_t FileRecordKey(const std::string& name, uint64_t fileID, uint64_t parentID)
{
    // The arithmetic wraps in 64 bits by design of unsigned types. Name "ab" with file ID 20 and
    // parent 2 gives 97 * 132 + 98 = 12902, plus 20 << 32, plus 2 = 85899358824. The cast keeps
    // bytes above 127 positive where char is signed.
    uint64_t h = 0;
    for (const char c : name) h = h * 132 + static_cast<uint8_t>(c);
    return h + (fileID << 32) + parentID;
}

// Where a volume's header may lie in a block of a disk of diskBlock-byte
// blocks: a volume starts on a disk block and its header lies 1024 bytes
// in; its alternate header lies 1024 bytes before its end. On disks of
// blocks above 1024 bytes both lie inside a block. Answers the count.
uint32_t HeaderPlaces(uint32_t diskBlock, uint32_t (&positions)[2]) noexcept
{
    // Blocks of 512 or 1024 bytes give place 0 alone, as a header then starts a block. Blocks of
    // 2048 give 1024 once, since both headers share that place; blocks of 4096 give 1024 and 3072.
    positions[0] = 0;
    positions[1] = 0;
    uint32_t count = 1;
    if (diskBlock > 1024) {
        positions[0] = 1024;
        if (diskBlock - 1024 != 1024) positions[count++] = diskBlock - 1024;
    }
    return count;
}

bool IsPowerOfTwo(uint32_t value) noexcept
{
    // The test for 0 matters to isCatalogLeafNode, whose unit count stays 0 when no node end was
    // found.
    return value != 0 && (value & (value - 1)) == 0;
}

}  // namespace

THFSAnalyser::THFSAnalyser(TRecovery* owner) : TAbstractAnalyser(owner)
{
    collected.reserve(16);
}

THFSAnalyser::~THFSAnalyser() = default;

void THFSAnalyser::ScanBegin()
{
    // A volume header starts with its signature and a catalog leaf node has
    // its kind at byte 8, both inside the engine block: zeros are neither.
    ignoresZeroBlocks = owner && owner->scanEngineBlockSize >= 512;
    // State of an earlier scan must not leak into this one: the two maps hold plain pointers to
    // items, and a volume left current would receive items of the new scan.
    currVolume = nullptr;
    lastNodeSize = 0;
    collected.clear();
    foldersByCNID.clear();
    filesByKey.clear();
}

void THFSAnalyser::ScanEnd()
{
    // Items found after the last volume header are still waiting in the collection, so they are
    // placed before it is cleared.
    if (owner && owner->scanType == TScanType::scanLostFiles) assignItems();
    collected.clear();
    foldersByCNID.clear();
    filesByKey.clear();
    currVolume = nullptr;
}

uint32_t THFSAnalyser::getPreferredAnalyseSize()
{
    if (owner && owner->scanType == TScanType::scanLostFiles) return kLostFileAnalyseSize;
    // Outside a lost-file scan the allocation block of the analysed volume counts; no volume, or a
    // negative size, gives 0.
    const int32_t blockSize = owner && owner->AnalyseVolume ? owner->AnalyseVolume->getAllocationBlockSize() : 0;
    return static_cast<uint32_t>(std::max(blockSize, 0));
}

// ---- volume headers -------------------------------------------------------------------

std::unique_ptr<THFSVolume> THFSAnalyser::trialMount(uint64_t diskOfs, uint64_t headerOfs)
{
    // Mounts a volume on trial at the given disk offset, with its header at headerOfs inside it.
    // The caller owns the result and drops it after looking; a non-null result has a catalog file,
    // which volumeOfHeader relies on without testing.
    TDisk* disk = owner ? owner->getDisk() : nullptr;
    if (!disk || diskOfs > static_cast<uint64_t>(disk->getSize())) return nullptr;
    auto volume = std::make_unique<THFSVolume>(disk, owner->FScanParams.get());
    volume->setDiskOffset(static_cast<int64_t>(diskOfs));
    // The offset is read back, and a volume that did not take it is given up rather than mounted
    // somewhere else.
    if (volume->diskOffset != static_cast<int64_t>(diskOfs)) return nullptr;
    volume->VolumeHeaderOfs = headerOfs;
    if (!volume->mount(false) || !volume->catalogFile || !volume->hasAllocationBitmap()) return nullptr;
    return volume;
}

bool THFSAnalyser::isVolumeHeader(const uint8_t* data, uint32_t size, uint64_t diskOfs, uint64_t& volOfs,
                                  uint64_t& volHdrOfs)
{
    TDisk* disk = owner ? owner->getDisk() : nullptr;
    const uint32_t diskBlock = disk ? disk->getBlockSize() : 0;
    if (!data || diskBlock == 0) return false;
    // Asked at every block of a scan: the places are kept on the stack, and
    // only a place with a header's signature and block size is looked at
    // further, out of this frame.
    uint32_t positions[2];
    const uint32_t positionCount = HeaderPlaces(diskBlock, positions);
    for (uint32_t p = 0; p < positionCount; ++p) {
        const uint32_t pos = positions[p];
        // Added in 64 bits, so the sum cannot wrap; a place whose header would run past the data
        // is passed over, and the other place may still fit.
        if (uint64_t{pos} + HFSVolumeHeaderSize > size) continue;
        const uint8_t* header = data + pos;
        const uint16_t signature = BE16(header);
        if (signature != HFSPlusSignature && signature != HFSXSignature) continue;
        const uint32_t blockSize = BE32(header + 40);
        if (blockSize == 0 || blockSize % 512 != 0) continue;
        if (volumeOfHeader(header, diskOfs + pos, diskBlock, volOfs, volHdrOfs)) return true;
    }
    return false;
}

// Decides which kind of header this is by trial mounts. It is first taken as the main header, 1024
// bytes into its volume, and only if that fails as the alternate one near the end. volOfs and
// volHdrOfs are written only on success. The caller has already made sure of a disk and a non-zero
// diskBlock.
[[gnu::noinline]] bool THFSAnalyser::volumeOfHeader(const uint8_t* header, uint64_t headerDiskOfs, uint32_t diskBlock,
                                                    uint64_t& volOfs, uint64_t& volHdrOfs)
{
    TDisk* disk = owner->getDisk();
    const uint16_t signature = BE16(header);
    const uint32_t blockSize = BE32(header + 40);
    LogFmt(TLogLevel::Debug, "potential hfs volume header at ofs %d (block %d)", headerDiskOfs,
           headerDiskOfs / diskBlock);

    bool found = false;
    // Nearer to the disk's start the unsigned subtraction below would wrap to a huge offset.
    if (headerDiskOfs >= 1024) {
        if (auto trial = trialMount(headerDiskOfs - 1024, 1024)) {
            if (isValidNodeSize(trial->catalogFile->header.nodeSize) && trial->VolumeNameFound) {
                volOfs = headerDiskOfs - 1024;
                volHdrOfs = 1024;
                found = true;
            }
        }
    }
    if (!found && THFSVolume::isValidAllocBlockSize(blockSize, disk)) {
        Log(TLogLevel::Debug,
            "invalid catalog node size or no volume name found => checking for alternate volume header...");
        // The volume holds totalBlocks blocks and up to one block less a
        // disk block that no allocation block covers.
        const uint64_t blocksBytes = uint64_t{BE32(header + 44)} * blockSize;
        // The spare bytes at the end are unknown, so each possible number of disk blocks is tried.
        // Allocation blocks of 4096 on disk blocks of 512 give up to 8 trials, spare 0 to 3584.
        // The step must not be 0.
        for (uint64_t spare = 0; spare < blockSize && !found; spare += diskBlock) {
            const uint64_t volumeSize = blocksBytes + spare;
            // Below 2048 bytes there is no room for 1024 bytes before the header and 1024 from its
            // start to the volume's end. A volume larger than headerDiskOfs + 1024 would begin
            // before the disk.
            if (volumeSize < 2048 || volumeSize > headerDiskOfs + 1024) continue;
            // 1000 blocks of 4096 make 4096000 bytes. With the header at 5143552 the volume ends
            // at 5144576 and starts at 1048576, which puts the header 4094976 bytes into it.
            const uint64_t candidate = headerDiskOfs + 1024 - volumeSize;
            const uint64_t headerOfs = headerDiskOfs - candidate;
            LogFmt(TLogLevel::Debug, "trying diskOfs=%d, volumeHeaderOfs=%d...", candidate, headerOfs);
            auto trial = trialMount(candidate, headerOfs);
            if (trial && isValidNodeSize(trial->catalogFile->header.nodeSize) && trial->VolumeNameFound) {
                LogFmt(TLogLevel::Debug, "found diskOfs=%d", candidate);
                volOfs = candidate;
                volHdrOfs = headerOfs;
                found = true;
            } else {
                Log(TLogLevel::Debug, "does not look like an alternate volume header");
            }
        }
    }
    if (!found) return false;
    Log(TLogLevel::Info, "================== seem to be valid volume header ====================");
    LogFmt(TLogLevel::Info, "volOfs:         %d", volOfs);
    LogFmt(TLogLevel::Info, "volHdrOfs:      %d", volHdrOfs);
    LogFmt(TLogLevel::Info, "signature:      $%x", signature);
    LogFmt(TLogLevel::Info, "folderCount:    %d", BE32(header + 36));
    LogFmt(TLogLevel::Info, "fileCount:      %d", BE32(header + 32));
    LogFmt(TLogLevel::Info, "allocBlockSize: %d", blockSize);
    return true;
}

// ---- catalog leaf nodes ---------------------------------------------------------------

bool THFSAnalyser::isCatalogLeafNode(const uint8_t* data, uint32_t size, uint32_t& nodeUnits)
{
    // Recognises a leaf node without knowing its size, by its kind, its record count and the table
    // of record offsets that grows back from the node's end. nodeUnits is set only when the answer
    // is true.
    if (!data || size < 512 || data[8] != 0xFF) return false;
    const uint16_t count = BE16(data + 10);
    if (count == 0) return false;
    uint32_t units = 0;
    // The last two bytes of a node hold the offset of its first record, which directly follows the
    // node descriptor. The first 512-byte step ending in that value is taken as the node's end.
    for (uint32_t u = 1; u <= kMaxNodeUnits && u * 512 <= size; ++u) {
        if (BE16(data + u * 512 - 2) == HFSNodeDescriptorSize) {
            units = u;
            break;
        }
    }
    if (!IsPowerOfTwo(units)) return false;
    const uint32_t nodeSize = units * 512;
    // The offset table has to fit behind the descriptor. This also keeps the reads of the loop
    // below inside the node, however large the count is.
    if (uint32_t{count} * 2 > nodeSize - HFSNodeDescriptorSize) return false;
    uint32_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = BE16(data + nodeSize - 2 * (i + 1));
        // Record offsets rise strictly from the first record on; data that only happens to match
        // the earlier tests usually breaks this order.
        if (offset <= previous) return false;
        previous = offset;
    }
    nodeUnits = units;
    return true;
}

bool THFSAnalyser::splitNode(const uint8_t* node, uint32_t nodeSize, std::vector<TKeyedRecord>& records)
{
    records.clear();
    if (!node || nodeSize < 512) return false;
    const uint16_t count = BE16(node + 10);
    if (uint32_t{count} * 2 > nodeSize - HFSNodeDescriptorSize) return false;
    for (uint32_t i = 0; i < count; ++i) {
        TKeyedRecord record;
        // One bad record rejects the whole node. The records split before it remain in the list,
        // so it must not be used after false.
        if (KeyedRecordAt(node, nodeSize, count, i, -1, record) != TRecordFault::None) return false;
        records.push_back(record);
    }
    return true;
}

// Turns the folder and file records of a node into items that wait in the collection with their
// parent ID, because the parent may turn up later in the scan. Answers true only if at least one
// new item was taken.
bool THFSAnalyser::itemsFromNode(const uint8_t* node, uint32_t nodeSize)
{
    std::vector<TKeyedRecord> records;
    if (!splitNode(node, nodeSize, records)) return false;
    bool used = false;
    for (const TKeyedRecord& record : records) {
        const uint64_t parentID = CatalogKeyParentID(record);
        const uint16_t type = THFSVolumeItem::RecordType(record);
        if (type != HFSFolderRecord && type != HFSFileRecord) continue;
        const uint32_t needed = type == HFSFolderRecord ? HFSFolderRecordSize : HFSFileRecordSize;
        // Checked before the ID is read from the record data. A catalog key has at least 6 bytes:
        // 4 of parent ID and 2 of name length.
        if (record.dataSize < needed || record.keyLength < 6) continue;
        const uint64_t id = BE32(record.data + 8);
        const std::string name = CatalogKeyName(record);
        if (id <= kLastReservedCNID || name.empty()) continue;
        uint64_t fileKey = 0;
        if (type == HFSFolderRecord) {
            // The first copy of a folder wins, by its ID alone. A file counts as known only when
            // name, ID and parent give the same key, so an older copy under another name is kept
            // as well.
            if (foldersByCNID.count(id)) continue;
        } else {
            fileKey = FileRecordKey(name, id, parentID);
            if (filesByKey.count(fileKey)) continue;
        }
        std::unique_ptr<THFSVolumeItem> item =
            THFSVolumeItem::FromCatalogRecord(name, currVolume, record.data, record.dataSize);
        if (!item) continue;
        item->setFlag(TVolumeItem::LOST, true);
        // The tree holds what the scan found and nothing the catalog lists.
        item->setFlag(TVolumeItem::NOADDCHILDREN, true);
        // The maps keep plain pointers. They stay good when the item moves into the collection, as
        // only its owner changes and not its address.
        if (type == HFSFolderRecord)
            foldersByCNID[id] = item.get();
        else
            filesByKey[fileKey] = item.get();
        fireObjectFound(item.get());
        collected.emplace_back(std::move(item), parentID);
        used = true;
    }
    return used;
}

// ---- scanning -------------------------------------------------------------------------

void THFSAnalyser::scan()
{
    if (!owner) return;
    const uint8_t* data = owner->FDataBlock.data();
    const int64_t size = owner->FDataBlock.getSize();
    if (!data || size < 512) RaiseException(EFatalError("dunno, we need at least some data..."));
    // Sizes above 32 bits are capped; a plain cast would keep only the low bits.
    const auto bytes = static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX));
    if (owner->scanType == TScanType::scanLostVolumes)
        scanLostVolume(data, bytes);
    else
        scanLostFiles(data, bytes);
}

void THFSAnalyser::scanLostVolume(const uint8_t* data, uint32_t size)
{
    uint64_t volOfs = 0;
    uint64_t volHdrOfs = 0;
    // Only a main header starts a lost partition; an alternate one, whose offset is larger than
    // 1024, is ignored here.
    if (!isVolumeHeader(data, size, owner->scanDiskOfs, volOfs, volHdrOfs) || volHdrOfs != 1024) return;
    TDisk* disk = owner->getDisk();
    THFSVolume volume(disk, owner->FScanParams.get());
    volume.setDiskOffset(static_cast<int64_t>(volOfs));
    if (!volume.mount(true)) return;
    const uint64_t diskBlock = disk->getBlockSize();
    const auto first = static_cast<int64_t>(volOfs / diskBlock);
    // An allocation block smaller than a disk block gives 0 here, and the test of span below then
    // ends the attempt.
    const uint64_t blocksPerAllocBlock = static_cast<uint64_t>(volume.getAllocationBlockSize()) / diskBlock;
    const int64_t lastOnDisk = disk->getBlockCount() - 1;
    const uint64_t span = volume.AllocBlockCount * blocksPerAllocBlock;
    if (span == 0) return;
    // The last block is inclusive: 1000 allocation blocks of 8 disk blocks from block 2048 end at
    // 2048 + 8000 - 1 = 10047. The cap on span keeps a damaged count from turning negative in the
    // cast.
    int64_t last = first + static_cast<int64_t>(std::min<uint64_t>(span, INT64_MAX / 2)) - 1;
    if (last > lastOnDisk) {
        LogFmt(TLogLevel::Warning, "lost volume at block %d ends beyond the disk; cut to block %d", first,
               lastOnDisk);
        last = lastOnDisk;
    }
    auto partition = std::make_unique<TPartition>(volume.name, disk->getUnfilteredDisk(), first, last);
    partition->setLost(true);
    // Kept for the event at the end, as candidate may no longer hold the partition once
    // addPartition has accepted it.
    TDisk* added = partition.get();
    std::unique_ptr<TDisk> candidate(std::move(partition));
    if (!disk->addPartition(candidate)) return;
    LogFmt(TLogLevel::Info, "adding lost volume at block: %d", owner->scanDiskBlock);
    owner->fireDiskListChanged();
    fireObjectFound(added);
}

void THFSAnalyser::makeCurrentVolume(uint64_t volOfs, uint64_t volHdrOfs)
{
    // Stays null when no HFS volume comes back, so callers have to test currVolume afterwards.
    currVolume = dynamic_cast<THFSVolume*>(owner->addVolume(TFileSystemType::HFS));
    if (!currVolume) return;
    fireObjectFound(currVolume);
    currVolume->setDiskOffset(static_cast<int64_t>(volOfs));
    currVolume->VolumeHeaderOfs = volHdrOfs;
    // The result is not looked at: the volume remains current either way, and assignItems checks
    // for a root item before it uses it.
    currVolume->mount(false);
    currVolume->setFlag(TVolume::flag_fsreconstructed, true);
}

// Headers divide the scan into volumes. A main header closes the volume before it and opens a new
// one; an alternate header closes the current volume. Leaf nodes in between only add to the
// collection.
void THFSAnalyser::scanLostFiles(const uint8_t* data, uint32_t size)
{
    // A catalog leaf node has its kind at byte 8, and a header starts with
    // the "H" of its signature: most blocks have neither where they may lie.
    if (data[8] != 0xFF) {
        TDisk* disk = owner->getDisk();
        uint32_t positions[2];
        const uint32_t count = HeaderPlaces(disk ? disk->getBlockSize() : 0, positions);
        bool signature = false;
        // Both signatures begin with "H", so one byte at each place is enough to drop a block;
        // isVolumeHeader does the full test.
        for (uint32_t p = 0; p < count && !signature; ++p)
            signature = uint64_t{positions[p]} + HFSVolumeHeaderSize <= size && data[positions[p]] == 'H';
        if (!signature) return;
    }
    uint64_t volOfs = 0;
    uint64_t volHdrOfs = 0;
    if (isVolumeHeader(data, size, owner->scanDiskOfs, volOfs, volHdrOfs)) {
        LogFmt(TLogLevel::Info, "volume header found - volOfs=%d, volHdrOfs=%d", volOfs, volHdrOfs);
        if (volHdrOfs > 1024) {
            Log(TLogLevel::Info, "it is an alternate volume header");
            if (!collected.empty()) {
                // Items without a main header get their volume from the alternate one, which was
                // enough to find where that volume starts.
                if (!currVolume) makeCurrentVolume(volOfs, volHdrOfs);
                assignItems();
            }
            // What follows lies behind the end of this volume, so later items must wait for
            // another header.
            currVolume = nullptr;
        } else {
            // Has to come before the new volume becomes current, or the items collected so far
            // would be placed in it.
            assignItems();
            makeCurrentVolume(volOfs, volHdrOfs);
        }
        if (currVolume) {
            LogFmt(TLogLevel::Info, "currVolume allocBlockSize = %d", currVolume->getAllocationBlockSize());
            LogFmt(TLogLevel::Info, "currVolume diskOfs        = %d", currVolume->diskOffset);
        }
        owner->fireItemChanged(owner->getRootItem());
        return;
    }
    uint32_t units = 0;
    if (!isCatalogLeafNode(data, size, units)) return;
    const uint32_t nodeSize = units * 512;
    if (nodeSize < 512 || nodeSize > size) {
        LogFmt(TLogLevel::Error, "wrong leaf node size = %d. Exiting.", nodeSize);
        return;
    }
    if (nodeSize != lastNodeSize) {
        LogFmt(TLogLevel::Debug, "node size changed to: %d", nodeSize);
        lastNodeSize = nodeSize;
    }
    // A node that gave nothing new, such as a second copy of a known one, is not skipped.
    if (!itemsFromNode(data, nodeSize)) return;
    // Aims at the last engine block of the node: a node of 8192 bytes at 1048576 with engine
    // blocks of 512 gives 1056256. The test below keeps a negative result out of the unsigned
    // cast.
    const int64_t next = static_cast<int64_t>(owner->scanDiskOfs) + nodeSize - owner->scanEngineBlockSize;
    if (next > 0) owner->skipScanToOfs(static_cast<uint64_t>(next));
}

// Builds the folder tree of the current volume from the collection, then empties the collection
// and both maps, so that IDs of the next volume are not mixed with those of this one.
void THFSAnalyser::assignItems()
{
    if (collected.empty()) return;
    // Without a volume and its root there is nowhere to put the items, so they are freed here and
    // the maps that point to them are emptied too.
    if (!currVolume || !currVolume->rootItem) {
        LogFmt(TLogLevel::Warning, "cannot assign %d items (no volume header found!)", collected.size());
        collected.clear();
        foldersByCNID.clear();
        filesByKey.clear();
        return;
    }
    LogFmt(TLogLevel::Info, "sorting %d items...", collected.size());
    TVolumeItem* root = currVolume->rootItem;
    const std::string orphanedName = owner->translate("OrphanedFolders");
    int64_t nonOrphaned = 0;
    int64_t orphaned = 0;
    for (auto& [owned, parentID] : collected) {
        THFSVolumeItem* item = owned.get();
        owner->fireProgressEvent(false, -1);
        item->setVolume(currVolume);
        item->setForksVolume(currVolume);
        TVolumeItem* parentItem = nullptr;
        const auto folder = foldersByCNID.find(parentID);
        if (folder != foldersByCNID.end()) {
            parentItem = folder->second;
            // Stale records can name each other as parent. If folder 20 names 21 and 21 names 20,
            // the first goes under the second; the second then finds itself above its parent and
            // goes to the root, which avoids a loop in the tree.
            if (parentItem == item || parentItem->isInParentChain(item)) parentItem = root;
            ++nonOrphaned;
        } else if (parentID == HFSRootFolderID) {
            parentItem = root;
            ++nonOrphaned;
        } else {
            // The parent was never found, so a folder named after its ID stands in for it below
            // the folder for orphans.
            auto placeholder = std::make_unique<THFSVolumeItem>(
                owner->translateNumbered("LostFolderOfCNID", "CNID %d", parentID), currVolume, true, 0);
            placeholder->setFlag(TVolumeItem::NOADDCHILDREN, true);
            TVolumeItem* orphans = root->getOrAddFolder(orphanedName);
            parentItem = root;
            if (orphans->addChild(placeholder.get())) {
                parentItem = placeholder.get();
                // Entered under the missing ID, so further items with the same parent join this
                // folder. The tree owns it from here on; if addChild refused it, it is freed and
                // the item goes to the root.
                foldersByCNID[parentID] = placeholder.release();
            }
            ++orphaned;
        }
        // Ownership passes to the tree only when it accepted the item; otherwise the collection
        // keeps it.
        if (parentItem->addChild(item)) owned.release();
    }
    Log(TLogLevel::Info, "removing empty folders");
    // Possible only after the loop, as a folder may look empty until its children come up later in
    // the collection.
    root->removeEmptyFolders(true, 0, false);
    Log(TLogLevel::Info, "renaming duplicate names");
    // Done after the empty folders are gone, so that their names no longer count as duplicates.
    root->makeChildNamesUnique(true, false);
    LogFmt(TLogLevel::Info, "nonOrphanedItemCount: %d", nonOrphaned);
    LogFmt(TLogLevel::Info, "orphanedItemCount:    %d", orphaned);
    // Items that found no place are freed with the collection.
    collected.clear();
    // The map may still point to folders that the clean-up has removed, so it must not be read
    // again before it is emptied.
    foldersByCNID.clear();
    filesByKey.clear();
    Log(TLogLevel::Info, "done!");
}

}  // namespace vestrel
