// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>

#include "core/files.h"
#include "core/texts.h"
#include "disks/disks.h"
#include "engine/params.h"
#include "engine/recoveryutils.h"
#include "filesystems/fat.h"

namespace vestrel {

namespace {

// Parent chains of FAT items are short; the bound only guards a chain that
// was linked by hand.
constexpr int kMaxAncestorSteps = 4096;

// The blocks of a disk that a set of byte ranges touch, read once, changed
// in memory and written back.
class TBlockPatch {
public:
    explicit TBlockPatch(TDisk& disk) : disk_(disk), blockSize_(disk.getBlockSize()) {}

    // The bytes at a disk offset, read from the disk on first use; nullptr
    // when they cannot be read or do not lie in one block (an entry of a
    // volume at an offset that is not a multiple of 32).
    uint8_t* bytesAt(int64_t diskOffset, uint32_t count)
    {
        // The span may cover at most one block. With 512-byte blocks, 32 bytes at offset 496 end
        // at byte 527, which is in block 1 while the start is in block 0, so the next test returns
        // nullptr.
        if (diskOffset < 0 || count == 0 || count > blockSize_) return nullptr;
        const int64_t block = diskOffset / blockSize_;
        if ((diskOffset + count - 1) / blockSize_ != block || !load(block)) return nullptr;
        // The pointer stays valid while further blocks are loaded: map nodes do not move and a
        // block's vector is never resized. Callers can therefore hold several entries at once,
        // even from the same block, and change them before writeBack.
        return pieces_[block].data() + (diskOffset - block * blockSize_);
    }

    // Writes each loaded block, changed or not, in ascending block order. It stops at the first
    // failure, so blocks written before that stay written.
    bool writeBack()
    {
        for (auto& [block, data] : pieces_) {
            if (!disk_.writeBlocks(1, data.data(), block)) return false;
        }
        return true;
    }

private:
    bool load(int64_t block)
    {
        // A second read would replace the bytes in memory and lose changes already made through
        // bytesAt.
        if (pieces_.count(block)) return true;
        std::vector<uint8_t> data(blockSize_);
        // A failed read stores nothing, so a later request for the same block tries the disk
        // again.
        if (!disk_.readBlocks(1, data.data(), block)) return false;
        pieces_.emplace(block, std::move(data));
        return true;
    }

