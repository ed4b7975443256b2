// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/disktreemodel.h"

#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/logging.h"
#include "core/texts.h"
#include "disks/diskmanager.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"

namespace vestrel {

// Presents a disk manager's list as a tree of disks and partitions, and works out which file
// system a disk holds. The model owns nothing and caches nothing: each query compares the node
// with the manager, then tries it as a TDisk, so answers follow the manager's current state.
// DescribeDiskVolume mounts the disk first, looks for raw marks only if nothing mounted, and then
// judges lost partitions against their parent's table. InstallDiskManagerServices hands the
// manager a mount probe and a tree dump that runs through the model.
TDiskManagerTreeModel::TDiskManagerTreeModel(TDiskManager* diskManager, bool showDiskType, bool showAttributes)
    : diskManager(diskManager), showDiskType(showDiskType), showAttributes(showAttributes)
{
}

TBaseObject* TDiskManagerTreeModel::getRoot()
{
    return diskManager;
}

bool TDiskManagerTreeModel::isLeaf(TBaseObject* node)
{
    // The null test comes first because a null node would equal a null manager, which would then
    // be dereferenced.
    if (node && node == diskManager) return diskManager->getDiskCount() == 0;
    auto* disk = dynamic_cast<TDisk*>(node);
    // A partition is a leaf even where it also passes the TDisk cast. getChildCount makes the same
    // test, so the two agree.
    if (!disk || dynamic_cast<TPartition*>(node)) return true;
    return disk->getPartitionCount() == 0;
}

void TDiskManagerTreeModel::getText(TBaseObject* node, std::string& text)
{
    text.clear();
    if (node && node == diskManager) {
        text = "Disks";
        return;
    }
    auto* disk = dynamic_cast<TDisk*>(node);
    if (!disk) return;
    const std::string name = disk->getName();
    // A disk without a name shows as "Unknown", so the text never starts with the comma.
    text = Format("%s, %s", name.empty() ? std::string("Unknown") : name,
                  SizeToText(static_cast<uint64_t>(disk->getSize())));
    if (showDiskType) text += Format(" (%s)", DiskTypeName(disk->getDiskType()));
    if (showAttributes) {
        text += ", attr=";
        if (disk->isWholePhysicalDisk()) text += "w";
        if (disk->isLost()) text += "l";
        text += "mnt=" + disk->getMountPoint();
    }
}

int32_t TDiskManagerTreeModel::getChildCount(TBaseObject* node)
{
    if (node && node == diskManager) return diskManager->getDiskCount();
    auto* disk = dynamic_cast<TDisk*>(node);
    if (!disk || dynamic_cast<TPartition*>(node)) return 0;
    return static_cast<int32_t>(disk->getPartitionCount());
}

TBaseObject* TDiskManagerTreeModel::getChild(TBaseObject* node, int32_t index)
{
    if (node && node == diskManager) return diskManager->getDisk(index);
    auto* disk = dynamic_cast<TDisk*>(node);
    if (!disk) return nullptr;
    // A negative index becomes one far outside the list, which raises.
    return disk->getPartition(static_cast<uint32_t>(index));
}

int32_t TDiskManagerTreeModel::getAuxIndex(TBaseObject*, int32_t)
{
    return 0;
}

int32_t TDiskManagerTreeModel::getImageIndex(TBaseObject* node, bool)
{
    auto* disk = dynamic_cast<TDisk*>(node);
    if (!disk) return ImageOther;
    const bool lost = disk->isLost();
    // The disk type is consulted only for whole disks; everything else gets a partition picture.
    if (!disk->isWholePhysicalDisk()) return lost ? ImagePartitionLost : ImagePartition;
    if (disk->getDiskType() == dtFixed) return lost ? ImageFixedDiskLost : ImageFixedDisk;
    return lost ? ImageOtherDiskLost : ImageOtherDisk;
}

namespace {

// A found volume lies where the table gives nothing: it overlaps none of
// the partitions the table lists. One at the disk's first block is the
// disk's own volume, which no table precedes.
bool LiesOutsideThePartitionTable(TPartition& found)
{
    TDisk* parent = found.getParentDisk();
    if (!parent || found.getFirstBlock() == 0) return false;
    for (uint32_t i = 0; i < parent->getPartitionCount(); ++i) {
        auto* listed = dynamic_cast<TPartition*>(parent->getPartition(i));
        // Lost entries were found by a scan, not listed by the table, so they can't cover the
        // volume. The volume itself may be among them.
        if (!listed || listed == &found || listed->isLost()) continue;
        // Both ends are inclusive. Against listed blocks 100 to 199, a volume at 150 to 250
        // overlaps, while one at 200 to 250 doesn't, since 200 <= 199 fails.
        if (listed->getFirstBlock() <= found.getLastBlock() && found.getFirstBlock() <= listed->getLastBlock())
            return false;
    }
    return true;
}

// The kind of a file system this program does not read, by the marks it
// leaves at fixed places of its volume; "" for none of them.
std::string UnreadFileSystemKind(TDisk& disk)
{
    struct TMark {
        const char* kind;
        int64_t offset;
        std::string_view bytes;
    };
    static constexpr std::string_view luks("LUKS\xBA\xBE", 6);
    static constexpr std::string_view f2fs("\x10\x20\xF5\xF2", 4);
    static constexpr TMark marks[] = {
        {"LUKS", 0, luks},           {"XFS", 0, "XFSB"},           {"F2FS", 1024, f2fs},
        {"swap", 4086, "SWAPSPACE2"}, {"swap", 4086, "SWAP-SPACE"}, {"Btrfs", 65536 + 64, "_BHRfS_M"},
    };
    const int64_t size = disk.getSize();
    for (const TMark& mark : marks) {
        // The whole mark must fit on the disk: the Btrfs one ends at 65600 + 8, so a disk under
        // 65608 bytes skips it.
        if (mark.offset + static_cast<int64_t>(mark.bytes.size()) > size) continue;
        // The longest marks have 10 bytes. A mark over 16 would overrun this buffer.
        std::array<char, 16> read{};
        if (!disk.read(static_cast<uint32_t>(mark.bytes.size()), read.data(), mark.offset)) continue;
        if (std::memcmp(read.data(), mark.bytes.data(), mark.bytes.size()) == 0) return mark.kind;
    }
    // An ext superblock that the ext2/ext3 reader did not take uses what
    // only ext4 has (extents, 64-bit block numbers, flexible groups, ...).
    constexpr int64_t superblock = 1024;
    constexpr uint32_t ext3Incompat = 0x2 | 0x4 | 0x8 | 0x10;  // file type, recover, journal device, meta groups
    // 100 bytes reach just past the incompatible-feature field at 96 to 99; the magic 0xEF53 sits
    // at 56, low byte first.
    std::array<uint8_t, 100> sb{};
    if (superblock + static_cast<int64_t>(sb.size()) <= size && disk.read(sb.size(), sb.data(), superblock) &&
        sb[56] == 0x53 && sb[57] == 0xEF) {
        // The top byte is widened to unsigned before the shift, so a value of 0x80 or more doesn't
        // land in the sign bit of an int.
        const uint32_t incompat = sb[96] | (sb[97] << 8) | (sb[98] << 16) | (uint32_t{sb[99]} << 24);
        // The known bits add up to 0x1E. A field of 0x42 leaves 0x40 and gives "ext4"; 0x06 leaves
        // nothing and names no kind.
        if ((incompat & ~ext3Incompat) != 0) return "ext4";
    }
    return {};
}

}  // namespace

TDiskVolumeFacts DescribeDiskVolume(TDisk& disk)
{
    TDiskVolumeFacts facts;
    // Remembered so that only opens added here are closed again, not those the caller holds.
    const uint32_t opensBefore = disk.getLockCount();
    TRecoveryMounter mounter(nullptr);
    std::unique_ptr<TVolume> volume;
    try {
        if (mounter.automount(&disk, false, facts.type, volume) && volume) {
            facts.fileSystem = volume->getFileSystemName();
            if (facts.fileSystem.empty()) facts.fileSystem = FileSystemTypeName(facts.type);
            facts.label = volume->getLabel();
            facts.damaged = volume->mountedFromCopy();
            facts.declaredBytes = volume->getDeclaredSize();
            // Counted from the volume's start: a 1000-byte disk with the volume at 200 holds 800,
            // so a declared 900 makes truncated() true.
            facts.diskBytes = disk.getSize() - volume->diskOffset;
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "DescribeDiskVolume: %s while mounting %s", std::string(e.what()), disk.getName());
        // Drops whatever was filled in before the exception. The type is None again, so the search
        // for marks below still runs.
        facts = TDiskVolumeFacts();
    }
    // The volume goes before the disk's opens are closed, since it relies on them.
    volume.reset();
    if (facts.type == TFileSystemType::None && disk.open(false)) {
        facts.fileSystem = UnreadFileSystemKind(disk);
        facts.unsupported = !facts.fileSystem.empty();
        disk.close();
    }
    // A mounted volume leaves its open of the disk behind.
    while (disk.getLockCount() > opensBefore) disk.close();
    if (auto* partition = dynamic_cast<TPartition*>(&disk); partition && partition->isLost()) {
        facts.deleted = LiesOutsideThePartitionTable(*partition);
        // This also applies when a mark named an unsupported kind, so a lost volume can be both
        // unsupported and damaged.
        if (facts.type == TFileSystemType::None) facts.damaged = true;
    }
    return facts;
}

std::string VolumeFactsText(const TDiskVolumeFacts& facts)
{
    // With no file system named, the label stands alone, without empty brackets.
    if (facts.fileSystem.empty()) return facts.label;
    return facts.label.empty() ? facts.fileSystem : facts.label + " (" + facts.fileSystem + ")";
}

void InstallDiskManagerServices(TDiskManager& manager)
{
    // Neither function captures anything; each works only on the disk or manager it is passed.
    manager.volumeProbe = [](TDisk& disk) {
        TRecoveryMounter mounter(nullptr);
        TFileSystemType type = TFileSystemType::None;
        std::unique_ptr<TVolume> volume;
        if (!mounter.automount(&disk, false, type, volume)) return false;
        // The mount keeps the disk open for its volume; the probe needs
        // neither any longer.
        volume.reset();
        disk.close();
        return true;
    };
    manager.treeDumper = [](TDiskManager& owner) {
        TDiskManagerTreeModel model(&owner, true, true);
        dumpTreeModel(model, 99, TLogLevel::Info);
    };
}

}  // namespace vestrel
