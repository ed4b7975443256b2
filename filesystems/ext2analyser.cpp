// SPDX-License-Identifier: GPL-3.0-or-later
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/byteorder.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "filesystems/ext2volume.h"

namespace vestrel {

namespace {

// Bytes of a scan buffer that the superblock test looks at: the magic and
// the revision.
constexpr uint32_t kSuperblockFieldsSeen = 80;
constexpr uint32_t kLogEveryInodes = 10000;
// A path of 4,096 bytes holds at most this many folder names.
constexpr size_t kMaxNamedFolderDepth = 2048;
// The walks report progress (and see a cancel) once per this many inodes.
constexpr uint32_t kProgressEveryInodes = 256;


}  // namespace

TEXT2Analyser::TEXT2Analyser(TRecovery* engine) : TAbstractAnalyser(engine) {}

TEXT2Analyser::~TEXT2Analyser() = default;

void TEXT2Analyser::ScanBegin()
{
    // The searches test the magic and the revision inside the engine block;
    // the deleted-files walk runs at the first block, whatever it holds.
    ignoresZeroBlocks = owner && owner->scanType != TScanType::scanDeletedFiles &&
                        owner->scanEngineBlockSize >= kSuperblockFieldsSeen;
    lastBlockCount = 0;
    lastGroupNo = 0;
    deletedWalkDone = false;
    foundVolumes_.clear();
    foundVolumes_.reserve(16);
}

void TEXT2Analyser::ScanEnd()
{
    foundVolumes_.clear();
}

uint32_t TEXT2Analyser::getPreferredAnalyseSize()
{
    TVolume* volume = owner ? owner->AnalyseVolume.get() : nullptr;
    return volume ? static_cast<uint32_t>(std::max(volume->getAllocationBlockSize(), 0)) : 0;
}

bool TEXT2Analyser::keepWalking()
{
    return owner->fireProgressEvent(false, -1);
}

bool TEXT2Analyser::testSuperblock(const uint8_t* buffer, uint32_t length, int64_t bufferOffset,
                                   TFoundSuperblock& found)
{
    if (length < kSuperblockFieldsSeen || LE16(buffer + 56) != ext2::Magic || LE32(buffer + 76) != 1) return false;
    if (bufferOffset < ext2::SuperblockOffset) return false;
    TDisk* disk = owner->getDisk();
    TEXT2Volume probe(disk, owner->FScanParams.get());
    probe.setDiskOffset(bufferOffset - ext2::SuperblockOffset);
    uint8_t sb[ext2::SuperblockSize];
    if (!probe.read(ext2::SuperblockSize, sb, ext2::SuperblockOffset)) return false;
    if (!probe.checkSuperblock(sb, ext2::SuperblockSize)) {
        // An ext4 volume's first superblock: the user learns that a volume
        // lies there that this program does not read.
        if (probe.ext4Feature && probe.blockgroupno == 0 && owner->FStatistic)
            owner->FStatistic->notePassedOver("ext4", bufferOffset - ext2::SuperblockOffset);
        return false;
    }

    found.blockCount = probe.blockcount;
    found.blockSize = probe.blockSize();
    found.blocksPerGroup = probe.BlocksPerGroup;
    found.group = probe.blockgroupno;
    const int64_t copyOffset = found.group == 0
                                   ? int64_t{ext2::SuperblockOffset}
                                   : (int64_t{probe.firstDataBlock} + int64_t{found.group} * probe.BlocksPerGroup) *
                                         found.blockSize;
    found.volumeOffset = bufferOffset - copyOffset;
    found.superblockOffset = copyOffset;
    if (found.volumeOffset < 0) return false;

    // The copy names its group; its descriptor table there must be readable
    // for the volume to be of use.
    TEXT2Volume volume(disk, owner->FScanParams.get());
    volume.setDiskOffset(found.volumeOffset);
    if (volume.diskOffset != found.volumeOffset) return false;
    volume.superblockofs = static_cast<uint64_t>(copyOffset);
    return volume.readSuperblock();
}

void TEXT2Analyser::scan()
{
    const TDataBlock& data = owner->FDataBlock;
    const auto length = static_cast<uint32_t>(std::min<int64_t>(data.getSize(), UINT32_MAX));
    if (!data.data() || length < kSuperblockFieldsSeen) {
        Log(TLogLevel::Debug, "EXT2Analyser: dunno, we need at least some data...");
        return;
    }
    const auto bufferOffset = static_cast<int64_t>(owner->scanDiskOfs);

    if (owner->scanType == TScanType::scanDeletedFiles) {
        if (deletedWalkDone) return;
        deletedWalkDone = true;
        TVolumeItem* root = owner->getRootItem();
        if (!root) return;
        if (auto* volume = dynamic_cast<TEXT2Volume*>(owner->AnalyseVolume.get())) {
            recoverDeleted(*volume, root);
        } else {
            // A disk with partitions: each that mounts as ext2/ext3 is walked
            // into a folder of its own.
            for (int64_t offset : owner->partitionOffsetsOfUnmountedDisk()) {
                auto created = std::make_unique<TEXT2Volume>(owner->getDisk(), owner->FScanParams.get());
                created->setDiskOffset(offset);
                if (created->diskOffset != offset || !created->mount(false)) continue;
                nameRoot(*created);
                auto* volume = static_cast<TEXT2Volume*>(owner->addVolume(TFileSystemType::EXT2, std::move(created)));
                if (volume) recoverDeleted(*volume, volume->rootItem);
            }
        }
        owner->fireItemChanged(root);
        return;
    }
    if (owner->scanType != TScanType::scanLostVolumes && owner->scanType != TScanType::scanLostFiles) return;

    TFoundSuperblock found;
    if (!testSuperblock(data.data(), length, bufferOffset, found)) return;
    LogFmt(TLogLevel::Info,
           "superblock found at block %d (blockcount=%d, blockgroupno=%d, blocksize=%d, blockspergroup=%d, volofs=%d)",
           owner->scanDiskBlock, found.blockCount, found.group, found.blockSize, found.blocksPerGroup,
           found.volumeOffset);
    if (owner->scanType == TScanType::scanLostVolumes)
        addLostPartition(found);
    else
        addLostVolume(found);
    lastBlockCount = found.blockCount;
    lastGroupNo = found.group;
}

void TEXT2Analyser::nameRoot(TEXT2Volume& volume)
{
    // A volume without a label is named as the engine names a volume it
    // takes without a root, and answers to that name everywhere.
    if (volume.getLabel().empty()) volume.name = "Volume " + std::to_string(owner->getVolumeCount() + 1);
    volume.createRootItem(volume.name);
}

void TEXT2Analyser::addLostPartition(const TFoundSuperblock& found)
{
    TDisk* disk = owner->getDisk()->getUnfilteredDisk();
    const int64_t diskBlockSize = disk->getBlockSize();
    if (diskBlockSize <= 0) return;
    const int64_t firstBlock = found.volumeOffset / diskBlockSize;
    const int64_t volumeBytes = int64_t{found.blockCount} * found.blockSize;
    const int64_t lastBlock = firstBlock + (volumeBytes + diskBlockSize - 1) / diskBlockSize - 1;
    if (firstBlock >= disk->getBlockCount() || lastBlock >= disk->getBlockCount()) return;

    std::unique_ptr<TDisk> partition = std::make_unique<TPartition>("EXT2", disk, firstBlock, lastBlock);
    partition->setFileSystemOffset(found.superblockOffset);
    partition->setLost(true);
    TDisk* added = partition.get();
    // The backups of a volume give the same partition again: refused, freed
    // with the pointer, and not reported.
    if (!owner->getDisk()->addPartition(partition)) return;
    LogFmt(TLogLevel::Info, "adding lost volume at block: %d", owner->scanDiskBlock);
    owner->fireDiskListChanged();
    fireObjectFound(added);
}

void TEXT2Analyser::addLostVolume(const TFoundSuperblock& found)
{
    for (TEXT2Volume* known : foundVolumes_)
        if (known->diskOffset == found.volumeOffset && known->blockcount == found.blockCount &&
            known->blockSize() == found.blockSize)
            return;
    auto created = std::make_unique<TEXT2Volume>(owner->getDisk(), owner->FScanParams.get());
    created->setDiskOffset(found.volumeOffset);
    created->superblockofs = static_cast<uint64_t>(found.superblockOffset);
    created->useBlockGroupNoForDescriptors = found.group;
    if (!created->mount(false)) return;
    // An ext3 journal holds copies of the superblock block: one passes the
    // test and mounts at a place where no volume starts, and its "volume"
    // holds nothing. A volume is listed only with a file or a folder.
    if (!created->rootItem) nameRoot(*created);
    recoverTree(*created, created->rootItem);
    if (!created->rootItem || created->rootItem->getChildCount(true) == 0) {
        LogFmt(TLogLevel::Info,
               "the volume of the superblock at disk offset %d holds no file and no folder: not listed",
               found.volumeOffset + found.superblockOffset);
        return;
    }
    auto* volume = static_cast<TEXT2Volume*>(owner->addVolume(TFileSystemType::EXT2, std::move(created)));
    if (!volume) return;
    owner->fireItemChanged(owner->getRootItem());
    fireObjectFound(volume);
    foundVolumes_.push_back(volume);
}

void TEXT2Analyser::recoverTree(TEXT2Volume& volume, TVolumeItem* target)
{
    if (!target) return;
    Log(TLogLevel::Info, "recovertree");
    std::map<uint32_t, TEXT2VolumeItem*> directories;
    std::vector<std::pair<std::unique_ptr<TEXT2VolumeItem>, uint32_t>> collected;
    const double total = volume.InodesCount > 0 ? volume.InodesCount : 1;
    volume.forEachInode([&](uint32_t n, const uint8_t* bytes) {
        if (n % kLogEveryInodes == 0) LogFmt(TLogLevel::Info, "recovertree %.2f%%", n * 100.0 / total);
        if (n % kProgressEveryInodes == 0 && !keepWalking()) {
            Log(TLogLevel::Info, "recovertree scan canceled");
            return false;
        }
        TEXT2Inode inode(&volume, bytes, n);
        if (!inode.isDirectory()) return true;
        fireObjectFound(&inode);
        std::vector<std::unique_ptr<TEXT2VolumeItem>> entries;
        ReadEXT2Directory(inode, entries);
        for (auto& entry : entries) {
            if (entry->isContainer()) directories[entry->inodeNumber] = entry.get();
            fireObjectFound(entry.get());
            collected.emplace_back(std::move(entry), n);
        }
        return true;
    });

    Log(TLogLevel::Info, "merging items");
    const std::string orphanedName = owner->translate("OrphanedFolders");
    int64_t nonOrphaned = 0;
    int64_t orphaned = 0;
    for (auto& [entry, parentNumber] : collected) {
        owner->fireProgressEvent(false, -1);
        entry->setVolume(&volume);
        entry->setFlag(TVolumeItem::LOST, true);
        TVolumeItem* parent = nullptr;
        if (auto known = directories.find(parentNumber); known != directories.end()) {
            parent = known->second;
            // A folder that would hold itself or its own ancestor goes to the top.
            if (parent == entry.get() || parent->isInParentChain(entry.get())) parent = target;
            ++nonOrphaned;
        } else if (parentNumber == ext2::RootInode) {
            parent = target;
            ++nonOrphaned;
        } else {
            auto* placeholder = new TEXT2VolumeItem(owner->translateNumbered("LostFolderOfInode", "inode %d", parentNumber),
                                                   parentNumber, true, &volume);
            placeholder->setFlag(TVolumeItem::LOST, true);
            TVolumeItem* orphans = target->getOrAddFolder(orphanedName);
            if (!orphans->addChild(placeholder)) {
                delete placeholder;
                continue;
            }
            directories[parentNumber] = placeholder;
            parent = placeholder;
            ++orphaned;
        }
        if (parent->addChild(entry.get())) entry.release();
    }
    LogFmt(TLogLevel::Info, "nonOrphanedItemCount: %d", nonOrphaned);
    LogFmt(TLogLevel::Info, "orphanedItemCount:    %d", orphaned);
    Log(TLogLevel::Info, "done!");
}

void TEXT2Analyser::recoverDeleted(TEXT2Volume& volume, TVolumeItem* target)
{
    if (!target) return;
    Log(TLogLevel::Info, "recoverdeleted");
    // What the folders' blocks still say of each inode: the name an entry
    // gives it (a removed one, in the record that took it over, or one
    // whose inode alone was freed) and the folder that holds it; and each
    // folder's own name and folder, to give the path.
    struct TName {
        std::string name;
        uint32_t folder = 0;
    };
    std::unordered_map<uint32_t, TName> names;
    std::unordered_map<uint32_t, TName> folderNames;
    std::vector<std::pair<uint32_t, bool>> freed;
    const double total = volume.InodesCount > 0 ? volume.InodesCount : 1;
    volume.forEachInode([&](uint32_t n, const uint8_t* bytes) {
        if (n % kLogEveryInodes == 0) LogFmt(TLogLevel::Info, "recoverdeleted %.2f%%", n * 100.0 / total);
        if (n % kProgressEveryInodes == 0 && !keepWalking()) {
            Log(TLogLevel::Info, "recovertree scan canceled");
            return false;
        }
        TEXT2Inode inode(&volume, bytes, n);
        if (inode.isDirectory() && !inode.isFree() && !inode.hasForeignMapping()) {
            std::vector<TEXT2DirEntry> entries;
            inode.readDirectory(entries);
            for (TEXT2DirEntry& entry : entries) {
                if (entry.inode == 0 || entry.inode == n) continue;
                if (!entry.deleted &&
                    (entry.fileType == ext2::DirEntryDirectory || entry.fileType == ext2::DirEntryUnknown))
                    folderNames.emplace(entry.inode, TName{entry.name, n});
                names.emplace(entry.inode, TName{std::move(entry.name), n});
            }
        }
        const uint32_t first = inode.blockPointer(0);
        // Links with the target in the pointers and extent trees hold no
        // block number there; a first block beyond the volume is no free one.
        if (first == 0 || inode.sizeLow() == 0 || inode.isFastSymlink() || inode.hasForeignMapping() ||
            first >= volume.blockcount || volume.isAllocationBlockUsed(first))
            return true;
        freed.push_back({n, inode.isDirectory()});
        return true;
    });

    // The folder below target that stands for a folder in use: the path its
    // names give up to the root, each folder made once; none when a name is
    // missing on the way or the names lead round. A removed file of a
    // removed folder stays named by its inode.
    const auto folderOf = [&](uint32_t folder) -> TVolumeItem* {
        std::vector<const std::string*> path;
        for (uint32_t at = folder; at != ext2::RootInode; ) {
            const auto known = folderNames.find(at);
            if (known == folderNames.end() || path.size() >= kMaxNamedFolderDepth) return nullptr;
            path.push_back(&known->second.name);
            at = known->second.folder;
        }
        TVolumeItem* item = target;
        for (auto name = path.rbegin(); name != path.rend(); ++name) item = item->getOrAddFolder(**name);
        return item;
    };
    for (const auto& [n, isDirectory] : freed) {
        TVolumeItem* parent = target;
        std::string name = Format("inode %d", n);
        if (const auto known = names.find(n); known != names.end()) {
            if (TVolumeItem* folder = folderOf(known->second.folder)) {
                parent = folder;
                name = known->second.name;
            }
        }
        auto* item = new TEXT2VolumeItem(name, n, isDirectory, &volume);
        item->setVolume(&volume);
        item->setFlag(TVolumeItem::DELETED, true);
        item->addChildren(0);
        if (!parent->addChild(item)) {
            delete item;
            continue;
        }
        fireObjectFound(item);
    }
    Log(TLogLevel::Info, "done!");
}

}  // namespace vestrel