    // Held by reference, so the disk has to outlive the patch.
    TDisk& disk_;
    uint32_t blockSize_;
    std::map<int64_t, std::vector<uint8_t>> pieces_;
};

}  // namespace

TFATVolumeItem::TFATVolumeItem(const std::string& name, TVolume* volume, bool isContainer)
    : TVolumeItem(name, volume, isContainer)
{
    kindCode = kind::FAT;
}

TFATVolumeItem::~TFATVolumeItem() = default;

// The result is null both when no volume is set and when the volume is not a FAT volume.
TFATVolume* TFATVolumeItem::fatVolume() const
{
    return dynamic_cast<TFATVolume*>(volume);
}

// Prefers the recorded disk offset of the entry and otherwise computes it from where the parent's
// data starts. A result of 0 means that no position could be worked out.
int64_t TFATVolumeItem::getFSRefOffset()
{
    if (entryDiskOffset >= 0) return entryDiskOffset;
    TFATVolume* fv = fatVolume();
    if (!fv) return 0;
    // Cluster numbers start at 2, so a lower parent has no place in the data area and its folder
    // is found by the parent item's byte offset in the volume.
    if (parentCluster < 2) {
        auto* parentItem = dynamic_cast<TFATVolumeItem*>(parent);
        return parentItem ? fv->diskOffset + parentItem->dataOfs + entryOffset : 0;
    }
    // With parentCluster 5, clusters of 4096 bytes and entryOffset 64, the entry lies 3 * 4096 +
    // 64 = 12352 bytes into the data area.
    return fv->DataOfs + fv->diskOffset + (int64_t{parentCluster} - 2) * fv->clusterSize() + entryOffset;
}

int64_t TFATVolumeItem::getFSChainStart()
{
    TFATVolume* fv = fatVolume();
    if (!fv || !fv->fat || fv->fat->useFat == 0 || dataCluster == 0) return 0;
    const TFAT& fat = *fv->fat;
    const int64_t entryOfs = std::max<int64_t>(fat.entryOffset(dataCluster), 0);
    // useFat counts from 1: a value of 2 skips one whole FAT. A negative entry offset was raised
    // to 0, so the result is then the start of the FAT in use.
    return fv->diskOffset + fat.fatOfs + fat.fatSize * (fat.useFat - 1) + entryOfs;
}

int64_t TFATVolumeItem::getFirstDataBlock()
{
    TFATVolume* fv = fatVolume();
    if (!fv || !fv->disk) return 0;
    // Data below cluster 2 is located by its byte offset in the volume. The division below rounds
    // down to the block that holds the first byte.
    const int64_t volumeOfs = dataCluster < 2 ? dataOfs : fv->clusterOffset(dataCluster);
    return (fv->diskOffset + volumeOfs) / fv->disk->getBlockSize();
}

std::string TFATVolumeItem::getAttributesText()
{
    std::string text = Format("(%d) ", attributes);
    // In FAT the four low attribute bits set together mark a long-name entry, so naming them one
    // by one would mislead.
    if ((attributes & 0x0F) == 0x0F) return text + ", Long filename";
    static constexpr std::pair<uint8_t, const char*> kWords[] = {
        {FATAttrReadOnly, "Read only"}, {FATAttrHidden, "Hidden"},  {FATAttrSystem, "System"},
        {FATAttrVolume, "Volume"},      {FATAttrDirectory, "SubDir"}, {FATAttrArchive, "Archive"}};
    for (const auto& [bit, word] : kWords)
        if (attributes & bit) text += std::string(", ") + word;
    return text;
}

// The item's size is not passed on, so nothing here trims a request to the end of the file.
int32_t TFATVolumeItem::readfileAt(void* buffer, int32_t count, int64_t offset)
{
    TFATVolume* fv = fatVolume();
    if (!fv || count <= 0 || !buffer) return 0;
    // Only the deleted and lost flags decide how the data is found.
    // A chain that ends before the request does still gives the bytes it
    // holds: the caller learns where the readable part ends.
    return static_cast<int32_t>(fv->readFileBytes(buffer, true, dataCluster, offset, count, createdTime,
                                                  static_cast<uint32_t>(flags), hasFlag(DELETED | LOST)));
}

bool TFATVolumeItem::addChildren(TBaseObject*)
{
    return addChildren(0);
}

// Depth is the number of further levels to open: 0 lists this folder only, and 2 opens its
// subfolders with 1 and theirs with 0. A true result means the folder was parsed, even if no child
// was added.
bool TFATVolumeItem::addChildren(int32_t depth)
{
    LogFmt(TLogLevel::Debug,
           "================== TFATVolumeItem.addChildren: %s (dataCluster=%d, dataOfs=%d) =========================",
           name, dataCluster, dataOfs);
    TFATVolume* fv = fatVolume();
    if (!isContainer() || !fv || hasFlag(NOADDCHILDREN)) return false;

    // The clusters of this folder and of the folders above it: a child that
    // names one of them would list a folder inside itself without end.
    std::unordered_set<int64_t> ancestorClusters;
    // Ends as the distance to the file system root: 0 for the root itself, since the loop breaks
    // before counting it, and 1 for a folder directly in it. The removal of empty folders below
    // depends on this number.
    int ancestorDepth = 0;
    for (TVolumeItem* item = this; item && ancestorDepth < kMaxAncestorSteps; item = item->parent, ++ancestorDepth) {
        if (auto* fatItem = dynamic_cast<TFATVolumeItem*>(item)) ancestorClusters.insert(fatItem->dataCluster);
        if (item->hasFlag(IS_FS_ROOT)) break;
    }

    TFATDirParser parser(fv, true, fv->parseDeleted, dataOfs, dataCluster, static_cast<uint32_t>(fv->clusterSize()),
                         true, this);
    for (uint32_t i = 0; i < parser.records.Count(); ++i) {
        TFATDirRecord* record = parser.records.Get(i);
        TFATVolumeItem* child = record ? record->item : nullptr;
        if (!child) continue;
        // The volume has to be set before endAtChainLoop, which reaches the FAT through it.
        child->setVolume(fv);
        child->parentCluster = dataCluster;
        // If this folder or one above it starts at cluster 9, a subfolder that also names 9 is
        // still listed, but the flag makes its own addChildren return false.
        if (child->isContainer() && (child->dataCluster < 2 || ancestorClusters.count(child->dataCluster))) {
            LogFmt(TLogLevel::Warning, "folder %s at cluster %d lies inside itself; it is not opened", child->name,
                   child->dataCluster);
            child->setFlag(NOADDCHILDREN, true);
        }
        child->endAtChainLoop();
        LogFmt(TLogLevel::Debug, "adding child...%s , cluster=%d", child->name, child->dataCluster);
        if (!addChild(child)) continue;
        // Reached only for a child that addChild accepted; the recursion ends when depth reaches
        // 0.
        if (depth > 0) child->addChildren(depth - 1);
    }
    // Runs after the loop, so folders opened by the recursion have had their own turn first. A
    // negative depth lists the children without this step.
    if (depth >= 0 && ancestorDepth <= removeEmptyMaxDepth && fv->scanParams &&
        (fv->scanParams->options & opt::autoRemoveEmptyFolders))
        removeEmptyFolders(false, 0, true);
    Log(TLogLevel::Debug, "================== TFATVolumeItem.addChildren done =========================");
    return true;
}

// Cuts a file's size down to the clusters its chain holds before it returns to itself. With
// clusters of 4096 bytes, a size of 10000 needs 3; if the chain loops after 2, size becomes 8192
// and recordedSize keeps 10000.
void TFATVolumeItem::endAtChainLoop()
{
    TFATVolume* fv = fatVolume();
    if (isContainer() || hasFlag(DELETED | LOST) || size <= 0 || !fv || !fv->fat || fv->fat->useFat == 0) return;
    const int64_t cs = fv->clusterSize();
    if (cs <= 0) return;
    // Rounds up to whole clusters. The upper bound keeps a nonsensical size from asking for an
    // endless walk.
    const int64_t clustersOfSize = std::min<int64_t>((size + cs - 1) / cs, fv->maxClustersOfFile() + 1);
    const int64_t clusters = fv->fat->clustersBeforeLoop(dataCluster, clustersOfSize);
    // A negative count leaves the size as recorded.
    if (clusters < 0) return;
    LogFmt(TLogLevel::Warning, "the cluster chain of %s loops after %d clusters; its size %d becomes %d", name,
           clusters, size, clusters * cs);
    recordedSize = size;
    size = clusters * cs;
    chainLoops = true;
}

// Deleting a file on FAT32 can clear the upper 16 bits of its first cluster. A folder is searched
// for by trying upper halves; otherwise the upper half of holdingDirCluster is borrowed, so low
// 0x1234 and holder 0x0003A210 give 0x00031234.
void TFATVolumeItem::reconstructHighCluster()
{
    if (hasFlag(FAT_HIGHCLUSRECONSTRUCTED)) return;
    TFATVolume* fv = fatVolume();
    if (!fv || !fv->fat || fv->fat->fatType != TFatType::FAT32) return;
    // Nothing is rebuilt when the upper half is still present or when the volume is too small to
    // need one.
    if (!hasFlag(DELETED) || dataCluster > 0xFFFF || fv->ClusterCount <= 0xFFFF) return;
    const uint32_t low = dataCluster & 0xFFFF;
    bool found = false;
    if (isContainer()) {
        for (uint32_t high = 0; high <= 0xFFFF; ++high) {
            const int64_t candidate = (int64_t{high} << 16) + low;
            int64_t parentOfCandidate = 0;
            if (fv->isDataCluster(candidate) && fv->isDirAtClus(candidate, parentOfCandidate)) {
                // The lowest candidate that reads as a folder wins.
                dataCluster = static_cast<uint32_t>(candidate);
                found = true;
                break;
            }
            // Tested after the candidate was tried, as the highest cluster number can exceed
            // ClusterCount. For low 0x1234 and 200000 clusters, the search ends with upper half 3.
            if (candidate > int64_t{fv->ClusterCount}) break;
        }
    }
    if (!found) dataCluster = low + (holdingDirCluster & 0xFFFF0000u);
    setFlag(FAT_HIGHCLUSRECONSTRUCTED, true);
}

// FAT records a size of 0 for folders, so an entry with another size is believed only if its
// cluster really holds a folder. The size is then cleared; on false the item is unchanged and the
// caller has to drop it.
bool TFATVolumeItem::confirmSizedFolder()
{
    TFATVolume* fv = fatVolume();
    int64_t parentOfFolder = 0;
    if (!fv || !fv->isDataCluster(dataCluster) || !fv->isDirAtClus(dataCluster, parentOfFolder)) {
        LogFmt(TLogLevel::Debug, "folder entry %s with size %d at cluster %d holds no folder; dropped", name, size,
               dataCluster);
        return false;
    }
    size = 0;
    return true;
}

void TFATVolumeItem::PostSave(const std::string& savedPath)
{
    Log(TLogLevel::Debug, "TFATVolumeItem.PostSave");
    try {
        // A false result is only logged, and the attributes are still tried. An exception here
        // skips them.
        if (!SetFileDateUnix(savedPath, modifiedTime, createdTime, accessTime))
            LogFmt(TLogLevel::Error, "PostSave: cannot set the times of %s", savedPath);
        if (!SetFileAttrWIN(savedPath, attributes))
            LogFmt(TLogLevel::Error, "PostSave: cannot set the attributes of %s", savedPath);
    } catch (const std::exception& e) {
        ExceptionCaught(e);
    }
    Log(TLogLevel::Debug, "TFATVolumeItem.PostSave: done");
}

// ---- Wipe ---------------------------------------------------------------------

int32_t TFATVolumeItem::wipe(TWipeParams& params)
{
    if (params.cancelOperation) return 21;
    if (!hasFlag(DELETED | LOST)) return TVolumeItem::wipe(params);
    // wipeOwnEntries supplies the FAT-specific part; items that are neither deleted nor lost took
    // the base class path above.
    return wipeDeletedItem(params, "FAT", [this](TWipeParams& p) { return wipeOwnEntries(p); });
}

// Calls visit for each cluster in file order and stops at the first one that cannot be found, so
// fewer may arrive than the size suggests. The visitor runs while the volume's access lock is
// held.
void TFATVolumeItem::forEachDataCluster(const std::function<void(int64_t)>& visit)
{
    TFATVolume* fv = fatVolume();
    if (!fv || !fv->fat || !fv->isDataCluster(dataCluster)) return;
    const int64_t cs = fv->clusterSize();
    if (cs <= 0) return;
    // A folder's data here is its first cluster: a deleted folder's chain is gone.
    int64_t clusters = isContainer() ? 1 : (size + cs - 1) / cs;
    // Keeps a damaged size from asking for more clusters than the volume has.
    clusters = std::min<int64_t>(clusters, fv->ClusterCount);
    // The clusters are found as a read of the item finds them.
    std::lock_guard guard(fv->accessLock());
    const TFATReverseLookupTable* owners = fv->CreateReverseLookupTable();
    if (createdTime == 0) owners = nullptr;
    for (int64_t i = 0; i < clusters; ++i) {
        int64_t cluster = 0;
        if (!fv->fat->getClusterAtOffset(cluster, createdTime, static_cast<uint32_t>(flags), i * cs, dataCluster,
                                         owners))
            break;
        if (!fv->isDataCluster(cluster)) break;
        visit(cluster);
    }
}

// Keeps just the clusters the FAT still marks as free; one in use again may hold another file's
// data and must not be overwritten. The visitor can use fv unchecked because no visit happens
// without a volume and a FAT.
std::vector<int64_t> TFATVolumeItem::freeDataClusters()
{
    std::vector<int64_t> result;
    TFATVolume* fv = fatVolume();
    forEachDataCluster([&](int64_t cluster) {
        if (classifyFATEntry(fv->fat->fatType, fv->fat->getFATEntry(cluster)) == fesFree) result.push_back(cluster);
    });
    return result;
}

bool TFATVolumeItem::listDataBlocks(TBlockStretches& stretches)
{
    if (isContainer()) return false;
    // The numbers appended are cluster numbers, not disk blocks.
    forEachDataCluster([&](int64_t cluster) { AppendBlock(stretches, cluster); });
    return true;
}

int64_t TFATVolumeItem::bytesInClusters(const std::vector<int64_t>& clusters)
{
    TFATVolume* fv = fatVolume();
    if (!fv || isContainer()) return 0;
    const int64_t cs = fv->clusterSize();
    // For a size of 10000 and clusters of 4096 bytes, two clusters count as 8192 bytes and three
    // as 10000, not 12288.
    return std::min<int64_t>(size, static_cast<int64_t>(clusters.size()) * cs);
}

// Overwrites whole clusters, including the space after the file's end. A non-empty list requires a
// volume with a disk, which wipeOwnEntries checks. On failure the clusters already done stay
// overwritten.
bool TFATVolumeItem::overwriteClusters(const std::vector<int64_t>& clusters, TWipeParams& params)
{
    TFATVolume* fv = fatVolume();
    if (clusters.empty()) return true;
    const int64_t cs = fv->clusterSize();
    TDisk& disk = *fv->disk;
    const int64_t blockSize = disk.getBlockSize();
    // The wipe method's bytes, repeated over one cluster.
    std::vector<uint8_t> pattern(static_cast<size_t>(cs), 0);
    // Without a buffer the pattern stays all zeros.
    if (params.buffer && params.bufferSize > 0) {
        const auto* source = static_cast<const uint8_t*>(params.buffer);
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = source[i % static_cast<size_t>(params.bufferSize)];
    }
    std::vector<uint8_t> blocks;
    for (int64_t cluster : clusters) {
        // With 4096-byte blocks and clusters, a cluster starting at byte 6144 ends at 10239. It
        // touches blocks 1 and 2, so two blocks are handled and the pattern goes in at offset
        // 2048.
        const int64_t start = fv->diskOffset + fv->clusterOffset(cluster);
        const int64_t firstBlock = start / blockSize;
        const int64_t lastBlock = (start + cs - 1) / blockSize;
        const auto count = static_cast<uint32_t>(lastBlock - firstBlock + 1);
        blocks.assign(size_t{count} * blockSize, 0);
        // Blocks that the cluster shares with its neighbours keep their bytes.
        if ((start % blockSize != 0 || cs % blockSize != 0) && !disk.readBlocks(count, blocks.data(), firstBlock))
            return false;
        std::memcpy(blocks.data() + (start - firstBlock * blockSize), pattern.data(), pattern.size());
        if (!disk.writeBlocks(count, blocks.data(), firstBlock)) return false;
    }
    return true;
}

// Checks that the disk still holds this item's deleted entry, then overwrites its free clusters,
// then blanks the entries. A return of 20 means nothing was written; 3 means the disk work failed
// and may be partly done.
int32_t TFATVolumeItem::wipeOwnEntries(TWipeParams& params)
{
    TFATVolume* fv = fatVolume();
    if (!fv || !fv->disk) return 20;
    TDisk& disk = *fv->disk;
    const int64_t shortOfs = getFSRefOffset();
    // getFSRefOffset can also return a computed position, but only a recorded one is accepted for
    // writing.
    if (shortOfs <= 0 || entryDiskOffset < 0) return 20;

    TBlockPatch patch(disk);
    uint8_t* shortEntry = patch.bytesAt(shortOfs, FATDirEntrySize);
    if (!shortEntry) return 20;
    uint32_t blanks = 0;
    // The disk may have changed since the item was found, so the bytes must still form a valid,
    // deleted short entry.
    if (!hasNoReservedAttrBits(shortEntry) || isLongNameEntry(shortEntry) || !isValidShortName(shortEntry, blanks) ||
        !isDeletedEntry(shortEntry))
        return 20;
    const bool isLabel = (shortEntry[11] & FATAttrVolume) != 0;
    const std::string rawName = shortNameToText(shortEntry, !isLabel);
    if (rawName == "." || rawName == "..") return 20;

    // The long-name entries from the one next to the short entry backwards,
    // as long as they are still deleted long-name entries.
    std::vector<uint8_t*> longEntries;
    std::u16string longName;
    // FAT stores the pieces of a long name in reverse, with its beginning next to the short entry,
    // so appending in this direction builds the name in reading order.
    for (auto it = longNameDiskOffsets.rbegin(); it != longNameDiskOffsets.rend(); ++it) {
        uint8_t* entry = *it >= 0 ? patch.bytesAt(*it, FATDirEntrySize) : nullptr;
        if (!entry || !isLongNameEntry(entry) || !isDeletedEntry(entry)) break;
        longName += longNamePartToText(entry);
        longEntries.push_back(entry);
    }
    const std::string entryName =
        longEntries.empty() ? shortNameToName(shortEntry, !isLabel, isLabel ? 0 : shortEntry[12]) : WideStringToText(longName, false);
    // The last check before writing: a reused entry or a long name cut short by the loop above
    // gives a different name.
    if (entryName != name) {
        LogFmt(TLogLevel::Info, "FAT entry wipe: the entry at %d is no longer %s; nothing written", shortOfs, name);
        return 20;
    }

    const std::vector<int64_t> dataClusters = freeDataClusters();
    // The data goes first, so if this fails the entries on disk are still intact and can lead to
    // the item again.
    if (!overwriteClusters(dataClusters, params)) {
        Log(TLogLevel::Error, "Wipe error: Could not write FAT entries to disk");
        return 3;
    }
    // The deletion mark stays, so the entries still read as deleted.
    std::memset(shortEntry + 1, 0, FATDirEntrySize - 1);
    for (uint8_t* entry : longEntries) std::memset(entry + 1, 0, FATDirEntrySize - 1);
    const int64_t blockSize = disk.getBlockSize();
    LogFmt(TLogLevel::Info, "FAT entry wipe: blk=%d, blkOfs=%d, FAT entriesWiped=%d", shortOfs / blockSize,
           shortOfs % blockSize, longEntries.size() + 1);
    // Until this call the entries were blanked in memory only.
    if (!patch.writeBack()) {
        Log(TLogLevel::Error, "Wipe error: Could not write FAT entries to disk");
        return 3;
    }
    Log(TLogLevel::Info, "Wipe success: entries written to disk.");
    setFlag(WIPED, true);
    // Counts the clusters that were overwritten, not those left alone because they are in use.
    params.processedBytes += static_cast<uint64_t>(bytesInClusters(dataClusters));
    params.processedItems += 1;
    return 0;
}

}  // namespace vestrel
